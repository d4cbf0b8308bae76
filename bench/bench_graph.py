"""_flat_eval_batch (log space) against the same forward pass written in NumPy.

ours: morvo._graph's exported _flat_eval_batch, called through its capsule, on a CompiledCircuit:
the log value of every node for every row. peer: bench/grad_numpy.py's forward(), the node-major
pass a user would write in NumPy (each node's values for all rows at once). Both fill the same
(n_nodes, rows) array; the values are checked equal first. The two run alternately, REPEATS times
each (in loops of several calls); figures are rows per second, from the median time of a call;
ratio = ours / peer (above 1: ours is faster).
"""
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))
from circuits import random_circuit  # noqa: E402
from grad_numpy import flatten, forward  # noqa: E402
from native_abi import Graph  # noqa: E402
from table import print_rows  # noqa: E402
from timing import alternating_medians  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402

CASES = [  # name, n_vars, depth, children per sum, rows
    ("8 vars, depth 3", 8, 3, 2, 20000),
    ("16 vars, depth 4", 16, 4, 3, 20000),
    ("32 vars, depth 5", 32, 5, 3, 10000),
]
REPEATS = 7


def main():
    graph = Graph()
    rows = []
    for name, n_vars, depth, n_children, n_rows in CASES:
        rng = np.random.default_rng(0)
        root, n_states = random_circuit(rng, n_vars=n_vars, max_states=4, depth=depth,
                                        n_children=n_children)
        g = CompiledCircuit(root)
        data = np.stack([rng.integers(0, k, n_rows) for k in n_states], axis=1).astype(np.int32)
        leaf_col = graph.leaf_column_map(g, None, data.shape[1])
        graph.validate(g, data, leaf_col)
        flat = flatten(root)
        ours_values, _ = graph.eval_batch(g, data, leaf_col, True)
        if not np.allclose(ours_values[g.root], forward(flat, data)[flat["root"]], rtol=1e-12, atol=0):
            raise RuntimeError(f"{name}: root values differ from the NumPy pass")
        ours, peer = (n_rows / t for t in alternating_medians(
            [lambda: graph.eval_batch(g, data, leaf_col, True), lambda: forward(flat, data)],
            REPEATS))
        rows.append(dict(benchmark="_flat_eval_batch (log) vs NumPy node-major pass",
                         case=f"{name}, {g.n_nodes} nodes, {len(g.children)} edges", ours=ours,
                         peer=peer, ratio=ours / peer, unit=f"rows/s, median of {REPEATS}",
                         notes="equal root values"))
    print_rows(rows, "ours rows/s", "numpy rows/s")
    return rows


if __name__ == "__main__":
    main()
