"""Product-child matching by scope: match_prod_children_flat (morvo._graph) against
match_prod_children (morvo.queries._engine) on the same two products, through their capsules.

Two product nodes of CHILDREN children each (a leaf per variable, the second product's children in
a shuffled order), compiled once; the flat matcher's scopes are built on its first call, which is
not timed. Figures are microseconds per call, medians of alternating runs; ratio = flat / object.
"""
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from circuits import propagated  # noqa: E402
from native_abi import Matchers  # noqa: E402
from table import print_rows  # noqa: E402
from timing import alternating_medians  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.nodes import CategoricalInputNode, ProductNode  # noqa: E402

CASES = [4, 100, 1000, 10000]
REPEATS = 9


def products(children):
    order = np.random.default_rng(children).permutation(children)
    p = propagated(ProductNode(0, [CategoricalInputNode(1 + v, v, [0.5, 0.5]) for v in range(children)]))
    q = propagated(ProductNode(0, [CategoricalInputNode(1 + int(v), int(v), [0.5, 0.5]) for v in order]))
    return p, q, order


def main():
    match = Matchers()
    rows = []
    for children in CASES:
        p, q, order = products(children)
        g0, g1 = CompiledCircuit(p), CompiledCircuit(q)
        flat = match.flat(g0, g0.root, g1, g1.root)
        want = (list(range(children)), list(np.argsort(order)))
        if flat != want or match.objects(p, q) != want:
            raise RuntimeError(f"matchers disagree on {children} children")
        flat_us, object_us = (1e6 * t for t in alternating_medians(
            [lambda: match.flat(g0, g0.root, g1, g1.root), lambda: match.objects(p, q)], REPEATS))
        rows.append(dict(benchmark="match_prod_children_flat vs match_prod_children",
                         case=f"products of {children} children", ours=flat_us, peer=object_us,
                         ratio=flat_us / object_us, unit=f"us per call, median of {REPEATS}",
                         notes="same pairing"))
    print_rows(rows, "flat us", "object us", digits=1)
    return rows


if __name__ == "__main__":
    main()
