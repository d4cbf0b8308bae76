"""Measuring a query in a fresh process: its time and its peak memory growth.

A benchmark module runs itself as `python <module> --worker TASK ARGS` (worker() there), with its
address space capped so that a query short of memory fails with MemoryError in that process
instead of taking the shared machine's memory; in_fresh_process() starts it and reads the result
(a JSON line) back.
"""
import json
import resource
import subprocess
import sys
import time


def max_rss():
    """The process's peak resident size in bytes. VmHWM belongs to this process's own memory map;
    ru_maxrss would also carry the peak of the process that started it (Linux keeps it across
    exec), which hides the growth when the benchmark's own process is the larger."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024  # kB
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def reset_peak():
    """Sets the high-water mark to the present size (Linux 4.0 on), so that building the inputs
    beforehand does not hide a call's peak; where that is refused the mark stays."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass


def timed(fn, *args):
    start = time.perf_counter()
    value = fn(*args)
    return value, time.perf_counter() - start


def worker(workers, task, args, address_space):
    """In the measuring process: prints workers[task](*args) as JSON."""
    resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    print(json.dumps(workers[task](*json.loads(args))))


def in_fresh_process(script, timeout, task, *args):
    """task(*args) run by a new interpreter on `script`: its result, or {"error": ...} when it
    fails."""
    cmd = [sys.executable, script, "--worker", task, json.dumps(args)]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return dict(error=f"timed out after {timeout} s")
    if done.returncode < 0:
        return dict(error=f"killed by signal {-done.returncode}")
    if done.returncode > 0:
        lines = done.stderr.strip().splitlines()
        return dict(error=lines[-1] if lines else f"exit status {done.returncode}")
    return json.loads(done.stdout.splitlines()[-1])
