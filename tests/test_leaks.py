"""Every query, run a few thousand times on the same inputs, on its success and its error paths:
the reference counts of its inputs come back unchanged and the process's memory stays flat; its
results are new objects, never views of its inputs or of each other."""
import gc
import os
import sys
import types

import numpy as np
import pytest

from circuits import (SANITIZED, all_assignments, compatible_circuit, compatible_pair, cyclic, nodes_of, propagated,
                      random_circuit)
from morvo._graph import CompiledCircuit
from morvo.circuit import Circuit
from morvo.eval import likelihood, log_likelihood, sample
from morvo.grad import compiled_mean_log_likelihood_and_grad, mean_log_likelihood_and_grad
from morvo.metrics import GroundMetric, PNormMetric
from morvo.nodes import CategoricalInputNode, ProductNode, SumNode
from morvo.queries.otd import otd_distance, otd_distance_and_grad
from morvo.queries.expectation import (exp_query, exp_query_and_grad, log_exp_query,
                                       log_exp_query_and_grad)
from morvo.queries.tnv import expected_squared_distance, expected_squared_distance_and_grad
from morvo.queries.xotd import xotd_coupling_circuit, xotd_crossterm, xotd_crossterm_and_grad
from morvo.solvers.assignment import solve_assignment

CALLS = 2000
DEEP_CALLS = 5  # each call recurses to the interpreter's depth limit first



class PyMetric(GroundMetric):
    """A ground metric written in Python: each call hands the query a new array."""

    def __init__(self):
        s = np.arange(4, dtype=float)
        self.gaps = np.abs(s[:, None] - s[None, :])

    def dist_matrix(self, var, k):
        return self.gaps[:k, :k] * (1.0 + var)

    def cross_dist_matrix(self, var_a, var_b, n, m):
        return self.gaps[:n, :m] * (1.0 + var_a + var_b)


class FailingMetric(GroundMetric):
    def dist_matrix(self, var, k):
        raise ArithmeticError("no distances today")

    def cross_dist_matrix(self, var_a, var_b, n, m):
        raise ArithmeticError("no costs today")


class Columns(dict):
    """var_to_col that fails for one variable."""

    def __getitem__(self, var):
        if var == 3:
            raise LookupError("variable 3 has no column")
        return super().__getitem__(var)


def unbalanced_sums():
    """Two sum nodes whose weight totals differ."""
    a, b = CategoricalInputNode(0, 0, [0.5, 0.5]), CategoricalInputNode(1, 0, [0.2, 0.8])
    return SumNode(2, [a, b], [0.5, 0.5]), SumNode(3, [b, a], [0.5, 0.7])


@pytest.fixture(scope="module")
def inputs():
    root, n_states = random_circuit(np.random.default_rng(5), n_vars=5, max_states=3, depth=3)
    data = all_assignments(n_states)[::19]  # 6 rows
    bad = data.copy()
    bad[2, 1] = -3
    twins = [CategoricalInputNode(0, 0, [0.3, 0.7]), CategoricalInputNode(0, 0, [0.2, 0.2, 0.6])]
    pq = compatible_pair(np.random.default_rng(2), n_vars=4)
    return types.SimpleNamespace(
        root=root, nodes=nodes_of(root), data=data, bad=bad,
        var_to_col={v: 4 - v for v in range(5)}, shuffled=np.ascontiguousarray(data[:, ::-1]),
        circuit=Circuit(root), compiled=CompiledCircuit(root), metric=PNormMetric(2.0, 0.5),
        py_metric=PyMetric(), failing=FailingMetric(), columns=Columns({0: 0, 1: 1, 2: 2}),
        seed=2**40 + 3, p=1.5, scale=0.25, cost=np.random.default_rng(0).random((6, 9)),
        nan_cost=np.array([[1.0, np.nan], [0.0, 2.0]]),
        unpropagated=ProductNode(7, [CategoricalInputNode(6, 0, [1.0])]),
        duplicate_ids=propagated(SumNode(9, twins, [0.5, 0.5])),
        cyclic=cyclic(), unbalanced=unbalanced_sums(),
        first=Circuit(compatible_circuit(1)), second=compatible_circuit(2, 100),
        compiled_pair=(CompiledCircuit(compatible_circuit(1)), CompiledCircuit(compatible_circuit(2, 100))),
        compiled_unbalanced=tuple(CompiledCircuit(r) for r in unbalanced_sums()),
        other=random_circuit(np.random.default_rng(6), n_vars=3, max_states=3, depth=2)[0],
        childless=ProductNode(11, []),
        pp=pq[0], pq=pq[1], cp=CompiledCircuit(pq[0]), cq=CompiledCircuit(pq[1]),
        misfit=propagated(ProductNode(7, [CategoricalInputNode(6, 0, [1.0, 0.0])])))


# (name, call, error): each call returns, or raises `error` every time. `watched` names the
# inputs whose reference counts are compared (every node of the circuit is watched as well).
QUERIES = [
    ("likelihood", lambda s: likelihood(s.root, s.shuffled, s.var_to_col), None),
    ("log_likelihood", lambda s: log_likelihood(s.root, s.data), None),
    ("likelihood one row", lambda s: likelihood(s.root, s.data[3]), None),
    ("sample", lambda s: sample(s.root, 8, s.seed), None),
    ("mean_log_likelihood_and_grad",
     lambda s: mean_log_likelihood_and_grad(s.root, s.shuffled, s.var_to_col), None),
    ("compiled_mean_log_likelihood_and_grad",
     lambda s: compiled_mean_log_likelihood_and_grad(s.compiled, s.shuffled, s.var_to_col), None),
    ("expected_squared_distance on a Circuit",
     lambda s: expected_squared_distance(s.circuit, s.p, s.scale), None),
    ("expected_squared_distance_and_grad on a Circuit",
     lambda s: expected_squared_distance_and_grad(s.circuit, metric=s.metric), None),
    ("expected_squared_distance_and_grad on a root, Python metric",
     lambda s: expected_squared_distance_and_grad(s.root, metric=s.py_metric), None),
    ("expected_squared_distance compiled",
     lambda s: expected_squared_distance(s.compiled, s.p, s.scale), None),
    ("expected_squared_distance_and_grad compiled",
     lambda s: expected_squared_distance_and_grad(s.compiled, metric=s.metric), None),
    ("otd_distance on Circuits", lambda s: otd_distance(s.first, s.second, s.p, s.scale), None),
    ("otd_distance_and_grad on roots, Python metric",
     lambda s: otd_distance_and_grad(s.first, s.second, metric=s.py_metric), None),
    ("otd_distance compiled", lambda s: otd_distance(*s.compiled_pair, s.p, s.scale), None),
    ("otd_distance_and_grad compiled, Python metric",
     lambda s: otd_distance_and_grad(*s.compiled_pair, metric=s.py_metric), None),
    *[(f"{fn.__name__} {path}", lambda s, fn=fn, a=a, b=b: fn(getattr(s, a), getattr(s, b)), None)
      for fn in (exp_query, exp_query_and_grad, log_exp_query, log_exp_query_and_grad)
      for path, a, b in (("object", "pp", "pq"), ("compiled", "cp", "cq"))],
    ("solve_assignment", lambda s: solve_assignment(s.cost), None),
    ("solve_assignment transposed", lambda s: solve_assignment(s.cost.T), None),
    ("xotd_crossterm", lambda s: xotd_crossterm(s.circuit, s.other, s.p, 2.0, s.scale), None),
    ("xotd_crossterm_and_grad, Python metric",
     lambda s: xotd_crossterm_and_grad(s.other, s.root, metric2=s.py_metric), None),
    ("xotd_coupling_circuit", lambda s: xotd_coupling_circuit(s.root, s.other, metric1=s.metric), None),
    ("xotd_crossterm compiled", lambda s: xotd_crossterm(*s.compiled_pair, s.p, 2.0, s.scale), None),
    ("xotd_crossterm_and_grad compiled, Python metric",
     lambda s: xotd_crossterm_and_grad(*s.compiled_pair, metric2=s.py_metric), None),
    ("CompiledCircuit of a Circuit", lambda s: CompiledCircuit(s.circuit), None),
    ("CompiledCircuit of a root", lambda s: CompiledCircuit(s.root), None),
    ("propagate_scope", lambda s: s.root.propagate_scope(), None),
    ("Circuit.propagate_scope", lambda s: s.circuit.propagate_scope(), None),
    # error paths
    ("likelihood, negative state", lambda s: likelihood(s.root, s.bad), ValueError),
    ("log_likelihood, var_to_col raising", lambda s: log_likelihood(s.root, s.data, s.columns),
     LookupError),
    ("likelihood, empty scope", lambda s: likelihood(s.unpropagated, s.data), ValueError),
    ("sample, negative count", lambda s: sample(s.root, -1, s.seed), ValueError),
    ("sample, seed of a wrong type", lambda s: sample(s.root, 2, s.cost), TypeError),
    ("mean_log_likelihood_and_grad, negative state",
     lambda s: mean_log_likelihood_and_grad(s.root, s.bad), ValueError),
    ("mean_log_likelihood_and_grad, var_to_col raising",
     lambda s: mean_log_likelihood_and_grad(s.root, s.data, s.columns), LookupError),
    ("mean_log_likelihood_and_grad, ids shared by two leaves of different sizes",
     lambda s: mean_log_likelihood_and_grad(s.duplicate_ids, [[1]]), ValueError),
    ("compiled_mean_log_likelihood_and_grad, negative state",
     lambda s: compiled_mean_log_likelihood_and_grad(s.compiled, s.bad), ValueError),
    ("compiled_mean_log_likelihood_and_grad, var_to_col raising",
     lambda s: compiled_mean_log_likelihood_and_grad(s.compiled, s.data, s.columns), LookupError),
    ("compiled_mean_log_likelihood_and_grad, no rows",
     lambda s: compiled_mean_log_likelihood_and_grad(s.compiled, s.data[:0]), ValueError),
    ("expected_squared_distance_and_grad, metric raising",
     lambda s: expected_squared_distance_and_grad(s.circuit, metric=s.failing), ArithmeticError),
    ("expected_squared_distance compiled, metric raising",
     lambda s: expected_squared_distance(s.compiled, metric=s.failing), ArithmeticError),
    ("expected_squared_distance, metric of a wrong type",
     lambda s: expected_squared_distance(s.circuit, metric=s.cost), TypeError),
    ("otd_distance_and_grad, metric raising",
     lambda s: otd_distance_and_grad(s.first, s.second, metric=s.failing), ArithmeticError),
    ("otd_distance_and_grad compiled, metric raising",
     lambda s: otd_distance_and_grad(*s.compiled_pair, metric=s.failing), ArithmeticError),
    ("otd_distance_and_grad, unbalanced weights",
     lambda s: otd_distance_and_grad(*s.unbalanced), ValueError),
    ("otd_distance_and_grad compiled, unbalanced weights",
     lambda s: otd_distance_and_grad(*s.compiled_unbalanced), ValueError),
    ("otd_distance, incompatible circuits",
     lambda s: otd_distance(s.first, s.unbalanced[0]), ValueError),
    ("otd_distance compiled, incompatible circuits",
     lambda s: otd_distance(s.compiled_pair[0], s.compiled_unbalanced[0]), ValueError),
    ("otd_distance, mixed operands", lambda s: otd_distance(s.compiled, s.root), TypeError),
    ("xotd_crossterm_and_grad, metric raising",
     lambda s: xotd_crossterm_and_grad(s.root, s.other, metric2=s.failing), ArithmeticError),
    ("xotd_coupling_circuit, metric raising",
     lambda s: xotd_coupling_circuit(s.root, s.other, metric1=s.failing), ArithmeticError),
    ("xotd_crossterm, metric of a wrong type",
     lambda s: xotd_crossterm(s.root, s.other, metric1=s.cost), TypeError),
    ("xotd_crossterm_and_grad, product without children",
     lambda s: xotd_crossterm_and_grad(s.unpropagated.children[0], s.childless), ValueError),
    ("xotd_coupling_circuit, product without children",
     lambda s: xotd_coupling_circuit(s.childless, s.unpropagated.children[0]), ValueError),
    ("xotd_crossterm_and_grad compiled, metric raising",
     lambda s: xotd_crossterm_and_grad(*s.compiled_pair, metric2=s.failing), ArithmeticError),
    ("xotd_crossterm compiled, metric raising",
     lambda s: xotd_crossterm(*s.compiled_pair, metric1=s.failing), ArithmeticError),
    ("exp_query_and_grad, incompatible", lambda s: exp_query_and_grad(s.pp, s.misfit), ValueError),
    ("log_exp_query_and_grad compiled, incompatible",
     lambda s: log_exp_query_and_grad(s.cp, CompiledCircuit(s.misfit)), ValueError),
    ("log_exp_query, mixed operands", lambda s: log_exp_query(s.pp, s.cq), TypeError),
    ("solve_assignment, NaN cost", lambda s: solve_assignment(s.nan_cost), ValueError),
    ("solve_assignment, 1-D cost", lambda s: solve_assignment(s.cost[0]), IndexError),
    ("CompiledCircuit, ids shared", lambda s: CompiledCircuit(s.duplicate_ids), ValueError),
    ("CompiledCircuit, cycle", lambda s: CompiledCircuit(s.cyclic), ValueError),
    ("propagate_scope, cycle", lambda s: s.cyclic.propagate_scope(), ValueError),
]

DEEP = [
    ("likelihood, cycle", lambda s: likelihood(s.cyclic, [0]), RecursionError),
    ("sample, cycle", lambda s: sample(s.cyclic, 1, s.seed), RecursionError),
    ("mean_log_likelihood_and_grad, cycle",
     lambda s: mean_log_likelihood_and_grad(s.cyclic, [[0]]), RecursionError),
    ("expected_squared_distance_and_grad, cycle",
     lambda s: expected_squared_distance_and_grad(s.cyclic), RecursionError),
    ("otd_distance_and_grad, cycle", lambda s: otd_distance_and_grad(s.cyclic, s.cyclic), RecursionError),
    ("xotd_crossterm, cycle", lambda s: xotd_crossterm(s.root, s.cyclic), RecursionError),
    ("xotd_crossterm_and_grad, cycle", lambda s: xotd_crossterm_and_grad(s.cyclic, s.root), RecursionError),
    ("log_exp_query_and_grad, cycle", lambda s: log_exp_query_and_grad(s.cyclic, s.cyclic),
     RecursionError),
]


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def call_once(call, s, error):
    if error is None:
        call(s)
        return
    try:
        call(s)
    except error:
        return
    raise AssertionError(f"no {error.__name__} raised")


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def watched(s):
    return [s.root, *s.nodes, s.data, s.bad, s.shuffled, s.var_to_col, s.circuit, s.compiled,
            s.metric, s.py_metric, s.failing, s.columns, s.seed, s.p, s.scale, s.cost, s.nan_cost,
            s.unpropagated, s.duplicate_ids, s.cyclic, *s.cyclic.children, *s.unbalanced,
            *s.compiled_unbalanced, s.first, *nodes_of(s.second), *s.compiled_pair, s.other,
            s.childless, s.pp, s.pq, s.cp, s.cq, *nodes_of(s.pp), *nodes_of(s.pq), s.misfit]


def assert_flat(call, s, error, calls):
    for _ in range(calls // 10 + 1):  # first calls fill caches (imports, names, free lists)
        call_once(call, s, error)
    gc.collect()
    objects = watched(s)
    refs = refcounts(objects)
    memory, growth = rss(), []
    for _ in range(2):
        blocks = sys.getallocatedblocks()
        for _ in range(calls // 2):
            call_once(call, s, error)
        gc.collect()
        growth.append(sys.getallocatedblocks() - blocks)
    after = refcounts(objects)
    assert after == refs, [(o, a - b) for o, a, b in zip(objects, after, refs) if a != b]
    # A leak of one object per call grows both halves by calls / 2 blocks at least; the
    # interpreter's own caches may grow one of them now and then.
    assert min(growth) < calls // 8 + 32, growth
    if not SANITIZED:
        assert rss() - memory < 4 << 20


@pytest.mark.parametrize("name, call, error", QUERIES, ids=[q[0] for q in QUERIES])
def test_repeated_calls_leak_nothing(inputs, name, call, error):
    assert_flat(call, inputs, error, CALLS)


@pytest.mark.parametrize("name, call, error", DEEP, ids=[q[0] for q in DEEP])
def test_recursion_errors_leak_nothing(inputs, name, call, error):
    assert_flat(call, inputs, error, DEEP_CALLS)


# ---- results are new objects ------------------------------------------------------------------

def arrays_of(bundle):
    return [*bundle.sum_grads.values(), *bundle.cat_grads.values()]


def assert_independent(first, second, inputs):
    """No array of `first` is an input or shares memory with an input or with `second`."""
    for a in first:
        assert isinstance(a, np.ndarray)
        for other in [*second, *inputs]:
            assert a is not other and not np.shares_memory(a, other)


def compiled_arrays(g):
    return [g.weights, g.log_weights, g.probs, g.log_probs, g.children, g.kind]


@pytest.mark.parametrize("query", [
    lambda s: (likelihood(s.root, s.data),),
    lambda s: (log_likelihood(s.root, s.shuffled, s.var_to_col),),
    lambda s: (sample(s.root, 4, 1),),
    lambda s: solve_assignment(s.cost),
    lambda s: solve_assignment(s.cost.T),
], ids=["likelihood", "log_likelihood", "sample", "solve_assignment", "solve_assignment T"])
def test_result_arrays_are_new(inputs, query):
    first, second = query(inputs), query(inputs)
    assert_independent(first, second, [inputs.data, inputs.shuffled, inputs.cost])
    for a in first:
        a[...] = 0  # the caller owns the result: writing to it changes nothing else
    assert [b.tolist() for b in query(inputs)] == [b.tolist() for b in second]


@pytest.mark.parametrize("query", [
    lambda s: mean_log_likelihood_and_grad(s.root, s.data),
    lambda s: compiled_mean_log_likelihood_and_grad(s.compiled, s.data),
    lambda s: expected_squared_distance_and_grad(s.circuit, metric=s.metric),
    lambda s: expected_squared_distance_and_grad(s.compiled, metric=s.metric),
    lambda s: otd_distance_and_grad(s.first, s.second, metric=s.metric),
    lambda s: otd_distance_and_grad(*s.compiled_pair, metric=s.metric),
    lambda s: exp_query_and_grad(s.pp, s.pq)[:2],
    lambda s: log_exp_query_and_grad(s.cp, s.cq)[::2],
], ids=["object ll", "compiled ll", "object tnv", "compiled tnv", "object otd", "compiled otd", "object exp",
        "compiled log exp"])
def test_bundles_are_fresh_per_call(inputs, query):
    (v1, b1), (v2, b2) = query(inputs), query(inputs)
    assert b1 is not b2 and v1 == v2 == b1.value
    assert b1.sum_grads is not b2.sum_grads and b1.cat_grads is not b2.cat_grads
    assert b1.sum_grads.keys() == b2.sum_grads.keys() and b1.cat_grads
    assert_independent(arrays_of(b1), arrays_of(b2), [inputs.data, *compiled_arrays(inputs.compiled)])
    for a in arrays_of(b1):
        a += 1.0
    b1.sum_grads.clear()
    v3, b3 = query(inputs)
    assert v3 == v2
    for d2, d3 in ((b2.sum_grads, b3.sum_grads), (b2.cat_grads, b3.cat_grads)):
        assert d2.keys() == d3.keys()
        assert all(np.array_equal(d2[k], d3[k]) for k in d2)
