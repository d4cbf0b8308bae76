"""morvo.queries.expectation: E_Q[P(X)] and log E_Q[P(X)] with gradients for both circuits, on
the object graph and on compiled circuits."""
import collections.abc
import ctypes
import gc
import math
import pickle
import re
import sys
import threading
import time
import types

import numpy as np
import pytest

from circuits import (BUSY_MSG, CIRCUIT_IMPORT_MSG, Ids, Restorations, brute_expectation, compatible_pair,
                      mirrored_products, node_rows, nodes_of, plain, plant_restoring_keys, propagated,
                      rebuild, with_scopes_propagated)
import morvo.circuit
from morvo._graph import CompiledCircuit
from morvo.circuit import Circuit
from morvo.grad import GradBundle
from morvo.nodes import CategoricalInputNode, ProductNode, SumNode
from morvo.queries import expectation as E
from morvo.queries._engine import CoupleContext
from native_abi import capsule_pointer

LOG_ZERO = -1e300
QUERIES = [E.exp_query, E.exp_query_and_grad, E.log_exp_query, E.log_exp_query_and_grad]


def value_of(result):
    return result[0] if isinstance(result, tuple) else result


def pair(seed, **kw):
    return compatible_pair(np.random.default_rng(seed), n_vars=5, **kw)


def positive_pair(seed):
    """A compatible pair whose expectation is positive (no indicator or literal leaves)."""
    return pair(seed, leaf_kinds=["categorical", "bernoulli"])


def compiled(*roots):
    return [CompiledCircuit(r) for r in roots]


def cat(ids, var, probs):
    return CategoricalInputNode(ids(), var, list(probs))


# ---- values ------------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(8))
def test_values_match_brute_force_on_both_paths(seed):
    p, q, n_states = pair(seed)
    expected = brute_expectation(p, q, n_states)
    obj = E.exp_query(Circuit(p), q)  # a Circuit and a CircuitNode mix
    flat = E.exp_query(*compiled(p, q))
    assert obj == pytest.approx(expected, rel=1e-12, abs=1e-300)
    assert flat == pytest.approx(obj, rel=1e-13, abs=1e-300)
    logs = E.log_exp_query(p, q), E.log_exp_query(*compiled(p, q))
    for log_value in logs:
        assert log_value == (pytest.approx(math.log(expected), rel=1e-12, abs=1e-12) if expected > 0
                             else LOG_ZERO)
    # The gradient forms return the same values, in both bundles.
    for fn, value in ((E.exp_query_and_grad, obj), (E.log_exp_query_and_grad, logs[0])):
        for args in ((p, q), compiled(p, q)):
            v, g1, g2 = fn(*args)
            assert v == pytest.approx(value, rel=1e-13, abs=1e-300) and g1.value == g2.value == v


def test_a_circuit_with_itself_and_the_two_leaf_example():
    p, _, n_states = pair(3)
    expected = brute_expectation(p, p, n_states)
    assert E.exp_query(Circuit(p), Circuit(p)) == pytest.approx(expected, rel=1e-12)
    g = CompiledCircuit(p)
    assert E.exp_query(g, g) == pytest.approx(expected, rel=1e-12)
    leaf = CategoricalInputNode(0, 0, [0.2, 0.8])
    for args in ((leaf, leaf), compiled(leaf, leaf)):
        assert E.exp_query(*args) == pytest.approx(0.68)
        assert E.log_exp_query(*args) == pytest.approx(math.log(0.68))
        _, g1, g2 = E.exp_query_and_grad(*args)
        np.testing.assert_allclose(g1.cat_grads[0], [0.2, 0.8])
        np.testing.assert_allclose(g2.cat_grads[0], [0.2, 0.8])
        _, g1, _ = E.log_exp_query_and_grad(*args)
        np.testing.assert_allclose(g1.cat_grads[0], [0.2 / 0.68, 0.8 / 0.68])


def test_disjoint_supports_give_zero_and_log_zero():
    a, b = CategoricalInputNode(0, 0, [0.0, 1.0]), CategoricalInputNode(1, 0, [1.0, 0.0])
    for args in ((a, b), compiled(a, b)):
        assert E.exp_query(*args) == 0.0
        assert E.log_exp_query(*args) == LOG_ZERO
        v, g1, g2 = E.log_exp_query_and_grad(*args)
        assert v == LOG_ZERO
        # exp(log q - ell) at q > 0 overflows; states where q = 0 get exp(0) = 1.
        assert g1.cat_grads[0].tolist() == [math.inf, 1.0]
        assert g2.cat_grads[1].tolist() == [1.0, math.inf]


def test_empty_nodes_and_a_zero_product_factor():
    ids = Ids()
    empty_sum, full_sum = SumNode(ids(), [], []), SumNode(ids(), [cat(ids, 0, [.5, .5])], [1.0])
    for pair in ((empty_sum, full_sum), (full_sum, empty_sum)):  # either side may be the empty one
        for args in (pair, compiled(*pair)):
            assert (E.exp_query(*args), E.log_exp_query(*args)) == (0.0, LOG_ZERO)
            assert E.exp_query_and_grad(*args)[0] == 0.0 and E.log_exp_query_and_grad(*args)[0] == LOG_ZERO
    empty_prod = ProductNode(ids(), [])
    for args in ((empty_prod, empty_prod), compiled(empty_prod, empty_prod)):
        assert (E.exp_query(*args), E.log_exp_query(*args)) == (1.0, 0.0)
    # Matched pairs of values 2, 0 and 5: adjoints 0, 10 and 0 reach them (no division by zero).
    p_leaves = [cat(ids, v, [w]) for v, w in enumerate((2.0, 0.0, 5.0))]
    q_leaves = [cat(ids, v, [1.0]) for v in range(3)]
    p, q = ProductNode(ids(), p_leaves), ProductNode(ids(), q_leaves[::-1])
    for node in (p, q):
        node.propagate_scope()
    for args in ((p, q), compiled(p, q)):
        v, g1, g2 = E.exp_query_and_grad(*args)
        assert v == 0.0
        assert [g1.cat_grads[leaf.id][0] for leaf in p_leaves] == [0.0, 10.0, 0.0]
        assert [g2.cat_grads[leaf.id][0] for leaf in q_leaves] == [0.0, 0.0, 0.0]


# ---- gradients ---------------------------------------------------------------------------------

def finite_differences(p, q, grads, side, log, h=1e-6):
    fn = E.log_exp_query if log else E.exp_query
    for node_id, g in grads.items():
        for i in range(len(g)):
            moved = [rebuild(r, node_id, {i: s}) if k == side else r
                     for s in (h, -h) for k, r in enumerate((p, q))]
            up, down = fn(*moved[:2]), fn(*moved[2:])
            assert g[i] == pytest.approx((up - down) / (2 * h), rel=1e-5, abs=1e-7), (node_id, i)


@pytest.mark.parametrize("log", [False, True], ids=["linear", "log"])
@pytest.mark.parametrize("seed", [0, 1, 5])
def test_gradients_match_finite_differences_and_the_paths_agree(seed, log):
    p, q, _ = positive_pair(seed)
    fn = E.log_exp_query_and_grad if log else E.exp_query_and_grad
    value, *obj = fn(p, q)
    flat_value, *flat = fn(*compiled(p, q))
    assert flat_value == pytest.approx(value, rel=1e-13)
    for side, (root, b_obj, b_flat) in enumerate(zip((p, q), obj, flat)):
        nodes = nodes_of(root)
        for name, kind in (("sum_grads", 0), ("cat_grads", 2)):
            a, b = getattr(b_obj, name), getattr(b_flat, name)
            # Every node is reached here, so both paths hold every sum and input node.
            assert set(a) == set(b) == {n.id for n in nodes if n.kind == kind}
            for k in a:
                assert a[k].dtype == np.float64 and a[k].shape == b[k].shape
                np.testing.assert_allclose(a[k], b[k], rtol=1e-12, atol=1e-300)
        finite_differences(p, q, {**b_obj.sum_grads, **b_obj.cat_grads}, side, log)


def disjoint_point_masses():
    """Mixtures whose first components pair opposite point masses (a pair of value 0 under a
    product of value 0) while the second components meet: E = 0.18."""
    ids = Ids()

    def mixture(first):
        parts = [ProductNode(ids(), [cat(ids, 0, first), cat(ids, 1, [.3, .7])]),
                 ProductNode(ids(), [cat(ids, 0, [.5, .5]), cat(ids, 1, [.6, .4])])]
        return propagated(SumNode(ids(), parts, [.5, .5]))

    return mixture([1.0, 0.0]), mixture([0.0, 1.0])


ZEROS_SEEDS = (3, 4, 6, 12)  # pairs with zeros (rate 0.3) whose expectation stays positive


@pytest.mark.parametrize("make", [lambda: positive_pair(2), disjoint_point_masses,
                                  *(lambda s=s: pair(s, zeros=0.3) for s in ZEROS_SEEDS)],
                         ids=["positive", "disjoint point masses", *(f"zeros{s}" for s in ZEROS_SEEDS)])
def test_log_gradients_are_linear_ones_over_the_value(make):
    """Also through pairs of value 0 (point masses, zero weights, disjoint supports) under a
    positive root: their log adjoint is 0, yet the value depends on them."""
    p, q = make()[:2]
    for args in ((p, q), compiled(p, q)):
        v, *lin = E.exp_query_and_grad(*args)
        assert v > 0
        _, *log = E.log_exp_query_and_grad(*args)
        for a, b in zip(lin, log):
            for name in ("sum_grads", "cat_grads"):
                assert getattr(a, name).keys() == getattr(b, name).keys()
                for k, g in getattr(a, name).items():
                    np.testing.assert_allclose(getattr(b, name)[k], g / v, rtol=1e-11, atol=0)


def test_positive_pairs_keep_their_exact_log_gradients():
    """Where every pair has a positive value (those behind the zero weight with adjoint 0), the
    results are the recorded ones, bit for bit, on both paths: a shared sum pair, matched
    products, rows of zeros."""
    ids = Ids()
    s = SumNode(ids(), [cat(ids, 1, [.2, .5, .3]), cat(ids, 1, [.6, .1, .3])], [.7, .3])
    p = propagated(SumNode(ids(), [ProductNode(ids(), [cat(ids, 0, [.1, .9]), s]),
                                   ProductNode(ids(), [cat(ids, 0, [.4, .6]), s])], [1.5, 0.0]))
    t = SumNode(ids(), [cat(ids, 1, [.3, .3, .4])], [2.0])
    q = propagated(SumNode(ids(), [ProductNode(ids(), [t, cat(ids, 0, [.5, .5])])], [.8]))
    expected = (
        "-0x1.da49605da9fcap-1 "  # the value, then each side's sum rows and leaf rows by node id
        "0x1.0000000000001p+0 0x1.0000000000001p+0 0x1.5555555555555p-1 0x1.5555555555554p-1 "
        "0x1.45d1745d1745dp-1 0x1.45d1745d1745dp-1 0x1.b26c9b26c9b28p-1 0x1.1745d1745d174p-2 "
        "0x1.1745d1745d174p-2 0x1.745d1745d1747p-2 0x1.fffffffffffffp-1 0x1.fffffffffffffp-1 "
        "0x0.0p+0 0x0.0p+0 "
        "0x1.0000000000002p-1 0x1.4000000000000p+0 0x1.f07c1f07c1f09p-1 0x1.26c9b26c9b26ep+0 "
        "0x1.d1745d1745d17p-1 0x1.999999999999ap-3 0x1.ccccccccccccbp+0").split()
    for args in ((p, q), compiled(p, q)):
        v, *bundles = E.log_exp_query_and_grad(*args)
        rows = [d[k].tolist() for b in bundles for d in (b.sum_grads, b.cat_grads) for k in sorted(d)]
        assert [v.hex()] + [x.hex() for row in rows for x in row] == expected


def test_which_nodes_each_path_reports():
    """Object graph: the nodes whose rows the reverse rules requested (zero adjoints included);
    compiled: every sum and input node of both circuits, zeros where the root pair never got."""
    ids = Ids()
    p = SumNode(ids(), [], [])
    unreached = [cat(ids, 0, [.3, .7]), cat(ids, 0, [.6, .4])]
    q = SumNode(ids(), unreached, [.5, .5])
    for fn in (E.exp_query_and_grad, E.log_exp_query_and_grad):
        _, o1, o2 = fn(p, q)
        assert (o1.sum_grads.keys(), o1.cat_grads, o2.cat_grads) == ({p.id}, {}, {})
        assert o2.sum_grads[q.id].tolist() == [0.0, 0.0]
        _, f1, f2 = fn(*compiled(p, q))
        assert set(f2.cat_grads) == {n.id for n in unreached}
        assert all(not g.any() for g in f2.cat_grads.values())
        assert set(f1.sum_grads) == {p.id} and set(f2.sum_grads) == {q.id}
    # A pair reached with adjoint 0 still gets its (zero) rows on the object graph; the compiled
    # sweep skips it and the arrays stay zero.
    zero = cat(ids, 0, [.5, .5])
    a = SumNode(ids(), [cat(ids, 0, [.1, .9]), zero], [1.0, 0.0])
    b = SumNode(ids(), [cat(ids, 0, [.2, .8])], [1.0])
    for args in ((a, b), compiled(a, b)):
        _, g1, _ = E.exp_query_and_grad(*args)
        assert g1.cat_grads[zero.id].tolist() == [0.0, 0.0]
        assert g1.sum_grads[a.id][1] == pytest.approx(0.5)


def test_shared_pairs_are_computed_once_and_sum_their_adjoints():
    ids = Ids()
    shared = cat(ids, 0, [.4, .6])
    p = SumNode(ids(), [shared, shared], [.25, .75])
    q = SumNode(ids(), [cat(ids, 0, [.5, .5])], [2.0])
    for args in ((p, q), compiled(p, q)):
        v, g1, _ = E.exp_query_and_grad(*args)
        assert v == pytest.approx(2.0 * 0.5)
        np.testing.assert_allclose(g1.cat_grads[shared.id], [1.0, 1.0])


# ---- failures ----------------------------------------------------------------------------------

def incompatible_cases():
    ids = Ids()
    leaf = cat(ids, 0, [.5, .5])
    s = SumNode(ids(), [leaf], [1.0])
    pr = ProductNode(ids(), [cat(ids, 0, [.5, .5]), cat(ids, 1, [.5, .5])])
    pr_other = ProductNode(ids(), [cat(ids, 0, [.5, .5]), cat(ids, 2, [.5, .5])])
    for node in (s, pr, pr_other):
        node.propagate_scope()
    three = cat(ids, 0, [.2, .3, .5])
    other_var3 = cat(ids, 1, [.2, .3, .5])
    return [  # (P, Q, object-graph message, compiled message)
        (leaf, s, "cannot couple CategoricalInputNode with SumNode", "cannot couple node kinds 2 with 0"),
        (s, leaf, "cannot couple SumNode with CategoricalInputNode", "cannot couple node kinds 0 with 2"),
        (s, pr, "cannot couple SumNode with ProductNode", "cannot couple node kinds 0 with 1"),
        (pr, s, "cannot couple ProductNode with SumNode", "cannot couple node kinds 1 with 0"),
        (leaf, three, "leaf nodes have different cardinalities (2 vs 3)", "leaf support sizes differ"),
        (leaf, other_var3, "leaf nodes have different scopes", "leaf scope variables differ"),
        (pr, pr_other, "product children do not pair by scope", "product children do not pair by scope"),
    ]


@pytest.mark.parametrize("fn", QUERIES)
@pytest.mark.parametrize("P, Q, obj_message, flat_message", incompatible_cases())
def test_incompatible_structures_are_value_errors(fn, P, Q, obj_message, flat_message):
    with pytest.raises(ValueError, match=f"^expectation incompatible: {re.escape(obj_message)}$"):
        fn(P, Q)
    with pytest.raises(ValueError, match=f"^expectation incompatible: {re.escape(flat_message)}$"):
        fn(*compiled(P, Q))
    # Nothing persists: a compatible call right after works.
    assert value_of(fn(P, P)) == value_of(fn(*compiled(P, P)))


@pytest.mark.parametrize("fn", QUERIES)
def test_product_children_pair_only_by_propagated_scopes(fn):
    """Unpropagated children would pair by position: leaves over different variables."""
    p, q = mirrored_products()
    flat = value_of(fn(*compiled(p, q)))
    assert value_of(with_scopes_propagated(fn, p, q)) == pytest.approx(flat, rel=1e-15)


def test_circuit_is_imported_by_object_graph_queries_only(monkeypatch):
    p, q, _ = positive_pair(0)
    monkeypatch.delattr(morvo.circuit, "Circuit")
    for fn in QUERIES:
        fn(*compiled(p, q))
        with pytest.raises(ImportError, match=CIRCUIT_IMPORT_MSG):
            fn(p, q)


def test_another_thread_cannot_rebuild_a_running_compiled_context():
    """The compiled sweeps run without the interpreter lock. Meanwhile another thread may reach
    the running context (through the garbage collector here) but not rebuild it. With a long
    switch interval that thread gets the lock only while a sweep runs, and keeps it until it
    hands it back."""
    p, q, _ = compatible_pair(np.random.default_rng(1), n_vars=16, max_states=10, max_children=8,
                              leaf_kinds=["categorical", "bernoulli"])  # sweeps of some length
    args = compiled(p, q)
    fns = (E.exp_query_and_grad, E.log_exp_query)
    expected = [plain(fn(*args)) for fn in fns]
    refused, done = [], threading.Event()

    def meddle():
        while not done.is_set():
            for ctx in [o for o in gc.get_referrers(args[0]) if isinstance(o, CoupleContext)]:
                try:
                    ctx.__setstate__(type(ctx)().__reduce__()[1][2])  # a fresh context's state
                except RuntimeError as e:
                    refused.append(str(e))
            time.sleep(0)  # hands the lock back

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    thread = threading.Thread(target=meddle)
    thread.start()
    try:
        for _ in range(3):
            assert [plain(fn(*args)) for fn in fns] == expected
    finally:
        done.set()
        thread.join()
        sys.setswitchinterval(interval)
    names = {BUSY_MSG.format(f"morvo.queries.expectation.{cls}")
             for cls in ("_FlatExpectationContext", "_FlatLogExpectationContext")}
    assert refused and set(refused) <= names


class RootlessCircuit(Circuit):
    root = None

    def __init__(self):
        pass


@pytest.mark.parametrize("fn", QUERIES)
def test_operand_and_argument_errors(fn):
    name, leaf = fn.__name__, CategoricalInputNode(0, 0, [.5, .5])
    g = CompiledCircuit(leaf)
    mixed = ("pairwise queries require both operands to be the same kind: either both "
             "Circuit/CircuitNode or both CompiledCircuit")
    cases = [
        ((leaf, g), {}, mixed),
        ((g, Circuit(leaf)), {}, mixed),
        ((leaf, 5), {}, "expected a Circuit or CircuitNode"),
        ((None, leaf), {}, "expected a Circuit or CircuitNode"),
        ((RootlessCircuit(), leaf), {}, "Circuit.root must be a CircuitNode, got NoneType"),
        ((leaf,), {}, f"{name}() takes exactly 2 positional arguments (1 given)"),
        ((leaf, leaf, leaf), {}, f"{name}() takes exactly 2 positional arguments (3 given)"),
        ((leaf,), {"circuit3": leaf}, f"{name}() got an unexpected keyword argument 'circuit3'"),
        ((leaf, leaf), {"circuit1": leaf}, f"{name}() got multiple values for keyword argument 'circuit1'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
            fn(*args, **kwargs)


@pytest.mark.parametrize("fn", QUERIES)
def test_keyword_calls(fn):
    p, q, _ = positive_pair(4)
    for a, b in ((p, q), compiled(p, q)):
        assert value_of(fn(circuit2=b, circuit1=a)) == value_of(fn(a, b)) == value_of(fn(a, circuit2=b))


def test_deep_pairs_raise_recursion_error_or_work():
    def chain(depth, prob):
        node = CategoricalInputNode(0, 0, [1 - prob, prob])
        for i in range(1, depth):
            node = ProductNode(i, [node]) if i % 2 else SumNode(i, [node], [1.0])
        node.propagate_scope()
        return node

    p, q = chain(100_000, 0.3), chain(100_000, 0.6)
    for fn in QUERIES:
        with pytest.raises(RecursionError):
            fn(p, q)
    gp, gq = compiled(p, q)
    assert E.exp_query(gp, gq) == pytest.approx(0.7 * 0.4 + 0.3 * 0.6)
    v, g1, _ = E.log_exp_query_and_grad(gp, gq)
    assert v == pytest.approx(math.log(0.46))
    np.testing.assert_allclose(g1.cat_grads[0], [0.4 / 0.46, 0.6 / 0.46])


# ---- pickling ----------------------------------------------------------------------------------

CONTEXT_FIELDS = ("cat_grads0, cat_grads1, couple_memo, pair_to_tape, recording, sum_grads0, "
                  "sum_grads1, tape, tape_adjoints")
FLAT_FIELDS = ("cat0, cat1, cat_grads0, cat_grads1, couple_memo, etape, flat_pair_to_tape, g0, g1, "
               "log_space, pair_to_tape, recording, sum0, sum1, sum_grads0, sum_grads1, tape, "
               "tape_adjoints, tape_vals")
LAYOUTS = [  # class, state fields in order, accepted checksums
    (E._ExpLeaf, "P, Q, n, side_P, side_Q", (0x5e6cccd, 0x1003275, 0x8392b6a)),
    (E._ExpSumSum, "P, Q, V, child_idx, m, n, phi, side_P, side_Q, theta", (0x3deed4a, 0xfb2544c, 0x8c34b56)),
    (E._ExpProdProd, "P, Q, child_idx, child_vals, col_ind, m, n, row_ind, side_P, side_Q",
     (0x6b0d9ae, 0xb354f55, 0xf1b2e6f)),
    (E.ExpectationContext, CONTEXT_FIELDS, (0xae6f57f, 0xd5a3c0f, 0x737c4ca)),
    (E._LogExpLeaf, "P, Q, ell, n, side_P, side_Q", (0x11b89ec, 0x9398cde, 0xf97b545)),
    (E._LogExpSumSum, "P, Q, V, child_idx, ell, log_phi, log_theta, m, n, side_P, side_Q",
     (0xd2ba84f, 0x9bdef47, 0xc4a9793)),
    (E._LogExpProdProd, "P, Q, child_idx, col_ind, m, row_ind, side_P, side_Q", (0xf996aae, 0xb589064, 0x6d2005f)),
    (E.LogExpectationContext, CONTEXT_FIELDS, (0xae6f57f, 0xd5a3c0f, 0x737c4ca)),
    (E._FlatExpBase, FLAT_FIELDS, (0x5d072a0, 0xa1860be, 0x769d0d)),
    (E._FlatExpectationContext, FLAT_FIELDS, (0x5d072a0, 0xa1860be, 0x769d0d)),
    (E._FlatLogExpectationContext, FLAT_FIELDS, (0x5d072a0, 0xa1860be, 0x769d0d)),
]

ENTRY = dict(kind=1, pP=4, pQ=5, n=1, m=2, ell=-0.5, V=[0.25, 0.5], child_idx=[0, 1], row_ind=[],
             col_ind=[], child_vals=[])


def sample_value(field):
    """A value for `field` that tells it apart from every other field of the state."""
    node = CategoricalInputNode(7, 0, [.5, .5])
    values = {"P": node, "Q": CategoricalInputNode(8, 0, [.5, .5]), "side_P": 3, "side_Q": 4,
              "n": 11, "m": 12, "ell": -2.5, "recording": True, "log_space": True,
              "g0": CompiledCircuit(node), "g1": CompiledCircuit(SumNode(1, [node], [1.0])),
              "tape": [E._ExpLeaf()], "etape": [ENTRY],
              "couple_memo": {5: 0.5}, "pair_to_tape": {6: 1}, "flat_pair_to_tape": {9: 0}}
    if field in values:
        return values[field]
    if field.endswith(("grads0", "grads1")):
        return {int(field[-1]): np.zeros(1)}
    if field in ("row_ind", "col_ind", "child_idx"):
        return [len(field), 1]
    return [float(len(field)), 0.5]


@pytest.mark.parametrize("cls, fields, checksums", LAYOUTS, ids=[c[0].__name__ for c in LAYOUTS])
def test_pickled_layout_checksums_and_round_trip(cls, fields, checksums):
    names = fields.split(", ")
    restore = getattr(E, f"__pyx_unpickle_{cls.__name__}")
    state = tuple(sample_value(f) for f in names)
    obj = restore(cls, checksums[1], state)
    fn, (klass, checksum, *rest) = obj.__reduce__()[:2]
    assert (fn, klass, checksum) == (restore, cls, checksums[0])
    got = obj.__reduce__()[-1]
    assert len(got) == len(names)
    for name, sent, back in zip(names, state, got):
        if isinstance(sent, (list, dict)) and name not in ("tape", "etape"):
            assert repr(back) == repr(sent) or all(np.array_equal(back[k], sent[k]) for k in sent), name
        elif name == "etape":
            assert back == [ENTRY] and list(back[0]) == list(ENTRY)
        elif name != "tape":
            assert back is sent or back == sent, name
    again = pickle.loads(pickle.dumps(obj))
    assert type(again) is cls and len(again.__reduce__()[-1]) == len(names)
    for bad in (0x1, checksums[0] ^ 1):
        with pytest.raises(pickle.PickleError, match=re.escape(
                f"Incompatible checksums ({bad:#x} vs ({checksums[0]:#x}, {checksums[1]:#x}, "
                f"{checksums[2]:#x}) = ({fields}))")):
            restore(cls, bad, state)


def test_restoring_checks_nodes_operands_and_records():
    restore_leaf = E.__pyx_unpickle__ExpLeaf
    with pytest.raises(TypeError, match="^Cannot convert int to morvo.nodes.CircuitNode$"):
        restore_leaf(E._ExpLeaf, 0x5e6cccd, (5, None, 1, 0, 1))
    restore = E.__pyx_unpickle__FlatExpectationContext
    base = [sample_value(f) for f in FLAT_FIELDS.split(", ")]
    cases = [
        (7, "not compiled", TypeError, "Cannot convert str to morvo._graph.CompiledCircuit"),
        (5, [5], TypeError, "Expected a mapping, got int"),
        (5, [{k: v for k, v in ENTRY.items() if k != "pQ"}], ValueError,
         "No value specified for struct attribute 'pQ'"),
        (5, [{}], ValueError, "No value specified for struct attribute 'kind'"),
        (2, [1], TypeError, "Cannot convert list to dict"),
    ]
    for at, value, error, message in cases:
        state = list(base)
        state[at] = value
        with pytest.raises(error, match=f"^{re.escape(message)}$"):
            restore(E._FlatExpectationContext, 0x5d072a0, tuple(state))


class Record(collections.abc.Mapping):
    """A mapping that is no dict; `failing` names a key whose lookup raises a RuntimeError."""

    def __init__(self, items, failing=None):
        self.items, self.failing = items, failing

    def __getitem__(self, key):
        if key == self.failing:
            raise RuntimeError(f"lookup of {key}")
        return self.items[key]

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)


def test_flat_records_restore_from_any_mapping():
    restore = E.__pyx_unpickle__FlatExpectationContext
    base = [sample_value(f) for f in FLAT_FIELDS.split(", ")]
    for record in (types.MappingProxyType(ENTRY), Record(ENTRY)):
        state = list(base)
        state[5] = [record, record]
        ctx = restore(E._FlatExpectationContext, 0x5d072a0, tuple(state))
        assert ctx.__reduce__()[-1][5] == [ENTRY, ENTRY]
    for record, error, message in [(Record(ENTRY, failing="m"), RuntimeError, "lookup of m"),
                                   (Record({k: v for k, v in ENTRY.items() if k != "V"}), ValueError,
                                    "No value specified for struct attribute 'V'")]:
        state = list(base)
        state[5] = [record]
        with pytest.raises(error, match=f"^{re.escape(message)}$"):
            restore(E._FlatExpectationContext, 0x5d072a0, tuple(state))


def restored_context(tape, adjoints):
    ctx = E.ExpectationContext()
    ctx.__setstate__(({}, {}, {}, {}, False, {}, {}, tape, adjoints))
    return ctx


def test_a_context_pickles_with_its_tape():
    p, q, _ = positive_pair(1)
    entries = [E._ExpLeaf(), E._ExpSumSum(), E._LogExpProdProd()]
    ctx = restored_context(entries, [0.0] * 3)
    again = pickle.loads(pickle.dumps(ctx))
    assert [type(e) for e in again.__reduce__()[-1][7]] == [type(e) for e in entries]
    assert E.exp_query(p, q) == E.exp_query(*compiled(p, q))  # unaffected


# ---- native tables: what outside callers may hand in -------------------------------------------

def slot(cls, index, restype, *argtypes):
    table = capsule_pointer(cls.__dict__["__pyx_vtable__"])
    address = ctypes.c_void_p.from_address(table + 8 * index).value
    return ctypes.PYFUNCTYPE(restype, *argtypes)(address)


class MyLeaf(E._ExpLeaf):
    """A Python subclass of an entry class: it keeps the native reverse rule."""


def test_run_backward_on_restored_entries_raises_instead_of_crashing():
    run_backward = slot(E.ExpectationContext, 6, ctypes.c_int, ctypes.py_object)
    a, b = CategoricalInputNode(1, 0, [.25, .75]), CategoricalInputNode(2, 0, [.5, .5])
    leaf = MyLeaf.__new__(MyLeaf)
    leaf.__setstate__((a, b, 2, 0, 1))
    ctx = restored_context([leaf], [2.0])
    assert run_backward(ctx) == 0
    np.testing.assert_allclose(ctx.__reduce__()[-1][0][1], [1.0, 1.0])  # cat_grads0: q * adj
    broken = [
        (E._ExpLeaf, (None, b, 2, 0, 1), TypeError),                     # no node
        (E._ExpLeaf, (a, b, 5, 0, 1), ValueError),                       # more states than the leaves
        (E._ExpSumSum, (a, b, [1.0], [0, 0], 2, 1, [1.0, 1.0], 0, 1, [1.0]), ValueError),  # V short
        (E._ExpSumSum, (a, b, [1.0], [7], 1, 1, [1.0], 0, 1, [1.0]), ValueError),  # child index
        (E._ExpProdProd, (a, b, [0], [1.0], [3], 1, 1, [0], 0, 1), ValueError),    # column
        (E._LogExpProdProd, (a, b, [0], [0], 0, [0], 0, 1), ValueError),           # m = 0
        (E._LogExpSumSum, (a, b, [], [], 0.0, [], [], 2**40, 2**40, 0, 1), ValueError),  # n * m
        (E._ExpProdProd, (a, b, [0], [1.0], [0], 2**64 - 1, 1, [1], 0, 1), ValueError),  # cell wraps
        (E._LogExpProdProd, (a, b, [0], [0], 2**64 - 1, [1], 0, 1), ValueError),       # to -1
    ]
    for cls, state, error in broken:
        entry = cls.__new__(cls)
        entry.__setstate__(state)
        with pytest.raises(error):
            run_backward(restored_context([entry], [1.0]))


def test_a_child_pair_past_the_tape_is_worded_by_the_query():
    """A restored entry whose child pair lies past the tape fails the sweep with the
    expectation's ValueError."""
    run_backward = slot(E.ExpectationContext, 6, ctypes.c_int, ctypes.py_object)
    a, b = CategoricalInputNode(1, 0, [.25, .75]), CategoricalInputNode(2, 0, [.5, .5])
    entry = E._ExpSumSum.__new__(E._ExpSumSum)
    entry.__setstate__((a, b, [1.0], [7], 1, 1, [1.0], 0, 1, [1.0]))
    with pytest.raises(ValueError, match=r"^tape index 7 out of range for 1 entries$"):
        run_backward(restored_context([entry], [1.0]))


@pytest.mark.parametrize("cls, fn, prefix", [(E.ExpectationContext, E.exp_query_and_grad, "_Exp"),
                                             (E.LogExpectationContext, E.log_exp_query_and_grad, "_LogExp")])
def test_entries_are_not_restored_while_their_context_sweeps(cls, fn, prefix):
    """A tape recorded and swept through the context's table, outside any query: the sweep keeps
    the context busy, and with it the entries it recorded. Keys planted in its gradient dicts try
    to restore them from inside the reverse rules' row lookups; once the sweep returns they can."""
    P, I = ctypes.py_object, ctypes.c_int
    p, q, _ = positive_pair(2)
    ctx = cls()
    slot(cls, 7, I, P)(ctx)  # reset
    state = list(ctx.__reduce__()[2])
    state[4] = True  # recording
    ctx.__setstate__(tuple(state))
    value = slot(cls, 8, ctypes.c_double, P, P, P, I, I)(ctx, p, q, 0, 1)  # couple_value
    state = list(ctx.__reduce__()[2])
    state[8] = [0.0] * (len(state[8]) - 1) + [1.0]  # the root pair's adjoint: it is recorded last
    ctx.__setstate__(tuple(state))
    log = Restorations()
    plant_restoring_keys(ctx, [n.id for n in nodes_of(p) + nodes_of(q)], log)
    assert slot(cls, 6, I, P)(ctx) == 0  # run_backward
    assert log.restored == []
    assert log.refused == {BUSY_MSG.format(f"morvo.queries.expectation.{prefix}{kind}")
                           for kind in ("Leaf", "SumSum", "ProdProd")}
    cat0, cat1, _, _, _, sum0, sum1, tape, _ = ctx.__reduce__()[2]
    want, bundle0, bundle1 = fn(p, q)
    assert value == want
    assert plain(tuple(node_rows(d) for d in (sum0, cat0, sum1, cat1))) == plain(
        (bundle0.sum_grads, bundle0.cat_grads, bundle1.sum_grads, bundle1.cat_grads))
    log.attempt(tape)
    assert len(log.restored) == len(tape)


@pytest.mark.parametrize("cls", [E._ExpLeaf, E._ExpSumSum, E._LogExpLeaf, E._LogExpSumSum])
def test_an_entry_no_query_recorded_is_not_restored_under_its_reverse_rule(cls):
    """A restored entry swept from a context's tape: keys planted in the gradient dicts under its
    nodes' ids try to restore it (empty) from inside its own rule's row lookups. It refuses, and
    the rule adds what it adds unhindered."""
    run_backward = slot(E.ExpectationContext, 6, ctypes.c_int, ctypes.py_object)
    leaves = CategoricalInputNode(1, 0, [.25, .75]), CategoricalInputNode(2, 0, [.5, .5])
    sums = SumNode(3, [leaves[0]], [1.0]), SumNode(4, [leaves[1]], [1.0])
    P, Q = sums if "Sum" in cls.__name__ else leaves
    fields = dict(P=P, Q=Q, side_P=0, side_Q=1, n=2, ell=-1.0)
    if "Sum" in cls.__name__:
        fields.update(n=1, m=1, V=[0.5], child_idx=[2**64 - 1], theta=[0.5], phi=[1.0], log_theta=[-1.0],
                      log_phi=[0.0])
    names = next(f for c, f, _ in LAYOUTS if c is cls).split(", ")
    rows, log = [], Restorations()
    for plant in (False, True):
        entry = cls.__new__(cls)
        entry.__setstate__(tuple(fields[name] for name in names))
        ctx = restored_context([entry], [1.0])
        if plant:
            plant_restoring_keys(ctx, [P.id, Q.id], log)
        assert run_backward(ctx) == 0
        cat0, cat1, _, _, _, sum0, sum1, _, _ = ctx.__reduce__()[2]
        rows.append(plain(tuple(node_rows(d) for d in (sum0, cat0, sum1, cat1))))
    assert log.restored == [] and log.refused == {BUSY_MSG.format(f"morvo.queries.expectation.{cls.__name__}")}
    assert rows[0] == rows[1]


def test_pair_slots_check_their_nodes():
    ops = [slot(E.ExpectationContext, i, ctypes.c_double, ctypes.py_object, ctypes.py_object,
                ctypes.py_object, ctypes.c_int, ctypes.c_int) for i in (8, 9, 10, 11)]
    ctx = E.ExpectationContext()
    slot(E.ExpectationContext, 7, ctypes.c_int, ctypes.py_object)(ctx)  # reset
    leaf, s = CategoricalInputNode(0, 0, [.5, .5]), SumNode(1, [], [])
    with pytest.raises(TypeError, match="Cannot convert NoneType"):
        ops[0](ctx, None, leaf, 0, 1)
    assert ops[0](ctx, leaf, leaf, 0, 1) == 0.5
    assert ops[1](ctx, leaf, leaf, 0, 1) == 0.5
    for op in ops[2:]:
        with pytest.raises(ValueError, match="cannot couple CategoricalInputNode with CategoricalInputNode"):
            op(ctx, leaf, leaf, 0, 1)
    assert ops[2](ctx, s, s, 0, 1) == 0.0
    record_pair = slot(E._FlatExpectationContext, 9, ctypes.c_size_t, ctypes.py_object, ctypes.c_size_t,
                       ctypes.c_size_t)
    with pytest.raises(TypeError, match="Cannot convert NoneType to morvo._graph.CompiledCircuit"):
        record_pair(E._FlatExpectationContext(), 0, 0)


# ---- the module --------------------------------------------------------------------------------

def test_module_surface():
    assert E.__doc__.startswith("Tractable inner-product queries between two compatible PCs.")
    for fn, result in zip(QUERIES, ["double", "tuple"] * 2):
        assert fn.__doc__.splitlines()[0] == f"{fn.__name__}(circuit1, circuit2) -> {result}"
    assert "The expectation scalar." in E.exp_query.__doc__
    assert "ValueError: If scopes or decompositions are incompatible." in E.exp_query.__doc__
    assert "The log-expectation scalar" in E.log_exp_query.__doc__
    assert E.np is np and not hasattr(E, "__pyx_capi__")
    from morvo.queries._engine import CoupleContext, TapeEntry
    bases = {"_ExpLeaf": TapeEntry, "ExpectationContext": CoupleContext,
             "_FlatExpBase": CoupleContext, "_FlatLogExpectationContext": E._FlatExpBase}
    for name, base in bases.items():
        assert getattr(E, name).__base__ is base and "__pyx_vtable__" in getattr(E, name).__dict__
    _, g1, g2 = E.exp_query_and_grad(*compiled(CategoricalInputNode(0, 0, [1.0]), CategoricalInputNode(0, 0, [1.0])))
    assert isinstance(g1, GradBundle) and isinstance(g2, GradBundle)
    assert [n for n in dir(E) if n.startswith("__pyx_unpickle")] == sorted(
        f"__pyx_unpickle_{c.__name__}" for c, _, _ in LAYOUTS)
