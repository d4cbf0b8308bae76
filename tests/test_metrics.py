"""morvo.metrics: PNormMetric and Python subclasses of GroundMetric through the native table."""
import ctypes
import math
import pickle

import numpy as np
import pytest

from morvo.metrics import GroundMetric, PNormMetric
from morvo.nodes import CategoricalInputNode
from morvo.queries.otd import otd_distance

from native_abi import vector_over, vtable_fn

P, I = ctypes.py_object, ctypes.c_int
_dist = vtable_fn(GroundMetric, 0, None, P, I, I, ctypes.c_void_p)
_cross = vtable_fn(GroundMetric, 1, None, P, I, I, I, I, ctypes.c_void_p)


def native_dist(metric, var, k):
    """dist_matrix through the operation table, into a vector of exactly k*k entries."""
    out = np.full(k * k, np.nan)
    vec = vector_over(out)
    _dist(metric, var, k, ctypes.addressof(vec))
    return out.reshape(k, k)


def native_cross(metric, var_a, var_b, n, m):
    out = np.full(n * m, np.nan)
    vec = vector_over(out)
    _cross(metric, var_a, var_b, n, m, ctypes.addressof(vec))
    return out.reshape(n, m)


def pnorm(p, scale, n, m):
    """scale * |s - t| ** p entry by entry, with the C library's pow (as the native fill)."""
    return np.array([[scale * math.pow(abs(s - t), p) for t in range(m)] for s in range(n)]).reshape(n, m)


@pytest.mark.parametrize("p, scale", [(1.0, 1.0), (2.0, 0.5), (0.5, 3.0), (3.0, 0.0), (1.37, 0.7), (1e-300, 2.0)])
def test_pnorm_matrices_are_exact(p, scale):
    m = PNormMetric(p, scale)
    assert (m.metric_p, m.scale_factor) == (p, scale)
    for got in (m.dist_matrix(0, 9), native_dist(m, 7, 9)):
        np.testing.assert_array_equal(got, pnorm(p, scale, 9, 9))
    for n, k in ((2, 7), (7, 2), (1, 1)):
        for got in (m.cross_dist_matrix(0, 1, n, k), native_cross(m, 0, 1, n, k)):
            np.testing.assert_array_equal(got, pnorm(p, scale, n, k))
    assert m.dist_matrix(0, 0).shape == (0, 0) and m.cross_dist_matrix(0, 1, 0, 3).shape == (0, 3)


def test_constructor():
    assert (PNormMetric().metric_p, PNormMetric().scale_factor) == (1.0, 1.0)
    assert PNormMetric(scale_factor=2).scale_factor == 2.0
    with pytest.raises(TypeError):
        PNormMetric("a")
    with pytest.raises(TypeError, match="at most 2"):
        PNormMetric(1, 2, 3)
    with pytest.raises(TypeError):
        GroundMetric(1)
    with pytest.raises(ValueError, match="non-negative"):
        PNormMetric().dist_matrix(0, -1)


class Forged:
    """Pickles as PNormMetric(*args), whatever the arguments."""

    def __init__(self, *args):
        self.args = args

    def __reduce__(self):
        return PNormMetric, self.args


@pytest.mark.parametrize("args, message", [
    ((-1.0, 1.0), "metric_p must be finite and positive, got -1.0"),
    ((0, 1.0), "metric_p must be finite and positive, got 0.0"),
    ((-0.0, 1.0), "metric_p must be finite and positive, got -0.0"),
    ((math.nan, 1.0), "metric_p must be finite and positive, got nan"),
    ((math.inf, 1.0), "metric_p must be finite and positive, got inf"),
    ((1.0, -1.0), "scale_factor must be finite and non-negative, got -1.0"),
    ((1.0, -5e-324), "scale_factor must be finite and non-negative, got -5e-324"),
    ((1.0, math.nan), "scale_factor must be finite and non-negative, got nan"),
    ((1.0, math.inf), "scale_factor must be finite and non-negative, got inf"),
    ((math.nan, -1.0), "metric_p must be finite and positive, got nan"),
])
def test_parameters_out_of_range_are_refused(args, message):
    """By the constructor, by the default metric of a query, and by unpickling, which rebuilds
    the metric through the constructor."""
    a = CategoricalInputNode(0, 0, [0.2, 0.8])
    for build in (lambda: PNormMetric(*args),
                  lambda: PNormMetric(metric_p=args[0], scale_factor=args[1]),
                  lambda: otd_distance(a, a, *args),
                  lambda: pickle.loads(pickle.dumps(Forged(*args)))):
        with pytest.raises(ValueError) as info:
            build()
        assert str(info.value) == message


class Table(GroundMetric):
    """A metric given by a Python function of the two states and variables."""

    def __init__(self, offset):
        self.offset = offset

    def dist_matrix(self, var, K):
        return [[abs(s - t) + var * self.offset for t in range(K)] for s in range(K)]

    def cross_dist_matrix(self, var_a, var_b, n, m):
        return np.fromfunction(lambda r, c: 10 * r + c + var_a - var_b, (n, m))


class Squared(PNormMetric):
    """Overrides only dist_matrix, through the base class."""

    def dist_matrix(self, var, K):
        return super().dist_matrix(var, K) ** 2


def test_python_subclass_is_called_through_the_native_operation():
    m = Table(100)
    np.testing.assert_array_equal(native_dist(m, 2, 3), [[200, 201, 202], [201, 200, 201], [202, 201, 200]])
    np.testing.assert_array_equal(native_cross(m, 5, 1, 2, 3), [[4, 5, 6], [14, 15, 16]])
    sq = Squared(1.0, 2.0)
    np.testing.assert_array_equal(native_dist(sq, 0, 3), pnorm(1.0, 2.0, 3, 3) ** 2)
    np.testing.assert_array_equal(native_cross(sq, 0, 0, 2, 2), pnorm(1.0, 2.0, 2, 2))


class Broken(GroundMetric):
    def dist_matrix(self, var, K):
        return np.zeros((K, K + 1))

    def cross_dist_matrix(self, var_a, var_b, n, m):
        raise KeyError("no such variable")


def test_subclass_errors_propagate():
    with pytest.raises(ValueError, match=r"dist_matrix must return a 2 x 2 array, got shape \(2, 3\)"):
        native_dist(Broken(), 0, 2)
    with pytest.raises(KeyError, match="no such variable"):
        native_cross(Broken(), 0, 0, 1, 1)
    with pytest.raises(NotImplementedError, match="GroundMetric does not define dist_matrix"):
        native_dist(GroundMetric(), 0, 2)
    with pytest.raises(NotImplementedError, match="cross_dist_matrix"):
        GroundMetric().cross_dist_matrix(0, 0, 1, 1)


def test_pickle():
    m = pickle.loads(pickle.dumps(PNormMetric(2.0, 0.25)))
    assert type(m) is PNormMetric and (m.metric_p, m.scale_factor) == (2.0, 0.25)
    t = pickle.loads(pickle.dumps(Table(7)))
    assert type(t) is Table and t.offset == 7 and native_dist(t, 1, 1).tolist() == [[7.0]]
    assert type(pickle.loads(pickle.dumps(GroundMetric()))) is GroundMetric


def test_every_class_publishes_its_table():
    for cls in (GroundMetric, PNormMetric):
        assert "__pyx_vtable__" in cls.__dict__
