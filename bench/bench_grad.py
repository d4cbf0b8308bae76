"""Mean log-likelihood and its gradient: the compiled path against NumPy and the object graph.

ours: morvo.grad.compiled_mean_log_likelihood_and_grad on a CompiledCircuit (one batch
evaluation, then the reverse sweep of every row without the interpreter lock). Peers:
- the same forward pass and reverse sweep in plain NumPy, vectorised over rows (bench/grad_numpy.py),
  timed on the flat arrays it builds beforehand;
- morvo.grad.mean_log_likelihood_and_grad on the object graph, timed on fewer rows and scaled
  per row.
The circuit is a region-graph circuit of about 10,000 edges (binary variable splits, K sums per
region over K products of the two halves, K categorical leaves per variable). The three run
alternately, REPEATS times each, after the results are checked against each other; figures are
rows per second, from the median time of a call; ratio = ours / peer.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import grad_numpy  # noqa: E402
from agreement import bundle_rel_diff, rel_diff  # noqa: E402
from circuits import Ids, nodes_of  # noqa: E402
from table import print_rows  # noqa: E402
from timing import alternating_medians  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.grad import (compiled_mean_log_likelihood_and_grad,  # noqa: E402
                        mean_log_likelihood_and_grad)
from morvo.nodes import CategoricalInputNode, ProductNode, SumNode  # noqa: E402

N_VARS, K, N_STATES = 64, 12, 4
N_ROWS, OBJECT_ROWS = 10_000, 300
REPEATS = 5


def region_circuit(rng):
    ids = Ids()

    def probs(n):
        p = rng.random(n) + 0.05
        return list(p / p.sum())

    def region(variables):
        if len(variables) == 1:
            return [CategoricalInputNode(ids(), variables[0], probs(N_STATES)) for _ in range(K)]
        half = len(variables) // 2
        left, right = region(variables[:half]), region(variables[half:])
        products = [ProductNode(ids(), [a, b]) for a, b in zip(left, right)]
        return [SumNode(ids(), products, probs(K)) for _ in range(K)]

    root = SumNode(ids(), region(list(range(N_VARS))), probs(K))
    root.propagate_scope()
    return root


def numpy_rel_diff(bundle, flat, numpy_result):
    """Largest relative difference between the compiled gradients and the NumPy ones."""
    _, edge_grad, leaf_grad = numpy_result
    worst = 0.0
    for j, node_id in enumerate(flat["node_id"].tolist()):
        if flat["kind"][j] == 0:
            ours, theirs = bundle.sum_grads[node_id], edge_grad[flat["child_ptr"][j]:flat["child_ptr"][j + 1]]
        elif flat["kind"][j] == 2:
            ours, theirs = bundle.cat_grads[node_id], leaf_grad[flat["prob_ptr"][j]:flat["prob_ptr"][j + 1]]
        else:
            continue
        worst = max(worst, rel_diff(ours, theirs))
    return worst


def main():
    rng = np.random.default_rng(0)
    root = region_circuit(rng)
    data = rng.integers(0, N_STATES, size=(N_ROWS, N_VARS)).astype(np.int32)
    g = CompiledCircuit(root)
    n_edges, n_nodes = len(g.children), len(nodes_of(root))
    case = f"{n_nodes} nodes, {n_edges} edges, {N_ROWS} rows"

    flat, small = grad_numpy.flatten(root), data[:OBJECT_ROWS]
    value, bundle = compiled_mean_log_likelihood_and_grad(g, data)
    numpy_result = grad_numpy.mean_log_likelihood_and_grad(flat, data)
    v_object, b_object = mean_log_likelihood_and_grad(root, small)
    v_small, b_small = compiled_mean_log_likelihood_and_grad(g, small)
    # Every call takes a good part of a second, and the calls above warmed each path up.
    t_ours, t_numpy, t_object = alternating_medians(
        [lambda: compiled_mean_log_likelihood_and_grad(g, data),
         lambda: grad_numpy.mean_log_likelihood_and_grad(flat, data),
         lambda: mean_log_likelihood_and_grad(root, small)], REPEATS, number=1)

    ours = N_ROWS / t_ours
    numpy_rate, object_rate = N_ROWS / t_numpy, OBJECT_ROWS / t_object
    unit = f"rows/s, median of {REPEATS}"
    agree = (f"values differ by {rel_diff(value, numpy_result[0]):.1e} (rel), "
             f"gradients by at most {numpy_rel_diff(bundle, flat, numpy_result):.1e}")
    rows = [
        dict(benchmark="grad.compiled_mean_log_likelihood_and_grad vs NumPy", case=case,
             ours=ours, peer=numpy_rate, ratio=ours / numpy_rate, unit=unit,
             notes=f"edge-rows/s: ours {ours * n_edges:.3g}, NumPy {numpy_rate * n_edges:.3g}; "
                   + agree),
        dict(benchmark="grad.compiled_mean_log_likelihood_and_grad vs object graph",
             case=case, ours=ours, peer=object_rate, ratio=ours / object_rate, unit=unit,
             notes=f"object path timed on {OBJECT_ROWS} rows; edge-rows/s: object "
                   f"{object_rate * n_edges:.3g}; on those rows values differ by "
                   f"{rel_diff(v_small, v_object):.1e} (rel), gradients by at most "
                   f"{bundle_rel_diff(b_small, b_object):.1e}"),
    ]
    print(case)
    print_rows(rows, "ours rows/s", "peer rows/s", first="benchmark")
    return rows


if __name__ == "__main__":
    main()
