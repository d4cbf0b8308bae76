"""morvo._graph: CompiledCircuit and the exported data, evaluation and sampling functions."""
import gc
import math
import pickle

import numpy as np
import pytest

import morvo._graph as mg
from morvo._graph import CompiledCircuit
from morvo.circuit import Circuit
from morvo.nodes import (BernoulliInputNode, CategoricalInputNode, CircuitNode,
                         IndicatorInputNode, LiteralInputNode, ProductNode, RandomState, SumNode)

from circuits import (LOG_ZERO, SANITIZED, all_assignments, brute_likelihood, cat, missing_column_msg, nodes_of,
                      random_circuit, run_child)
from native_abi import Graph, capsule_name

G = Graph()


@pytest.fixture(scope="module")
def model():
    """A random circuit with shared nodes over 5 variables, compiled, and every assignment."""
    root, n_states = random_circuit(np.random.default_rng(5), n_vars=5, depth=3)
    return root, CompiledCircuit(root), all_assignments(n_states)


def test_exports_carry_the_signature_texts():
    texts = {
        "_coerce_data_array": "PyArrayObject *(PyObject *, int)",
        "_max_var_from_scope": "int (std::unordered_set<int>  &)",
        "_leaf_column_map": "void (struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, PyObject *, "
                            "Py_ssize_t, std::vector<int>  &)",
        "_validate_batch_data": "void (struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, "
                                "__Pyx_memviewslice, std::vector<int>  const &)",
        "_flat_eval_batch": "void (struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, __Pyx_memviewslice, "
                            "std::vector<int>  const &, Py_ssize_t, int, __Pyx_memviewslice, "
                            "__Pyx_memviewslice)",
        "_flat_sample_node": "void (struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, size_t, "
                             "struct __pyx_obj_5morvo_5nodes_RandomState *, int *)",
        "match_prod_children_flat": "void (struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, size_t, "
                                    "struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, size_t, "
                                    "std::vector<int>  &, std::vector<int>  &, PyObject *)",
    }
    assert {k: capsule_name(c) for k, c in mg.__pyx_capi__.items()} == texts
    assert "__pyx_vtable__" in CompiledCircuit.__dict__


# ---- CompiledCircuit ----------------------------------------------------------------------------

def test_compiled_arrays_agree_with_the_object_graph(model):
    root, g, _ = model
    nodes = g.nodes
    assert len(nodes) == g.n_nodes == len(nodes_of(root))       # shared nodes once
    assert g.root == g.n_nodes - 1 and nodes[g.root] is root
    index = {id(n): i for i, n in enumerate(nodes)}
    assert len(index) == g.n_nodes
    for i, node in enumerate(nodes):
        assert (g.kind[i], g.node_id[i]) == (node.kind, node.id)
        lo, hi = g.child_ptr[i], g.child_ptr[i + 1]
        if node.kind == 2:
            assert hi == lo and (g.var[i], g.num_states[i]) == (node.var, node.num_states)
            assert g.is_cat[i] == isinstance(node, (CategoricalInputNode, BernoulliInputNode))
            probs = g.probs[g.prob_ptr[i]:g.prob_ptr[i + 1]]
            assert probs.tolist() == list(node.probs)
            np.testing.assert_array_equal(g.log_probs[g.prob_ptr[i]:g.prob_ptr[i + 1]], np.log(probs))
            continue
        assert g.prob_ptr[i] == g.prob_ptr[i + 1] and g.is_cat[i] == 0
        kids = g.children[lo:hi]
        assert [nodes[c] for c in kids] == list(node.children)
        assert all(c < i for c in kids)                           # children first
        if node.kind == 0:
            assert g.weights[lo:hi].tolist() == list(node.weights)
            np.testing.assert_array_equal(g.log_weights[lo:hi], np.log(node.weights))
    assert g.child_ptr[-1] == len(g.children) == len(g.weights) == len(g.log_weights)
    assert g.prob_ptr[-1] == len(g.probs) == len(g.log_probs)


def test_array_attributes_are_read_only_and_typed(model):
    _, g, _ = model
    dtypes = dict(kind=np.int32, child_ptr=np.int32, children=np.int32, var=np.int32,
                  num_states=np.int32, prob_ptr=np.int32, weights=np.float64,
                  log_weights=np.float64, probs=np.float64, log_probs=np.float64,
                  node_id=np.uint64, is_cat=np.uint8)
    for name, dtype in dtypes.items():
        arr = getattr(g, name)
        assert arr.dtype == dtype and not arr.flags.writeable, name
        with pytest.raises(ValueError):
            arr[...] = 0
    g.nodes.clear()             # a copy
    assert len(g.nodes) == g.n_nodes


def test_log_zero_entries_and_is_cat():
    a = cat(0, 0, [0.0, 1.0])
    b = IndicatorInputNode(1, 1, 0, 2)
    root = SumNode(3, [ProductNode(2, [a, b]), ProductNode(4, [a, LiteralInputNode(5, 1)])], [0.0, 1.0])
    g = CompiledCircuit(Circuit(root))
    assert g.log_weights.tolist() == [0.0, 0.0, 0.0, 0.0, LOG_ZERO, 0.0]
    assert g.log_probs.tolist() == [LOG_ZERO, 0.0, 0.0, LOG_ZERO, LOG_ZERO, 0.0]
    assert g.is_cat.tolist() == [1, 0, 0, 0, 0, 0]
    assert CompiledCircuit(a).n_nodes == 1


@pytest.mark.parametrize("make, exc, match", [
    (lambda: SumNode(0, [cat(0, 0, [1.0]), cat(1, 1, [1.0])], [0.5, 0.5]), ValueError,
     "node id 0 is used by more than one node"),
    (lambda: ProductNode(2**32, [cat(0, 0, [1.0])]), ValueError, "does not fit in 32 bits"),
    (lambda: ProductNode(1, [CircuitNode(2, 3)]), TypeError, "kind 3"),
    (lambda: "circuit", TypeError, "Circuit or a CircuitNode, got str"),
])
def test_construction_errors(make, exc, match):
    with pytest.raises(exc, match=match):
        CompiledCircuit(make())


def test_deep_chain_and_cycle():
    node = cat(0, 0, [0.5, 0.5])
    for i in range(1, 100_001):
        node = ProductNode(i, [node])
    g = CompiledCircuit(node)
    assert g.n_nodes == 100_001 and g.children.tolist() == list(range(100_000))
    a = ProductNode.__new__(ProductNode)  # initialised once it is b's child: a cycle
    b = ProductNode(2, [a])
    a.__init__(1, [b])
    with pytest.raises(ValueError, match="cycle"):
        CompiledCircuit(Circuit(b))


class RootWatcher:
    """A Circuit stand-in whose root property looks for unbuilt CompiledCircuits through gc (the
    one being built could be found there) and gives `root`."""

    def __init__(self, root):
        self._root, self.found = root, []

    @property
    def root(self):
        self.found += [o for o in gc.get_objects() if type(o) is CompiledCircuit and o.n_nodes == 0]
        return self._root


@pytest.mark.parametrize("root", [cat(0, 0, [0.5, 0.5]), "not a node"])
def test_a_circuit_being_built_is_out_of_python_reach(root):
    """Reached half built (empty), a compiled circuit crashed the pairwise queries."""
    watcher = RootWatcher(root)
    try:
        CompiledCircuit(watcher)
    except TypeError:
        pass
    assert watcher.found == []


# The scope table that product matching builds on a circuit's first query, cut off half-way:
# the circuits then answer as fresh ones. Two chains of products ((l0 * l1) * l2) * ... take
# 18 MB of scopes each; the build fails by a memory cap, or by a signal handler's exception.
SCOPE_BUILD_CPU = 60.0  # seconds of CPU time the child may spend
SCOPE_BUILD_CHILD = """
import resource, signal, sys
from morvo._graph import CompiledCircuit
from morvo.nodes import CategoricalInputNode, ProductNode
from morvo.queries.expectation import log_exp_query

def chain(depth, first_id):
    ids = iter(range(first_id, first_id + 2 * depth))
    node = CategoricalInputNode(next(ids), 0, [0.25, 0.75])
    for v in range(1, depth):
        node = ProductNode(next(ids), [node, CategoricalInputNode(next(ids), v, [0.5 + v % 7 / 20, 0.5 - v % 7 / 20])])
    return node

def vm_size():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

def capped(query):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 8 * 2**20, hard))
    try:
        return query()
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

def interrupted(query):
    def handler(signum, frame):
        raise RuntimeError("from the handler")
    signal.signal(signal.SIGPROF, handler)
    calls = []
    sys.setprofile(lambda frame, event, arg: arg is log_exp_query and calls.append(event))
    signal.setitimer(signal.ITIMER_PROF, 0.02)  # CPU time: inside the query, however busy the machine
    try:
        query()
    finally:
        sys.setprofile(None)
        print("inside" if calls == ["c_call", "c_exception"] else calls)  # raised by the query

a, b = chain(3000, 0), chain(3000, 10**6)
expected = log_exp_query(CompiledCircuit(a), CompiledCircuit(b))
ga, gb = CompiledCircuit(a), CompiledCircuit(b)
try:
    {fail}(lambda: log_exp_query(ga, gb))
except Exception as e:
    print(type(e).__name__)
print(log_exp_query(ga, gb) == expected)
"""


@pytest.mark.parametrize("fail, report", [
    pytest.param("capped", ["MemoryError"], marks=pytest.mark.skipif(SANITIZED, reason="no memory cap under ASan")),
    ("interrupted", ["inside", "RuntimeError"]),
])
def test_a_failed_scope_build_leaves_no_table_behind(fail, report):
    _, out, err = run_child(["-c", SCOPE_BUILD_CHILD.format(fail=fail)], SCOPE_BUILD_CPU)
    assert out.split() == report + ["True"], err


def test_pickle(model):
    root, g, _ = model
    copy = pickle.loads(pickle.dumps(g))
    for name in ("kind", "child_ptr", "children", "weights", "var", "probs", "node_id", "is_cat"):
        np.testing.assert_array_equal(getattr(copy, name), getattr(g, name))
    assert copy.nodes[copy.root].id == root.id


# ---- _coerce_data_array, _max_var_from_scope ----------------------------------------------------

@pytest.mark.parametrize("data, allow_1d, shape", [
    ([[1, 2], [3, 4]], 0, (2, 2)),
    (np.arange(6, dtype=np.int64).reshape(2, 3)[:, ::2], 0, (2, 2)),
    (np.array([[1, 2]], dtype=">i4"), 0, (1, 2)),
    (np.array([[True, False]]), 0, (1, 2)),
    (np.array([[2**31 - 1, -2**31]], dtype=np.int64), 0, (1, 2)),
    (np.array([7, 8], dtype=np.uint8), 1, (2,)),
    (np.empty((0, 3)), 0, (0, 3)),
    ([1, 2, 3], 1, (3,)),
])
def test_coerce_accepts_integer_data(data, allow_1d, shape):
    out = G.coerce(data, allow_1d)
    assert out.dtype == np.int32 and out.shape == shape and out.flags.c_contiguous
    np.testing.assert_array_equal(out, np.asarray(data))


@pytest.mark.parametrize("data, allow_1d, exc, match", [
    ([1, 2], 0, ValueError, "2-D integer array, got 1 dimension"),
    (np.zeros((1, 1, 1), dtype=int), 1, ValueError, "1-D or 2-D integer array, got 3 dimensions"),
    (5, 1, ValueError, "0 dimensions"),
    ([[1.5]], 0, TypeError, "must hold integers, got dtype float64"),
    ([[1, math.nan]], 0, TypeError, "float64"),
    (np.array([["a"]]), 0, TypeError, "integers"),
    (np.array([[1, None]], dtype=object), 0, TypeError, "object"),
    ([[2**31]], 0, OverflowError, "2147483648 does not fit"),
    (np.array([[-2**31 - 1]]), 0, OverflowError, "does not fit"),
    (np.array([[2**64 - 1]], dtype=np.uint64), 0, OverflowError, "does not fit"),
])
def test_coerce_rejects(data, allow_1d, exc, match):
    with pytest.raises(exc, match=match):
        G.coerce(data, allow_1d)


class Exposes:
    """Hands out its own array, as np.asarray would use it."""

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return self.a


def test_coerce_copies_even_int32_data():
    # The kernels read the result without the lock: it must be no object the caller can reach.
    a = np.arange(6, dtype=np.int32).reshape(2, 3)
    for data in (a, a[:1], memoryview(a), Exposes(a)):
        out = G.coerce(data, 0)
        assert out is not data and not np.shares_memory(out, a)
        np.testing.assert_array_equal(out, np.asarray(data))


def test_max_var_from_scope(model):
    root, _, _ = model
    assert G.max_var(root) == 4
    assert G.max_var(CircuitNode(0, 3)) == -1


# ---- _leaf_column_map, _validate_batch_data -----------------------------------------------------

def small():
    """Leaves over variables 0 and 3, one shared; flat order a, b, product."""
    a, b = cat(0, 3, [0.5, 0.5]), cat(1, 0, [0.2, 0.3, 0.5])
    return CompiledCircuit(ProductNode(2, [a, b]))


@pytest.mark.parametrize("var_to_col, n_cols, expected", [
    (None, 4, [3, 0, 0]),
    ({3: 1, 0: 0}, 2, [1, 0, 0]),
    ([0, 0, 0, np.int64(1)], 2, [1, 0, 0]),
    ({3: np.uint8(1), 0: np.int32(0)}, 2, [1, 0, 0]),
])
def test_leaf_column_map(var_to_col, n_cols, expected):
    assert G.leaf_column_map(small(), var_to_col, n_cols).tolist() == expected


@pytest.mark.parametrize("var_to_col, n_cols, exc, match", [
    (None, 3, ValueError, r"variable 3 maps to column 3 out of range \[0, 3\)"),
    ({3: 0}, 2, KeyError, missing_column_msg(0)),
    ({3: 0, 0: -1}, 2, ValueError, "column -1"),
    ({3: 0, 0: 2**40}, 2, OverflowError, "32-bit"),
    ({3: 0, 0: "0"}, 2, TypeError, "must be an integer, not str"),
    ({3: 1.9, 0: 0}, 2, TypeError, "must be an integer, not float"),
    ({3: True, 0: 0}, 2, TypeError, "must be an integer, not bool"),
])
def test_leaf_column_map_errors(var_to_col, n_cols, exc, match):
    with pytest.raises(exc, match=match):
        G.leaf_column_map(small(), var_to_col, n_cols)


@pytest.mark.parametrize("row, leaf_col, match", [
    ([2, 0, 0, 1], [3, 0, 0], None),
    ([3, 0, 0, 1], [3, 0, 0], r"state 3 in row 1, column 0 is outside the 3 states of variable 0"),
    ([0, 0, 0, 2], [3, 0, 0], "state 2 in row 1, column 3 is outside the 2 states of variable 3"),
    ([-1, 0, 0, 0], [3, 0, 0], "outcome value must be non-negative, got -1"),
    ([0, 0, 0, 0], [4, 0, 0], r"column 4 out of range \[0, 4\)"),
    ([0, 0, 0, 0], [3, -1, 0], "column -1"),
    ([0, 0, 0, 0], [3, 0], "column map has 2 entries for 3 nodes"),
])
def test_validate_batch_data(row, leaf_col, match):
    data = np.array([[0, 9, 9, 0], row], dtype=np.int32)      # columns 1, 2: read by no leaf
    if match is None:
        G.validate(small(), data, leaf_col)
    else:
        with pytest.raises(ValueError, match=match):
            G.validate(small(), data, leaf_col)


def test_validate_takes_the_strictest_leaf_of_a_shared_column():
    g = CompiledCircuit(SumNode(2, [cat(0, 0, [1.0, 0.0, 0.0]), cat(1, 0, [1.0, 0.0])], [0.5, 0.5]))
    with pytest.raises(ValueError, match="outside the 2 states"):
        G.validate(g, np.array([[2]], dtype=np.int32), [0, 0, 0])


@pytest.mark.parametrize("log_space, outside", [(True, LOG_ZERO), (False, 0.0)])
def test_indicator_and_literal_leaves_read_states_beyond_theirs_as_zero(log_space, outside):
    g = CompiledCircuit(SumNode(2, [IndicatorInputNode(0, 0, 1, 2), LiteralInputNode(1, 0)], [0.5, 0.5]))
    data = np.array([[1], [5], [2]], dtype=np.int32)
    G.validate(g, data, [0, 0, 0])
    values, _ = G.eval_batch(g, data, [0, 0, 0], log_space)
    assert values[:2].tolist() == [[0.0 if log_space else 1.0, outside, outside]] * 2


# ---- _flat_eval_batch ---------------------------------------------------------------------------

def brute_node_values(g, data, var_to_col=None):
    """Likelihood of every node for every row, by plain recursion."""
    rows = data if var_to_col is None else [
        {v: x[c] for v, c in var_to_col.items()} for x in data]
    return np.array([[brute_likelihood(node, x) for x in rows] for node in g.nodes])


def lse(terms):
    """The log-sum-exp rule of sum nodes, written out."""
    if not terms:
        return LOG_ZERO
    m = terms[0]
    for t in terms[1:]:
        m = m if m > t else t
    if not math.isfinite(m) or m == LOG_ZERO:
        return LOG_ZERO
    s = sum(math.exp(t - m) for t in terms if math.isfinite(t) and t > LOG_ZERO)
    return LOG_ZERO if s <= 0 else m + math.log(s)


def object_log_values(g, data):
    """Log values of every node by the object-graph rules (products add, sums by lse)."""
    out = np.empty((g.n_nodes, len(data)))
    for r, x in enumerate(data):
        for i, node in enumerate(g.nodes):
            lo, hi = g.child_ptr[i], g.child_ptr[i + 1]
            kids = out[g.children[lo:hi], r]
            if node.kind == 2:
                p = node.probs[x[node.var]]
                out[i, r] = math.log(p) if p > 0 else LOG_ZERO
            elif node.kind == 1:
                acc = 0.0
                for v in kids:
                    acc = v + acc
                out[i, r] = acc
            else:
                out[i, r] = lse([(math.log(w) if w > 0 else LOG_ZERO) + v
                                 for w, v in zip(node.weights, kids)])
    return out


def evaluate(g, data, log_space, var_to_col=None):
    data = G.coerce(data, 0)
    leaf_col = G.leaf_column_map(g, var_to_col, data.shape[1])
    G.validate(g, data, leaf_col)
    values, rows = G.eval_batch(g, data, leaf_col, log_space)
    np.testing.assert_array_equal(rows, values[g.root])
    return values


def test_linear_values_match_brute_force(model):
    _, g, data = model
    values = evaluate(g, data, False)
    np.testing.assert_allclose(values, brute_node_values(g, data), rtol=1e-13, atol=0)
    assert values[g.root].sum() == pytest.approx(1.0, abs=1e-12)


def test_log_values_match_the_object_graph_rules(model):
    _, g, data = model
    values = evaluate(g, data, True)
    np.testing.assert_allclose(values, object_log_values(g, data), rtol=1e-14, atol=0)
    np.testing.assert_allclose(np.exp(values), brute_node_values(g, data), rtol=1e-12)


def test_agrees_with_morvo_eval_on_many_rows(model):
    meval = pytest.importorskip("morvo.eval")
    root, g, _ = model
    data = np.random.default_rng(0).integers(0, 2, size=(700, 5)).astype(np.int32)  # crosses blocks
    np.testing.assert_allclose(evaluate(g, data, True)[g.root], meval.log_likelihood(root, data),
                               rtol=1e-14, atol=0)
    np.testing.assert_allclose(evaluate(g, data, False)[g.root], meval.likelihood(root, data),
                               rtol=1e-14, atol=0)


def test_var_to_col_permutes_columns(model):
    _, g, data = model
    perm = {v: (v * 3 + 1) % 5 for v in range(5)}
    shuffled = np.empty_like(data)
    for v, c in perm.items():
        shuffled[:, c] = data[:, v]
    np.testing.assert_array_equal(evaluate(g, shuffled, True, perm), evaluate(g, data, True))


def test_log_zero_never_becomes_minus_infinity():
    a, b = cat(0, 0, [0.0, 1.0]), cat(1, 1, [0.0, 1.0])
    prod = ProductNode(2, [a, b])
    zero_weights = SumNode(3, [a, b], [0.0, 0.0])
    one_zero = SumNode(4, [prod, ProductNode(5, [cat(6, 0, [0.5, 0.5]), cat(7, 1, [0.5, 0.5])])],
                       [0.0, 1.0])
    empty_sum, empty_prod = SumNode(8, [], []), ProductNode(9, [])
    root = ProductNode(10, [prod, zero_weights, one_zero, empty_sum, empty_prod])
    g = CompiledCircuit(root)
    idx = {n.id: i for i, n in enumerate(g.nodes)}
    data = np.array([[0, 0], [1, 1]], dtype=np.int32)
    logv, linv = evaluate(g, data, True), evaluate(g, data, False)
    assert logv[idx[2]].tolist() == [-2e300, 0.0]
    assert logv[idx[3]].tolist() == [LOG_ZERO, LOG_ZERO]
    assert logv[idx[4]].tolist() == [math.log(0.25)] * 2
    assert logv[idx[8]].tolist() == [LOG_ZERO] * 2 and linv[idx[8]].tolist() == [0.0] * 2
    assert logv[idx[9]].tolist() == [0.0] * 2 and linv[idx[9]].tolist() == [1.0] * 2
    assert linv[idx[3]].tolist() == [0.0, 0.0] and linv[idx[2]].tolist() == [0.0, 1.0]
    assert np.isfinite(logv).all()


def test_row_count_limits_the_work(model):
    _, g, data = model
    data = G.coerce(data, 0)
    leaf_col = G.leaf_column_map(g, None, 5)
    values, rows = G.eval_batch(g, data, leaf_col, False, n=3)
    assert np.isnan(values[:, 3:]).all() and not np.isnan(values[:, :3]).any()
    values, _ = G.eval_batch(g, data, leaf_col, False, n=10**9)     # clamped to the views
    assert not np.isnan(values).any()


# ---- _flat_sample_node --------------------------------------------------------------------------

def test_flat_sampling_draws_like_the_object_graph(model):
    meval = pytest.importorskip("morvo.eval")
    root, g, _ = model
    rng = RandomState(42)
    flat = np.array([G.sample_node(g, g.root, rng, 5) for _ in range(200)])
    np.testing.assert_array_equal(flat, meval.sample(root, 200, 42))


def test_flat_sampling_of_a_sub_circuit_and_errors():
    a, b = cat(0, 2, [0.0, 1.0]), cat(1, 0, [1.0, 0.0])
    g = CompiledCircuit(SumNode(3, [ProductNode(2, [a, b]), SumNode(4, [], [])], [1.0, 0.0]))
    assert G.sample_node(g, g.root, RandomState(0), 3).tolist() == [0, -1, 1]
    assert G.sample_node(g, 0, RandomState(0), 3).tolist() == [-1, -1, 1]
    assert G.sample_node(g, 3, RandomState(0), 3).tolist() == [-1, -1, -1]  # no children: nothing
    with pytest.raises(IndexError, match="node index 5 out of range"):
        G.sample_node(g, 5, RandomState(0), 3)
