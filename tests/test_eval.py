"""morvo.eval: likelihood, log-likelihood, evidence rows and ancestral sampling."""
import ctypes
import math
import pickle
import traceback
import types

import numpy as np
import pytest

import morvo.eval as meval
from morvo._graph import CompiledCircuit
from morvo.eval import _QueryContext, likelihood, log_likelihood, sample
from morvo.grad import compiled_mean_log_likelihood_and_grad, mean_log_likelihood_and_grad
from morvo.nodes import (BernoulliInputNode, CategoricalInputNode, CircuitNode, DiscreteLogisticInputNode,
                         Evidence, IndicatorInputNode, LiteralInputNode, ProductNode, RandomState, SumNode)

from circuits import (LOG_ZERO, SCOPE_MSG, all_assignments, brute_likelihood, cat, missing_column_msg,
                      propagated, random_circuit)
from native_abi import SCOPE_OFFSET, MemViewSlice, capsule_name, function, view


@pytest.fixture
def circuit():
    """A random circuit over 4 variables, its state counts and every joint assignment."""
    root, n_states = random_circuit(np.random.default_rng(7), n_vars=4, max_states=3)
    return root, n_states, all_assignments(n_states)


@pytest.fixture
def chain():
    """P(x0, x2) = 0.5 * A(x0) B(x2) + 0.5 * C(x0) D(x2): variable 1 is in no leaf."""
    a, b, c, d = cat(0, 0, [0.2, 0.8]), cat(1, 2, [0.6, 0.4]), cat(2, 0, [0.9, 0.1]), cat(3, 2, [0.5, 0.5])
    return propagated(SumNode(6, [ProductNode(4, [a, b]), ProductNode(5, [c, d])], [0.5, 0.5]))


# ---- values -------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 1, 2])
def test_values_match_brute_force(seed):
    root, n_states = random_circuit(np.random.default_rng(seed), n_vars=4, max_states=3)
    data = all_assignments(n_states)
    expect = np.array([brute_likelihood(root, x) for x in data])
    lin, log = likelihood(root, data), log_likelihood(root, data)
    assert lin.dtype == np.float64 and lin.shape == (len(data),)
    np.testing.assert_allclose(lin, expect, rtol=1e-12)
    np.testing.assert_allclose(log, np.log(expect), rtol=1e-12)
    assert math.isclose(lin.sum(), 1.0, rel_tol=1e-12)
    one = likelihood(root, data[5])
    assert type(one) is float and math.isclose(one, expect[5], rel_tol=1e-12)
    assert math.isclose(log_likelihood(root, list(data[5])), math.log(expect[5]), rel_tol=1e-12)


@pytest.mark.parametrize("as_mapping", [dict, list, np.array])
def test_var_to_col_reorders_columns(circuit, as_mapping):
    root, _, data = circuit
    perm = [2, 0, 3, 1]  # variable v sits in column perm[v]
    shuffled = np.empty_like(data)
    shuffled[:, perm] = data
    mapping = dict(enumerate(perm)) if as_mapping is dict else as_mapping(perm)
    np.testing.assert_allclose(likelihood(root, shuffled, mapping), likelihood(root, data))
    np.testing.assert_allclose(log_likelihood(root, shuffled, var_to_col=mapping),
                               log_likelihood(root, data))


def test_var_to_col_allows_narrow_rows_and_numpy_integers():
    root = propagated(ProductNode(2, [cat(0, 0, [0.3, 0.7]), cat(1, 5, [0.6, 0.4])]))
    assert likelihood(root, [1, 0], {0: 0, 5: np.int64(1)}) == pytest.approx(0.7 * 0.6)


@pytest.mark.parametrize("column", [1.9, 1.0, "1", True, np.float64(1.0), None])
def test_var_to_col_columns_are_integers_never_converted(column):
    root = propagated(ProductNode(2, [cat(0, 0, [0.3, 0.7]), cat(1, 5, [0.6, 0.4])]))
    for fn in (likelihood, log_likelihood):
        with pytest.raises(TypeError, match="a column of var_to_col must be an integer, not"):
            fn(root, [1, 0], {0: 0, 5: column})


def test_zero_rows_evaluate_nothing():
    empty = np.zeros((0, 3), dtype=np.int32)
    unpropagated = ProductNode(1, [cat(0, 0, [1.0])])
    for fn in (likelihood, log_likelihood):
        out = fn(unpropagated, empty)
        assert out.dtype == np.float64 and out.shape == (0,)


def test_leaf_root_and_columns_outside_scope():
    leaf = propagated(cat(0, 1, [0.25, 0.75]))
    assert likelihood(leaf, [-5, 1]) == 0.75  # column 0 is outside the scope: never read
    assert log_likelihood(leaf, [0, 0]) == math.log(0.25)


# ---- log zero -----------------------------------------------------------------------------

def test_log_zero_is_finite_and_adds_up():
    never = lambda i, v: cat(i, v, [1.0, 0.0])  # noqa: E731: state 1 is impossible
    leaf, prod = propagated(never(0, 0)), propagated(ProductNode(3, [never(1, 0), never(2, 1)]))
    assert likelihood(leaf, [1]) == 0.0
    assert log_likelihood(leaf, [1]) == LOG_ZERO
    assert log_likelihood(prod, [1, 1]) == -2e300
    # A sum of terms at or below LOG_ZERO is LOG_ZERO again, never -inf.
    both = propagated(SumNode(6, [ProductNode(4, [never(7, 0), never(8, 1)]), prod], [0.5, 0.5]))
    assert log_likelihood(both, np.array([[1, 1], [0, 0]])).tolist() == [LOG_ZERO, 0.0]


def test_zero_weights():
    a, b = cat(0, 0, [0.2, 0.8]), cat(1, 0, [0.6, 0.4])
    dead = propagated(SumNode(2, [a, b], [0.0, 0.0]))
    assert likelihood(dead, [1]) == 0.0 and log_likelihood(dead, [1]) == LOG_ZERO
    one = propagated(SumNode(3, [a, b], [0.0, 1.0]))  # the zero weight drops out of the sum
    assert log_likelihood(one, [1]) == math.log(0.4)


# ---- failures -------------------------------------------------------------------------------

@pytest.mark.parametrize("data, var_to_col, exc, message", [
    ([0, 0, 0], None, ValueError, "assignment array length 3 is shorter than required width 4"),
    ([0, 0, -1], None, ValueError, "assignment array length 3 is shorter than required width 4"),
    ([0, -2, 0, -3], None, ValueError, "outcome value must be non-negative, got -2"),
    ([0, 0, 0, -3], None, ValueError, "outcome value must be non-negative, got -3"),
    ([0, 0, 0], {0: 0, 1: 1, 2: 2, 3: 5}, ValueError, "variable 3 maps to column 5 out of range [0, 3)"),
    ([0, 0, 0], [0, -1, 5, 2], ValueError, "variable 1 maps to column -1 out of range [0, 3)"),
    ([0, -4, 0], [1, 9, 0, 0], ValueError, "outcome value must be non-negative, got -4"),
    ([0, 0, 0], {0: 0}, KeyError, missing_column_msg(1)),
    ([0, 0, 0], [0, "x", 1, 2], TypeError, "must be an integer, not str"),
    ([0, 0, 0], [0, 2**40, 1, 2], OverflowError, ""),
])
def test_row_failures_in_order(data, var_to_col, exc, message):
    a, b = cat(0, 0, [0.5, 0.5]), cat(1, 1, [0.5, 0.5])
    c, d = cat(2, 2, [0.5, 0.5]), cat(3, 3, [0.5, 0.5])
    root = propagated(ProductNode(4, [ProductNode(5, [a, b]), ProductNode(6, [c, d])]))
    for fn in (likelihood, log_likelihood):
        with pytest.raises(exc) as info:
            fn(root, data, var_to_col)
        assert message in str(info.value)


# Every road that evaluates data rows: (name, call on a root, its data and var_to_col).
ROW_ROADS = [
    ("likelihood", likelihood),
    ("log_likelihood", log_likelihood),
    ("mean_log_likelihood_and_grad", mean_log_likelihood_and_grad),
    ("compiled_mean_log_likelihood_and_grad",
     lambda root, data, m: compiled_mean_log_likelihood_and_grad(CompiledCircuit(root), data, m)),
]
# Leaves with a state count of their own, on variable 1: (kind, leaf, state count).
COUNTED_LEAVES = [
    ("categorical", lambda: cat(1, 1, [0.2, 0.3, 0.5]), 3),
    ("Bernoulli", lambda: BernoulliInputNode(1, 1, 0.3), 2),
    ("discrete logistic", lambda: DiscreteLogisticInputNode(1, 1, 4, 1.5, 0.8), 4),
]


@pytest.mark.parametrize("road", [r[1] for r in ROW_ROADS], ids=[r[0] for r in ROW_ROADS])
@pytest.mark.parametrize("leaf, k", [c[1:] for c in COUNTED_LEAVES], ids=[c[0] for c in COUNTED_LEAVES])
@pytest.mark.parametrize("var_to_col, column", [(None, 1), ({0: 1, 1: 0}, 0)])
def test_a_state_beyond_a_leafs_states_is_a_data_error_on_every_road(road, leaf, k, var_to_col, column):
    """Row 0 holds the last state, row 1 the first beyond: the message names row 1, the column the
    variable comes from, the leaf's state count and the variable, in the same words on every road."""
    root = propagated(ProductNode(5, [cat(0, 0, [0.5, 0.5]), leaf()]))
    data = np.array([[0, k - 1], [1, k]])
    if var_to_col is not None:
        data = data[:, ::-1]
    with pytest.raises(ValueError) as info:
        road(root, data, var_to_col)
    assert str(info.value) == f"state {k} in row 1, column {column} is outside the {k} states of variable 1"
    road(root, data[:1], var_to_col)


def test_indicator_and_literal_leaves_give_other_values_probability_zero():
    root = propagated(ProductNode(5, [IndicatorInputNode(1, 0, 1, 3), LiteralInputNode(2, 1)]))
    rows = np.array([[1, 1], [2, 1], [7, 1], [1, 0], [1, 5]])
    assert likelihood(root, rows).tolist() == [1.0, 0.0, 0.0, 0.0, 0.0]
    assert log_likelihood(root, rows).tolist() == [0.0] + [LOG_ZERO] * 4
    for grad in (mean_log_likelihood_and_grad,
                 lambda r, d: compiled_mean_log_likelihood_and_grad(CompiledCircuit(r), d)):
        value, bundle = grad(root, rows)
        assert value == pytest.approx(0.8 * LOG_ZERO, rel=1e-14) and bundle.cat_grads == {}


def test_indicator_beside_a_categorical_leaf_of_more_states_on_every_road():
    # x0 = 3 lies beyond the indicator's 2 states but within the categorical leaf's 4.
    root = propagated(SumNode(3, [IndicatorInputNode(1, 0, 1, 2), cat(2, 0, [0.1, 0.2, 0.3, 0.4])],
                              [0.5, 0.5]))
    rows = np.array([[1], [3], [0]])
    assert likelihood(root, rows).tolist() == pytest.approx([0.6, 0.2, 0.05], rel=1e-15)
    (v_obj, b_obj), (v_flat, b_flat) = [
        grad(root, rows) for grad in (mean_log_likelihood_and_grad, lambda r, d:
                                      compiled_mean_log_likelihood_and_grad(CompiledCircuit(r), d))]
    assert v_obj == pytest.approx(v_flat, rel=1e-15)
    np.testing.assert_allclose(b_flat.sum_grads[3], b_obj.sum_grads[3], rtol=1e-14)
    np.testing.assert_allclose(b_flat.cat_grads[2], b_obj.cat_grads[2], rtol=1e-14)


def test_empty_scope_and_unsupported_kinds():
    leaf = cat(0, 0, [0.5, 0.5])
    with pytest.raises(ValueError, match=r"^root scope is empty; call propagate_scope\(\)"):
        likelihood(ProductNode(1, [leaf]), [0])
    with pytest.raises(ValueError, match=r"^root scope is empty"):  # tested before evaluation
        log_likelihood(ProductNode(1, [leaf, CircuitNode(7, 3)]), [[0], [1]])
    # Kinds no node class claims are refused by class name (a base-class node cannot be
    # built with kinds 0 to 2).
    for kind in (3, -1):
        root = propagated(ProductNode(9, [leaf, CircuitNode(7, kind)]))
        with pytest.raises(TypeError, match="^unsupported node type for query: CircuitNode$"):
            likelihood(root, [0])
        with pytest.raises(TypeError, match="^unsupported node type for sampling: CircuitNode$"):
            sample(root, 1, 0)


def test_memo_computes_a_shared_node_once_per_row():
    # 2**40 paths lead to the leaf: only the memo (one evaluation per node and row) finishes.
    node = cat(0, 0, [0.3, 0.7])
    for i in range(1, 41):
        node = SumNode(i, [node, node], [0.5, 0.5])
    propagated(node)
    assert likelihood(node, np.array([[0], [1]])).tolist() == pytest.approx([0.3, 0.7])
    assert log_likelihood(node, [1]) == pytest.approx(math.log(0.7))


def test_deep_or_cyclic_graphs_raise_recursion_error():
    node = cat(0, 0, [0.5, 0.5])
    for i in range(1, 50_000):
        node = ProductNode(i, [node])
    propagated(node)
    with pytest.raises(RecursionError):
        likelihood(node, [0])
    with pytest.raises(RecursionError):
        sample(node, 1, 0)
    # A node made by __new__ and initialised after the scopes were filled can close a cycle.
    leaf = cat(0, 0, [0.5, 0.5])
    inner = ProductNode.__new__(ProductNode)
    outer = propagated(ProductNode(2, [leaf, inner]))
    inner.__init__(1, [outer])
    with pytest.raises(RecursionError):
        log_likelihood(outer, [0])
    with pytest.raises(RecursionError):
        sample(outer, 1, 0)


def test_sampling_refuses_a_leaf_outside_the_root_scope():
    leaf = CategoricalInputNode.__new__(CategoricalInputNode)  # variable 0 until initialised
    root = propagated(ProductNode(1, [leaf]))
    leaf.__init__(0, 9, [0.5, 0.5])  # the root's scope still says {0}: row width 1
    with pytest.raises(ValueError, match="^leaf variable 9 is not in the root scope"):
        sample(root, 3, 0)
    assert likelihood(root, [0]) == 0.0  # the leaf reads no value for variable 9


# ---- arguments and docstrings -------------------------------------------------------------

@pytest.mark.parametrize("call, exc, message", [
    (lambda r: likelihood(), TypeError, "likelihood() takes at least 2 positional arguments (0 given)"),
    (lambda r: log_likelihood(r), TypeError,
     "log_likelihood() takes at least 2 positional arguments (1 given)"),
    (lambda r: likelihood(r, [0], None, 1), TypeError,
     "likelihood() takes at most 3 positional arguments (4 given)"),
    (lambda r: likelihood(None, [0]), TypeError, "Argument 'root' must not be None"),
    (lambda r: log_likelihood(1, [0]), TypeError,
     "Argument 'root' has incorrect type (expected morvo.nodes.CircuitNode, got int)"),
    (lambda r: likelihood(r, [0], colmap=None), TypeError,
     "likelihood() got an unexpected keyword argument 'colmap'"),
    (lambda r: likelihood(r, [0], root=r), TypeError,
     "likelihood() got multiple values for keyword argument 'root'"),
    (lambda r: likelihood(r, [[[0]]]), ValueError, ""),  # as the data coercion reports it
    (lambda r: sample(r), TypeError, "sample() takes at least 2 positional arguments (1 given)"),
    (lambda r: sample(r, 1, 0, 0), TypeError, "sample() takes at most 3 positional arguments (4 given)"),
    (lambda r: sample(None, 1), TypeError, "Argument 'root' must not be None"),
    (lambda r: sample("x", 1), TypeError,
     "Argument 'root' has incorrect type (expected morvo.nodes.CircuitNode, got str)"),
    # n_samples is converted before root is tested.
    (lambda r: sample(None, 1.5), TypeError, "'float' object cannot be interpreted as an integer"),
    (lambda r: sample(r, 2**70), OverflowError, ""),
])
def test_argument_errors(call, exc, message):
    root = propagated(cat(0, 0, [0.5, 0.5]))
    with pytest.raises(exc) as info:
        call(root)
    assert message in str(info.value)


def test_keywords_and_docstrings():
    root = propagated(cat(0, 0, [0.5, 0.5]))
    assert likelihood(data=[1], root=root, var_to_col=None) == 0.5
    assert sample(n_samples=2, root=root, seed=3).shape == (2, 1)
    assert likelihood.__doc__ == ("likelihood(CircuitNode root, data, var_to_col=None)\n\n"
                                  "Evaluate likelihood for a 1-D or 2-D integer assignment array.")
    assert log_likelihood.__doc__ == (
        "log_likelihood(CircuitNode root, data, var_to_col=None)\n\n"
        "Evaluate log-likelihood for a 1-D or 2-D integer assignment array.")
    assert sample.__doc__ == ("sample(CircuitNode root, Py_ssize_t n_samples, seed=None) -> ndarray\n\n"
                              "Draw ancestral samples as a 2-D integer array.")


# ---- _QueryContext --------------------------------------------------------------------------

def test_query_context_pickles_its_state():
    ctx = _QueryContext()
    restorer = meval.__pyx_unpickle__QueryContext
    assert ctx.__reduce__() == (restorer, (_QueryContext, 0xd9545a1, (None, False, {})))
    assert pickle.loads(pickle.dumps(ctx)).__reduce__() == ctx.__reduce__()
    for checksum in (0xd9545a1, 0x281c282, 0xcea1ffe):
        back = restorer(_QueryContext, checksum, (None, 1, {3: 0.25, 2**63: -1.0}))
        assert back.__reduce__()[1][2] == (None, True, {3: 0.25, 2**63: -1.0})
    # An Evidence in the state is restored through __setstate__.
    ev = Evidence.__new__(Evidence)
    with_ev = restorer(_QueryContext, 0xd9545a1, (ev, False, {}))
    assert with_ev.__reduce__() == (restorer, (_QueryContext, 0xd9545a1, None), (ev, False, {}))
    assert isinstance(_QueryContext.__pyx_vtable__, types.CapsuleType)


def test_query_context_restore_errors():
    restorer = meval.__pyx_unpickle__QueryContext
    with pytest.raises(pickle.PickleError) as info:
        restorer(_QueryContext, 0x123, (None, False, {}))
    assert str(info.value) == ("Incompatible checksums (0x123 vs (0xd9545a1, 0x281c282, 0xcea1ffe)"
                               " = (evidence, log_space, memo))")
    with pytest.raises(TypeError, match="^Cannot convert int to morvo.nodes.Evidence$"):
        restorer(_QueryContext, 0xd9545a1, (5, False, {}))
    with pytest.raises(TypeError):
        restorer(_QueryContext, 0xd9545a1, (None, False, [1]))
    with pytest.raises(IndexError):
        restorer(_QueryContext, 0xd9545a1, (None, False))


# ---- sampling -------------------------------------------------------------------------------

def test_sample_shape_dtype_fill_and_determinism(chain):
    out = sample(chain, 50, seed=11)
    assert out.dtype == np.int32 and out.shape == (50, 3) and out.flags.c_contiguous
    assert (out[:, 1] == -1).all()  # variable 1 is below the width but in no leaf
    assert set(out[:, 0]) <= {0, 1} and set(out[:, 2]) <= {0, 1}
    np.testing.assert_array_equal(out, sample(chain, 50, 11))
    assert not np.array_equal(out, sample(chain, 50, 12))
    assert sample(chain, 0, 1).shape == (0, 3)


def test_sample_frequencies_follow_the_circuit():
    root, n_states = random_circuit(np.random.default_rng(3), n_vars=3, max_states=3)
    states = all_assignments(n_states)
    expect = np.array([brute_likelihood(root, x) for x in states])
    out = sample(root, 6000, seed=5)
    index = {tuple(x): i for i, x in enumerate(states.tolist())}
    freq = np.bincount([index[tuple(x)] for x in out.tolist()], minlength=len(states)) / len(out)
    assert 0.5 * np.abs(freq - expect).sum() < 0.04  # total variation distance


def test_sum_choice_fallback():
    picks = lambda s: set(sample(propagated(s), 200, 1)[:, 0])  # noqa: E731
    zero, one, two = (IndicatorInputNode(i, 0, i, 3) for i in range(3))
    # Past the cumulative weight 0.6 the last child stands, whatever its own weight.
    assert picks(SumNode(3, [zero, one, two], [0.3, 0.3, 0.0])) == {0, 1, 2}
    assert picks(SumNode(5, [zero, one], [0.0, 0.0])) == {1}  # weights sum to u or less


def test_sum_choice_is_strict_at_a_cumulative_weight():
    u = RandomState(42).uniform()  # the root sum's draw comes first
    zero, one, two = (IndicatorInputNode(i, 0, i, 3) for i in range(3))

    def pick(weights):
        return int(sample(propagated(SumNode(9, [zero, one, two], weights)), 1, 42)[0, 0])

    assert pick([u, 1.0, 0.0]) == 1  # u equal to the first cumulative weight: not below it
    assert pick([np.nextafter(u, 1.0), 1.0, 0.0]) == 0
    assert pick([u / 4, u / 4, 0.0]) == 2


@pytest.mark.parametrize("seed, same_as", [(2.9, 2), ("17", 17), (np.int64(5), 5), (True, 1),
                                           (2**64 - 1, 2**64 - 1)])
def test_seed_conversions(chain, seed, same_as):
    np.testing.assert_array_equal(sample(chain, 20, seed), sample(chain, 20, same_as))


def test_seed_none_reads_the_clock(chain, monkeypatch):
    monkeypatch.setattr(meval, "time", types.SimpleNamespace(time_ns=lambda: 987654321))
    np.testing.assert_array_equal(sample(chain, 20), sample(chain, 20, 987654321))
    np.testing.assert_array_equal(sample(chain, 20, None), sample(chain, 20, 987654321))


@pytest.mark.parametrize("n, seed, exc, message", [
    (3, -1, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (3, -2.5, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (3, 2**64, OverflowError, ""),
    (3, "x", ValueError, "invalid literal"),
    (3, [1], TypeError, ""),
    (-1, -1, ValueError, "n_samples must be non-negative"),  # n_samples before the seed
])
def test_sample_failures(chain, n, seed, exc, message):
    with pytest.raises(exc) as info:
        sample(chain, n, seed)
    assert message in str(info.value)


def test_sample_scope_checked_first():
    unpropagated = ProductNode(1, [cat(0, 0, [0.5, 0.5])])
    for n in (-1, 0, 3):
        with pytest.raises(ValueError, match=r"^root scope is empty"):
            sample(unpropagated, n, -5)


# ---- native exports -------------------------------------------------------------------------

EXPORTS = {
    "sample": "PyArrayObject *(struct __pyx_obj_5morvo_5nodes_CircuitNode *, Py_ssize_t, int "
              "__pyx_skip_dispatch, struct __pyx_opt_args_5morvo_4eval_sample *__pyx_optional_args)",
    "likelihood": "PyObject *(struct __pyx_obj_5morvo_5nodes_CircuitNode *, PyObject *, int "
                  "__pyx_skip_dispatch, struct __pyx_opt_args_5morvo_4eval_likelihood "
                  "*__pyx_optional_args)",
    "log_likelihood": "PyObject *(struct __pyx_obj_5morvo_5nodes_CircuitNode *, PyObject *, int "
                      "__pyx_skip_dispatch, struct __pyx_opt_args_5morvo_4eval_log_likelihood "
                      "*__pyx_optional_args)",
    "_evidence_from_row": "struct __pyx_obj_5morvo_5nodes_Evidence *(__Pyx_memviewslice, "
                          "Py_ssize_t, int, std::unordered_set<int>  &, PyObject *)",
}


class OptArgs(ctypes.Structure):
    _fields_ = [("n_given", ctypes.c_int), ("value", ctypes.py_object)]


def native(name, second):
    """The export `name` (likelihood-shaped: root, second argument, flag, record) via ctypes."""
    return function(meval, name, ctypes.py_object, ctypes.py_object, second, ctypes.c_int,
                    ctypes.POINTER(OptArgs))


def test_capsules_carry_the_signature_texts_in_order():
    assert list(meval.__pyx_capi__) == list(EXPORTS)
    for name, text in EXPORTS.items():
        assert capsule_name(meval.__pyx_capi__[name]) == text


def test_native_exports_read_their_optional_records(chain):
    lik, loglik = native("likelihood", ctypes.py_object), native("log_likelihood", ctypes.py_object)
    row, swapped = [1, 0, 0], [0, 0, 1]
    expect = 0.5 * 0.8 * 0.6 + 0.5 * 0.1 * 0.5
    assert lik(chain, row, 0, None) == pytest.approx(expect)
    # A record with count 0 means var_to_col None, whatever it holds.
    assert lik(chain, row, 1, ctypes.pointer(OptArgs(0, "ignored"))) == pytest.approx(expect)
    assert loglik(chain, swapped, 0, ctypes.pointer(OptArgs(1, [2, 1, 0]))) == pytest.approx(
        math.log(expect))
    with pytest.raises(ValueError, match="n_samples must be non-negative"):
        native("sample", ctypes.c_ssize_t)(chain, -1, 0, None)
    draw = native("sample", ctypes.c_ssize_t)
    np.testing.assert_array_equal(draw(chain, 5, 0, ctypes.pointer(OptArgs(1, 8))),
                                  sample(chain, 5, 8))
    assert draw(chain, 4, 0, None).shape == (4, 3)  # no record: seeded from the clock


def test_evidence_from_row_export_reads_a_strided_row():
    build = function(meval, "_evidence_from_row", ctypes.py_object, MemViewSlice, ctypes.c_ssize_t,
                     ctypes.c_int, ctypes.c_void_p, ctypes.py_object)
    root = propagated(ProductNode(2, [cat(0, 0, [0.5, 0.5]), cat(1, 2, [0.5, 0.5])]))
    scope = id(root) + SCOPE_OFFSET
    data = np.arange(12, dtype=np.int32).reshape(3, 4)
    column = data[:, 1]  # [1, 5, 9], a stride of 16 bytes
    ev = build(view(column), 3, 2, scope, None)
    assert type(ev) is Evidence and [ev.value_of(v) for v in range(3)] == [1, -1, 9]
    ev = build(view(column), 3, 2, scope, {0: 2, 2: 0})
    assert [ev.value_of(v) for v in range(3)] == [9, -1, 1]
    with pytest.raises(ValueError, match="^assignment array length 2 is shorter than required width 3$"):
        build(view(column[:2]), 2, 2, scope, None)


def test_native_functions_show_in_tracebacks():
    """A failure deep in a query carries a frame for every native function it passed through."""
    leaf = cat(1, 0, [0.5, 0.5])
    root = propagated(SumNode(0, [ProductNode(2, [leaf, CircuitNode(7, 3)])], [1.0]))

    def frames(call):
        with pytest.raises(TypeError) as info:
            call()
        tb = traceback.extract_tb(info.value.__traceback__)
        return [f.name for f in tb if f.name.startswith("morvo.")]

    assert frames(lambda: likelihood(root, [0, 0])) == [
        "morvo.eval.likelihood", "morvo.eval._likelihood_impl", "morvo.eval._run_query_evidence",
        "morvo.eval._eval", "morvo.eval._eval_impl", "morvo.eval._eval_sum", "morvo.eval._eval",
        "morvo.eval._eval_impl", "morvo.eval._eval_product", "morvo.eval._eval",
        "morvo.eval._eval_impl"]
    assert frames(lambda: sample(root, 1, seed=1)) == [
        "morvo.eval.sample", "morvo.eval._sample_node", "morvo.eval._sample_node",
        "morvo.eval._sample_node"]
