"""morvo.queries.tnv: expected squared distance of one circuit, and its gradient, on both paths."""
import itertools
import math
import pickle
import re
import traceback

import numpy as np
import pytest

from circuits import CIRCUIT_IMPORT_MSG, Ids, nodes_of, random_circuit, rebuild
import morvo.circuit
from morvo._graph import CompiledCircuit
from morvo.circuit import Circuit
from morvo.grad import GradBundle
from morvo.metrics import GroundMetric, PNormMetric
from morvo.nodes import (BernoulliInputNode, CategoricalInputNode, CircuitNode, ProductNode,
                         SumNode)
from morvo.queries import tnv

ESD = tnv.expected_squared_distance
ESD_GRAD = tnv.expected_squared_distance_and_grad


def pnorm(metric_p=1.0, scale_factor=1.0):
    """dist(var, K) of PNormMetric, written out."""
    def dist(var, k):
        s = np.arange(k)
        return scale_factor * np.abs(s[:, None] - s[None, :]).astype(float) ** metric_p
    return dist


def moments(root, dist):
    """(E[d], E[d^2]) at every node id, by the recursion over the node objects."""
    memo = {}

    def go(n):
        if n.id in memo:
            return memo[n.id]
        if n.kind == 2:
            p = np.asarray(n.probs)
            d = dist(n.var, len(p))
            m = (p @ d @ p, p @ (d * d) @ p)
        else:
            kids = [go(c) for c in n.children]
            if n.kind == 0:
                m = (sum(w * k[0] for w, k in zip(n.weights, kids)),
                     sum(w * k[1] for w, k in zip(n.weights, kids)))
            else:
                s = sum(k[0] for k in kids)
                m = (s, s * s + sum(k[1] for k in kids) - sum(k[0] ** 2 for k in kids))
        memo[n.id] = m
        return m

    go(root)
    return memo


def brute_force(leaves, dist):
    """E[d(X, X')^2] for independent leaves on distinct variables, over all pairs of draws."""
    mats = [dist(leaf.var, len(leaf.probs)) for leaf in leaves]
    states = list(itertools.product(*[range(len(leaf.probs)) for leaf in leaves]))
    prob = {x: math.prod(leaf.probs[s] for leaf, s in zip(leaves, x)) for x in states}
    return sum(prob[x] * prob[y] * sum(m[a, b] for m, a, b in zip(mats, x, y)) ** 2
               for x in states for y in states)


def both_paths(root, fn=ESD, **kw):
    return fn(Circuit(root), **kw), fn(CompiledCircuit(root), **kw)


def leaf(ids, var, probs):
    return CategoricalInputNode(ids(), var, list(probs))


def shared_circuit(seed):
    root, _ = random_circuit(np.random.default_rng(seed), n_vars=4, max_states=3, depth=3)
    return root


@pytest.fixture
def two_leaves():
    ids = Ids()
    return leaf(ids, 0, [0.2, 0.5, 0.3]), leaf(ids, 1, [0.6, 0.4])


# ---- values ------------------------------------------------------------------------------------

@pytest.mark.parametrize("metric_p, scale_factor", [(1.0, 1.0), (2.0, 0.5), (1.5, 3.0)])
def test_leaf_and_product_of_leaves_match_brute_force(two_leaves, metric_p, scale_factor):
    a, b = two_leaves
    c = leaf(Ids(10), 2, [0.1, 0.2, 0.3, 0.4])
    for leaves in ([a], [a, b], [a, b, c]):
        root = leaves[0] if len(leaves) == 1 else ProductNode(99, leaves)
        expected = brute_force(leaves, pnorm(metric_p, scale_factor))
        for value in both_paths(root, metric_p=metric_p, scale_factor=scale_factor):
            assert value == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("seed", range(4))
def test_random_circuits_follow_the_recursion_on_both_paths(seed):
    root = shared_circuit(seed)
    expected = moments(root, pnorm(1.5, 0.7))[root.id][1]
    obj, flat = both_paths(root, metric_p=1.5, scale_factor=0.7)
    assert obj == pytest.approx(expected, rel=1e-12)
    assert flat == pytest.approx(obj, rel=1e-12)
    g_obj, g_flat = both_paths(root, ESD_GRAD, metric_p=1.5, scale_factor=0.7)
    assert g_obj[0] == obj and g_flat[0] == flat
    assert g_obj[1].value == obj and g_flat[1].value == flat
    for name in ("sum_grads", "cat_grads"):
        a, b = getattr(g_obj[1], name), getattr(g_flat[1], name)
        assert a.keys() == b.keys()  # no zero weights: every node is reached on both paths
        for k in a:
            assert a[k].dtype == np.float64 and a[k].ndim == 1
            np.testing.assert_allclose(a[k], b[k], rtol=1e-12, atol=1e-14)


def test_root_given_as_node_or_circuit_and_empty_internal_nodes():
    root = shared_circuit(7)
    assert ESD(root) == ESD(Circuit(root))
    for empty in (SumNode(0, [], []), ProductNode(0, [])):
        assert both_paths(empty) == (0.0, 0.0)
    value, bundle = ESD_GRAD(SumNode(0, [], []))
    assert (value, bundle.cat_grads) == (0.0, {}) and bundle.sum_grads[0].shape == (0,)


# ---- gradients ---------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(3))
def test_gradients_match_finite_differences(seed):
    root = shared_circuit(seed)
    _, bundle = ESD_GRAD(root, metric_p=1.5)
    h = 1e-6
    for grads in (bundle.sum_grads, bundle.cat_grads):
        for node_id, g in grads.items():
            for i in range(len(g)):
                up = ESD(rebuild(root, node_id, {i: h}), metric_p=1.5)
                down = ESD(rebuild(root, node_id, {i: -h}), metric_p=1.5)
                assert g[i] == pytest.approx((up - down) / (2 * h), rel=1e-6, abs=1e-8)


def test_leaf_gradient_formulas(two_leaves):
    a, b = two_leaves
    pa, pb = np.asarray(a.probs), np.asarray(b.probs)
    da, db = pnorm()(0, 3), pnorm()(1, 2)
    mu_a, mu_b = pa @ da @ pa, pb @ db @ pb
    for _, bundle in both_paths(a, ESD_GRAD):
        assert bundle.sum_grads == {}
        np.testing.assert_allclose(bundle.cat_grads[a.id], 2 * (da * da) @ pa, rtol=1e-13)
    # In a product each leaf sees adjoints (2 mu_other, 1).
    for _, bundle in both_paths(ProductNode(9, [a, b]), ESD_GRAD):
        assert bundle.sum_grads == {}
        np.testing.assert_allclose(bundle.cat_grads[a.id], 4 * mu_b * da @ pa + 2 * (da * da) @ pa)
        np.testing.assert_allclose(bundle.cat_grads[b.id], 4 * mu_a * db @ pb + 2 * (db * db) @ pb)


def test_which_nodes_get_arrays_on_each_path():
    ids = Ids()
    kept, dropped, other = leaf(ids, 0, [0.5, 0.5]), leaf(ids, 0, [0.1, 0.9]), leaf(ids, 1, [1, 0])
    below_dropped = SumNode(ids(), [dropped], [1.0])
    mix = SumNode(ids(), [kept, below_dropped], [1.0, 0.0])
    root = ProductNode(ids(), [mix, other])
    _, obj = ESD_GRAD(Circuit(root))
    _, flat = ESD_GRAD(CompiledCircuit(root))
    # Object graph: only nodes reached with a nonzero adjoint pair; never product nodes.
    assert set(obj.sum_grads) == {mix.id}
    assert set(obj.cat_grads) == {kept.id, other.id}
    # Compiled: every sum and input node, zeros where nothing arrived.
    assert set(flat.sum_grads) == {mix.id, below_dropped.id}
    assert set(flat.cat_grads) == {kept.id, dropped.id, other.id}
    assert not flat.sum_grads[below_dropped.id].any() and not flat.cat_grads[dropped.id].any()
    for name in ("sum_grads", "cat_grads"):
        for k, g in getattr(obj, name).items():
            np.testing.assert_allclose(g, getattr(flat, name)[k], rtol=1e-13)
    # The zero-weight child's entry still holds its mu * a + nu * b.
    assert obj.sum_grads[mix.id][1] > 0


# ---- metrics -----------------------------------------------------------------------------------

class Skewed(GroundMetric):
    """A non-symmetric metric written in Python; records its calls."""

    def __init__(self, fail_on=None):
        self.calls, self.fail_on = [], fail_on

    def dist_matrix(self, var, K):
        self.calls.append(var)
        if var == self.fail_on:
            raise KeyError(f"no distances for {var}")
        s = np.arange(K)
        return (var + 1.0) * np.abs(s[:, None] - s[None, :]) + np.triu(np.ones((K, K)), 1)

    def dist(self, var, k):
        return self.dist_matrix(var, k)


def test_python_metric_subclass_on_both_paths(two_leaves):
    root = shared_circuit(3)
    metric = Skewed()
    expected = moments(root, metric.dist)[root.id][1]
    obj, flat = both_paths(root, metric=metric, metric_p=9.0, scale_factor=9.0)
    assert obj == pytest.approx(expected, rel=1e-12) and flat == pytest.approx(obj, rel=1e-12)
    # Each leaf's matrix is asked for once per query on either path.
    metric.calls.clear()
    ESD(Circuit(root), metric=metric)
    assert len(metric.calls) == sum(n.kind == 2 for n in nodes_of(root))
    # Leaf gradients take row sums of the matrix, not column sums, when it is not symmetric.
    a, _ = two_leaves
    d, p = metric.dist(0, 3), np.asarray(a.probs)
    for _, bundle in both_paths(a, ESD_GRAD, metric=metric):
        np.testing.assert_allclose(bundle.cat_grads[a.id], 2 * (d * d) @ p, rtol=1e-13)


@pytest.mark.parametrize("fn", [ESD, ESD_GRAD])
@pytest.mark.parametrize("as_operand", [Circuit, CompiledCircuit], ids=["object", "compiled"])
def test_a_failing_metric_fails_the_query(two_leaves, fn, as_operand):
    a, b = two_leaves
    c = leaf(Ids(10), 2, [0.5, 0.5])
    metric = Skewed(fail_on=1)
    with pytest.raises(KeyError, match="no distances for 1"):
        fn(as_operand(ProductNode(9, [a, b, c])), metric=metric)
    assert metric.calls == [0, 1]  # stopped at once: variable 2 was never asked for


@pytest.mark.parametrize("as_operand", [Circuit, CompiledCircuit], ids=["object", "compiled"])
def test_a_metric_returning_the_wrong_shape_is_a_value_error(two_leaves, as_operand):
    class Flat(GroundMetric):
        def dist_matrix(self, var, K):
            return np.zeros(K)

    with pytest.raises(ValueError, match="dist_matrix must return"):
        ESD_GRAD(as_operand(two_leaves[0]), metric=Flat())


def test_metric_defaults_and_precedence(two_leaves):
    root = ProductNode(9, list(two_leaves))
    assert ESD(root) == ESD(root, 1.0, 1.0, None) == ESD(root, metric=PNormMetric(1.0, 1.0))
    built = ESD(root, 2.0, 0.5)
    assert built == ESD(root, metric=PNormMetric(2.0, 0.5)) != ESD(root)
    # A given metric makes metric_p and scale_factor irrelevant.
    assert ESD(root, 7.0, 3.0, PNormMetric(2.0, 0.5)) == built
    assert ESD(circuit=root, scale_factor=0.5, metric_p=2) == built


# ---- errors ------------------------------------------------------------------------------------

@pytest.mark.parametrize("fn", [ESD, ESD_GRAD])
def test_argument_errors(fn, two_leaves):
    name = fn.__name__
    root = two_leaves[0]
    cases = [
        ((), {}, f"{name}() takes at least 1 positional argument (0 given)"),
        ((root, 1.0, 1.0, None, 5), {}, f"{name}() takes at most 4 positional arguments (5 given)"),
        ((root,), {"p": 1}, f"{name}() got an unexpected keyword argument 'p'"),
        ((root, 1.0), {"metric_p": 1.0}, f"{name}() got multiple values for keyword argument 'metric_p'"),
        ((root, "x"), {}, "must be real number, not str"),
        ((42,), {}, "expected a Circuit or CircuitNode"),
        (("circuit",), {}, "expected a Circuit or CircuitNode"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
            fn(*args, **kwargs)


@pytest.mark.parametrize("fn", [ESD, ESD_GRAD])
@pytest.mark.parametrize("operand", [42, None, "compiled"])
def test_metric_is_checked_before_the_operand(fn, operand, two_leaves):
    if operand == "compiled":
        operand = CompiledCircuit(two_leaves[0])
    with pytest.raises(TypeError, match="^Cannot convert str to morvo.metrics.GroundMetric$"):
        fn(operand, metric="metric")


@pytest.mark.parametrize("fn", [ESD, ESD_GRAD])
def test_circuit_is_imported_by_object_graph_queries_only(fn, two_leaves, monkeypatch):
    monkeypatch.delattr(morvo.circuit, "Circuit")
    fn(CompiledCircuit(two_leaves[0]))
    with pytest.raises(ImportError, match=CIRCUIT_IMPORT_MSG):
        fn(two_leaves[0])


class RootlessCircuit(Circuit):
    root = None

    def __init__(self):
        pass


@pytest.mark.parametrize("fn", [ESD, ESD_GRAD])
def test_bad_nodes_are_type_errors(fn):
    with pytest.raises(TypeError, match="^Circuit.root must be a CircuitNode, got NoneType$"):
        fn(RootlessCircuit())
    for kind in (5, -1):
        bare = CircuitNode(3, kind)
        for root in (bare, SumNode(4, [bare], [1.0]), ProductNode(4, [bare])):
            with pytest.raises(TypeError, match="^unsupported node type: CircuitNode$"):
                fn(root)


def test_deep_graph_raises_recursion_error():
    node = BernoulliInputNode(0, 0, 0.5)
    for i in range(1, 50_000):
        node = ProductNode(i, [node])
    with pytest.raises(RecursionError):
        ESD(node)


# A node made by __new__ sits in the graph (a leaf without states, a sum without children) until
# its one initialisation, which a Python metric may run in the middle of the query. Each builder
# returns the root and that initialisation.
def leaf_initialised_late():
    a = CategoricalInputNode.__new__(CategoricalInputNode)
    root = SumNode(2, [a, CategoricalInputNode(1, 1, [.5, .5])], [.5, .5])
    return root, lambda: CategoricalInputNode.__init__(a, 0, 0, [.1] * 9)


def sum_initialised_late():
    inner = SumNode.__new__(SumNode)  # id 0
    b = CategoricalInputNode(1, 1, [.5, .5])
    root = SumNode(2, [CategoricalInputNode(4, 0, [.5, .5]), inner, b], [.3, .3, .4])
    return root, lambda: SumNode.__init__(inner, 0, [b, CategoricalInputNode(5, 0, [1])], [.5, .5])


@pytest.mark.parametrize("build, message", [(leaf_initialised_late, "the states of leaf 0 changed during the query"),
                                            (sum_initialised_late, "node 5 changed during the query")])
def test_a_metric_completing_the_circuit_mid_query_is_refused(build, message):
    root, initialise = build()

    class Completing(GroundMetric):
        def dist_matrix(self, var, K):
            if var == 1:  # after the other nodes were evaluated, before the reverse pass
                initialise()
            return pnorm()(var, K)

    with pytest.raises(ValueError, match=f"^{message}$"):
        ESD_GRAD(root, metric=Completing())


def test_nested_duplicate_ids_are_refused_not_written_out_of_bounds():
    ids = Ids()
    inner = SumNode(7, [leaf(ids, 0, [1, 0]), leaf(ids, 0, [0, 1]), leaf(ids, 0, [.5, .5])],
                    [.2, .3, .5])
    outer = SumNode(7, [inner, leaf(ids, 0, [.3, .7])], [.5, .5])
    with pytest.raises(ValueError, match="node ids must be unique"):
        ESD_GRAD(outer)


# ---- the module --------------------------------------------------------------------------------

def test_module_surface():
    assert tnv.__doc__.startswith("Expected squared distance E[d(X, X')^2] for a single circuit.\n")
    args = "(circuit, double metric_p=1.0, double scale_factor=1.0, metric=None)"
    assert ESD.__doc__.splitlines()[0] == f"expected_squared_distance{args} -> double"
    assert ESD_GRAD.__doc__.splitlines()[0] == f"expected_squared_distance_and_grad{args} -> tuple"
    assert tnv.np is np
    assert isinstance(ESD_GRAD(BernoulliInputNode(0, 0, 0.3))[1], GradBundle)
    assert "__pyx_vtable__" in tnv._TNVContext.__dict__
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        pickle.dumps(tnv._TNVContext(1, x=2))


def test_native_functions_show_in_tracebacks():
    """A failing metric carries a frame for every native function the query passed through."""
    class Failing(GroundMetric):
        def dist_matrix(self, var, K):
            raise KeyError(var)

    root = SumNode(2, [ProductNode(3, [BernoulliInputNode(0, 0, 0.5)])], [1.0])
    root.propagate_scope()

    def frames(fn, circuit):
        with pytest.raises(KeyError) as info:
            fn(circuit, metric=Failing())
        return [f.name.removeprefix("morvo.queries.tnv.")
                for f in traceback.extract_tb(info.value.__traceback__) if f.name.startswith("morvo.")]

    walk = ["_TNVContext._forward"] * 3 + ["_TNVContext._dist"]
    assert frames(ESD, root) == ["expected_squared_distance", "_TNVContext.solve"] + walk
    assert frames(ESD_GRAD, root) == ["expected_squared_distance_and_grad", "_TNVContext.solve_with_grad"] + walk
    assert frames(ESD_GRAD, CompiledCircuit(root)) == [
        "expected_squared_distance_and_grad", "_flat_tnv_solve_with_grad", "_build_dist_pool"]
