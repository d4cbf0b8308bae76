"""morvo.queries.xotd: the cross term against an independent computation, its subgradient against
finite differences, the coupling circuit's marginals, messages and pickled forms."""
import ctypes
import itertools
import os
import pickle
import re

import numpy as np
import pytest

from circuits import (BUSY_MSG, CIRCUIT_IMPORT_MSG, Ids, Meddling, Restoring, mirrored_products, node_rows,
                      nodes_of, plain, random_circuit, run_child, tape_and_dicts)
from native_abi import vtable_fn
from xotd_reference import Reference
import morvo.circuit
from morvo._graph import CompiledCircuit
from morvo.circuit import Circuit
from morvo.grad import GradBundle
from morvo.metrics import GroundMetric, PNormMetric
from morvo.nodes import BernoulliInputNode, CategoricalInputNode, ProductNode, SumNode
from morvo.queries import xotd
from morvo.queries.xotd import xotd_coupling_circuit, xotd_crossterm, xotd_crossterm_and_grad


def pnorm(metric_p=1.0, scale_factor=1.0):
    def dist(var, k):
        s = np.arange(k, dtype=float)
        return scale_factor * np.abs(s[:, None] - s[None, :]) ** metric_p
    return dist


class WarpedMetric(GroundMetric):
    """A metric written in Python: state s of variable v sits at (s + v) ** 1.5."""

    def dist_matrix(self, var, k):
        x = (np.arange(k) + var) ** 1.5
        return np.abs(x[:, None] - x[None, :])


def warped(var, k):
    return WarpedMetric().dist_matrix(var, k)


class TableMetric(GroundMetric):
    """Given matrices per variable (any numbers: the recursion only multiplies and adds them)."""

    def __init__(self, tables):
        self.tables = tables

    def dist_matrix(self, var, k):
        return np.array(self.tables[var], dtype=float)[:k, :k]


# (metric1, metric2) as objects and as reference functions
METRICS = {
    "pnorm": (None, None, pnorm(), pnorm()),
    "two pnorms": (PNormMetric(1.0, 2.0), PNormMetric(2.0, 0.5), pnorm(1.0, 2.0), pnorm(2.0, 0.5)),
    "python metric": (WarpedMetric(), PNormMetric(1.5, 1.0), warped, pnorm(1.5, 1.0)),
}


# ---- the catalogue ------------------------------------------------------------------------------

def leaf(ids, var, probs):
    return CategoricalInputNode(ids(), var, list(probs))


def rand_leaf(rng, ids, var, k=None):
    k = k or int(rng.integers(2, 4))
    p = rng.random(k) + 0.1
    return leaf(ids, var, p / p.sum())


def rand_sum(rng, kids, ids):
    w = rng.random(len(kids)) + 0.1
    return SumNode(ids(), kids, list(w / w.sum()))


def cat_leaf_leaf(rng, ids):
    return rand_leaf(rng, ids, 0, 3), rand_leaf(rng, ids, 0, 2)


def cat_sum_sum(rng, ids):
    a = rand_sum(rng, [rand_leaf(rng, ids, 0, 3) for _ in range(3)], ids)
    b = rand_sum(rng, [rand_leaf(rng, ids, 0, 3) for _ in range(2)], ids)
    return a, b


def product(rng, ids, n):
    return ProductNode(ids(), [rand_leaf(rng, ids, v) for v in range(n)])


def cat_prod_equal(rng, ids):
    return product(rng, ids, 3), product(rng, ids, 3)


def cat_prod_more(rng, ids):
    return product(rng, ids, 3), product(rng, ids, 2)


def cat_prod_fewer(rng, ids):
    return product(rng, ids, 2), product(rng, ids, 3)


def cat_sum_leaf(rng, ids):
    return rand_sum(rng, [rand_leaf(rng, ids, 1) for _ in range(3)], ids), rand_leaf(rng, ids, 0)


def cat_leaf_sum(rng, ids):
    return tuple(reversed(cat_sum_leaf(rng, ids)))


def cat_prod_leaf(rng, ids):
    return product(rng, ids, 3), rand_leaf(rng, ids, 1)


def cat_leaf_prod(rng, ids):
    return rand_leaf(rng, ids, 2), product(rng, ids, 2)


def mixture_of_products(rng, ids, n_vars, n):
    return rand_sum(rng, [product(rng, ids, n_vars) for _ in range(n)], ids)


def cat_sum_prod(rng, ids):
    return mixture_of_products(rng, ids, 2, 2), product(rng, ids, 2)


def cat_prod_sum(rng, ids):
    return product(rng, ids, 3), mixture_of_products(rng, ids, 2, 3)


def cat_nested(rng, ids):
    """Sums of products of sums, against products of sums of leaves, sharing sub-circuits."""
    shared = rand_sum(rng, [rand_leaf(rng, ids, 1) for _ in range(2)], ids)
    a = rand_sum(rng, [ProductNode(ids(), [rand_leaf(rng, ids, 0), shared]),
                       ProductNode(ids(), [rand_leaf(rng, ids, 0), shared])], ids)
    inner = rand_sum(rng, [rand_leaf(rng, ids, 0) for _ in range(2)], ids)
    outer = rand_sum(rng, [inner, rand_sum(rng, [inner, rand_leaf(rng, ids, 0)], ids)], ids)
    b = ProductNode(ids(), [outer, rand_sum(rng, [rand_leaf(rng, ids, 1) for _ in range(2)], ids)])
    return a, b


def cat_random(rng, ids):
    a, _ = random_circuit(rng, n_vars=3, depth=2)
    b, _ = random_circuit(rng, n_vars=3, depth=3)
    return a, b


def cat_shared(rng, ids):
    """Sums over sums that all share their leaves (the layered layout): the plans of the inner
    sum pairs are sparse, and every leaf pair is met again from many sum pairs."""
    def layered(n_sums, n_leaves):
        leaves = [rand_leaf(rng, ids, 0, 3) for _ in range(n_leaves)]
        return rand_sum(rng, [rand_sum(rng, leaves, ids) for _ in range(n_sums)], ids)
    return layered(3, 4), layered(2, 3)


CATALOGUE = {f.__name__[4:]: f for f in [
    cat_leaf_leaf, cat_sum_sum, cat_prod_equal, cat_prod_more, cat_prod_fewer, cat_sum_leaf,
    cat_leaf_sum, cat_prod_leaf, cat_leaf_prod, cat_sum_prod, cat_prod_sum, cat_nested, cat_random,
    cat_shared]}


def build(name, seed):
    return CATALOGUE[name](np.random.default_rng(seed), Ids())


def query_args(metrics):
    m1, m2, _, _ = METRICS[metrics]
    return {"metric1": m1, "metric2": m2}


# ---- values ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("metrics", METRICS)
@pytest.mark.parametrize("name", CATALOGUE)
@pytest.mark.parametrize("seed", range(3))
def test_values_match_the_independent_computation(name, metrics, seed):
    a, b = build(name, seed)
    _, _, d1, d2 = METRICS[metrics]
    expected = Reference(d1, d2).crossterm(a, b)
    kw = query_args(metrics)
    assert xotd_crossterm(a, b, **kw) == pytest.approx(expected, rel=1e-9, abs=1e-12)
    value, bundle = xotd_crossterm_and_grad(Circuit(a), b, **kw)
    assert value == xotd_crossterm(Circuit(a), Circuit(b), **kw)


def random_tables(rng, n_vars=4, k=3):
    tables = {}
    for v in range(n_vars):
        A = rng.random((k, k))
        tables[v] = A + A.T
    return tables


def test_both_branches_of_the_sum_product_maximum_win():
    """With symmetric random ground costs a forced matching of product children can lose
    against the single best child, so the product branch wins some pairs too."""
    winners = set()
    for name, seed in itertools.product(["sum_prod", "prod_sum", "nested"], range(6)):
        a, b = build(name, seed)
        rng = np.random.default_rng(100 + seed)
        t1, t2 = random_tables(rng), random_tables(rng)
        ref = Reference(lambda v, k: t1[v][:k, :k], lambda v, k: t2[v][:k, :k])
        expected = ref.crossterm(a, b)
        got = xotd_crossterm(a, b, metric1=TableMetric(t1), metric2=TableMetric(t2))
        assert got == pytest.approx(expected, rel=1e-9, abs=1e-12)
        winners |= ref.winners
    assert winners == {0, 1}


def test_default_metrics_follow_the_scale_factors():
    ids = Ids()
    a, b = leaf(ids, 0, [0.2, 0.3, 0.5]), leaf(ids, 0, [0.6, 0.4])
    base = xotd_crossterm(a, b)
    assert xotd_crossterm(a, b, scale_factor_1=2.0) == pytest.approx(2 * base)
    assert xotd_crossterm(a, b, 1.0, 2.0, 3.0) == pytest.approx(6 * base)
    assert xotd_crossterm(a, b, metric1=PNormMetric(1.0, 2.0)) == pytest.approx(2 * base)
    assert xotd_crossterm(a, b, metric_p=2.0) == xotd_crossterm(a, b, metric1=PNormMetric(2.0, 1.0),
                                                                metric2=PNormMetric(2.0, 1.0))


@pytest.mark.parametrize("scale", [1e10, 1e40])
@pytest.mark.parametrize("name", ["three and four leaves", "prod_sum", "nested"])
def test_huge_distances_scale_the_cross_term(name, scale):
    """Distances of 1e10 and more put products of 1e20 and more into the matching of product
    children: the cross term stays finite and grows as scale_factor_1 * scale_factor_2, on both
    paths and in the subgradient."""
    if name == "three and four leaves":
        rng, ids = np.random.default_rng(5), Ids()
        a, b = product(rng, ids, 3), product(rng, ids, 4)
    else:
        a, b = build(name, 0)
    factor = scale * (2 * scale)
    base, base_bundle = xotd_crossterm_and_grad(a, b, metric_p=1.5)
    for x, y in [(a, b), (CompiledCircuit(a), CompiledCircuit(b))]:
        value, bundle = xotd_crossterm_and_grad(x, y, 1.5, scale, 2 * scale)
        assert np.isfinite(value) and value == pytest.approx(factor * base, rel=1e-12)
        assert xotd_crossterm(x, y, 1.5, scale, 2 * scale) == value
        grads = {**bundle.sum_grads, **bundle.cat_grads}
        for key, g in {**base_bundle.sum_grads, **base_bundle.cat_grads}.items():
            np.testing.assert_allclose(grads[key], factor * g, rtol=1e-9, atol=factor * 1e-12)


def two_state_table(a, b, x):
    return [[a, x], [x, b]]


def test_worked_example_of_a_product_pair():
    """Children expected distances (1, 2) and (3, 4), pair values 5, 10 / 7, 9: value 28."""
    ids = Ids()
    half = [0.5, 0.5]
    P = ProductNode(ids(), [leaf(ids, 0, half), leaf(ids, 1, half)])
    Q = ProductNode(ids(), [leaf(ids, 0, half), leaf(ids, 1, half)])
    # With plans (0, 0, 1/2), (1, 1, 1/2): value = (a c + b e + 2 x y) / 4, ED = (a + b + 2 x) / 4.
    m1 = TableMetric({0: two_state_table(5 / 3, 5 / 2, -1 / 12), 1: two_state_table(7 / 3, 9 / 4, 41 / 24)})
    m2 = TableMetric({0: two_state_table(12, 0, 0), 1: two_state_table(0, 16, 0)})
    assert xotd_crossterm(P, Q, metric1=m1, metric2=m2) == pytest.approx(28.0, rel=1e-12)


def test_worked_example_of_a_product_against_a_leaf():
    """Children expected distances (1, 2), pair values (5, 4), leaf expected distance 3: value 11."""
    ids = Ids()
    half = [0.5, 0.5]
    P = ProductNode(ids(), [leaf(ids, 0, half), leaf(ids, 1, half)])
    Q = leaf(ids, 0, half)
    m1 = TableMetric({0: two_state_table(5 / 3, 0, 7 / 6), 1: two_state_table(4 / 3, 0, 10 / 3)})
    m2 = TableMetric({0: two_state_table(12, 0, 0)})
    for a, b, kw in [(P, Q, dict(metric1=m1, metric2=m2)), (Q, P, dict(metric1=m2, metric2=m1))]:
        assert xotd_crossterm(a, b, **kw) == pytest.approx(11.0, rel=1e-12)


def test_expected_distance_of_a_leaf_and_ties_between_children():
    """Scores tie at 0: the first child (expected distance 0) is coupled and the second leaf's
    expected distance 0.5 enters as d_other * 0.5."""
    ids = Ids()
    P = ProductNode(ids(), [leaf(ids, 1, [1.0]), leaf(ids, 0, [0.5, 0.5])])
    Q = leaf(ids, 5, [1.0])
    one = TableMetric({5: [[1.0]]})
    assert xotd_crossterm(P, Q, metric2=one) == 0.5


def test_shared_and_reused_nodes():
    ids = Ids()
    x = leaf(ids, 0, [0.3, 0.7])
    s = SumNode(ids(), [x, x], [0.5, 0.5])
    # A sum with one child of weight 1 against a leaf has that child's value.
    assert xotd_crossterm(SumNode(ids(), [x], [1.0]), x) == xotd_crossterm(x, x)
    assert xotd_crossterm(s, s) == pytest.approx(Reference(pnorm(), pnorm()).crossterm(s, s))
    # The same node objects on both sides are cached per side, each with its own metric.
    expected = Reference(pnorm(), pnorm(2.0, 3.0)).crossterm(s, s)
    assert xotd_crossterm(s, s, metric2=PNormMetric(2.0, 3.0)) == pytest.approx(expected)


# ---- subgradients ---------------------------------------------------------------------------------

def rebuild(root, params):
    """A copy of the circuit with the same ids; params maps a node id to new weights / probs."""
    made = {}

    def go(n):
        if id(n) not in made:
            if n.kind == 2:
                made[id(n)] = CategoricalInputNode(n.id, n.var, list(params.get(n.id, n.probs)))
            elif n.kind == 0:
                made[id(n)] = SumNode(n.id, [go(c) for c in n.children], list(params.get(n.id, n.weights)))
            else:
                made[id(n)] = ProductNode(n.id, [go(c) for c in n.children])
        return made[id(n)]

    return go(root)


def params_of(root):
    return {n.id: np.array(n.weights if n.kind == 0 else n.probs, dtype=float)
            for n in nodes_of(root) if n.kind != 1}


GRAD_CASES = ["sum_sum", "prod_equal", "prod_more", "prod_fewer", "sum_leaf", "leaf_sum", "prod_leaf",
              "leaf_prod", "sum_prod", "prod_sum", "nested", "random"]


@pytest.mark.parametrize("metrics", ["two pnorms", "python metric"])
@pytest.mark.parametrize("name", GRAD_CASES)
@pytest.mark.parametrize("seed", range(2))
def test_subgradient_matches_finite_differences(name, metrics, seed):
    a, b = build(name, seed)
    kw = query_args(metrics)
    value, bundle = xotd_crossterm_and_grad(a, b, **kw)
    assert isinstance(bundle, GradBundle) and bundle.value == value
    base = params_of(b)
    kinds = {n.id: n.kind for n in nodes_of(b)}
    for key, g in itertools.chain(bundle.sum_grads.items(), bundle.cat_grads.items()):
        assert len(g) == len(base[key]) and g.dtype == np.float64
    assert {k for k in bundle.sum_grads} <= {k for k, v in kinds.items() if v == 0}
    assert {k for k in bundle.cat_grads} <= {k for k, v in kinds.items() if v == 2}
    grads = {**bundle.sum_grads, **bundle.cat_grads}
    rng = np.random.default_rng(seed)
    h = 1e-6
    for _ in range(3):
        # Directions that keep every distribution's total: the subgradient is exact along them.
        direction = {k: (lambda d: d - d.mean())(rng.normal(size=len(p))) for k, p in base.items()}
        up = xotd_crossterm(a, rebuild(b, {k: p + h * direction[k] for k, p in base.items()}), **kw)
        down = xotd_crossterm(a, rebuild(b, {k: p - h * direction[k] for k, p in base.items()}), **kw)
        predicted = sum(float(grads[k] @ d) for k, d in direction.items() if k in grads)
        assert predicted == pytest.approx((up - down) / (2 * h), rel=1e-5, abs=1e-7)


def test_which_nodes_the_bundle_holds():
    ids = Ids()
    l1, l2 = leaf(ids, 0, [0.2, 0.8]), leaf(ids, 0, [0.6, 0.4])
    a = SumNode(ids(), [l1, l2], [0.3, 0.7])
    m1, m2 = leaf(ids, 0, [0.5, 0.5]), leaf(ids, 1, [0.1, 0.9])
    unused = leaf(ids, 0, [1.0, 0.0])
    b = SumNode(ids(), [m1, SumNode(ids(), [unused], [1.0]), ProductNode(ids(), [m2])], [0.5, 0.5, 0.0])
    _, bundle = xotd_crossterm_and_grad(a, b)
    # Side-1 sums of sum pairs and leaves of leaf pairs get rows; the first circuit's nodes and
    # product nodes never do.
    assert set(bundle.sum_grads) <= {b.id, b.children[1].id}
    assert b.id in bundle.sum_grads and set(bundle.cat_grads) >= {m1.id}
    assert not {a.id, l1.id, l2.id} & (set(bundle.sum_grads) | set(bundle.cat_grads))
    _, swapped = xotd_crossterm_and_grad(b, a)
    assert set(swapped.sum_grads) == {a.id} and set(swapped.cat_grads) <= {l1.id, l2.id}


# ---- compiled circuits --------------------------------------------------------------------------

def assert_bundle_over_every_sum_and_input_node(bundle, root):
    kinds = {n.id: n.kind for n in nodes_of(root)}
    assert set(bundle.sum_grads) == {k for k, v in kinds.items() if v == 0}
    assert set(bundle.cat_grads) == {k for k, v in kinds.items() if v == 2}


@pytest.mark.parametrize("metrics", METRICS)
@pytest.mark.parametrize("name", CATALOGUE)
@pytest.mark.parametrize("seed", range(3))
def test_compiled_circuits_give_the_object_path_results(name, metrics, seed):
    a, b = build(name, seed)
    kw = query_args(metrics)
    ca, cb = CompiledCircuit(a), CompiledCircuit(b)
    value = xotd_crossterm(ca, cb, **kw)
    assert value == pytest.approx(xotd_crossterm(a, b, **kw), rel=1e-12, abs=1e-300)
    flat_value, flat = xotd_crossterm_and_grad(ca, cb, **kw)
    assert flat_value == value and flat.value == value
    _, obj = xotd_crossterm_and_grad(a, b, **kw)
    assert_bundle_over_every_sum_and_input_node(flat, b)
    for ours, theirs in [(flat.sum_grads, obj.sum_grads), (flat.cat_grads, obj.cat_grads)]:
        for key, g in theirs.items():
            assert ours[key].dtype == np.float64
            np.testing.assert_allclose(ours[key], g, rtol=0, atol=1e-10)


def test_compiled_nodes_no_step_reaches_get_zeros():
    # Against a deterministic leaf (expected distance 0) the product keeps its first child; the
    # sum node in second place then gets neither a pair adjoint nor an expected-distance adjoint.
    ids = Ids()
    a = leaf(ids, 0, [1.0, 0.0])
    mixture = SumNode(ids(), [leaf(ids, 1, [0.2, 0.8]), leaf(ids, 1, [0.6, 0.4])], [0.5, 0.5])
    b = ProductNode(ids(), [leaf(ids, 0, [0.3, 0.7]), mixture])
    _, bundle = xotd_crossterm_and_grad(CompiledCircuit(a), CompiledCircuit(b))
    assert_bundle_over_every_sum_and_input_node(bundle, b)
    assert bundle.sum_grads[mixture.id].tolist() == [0.0, 0.0]
    for child in mixture.children:
        assert bundle.cat_grads[child.id].tolist() == [0.0, 0.0]
    assert a.id not in bundle.cat_grads


class CountingMetric(GroundMetric):
    def __init__(self):
        self.calls = []

    def dist_matrix(self, var, k):
        self.calls.append((var, k))
        return pnorm()(var, k)


def test_compiled_tables_ask_the_metric_once_per_input_node(pair):
    a, b = pair
    m1, m2 = CountingMetric(), CountingMetric()
    xotd_crossterm(CompiledCircuit(a), CompiledCircuit(b), metric1=m1, metric2=m2)
    # The tables' calls in flat order (both leaves of a), then the recursion's cached ones.
    assert m1.calls[:2] == [(0, 2), (1, 2)] and m2.calls[:1] == [(0, 2)]


class ScaledTables(GroundMetric):
    """|s - t| times scales[c] at its c-th call (1 past the list)."""

    def __init__(self, scales):
        self.scales = list(scales)

    def dist_matrix(self, var, k):
        scale = self.scales.pop(0) if self.scales else 1.0
        return scale * pnorm()(var, k)


def test_compiled_leaves_of_one_variable_keep_their_own_tables():
    """Two leaves of one variable whose table calls give different matrices: the sweep reads each
    leaf's own (a leaf pair's gradient is linear in it; 4 keeps the scaling exact)."""
    ids = Ids()
    a = CompiledCircuit(leaf(ids, 0, [0.3, 0.7]))
    first, second = leaf(ids, 0, [0.6, 0.4]), leaf(ids, 0, [0.1, 0.9])
    b = CompiledCircuit(SumNode(ids(), [first, second], [0.5, 0.5]))
    _, same = xotd_crossterm_and_grad(a, b, metric2=ScaledTables([1.0, 1.0]))
    _, own = xotd_crossterm_and_grad(a, b, metric2=ScaledTables([1.0, 4.0]))
    assert own.cat_grads[first.id].tolist() == same.cat_grads[first.id].tolist()
    assert own.cat_grads[second.id].tolist() == (4 * same.cat_grads[second.id]).tolist()
    assert same.cat_grads[second.id].any()


@pytest.mark.parametrize("fn", [xotd_crossterm, xotd_crossterm_and_grad])
def test_compiled_distance_tables_over_2_to_the_31(pair, fn):
    a, _ = pair
    huge = CompiledCircuit(leaf(Ids(), 0, np.full(46341, 1 / 46341)))  # 46341**2 >= 2**31
    metric = CountingMetric()
    with pytest.raises(ValueError, match="^compiled circuit too large for the cross term"):
        fn(CompiledCircuit(a), huge, metric1=metric)
    assert metric.calls == []  # before any table is built


# ---- coupling circuit ---------------------------------------------------------------------------

def states_by_var(root):
    out = {}
    for n in nodes_of(root):
        if n.kind == 2:
            out[n.var] = max(out.get(n.var, 1), len(n.probs))
    return out


def distribution(root, n_states):
    """P(x) for every joint state of variables 0..len(n_states)-1, each node evaluated once over
    the whole state grid. A variable's leaves may have 2 states or 3: a leaf gives the states
    beyond its own probability 0 (where the likelihood functions refuse the row)."""
    grid = np.array(list(itertools.product(*[range(k) for k in n_states])), dtype=np.int32)
    values = {}

    def value(node):
        if id(node) not in values:
            if node.kind == 2:
                probs = np.zeros(max(n_states[node.var], len(node.probs)))
                probs[:len(node.probs)] = node.probs
                values[id(node)] = probs[grid[:, node.var]]
            elif node.kind == 1:
                values[id(node)] = np.prod([value(c) for c in node.children], axis=0)
            else:
                values[id(node)] = sum(w * value(c) for w, c in zip(node.weights, node.children))
        return values[id(node)]

    return value(root).reshape(n_states)


@pytest.mark.parametrize("name", CATALOGUE)
@pytest.mark.parametrize("seed", range(2))
def test_coupling_circuit_has_both_circuits_as_marginals(name, seed):
    a, b = build(name, seed)
    sa, sb = states_by_var(a), states_by_var(b)
    offset = max(sa) + 1
    na = [sa.get(v, 1) for v in range(offset)]
    nb = [sb.get(v, 1) for v in range(max(sb) + 1)]
    coupling = xotd_coupling_circuit(a, Circuit(b), metric2=PNormMetric(2.0, 1.0))
    assert isinstance(coupling, Circuit) and coupling.root.scope  # scopes propagated
    joint = distribution(coupling.root, na + nb)
    axes_b = tuple(range(len(na), len(na) + len(nb)))
    np.testing.assert_allclose(joint.sum(axis=axes_b), distribution(a, na), atol=1e-9)
    np.testing.assert_allclose(joint.sum(axis=tuple(range(len(na)))), distribution(b, nb), atol=1e-9)
    ids = [n.id for n in nodes_of(coupling.root)]
    assert sorted(ids) == list(range(len(ids)))


def test_coupling_of_two_leaves_node_by_node():
    ids = Ids()
    c = xotd_coupling_circuit(leaf(ids, 0, [0.5, 0.5]), leaf(ids, 0, [0.5, 0.5])).root
    assert (c.kind, c.id, list(c.weights)) == (0, 6, [0.5, 0.5])
    for prod, (pid, aid, bid), state in zip(c.children, [(0, 1, 2), (3, 4, 5)], [0, 1]):
        a, b = prod.children
        assert (prod.id, a.id, b.id) == (pid, aid, bid)
        assert (a.var, list(a.probs), b.var, list(b.probs)) == (0, [1.0 - state, state], 1, [1.0 - state, state])


@pytest.mark.parametrize("mass, kept", [(1e-15, 1), (1.1e-15, 2)])
def test_plan_entries_at_the_threshold(mass, kept):
    ids = Ids()
    c = xotd_coupling_circuit(leaf(ids, 0, [mass, 1 - mass]), leaf(ids, 0, [1.0])).root
    assert len(c.children) == kept and sum(c.weights) == pytest.approx(1.0)


def test_variable_offset_and_embedded_children():
    ids = Ids()
    first = ProductNode(ids(), [leaf(ids, 0, [0.5, 0.5]), leaf(ids, 3, [0.2, 0.8]), leaf(ids, 1, [0.4, 0.6])])
    second = ProductNode(ids(), [leaf(ids, 0, [0.1, 0.9]), leaf(ids, 1, [0.7, 0.3])])
    root = xotd_coupling_circuit(first, second).root
    assert root.kind == 1 and len(root.children) == 3
    # Two coupled pairs (mixtures over point-mass products), then the unmatched child's copy.
    assert [c.kind for c in root.children] == [0, 0, 2]
    assert sorted(root.vars()) == [0, 1, 3, 4, 5]  # the second circuit's variables shifted by 4
    assert root.children[2].kind == 2 and list(root.children[2].probs) in ([0.5, 0.5], [0.2, 0.8], [0.4, 0.6])


def test_sum_against_a_leaf_keeps_its_weights():
    ids = Ids()
    s = SumNode(ids(), [leaf(ids, 0, [0.5, 0.5]), leaf(ids, 0, [0.9, 0.1])], [1.0, 0.0])
    root = xotd_coupling_circuit(s, leaf(ids, 0, [0.3, 0.7])).root
    assert list(root.weights) == [1.0, 0.0]


def test_shared_sub_circuit_gives_shared_coupling_nodes():
    ids = Ids()
    x = SumNode(ids(), [leaf(ids, 0, [0.3, 0.7]), leaf(ids, 0, [0.6, 0.4])], [0.5, 0.5])
    a = SumNode(ids(), [x, x], [0.4, 0.6])
    y = leaf(ids, 0, [0.2, 0.8])
    root = xotd_coupling_circuit(a, y).root
    assert root.children[0] is root.children[1]


# ---- messages -----------------------------------------------------------------------------------

PAIR_TYPES = ("pairwise queries require both operands to be the same kind: either both "
              "Circuit/CircuitNode or both CompiledCircuit")
COMPILED_ON_OBJECT_ROAD = ("expected a Circuit or CircuitNode for object-graph queries; use "
                           "CompiledCircuit methods for the fast path")


@pytest.fixture
def pair():
    ids = Ids()
    a = ProductNode(ids(), [leaf(ids, 0, [0.5, 0.5]), leaf(ids, 1, [0.2, 0.8])])
    a.propagate_scope()
    return a, leaf(ids, 0, [0.3, 0.7])


@pytest.mark.parametrize("fn", [xotd_crossterm, xotd_crossterm_and_grad])
def test_operand_messages(pair, fn):
    a, b = pair
    g = CompiledCircuit(a)
    with pytest.raises(TypeError, match=f"^{PAIR_TYPES}$"):
        fn(g, b, metric1=3)  # before any metric is looked at
    with pytest.raises(TypeError, match=f"^{PAIR_TYPES}$"):
        fn(a, g)
    with pytest.raises(TypeError, match="^expected a Circuit or CircuitNode$"):
        fn(a, "leaf")
    with pytest.raises(TypeError, match="^Cannot convert int to morvo.metrics.GroundMetric$"):
        fn(a, b, metric2=3)
    with pytest.raises(TypeError, match="^must be real number, not list$"):
        fn(a, b, metric_p=[1])
    with pytest.raises(TypeError, match="takes at least 2 positional arguments"):
        fn(a)
    with pytest.raises(TypeError, match="unexpected keyword argument 'scale'"):
        fn(a, b, scale=2)


def test_coupling_messages(pair):
    a, b = pair
    with pytest.raises(TypeError, match=f"^{COMPILED_ON_OBJECT_ROAD}$"):
        xotd_coupling_circuit(CompiledCircuit(a), b)
    with pytest.raises(TypeError, match=f"^{COMPILED_ON_OBJECT_ROAD}$"):
        xotd_coupling_circuit(a, CompiledCircuit(a))


class RootlessCircuit(Circuit):
    __slots__ = ()

    @property
    def root(self):
        return None


@pytest.mark.parametrize("fn", [xotd_crossterm, xotd_crossterm_and_grad, xotd_coupling_circuit])
def test_inputs_the_recursion_cannot_take(pair, fn):
    a, b = pair
    with pytest.raises(TypeError, match="^Circuit.root must be a CircuitNode, got NoneType$"):
        fn(RootlessCircuit(a), b)
    empty = ProductNode(17, [])
    for x, y in [(empty, b), (b, empty), (SumNode(18, [b], [1.0]), empty)]:
        with pytest.raises(ValueError, match="^XOTD coupling: product node 17 has no children$"):
            fn(x, y)
    big = CategoricalInputNode(2**32, 0, [0.5, 0.5])
    with pytest.raises(ValueError, match="node ids must be below 2\\*\\*32"):
        fn(big, b)


def test_circuit_is_imported_by_object_graph_queries_only(pair, monkeypatch):
    a, b = pair
    monkeypatch.delattr(morvo.circuit, "Circuit")
    xotd_crossterm_and_grad(CompiledCircuit(a), CompiledCircuit(b))
    for fn in (xotd_crossterm, xotd_crossterm_and_grad, xotd_coupling_circuit):
        with pytest.raises(ImportError, match=CIRCUIT_IMPORT_MSG):
            fn(a, b)


def test_unpropagated_scopes_are_read_nowhere():
    """Products are coupled by an assignment of their children, not by scope; the coupling
    circuit propagates the scopes it needs itself."""
    p, q = mirrored_products()
    assert xotd_crossterm(p, q) == xotd_crossterm(CompiledCircuit(p), CompiledCircuit(q))
    assert xotd_coupling_circuit(p, q).root.vars() == [0, 1, 2, 3]


def outline(result):
    """A query result for exact comparison; a coupling circuit as its nodes' ids and kinds."""
    if isinstance(result, Circuit):
        return [(n.id, n.kind) for n in nodes_of(result.root)]
    return plain(result)


@pytest.mark.parametrize("how", ["setstate", "reset"])
@pytest.mark.parametrize("fn, compile_", [(xotd_crossterm, False), (xotd_crossterm_and_grad, False),
                                          (xotd_coupling_circuit, False), (xotd_crossterm, True),
                                          (xotd_crossterm_and_grad, True)])
def test_a_metric_cannot_rebuild_the_running_context(fn, compile_, how):
    """XOTDContext refuses pickling altogether; the engine's reset it refuses while running."""
    a, b = build("nested", 0)
    if compile_:
        a, b = CompiledCircuit(a), CompiledCircuit(b)
    metric = Meddling(how)
    assert outline(fn(a, b, metric1=metric)) == outline(fn(a, b, metric1=Meddling()))
    assert set(metric.refused) == {
        "TypeError: no default __reduce__ due to non-trivial __cinit__" if how == "setstate"
        else "RuntimeError: " + BUSY_MSG.format("morvo.queries.xotd.XOTDContext")}
    assert len(metric.contexts) == 1


def test_tape_entries_are_not_restored_while_their_query_runs():
    """Keys planted in a running cross term's gradient dicts (from its metric, through the garbage
    collector) try to restore every tape entry from inside each reverse rule's row lookup: all
    six kinds refuse, and accept once the query returned."""
    kinds = set()
    for name in CATALOGUE:
        a, b = build(name, 0)
        metric = Restoring([n.id for n in nodes_of(a) + nodes_of(b)])
        value, bundle = xotd_crossterm_and_grad(a, b, metric1=metric, metric2=metric)
        want, want_bundle = xotd_crossterm_and_grad(a, b, metric1=Meddling(), metric2=Meddling())
        assert value == want
        assert plain((node_rows(bundle.sum_grads), node_rows(bundle.cat_grads))) == plain(
            (want_bundle.sum_grads, want_bundle.cat_grads))
        tape = tape_and_dicts(metric.contexts[0])[0]
        names = {type(e).__name__ for e in tape}
        assert metric.log.restored == [], name
        assert metric.log.refused == {BUSY_MSG.format(f"morvo.queries.xotd.{n}") for n in names}, name
        metric.log.attempt(tape)
        assert len(metric.log.restored) == len(tape)
        kinds |= names
    assert kinds == set(ENTRY_FIELDS)


@pytest.fixture(scope="module")
def too_wide():
    """Two products of 100,000 leaves each: their cross term couples 10**10 leaf pairs."""
    def product(start):
        root = ProductNode(start, [CategoricalInputNode(start + 1 + v, v, [0.5, 0.5]) for v in range(100_000)])
        root.propagate_scope()
        return root
    return product(0), product(200_000)


@pytest.mark.parametrize("fn", [xotd_crossterm, xotd_crossterm_and_grad])
@pytest.mark.parametrize("compiled", [False, True])
def test_a_tape_that_cannot_fit_is_refused_up_front(too_wide, fn, compiled):
    a, b = (CompiledCircuit(r) for r in too_wide) if compiled else too_wide
    with pytest.raises(MemoryError, match=rf"^{fn.__name__}: the tape needs [0-9]+\.[0-9] GB$"):
        fn(a, b)


LIMITED = """
import resource, sys
from morvo._graph import CompiledCircuit
from morvo.nodes import CategoricalInputNode, ProductNode, SumNode
from morvo.queries.xotd import xotd_crossterm, xotd_crossterm_and_grad

def mixture(start, k=60, v=60):
    ids = iter(range(start, start + k * (v + 1) + 1))
    products = [ProductNode(next(ids), [CategoricalInputNode(next(ids), var, [0.25] * 4)
                                        for var in range(v)]) for _ in range(k)]
    root = SumNode(next(ids), products, [1 / k] * k)
    root.propagate_scope()
    return CompiledCircuit(root)

a, b = mixture(0), mixture(10**6)
limit = 2 << 30
resource.setrlimit(getattr(resource, sys.argv[1]), (limit, limit))
print(xotd_crossterm(a, b) > 0)
try:
    xotd_crossterm_and_grad(a, b)
except MemoryError as e:
    print(e)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizers' shadow memory counts against these limits")
@pytest.mark.parametrize("limit", ["RLIMIT_AS", "RLIMIT_DATA"])
def test_the_tape_budget_is_half_the_process_memory_limit(limit):
    """Under a 2 GB limit the compiled gradient of two 60 x 60 mixtures (about 1.7 GB of records)
    is refused up front, where it would otherwise fail part way; its value (a table of about
    110 MB) still comes."""
    returncode, out, err = run_child(["-c", LIMITED, limit], cpu_limit=300.0)
    assert returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == "True"
    assert re.fullmatch(r"xotd_crossterm_and_grad: the tape needs [0-9]+\.[0-9] GB", lines[1])


def test_failing_metric_propagates_and_leaves_no_entry():
    class Failing(GroundMetric):
        calls = 0

        def dist_matrix(self, var, k):
            Failing.calls += 1
            raise ArithmeticError("no distances today")

    ids = Ids()
    with pytest.raises(ArithmeticError, match="no distances today") as info:
        xotd_crossterm_and_grad(leaf(ids, 0, [0.5, 0.5]), leaf(ids, 0, [1.0]), metric2=Failing())
    names = [t.name for t in info.traceback]
    assert "XOTDContext.get_dist" in str(info.getrepr()) and names


def test_pickling():
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        pickle.dumps(xotd.XOTDContext())
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        xotd.XOTDContext().__setstate__(None)


ENTRY_FIELDS = {
    "_XOTDLeaf": "P, Q, cols, m, modes, n, p_scope, q_scope, rows, side_P, side_Q, vals",
    "_XOTDSumSum": "P, Q, child_idx, m, n, pi, rho, side_P, side_Q, w",
    "_XOTDProdProd": "P, Q, child_idx, col_ind, d_p, d_q, m, n, p_children, q_children, row_ind, side_P, side_Q",
    "_XOTDSumOther": "P, Q, V, child_idx, nc, side_P, side_Q, theta",
    "_XOTDProdOther": "P, Q, best_idx, child_idx, d_p, d_q, nc, side_P, side_Q",
    "_XOTDMaxSumProd": ("P, Q, max_winner, po_best_idx, po_child_idx, po_d_p, po_d_q, po_nc, prod_node, "
                        "prod_side, side_P, side_Q, so_V, so_child_idx, so_nc, so_theta, sum_node, sum_side"),
}
CHECKSUMS = {"_XOTDLeaf": (0xfd4e71b, 0x37398a, 0xaad4188), "_XOTDSumSum": (0xb96068a, 0x8f65373, 0xe1f34a0),
             "_XOTDProdProd": (0xfcc7cd8, 0x15a36c4, 0x75d6ed4), "_XOTDSumOther": (0x2417d08, 0xe7c4ce4, 0x1ec5a28),
             "_XOTDProdOther": (0xb79b84d, 0xc5a29c9, 0x8874743),
             "_XOTDMaxSumProd": (0x88421de, 0xa88c5d1, 0x7c4dfcb)}


def sample_value(cls_name, name, ids):
    if name in ("P", "Q", "sum_node", "prod_node"):
        return leaf(ids, 0, [0.5, 0.5])
    if name in ("p_children", "q_children"):
        return [leaf(ids, 1, [1.0])]
    if name == "po_d_q" or (name == "d_q" and cls_name == "_XOTDProdOther"):
        return 2.5
    if name in ("vals", "w", "pi", "rho", "theta", "V", "so_V", "so_theta", "d_p", "po_d_p", "d_q"):
        return [0.25, -1.5]
    if name in ("rows", "cols", "modes", "row_ind", "col_ind", "child_idx", "so_child_idx", "po_child_idx"):
        return [3, 0]
    return 7


@pytest.mark.parametrize("name", ENTRY_FIELDS)
def test_tape_entries_pickle_as_state_tuples(name):
    cls = getattr(xotd, name)
    restore = getattr(xotd, "__pyx_unpickle_" + name)
    fields = ENTRY_FIELDS[name].split(", ")
    fresh = cls().__reduce__()
    assert fresh[0] is restore and fresh[1][:2] == (cls, CHECKSUMS[name][0])
    state = fresh[1][2]
    assert len(state) == len(fields) and state[fields.index("P")] is None
    again = pickle.loads(pickle.dumps(cls()))
    assert type(again) is cls and again.__reduce__()[1][2] == state
    ids = Ids()
    filled = tuple(sample_value(name, f, ids) for f in fields)
    for checksum in CHECKSUMS[name]:
        entry = restore(cls, checksum, filled)
        reduced = entry.__reduce__()
        got = reduced[2]
        for f, want, have in zip(fields, filled, got):
            assert (have is want) if f in ("P", "Q", "sum_node", "prod_node") else have == want, f
        copy = pickle.loads(pickle.dumps(entry))
        assert copy.__reduce__()[2][fields.index("side_P")] == 7
    message = (f"Incompatible checksums (0x{1:x} vs (0x{CHECKSUMS[name][0]:x}, 0x{CHECKSUMS[name][1]:x}, "
               f"0x{CHECKSUMS[name][2]:x}) = ({ENTRY_FIELDS[name]}))")
    with pytest.raises(pickle.PickleError) as info:
        restore(cls, 1, filled)
    assert str(info.value) == message


# ---- context operations through the class's table ----------------------------------------------

SLOTS = {"_node_index": 8, "d_lookup": 12, "_pair_key": 14, "_tape_index": 16, "_next_id": 32}


def slot(name, restype, *argtypes):
    return vtable_fn(xotd.XOTDContext, SLOTS[name], restype, ctypes.py_object, *argtypes)


def test_context_operations():
    P, V, I = ctypes.py_object, ctypes.c_void_p, ctypes.c_int
    ctx = xotd.XOTDContext()
    ids = Ids(5)
    p = leaf(ids, 0, [1.0])
    ids.next = 9
    q = leaf(ids, 0, [1.0])
    assert slot("_pair_key", ctypes.c_uint64, P, P, I, I)(ctx, p, q, 1, 0) == (9 << 32) | 5
    assert slot("_pair_key", ctypes.c_uint64, P, P, I, I)(ctx, p, q, 0, 1) == (5 << 32) | 9
    assert slot("_node_index", I, P, I)(ctx, p, 0) == 0
    assert slot("_tape_index", ctypes.c_size_t, P, P, I, I)(ctx, p, q, 0, 1) == 2**64 - 1
    with pytest.raises(KeyError) as info:
        slot("d_lookup", ctypes.c_double, I, P)(ctx, 1, q)
    assert info.value.args[0] == "expected distance missing on side 1 for node 9"
    next_id = slot("_next_id", I)
    assert [next_id(ctx) for _ in range(3)] == [0, 1, 2]


def backward(entry, ctx, adj):
    fn = vtable_fn(type(entry), 0, None, ctypes.py_object, ctypes.py_object, ctypes.c_double)
    return fn(entry, ctx, adj)


@pytest.mark.parametrize("name, fields, error, message", [
    ("_XOTDSumSum", dict(n=1, m=1, w=[1.0], pi=[0.0], rho=[0.0], child_idx=[0]), ValueError,
     "child tape index beyond the tape"),
    ("_XOTDSumSum", dict(n=2**40, m=2**40), ValueError, "sizes too large"),
    ("_XOTDProdProd", dict(n=2**32, m=2**32), ValueError, "sizes too large"),
    # the metric takes an int, and 2**32 states would key the distance cache as 0 states
    ("_XOTDLeaf", dict(n=2**32, m=1, rows=[0], cols=[0], vals=[1.0], modes=[0]), ValueError,
     "dist_matrix takes at most 2147483647 states, got 4294967296"),
    ("_XOTDLeaf", dict(n=1, m=1, rows=[5], cols=[0], vals=[1.0], modes=[0]), ValueError,
     "plan state out of range"),
    ("_XOTDProdOther", dict(nc=1, d_p=[1.0], child_idx=[2**64 - 1], best_idx=3), ValueError,
     "chosen child out of range"),
    ("_XOTDProdProd", dict(n=1, m=0, d_p=[1.0], side_P=1), TypeError, "'NoneType' object is not subscriptable"),
    ("_XOTDProdProd", dict(n=2, m=0, d_p=[1.0, 2.0], side_P=1, p_children=[]), IndexError,
     "list index out of range"),
])
def test_restored_entries_are_checked_before_use(name, fields, error, message):
    """Entries may come from a pickle: a malformed one fails its backward, never reads astray."""
    cls = getattr(xotd, name)
    order = ENTRY_FIELDS[name].split(", ")
    defaults = cls().__reduce__()[1][2]
    state = tuple(fields.get(f, d) for f, d in zip(order, defaults))
    entry = getattr(xotd, "__pyx_unpickle_" + name)(cls, CHECKSUMS[name][0], state)
    ctx = xotd.XOTDContext()
    vtable_fn(xotd.XOTDContext, 7, ctypes.c_int, ctypes.py_object)(ctx)  # reset: gradient dicts
    with pytest.raises(error, match=message):
        backward(entry, ctx, 1.0)
    with pytest.raises(TypeError, match="Cannot convert"):
        backward(entry, GradBundle(), 1.0)
