"""Region graphs and latent trees: time and peak memory of the pairwise queries, compiled path
against object graph, on the first call.

    python bench/bench_structures.py    # this benchmark alone (as does: python bench/run.py structures)

The circuits (bench/structures.py): region graphs of random binary splits (K = 8 sums per region
over the K x K products of its halves' sums, binary variables) and latent trees (a latent of K = 8
states per variable), each at three sizes; P and Q share the structure and differ in parameters.
Unlike the mixtures of bench_wide.py, a node meets only the nodes of its own scope here, and the
K x K sum pairs of a region share their K^2 x K^2 child pairs.

Every (query, road, size) runs in REPEATS fresh processes (this file with --worker, its address
space capped at ADDRESS_SPACE), the two roads taking turns: the circuits are built, compiled ones
compiled, and then the first call is timed (wall and CPU time), with the growth of the process's
peak resident size (VmHWM) over it. The first call on fresh compiled circuits pays what they build
on first use (their scope tables). The figures are the medians over the processes. Time rows: ours
= compiled seconds, peer = object seconds, ratio = compiled / object (target: at most 0.5); the
notes give the ratio of CPU times too. Memory rows: the peak growth in MB, ratio = compiled /
object (targets: at most 1 for the values, at most 0.5 for the gradients); the notes give it per
node pair met. The values of the two roads are compared.
"""
import gc
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import fresh  # noqa: E402
import structures  # noqa: E402
from bench_expectation import node_pairs  # noqa: E402
from agreement import rel_diff  # noqa: E402
from fresh import max_rss, timed  # noqa: E402
from table import print_cells, verdict  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.circuit import Circuit  # noqa: E402
from morvo.queries import expectation, otd  # noqa: E402

QUERIES = {
    "exp_query": expectation.exp_query,
    "log_exp_query": expectation.log_exp_query,
    "exp_query_and_grad": expectation.exp_query_and_grad,
    "log_exp_query_and_grad": expectation.log_exp_query_and_grad,
    "otd_distance": otd.otd_distance,
    "otd_distance_and_grad": otd.otd_distance_and_grad,
}
# (structure, size argument): region_graph(n_vars, depth, K) and latent_tree(n_vars, K).
SHAPES = [("region graph", (64, 4)), ("region graph", (128, 5)), ("region graph", (256, 6)),
          ("latent tree", (64,)), ("latent tree", (128,)), ("latent tree", (256,))]
K = 8
SEED, PARAM_SEEDS = 3, (1, 2)
FIRST_IDS = (0, 10**6)
REPEATS = 3
ROADS = ("object", "compiled")
TIME_BOUND = 0.5
MEMORY_BOUND = {False: 1.0, True: 0.5}  # compiled / object peak growth, by gradient or not
ADDRESS_SPACE = 8 << 30  # bytes, per measuring process
TIMEOUT = 600  # seconds, per measuring process

TIME = "structures: compiled vs object-graph time, first call"
MEMORY = "structures: compiled vs object-graph peak memory, first call"


def roots(structure, size):
    make = structures.region_graph if structure == "region graph" else structures.latent_tree
    return [make(*size, K, seed=SEED, param_seed=s, first_id=i) for s, i in zip(PARAM_SEEDS, FIRST_IDS)]


def count_nodes(root):
    seen, stack = set(), [root]
    while stack:
        node = stack.pop()
        if node.id not in seen:
            seen.add(node.id)
            stack.extend(getattr(node, "children", ()))
    return len(seen)


# ---- in the measuring process ---------------------------------------------------------------

def measure(query, road, structure, size):
    """The first call's value, seconds (wall and CPU) and peak memory growth."""
    a, b = (CompiledCircuit(r) if road == "compiled" else Circuit(r) for r in roots(structure, size))
    gc.collect()
    before, cpu = max_rss(), time.process_time()
    try:
        result, seconds = timed(QUERIES[query], a, b)
    except MemoryError:
        return dict(error="MemoryError", growth=max_rss() - before)
    cpu = time.process_time() - cpu
    value = result[0] if isinstance(result, tuple) else result
    return dict(value=value, seconds=seconds, cpu=cpu, growth=max_rss() - before)


def worker(task, args):
    fresh.worker({"measure": measure}, task, args, ADDRESS_SPACE)


# ---- in the benchmark's process -------------------------------------------------------------

def measured(query, structure, size):
    """Both roads' medians over REPEATS processes each, the roads taking turns (so that a change in
    the machine's load falls on both alike)."""
    runs = {road: [] for road in ROADS}
    for _ in range(REPEATS):
        for road in ROADS:
            runs[road].append(fresh.in_fresh_process(__file__, TIMEOUT, "measure", query, road, structure,
                                                     list(size)))
    results = {}
    for road, done in runs.items():
        failed = [r for r in done if "error" in r]
        results[road] = failed[0] if failed else dict(
            value=done[0]["value"], **{k: statistics.median(r[k] for r in done) for k in ("seconds", "cpu", "growth")})
        print(f"{query}, {structure} {size}, {road}: {results[road]}", flush=True)
    return results


def quotient(a, b):
    return None if a is None or not b else a / b


def rows_for(query, structure, size, nodes, pairs, obj, comp):
    case = f"{query}, {structure}, {nodes} nodes, {pairs} pairs met"
    failures = "; ".join(f"{road}: {r['error']}" for road, r in (("compiled", comp), ("object", obj))
                         if "error" in r)
    ratio = quotient(comp.get("seconds"), obj.get("seconds"))
    notes = [f"CPU time ratio {quotient(comp['cpu'], obj['cpu']):.3g}",
             f"values differ by {rel_diff(comp['value'], obj['value']):.1e} (rel)"] if ratio else []
    time = dict(benchmark=TIME, case=case, ours=comp.get("seconds"), peer=obj.get("seconds"),
                ratio=ratio, unit=f"s, first call, median of {REPEATS} processes",
                target=verdict(ratio, "<=", TIME_BOUND) if ratio else f"<= {TIME_BOUND:g}: not met",
                notes="; ".join(notes + ([failures] if failures else [])))
    bound = MEMORY_BOUND[query.endswith("grad")]
    mb = {road: r["growth"] / 1e6 if "value" in r else None for road, r in (("ours", comp), ("peer", obj))}
    ratio = quotient(mb["ours"], mb["peer"])
    per_pair = ", ".join(f"{road} {r['growth'] / pairs:.0f}" for road, r in
                         (("compiled", comp), ("object", obj)) if "value" in r)
    memory = dict(benchmark=MEMORY, case=case, ours=mb["ours"], peer=mb["peer"], ratio=ratio,
                  unit="MB of peak RSS growth", target=verdict(ratio, "<=", bound) if ratio else None,
                  notes="; ".join([f"bytes per pair met: {per_pair}"] + ([failures] if failures else [])))
    return time, memory


def print_table(rows):
    def figure(x):
        return "-" if x is None else f"{x:.4g}"

    for name in (TIME, MEMORY):
        print(name)
        print_cells(["case", "ours", "peer", "ratio", "target", "notes"],
                    [[r["case"], figure(r["ours"]), figure(r["peer"]), figure(r["ratio"]),
                      r.get("target") or "", r["notes"]] for r in rows if r["benchmark"] == name],
                    right=(1, 2, 3))


def main(queries=QUERIES, shapes=SHAPES):
    time_rows, memory_rows = [], []
    for structure, size in shapes:
        p, q = roots(structure, size)
        nodes, pairs = count_nodes(p), node_pairs(p, q)
        for query in queries:
            runs = measured(query, structure, size)
            time, memory = rows_for(query, structure, size, nodes, pairs, runs["object"], runs["compiled"])
            time_rows.append(time)
            memory_rows.append(memory)
    rows = time_rows + memory_rows
    print_table(rows)
    return rows


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        worker(*sys.argv[2:4])
    else:
        main()
