"""Tiny queries after a medium one: what the buffers a thread keeps cost the next query.

    python bench/bench_spare.py    # this benchmark alone (as does: python bench/run.py spare)

A compiled pairwise query leaves its emptied tape buffers (records, pools, pair map, values,
adjoints) to the next query of its thread. The rows time a tiny query (two 2 x 2 mixtures, the
shapes of bench_wide.py) in a thread that has just run one medium query of the same path, against
the same tiny query in a fresh thread that ran nothing before: ratio = after medium / fresh
(target: at most 1.5). Each side runs in a new thread of one process, a loop of tiny calls timed
after the medium call (or none); the median over ROUNDS such threads, alternating.
"""
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_wide import QUERIES, node_pairs, operands  # noqa: E402
from table import print_cells, verdict  # noqa: E402

TINY = (2, 2)
# Per query: the medium shape, whose buffers stay below the 64 MB a thread keeps.
MEDIUM = {"exp_query": (60, 100), "otd_distance": (60, 100), "xotd_crossterm": (20, 30),
          "xotd_crossterm_and_grad": (20, 30)}
# The same rows while the pair map was emptied at the cost of all its slots (us after medium, us
# fresh), as measured here.
BEFORE = {"exp_query": (528.7, 2.4), "otd_distance": (420.8, 5.0), "xotd_crossterm": (785.2, 18.6),
          "xotd_crossterm_and_grad": (483.1, 21.2)}
CALLS, ROUNDS = 200, 7
BOUND = 1.5
NAME = "compiled: a tiny query after a medium one vs on a fresh thread"


def tiny_seconds(fn, tiny, medium):
    """Seconds per tiny call in a new thread, after one medium call there (medium not None)."""
    out = []

    def run():
        if medium is not None:
            fn(*medium)
        start = time.perf_counter()
        for _ in range(CALLS):
            fn(*tiny)
        out.append((time.perf_counter() - start) / CALLS)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return out[0]


def row(query):
    fn = QUERIES[query]
    tiny, medium = operands("compiled", *TINY), operands("compiled", *MEDIUM[query])
    fresh, after = [], []
    for _ in range(ROUNDS):
        fresh.append(tiny_seconds(fn, tiny, None))
        after.append(tiny_seconds(fn, tiny, medium))
    ours, peer = statistics.median(after), statistics.median(fresh)
    k, v = MEDIUM[query]
    before = BEFORE[query]
    return dict(benchmark=NAME,
                case=f"{query}, {TINY[0]} x {TINY[1]} after {k} x {v} ({node_pairs(query, k, v)} pairs)",
                ours=ours * 1e6, peer=peer * 1e6, ratio=ours / peer,
                unit=f"us per tiny call, median of {ROUNDS} threads of {CALLS}",
                target=verdict(ours / peer, "<=", BOUND),
                notes=f"peer: the tiny query on a fresh thread; before (every slot of the map freed at each "
                      f"clear): {before[0]:g} vs {before[1]:g} us, ratio {before[0] / before[1]:.0f}")


def main():
    rows = [row(query) for query in MEDIUM]
    print(NAME)
    print_cells(["case", "after medium", "fresh", "ratio", "target"],
                [[r["case"], f"{r['ours']:.1f}", f"{r['peer']:.1f}", f"{r['ratio']:.2f}", r["target"]]
                 for r in rows], right=(1, 2, 3))
    return rows


if __name__ == "__main__":
    main()
