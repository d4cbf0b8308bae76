"""Runs the benchmarks and collects their figures.

    python bench/run.py                 # every bench/bench_*.py, in name order
    python bench/run.py assignment eval # only bench_assignment.py and bench_eval.py

Each module's main() prints its own table and returns rows (dicts with benchmark, case, ours,
peer, ratio and unit and/or notes). The rows of all modules go to one table on stdout and to
bench/results.md, with the machine's core count and the date. A module that fails is reported
and the others still run; the exit status is then 1.
"""
import datetime
import importlib.util
import os
import platform
import sys
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
COLUMNS = ["benchmark", "case", "ours", "peer", "ratio", "unit", "notes"]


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


def cell(value):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.0f}" if abs(value) >= 1e4 else f"{value:.4g}"
    return str(value).replace("|", "\\|")


def main(argv):
    sys.path.insert(0, str(HERE))  # benchmarks may share helper modules kept here
    rows, failed = [], []
    for path in select(argv):
        print(f"== {path.name}", flush=True)
        try:
            rows.extend(run(path))
        except Exception:
            traceback.print_exc()
            failed.append(path.name)
            rows.append(dict(benchmark=path.stem, notes="failed: see the run's output"))
        print(flush=True)

    table = [[cell(r.get(c)) for c in COLUMNS] for r in rows]
    widths = [max(len(c), *(len(t[i]) for t in table)) for i, c in enumerate(COLUMNS)]
    print("  ".join(c.ljust(w) for c, w in zip(COLUMNS, widths)).rstrip())
    for t in table:
        print("  ".join(v.ljust(w) for v, w in zip(t, widths)).rstrip())

    stamp = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    machine = f"{os.cpu_count()} cores, {platform.machine()}, Python {platform.python_version()}"
    lines = [
        "# Benchmark results",
        "",
        f"{stamp}; {machine}",
        "",
        "| " + " | ".join(COLUMNS) + " |",
        "|" + "|".join("---" for _ in COLUMNS) + "|",
        *("| " + " | ".join(t) + " |" for t in table),
        "",
    ]
    (HERE / "results.md").write_text("\n".join(lines))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
