"""solve_assignment against scipy.optimize.linear_sum_assignment.

Uniform random float64 costs, in one process: for each matrix the two solvers run alternately,
REPEATS times each, and each figure is the median wall time in milliseconds; ratio = ours /
scipy (below 1: ours is faster). Before timing, both pairings are checked for the same total.
"""
import statistics
import time

import numpy as np
from scipy.optimize import linear_sum_assignment

from morvo.solvers.assignment import solve_assignment

CASES = [(1000, 1000), (2000, 2000), (500, 2000)]
REPEATS = 5


def elapsed_ms(fn, cost):
    start = time.perf_counter()
    fn(cost)
    return (time.perf_counter() - start) * 1e3


def check_totals(cost):
    ours = cost[solve_assignment(cost)].sum()
    peer = cost[linear_sum_assignment(cost)].sum()
    if not np.isclose(ours, peer, rtol=1e-12, atol=0.0):
        raise RuntimeError(f"totals differ on {cost.shape}: ours {ours!r}, scipy {peer!r}")


def main():
    rows = []
    for n, m in CASES:
        cost = np.random.default_rng(1000 * n + m).random((n, m))
        check_totals(cost)
        ours, peer = [], []
        for _ in range(REPEATS):
            ours.append(elapsed_ms(solve_assignment, cost))
            peer.append(elapsed_ms(linear_sum_assignment, cost))
        ours_ms, peer_ms = statistics.median(ours), statistics.median(peer)
        rows.append(dict(benchmark="solve_assignment vs scipy linear_sum_assignment",
                         case=f"{n}x{m} uniform float64", ours=ours_ms, peer=peer_ms,
                         ratio=ours_ms / peer_ms, unit=f"ms, median of {REPEATS}",
                         notes="equal totals"))
    print(f"{'case':<26} {'ours ms':>10} {'scipy ms':>10} {'ratio':>8}")
    for r in rows:
        print(f"{r['case']:<26} {r['ours']:10.2f} {r['peer']:10.2f} {r['ratio']:8.3f}")
    return rows


if __name__ == "__main__":
    main()
