"""Expected squared distance: the compiled path against the object graph, same circuit.

ours: morvo.queries.tnv on the CompiledCircuit (one pool of leaf distance matrices, then the
forward and backward kernels over the flat arrays without the interpreter lock). peer: the same
functions on the Circuit (the memoised recursion over the node objects and the reverse pass over
its completion order). The CompiledCircuit is built once, outside the timing. Figures are queries
per second (best of several runs); ratio = ours / peer.
"""
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from circuits import nodes_of, random_circuit  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.circuit import Circuit  # noqa: E402
from morvo.queries.tnv import (expected_squared_distance,  # noqa: E402
                               expected_squared_distance_and_grad)

# A shared (DAG) smooth, decomposable circuit of about 10,000 nodes, up to 4 states per variable.
SHAPE = dict(n_vars=56, max_states=4, depth=7, n_children=4, shared=True)
SEED = 1


def queries_per_second(fn, repeat=7, min_time=0.2):
    best = float("inf")
    for _ in range(repeat):
        n, start = 0, time.perf_counter()
        while True:
            fn()
            n += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        best = min(best, elapsed / n)
    return 1.0 / best


def main():
    root, _ = random_circuit(np.random.default_rng(SEED), **SHAPE)
    n_nodes = len(nodes_of(root))
    circuit, compiled = Circuit(root), CompiledCircuit(root)
    rows = []
    for label, fn in (("value", expected_squared_distance),
                      ("value and gradient", expected_squared_distance_and_grad)):
        ours = queries_per_second(lambda: fn(compiled))
        peer = queries_per_second(lambda: fn(circuit))
        rows.append(dict(benchmark="tnv: CompiledCircuit vs Circuit (object graph)",
                         case=f"{label}, {n_nodes} nodes", ours=ours, peer=peer,
                         ratio=ours / peer, unit="queries/s, best of 7",
                         notes="ratio > 1: compiled path faster"))
    print(f"{'case':<36} {'compiled q/s':>13} {'object q/s':>11} {'ratio':>8}")
    for r in rows:
        print(f"{r['case']:<36} {r['ours']:13.1f} {r['peer']:11.1f} {r['ratio']:8.2f}")
    return rows


if __name__ == "__main__":
    main()
