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

Memory (bench_xotd.py alone: python bench/bench_xotd.py, or bench/run.py xotd): circuits whose
sums share their children (a sum over LAYERS sums, all over the same LAYERS leaves), two
mixtures of 100 products of 100 leaves (10**8 leaf pairs), mixtures of 256-state leaves (a
variable's distance matrix is half a megabyte), a region graph and a latent tree
(bench/structures.py). Each query runs once in a fresh process (address space capped at
ADDRESS_SPACE), the two roads one after the other, for a case's rounds (the machine's load moves
both alike): the medians of the call's time and of the growth of the peak resident size over it,
with the bytes the compiled road's up-front check estimated (morvo.queries.xotd._compiled_bytes).
ours = compiled, peer = object graph.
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
from table import print_cells, print_rows, verdict  # noqa: E402
from timing import alternating_medians  # noqa: E402
import structures  # noqa: E402
from xotd_reference import Reference  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.circuit import Circuit  # noqa: E402
from morvo.nodes import CategoricalInputNode, SumNode  # noqa: E402
from morvo.queries.xotd import _compiled_bytes, xotd_crossterm, xotd_crossterm_and_grad  # noqa: E402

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
    rows += memory_rows()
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
# (shape, query, rounds, compiled peak target: MB, "object" (no more than the object graph's) or
# None, compiled/object time target or None)
MEMORY_CASES = [("shared", "value", 3, 64, 1.0), ("shared", "gradient", 3, 256, None),
                ("mixtures", "value", 1, None, 1.0),
                ("256 states, 4 x 16", "value", 3, "object", 1.0),
                ("256 states, 4 x 16", "gradient", 3, "object", None),
                ("256 states, 16 x 16", "value", 3, "object", 1.0),
                ("region graph", "value", 3, "object", None), ("region graph", "gradient", 3, "object", None),
                ("latent tree", "value", 3, "object", None), ("latent tree", "gradient", 3, "object", None)]
CASE_NAMES = {"shared": f"root sum over {LAYERS} sums sharing {LAYERS} leaves",
              "mixtures": "sums of 100 products of 100 leaves (10**8 leaf pairs)",
              "256 states, 4 x 16": "sums of 4 products of 16 leaves of 256 states (69 nodes)",
              "256 states, 16 x 16": "sums of 16 products of 16 leaves of 256 states (273 nodes)",
              "region graph": "region graphs, 32 variables, depth 4, 4 sums a region (489 nodes)",
              "latent tree": "latent trees, 32 variables of 8 latent states (761 nodes)"}
# The compiled road's peaks before its value kept no distance table and its gradient shared one
# block per variable's matrix (each input node had a K x K block of its own).
BEFORE = {("256 states, 4 x 16", "value"): "83.8 MB", ("256 states, 4 x 16", "gradient"): "84.6 MB",
          ("256 states, 16 x 16", "value"): "286 MB"}
ADDRESS_SPACE = 12 << 30  # bytes, per measuring process
TIMEOUT = 900  # seconds, per measuring process
TIME = "xotd: compiled vs object-graph cross term, time (fresh process)"
MEMORY = "xotd: compiled vs object-graph cross term, peak memory (fresh process)"


def shared_children(seed, start):
    """A sum over LAYERS sums that all share the same LAYERS leaves (variable 0); ids from start."""
    rng = np.random.default_rng(seed)
    ids = Ids(start)
    leaves = [CategoricalInputNode(ids(), 0, random_probs(rng, STATES)) for _ in range(LAYERS)]
    sums = [SumNode(ids(), leaves, random_probs(rng, LAYERS)) for _ in range(LAYERS)]
    circuit = Circuit(SumNode(ids(), sums, random_probs(rng, LAYERS)))
    circuit.propagate_scope()
    return circuit


def seeded(make, *args):
    """One structure, parameters by seed."""
    return lambda seed, start: Circuit(make(*args, seed=1, param_seed=seed, first_id=start))


SHAPES = {"shared": shared_children, "mixtures": lambda seed, start: mixture(seed, start, 100, 100),
          "256 states, 4 x 16": seeded(structures.many_state_mixture, 4, 16, 256),
          "256 states, 16 x 16": seeded(structures.many_state_mixture, 16, 16, 256),
          "region graph": seeded(structures.region_graph, 32, 4, 4),
          "latent tree": seeded(structures.latent_tree, 32, 8)}


def measure(shape, query, road):
    """Value, seconds and peak memory growth of one call (in the measuring process); on the
    compiled road also the bytes its up-front check estimates."""
    p, q = SHAPES[shape](1, 0), SHAPES[shape](2, 10**6)
    result = {}
    if road == "compiled":
        p, q = CompiledCircuit(p), CompiledCircuit(q)
        result["estimate"] = _compiled_bytes(p, q, query == "gradient")
    gc.collect()
    before = fresh.max_rss()
    try:
        value, seconds = fresh.timed(QUERIES[query], p, q)
    except MemoryError as e:
        return dict(result, error=f"MemoryError: {e}", growth=fresh.max_rss() - before)
    return dict(result, value=value, seconds=seconds, growth=fresh.max_rss() - before)


def worker(task, args):
    fresh.worker({"measure": measure}, task, args, ADDRESS_SPACE)


def megabytes(n):
    return f"{n / 1e6:.3g} MB"


def peak_target(peak, m_comp, m_obj):
    """The verdict on the compiled road's peak: at most `peak` MB, or for "object" at most the
    object graph's."""
    if peak is None:
        return None
    if peak == "object":
        if not (m_comp and m_obj):
            return "compiled <= object: not met"
        return "compiled <= object: " + ("met" if m_comp <= m_obj else f"not met, {m_comp / m_obj:.3g}x")
    return "compiled " + (verdict(m_comp, "<=", peak) if m_comp else f"<= {peak}: not met")


def medians(runs):
    """One road's runs as one: the first failure, else the first value with the median time
    and growth."""
    failed = [r for r in runs if "error" in r]
    if failed:
        return failed[0]
    return dict(runs[0], **{k: statistics.median(r[k] for r in runs) for k in ("seconds", "growth")})


def memory_rows():
    rows = []
    for shape, query, rounds, peak_mb, time_ratio in MEMORY_CASES:
        runs = {"object": [], "compiled": []}
        for _ in range(rounds):
            for road, done in runs.items():
                done.append(fresh.in_fresh_process(__file__, TIMEOUT, "measure", shape, query, road))
        runs = {road: medians(done) for road, done in runs.items()}
        print(f"{shape} {query}: {runs}", flush=True)
        comp, obj = runs["compiled"], runs["object"]
        failed = "; ".join(f"{road}: {r['error']}" for road, r in runs.items() if "error" in r)
        case = f"{query}, {CASE_NAMES[shape]}"
        t_comp, t_obj = comp.get("seconds"), obj.get("seconds")
        ratio = t_comp / t_obj if t_comp and t_obj else None
        notes = "ratio < 1: compiled faster"
        if "value" in comp and "value" in obj:
            notes += f"; values differ by {rel_diff(comp['value'], obj['value']):.1e} (rel)"
        rows.append(dict(benchmark=TIME, case=case, ours=t_comp, peer=t_obj, ratio=ratio,
                         unit="s, one call" if rounds == 1 else f"s, median of {rounds} processes",
                         target=None if time_ratio is None else
                         verdict(ratio, "<=", time_ratio) if ratio else f"<= {time_ratio:g}: not met",
                         notes="; ".join(filter(None, [notes, failed]))))
        m_comp, m_obj = (r["growth"] / 1e6 if "value" in r else None for r in (comp, obj))
        estimate = comp.get("estimate")
        notes = f"check's estimate {megabytes(estimate)}" if estimate is not None else ""
        if estimate is not None and m_comp:
            notes += f", {estimate / 1e6 / m_comp:.2f}x the compiled peak"
        if (shape, query) in BEFORE:
            notes += f"; before (a table block per input node): compiled {BEFORE[shape, query]}"
        rows.append(dict(benchmark=MEMORY, case=case, ours=m_comp, peer=m_obj,
                         ratio=m_comp / m_obj if m_comp and m_obj else None,
                         unit="MB of peak RSS growth, one call" if rounds == 1 else
                         f"MB of peak RSS growth, median of {rounds} processes",
                         target=peak_target(peak_mb, m_comp, m_obj),
                         notes="; ".join(filter(None, [notes, failed]))))
    print_cells(["case", "compiled", "object", "ratio", "target", "notes"],
                [[r["case"], f"{r['ours']:.4g}" if r["ours"] else "-", f"{r['peer']:.4g}" if r["peer"] else "-",
                  f"{r['ratio']:.3g}" if r["ratio"] else "-", r["target"] or "", r["notes"]] for r in rows],
                right=(1, 2, 3))
    return rows


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        worker(*sys.argv[2:4])
    else:
        main()
