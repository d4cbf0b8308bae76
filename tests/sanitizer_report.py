"""Reads the sanitizer logs of a `make asan` run and fails on the package's own faults.

    python tests/sanitizer_report.py LOG_DIR

Every process of the run (pytest and the subprocesses some tests start) writes its AddressSanitizer
and LeakSanitizer reports to LOG_DIR/asan.<pid>. Any memory error fails the run. A leak fails it
when its allocation stack runs through the package's own code: the interpreter and NumPy keep many
allocations until exit, and LeakSanitizer's suppressions cannot single ours out, since every call
into an extension runs below interpreter frames that a suppression would have to name.
"""
import re
import sys
from pathlib import Path

OURS = re.compile(r"/src/morvo/|/pkg/morvo/")  # symbolized source path, or the library's path
LEAK = re.compile(r"^(Direct|Indirect) leak of ", re.M)


def leak_blocks(text):
    """Each leak record of a LeakSanitizer report: its header line and allocation stack."""
    starts = [m.start() for m in LEAK.finditer(text)]
    return [text[a:b].strip() for a, b in zip(starts, starts[1:] + [len(text)])]


def ours(block):
    return any(OURS.search(line) for line in block.splitlines()[1:])


def main(log_dir):
    failures = []
    for log in sorted(Path(log_dir).glob("asan.*")):
        text = log.read_text(errors="replace")
        if "ERROR: AddressSanitizer" in text:
            failures.append(f"{log.name}: memory error\n{text}")
            continue
        failures += [f"{log.name}: leak through the package's code\n{b.split('SUMMARY')[0]}"
                     for b in leak_blocks(text) if ours(b)]
    for f in failures:
        print(f, end="\n\n")
    print(f"sanitizer logs: {len(failures)} finding(s) in the package's code")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
