"""Wide mixtures: time and peak memory of the pairwise queries, compiled path against object graph.

    python bench/bench_wide.py    # this benchmark alone (as does: python bench/run.py wide)

Each circuit is a sum node over k product nodes, each of v categorical leaves over the variables
0..v-1 with STATES states (random weights and probabilities from a fixed seed per circuit); P and
Q have the same shape and different parameters. The queries: exp_query, otd_distance (values),
xotd_crossterm and xotd_crossterm_and_grad, each on the two Circuits (object graph) and on two
CompiledCircuits built beforehand (compiled path).

Node pairs a query couples, from the shapes:
- exp_query and otd_distance pair the children of two products by scope:
  1 root pair + k*k product pairs + k*k*v leaf pairs;
- the cross term couples every child of one product with every child of the other, across
  variables: 1 + k*k + k*k*v*v.

Every (query, path, size) runs in a fresh process (this file with --worker), its address space
capped at ADDRESS_SPACE so that a query short of memory fails there with MemoryError, reported in
the table, instead of taking the shared machine's memory. The circuits are built, then the
process's peak resident size (VmHWM) is read before and after the first call: its growth
is the call's peak memory, also given per node pair. The time is the median of `repeats` calls,
the first included (a call lasts far longer than any warm-up here). The values of the two paths
are compared. Time rows: ours = compiled seconds, peer = object seconds, ratio = compiled /
object (below 1: compiled faster). Memory rows: peak bytes per node pair, ratio = compiled /
object. Targets as below; the 60 x 60 cross term must complete on the compiled path.

Threads: the compiled kernels run without the interpreter lock. THREADS threads each make one
call of a compiled query on the same pair of circuits, against the same calls one after another
in one thread (alternating, median of THREAD_ROUNDS; in a fresh process too): ratio = threaded /
sequential wall time, its inverse the throughput gain.
"""
import gc
import statistics
import sys
import threading
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from agreement import rel_diff  # noqa: E402
import fresh  # noqa: E402
from fresh import max_rss, timed  # noqa: E402
from circuits import Ids, random_probs  # noqa: E402
from table import print_cells, verdict  # noqa: E402
from timing import alternating_medians  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.circuit import Circuit  # noqa: E402
from morvo.nodes import CategoricalInputNode, ProductNode, SumNode  # noqa: E402
from morvo.queries.expectation import exp_query  # noqa: E402
from morvo.queries.otd import otd_distance  # noqa: E402
from morvo.queries.xotd import _compiled_bytes, xotd_crossterm, xotd_crossterm_and_grad  # noqa: E402

STATES = 4
SEEDS = (1, 2)  # P's and Q's parameters
QUERIES = {
    "exp_query": exp_query,
    "otd_distance": otd_distance,
    "xotd_crossterm": xotd_crossterm,
    "xotd_crossterm_and_grad": lambda a, b: xotd_crossterm_and_grad(a, b)[0],
}
# (query, k, v, repeats): smaller sizes show the scaling; one call at the largest takes seconds.
CASES = [
    ("exp_query", 20, 20, 5), ("exp_query", 50, 50, 5), ("exp_query", 100, 100, 3),
    ("otd_distance", 20, 20, 5), ("otd_distance", 50, 50, 5), ("otd_distance", 100, 100, 3),
    ("xotd_crossterm", 20, 20, 5), ("xotd_crossterm", 40, 40, 3),
    ("xotd_crossterm_and_grad", 20, 20, 5), ("xotd_crossterm_and_grad", 40, 40, 3),
]
# Must complete on the compiled path (about 13M node pairs); one call on each path, but the
# object path's gradient is left out (about 50 s and 7 GB here).
MUST_COMPLETE = [("xotd_crossterm", 60, 60, 1), ("xotd_crossterm_and_grad", 60, 60, 1)]
OBJECT_LEFT_OUT = {("xotd_crossterm_and_grad", 60, 60): "not run (about 50 s and 7 GB)"}
# Targets: compiled / object time, and the compiled path's peak bytes per node pair.
TIME_TARGETS = {("exp_query", 100, 100): 0.5, ("otd_distance", 100, 100): 0.5,
                ("xotd_crossterm", 40, 40): 1.5, ("xotd_crossterm_and_grad", 40, 40): 0.5}
BYTES_PER_PAIR = 250
ADDRESS_SPACE = 8 << 30  # bytes, per measuring process
TIMEOUT = 900  # seconds, per measuring process
THREADS, THREAD_ROUNDS = 8, 3
THREAD_CASES = [("exp_query", 50, 50), ("otd_distance", 50, 50),
                ("xotd_crossterm_and_grad", 15, 15)]

TIME = "wide mixtures: compiled vs object-graph time"
MEMORY = "wide mixtures: compiled vs object-graph peak memory"
THREADED = f"wide mixtures: compiled, {THREADS} threads vs 1"


def node_pairs(query, k, v):
    return 1 + k * k + k * k * (v * v if query.startswith("xotd") else v)


def mixture(seed, start, k, v):
    """A sum node over k products of v categorical leaves (variables 0..v-1); ids from `start`."""
    rng = np.random.default_rng(seed)
    ids = Ids(start)
    products = [ProductNode(ids(), [CategoricalInputNode(ids(), var, random_probs(rng, STATES))
                                    for var in range(v)])
                for _ in range(k)]
    circuit = Circuit(SumNode(ids(), products, random_probs(rng, k)))
    circuit.propagate_scope()
    return circuit


def operands(road, k, v):
    p, q = mixture(SEEDS[0], 0, k, v), mixture(SEEDS[1], 10**6, k, v)
    return (CompiledCircuit(p), CompiledCircuit(q)) if road == "compiled" else (p, q)


# ---- in the measuring process ---------------------------------------------------------------

def measure(query, road, k, v, repeats):
    """The query's value, median seconds and peak memory growth on one path and size; or the
    error (with the growth up to it) when memory runs out."""
    fn = QUERIES[query]
    a, b = operands(road, k, v)
    estimate = {}
    if road == "compiled" and query.startswith("xotd"):  # what the cross term's check foresees
        estimate["estimate"] = _compiled_bytes(a, b, query.endswith("grad"))
    gc.collect()
    before = max_rss()
    try:
        value, first = timed(fn, a, b)
        growth = max_rss() - before
        seconds = [first] + [timed(fn, a, b)[1] for _ in range(repeats - 1)]
    except MemoryError:
        return dict(estimate, error="MemoryError", growth=max_rss() - before)
    return dict(estimate, value=value, seconds=statistics.median(seconds), growth=growth)


def threaded(query, k, v):
    """Wall seconds of THREADS calls one after another and of the same calls in as many threads."""
    fn = QUERIES[query]
    a, b = operands("compiled", k, v)

    def in_turn():
        for _ in range(THREADS):
            fn(a, b)

    def at_once():
        errors = []

        def call():
            try:
                fn(a, b)
            except Exception as e:  # re-raised below, in the measuring thread
                errors.append(e)

        workers = [threading.Thread(target=call) for _ in range(THREADS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        if errors:
            raise errors[0]

    fn(a, b)  # warm-up
    try:
        one, many = alternating_medians([in_turn, at_once], THREAD_ROUNDS, number=1)
    except MemoryError:
        return dict(error="MemoryError")
    return dict(one=one, many=many)


WORKERS = {"measure": measure, "threaded": threaded}


def worker(task, args):
    fresh.worker(WORKERS, task, args, ADDRESS_SPACE)


# ---- in the benchmark's process -------------------------------------------------------------

def in_fresh_process(task, *args):
    return fresh.in_fresh_process(__file__, TIMEOUT, task, *args)


def measured(query, road, k, v, repeats):
    if road == "object" and (query, k, v) in OBJECT_LEFT_OUT:
        result = dict(error=OBJECT_LEFT_OUT[query, k, v])
    else:
        result = in_fresh_process("measure", query, road, k, v, repeats)
    print(f"{query} {k} x {v} {road}: {result}", flush=True)
    return result


def megabytes(n):
    return f"{n / 1e6:.0f} MB"


def failure(road, result):
    reached = f" after {megabytes(result['growth'])}" if "growth" in result else ""
    return f"{road}: {result['error']}{reached}"


def failures(obj, comp):
    return [failure(road, r) for road, r in (("compiled", comp), ("object", obj)) if "error" in r]


def quotient(a, b):
    return None if a is None or not b else a / b


def time_row(query, k, v, repeats, obj, comp):
    key = (query, k, v)
    ours, peer = comp.get("seconds"), obj.get("seconds")
    ratio = quotient(ours, peer)
    if key in TIME_TARGETS:
        bound = TIME_TARGETS[key]
        target = verdict(ratio, "<=", bound) if ratio is not None else f"<= {bound:g}: not met"
    elif (query, k, v, repeats) in MUST_COMPLETE:
        target = f"compiled completes: {'not met' if 'error' in comp else 'met'}"
    else:
        target = None
    notes = []
    if ratio is not None:
        notes = ["ratio < 1: compiled faster",
                 f"values differ by {rel_diff(comp['value'], obj['value']):.1e} (rel)"]
    return dict(benchmark=TIME, case=f"{query}, {k} x {v}, {node_pairs(*key)} node pairs",
                ours=ours, peer=peer, ratio=ratio,
                unit="s, one call" if repeats == 1 else f"s, median of {repeats}",
                target=target, notes="; ".join(notes + failures(obj, comp)))


def memory_row(query, k, v, obj, comp):
    key = (query, k, v)
    pairs = node_pairs(*key)
    ours, peer = (r["growth"] / pairs if "value" in r else None for r in (comp, obj))
    target = None
    if key in TIME_TARGETS:
        target = "compiled " + (verdict(ours, "<=", BYTES_PER_PAIR) if ours is not None
                                else f"<= {BYTES_PER_PAIR}: not met")
    peaks = ", ".join(f"{road} {megabytes(r['growth'])}" for road, r in
                      (("compiled", comp), ("object", obj)) if "value" in r)
    if "estimate" in comp:
        peaks += f"; compiled estimated {megabytes(comp['estimate'])}"
    return dict(benchmark=MEMORY, case=f"{query}, {k} x {v}, {pairs} node pairs",
                ours=ours, peer=peer, ratio=quotient(ours, peer),
                unit="bytes of peak RSS growth per node pair", target=target,
                notes="; ".join(([f"peak growth: {peaks}"] if peaks else []) + failures(obj, comp)))


def thread_row(query, k, v, result):
    ours, peer = result.get("many"), result.get("one")
    notes = (failure("threads", result) if "error" in result
             else f"throughput {peer / ours:.2f}x that of one thread")
    return dict(benchmark=THREADED, case=f"{query}, {k} x {v}, {THREADS} calls",
                ours=ours, peer=peer, ratio=quotient(ours, peer),
                unit=f"s wall time, median of {THREAD_ROUNDS}", notes=notes)


def print_table(rows):
    def figure(x):
        return "-" if x is None else f"{x:.4g}"

    for name in (TIME, MEMORY, THREADED):
        print(name)
        print_cells(["case", "ours", "peer", "ratio", "target", "notes"],
                    [[r["case"], figure(r["ours"]), figure(r["peer"]), figure(r["ratio"]),
                      r.get("target") or "", r["notes"]] for r in rows if r["benchmark"] == name],
                    right=(1, 2, 3))


def main():
    time_rows, memory_rows = [], []
    for query, k, v, repeats in CASES + MUST_COMPLETE:
        runs = {road: measured(query, road, k, v, repeats) for road in ("object", "compiled")}
        time_rows.append(time_row(query, k, v, repeats, runs["object"], runs["compiled"]))
        memory_rows.append(memory_row(query, k, v, runs["object"], runs["compiled"]))
    thread_rows = []
    for query, k, v in THREAD_CASES:
        result = in_fresh_process("threaded", query, k, v)
        print(f"{query} {k} x {v} compiled, {THREADS} threads: {result}", flush=True)
        thread_rows.append(thread_row(query, k, v, result))
    rows = time_rows + memory_rows + thread_rows
    print_table(rows)
    return rows


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        worker(*sys.argv[2:4])
    else:
        main()
