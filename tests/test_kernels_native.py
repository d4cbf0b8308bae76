"""The Python-free likelihood kernels in plain C++ (tests/native/kernels_check.cpp): the vectorised
exp within 0.75 ulp of the exact value (1 ulp where it underflows) and exact at the special values,
the batch evaluation and reverse sweep against row-by-row references, blocks that add in row order,
and the portable and AVX2 copies computing the same bits (kernels_check.cpp); the network simplex's
optimality certificates and the northwest plan's derivative (solvers_check.cpp); the assignment
search against the plain loop it restates and against every pairing (assignment_check.cpp); the
cross term's distance tables, expected-distance passes and reverse sweep over flat records
(xotd_check.cpp); the expected squared distance's sweeps against enumeration and central
differences (tnv_check.cpp); the expectation's linear and log sweeps over a hand-recorded tape
against the sum over states and central differences, through a pair of value 0
(expectation_check.cpp); the transport objective's leaf and sum pairs against a hand-worked
northwest plan and the 2 x 2 transport polytope, its reverse sweep against finite differences,
the bound of its object graph's tape over all pairs of like nodes against their bytes one by one
(otd_check.cpp); the flat recorders' pair map emptied after a large fill and after a small one in
its slots, and filled again (pair_map_check.cpp); the compiled roads' memo of pairs, in blocks and
in its map, and their walk's order and depth (pair_memo_check.cpp)."""
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.parametrize("source", ["kernels_check.cpp", "solvers_check.cpp", "assignment_check.cpp",
                                    "xotd_check.cpp", "tnv_check.cpp", "expectation_check.cpp",
                                    "otd_check.cpp", "pair_map_check.cpp",
                                    "pair_memo_check.cpp"])
def test_kernels_in_plain_cpp(tmp_path, source):
    cxx = shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path / Path(source).stem
    subprocess.run([cxx, "-O2", "-std=c++17", "-Wall", "-Wextra", "-Wno-psabi",
                    f"-I{ROOT / 'src'}", str(ROOT / "tests" / "native" / source),
                    "-o", str(exe)], check=True)
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
