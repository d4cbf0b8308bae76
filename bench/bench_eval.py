"""log_likelihood on the object graph, row by row, against the compiled batch evaluation.

ours: morvo.eval.log_likelihood over a 2-D array (one Evidence and one memoised walk of the node
objects per row). peer: morvo.grad.compiled_mean_log_likelihood_and_grad on the CompiledCircuit of
the same circuit: the flat batch evaluation over all rows (plus its reverse sweep, which the
object path does not do). The two run alternately, REPEATS times each; figures are rows per
second, from the median time of a call; ratio = ours / peer.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from agreement import rel_diff  # noqa: E402
from circuits import nodes_of, random_circuit  # noqa: E402
from table import print_rows  # noqa: E402
from timing import alternating_medians  # noqa: E402

from morvo.eval import log_likelihood  # noqa: E402

CASES = [  # name, n_vars, depth, rows
    ("small: 6 vars, depth 3", 6, 3, 4000),
    ("medium: 12 vars, depth 4", 12, 4, 2000),
    ("large: 24 vars, depth 5", 24, 5, 1000),
]
REPEATS = 7


def compiled_peer():
    """The compiled batch path, or None with the reason when it is not built."""
    try:
        from morvo._graph import CompiledCircuit
        from morvo.grad import compiled_mean_log_likelihood_and_grad
    except ImportError as e:
        return None, f"compiled path unavailable ({e})"
    return (CompiledCircuit, compiled_mean_log_likelihood_and_grad), ""


def main():
    peer, why = compiled_peer()
    rows = []
    for name, n_vars, depth, n_rows in CASES:
        rng = np.random.default_rng(0)
        root, n_states = random_circuit(rng, n_vars=n_vars, max_states=4, depth=depth)
        data = np.stack([rng.integers(0, k, n_rows) for k in n_states], axis=1).astype(np.int32)
        fns, notes = [lambda: log_likelihood(root, data)], why
        if peer:
            compiled_cls, batch = peer
            g = compiled_cls(root)
            fns.append(lambda: batch(g, data))
            mean_ours, mean_flat = log_likelihood(root, data).mean(), batch(g, data)[0]
            notes = (f"peer includes the gradient sweep; mean log-likelihoods differ by "
                     f"{rel_diff(mean_ours, mean_flat):.1e} (rel)")
        ours, *theirs = (n_rows / t for t in alternating_medians(fns, REPEATS))
        theirs = theirs[0] if theirs else None
        rows.append(dict(benchmark="eval.log_likelihood (object graph) vs compiled batch",
                         case=f"{name}, {len(nodes_of(root))} nodes, {n_rows} rows",
                         ours=ours, peer=theirs, ratio=ours / theirs if theirs else None,
                         unit=f"rows/s, median of {REPEATS}", notes=notes))
    print_rows(rows, "ours rows/s", "compiled rows/s")
    return rows


if __name__ == "__main__":
    main()
