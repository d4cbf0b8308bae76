"""The exports of morvo.solvers.northwest and morvo.solvers.transport as Python callables, through
their `__pyx_capi__` capsules (the std::vector arguments laid over NumPy arrays, tests/native_abi.py).

Every output vector is laid over an array of the largest size the call may give it, so the call
only ever shrinks it; the new length is read back from the vector."""
import ctypes

import numpy as np

from native_abi import StdVector, capsule_name, capsule_pointer, function, vector_over

import morvo.solvers.northwest as northwest
import morvo.solvers.transport as transport

V, S = ctypes.POINTER(StdVector), ctypes.c_size_t


def _vec(a, dtype):
    a = np.ascontiguousarray(a, dtype=dtype)
    return a, vector_over(a)


def _length(vec, array):
    return (vec.end - vec.begin) // array.itemsize


class Transport:
    """transport_with_duals(C, a, b) -> (rc, plan, u, v), C given as an n x m array."""

    def __init__(self, release_lock=False):
        proto = ctypes.CFUNCTYPE if release_lock else ctypes.PYFUNCTYPE
        cap = transport.__pyx_capi__["transport_with_duals"]
        self._fn = proto(ctypes.c_int, V, V, V, S, S, V, V, V)(
            capsule_pointer(cap, capsule_name(cap)))

    def __call__(self, C, a, b, n=None, m=None):
        C = np.asarray(C, dtype=np.float64)
        n = C.shape[0] if n is None else n
        m = C.shape[1] if m is None else m
        (c, cv), (a, av), (b, bv) = _vec(C.ravel(), np.float64), _vec(a, np.float64), _vec(b, np.float64)
        plan, u, v = np.full(n * m, np.nan), np.full(n, np.nan), np.full(m, np.nan)
        pv, uv, vv = vector_over(plan), vector_over(u), vector_over(v)
        rc = self._fn(*(ctypes.byref(x) for x in (cv, av, bv)), n, m,
                      *(ctypes.byref(x) for x in (pv, uv, vv)))
        return rc, plan.reshape(n, m), u, v


class Northwest:
    """nw_plan, nw_run and nw_backward_marginals on NumPy arrays."""

    def __init__(self):
        self._plan = function(northwest, "nw_plan", S, V, V, S, S, V, V, V, V)
        self._run = function(northwest, "nw_run", ctypes.c_double, V, V, V, V, S, S, V, V, V, V)
        self._back = function(northwest, "nw_backward_marginals", None, V, V, V, V, S, S, V, V)

    @staticmethod
    def _outputs(n, m):
        room = max(n + m - 1, 0)
        arrays = [np.full(room, -7, np.int32), np.full(room, -7, np.int32), np.full(room, np.nan),
                  np.full(room, -7, np.int32)]
        return arrays, [vector_over(x) for x in arrays]

    @staticmethod
    def _read(K, arrays, vecs):
        assert all(_length(v, a) == K for v, a in zip(vecs, arrays))
        return tuple(a[:K].copy() for a in arrays)

    def plan(self, p, q):
        """(rows, cols, vals, modes) of the plan."""
        (p, pv), (q, qv) = _vec(p, np.float64), _vec(q, np.float64)
        arrays, vecs = self._outputs(p.size, q.size)
        K = self._plan(ctypes.byref(pv), ctypes.byref(qv), p.size, q.size,
                       *(ctypes.byref(v) for v in vecs))
        return self._read(K, arrays, vecs)

    def run(self, p, q, Dp, Dq):
        """(cross value, (rows, cols, vals, modes))."""
        (p, pv), (q, qv) = _vec(p, np.float64), _vec(q, np.float64)
        (dp, dpv), (dq, dqv) = _vec(np.ravel(Dp), np.float64), _vec(np.ravel(Dq), np.float64)
        arrays, vecs = self._outputs(p.size, q.size)
        value = self._run(*(ctypes.byref(v) for v in (pv, qv, dpv, dqv)), p.size, q.size,
                          *(ctypes.byref(v) for v in vecs))
        return value, self._read(len(self.plan(p, q)[0]), arrays, vecs)

    def backward(self, rows, cols, modes, g, n, m):
        """(grad_p, grad_q)."""
        ins = [_vec(rows, np.int32), _vec(cols, np.int32), _vec(modes, np.int32), _vec(g, np.float64)]
        gp, gq = np.full(n, np.nan), np.full(m, np.nan)
        gpv, gqv = vector_over(gp), vector_over(gq)
        self._back(*(ctypes.byref(v) for _, v in ins), n, m, ctypes.byref(gpv), ctypes.byref(gqv))
        return gp, gq
