"""Mean log-likelihood and its gradient: the compiled path against NumPy and the object graph.

ours: morvo.grad.compiled_mean_log_likelihood_and_grad on a CompiledCircuit (one batch
evaluation, then the reverse sweep of every row without the interpreter lock). Peers:
- the same forward pass and reverse sweep in plain NumPy, vectorised over rows (bench/grad_numpy.py),
  timed on the flat arrays it builds beforehand;
- morvo.grad.mean_log_likelihood_and_grad on the object graph, timed on fewer rows and scaled
  per row.
The circuit is a region-graph circuit of about 10,000 edges (binary variable splits, K sums per
region over K products of the two halves, K categorical leaves per variable). Figures are rows
per second; ratio = ours / peer.
"""
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import grad_numpy  # noqa: E402
from circuits import Ids, nodes_of  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.grad import (compiled_mean_log_likelihood_and_grad,  # noqa: E402
                        mean_log_likelihood_and_grad)
from morvo.nodes import CategoricalInputNode, ProductNode, SumNode  # noqa: E402

N_VARS, K, N_STATES = 64, 12, 4
N_ROWS, OBJECT_ROWS = 10_000, 300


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


def best_time(fn, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def max_rel_diff(bundle, flat, numpy_result):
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
        worst = max(worst, float(np.max(np.abs(ours - theirs) / np.maximum(np.abs(theirs), 1e-300))))
    return worst


def bundle_rel_diff(ours, theirs):
    """Largest relative difference over the gradient arrays both bundles hold."""
    worst = 0.0
    for mine, other in ((ours.sum_grads, theirs.sum_grads), (ours.cat_grads, theirs.cat_grads)):
        for key in mine.keys() & other.keys():
            diff = np.abs(mine[key] - other[key]) / np.maximum(np.abs(other[key]), 1e-300)
            worst = max(worst, float(np.max(diff)))
    return worst


def main():
    rng = np.random.default_rng(0)
    root = region_circuit(rng)
    data = rng.integers(0, N_STATES, size=(N_ROWS, N_VARS)).astype(np.int32)
    g = CompiledCircuit(root)
    n_edges, n_nodes = len(g.children), len(nodes_of(root))
    case = f"{n_nodes} nodes, {n_edges} edges, {N_ROWS} rows"

    t_ours, (value, bundle) = best_time(lambda: compiled_mean_log_likelihood_and_grad(g, data), 3)
    flat = grad_numpy.flatten(root)
    t_numpy, numpy_result = best_time(lambda: grad_numpy.mean_log_likelihood_and_grad(flat, data), 2)
    small = data[:OBJECT_ROWS]
    t_object, (v_object, b_object) = best_time(lambda: mean_log_likelihood_and_grad(root, small), 2)
    v_small, b_small = compiled_mean_log_likelihood_and_grad(g, small)

    ours = N_ROWS / t_ours
    numpy_rate, object_rate = N_ROWS / t_numpy, OBJECT_ROWS / t_object
    agree = (f"values differ by {abs(value - numpy_result[0]) / abs(value):.1e} (rel), "
             f"gradients by at most {max_rel_diff(bundle, flat, numpy_result):.1e}")
    rows = [
        dict(benchmark="grad.compiled_mean_log_likelihood_and_grad vs NumPy", case=case,
             ours=ours, peer=numpy_rate, ratio=ours / numpy_rate, unit="rows/s",
             notes=f"edge-rows/s: ours {ours * n_edges:.3g}, NumPy {numpy_rate * n_edges:.3g}; "
                   + agree),
        dict(benchmark="grad.compiled_mean_log_likelihood_and_grad vs object graph",
             case=case, ours=ours, peer=object_rate, ratio=ours / object_rate, unit="rows/s",
             notes=f"object path timed on {OBJECT_ROWS} rows; edge-rows/s: object "
                   f"{object_rate * n_edges:.3g}; on those rows values differ by "
                   f"{abs(v_small - v_object) / abs(v_object):.1e} (rel), gradients by at most "
                   f"{bundle_rel_diff(b_small, b_object):.1e}"),
    ]
    print(f"{'benchmark':<66} {'ours rows/s':>12} {'peer rows/s':>12} {'ratio':>8}")
    for r in rows:
        print(f"{r['benchmark']:<66} {r['ours']:12.0f} {r['peer']:12.0f} {r['ratio']:8.2f}")
        print(f"    {r['case']}; {r['notes']}")
    return rows


if __name__ == "__main__":
    main()
