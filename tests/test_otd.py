"""morvo.queries.otd: the circuit transport objective W_p^p between two compatible circuits and
its subgradient for the second circuit, on the object graph and on compiled circuits."""
import ctypes
import gc
import pickle
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.optimize import linprog
from scipy.stats import wasserstein_distance

from circuits import (BUSY_MSG, CIRCUIT_IMPORT_MSG, SANITIZED, Ids, Meddling, Restoring, compatible_circuit,
                      mirrored_products, node_rows, nodes_of, plain, propagated, random_probs, rebuild,
                      with_scopes_propagated)
from native_abi import vtable_fn
import morvo.circuit
from morvo._graph import CompiledCircuit
from morvo.circuit import Circuit
from morvo.grad import GradBundle
from morvo.metrics import GroundMetric, PNormMetric
from morvo.nodes import CategoricalInputNode, CircuitNode, ProductNode, SumNode
from morvo.queries import otd

OTD = otd.otd_distance
OTD_GRAD = otd.otd_distance_and_grad


# ---- an independent reference: the same recursion in plain Python -----------------------------

def pnorm_cost(metric_p=1.0, scale_factor=1.0):
    def cost(var_a, var_b, n, m):
        return scale_factor * np.abs(np.arange(n)[:, None] - np.arange(m)[None, :]) ** metric_p
    return cost


def northwest_cost(p, q, cost):
    """Cost of the northwest-corner plan between p and q."""
    p, q = list(p), list(q)
    i = j = 0
    total = 0.0
    while i < len(p) and j < len(q):
        t = min(p[i], q[j])
        total += t * cost[i, j]
        p[i] -= t
        q[j] -= t
        if p[i] <= q[j]:
            i += 1
        else:
            j += 1
    return total


def exact_transport(V, a, b):
    """Minimum of sum V * plan over plans with row sums a and column sums b (an LP)."""
    n, m = V.shape
    rows = np.kron(np.eye(n), np.ones(m))
    cols = np.kron(np.ones(n), np.eye(m))
    res = linprog(V.ravel(), A_eq=np.vstack([rows, cols]), b_eq=np.concatenate([a, b]),
                  bounds=(0, None), method="highs")
    assert res.status == 0
    return res.fun


def reference(r1, r2, cost):
    memo = {}

    def go(P, Q):
        if (P.id, Q.id) in memo:
            return memo[P.id, Q.id]
        if P.kind == Q.kind == 2:
            v = northwest_cost(P.probs, Q.probs, cost(P.var, Q.var, len(P.probs), len(Q.probs)))
        elif P.kind == Q.kind == 0:
            V = np.array([[go(c, d) for d in Q.children] for c in P.children])
            v = exact_transport(V, np.array(P.weights), np.array(Q.weights))
        else:
            free = list(Q.children)
            v = 0.0
            for c in P.children:
                d = next(d for d in free if d.scope == c.scope)
                free.remove(d)
                v += go(c, d)
        memo[P.id, Q.id] = v
        return v

    return go(r1, r2)


# ---- circuits ----------------------------------------------------------------------------------

def pair(seed, **kw):
    return compatible_circuit(seed, 0, **kw), compatible_circuit(seed + 1000, 1000, shuffle=True, **kw)


def both_paths(r1, r2, fn=OTD, **kw):
    return (fn(Circuit(r1), r2, **kw),
            fn(CompiledCircuit(r1), CompiledCircuit(r2), **kw))


def leaf(ids, var, probs):
    return CategoricalInputNode(ids(), var, list(probs))


class VarMetric(GroundMetric):
    """A cost that depends on both variables, written in Python."""

    def cross_dist_matrix(self, var_a, var_b, n, m):
        s, t = np.arange(n)[:, None], np.arange(m)[None, :]
        return (1.0 + var_a + 2 * var_b) * np.abs(s - t) ** 1.5 + 0.1 * (s > t)


# ---- values ------------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("metric_p, scale_factor", [(1.0, 1.0), (2.0, 0.5)])
def test_values_follow_the_recursion_with_exact_transport(seed, metric_p, scale_factor):
    r1, r2 = pair(seed)
    expected = reference(r1, r2, pnorm_cost(metric_p, scale_factor))
    obj, flat = both_paths(r1, r2, metric_p=metric_p, scale_factor=scale_factor)
    assert obj == pytest.approx(expected, rel=1e-9, abs=1e-12)
    assert flat == pytest.approx(obj, rel=1e-12, abs=1e-15)
    g_obj, g_flat = both_paths(r1, r2, OTD_GRAD, metric_p=metric_p, scale_factor=scale_factor)
    assert g_obj[0] == g_obj[1].value == obj and g_flat[0] == g_flat[1].value == flat


def test_python_metric_over_different_variables():
    ids = Ids()
    a, b = leaf(ids, 0, [0.2, 0.5, 0.3]), leaf(ids, 1, [0.6, 0.1, 0.1, 0.2])
    metric = VarMetric()
    expected = northwest_cost(a.probs, b.probs, metric.cross_dist_matrix(0, 1, 3, 4))
    for value in both_paths(a, b, metric=metric, metric_p=7.0):
        assert value == pytest.approx(expected, rel=1e-12)
    r1, r2 = pair(3)
    expected = reference(r1, r2, metric.cross_dist_matrix)
    for value in both_paths(r1, r2, metric=metric):
        assert value == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize("metric_p", [1.0, 1.5, 2.0, 3.0])
def test_two_leaves_give_the_exact_one_dimensional_transport_cost(metric_p):
    rng = np.random.default_rng(int(metric_p * 10))
    ids = Ids()
    p, q = random_probs(rng, 5), random_probs(rng, 7)
    a, b = leaf(ids, 0, p), leaf(ids, 0, q)
    cost = np.abs(np.arange(5)[:, None] - np.arange(7)[None, :]) ** metric_p
    exact = exact_transport(cost, np.array(p), np.array(q))
    for value in both_paths(a, b, metric_p=metric_p):
        assert value == pytest.approx(exact, rel=1e-9)
        if metric_p == 1.0:
            assert value == pytest.approx(wasserstein_distance(range(5), range(7), p, q), rel=1e-12)


def test_shared_pairs_are_computed_once_and_collect_both_adjoints():
    ids = Ids()
    x, y = leaf(ids, 0, [0.3, 0.7]), leaf(ids, 0, [0.6, 0.4])
    # Both children of the first sum are the same leaf: its pairs with y are reached twice.
    r1 = SumNode(ids(), [x, x], [0.5, 0.5])
    r2 = SumNode(ids(), [y, leaf(ids, 0, [0.9, 0.1])], [0.25, 0.75])
    calls = []

    class Counting(GroundMetric):
        def cross_dist_matrix(self, var_a, var_b, n, m):
            calls.append((var_a, var_b))
            return pnorm_cost()(var_a, var_b, n, m)

    for operands in ((r1, r2), (CompiledCircuit(r1), CompiledCircuit(r2))):
        calls.clear()
        value, bundle = OTD_GRAD(*operands, metric=Counting())
        assert len(calls) == 2  # (x, y) and (x, the other leaf), once each
        assert value == pytest.approx(0.25 * 0.3 + 0.75 * 0.6)
        # Both rows of x send y its 0.125 + 0.125: the pair's adjoint is 0.25, times the plan's
        # derivative in q[0] (its second entry moves q[0] - p[0]).
        np.testing.assert_allclose(bundle.cat_grads[y.id], [0.25, 0.0])


def test_empty_and_zero_plans():
    # A plan that is all zero has the value 0.0.
    for value in both_paths(SumNode(0, [], []), SumNode(1, [], [])):
        assert value == 0.0
    assert both_paths(ProductNode(0, []), ProductNode(1, [])) == (0.0, 0.0)


# ---- gradients ---------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(3))
def test_subgradients_match_balanced_finite_differences(seed):
    r1, r2 = pair(seed, n_vars=2)
    _, obj = OTD_GRAD(r1, r2)
    _, flat = OTD_GRAD(CompiledCircuit(r1), CompiledCircuit(r2))
    h = 1e-7
    for name in ("sum_grads", "cat_grads"):
        for node_id, g in getattr(obj, name).items():
            np.testing.assert_allclose(g, getattr(flat, name)[node_id], rtol=1e-12, atol=1e-15)
            # Moving mass from entry 0 to entry i keeps the totals balanced: the value changes by
            # (g[i] - g[0]) * h, the duals and marginal derivatives being unique up to a shift.
            for i in range(1, len(g)):
                up = OTD(r1, rebuild(r2, node_id, {i: h, 0: -h}))
                down = OTD(r1, rebuild(r2, node_id, {i: -h, 0: h}))
                assert (up - down) / (2 * h) == pytest.approx(g[i] - g[0], rel=1e-5, abs=1e-7)


def test_which_nodes_get_arrays():
    ids = Ids()
    inner1 = [SumNode(ids(), [leaf(ids, 0, p)], [1.0]) for p in ([0.5, 0.5], [0.1, 0.9])]
    r1 = ProductNode(ids(), [SumNode(ids(), inner1, [0.5, 0.5])])
    dropped = leaf(ids, 0, [0.3, 0.7])
    below = SumNode(ids(), [dropped], [1.0])
    kept = SumNode(ids(), [leaf(ids, 0, [0.8, 0.2])], [1.0])
    r2 = ProductNode(ids(), [SumNode(ids(), [kept, below], [1.0, 0.0])])
    r1.propagate_scope()
    r2.propagate_scope()
    sums2 = {n.id for n in nodes_of(r2) if n.kind == 0}
    leaves2 = {n.id for n in nodes_of(r2) if n.kind == 2}
    for _, bundle in both_paths(r1, r2, OTD_GRAD):
        # Second circuit only, every sum and input node of it, never a product node.
        assert set(bundle.sum_grads) == sums2 and set(bundle.cat_grads) == leaves2
        for k, g in bundle.sum_grads.items():
            assert g.dtype == np.float64 and g.shape == (len(next(n for n in nodes_of(r2) if n.id == k).weights),)
    # The zero-weight child carries no mass: its pairs' adjoints are 0 and its arrays zeros.
    _, obj = OTD_GRAD(r1, r2)
    _, flat = OTD_GRAD(CompiledCircuit(r1), CompiledCircuit(r2))
    for bundle in (obj, flat):
        assert not bundle.cat_grads[dropped.id].any() and not bundle.sum_grads[below.id].any()
    # Nodes the compiled path never reaches still get zero arrays.
    lone = leaf(ids, 0, [1.0])
    _, bundle = OTD_GRAD(CompiledCircuit(leaf(ids, 0, [1.0])), CompiledCircuit(lone))
    assert set(bundle.cat_grads) == {lone.id} and bundle.sum_grads == {}


# ---- errors ------------------------------------------------------------------------------------

PAIR_KINDS = ("pairwise queries require both operands to be the same kind: either both "
              "Circuit/CircuitNode or both CompiledCircuit")


@pytest.mark.parametrize("fn", [OTD, OTD_GRAD])
def test_argument_and_operand_errors(fn):
    name = fn.__name__
    a = CategoricalInputNode(0, 0, [0.5, 0.5])
    g = CompiledCircuit(a)
    cases = [
        ((a,), {}, f"{name}() takes at least 2 positional arguments (1 given)"),
        ((a, a, 1.0, 1.0, None, 6), {}, f"{name}() takes at most 5 positional arguments (6 given)"),
        ((a, a), {"p": 1}, f"{name}() got an unexpected keyword argument 'p'"),
        ((a, a, 1.0), {"metric_p": 1.0}, f"{name}() got multiple values for keyword argument 'metric_p'"),
        ((a, a, "x"), {"metric": PNormMetric()}, "must be real number, not str"),
        ((g, a), {}, PAIR_KINDS),
        ((Circuit(a), g), {}, PAIR_KINDS),
        ((g, None), {}, PAIR_KINDS),
        ((g, g), {"metric": len}, "Cannot convert builtin_function_or_method to morvo.metrics.GroundMetric"),
        ((a, 42), {}, "expected a Circuit or CircuitNode"),
        ((None, a), {}, "expected a Circuit or CircuitNode"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
            fn(*args, **kwargs)


@pytest.mark.parametrize("fn", [OTD, OTD_GRAD])
def test_circuit_is_imported_on_both_paths(fn, monkeypatch):
    r1, r2 = pair(0)
    monkeypatch.delattr(morvo.circuit, "Circuit")
    for operands in ((r1, r2), (CompiledCircuit(r1), CompiledCircuit(r2))):
        with pytest.raises(ImportError, match=CIRCUIT_IMPORT_MSG):
            fn(*operands)


def test_product_children_pair_only_by_propagated_scopes():
    """Unpropagated children would pair by position; paired by variable they are equal."""
    p, q = mirrored_products()
    assert OTD(CompiledCircuit(p), CompiledCircuit(q)) == 0.0
    assert with_scopes_propagated(OTD_GRAD, p, q)[0] == OTD(p, q) == 0.0


class RootlessCircuit(Circuit):
    root = None

    def __init__(self):
        pass


@pytest.mark.parametrize("fn", [OTD, OTD_GRAD])
def test_structural_mismatches(fn):
    ids = Ids()
    a, b = leaf(ids, 0, [0.5, 0.5]), leaf(ids, 1, [0.5, 0.5])
    s, p = SumNode(ids(), [a], [1.0]), ProductNode(ids(), [a, b])
    p.propagate_scope()
    for x, y, obj_text, flat_kinds in [(s, p, "SumNode with ProductNode", (0, 1)),
                                       (a, s, "CategoricalInputNode with SumNode", (2, 0))]:
        with pytest.raises(ValueError, match=f"^OTD incompatible: cannot couple {obj_text}$"):
            fn(x, y)
        with pytest.raises(ValueError, match="^OTD incompatible: cannot couple node kinds %d with %d$" % flat_kinds):
            fn(CompiledCircuit(x), CompiledCircuit(y))
    # A base-class node cannot stand for any kind.
    with pytest.raises(ValueError, match="^OTD incompatible: cannot couple CircuitNode with CircuitNode$"):
        fn(CircuitNode(5, 7), CircuitNode(6, 7))
    q = ProductNode(ids(), [b, leaf(ids, 2, [1.0])])
    q.propagate_scope()
    for operands in ((p, q), (CompiledCircuit(p), CompiledCircuit(q))):
        with pytest.raises(ValueError, match="^OTD incompatible: product children do not pair by scope$"):
            fn(*operands)
    with pytest.raises(TypeError, match="^Circuit.root must be a CircuitNode, got NoneType$"):
        fn(RootlessCircuit(), a)


@pytest.mark.parametrize("fn", [OTD, OTD_GRAD])
def test_unbalanced_weights_are_the_solvers_value_error_on_both_paths(fn):
    ids = Ids()
    a, b = leaf(ids, 0, [0.5, 0.5]), leaf(ids, 0, [0.2, 0.8])
    r1 = SumNode(ids(), [a, b], [0.5, 0.5])
    r2 = SumNode(ids(), [b, a], [0.5, 0.7])
    message = rf"^OTD sum pair \(node {r1.id} with node {r2.id}\): .+"
    for operands in ((r1, r2), (CompiledCircuit(r1), CompiledCircuit(r2))):
        with pytest.raises(ValueError, match=message) as info:
            fn(*operands)
        assert isinstance(info.value.__cause__, ValueError)


class Failing(GroundMetric):
    def cross_dist_matrix(self, var_a, var_b, n, m):
        raise KeyError(f"no costs for {var_a}")


class WrongShape(GroundMetric):
    def cross_dist_matrix(self, var_a, var_b, n, m):
        return np.zeros(n)


@pytest.mark.parametrize("fn", [OTD, OTD_GRAD])
@pytest.mark.parametrize("compile_", [False, True], ids=["object", "compiled"])
def test_failing_metrics_fail_the_query(fn, compile_):
    r1, r2 = pair(1)
    if compile_:
        r1, r2 = CompiledCircuit(r1), CompiledCircuit(r2)
    with pytest.raises(KeyError, match="no costs for"):
        fn(r1, r2, metric=Failing())
    with pytest.raises(ValueError, match="cross_dist_matrix must return"):
        fn(r1, r2, metric=WrongShape())


@pytest.mark.parametrize("how", ["setstate", "reset"])
@pytest.mark.parametrize("compile_", [False, True], ids=["object graph", "compiled"])
@pytest.mark.parametrize("fn", [OTD, OTD_GRAD])
def test_a_metric_cannot_rebuild_the_running_context(fn, compile_, how):
    """The compiled value alone keeps no context (only a memo of pair values): nothing to rebuild."""
    r1, r2 = pair(1)
    if compile_:
        r1, r2 = CompiledCircuit(r1), CompiledCircuit(r2)
    metric = Meddling(how)
    assert plain(fn(r1, r2, metric=metric)) == plain(fn(r1, r2, metric=Meddling()))
    if compile_ and fn is OTD:
        assert metric.contexts == [] and metric.refused == []
        return
    name = "_FlatOTDContext" if compile_ else "OTDContext"
    assert set(metric.refused) == {"RuntimeError: " + BUSY_MSG.format(f"morvo.queries.otd.{name}")}
    ctx, = metric.contexts
    ctx.__setstate__(ctx.__reduce__()[2])  # once the query returned


class RootEntryRestorer(GroundMetric):
    """Costs |i - j|. On its first call it finds the running OTDContext through the garbage
    collector and puts into its live sum_grads1 a key hashed like circuit 2's root id whose
    comparison restores the root pair's _OTDSumSum with m = 10**7 and rho = []: the sum pair's
    reverse rule compares it when it asks for that root's row."""

    def __init__(self, root2):
        self.root2, self.ctx, self.entry, self.refused = root2, None, None, set()

    def cross_dist_matrix(self, var_a, var_b, n, m):
        if self.ctx is None:
            self.ctx, = [o for o in gc.get_referrers(self) if isinstance(o, otd.OTDContext)]
            self.ctx.__reduce__()[2][7][self] = None  # sum_grads1
        return np.abs(np.arange(n, dtype=float)[:, None] - np.arange(m)[None, :])

    def __hash__(self):
        return self.root2.id

    def __eq__(self, other):
        tape = self.ctx.__reduce__()[2][8]
        self.entry, = [e for e in tape if isinstance(e, otd._OTDSumSum) and e.__reduce__()[2][1] is self.root2]
        state = list(self.entry.__reduce__()[2])
        state[4], state[7] = 10**7, []  # m, rho
        try:
            self.entry.__setstate__(tuple(state))
        except RuntimeError as e:
            self.refused.add(str(e))
        return False


def two_leaf_sum(start, weights, probs):
    leaves = [CategoricalInputNode(start + 1 + i, 0, p) for i, p in enumerate(probs)]
    return propagated(SumNode(start, leaves, weights))


def same_result(got, want):
    """Two (value, GradBundle) results alike, whatever was planted in the first one's dicts."""
    (value, bundle), (value_want, bundle_want) = got, want
    assert value == value_want
    for name in ("sum_grads", "cat_grads"):
        assert plain(node_rows(getattr(bundle, name))) == plain(getattr(bundle_want, name))


def test_an_entry_is_not_restored_under_its_reverse_rule():
    a = two_leaf_sum(0, [0.4, 0.6], [[0.3, 0.7], [0.6, 0.4]])
    b = two_leaf_sum(10, [0.5, 0.5], [[0.2, 0.8], [0.9, 0.1]])
    metric = RootEntryRestorer(b)
    same_result(OTD_GRAD(a, b, metric=metric), OTD_GRAD(a, b, metric=Meddling()))
    assert metric.refused == {BUSY_MSG.format("morvo.queries.otd._OTDSumSum")}
    metric.entry.__setstate__(metric.entry.__reduce__()[2])  # once the query returned


def test_tape_entries_are_not_restored_while_their_query_runs():
    """Restored from a metric (entries of the pairs recorded so far) and from inside every
    reverse rule that asks for a row, each entry refuses; once the query returns it accepts."""
    r1, r2 = (compatible_circuit(seed, start=100 * seed, n_vars=3) for seed in (1, 2))
    metric = Restoring([n.id for n in nodes_of(r1) + nodes_of(r2)])
    same_result(OTD_GRAD(r1, r2, metric=metric), OTD_GRAD(r1, r2, metric=Meddling()))
    log = metric.log
    assert log.restored == []
    assert log.refused == {BUSY_MSG.format(f"morvo.queries.otd.{name}")
                           for name in ("_OTDLeaf", "_OTDSumSum", "_OTDProdProd")}
    tape = metric.contexts[0].__reduce__()[2][8]
    log.attempt(tape)
    assert len(log.restored) == len(tape)


@pytest.mark.parametrize("cls, fields, message", [
    (otd._OTDProdProd, dict(m=2**64 - 1, row_ind=[1], col_ind=[0], child_idx=[0]),
     "tape entry sizes 2 x 18446744073709551615 overflow"),  # r * m + c would wrap to -1
    (otd._OTDProdProd, dict(m=2**63, row_ind=[2], col_ind=[1], child_idx=[0, 0]),
     "tape entry sizes 3 x 9223372036854775808 overflow"),  # ... to 1
    (otd._OTDSumSum, dict(n=2**32, m=2**32), "tape entry sizes 4294967296 x 4294967296 overflow"),
    (otd._OTDLeaf, dict(n=2**33, m=2**31), "tape entry sizes 8589934592 x 2147483648 overflow"),
], ids=["product cell to -1", "product cell to 1", "sum", "leaf"])
def test_restored_entries_whose_cells_overflow_are_refused(cls, fields, message):
    """A restored entry's sizes and cells are checked before any read."""
    names = next(f for c, f, _ in PICKLED if c is cls).split(", ")
    state = list(cls().__reduce__()[1][2])
    for name, value in fields.items():
        state[names.index(name)] = value
    entry = cls.__new__(cls)
    entry.__setstate__(tuple(state))
    P = ctypes.py_object
    ctx = otd.OTDContext()
    vtable_fn(otd.OTDContext, 7, ctypes.c_int, P)(ctx)  # reset: the gradient dicts
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        vtable_fn(cls, 0, None, P, P, ctypes.c_double)(entry, ctx, 1.0)  # backward


def test_deep_graph_raises_recursion_error():
    chain = []
    for start in (0, 100_000):
        node = CategoricalInputNode(start, 0, [0.5, 0.5])
        for i in range(1, 50_000):
            node = ProductNode(start + i, [node])
        chain.append(propagated(node))
    with pytest.raises(RecursionError):
        OTD(*chain)


# ---- pickling ----------------------------------------------------------------------------------

PICKLED = [
    (otd._OTDLeaf, "P, Q, cols, d_cross, m, modes, n, rows, side_P, side_Q", (0x1e0a2f0, 0x7f38ba4, 0xb7cb5d)),
    (otd._OTDSumSum, "P, Q, V, child_idx, m, n, pi, rho, side_P, side_Q, w", (0x81705cf, 0x6e411, 0xcc3f83d)),
    (otd._OTDProdProd, "P, Q, child_idx, col_ind, m, row_ind, side_P, side_Q", (0xf996aae, 0xb589064, 0x6d2005f)),
    (otd.OTDContext, "cat_grads0, cat_grads1, couple_memo, metric, pair_to_tape, recording, sum_grads0, "
                     "sum_grads1, tape, tape_adjoints", (0x9d32153, 0x9cdd2b9, 0xb3c6980)),
    (otd._FlatOTDContext, "cat1, cat_grads0, cat_grads1, couple_memo, etape, flat_pair_to_tape, g0, g1, "
                          "metric, pair_to_tape, recording, sum1, sum_grads0, sum_grads1, tape, "
                          "tape_adjoints, tape_vals", (0xfa91803, 0xbc6ce2, 0x8f1d31d)),
]


def sample_value(field):
    """A distinctive value for a field, by its name."""
    a = CategoricalInputNode(3, 0, [0.25, 0.75])
    return {
        "P": a, "Q": CategoricalInputNode(4, 1, [1.0]), "side_P": 0, "side_Q": 1, "n": 2, "m": 3,
        "rows": [0, 1], "cols": [1, 2], "modes": [1, 0], "row_ind": [0, 1], "col_ind": [2, 0],
        "d_cross": [0.5, 1.5], "V": [1.0, 2.0], "w": [0.25], "pi": [0.5, -0.5], "rho": [0.0, 1.0],
        "child_idx": [3, 2**64 - 1], "couple_memo": {2**40 + 5: 0.5}, "pair_to_tape": {7: 1},
        "flat_pair_to_tape": {2**33: 4}, "recording": True, "tape": [], "tape_adjoints": [1.0, 0.0],
        "tape_vals": [0.5], "cat1": [0.25], "sum1": [0.75], "metric": PNormMetric(2.0, 0.5),
        "g0": CompiledCircuit(a), "g1": None,
        "etape": [{"kind": 1, "p0": 2, "pQ": 3, "n": 1, "m": 2, "rows": [], "cols": [], "modes": [],
                   "d_cross": [], "w": [0.5, 0.5], "nw_vals": [], "rho": [0.0, 1.5],
                   "child_idx": [0, 1], "row_ind": [], "col_ind": []}],
    }.get(field, {1: np.zeros(2)})  # the gradient dicts


def comparable(value):
    if isinstance(value, (list, tuple)):
        return [comparable(v) for v in value]
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, CircuitNode):
        return ("node", value.id)
    if isinstance(value, PNormMetric):
        return ("pnorm", value.metric_p, value.scale_factor)
    if isinstance(value, CompiledCircuit):
        return ("compiled", value.n_nodes)
    return value


@pytest.mark.parametrize("cls, fields, checksums", PICKLED, ids=[c.__name__ for c, _, _ in PICKLED])
def test_pickled_state_layout_and_round_trip(cls, fields, checksums):
    names = fields.split(", ")
    restorer = getattr(otd, f"__pyx_unpickle_{cls.__name__}")
    fresh = cls().__reduce__()
    assert fresh[0] is restorer and fresh[1][:2] == (cls, checksums[0]) and len(fresh[1][2]) == len(names)
    state = tuple(sample_value(name) for name in names)
    obj = cls.__new__(cls)
    obj.__setstate__(state)
    again = pickle.loads(pickle.dumps(obj))
    assert type(again) is cls
    assert comparable(again.__reduce__()[2]) == comparable(state)
    for checksum in checksums[1:]:
        assert type(restorer(cls, checksum, None)) is cls
    expected = "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))" % ((0xbad,) + checksums + (fields,))
    with pytest.raises(pickle.PickleError, match=f"^{re.escape(expected)}$"):
        restorer(cls, 0xbad, None)


def solved_flat_context(g0, g1, metric):
    """A _FlatOTDContext after solve_with_grad (its table's slot 12) on two compiled circuits."""
    from native_abi import vtable_fn
    ctx = otd._FlatOTDContext()
    state = list(ctx.__reduce__()[1][2])
    state[8] = metric
    ctx.__setstate__(tuple(state))
    P = ctypes.py_object
    solve_with_grad = vtable_fn(otd._FlatOTDContext, 12, P, P, P, P)
    return ctx, solve_with_grad(ctx, g0, g1)


def test_recorded_tape_in_pickled_form():
    """Each record of a solved tape pickles as the dict of its kind: the arrays the kind uses
    (the plan as solved, values that reproduce the record's value), every other array empty."""
    no_tape = 2**64 - 1
    g0, g1 = (CompiledCircuit(compatible_circuit(seed, start=100 * seed, n_vars=3)) for seed in (1, 2))
    ctx, (value, _) = solved_flat_context(g0, g1, PNormMetric(2.0, 1.0))
    state = ctx.__reduce__()[2]
    etape, pair_map, vals = state[4], state[5], state[16]
    assert len(etape) == len(vals) == len(pair_map) and vals[-1] == value == OTD(g0, g1, metric_p=2.0)
    assert {(e["p0"] << 32) | e["pQ"]: t for t, e in enumerate(etape)} == pair_map
    for t, e in enumerate(etape):
        n, m = e["n"], e["m"]
        used = {0: {"rows", "cols", "modes", "nw_vals", "d_cross"}, 1: {"child_idx", "w", "rho"},
                2: {"child_idx", "row_ind", "col_ind"}}[e["kind"]]
        assert all(e[k] == [] for k in {"rows", "cols", "modes", "nw_vals", "d_cross", "child_idx",
                                        "w", "rho", "row_ind", "col_ind"} - used)
        if e["kind"] == 0:
            K = len(e["rows"])
            assert len(e["d_cross"]) == n * m and 0 < K <= n + m - 1
            assert len(e["cols"]) == len(e["modes"]) == len(e["nw_vals"]) == K
            cost = sum(v * e["d_cross"][m * r + c] for r, c, v in zip(e["rows"], e["cols"], e["nw_vals"]))
            assert vals[t] == pytest.approx(cost, rel=1e-12)
        elif e["kind"] == 1:
            assert len(e["child_idx"]) == len(e["w"]) == n * m and len(e["rho"]) == m
            assert all(c < t for c in e["child_idx"])
            moved = sum(w * vals[c] for w, c in zip(e["w"], e["child_idx"]) if w > 0)
            assert vals[t] == pytest.approx(moved, rel=1e-12, abs=1e-15)
        else:
            assert e["row_ind"] == list(range(n)) and len(e["col_ind"]) == n
            cells = {m * i + j for i, j in zip(e["row_ind"], e["col_ind"])}
            assert all((c == no_tape) == (k not in cells) for k, c in enumerate(e["child_idx"]))
            assert vals[t] == pytest.approx(sum(vals[e["child_idx"][k]] for k in cells), rel=1e-12)
    again = pickle.loads(pickle.dumps(ctx))
    assert comparable(again.__reduce__()[2]) == comparable(state)


class Drifting(PNormMetric):
    """Costs (1 + drift * k) |i - j| at its k-th call (a subclass: its answers may be anything).
    Keeps the OTDContext that asks it, found through the garbage collector."""

    def __init__(self, drift):
        self.calls, self.drift, self.ctx = 0, drift, None

    def cross_dist_matrix(self, var_a, var_b, n, m):
        self.calls += 1
        if self.ctx is None:
            self.ctx = next(iter([o for o in gc.get_referrers(self) if isinstance(o, otd.OTDContext)]), None)
        return (1.0 + self.drift * self.calls) * np.abs(np.arange(n)[:, None] - np.arange(m)[None, :])


def leaf_costs_recorded(g0, g1, metric, compiled):
    """The gradient's value and the costs its leaf pairs recorded (n, m, d_cross), in tape order."""
    if compiled:
        ctx, (value, _) = solved_flat_context(CompiledCircuit(g0), CompiledCircuit(g1), metric)
        return value, [(e["n"], e["m"], e["d_cross"]) for e in ctx.__reduce__()[2][4] if e["kind"] == 0]
    value, _ = OTD_GRAD(g0, g1, metric=metric)
    states = [e.__reduce__()[2] for e in metric.ctx.__reduce__()[2][8] if isinstance(e, otd._OTDLeaf)]
    return value, [(s[6], s[4], s[3]) for s in states]  # n, m, d_cross


@pytest.mark.parametrize("compiled", [True, False], ids=["compiled", "object graph"])
@pytest.mark.parametrize("drift", [0.0, 0.5])
def test_each_leaf_pair_keeps_its_own_metric_answer(compiled, drift):
    """A metric of Python is asked for every leaf pair and each pair is priced by, and keeps, its
    own answer, also where answers for the same variables differ from call to call (pairs
    answered alike share their costs). On compiled circuits an exact PNormMetric, asked once per
    shape, prices the pairs as its subclass does when asked every time."""
    g0, g1 = (compatible_circuit(seed, start=100 * seed, n_vars=4) for seed in (5, 6))
    metric = Drifting(drift)
    value, leaves = leaf_costs_recorded(g0, g1, metric, compiled)
    assert metric.calls == len(leaves) > 1
    for k, (n, m, d_cross) in enumerate(leaves):
        cost = (1.0 + drift * (k + 1)) * np.abs(np.arange(n)[:, None] - np.arange(m)[None, :])
        assert d_cross == cost.ravel().tolist()
    if drift == 0.0:
        assert value == OTD(*(CompiledCircuit(g) if compiled else g for g in (g0, g1)))


def test_a_restored_object_tape_sweeps_as_recorded():
    """The object graph's context pickled after a gradient, every entry with it, and restored:
    swept again from a fresh seed, its entries give the gradients the query gave."""
    r1, r2 = (compatible_circuit(seed, start=100 * seed, n_vars=4) for seed in (7, 8))
    metric = Drifting(0.0)
    _, bundle = OTD_GRAD(r1, r2, metric=metric)
    state = list(metric.ctx.__reduce__()[2])
    state[3] = None  # the metric, which the sweep does not ask
    state = list(pickle.loads(pickle.dumps(tuple(state))))
    tape = state[8]
    assert {type(e).__name__ for e in tape} == {"_OTDLeaf", "_OTDSumSum", "_OTDProdProd"}
    state[0:2], state[6:8] = ({}, {}), ({}, {})  # the gradient dicts
    state[9] = [0.0] * (len(tape) - 1) + [1.0]  # tape_adjoints: the root's seed
    ctx = otd.OTDContext.__new__(otd.OTDContext)
    ctx.__setstate__(tuple(state))
    assert vtable_fn(otd.OTDContext, 6, ctypes.c_int, ctypes.py_object)(ctx) == 0  # run_backward
    again = ctx.__reduce__()[2]
    assert plain((again[7], again[1])) == plain((bundle.sum_grads, bundle.cat_grads))


def test_queries_in_a_row_do_not_share_state():
    """Later queries of a thread reuse the buffers of earlier ones: results stay those of a
    first query, also after a larger tape and after a failed query."""
    small = [CompiledCircuit(compatible_circuit(s, start=100 * s, n_vars=2)) for s in (1, 2)]
    large = [CompiledCircuit(compatible_circuit(s, start=100 * s, n_vars=5, depth=3)) for s in (3, 4)]
    first = OTD_GRAD(*small)
    OTD_GRAD(*large)
    with pytest.raises(ValueError):
        OTD(small[0], large[1])
    again = OTD_GRAD(*small)
    assert again[0] == first[0]
    for name in ("sum_grads", "cat_grads"):
        a, b = getattr(first[1], name), getattr(again[1], name)
        assert a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)


def test_restored_fields_are_type_checked():
    flat = otd._FlatOTDContext.__new__(otd._FlatOTDContext)
    state = [sample_value(f) for f in PICKLED[4][1].split(", ")]
    state[6] = "not compiled"  # g0
    with pytest.raises(TypeError, match="^Cannot convert str to morvo._graph.CompiledCircuit$"):
        flat.__setstate__(tuple(state))
    state[6] = None
    for key in ("kind", "col_ind"):
        state[4] = [{k: v for k, v in sample_value("etape")[0].items() if k != key}]
        with pytest.raises(ValueError, match=f"^No value specified for struct attribute '{key}'$"):
            flat.__setstate__(tuple(state))
    ctx = otd.OTDContext.__new__(otd.OTDContext)
    state = [sample_value(f) for f in PICKLED[3][1].split(", ")]
    state[3] = "metric"
    with pytest.raises(TypeError, match="^Cannot convert str to morvo.metrics.GroundMetric$"):
        ctx.__setstate__(tuple(state))


# ---- memory of the object graph's gradient -----------------------------------------------------

# Run by a child process, each case in a fresh interpreter: the peak growth of the process over
# the query (the high-water mark reset first) and what the query returned or raised.
MEMORY_CHILD = """
import resource, sys
sys.path.insert(0, {tests!r})
from circuits import mixture
from morvo.nodes import CategoricalInputNode, SumNode
from morvo.queries.otd import otd_distance_and_grad

def status(key):
    return int(open("/proc/self/status").read().split(key + ":")[1].split()[0]) * 1024

def wide_sums(n):
    roots = [SumNode(start, [CategoricalInputNode(start + 1 + i, 0, [0.5, 0.5]) for i in range(n)], [1 / n] * n)
             for start in (0, 10**6)]
    for r in roots:
        r.propagate_scope()
    return roots

def query(a, b):
    open("/proc/self/clear_refs", "w").write("5")  # the high-water mark from here
    before = status("VmRSS")
    try:
        result = otd_distance_and_grad(a, b)[0]
    except MemoryError as e:
        result = str(e)
    print(status("VmHWM") - before)
    print(result)

case = sys.argv[1]
if case == "limited":  # the same query under an address-space limit, then one that cannot fit it
    a, b = mixture(64, 64, 1), mixture(64, 64, 2, first_id=10**5)
    print(otd_distance_and_grad(a, b)[0])
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    query(a, b)
    query(*wide_sums(2_000))
elif case == "shared costs":
    query(mixture(8, 4, 1, n_states=256), mixture(8, 4, 2, n_states=256, first_id=10**5))
elif case == "leaves of 2**17 states":
    query(mixture(2, 2, 1, n_states=2**17), mixture(2, 2, 2, n_states=2**17, first_id=10**5))
else:
    query(*wide_sums(100_000))
"""


def memory_child(case):
    script = MEMORY_CHILD.format(tests=str(Path(__file__).parent))
    run = subprocess.run([sys.executable, "-c", script, case], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


@pytest.mark.skipif(SANITIZED, reason="the sanitizers keep freed memory aside")
def test_leaf_pairs_priced_alike_hold_their_costs_once():
    """The gradient of two mixtures of 8 products of 4 leaves of 256 states on the object graph:
    256 leaf pairs over 4 pairs of variables, whose 512 KB cost matrices are kept once per pair
    of variables (128 MB were they kept per leaf pair)."""
    growth, value = memory_child("shared costs")
    assert float(value) > 0 and int(growth) < 16 << 20


@pytest.mark.parametrize("case, needs, at_least", [
    ("leaves of 2**17 states", 2 * 8 * 2**34, ""),  # the cost matrices of two pairs of variables
    ("wide sums", 24 * 10**10, "more than "),  # the sum pair's plan, values and child indices
])
def test_a_tape_that_cannot_fit_is_refused_up_front(case, needs, at_least):
    """Gradients whose tapes would take hundreds of GB fail before they start with a MemoryError
    that says how much they need, having taken a sliver of it: two mixtures of 2 products of 2
    leaves of 2**17 states (a 137 GB cost matrix per pair of variables), two sums of 100,000
    leaves (10**10 leaf pairs), whose pairs are counted until they are known not to fit."""
    growth, message = memory_child(case)
    size = re.fullmatch(rf"otd_distance_and_grad: the tape needs {at_least}([0-9]+\.[0-9]) GB", message)
    assert size and float(size[1]) >= needs / 1e9
    if not SANITIZED:
        assert int(growth) < 128 << 20


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory counts against the limit")
def test_the_tape_budget_follows_the_address_space_limit():
    """Under a 3 GB address-space limit (a 1.5 GB budget): two mixtures of 64 products of 64 leaves,
    whose like nodes pair up into more than the budget but whose 266,000 reached pairs take about
    250 MB, get the gradient they get without the limit; two sums of 2,000 leaves (4 million leaf
    pairs, about 2 GB) are refused up front."""
    unlimited, growth, value, _, message = memory_child("limited")
    assert value == unlimited and int(growth) < 1 << 30
    size = re.fullmatch(r"otd_distance_and_grad: the tape needs more than ([0-9]+\.[0-9]) GB", message)
    assert size and float(size[1]) >= 1.5


# ---- the module --------------------------------------------------------------------------------

SIGNATURES = [
    ("morvo.queries._engine", "NO_TAPE_IDX", "size_t"),
    ("morvo.solvers.northwest", "PROB_EPS", "double"),
    ("morvo._graph", "match_prod_children_flat",
     "void (struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, size_t, struct "
     "__pyx_obj_5morvo_6_graph_CompiledCircuit *, size_t, std::vector<int>  &, std::vector<int>  &, PyObject *)"),
    ("morvo.queries._engine", "match_prod_children",
     "void (struct __pyx_obj_5morvo_5nodes_ProductNode *, struct __pyx_obj_5morvo_5nodes_ProductNode *, "
     "std::vector<int>  &, std::vector<int>  &, PyObject *)"),
    ("morvo.solvers.northwest", "nw_plan",
     "size_t (std::vector<double>  const &, std::vector<double>  const &, size_t, size_t, "
     "std::vector<int>  &, std::vector<int>  &, std::vector<double>  &, std::vector<int>  &)"),
    ("morvo.solvers.northwest", "nw_backward_marginals",
     "void (std::vector<int>  const &, std::vector<int>  const &, std::vector<int>  const &, "
     "std::vector<double>  const &, size_t, size_t, std::vector<double>  &, std::vector<double>  &)"),
    ("morvo.solvers.transport", "transport_with_duals",
     "int (std::vector<double>  const &, std::vector<double>  const &, std::vector<double>  const &, "
     "size_t, size_t, std::vector<double>  &, std::vector<double>  &, std::vector<double>  &)"),
]


def test_module_surface():
    import importlib
    from native_abi import capsule_name
    for module, name, text in SIGNATURES:  # the texts the module binds under
        assert capsule_name(importlib.import_module(module).__pyx_capi__[name]) == text
    args = "(circuit1, circuit2, double metric_p=1.0, double scale_factor=1.0, metric=None)"
    assert OTD.__doc__.splitlines()[0] == f"otd_distance{args} -> double"
    assert OTD_GRAD.__doc__.splitlines()[0] == f"otd_distance_and_grad{args} -> tuple"
    assert otd.np is np and otd.__test__ == {}
    for cls in (otd._OTDLeaf, otd._OTDSumSum, otd._OTDProdProd, otd.OTDContext, otd._FlatOTDContext):
        assert "__pyx_vtable__" in cls.__dict__
    a = CategoricalInputNode(0, 0, [0.5, 0.5])
    value, bundle = OTD_GRAD(a, a)
    assert isinstance(bundle, GradBundle) and value == 0.0


def test_metric_defaults_and_precedence():
    r1, r2 = pair(2)
    assert OTD(r1, r2) == OTD(r1, r2, 1.0, 1.0, None) == OTD(r1, r2, metric=PNormMetric())
    built = OTD(r1, r2, 2.0, 0.5)
    assert built == OTD(r1, r2, metric=PNormMetric(2.0, 0.5)) != OTD(r1, r2)
    assert OTD(r1, r2, 7.0, 3.0, PNormMetric(2.0, 0.5)) == built
    assert OTD(circuit2=r2, circuit1=r1, scale_factor=0.5, metric_p=2) == built


def test_a_child_pair_past_the_tape_is_worded_by_the_query():
    """A restored entry whose child pair lies past the tape fails the sweep with OTD's ValueError."""
    from native_abi import vtable_fn
    a, b = CategoricalInputNode(3, 0, [0.5, 0.5]), CategoricalInputNode(4, 0, [0.5, 0.5])
    entry = otd._OTDProdProd.__new__(otd._OTDProdProd)
    entry.__setstate__((a, b, [7], [0], 1, [0], 0, 1))
    ctx = otd.OTDContext()
    state = list(ctx.__reduce__()[1][2])
    state[8:10] = [entry], [1.0]  # tape, tape_adjoints
    ctx.__setstate__(tuple(state))
    with pytest.raises(ValueError, match=r"^tape index 7 is outside the tape \(1 entries\)$"):
        vtable_fn(otd.OTDContext, 6, ctypes.c_int, ctypes.py_object)(ctx)  # run_backward


@pytest.mark.parametrize("slot, kind", [(9, "leaf"), (10, "sum"), (11, "product")])
def test_pair_slots_refuse_nodes_of_another_kind(slot, kind):
    """The table's per-kind pair functions check what outside callers hand in before reading it."""
    from native_abi import vtable_fn
    P = ctypes.py_object
    leaf = CategoricalInputNode(3, 0, [0.5, 0.5])
    nodes = {"leaf": leaf, "sum": SumNode(4, [leaf], [1.0]), "product": ProductNode(5, [leaf])}
    ctx = otd.OTDContext()
    state = list(ctx.__reduce__()[1][2])
    state[3] = PNormMetric()
    ctx.__setstate__(tuple(state))
    vtable_fn(otd.OTDContext, 7, ctypes.c_int, P)(ctx)  # reset
    pair_fn = vtable_fn(otd.OTDContext, slot, ctypes.c_double, P, P, P, ctypes.c_int, ctypes.c_int)
    for other in set(nodes) - {kind}:
        with pytest.raises(ValueError, match="^OTD incompatible: cannot couple"):
            pair_fn(ctx, nodes[other], nodes[kind], 0, 1)
        with pytest.raises(ValueError, match="^OTD incompatible: cannot couple"):
            pair_fn(ctx, nodes[kind], nodes[other], 0, 1)
    with pytest.raises(TypeError):
        pair_fn(ctx, "not a node", nodes[kind], 0, 1)
