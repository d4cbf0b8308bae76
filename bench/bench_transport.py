"""transport_with_duals (morvo.solvers.transport, through its capsule) against POT's ot.emd.

Uniform random float64 costs and uniform masses, in one process: for each problem the two solvers
run alternately, REPEATS times each, and each figure is the median wall time of one solve in
milliseconds; ratio = ours / POT (below 1: ours is faster). Before timing, both optimal costs are
checked to agree.
"""
import sys
from pathlib import Path

import numpy as np
import ot

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from solvers_abi import Transport  # noqa: E402

from table import print_rows  # noqa: E402
from timing import alternating_medians  # noqa: E402

CASES = [(100, 100), (400, 400), (1000, 1000), (1000, 200)]
REPEATS = 7


def main():
    solve = Transport(release_lock=True)
    rows = []
    for n, m in CASES:
        rng = np.random.default_rng(1000 * n + m)
        C = rng.random((n, m))
        a, b = np.full(n, 1.0 / n), np.full(m, 1.0 / m)
        rc, plan, _, _ = solve(C, a, b)
        ours, peer = (plan * C).sum(), (ot.emd(a, b, C) * C).sum()
        if rc != 0 or not np.isclose(ours, peer, rtol=1e-9, atol=0.0):
            raise RuntimeError(f"optimal costs differ on {n}x{m}: ours {ours!r}, POT {peer!r}")
        ours_ms, peer_ms = (1e3 * t for t in alternating_medians(
            [lambda: solve(C, a, b), lambda: ot.emd(a, b, C)], REPEATS))
        rows.append(dict(benchmark="transport_with_duals vs POT ot.emd",
                         case=f"{n}x{m} uniform costs and masses", ours=ours_ms, peer=peer_ms,
                         ratio=ours_ms / peer_ms, unit=f"ms, median of {REPEATS}",
                         notes=f"equal optimal costs ({ours:.12g})"))
    print_rows(rows, "ours ms", "POT ms", digits=2)
    return rows


if __name__ == "__main__":
    main()
