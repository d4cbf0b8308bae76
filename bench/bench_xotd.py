"""Cross term on the object graph: node pairs coupled per second.

ours: morvo.queries.xotd.xotd_crossterm (and xotd_crossterm_and_grad) on two Circuits. peer: the
same recursion written in plain Python (tests/xotd_reference.py: scipy's HiGHS LP at sum pairs,
linear_sum_assignment at product pairs), value only. The circuits are chosen so that the
recursion couples about 10,000 node pairs; the pair count is the plain recursion's memo size. The
values are compared first. Paths run alternately, REPEATS times each (in loops of at least
MIN_TIME seconds); figures are node pairs per second, from the median time of a query; ratio =
ours / peer.

Compiled circuits: the same queries on two CompiledCircuits (ours) against the object graph
(peer). The gradient run adds to the value run the flat reverse passes (expected distances
forward and backward, the sweep over the records) and the packing; that extra time is reported
next to the recursion's (the compiled value run).
"""
import gc
import statistics
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from agreement import rel_diff  # noqa: E402
import fresh  # noqa: E402
from bench_wide import mixture  # noqa: E402
from circuits import Ids, nodes_of, random_circuit, random_probs  # noqa: E402
from table import print_rows  # noqa: E402
from timing import alternating_medians  # noqa: E402
from xotd_reference import Reference  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.circuit import Circuit  # noqa: E402
from morvo.nodes import CategoricalInputNode, SumNode  # noqa: E402
from morvo.queries.xotd import xotd_crossterm, xotd_crossterm_and_grad  # noqa: E402

SHAPE1 = dict(n_vars=12, max_states=4, depth=4, n_children=3, shared=True)
SHAPE2 = dict(n_vars=10, max_states=4, depth=4, n_children=3, shared=True)
SEED = 4
REPEATS, MIN_TIME = 5, 0.2


def pnorm(var, k):
    s = np.arange(k, dtype=float)
    return np.abs(s[:, None] - s[None, :])


def reference_value(a, b):
    ref = Reference(pnorm, pnorm)
    return ref.crossterm(a, b), len(ref.memo)


def main():
    rng = np.random.default_rng(SEED)
    a, _ = random_circuit(rng, **SHAPE1)
    b, _ = random_circuit(rng, **SHAPE2)
    c1, c2 = Circuit(a), Circuit(b)
    expected, pairs = reference_value(a, b)
    nodes = f"{len(nodes_of(a))} x {len(nodes_of(b))} nodes"
    rows = []
    for label, fn in (("value", lambda: xotd_crossterm(c1, c2)),
                      ("value and subgradient", lambda: xotd_crossterm_and_grad(c1, c2)[0])):
        notes = f"ratio > 1: native faster; values differ by {rel_diff(fn(), expected):.1e} (rel)"
        ours, peer = (pairs / t for t in alternating_medians(
            [fn, lambda: reference_value(a, b)], REPEATS, MIN_TIME))
        rows.append(dict(benchmark="xotd: object-graph cross term vs plain Python",
                         case=f"{label}, {pairs} node pairs, {nodes}", ours=ours, peer=peer,
                         ratio=ours / peer, unit=f"node pairs/s, median of {REPEATS}", notes=notes))
    print_rows(rows, "native pairs/s", "Python pairs/s", digits=0)
    rows += compiled_rows(a, b, pairs, nodes)
    return rows


def compiled_rows(a, b, pairs, nodes):
    c1, c2 = Circuit(a), Circuit(b)
    g1, g2 = CompiledCircuit(a), CompiledCircuit(b)
    rows, times = [], {}
    for label, flat, obj in (
            ("value", lambda: xotd_crossterm(g1, g2), lambda: xotd_crossterm(c1, c2)),
            ("value and subgradient", lambda: xotd_crossterm_and_grad(g1, g2)[0],
             lambda: xotd_crossterm_and_grad(c1, c2)[0])):
        notes = f"ratio > 1: compiled faster; values differ by {rel_diff(flat(), obj()):.1e} (rel)"
        t_flat, t_obj = alternating_medians([flat, obj], REPEATS, MIN_TIME)
        times[label] = t_flat
        rows.append(dict(benchmark="xotd: compiled vs object-graph cross term",
                         case=f"{label}, {pairs} node pairs, {nodes}", ours=pairs / t_flat,
                         peer=pairs / t_obj, ratio=t_obj / t_flat,
                         unit=f"node pairs/s, median of {REPEATS}", notes=notes))
    extra = times["value and subgradient"] - times["value"]
    rows[-1]["notes"] += (f"; recursion {times['value'] * 1e3:.2f} ms, reverse passes and packing "
                          f"{extra * 1e3:.2f} ms")
    print_rows(rows, "compiled pairs/s", "object pairs/s", digits=0)
    return rows


# ---- memory: each case in a fresh process ----------------------------------------------------

QUERIES = {"value": xotd_crossterm, "gradient": lambda a, b: xotd_crossterm_and_grad(a, b)[0]}
LAYERS, STATES = 100, 4  # the shared-children circuits: a sum over LAYERS sums over LAYERS leaves
ADDRESS_SPACE = 12 << 30  # bytes, per measuring process
TIMEOUT = 900  # seconds, per measuring process


def shared_children(seed, start):
    """A sum over LAYERS sums that all share the same LAYERS leaves (variable 0); ids from start."""
    rng = np.random.default_rng(seed)
    ids = Ids(start)
    leaves = [CategoricalInputNode(ids(), 0, random_probs(rng, STATES)) for _ in range(LAYERS)]
    sums = [SumNode(ids(), leaves, random_probs(rng, LAYERS)) for _ in range(LAYERS)]
    circuit = Circuit(SumNode(ids(), sums, random_probs(rng, LAYERS)))
    circuit.propagate_scope()
    return circuit


SHAPES = {"shared": lambda seed, start: shared_children(seed, start),
          "mixtures": lambda seed, start: mixture(seed, start, 100, 100)}


def measure(shape, query, road):
    """Value, seconds and peak memory growth of one call (in the measuring process)."""
    p, q = SHAPES[shape](1, 0), SHAPES[shape](2, 10**6)
    if road == "compiled":
        p, q = CompiledCircuit(p), CompiledCircuit(q)
    gc.collect()
    before = fresh.max_rss()
    try:
        value, seconds = fresh.timed(QUERIES[query], p, q)
    except MemoryError as e:
        return dict(error=f"MemoryError: {e}", growth=fresh.max_rss() - before)
    return dict(value=value, seconds=seconds, growth=fresh.max_rss() - before)


def worker(task, args):
    fresh.worker({"measure": measure}, task, args, ADDRESS_SPACE)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        worker(*sys.argv[2:4])
    else:
        main()
