"""Timing shared by the benchmarks: medians of alternating runs in one process.

Each round calls every function of a comparison once, in turn, so a change in the machine's load
falls on all of them alike; the median over the rounds then drops the rounds such a change spoilt.
A fast call is timed as a loop of several calls, so that one sample is long against the clock.
"""
import math
import statistics
import time


def _loop_time(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return time.perf_counter() - start


def _calibrate(fn, min_time):
    """The number of calls that take at least `min_time` seconds (the first call warms up)."""
    number = 1
    while True:
        elapsed = _loop_time(fn, number)
        if elapsed >= min_time:
            return number
        # Aim a little past min_time, growing by 2x to 100x a step.
        guess = math.ceil(1.2 * number * min_time / elapsed) if elapsed > 0 else 100 * number
        number = min(max(guess, 2 * number), 100 * number)


def alternating_medians(fns, repeats=5, min_time=0.05, number=None):
    """Median seconds per call of each callable in `fns`, timed round-robin.

    `repeats` rounds each time every function once, in the order given. One sample is a loop of
    `number` calls divided by `number`; with number=None each function gets its own count, found
    beforehand (those calls also warm it up), so that one sample lasts at least `min_time` seconds.
    A given `number` applies to all functions and makes no calls beforehand.
    """
    numbers = [number or _calibrate(fn, min_time) for fn in fns]
    samples = [[] for _ in fns]
    for _ in range(repeats):
        for fn, n, times in zip(fns, numbers, samples):
            times.append(_loop_time(fn, n) / n)
    return [statistics.median(times) for times in samples]
