"""Eight threads run the compiled queries (whose kernels release the interpreter lock) together
with object-graph queries and the assignment solver on the same shared circuits, data and
metrics: every result equals the single-thread result exactly."""
import sys
import threading

import numpy as np
import pytest

from circuits import compatible_circuit, compatible_pair, nodes_of, plain, random_circuit
from morvo._graph import CompiledCircuit
from morvo.circuit import Circuit
from morvo.eval import log_likelihood, sample
from morvo.grad import compiled_mean_log_likelihood_and_grad, mean_log_likelihood_and_grad
from morvo.metrics import GroundMetric, PNormMetric
from morvo.queries.otd import otd_distance, otd_distance_and_grad
from morvo.queries.expectation import (exp_query, exp_query_and_grad, log_exp_query,
                                       log_exp_query_and_grad)
from morvo.queries.tnv import expected_squared_distance, expected_squared_distance_and_grad
from morvo.queries.xotd import xotd_coupling_circuit, xotd_crossterm, xotd_crossterm_and_grad
from morvo.solvers.assignment import solve_assignment

THREADS = 8
ROUNDS = 2


class SquaredGap(GroundMetric):
    """A metric written in Python, so its calls take the interpreter lock mid-query."""

    def dist_matrix(self, var, k):
        return self.cross_dist_matrix(var, var, k, k)

    def cross_dist_matrix(self, var_a, var_b, n, m):
        return (np.arange(n, dtype=float)[:, None] - np.arange(m)[None, :]) ** 2


@pytest.fixture(scope="module")
def queries():
    rng = np.random.default_rng(11)
    root, n_states = random_circuit(rng, n_vars=16, max_states=4, depth=6, n_children=3)
    data = np.stack([rng.integers(0, k, size=1500) for k in n_states], axis=1).astype(np.int32)
    circuit, compiled = Circuit(root), CompiledCircuit(root)
    metric, py_metric = PNormMetric(1.5, 0.5), SquaredGap()
    cost = rng.random((60, 90))
    columns = {v: v for v in range(len(n_states))}
    first, second = (compatible_circuit(seed, 1000 * seed, n_vars=8, depth=3) for seed in (1, 2))
    flat_pair = CompiledCircuit(first), CompiledCircuit(second)
    small1, _ = random_circuit(rng, n_vars=5, max_states=3, depth=3)
    small2, _ = random_circuit(rng, n_vars=4, max_states=3, depth=3)
    p, q, _ = compatible_pair(rng, n_vars=10, max_states=4, leaf_kinds=["categorical", "bernoulli"])
    cp, cq = CompiledCircuit(p), CompiledCircuit(q)
    return [
        lambda: otd_distance_and_grad(*flat_pair, metric=metric),
        lambda: otd_distance_and_grad(*flat_pair, metric=py_metric),
        lambda: otd_distance(*flat_pair, 2.0, 0.25),
        lambda: otd_distance_and_grad(Circuit(first), second, metric=metric),
        lambda: xotd_crossterm(small1, small2, metric2=py_metric),
        lambda: xotd_crossterm_and_grad(small2, Circuit(small1), metric1=metric, metric2=py_metric),
        lambda: [n.id for n in nodes_of(xotd_coupling_circuit(small1, small2).root)],
        lambda: xotd_crossterm_and_grad(CompiledCircuit(small2), CompiledCircuit(small1), metric2=py_metric),
        lambda: xotd_crossterm(*flat_pair, metric1=metric),
        lambda: compiled_mean_log_likelihood_and_grad(compiled, data),
        lambda: compiled_mean_log_likelihood_and_grad(compiled, data[::3], columns),
        lambda: expected_squared_distance_and_grad(compiled, metric=metric),
        lambda: expected_squared_distance_and_grad(compiled, metric=py_metric),
        lambda: expected_squared_distance(compiled, 2.0, 0.25),
        lambda: mean_log_likelihood_and_grad(root, data[:20]),
        lambda: log_likelihood(root, data[:60], columns),
        lambda: expected_squared_distance_and_grad(circuit, metric=metric),
        lambda: sample(root, 50, 12345),
        lambda: solve_assignment(cost),
        lambda: exp_query_and_grad(cp, cq),
        lambda: log_exp_query_and_grad(cq, cq),
        lambda: exp_query(cp, cp),
        lambda: log_exp_query(cp, cq),
        lambda: exp_query_and_grad(p, q),
        lambda: log_exp_query_and_grad(Circuit(q), q),
    ]


def test_threads_give_the_single_thread_results(queries):
    expected = [plain(q()) for q in queries]
    results = [[] for _ in range(THREADS)]
    failures = []
    start = threading.Barrier(THREADS)

    def work(t):
        try:
            start.wait()
            for r in range(ROUNDS):
                for i in range(len(queries)):  # each thread in its own order
                    k = (i + t + r) % len(queries)
                    results[t].append((k, plain(queries[k]())))
        except BaseException as e:  # noqa: BLE001: reported by the main thread
            failures.append(e)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # hand the lock over often while the threads hold it
    try:
        threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(interval)
    assert not failures, failures
    for per_thread in results:
        assert len(per_thread) == ROUNDS * len(queries)
        for k, got in per_thread:
            assert got == expected[k], k


def expectation_pair(n_vars):
    return compatible_pair(np.random.default_rng(3), n_vars=n_vars)[:2]


def transport_pair(n_vars):
    return [compatible_circuit(s, start=1000 * s, n_vars=n_vars, depth=n_vars // 2) for s in (1, 2)]


@pytest.mark.parametrize("query, operands", [
    (exp_query_and_grad, expectation_pair), (log_exp_query_and_grad, expectation_pair),
    (otd_distance_and_grad, transport_pair), (xotd_crossterm_and_grad, transport_pair)],
    ids=lambda x: getattr(x, "__name__", ""))
def test_a_thread_after_a_larger_query_gives_fresh_results(query, operands):
    """A compiled query takes over the emptied buffers of its thread's last query: after a larger
    tape, whose pair map a small query then fills a few slots of, each result equals the same
    query's on a fresh thread."""
    small, large = ([CompiledCircuit(c) for c in operands(n)] for n in (2, 8))

    def on_fresh_thread(calls):
        results = []
        thread = threading.Thread(target=lambda: results.extend(plain(query(*c)) for c in calls))
        thread.start()
        thread.join()
        assert len(results) == len(calls), "a query failed"
        return results

    fresh_small, fresh_large = on_fresh_thread([small]), on_fresh_thread([large])
    assert on_fresh_thread([large, small, small, large, small]) == (
        fresh_large + fresh_small * 2 + fresh_large + fresh_small)
