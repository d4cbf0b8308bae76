"""Expectation E_Q[P(X)]: the compiled path against the object graph, same pair of circuits.

ours: morvo.queries.expectation on two CompiledCircuits (a flat tape of node-pair records, then
the sweeps over it without the interpreter lock). peer: the same functions on the two Circuits
(the memoised pair recursion over the node objects, and for gradients its tape of entry objects
and the engine's reverse sweep). The CompiledCircuits are built once, outside the timing. The
results of the two paths are compared first. The two run alternately, REPEATS times each (in
loops of at least MIN_TIME seconds); figures are coupled node pairs per second, from the median
time of a query; ratio = ours / peer.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from agreement import bundle_rel_diff, rel_diff  # noqa: E402
from circuits import compatible_pair  # noqa: E402
from table import print_rows  # noqa: E402
from timing import alternating_medians  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.circuit import Circuit  # noqa: E402
from morvo.queries.expectation import exp_query, exp_query_and_grad  # noqa: E402

# Two compatible circuits over one vtree of 96 variables: about 11,000 coupled node pairs.
SHAPE = dict(n_vars=96, max_states=4, max_children=3, leaf_kinds=["categorical", "bernoulli"])
SEED = 1
REPEATS, MIN_TIME = 7, 0.2


def node_pairs(p, q):
    """How many node pairs the recursion couples (each pair once)."""
    seen, stack = set(), [(p, q)]
    while stack:
        a, b = stack.pop()
        if (a.id, b.id) in seen:
            continue
        seen.add((a.id, b.id))
        if a.kind == 0:
            stack.extend((c, d) for c in a.children for d in b.children)
        elif a.kind == 1:
            by_scope = {}
            for d in b.children:
                by_scope.setdefault(frozenset(d.vars()), []).append(d)
            stack.extend((c, by_scope[frozenset(c.vars())].pop(0)) for c in a.children)
    return len(seen)


def agreement(ours, theirs):
    if not isinstance(ours, tuple):
        return f"values differ by {rel_diff(ours, theirs):.1e} (rel)"
    grads = max(bundle_rel_diff(a, b) for a, b in zip(ours[1:], theirs[1:]))
    return f"values differ by {rel_diff(ours[0], theirs[0]):.1e} (rel), gradients by at most {grads:.1e}"


def main():
    p, q, _ = compatible_pair(np.random.default_rng(SEED), **SHAPE)
    pairs = node_pairs(p, q)
    objects, flat = (Circuit(p), Circuit(q)), (CompiledCircuit(p), CompiledCircuit(q))
    rows = []
    for label, fn in (("value", exp_query), ("value and gradients", exp_query_and_grad)):
        notes = f"ratio > 1: compiled path faster; {agreement(fn(*flat), fn(*objects))}"
        ours, peer = (pairs / t for t in alternating_medians(
            [lambda: fn(*flat), lambda: fn(*objects)], REPEATS, MIN_TIME))
        rows.append(dict(benchmark="expectation: CompiledCircuit vs Circuit (object graph)",
                         case=f"{label}, {pairs} node pairs", ours=ours, peer=peer,
                         ratio=ours / peer, unit=f"node pairs/s, median of {REPEATS}", notes=notes))
    print_rows(rows, "compiled pairs/s", "object pairs/s", digits=0)
    return rows


if __name__ == "__main__":
    main()
