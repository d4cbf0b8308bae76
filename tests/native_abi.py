"""Calls of the native functions that modules export in `__pyx_capi__`, through ctypes.

The standard containers in their signatures are built here by their libstdc++ layout:
std::vector<T> is three pointers (begin, end, end of storage), laid over a NumPy array that
outlives the call, so no call may grow it; std::unordered_set<int> is taken from a live node's
`scope` field.
"""
import ctypes
import sys

import numpy as np

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]


def capsule_name(capsule):
    return _get_name(capsule).decode()


def capsule_pointer(capsule, name=None):
    return _get_pointer(capsule, None if name is None else name.encode())


class MemViewSlice(ctypes.Structure):
    _fields_ = [("owner", ctypes.c_void_p), ("data", ctypes.c_void_p),
                ("shape", ctypes.c_ssize_t * 8), ("strides", ctypes.c_ssize_t * 8),
                ("suboffsets", ctypes.c_ssize_t * 8)]


def view(a):
    s = MemViewSlice()
    s.owner = id(a)
    s.data = a.ctypes.data
    for d in range(a.ndim):
        s.shape[d] = a.shape[d]
        s.strides[d] = a.strides[d]
        s.suboffsets[d] = -1
    return s


class StdVector(ctypes.Structure):
    _fields_ = [("begin", ctypes.c_void_p), ("end", ctypes.c_void_p), ("cap", ctypes.c_void_p)]


def vector_over(a):
    """A std::vector whose storage is the contiguous array `a` (size == capacity == a.size)."""
    v = StdVector()
    v.begin = a.ctypes.data
    v.end = v.cap = a.ctypes.data + a.nbytes
    return v


# CircuitNode layout: object header, table pointer, id, kind (padded), then the scope set.
SCOPE_OFFSET = object.__basicsize__ + 8 + 8 + 8
assert sys.maxsize > 2**32, "the layouts above are those of 64-bit builds"


def function(module, name, restype, *argtypes):
    cap = module.__pyx_capi__[name]
    addr = capsule_pointer(cap, capsule_name(cap))
    return ctypes.PYFUNCTYPE(restype, *argtypes)(addr)


class Graph:
    """The six exports of morvo._graph as Python callables."""

    def __init__(self):
        import morvo._graph as G
        P, V, I = ctypes.py_object, ctypes.c_void_p, ctypes.c_int
        self._coerce = function(G, "_coerce_data_array", P, P, I)
        self._max_var = function(G, "_max_var_from_scope", I, V)
        self._leaf_map = function(G, "_leaf_column_map", None, P, P, ctypes.c_ssize_t, V)
        self._validate = function(G, "_validate_batch_data", None, P, MemViewSlice, V)
        self._eval = function(G, "_flat_eval_batch", None, P, MemViewSlice, V, ctypes.c_ssize_t, I,
                              MemViewSlice, MemViewSlice)
        self._sample = function(G, "_flat_sample_node", None, P, ctypes.c_size_t, P, V)

    def coerce(self, data, allow_1d):
        return self._coerce(data, allow_1d)

    def max_var(self, node):
        return self._max_var(id(node) + SCOPE_OFFSET)

    def leaf_column_map(self, g, var_to_col, n_cols):
        out = np.full(g.n_nodes, -7, dtype=np.int32)
        vec = vector_over(out)
        self._leaf_map(g, var_to_col, n_cols, ctypes.addressof(vec))
        return out

    def validate(self, g, data, leaf_col):
        leaf_col = np.ascontiguousarray(leaf_col, dtype=np.int32)
        vec = vector_over(leaf_col)
        self._validate(g, view(data), ctypes.addressof(vec))

    def eval_batch(self, g, data, leaf_col, log_space, n=None):
        n = data.shape[0] if n is None else n
        leaf_col = np.ascontiguousarray(leaf_col, dtype=np.int32)
        values = np.full((g.n_nodes, data.shape[0]), np.nan)
        rows = np.full(data.shape[0], np.nan)
        vec = vector_over(leaf_col)
        self._eval(g, view(data), ctypes.addressof(vec), n, int(log_space),
                   view(values), view(rows))
        return values, rows

    def sample_node(self, g, node, rng, width):
        row = np.full(width, -1, dtype=np.int32)
        self._sample(g, node, rng, row.ctypes.data)
        return row


def vtable_fn(cls, slot, restype, *argtypes):
    """Operation `slot` of the table a class publishes as `__pyx_vtable__`."""
    table = capsule_pointer(cls.__pyx_vtable__)
    addr = ctypes.c_void_p.from_address(table + 8 * slot).value
    assert addr, f"slot {slot} of {cls.__name__} is empty"
    return ctypes.PYFUNCTYPE(restype, *argtypes)(addr)


# ---- product-child matchers -------------------------------------------------------------------

def with_room(n):
    """An empty std::vector<int> over ctypes storage with room for n ints (never reallocated)."""
    room = (ctypes.c_int * max(n, 1))()
    base = ctypes.addressof(room)
    return room, StdVector(base, base, base + 4 * n)


def read_ints(room, vec):
    return list(room[:(vec.end - vec.begin) // 4])


class Matchers:
    """match_prod_children (morvo.queries._engine) and match_prod_children_flat (morvo._graph)
    as Python callables returning (row_ind, col_ind)."""

    def __init__(self):
        import morvo._graph as G
        import morvo.queries._engine as E
        P, S, V = ctypes.py_object, ctypes.c_size_t, ctypes.c_void_p
        self._objects = function(E, "match_prod_children", None, P, P, V, V, P)
        self._flat = function(G, "match_prod_children_flat", None, P, S, P, S, V, V, P)

    def objects(self, p, q, label="expectation"):
        (rr, rv), (cr, cv) = with_room(len(p.children)), with_room(len(p.children))
        self._objects(p, q, ctypes.addressof(rv), ctypes.addressof(cv), label)
        return read_ints(rr, rv), read_ints(cr, cv)

    def flat(self, g0, i, g1, j, label="OTD"):
        n = int(g0.child_ptr[i + 1] - g0.child_ptr[i]) if i < g0.n_nodes else 0
        (rr, rv), (cr, cv) = with_room(n), with_room(n)
        self._flat(g0, i, g1, j, ctypes.addressof(rv), ctypes.addressof(cv), label)
        return read_ints(rr, rv), read_ints(cr, cv)
