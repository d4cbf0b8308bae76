"""transport_with_duals (morvo.solvers.transport, through its capsule) against POT's ot.emd.

Uniform random float64 costs and uniform masses, in one process: for each problem the two solvers
run alternately, REPEATS times each, and each figure is the median wall time of one solve in
milliseconds; ratio = ours / POT (below 1: ours is faster). Before timing, both optimal costs are
checked to agree.

The tiny cases (the sum pairs of the pairwise queries: 2x2 to 5x5) solve PROBLEMS random problems
in turn from native code (bench/native/tiny_transport.cpp, compiled here), the vectors reused from
one problem to the next; the figure is microseconds per problem. POT is no peer there: one Python
call per problem costs far more than the solve.
"""
import ctypes
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import ot

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from native_abi import capsule_name, capsule_pointer  # noqa: E402
from solvers_abi import Transport  # noqa: E402

import morvo.solvers.transport as transport  # noqa: E402

from table import print_rows  # noqa: E402
from timing import alternating_medians  # noqa: E402

CASES = [(100, 100), (400, 400), (1000, 1000), (1000, 200)]
REPEATS = 7
TINY_CASES = [(2, 2), (3, 3), (5, 5), (3, 5)]
PROBLEMS = 10000
ROOT = Path(__file__).resolve().parents[1]


def tiny_driver(workdir):
    """solve_many(fn, C, a, b, count, n, m) of bench/native/tiny_transport.cpp; None without c++."""
    cxx = shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        return None
    lib = Path(workdir) / "tiny_transport.so"
    subprocess.run([cxx, "-O2", "-std=c++17", "-shared", "-fPIC", f"-I{ROOT / 'src'}",
                    str(ROOT / "bench" / "native" / "tiny_transport.cpp"), "-o", str(lib)],
                   check=True)
    fn = ctypes.CDLL(str(lib)).solve_many
    fn.restype = ctypes.c_double
    fn.argtypes = [ctypes.c_void_p] * 4 + [ctypes.c_size_t] * 3
    return fn


def random_masses(rng, count, k):
    x = rng.random((count, k))
    return x / x.sum(axis=1, keepdims=True)


def tiny_rows():
    with tempfile.TemporaryDirectory() as workdir:
        driver = tiny_driver(workdir)
        if driver is None:
            return []
        cap = transport.__pyx_capi__["transport_with_duals"]
        fn = capsule_pointer(cap, capsule_name(cap))
        rows = []
        for n, m in TINY_CASES:
            rng = np.random.default_rng(10 * n + m)
            C, a, b = rng.random((PROBLEMS, n, m)), random_masses(rng, PROBLEMS, n), \
                random_masses(rng, PROBLEMS, m)
            ptrs = [x.ctypes.data for x in (C, a, b)]
            if driver(fn, *ptrs, PROBLEMS, n, m) < 0:
                raise RuntimeError(f"transport_with_duals failed on a {n}x{m} problem")
            (seconds,) = alternating_medians([lambda: driver(fn, *ptrs, PROBLEMS, n, m)], REPEATS)
            rows.append(dict(benchmark="transport_with_duals on tiny problems",
                             case=f"{PROBLEMS} random {n}x{m} problems in turn",
                             ours=1e6 * seconds / PROBLEMS, unit=f"us per problem, median of {REPEATS}",
                             notes="no peer: a Python call per problem would dwarf the solve"))
        return rows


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
    tiny = tiny_rows()
    print_rows(tiny, "ours us", "peer", digits=3)
    return rows + tiny


if __name__ == "__main__":
    main()
