"""Runs the benchmarks and collects their figures.

    python bench/run.py                 # every bench/bench_*.py, in name order
    python bench/run.py assignment eval # only bench_assignment.py and bench_eval.py

Each module's main() prints its own table and returns rows (dicts with benchmark, case, ours,
peer, ratio and unit and/or notes). The helpers they share sit beside them: timing.py (medians of
alternating runs in one process), agreement.py (how far two paths' results are apart), table.py
(printing, target verdicts) and grad_numpy.py (the NumPy peer). The rows of the run go to one
table on stdout and to bench/results.md, with the machine's core count and the date. A full run
rewrites results.md; a run of named modules replaces only the rows of the benchmarks it produced
and keeps the others.
Where a benchmark has a speed target, the table says whether its ratio meets it and, if not, by
how much it falls short (a module may fill in a row's target itself). A module that fails is
reported and the others still run; the exit status is then 1.
"""
import datetime
import importlib.util
import os
import platform
import re
import sys
import traceback
from pathlib import Path

from table import print_cells, verdict

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results.md"
COLUMNS = ["benchmark", "case", "ours", "peer", "ratio", "unit", "target", "notes"]

# Speed targets of the ratio ours/peer, by benchmark: (">=", x) or ("<=", x).
TARGETS = {
    "solve_assignment vs scipy linear_sum_assignment": ("<=", 1.0),
    "transport_with_duals vs POT ot.emd": ("<=", 1.0),
    "grad.compiled_mean_log_likelihood_and_grad vs NumPy": (">=", 20.0),
    "grad.compiled_mean_log_likelihood_and_grad vs PyTorch autograd, 1 thread": ("<=", 0.15),
    "grad.compiled_mean_log_likelihood_and_grad vs NumPy mixture": ("<=", 0.5),
    "grad.compiled_mean_log_likelihood_and_grad peak memory": ("<=", 1.5),
    "grad.compiled_mean_log_likelihood_and_grad vs PyTorch layers, 1 thread": ("<=", 0.33),
    "grad.compiled_mean_log_likelihood_and_grad vs NumPy layers": ("<=", 0.5),
    "otd: CompiledCircuit vs Circuit (object graph)": (">=", 10.0),
    "expectation: CompiledCircuit vs Circuit (object graph)": (">=", 10.0),
}


def select(names):
    found = {p.stem.removeprefix("bench_"): p for p in sorted(HERE.glob("bench_*.py"))}
    unknown = [n for n in names if n not in found]
    if unknown:
        sys.exit(f"unknown benchmark(s): {', '.join(unknown)} (have: {', '.join(found)})")
    return [found[n] for n in names] if names else list(found.values())


def run(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.main()


def target(row):
    """'met' or the shortfall, against the benchmark's target; None without one."""
    goal, ratio = TARGETS.get(row.get("benchmark")), row.get("ratio")
    if goal is None or ratio is None:
        return None
    return verdict(ratio, *goal)


def cell(value):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.0f}" if abs(value) >= 1e4 else f"{value:.4g}"
    return str(value).replace("|", "\\|")


def split_row(line):
    """The cells of a markdown table row (pipes inside cells are escaped)."""
    return [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]


def stored_rows():
    """The table rows of results.md, as lists of cells in COLUMNS order ("-" where missing)."""
    if not RESULTS.exists():
        return []
    lines = [ln for ln in RESULTS.read_text().splitlines() if ln.startswith("|")]
    if len(lines) < 2:
        return []
    header = split_row(lines[0])
    rows = []
    for line in lines[2:]:
        cells = dict(zip(header, split_row(line)))
        rows.append([cells.get(c, "-") for c in COLUMNS])
    return rows


def merge(old, new):
    """`old` with the rows of every benchmark in `new` replaced by new's rows for it (in the place
    of the first old one); benchmarks only `new` has go at the end."""
    fresh = {}
    for row in new:
        fresh.setdefault(row[0], []).append(row)
    merged = []
    for row in old:
        if row[0] not in fresh:
            merged.append(row)
        elif fresh[row[0]] is not None:
            merged.extend(fresh[row[0]])
            fresh[row[0]] = None
    merged.extend(r for rows in fresh.values() if rows for r in rows)
    return merged


def write_results(table, ran):
    stamp = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    machine = f"{os.cpu_count()} cores, {platform.machine()}, Python {platform.python_version()}"
    scope = "all benchmarks" if ran is None else (
        f"this run: {', '.join(ran)}; the other rows are from earlier runs")
    lines = [
        "# Benchmark results",
        "",
        f"{stamp}; {machine}; {scope}",
        "",
        "| " + " | ".join(COLUMNS) + " |",
        "|" + "|".join("---" for _ in COLUMNS) + "|",
        *("| " + " | ".join(t) + " |" for t in table),
        "",
    ]
    RESULTS.write_text("\n".join(lines))


def main(argv):
    sys.path.insert(0, str(HERE))  # benchmarks may share helper modules kept here
    rows, failed = [], []
    paths = select(argv)
    for path in paths:
        print(f"== {path.name}", flush=True)
        try:
            rows.extend(run(path))
        except Exception:
            traceback.print_exc()
            failed.append(path.name)
            rows.append(dict(benchmark=path.stem, notes="failed: see the run's output"))
        print(flush=True)

    for r in rows:
        r.setdefault("target", target(r))
    table = [[cell(r.get(c)) for c in COLUMNS] for r in rows]
    print_cells(COLUMNS, table)
    if argv:
        write_results(merge(stored_rows(), table), [p.stem.removeprefix("bench_") for p in paths])
    else:
        write_results(table, None)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
