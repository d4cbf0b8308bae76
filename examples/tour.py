"""A tour of morvo's queries on one small circuit.

Run with `make demo`.
"""
import numpy as np

from morvo.circuit import Circuit
from morvo.nodes import BernoulliInputNode, CategoricalInputNode, ProductNode, SumNode


def build_circuit():
    """A mixture of two product distributions over X0 (3 states) and X1 (2 states)."""
    a = ProductNode(1, [CategoricalInputNode(2, 0, [0.7, 0.2, 0.1]), BernoulliInputNode(3, 1, 0.9)])
    b = ProductNode(4, [CategoricalInputNode(5, 0, [0.1, 0.3, 0.6]), BernoulliInputNode(6, 1, 0.2)])
    circuit = Circuit(SumNode(0, [a, b], [0.4, 0.6]))
    circuit.propagate_scope()
    return circuit


def build_other():
    """A second circuit over the same variables, its product children in another order."""
    a = ProductNode(1, [BernoulliInputNode(2, 1, 0.5), CategoricalInputNode(3, 0, [0.2, 0.2, 0.6])])
    b = ProductNode(4, [CategoricalInputNode(5, 0, [0.5, 0.5, 0.0]), BernoulliInputNode(6, 1, 0.7)])
    other = Circuit(SumNode(0, [a, b], [0.5, 0.5]))
    other.propagate_scope()
    return other


def section(title):
    print(f"\n== {title} ==")


def main():
    circuit = build_circuit()
    root = circuit.root
    print("circuit: 0.4 * P_a(X0) P_a(X1) + 0.6 * P_b(X0) P_b(X1);  X0 in {0,1,2}, X1 in {0,1}")

    from morvo.eval import likelihood, log_likelihood, sample
    section("likelihood and log-likelihood (morvo.eval)")
    data = np.array([[0, 1], [2, 0], [1, 1]], dtype=np.int32)
    print("rows:", data.tolist())
    print("likelihood:", likelihood(root, data))
    print("log_likelihood:", log_likelihood(root, data))
    print("one row [0, 1]:", likelihood(root, np.array([0, 1])))
    print("X1 stored in column 0 (var_to_col={0: 1, 1: 0}):",
          likelihood(root, np.array([1, 0]), var_to_col={0: 1, 1: 0}))
    draws = sample(root, 5, seed=7)
    print("5 samples, seed 7:", draws.tolist())

    from morvo._graph import CompiledCircuit
    from morvo.grad import compiled_mean_log_likelihood_and_grad, mean_log_likelihood_and_grad
    section("mean log-likelihood and its gradient (morvo.grad)")
    value, bundle = mean_log_likelihood_and_grad(root, data)
    print("object graph: mean log-likelihood", value)
    print("  d/d weights of sum node 0:", bundle.sum_grads[0])
    print("  d/d probs of leaf 2:", bundle.cat_grads[2])
    compiled = CompiledCircuit(circuit)
    value_c, bundle_c = compiled_mean_log_likelihood_and_grad(compiled, data)
    print("compiled:     mean log-likelihood", value_c, "(same gradients:",
          np.allclose(bundle_c.sum_grads[0], bundle.sum_grads[0]), ")")

    from morvo.metrics import PNormMetric
    from morvo.queries.tnv import expected_squared_distance, expected_squared_distance_and_grad
    section("expected squared distance between two draws (morvo.queries.tnv)")
    print("|s - t| metric:", expected_squared_distance(circuit))
    print("0.5 * |s - t|^2 metric:", expected_squared_distance(circuit, metric=PNormMetric(2.0, 0.5)))
    value, bundle = expected_squared_distance_and_grad(compiled)
    print("compiled path:", value, " d/d weights of sum node 0:", bundle.sum_grads[0])

    from morvo.queries.expectation import exp_query, exp_query_and_grad, log_exp_query
    other = build_other()
    section("expectation of one circuit under another (morvo.queries.expectation)")
    print("E_Q[P(X)] = sum_x P(x) Q(x):", exp_query(circuit, other))
    print("its logarithm:", log_exp_query(circuit, other))
    value, grads1, grads2 = exp_query_and_grad(compiled, CompiledCircuit(other))
    print("compiled path:", value, " d/d weights of P's sum node 0:", grads1.sum_grads[0],
          " of Q's:", grads2.sum_grads[0])

    from morvo.queries.otd import otd_distance, otd_distance_and_grad
    section("circuit transport distance W_p^p (morvo.queries.otd)")
    print("|s - t| metric:", otd_distance(circuit, other))
    print("|s - t|^2 metric:", otd_distance(circuit, other, metric_p=2.0))
    value, grads = otd_distance_and_grad(compiled, CompiledCircuit(other))
    print("compiled path:", value, " subgradient for Q's sum node 0:", grads.sum_grads[0])

    from morvo.queries.xotd import xotd_coupling_circuit, xotd_crossterm, xotd_crossterm_and_grad
    section("Gromov-type cross term and its coupling (morvo.queries.xotd)")
    print("cross term:", xotd_crossterm(circuit, other))
    value, grads = xotd_crossterm_and_grad(compiled, CompiledCircuit(other))
    print("compiled path:", value, " subgradient for Q's sum node 0:", grads.sum_grads[0])
    coupling = xotd_coupling_circuit(circuit, other)
    print("coupling circuit over variables", sorted(coupling.root.scope), "(Q's shifted by 2);",
          "its mass on X = (0, 1), X' = (0, 1):", likelihood(coupling.root, np.array([0, 1, 0, 1])))

    from morvo.solvers.assignment import solve_assignment
    section("rectangular assignment (morvo.solvers.assignment)")
    cost = np.array([[4.0, 1.0, 3.0], [2.0, 0.0, 5.0], [3.0, 2.0, 2.0]])
    rows, cols = solve_assignment(cost)
    print("cost:", cost.tolist())
    print("pairs:", list(zip(rows.tolist(), cols.tolist())), " total:", cost[rows, cols].sum())
    rows, cols = solve_assignment(cost[:, :2])
    print("3 x 2 (every column gets a row):", list(zip(rows.tolist(), cols.tolist())))


if __name__ == "__main__":
    main()
