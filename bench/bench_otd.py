"""Circuit transport distance: the compiled path against the object graph, same two circuits.

ours: morvo.queries.otd on two CompiledCircuits (the flat tape recorded with the interpreter lock,
then the forward and backward kernels over it without the lock). peer: the same functions on the
two Circuits (the memoised pair recursion over the node objects, one tape entry object per pair
and the engine's reverse sweep). The circuits alternate sum and product layers down to sums of
leaves, so every sum pair solves a transportation problem between its children; the
CompiledCircuits are built once, outside the timing. The results of the two paths are compared
first. The two run alternately, REPEATS times each (in loops of at least MIN_TIME seconds);
figures are node pairs per second (distinct pairs the recursion reaches), from the median time
of a query; ratio = ours / peer.

Memory rows: the gradient on two mixtures of k products of v leaves of MANY_STATES states (k * k
* v leaf pairs over v pairs of variables), each path's call in a fresh process (this file with
--worker, its address space capped at ADDRESS_SPACE), the process's peak growth over the call.
ours = the object graph's growth, peer = the compiled path's, ratio = ours / peer.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from agreement import paths_agreement  # noqa: E402
from circuits import Ids, mixture, random_probs  # noqa: E402
import fresh  # noqa: E402
from table import print_rows  # noqa: E402
from timing import alternating_medians  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.circuit import Circuit  # noqa: E402
from morvo.nodes import CategoricalInputNode, ProductNode, SumNode  # noqa: E402
from morvo.queries.otd import otd_distance, otd_distance_and_grad  # noqa: E402

# (variables, children per sum node): about 10,000 node pairs each (10,605 and 9,265).
SHAPES = [(11, 2), (3, 4)]
MAX_STATES = 4
REPEATS, MIN_TIME = 7, 0.2
# (k, v) of the memory rows, with the object graph's growth in MB before its leaf pairs of the same
# variables shared their costs (one 512 KB matrix per leaf pair).
MEMORY_SHAPES = {(8, 4): 137, (16, 32): 4400}
MANY_STATES = 256
ADDRESS_SPACE, TIMEOUT = 16 << 30, 600


def alternating(seed, start, n_vars, n_children):
    """Sum nodes of n_children products, each splitting its variables at the middle, down to
    sums of leaves; ids count up from `start`."""
    rng = np.random.default_rng(seed)
    ids = Ids(start)

    def build(variables):
        if len(variables) == 1:
            kids = [CategoricalInputNode(ids(), variables[0],
                                         random_probs(rng, int(rng.integers(2, MAX_STATES + 1))))
                    for _ in range(n_children)]
        else:
            mid = len(variables) // 2
            kids = [ProductNode(ids(), [build(variables[:mid]), build(variables[mid:])])
                    for _ in range(n_children)]
        return SumNode(ids(), kids, random_probs(rng, n_children))

    root = build(list(range(n_vars)))
    root.propagate_scope()
    return root


def node_pairs(r1, r2):
    """The distinct node pairs the transport recursion reaches."""
    seen, stack = set(), [(r1, r2)]
    while stack:
        P, Q = stack.pop()
        if (P.id, Q.id) in seen:
            continue
        seen.add((P.id, Q.id))
        if P.kind == 0:
            stack.extend((c, d) for c in P.children for d in Q.children)
        elif P.kind == 1:
            free = list(Q.children)
            for c in P.children:
                d = next(d for d in free if d.scope == c.scope)
                free.remove(d)
                stack.append((c, d))
    return len(seen)


def main():
    rows = []
    for n_vars, n_children in SHAPES:
        r1, r2 = alternating(1, 0, n_vars, n_children), alternating(2, 10**6, n_vars, n_children)
        pairs = node_pairs(r1, r2)
        objects = Circuit(r1), Circuit(r2)
        compiled = CompiledCircuit(r1), CompiledCircuit(r2)
        for label, fn in (("value", otd_distance), ("value and gradient", otd_distance_and_grad)):
            agree = paths_agreement(fn(*compiled), fn(*objects))
            notes = f"ratio > 1: compiled path faster; {agree}"
            ours, peer = (pairs / t for t in alternating_medians(
                [lambda: fn(*compiled), lambda: fn(*objects)], REPEATS, MIN_TIME))
            rows.append(dict(benchmark="otd: CompiledCircuit vs Circuit (object graph)",
                             case=f"{label}, {pairs} node pairs ({n_children} children per sum)",
                             ours=ours, peer=peer, ratio=ours / peer,
                             unit=f"node pairs/s, median of {REPEATS}", notes=notes))
    print_rows(rows, "compiled pairs/s", "object pairs/s", digits=0)
    return rows + memory_rows()


def memory(k, v, compiled):
    """In a fresh process: the peak growth over one gradient call on the two k x v mixtures of the
    memory rows and the call's seconds, or the error."""
    a, b = mixture(k, v, 1, MANY_STATES), mixture(k, v, 2, MANY_STATES, first_id=10**6)
    if compiled:
        a, b = CompiledCircuit(a), CompiledCircuit(b)
    fresh.reset_peak()
    before = fresh.max_rss()
    try:
        _, seconds = fresh.timed(otd_distance_and_grad, a, b)
    except MemoryError:
        return dict(error="MemoryError")
    return dict(growth=fresh.max_rss() - before, seconds=seconds)


def memory_rows():
    rows = []
    for (k, v), before in MEMORY_SHAPES.items():
        obj, flat = (fresh.in_fresh_process(__file__, TIMEOUT, "memory", k, v, c) for c in (False, True))
        case = f"{k} x {v} mixtures of {MANY_STATES}-state leaves, {k * k * v} leaf pairs"
        errors = "; ".join(f"{name}: {r['error']}" for name, r in (("object", obj), ("compiled", flat))
                           if "error" in r)
        ours, peer = (None if "error" in r else r["growth"] / 1e6 for r in (obj, flat))
        notes = errors or (f"one call: object {obj['seconds']:.2f} s, compiled {flat['seconds']:.2f} s; "
                           f"before the object graph's leaf pairs shared their costs: {before} MB")
        rows.append(dict(benchmark="otd gradient peak memory: Circuit (object graph) vs CompiledCircuit",
                         case=case, ours=ours, peer=peer, ratio=ours / peer if ours and peer else None,
                         unit=f"MB of peak RSS growth, fresh process capped at {ADDRESS_SPACE >> 30} GB",
                         notes=notes))
    print_rows(rows, "object MB", "compiled MB", digits=1)
    return rows


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        fresh.worker({"memory": memory}, *sys.argv[2:4], ADDRESS_SPACE)
    else:
        main()
