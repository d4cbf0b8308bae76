"""solve_assignment against scipy.optimize.linear_sum_assignment.

Uniform random float64 costs, and one tie-heavy matrix (integer costs 0..99, the search's worst
case: ties go to the lowest column index), in one process: for each matrix the two solvers run alternately,
REPEATS times each (a fast solve in a loop of several), and each figure is the median wall time
of one solve in milliseconds; ratio = ours / scipy (below 1: ours is faster). Before timing, both pairings are checked for the same total.
"""
import numpy as np
from scipy.optimize import linear_sum_assignment

from table import print_rows
from timing import alternating_medians

from morvo.solvers.assignment import solve_assignment

CASES = [(1000, 1000, "uniform float64"), (2000, 2000, "uniform float64"),
         (500, 2000, "uniform float64"), (1000, 1000, "integer costs 0..99 (ties)")]
REPEATS = 5


def check_totals(cost):
    ours = cost[solve_assignment(cost)].sum()
    peer = cost[linear_sum_assignment(cost)].sum()
    if not np.isclose(ours, peer, rtol=1e-12, atol=0.0):
        raise RuntimeError(f"totals differ on {cost.shape}: ours {ours!r}, scipy {peer!r}")


def main():
    rows = []
    for n, m, kind in CASES:
        rng = np.random.default_rng(1000 * n + m)
        cost = rng.random((n, m)) if kind.startswith("uniform") else rng.integers(0, 100, (n, m)).astype(np.float64)
        check_totals(cost)
        ours_ms, peer_ms = (1e3 * t for t in alternating_medians(
            [lambda: solve_assignment(cost), lambda: linear_sum_assignment(cost)], REPEATS))
        rows.append(dict(benchmark="solve_assignment vs scipy linear_sum_assignment",
                         case=f"{n}x{m} {kind}", ours=ours_ms, peer=peer_ms,
                         ratio=ours_ms / peer_ms, unit=f"ms, median of {REPEATS}",
                         notes="equal totals"))
    print_rows(rows, "ours ms", "scipy ms", digits=2)
    return rows


if __name__ == "__main__":
    main()
