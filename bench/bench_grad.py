"""Mean log-likelihood and its gradient: the compiled path against NumPy and the object graph.

ours: morvo.grad.compiled_mean_log_likelihood_and_grad on a CompiledCircuit (evaluation and
reverse sweep fused per block of rows, without the interpreter lock, on one thread). Peers:
- the same forward pass and reverse sweep in plain NumPy, vectorised over rows (bench/grad_numpy.py),
  timed on the flat arrays it builds beforehand;
- morvo.grad.mean_log_likelihood_and_grad on the object graph, timed on fewer rows and scaled
  per row;
- the same forward pass in PyTorch with autograd's backward (bench/grad_torch.py), float64 on the
  CPU, with one thread and with torch's default thread count. torch is no dependency of the
  package: that peer runs by subprocess in .venv-torch (bench/torch_venv.py), on
  the CompiledCircuit's flat arrays and the data handed over in an .npz, and times itself in its
  own process; without that venv its rows say why they were skipped. Its figures are times, and
  its ratio is ours / torch's time; it is given only where the value agrees with ours to 1e-12
  and the gradients to 1e-10 (relative).
Mixture rows: a root sum over k products of v categorical leaves (MIXTURES), ours against a NumPy
peer written for that shape (grad_numpy.mixture_mean_log_likelihood_and_grad: per product the
gathered leaf log-probabilities summed, log-sum-exp, posteriors), checked against ours first;
figures are milliseconds, ratio = ours / NumPy time. Memory rows: the peak resident size of a fresh
process over one call on the first mixture, by row count (the high-water mark reset before the
call, so the figure holds the interpreter, the circuit and the data as well as what the call
takes); ratio = peak / the peak at the fewest rows; the notes give the call's own growth.
The layered circuit is a region-graph circuit of about 10,000 edges (binary variable splits, K sums per
region over K products of the two halves, K categorical leaves per variable). The three run
alternately, REPEATS times each (the PyTorch peer: afterwards, in its own process), after the results are checked against each other; figures are
rows per second, from the median time of a call; ratio = ours / peer.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import fresh  # noqa: E402
import grad_numpy  # noqa: E402
import torch_venv  # noqa: E402
from agreement import GRAD_TOL, VALUE_TOL, bundle_rel_diff, rel_diff  # noqa: E402
from circuits import Ids, nodes_of  # noqa: E402
from table import print_rows  # noqa: E402
from timing import alternating_medians  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.grad import (compiled_mean_log_likelihood_and_grad,  # noqa: E402
                        mean_log_likelihood_and_grad)
from morvo.nodes import CategoricalInputNode, ProductNode, SumNode  # noqa: E402

FLAT_ARRAYS = ("kind", "child_ptr", "children", "weights", "probs", "var", "prob_ptr", "node_id")

N_VARS, K, N_STATES = 64, 12, 4
N_ROWS, OBJECT_ROWS = 10_000, 300
REPEATS = 5

# Mixtures of fully factorised products (k products of v leaves), against the NumPy peer written
# for that shape; and the gradient's peak memory by row count on the first of them.
MIXTURES = [(200, 50), (2_000, 5), (20, 500)]
MIXTURE_ROWS = 5_000
MEMORY_ROWS = [3_000, 30_000, 100_000]
ADDRESS_SPACE = 6 << 30  # bytes, per measuring process: past it the call fails with MemoryError
TIMEOUT = 600  # seconds, per measuring process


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


def flat_rel_diff(bundle, flat, edge_grad, leaf_grad):
    """Largest relative difference between the compiled gradients and a peer's flat ones (per
    edge and per leaf probability, in the order of `flat`)."""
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


def torch_peer(g, data):
    """grad_torch.py's results on the circuit `g` and `data` (a dict), or why there are none (a
    string)."""
    return torch_venv.run("grad_torch.py", lambda case: np.savez(
        case, data=data, root=g.root, **{k: getattr(g, k) for k in FLAT_ARRAYS}), REPEATS)


def torch_rows(g, data, case, t_ours, value, bundle):
    """The rows against PyTorch with one thread and with its default threads."""
    peer = torch_peer(g, data)
    names = ["grad.compiled_mean_log_likelihood_and_grad vs PyTorch autograd, 1 thread",
             "grad.compiled_mean_log_likelihood_and_grad vs PyTorch autograd, default threads"]
    unit = f"ms, median of {REPEATS}"
    if isinstance(peer, str):
        return [dict(benchmark=n, case=case, ours=t_ours * 1e3, unit=unit, notes=peer)
                for n in names]
    flat = {k: getattr(g, k) for k in FLAT_ARRAYS}
    v_diff = rel_diff(value, peer["value"])
    g_diff = flat_rel_diff(bundle, flat, peer["edge_grad"], peer["leaf_grad"])
    agrees = v_diff <= VALUE_TOL and g_diff <= GRAD_TOL
    agree = (f"torch {peer['version']}; values differ by {v_diff:.1e} (rel), gradients by at most "
             f"{g_diff:.1e}" + ("" if agrees else "; results disagree: no ratio"))
    rows = []
    for name, seconds, threads in zip(names, (peer["seconds_one"], peer["seconds_default"]),
                                      (1, peer["default_threads"])):
        rows.append(dict(benchmark=name, case=case, ours=t_ours * 1e3, peer=seconds * 1e3,
                         ratio=t_ours / seconds if agrees else None, unit=unit,
                         notes=f"ratio = ours / torch time; {threads} thread(s); " + agree))
    return rows


def mixture(rng, k, v):
    """A root sum over k products of v categorical leaves (one per variable), built from its
    arrays: (root, weights (k,), probs (k, v, N_STATES), the products' and the leaves' ids)."""
    ids = Ids()
    weights = rng.random(k) + 0.05
    probs = rng.random((k, v, N_STATES)) + 0.05
    probs /= probs.sum(axis=2, keepdims=True)
    leaf_ids = np.empty((k, v), dtype=np.int64)
    products = []
    for i in range(k):
        leaves = [CategoricalInputNode(ids(), j, list(probs[i, j])) for j in range(v)]
        leaf_ids[i] = [leaf.id for leaf in leaves]
        products.append(ProductNode(ids(), leaves))
    root = SumNode(ids(), products, list(weights))
    root.propagate_scope()
    return root, weights, probs, leaf_ids


def mixture_rel_diff(bundle, root, leaf_ids, weight_grad, leaf_grad):
    """Largest relative difference between the compiled gradients and the mixture peer's."""
    worst = rel_diff(bundle.sum_grads[root.id], weight_grad)
    for i, j in np.ndindex(leaf_ids.shape):
        worst = max(worst, rel_diff(bundle.cat_grads[int(leaf_ids[i, j])], leaf_grad[i, j]))
    return worst


def mixture_rows():
    """Ours against the vectorised NumPy mixture, on each shape of MIXTURES."""
    rows = []
    for k, v in MIXTURES:
        rng = np.random.default_rng(k * v)
        root, weights, probs, leaf_ids = mixture(rng, k, v)
        g = CompiledCircuit(root)
        data = rng.integers(0, N_STATES, size=(MIXTURE_ROWS, v)).astype(np.int32)
        value, bundle = compiled_mean_log_likelihood_and_grad(g, data)
        peer = grad_numpy.mixture_mean_log_likelihood_and_grad(weights, probs, data)
        v_diff, g_diff = rel_diff(value, peer[0]), mixture_rel_diff(bundle, root, leaf_ids, *peer[1:])
        agrees = v_diff <= VALUE_TOL and g_diff <= GRAD_TOL
        t_ours, t_numpy = alternating_medians(
            [lambda: compiled_mean_log_likelihood_and_grad(g, data),
             lambda: grad_numpy.mixture_mean_log_likelihood_and_grad(weights, probs, data)],
            REPEATS, number=1)
        node_rows = g.n_nodes * MIXTURE_ROWS
        rows.append(dict(
            benchmark="grad.compiled_mean_log_likelihood_and_grad vs NumPy mixture",
            case=f"{k} x {v} mixture ({g.n_nodes} nodes), {MIXTURE_ROWS} rows", ours=t_ours * 1e3,
            peer=t_numpy * 1e3, ratio=t_ours / t_numpy if agrees else None,
            unit=f"ms, median of {REPEATS}",
            notes=f"ratio = ours / NumPy time; ns per node-row: ours {t_ours / node_rows * 1e9:.2f}, "
                  f"NumPy {t_numpy / node_rows * 1e9:.2f}; values differ by {v_diff:.1e} (rel), "
                  f"gradients by at most {g_diff:.1e}" + ("" if agrees else "; results disagree: no ratio")))
    print_rows(rows, "ours ms", "peer ms", first="case", digits=1)
    return rows


def memory(n_rows):
    """In a fresh process: the peak resident size over one gradient call on the first mixture with
    n_rows rows and its growth over the call (the high-water mark after it, and over the one
    reset before it), and the call's seconds; or the error."""
    k, v = MIXTURES[0]
    rng = np.random.default_rng(1)
    g = CompiledCircuit(mixture(rng, k, v)[0])
    data = rng.integers(0, N_STATES, size=(n_rows, v)).astype(np.int32)
    fresh.reset_peak()
    before = fresh.max_rss()
    try:
        _, seconds = fresh.timed(compiled_mean_log_likelihood_and_grad, g, data)
    except MemoryError:
        return dict(error="MemoryError", growth=fresh.max_rss() - before)
    peak = fresh.max_rss()
    return dict(peak=peak, growth=peak - before, seconds=seconds, nodes=g.n_nodes)


def memory_rows():
    """The gradient's peak memory by row count, each measured in a fresh process."""
    results = {n: fresh.in_fresh_process(__file__, TIMEOUT, "memory", n) for n in MEMORY_ROWS}
    first = results[MEMORY_ROWS[0]]
    base = None if "error" in first else first["peak"]
    rows = []
    k, v = MIXTURES[0]
    for n_rows, r in results.items():
        if "error" in r:
            notes = f"{r['error']}" + (f" after {r['growth'] / 1e6:.0f} MB" if "growth" in r else "")
            rows.append(dict(benchmark="grad.compiled_mean_log_likelihood_and_grad peak memory",
                             case=f"{k} x {v} mixture, {n_rows} rows", ours=None, unit="MB of peak RSS",
                             notes=notes))
            continue
        rows.append(dict(
            benchmark="grad.compiled_mean_log_likelihood_and_grad peak memory",
            case=f"{k} x {v} mixture ({r['nodes']} nodes), {n_rows} rows", ours=r["peak"] / 1e6,
            peer=base / 1e6 if base else None, ratio=r["peak"] / base if base else None,
            unit="MB of peak RSS",
            notes=f"fresh process, address space capped at {ADDRESS_SPACE >> 30} GB; peer = the "
                  f"peak at {MEMORY_ROWS[0]} rows; the call grows the process by "
                  f"{r['growth'] / 1e6:.1f} MB (it copies its rows a group at a time; the "
                  f"int32 data the peak holds is {n_rows * v * 4 / 1e6:.1f} MB); "
                  f"one call {r['seconds']:.2f} s"))
    print_rows(rows, "ours MB", "at 3,000 MB", first="case", digits=1)
    return rows


def main():
    rows = mixture_rows() + memory_rows()
    return rows + layered_rows()


def layered_rows():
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
             f"gradients by at most {flat_rel_diff(bundle, flat, *numpy_result[1:]):.1e}")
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
    timed = torch_rows(g, data, case, t_ours, value, bundle)
    print_rows(timed, "ours ms", "peer ms", first="benchmark", digits=1)
    return rows + timed


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        fresh.worker({"memory": memory}, *sys.argv[2:4], ADDRESS_SPACE)
    else:
        main()
