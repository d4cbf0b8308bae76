"""Expected squared distance: the compiled path against the object graph, same circuit.

ours: morvo.queries.tnv on the CompiledCircuit (one pool of leaf distance matrices, then the
forward and backward kernels over the flat arrays without the interpreter lock). peer: the same
functions on the Circuit (the memoised recursion over the node objects and the reverse pass over
its completion order). The CompiledCircuit is built once, outside the timing. The results of the
two paths are compared first. The two run alternately, REPEATS times each (in loops of at least
MIN_TIME seconds); figures are queries per second, from the median time of a query; ratio =
ours / peer.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from agreement import paths_agreement  # noqa: E402
from circuits import nodes_of, random_circuit  # noqa: E402
from table import print_rows  # noqa: E402
from timing import alternating_medians  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.circuit import Circuit  # noqa: E402
from morvo.queries.tnv import (expected_squared_distance,  # noqa: E402
                               expected_squared_distance_and_grad)

# A shared (DAG) smooth, decomposable circuit of about 10,000 nodes, up to 4 states per variable.
SHAPE = dict(n_vars=56, max_states=4, depth=7, n_children=4, shared=True)
SEED = 1
REPEATS, MIN_TIME = 7, 0.2


def main():
    root, _ = random_circuit(np.random.default_rng(SEED), **SHAPE)
    n_nodes = len(nodes_of(root))
    circuit, compiled = Circuit(root), CompiledCircuit(root)
    rows = []
    for label, fn in (("value", expected_squared_distance),
                      ("value and gradient", expected_squared_distance_and_grad)):
        notes = f"ratio > 1: compiled path faster; {paths_agreement(fn(compiled), fn(circuit))}"
        ours, peer = (1.0 / t for t in alternating_medians(
            [lambda: fn(compiled), lambda: fn(circuit)], REPEATS, MIN_TIME))
        rows.append(dict(benchmark="tnv: CompiledCircuit vs Circuit (object graph)",
                         case=f"{label}, {n_nodes} nodes", ours=ours, peer=peer,
                         ratio=ours / peer, unit=f"queries/s, median of {REPEATS}",
                         notes=notes))
    print_rows(rows, "compiled q/s", "object q/s", digits=1)
    return rows


if __name__ == "__main__":
    main()
