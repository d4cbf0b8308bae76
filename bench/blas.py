"""The thread count of NumPy's OpenBLAS, read and set while the process runs (its environment
variables act only before NumPy loads it). On a loaded machine the default threads of a matrix
product can wait on each other many times over its work, so a NumPy peer is also timed on one
thread to show when its default figure is spoilt that way.
"""
import ctypes
import functools

import numpy  # noqa: F401  (loads the OpenBLAS found below)

# (get, set) names, by the builds NumPy's wheels have shipped.
_NAMES = [("scipy_openblas_get_num_threads64_", "scipy_openblas_set_num_threads64_"),
          ("openblas_get_num_threads64_", "openblas_set_num_threads64_"),
          ("openblas_get_num_threads", "openblas_set_num_threads")]


@functools.cache
def _openblas():
    """The loaded OpenBLAS's (get, set) thread functions, or None."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "openblas" in line.split()[-1].lower()}
    for path in sorted(paths):
        lib = ctypes.CDLL(path)
        for get, put in _NAMES:
            if hasattr(lib, get) and hasattr(lib, put):
                return getattr(lib, get), getattr(lib, put)
    return None


def threads():
    """The BLAS thread count now, or None where it cannot be read."""
    found = _openblas()
    return found[0]() if found else None


def on_threads(n, fn):
    """fn with BLAS on n threads during the call; None where the count cannot be set."""
    found = _openblas()
    if found is None:
        return None

    def call():
        before = found[0]()
        found[1](n)
        try:
            return fn()
        finally:
            found[1](before)
    return call
