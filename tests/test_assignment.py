"""morvo.solvers.assignment: solve_assignment, the native assignment_min, the module's load."""
import ctypes
import math
import subprocess
import sys
import traceback

import numpy as np
import pytest
from scipy.optimize import linear_sum_assignment

import morvo.solvers.assignment as assignment
from morvo.solvers.assignment import solve_assignment

SIGNATURE = ("void (std::vector<double>  const &, size_t, size_t, std::vector<int>  &, "
             "std::vector<int>  &)")
CANNOT_SEARCH = "cost matrix contains NaN or infinite entries"
INF = 1e18
LIMIT = 2.0**52


def as_searched(c):
    """The matrix the search runs on: finite costs whose largest magnitude reaches 2**52 scaled by
    the power of two that brings it below (exact), anything else as it is."""
    top = np.abs(c).max(initial=0.0)
    if top < LIMIT or not np.isfinite(c).all():
        return c
    return c * 2.0 ** (52 - math.frexp(top)[1])


def plain_search(cost, n, m):
    """The search written out plainly (1-based, dummy column 0, strict comparisons): the order
    and tie-breaks the native kernel must reproduce exactly. None when it cannot finish (no
    column reached in this insertion with a reduced cost below INF)."""
    u, v = [0.0] * (n + 1), [0.0] * (m + 1)
    p, way = [0] * (m + 1), [0] * (m + 1)
    for i in range(1, n + 1):
        p[0], j0 = i, 0
        minv, used, reached = [INF] * (m + 1), [False] * (m + 1), [False] * (m + 1)
        while True:
            used[j0] = True
            i0, delta, j1 = p[j0], INF, -1
            for j in range(1, m + 1):
                if used[j]:
                    continue
                cur = cost[(i0 - 1) * m + (j - 1)] - u[i0] - v[j]
                if minv[j] > cur:
                    minv[j], way[j], reached[j] = cur, j0, True
                if delta > minv[j]:
                    delta, j1 = minv[j], j
            if j1 < 0 or not reached[j1]:
                return None
            for j in range(m + 1):
                if used[j]:
                    u[p[j]] += delta
                    v[j] -= delta
                else:
                    minv[j] -= delta
            j0 = j1
            if p[j0] == 0:
                break
        while j0:
            j1 = way[j0]
            p[j0] = p[j1]
            j0 = j1
    ans = [-1] * n
    for j in range(1, m + 1):
        if p[j]:
            ans[p[j] - 1] = j - 1
    return ans


def plain_pairs(c):
    """(row_ind, col_ind) of the plain search on a 2-D array (as_searched), transposing when
    n > m."""
    c = as_searched(c)
    n, m = c.shape
    if n == 0 or m == 0:
        return [], []
    if n <= m:
        ans = plain_search(c.ravel().tolist(), n, m)
        return (None, None) if ans is None else (list(range(n)), ans)
    ans = plain_search(c.T.ravel().tolist(), m, n)
    return (None, None) if ans is None else (ans, list(range(m)))


def random_costs(rng, shape, kind):
    if kind == "ties":
        return rng.integers(0, 4, shape).astype(np.float64)
    if kind == "negative ties":
        return rng.integers(-3, 3, shape).astype(np.float64)
    if kind == "huge":
        return rng.uniform(-1.0, 1.0, shape) * 1e200
    return rng.uniform(-1.0, 1.0, shape)


# ---- results ----------------------------------------------------------------------------------

@pytest.mark.parametrize("cost, rows, cols", [
    (np.zeros((0, 3)), [], []),
    (np.zeros((3, 0)), [], []),
    (np.empty((2**40, 0)), [], []),
    ([[7.5]], [0], [0]),
    ([[4, 1, 3], [2, 0, 5], [3, 2, 2]], [0, 1, 2], [1, 0, 2]),
    ([[1, 2, 3], [2, 4, 6]], [0, 1], [1, 0]),
    ([[3, 1], [1, 3], [2, 2]], [1, 0], [0, 1]),
    ([[10, 1], [1, 10], [0, 0]], [2, 0], [0, 1]),
    (np.full((4, 6), 2.5), [0, 1, 2, 3], [0, 1, 2, 3]),
    (np.full((6, 4), -1.0), [0, 1, 2, 3], [0, 1, 2, 3]),
], ids=["0x3", "3x0", "2**40x0", "1x1", "3x3", "2x3", "3x2", "3x2 two optima", "constant 4x6",
        "constant 6x4"])
def test_examples(cost, rows, cols):
    r, c = solve_assignment(cost)
    for got, want in ((r, rows), (c, cols)):
        assert got.dtype == np.int64 and got.ndim == 1
        assert got.tolist() == want


@pytest.mark.parametrize("kind", ["ties", "negative ties", "uniform", "huge"])
def test_same_pairs_as_the_plain_search(kind):
    """Search order and tie-breaks, both orientations, odd and even widths."""
    rng = np.random.default_rng(7)
    for _ in range(150):
        n, m = rng.integers(1, 10, size=2)
        c = random_costs(rng, (n, m), kind)
        r, cc = solve_assignment(c)
        assert (r.tolist(), cc.tolist()) == plain_pairs(c), c


@pytest.mark.parametrize("shape", [(40, 40), (30, 57), (57, 30), (1, 25), (25, 1)])
@pytest.mark.parametrize("kind", ["ties", "uniform", "huge"])
def test_optimal_total_and_pair_order(shape, kind):
    rng = np.random.default_rng(sum(shape))
    c = random_costs(rng, shape, kind)
    r, cc = solve_assignment(c)
    sr, sc = linear_sum_assignment(c)
    assert c[r, cc].sum() == pytest.approx(c[sr, sc].sum(), rel=1e-12, abs=1e-9)
    k = min(shape)
    assert len(set(r.tolist())) == len(set(cc.tolist())) == k
    # n <= m: pairs in row order; n > m: in column order
    assert (r if shape[0] <= shape[1] else cc).tolist() == list(range(k))


def test_larger_matrix_matches_scipy_total():
    c = np.random.default_rng(3).random((300, 420))
    for m in (c, c.T):
        r, cc = solve_assignment(m)
        sr, sc = linear_sum_assignment(m)
        assert m[r, cc].sum() == pytest.approx(m[sr, sc].sum(), rel=1e-12)


@pytest.mark.parametrize("exponent", [52, 60, 600, 1023])
@pytest.mark.parametrize("kind", ["ties", "negative ties", "uniform", "tiny"])
def test_huge_costs_pair_as_if_divided_by_a_power_of_two(kind, exponent):
    """Costs whose largest magnitude is 2**exponent pair as those costs times 2**(51 - exponent):
    the same pairs bit for bit, also where tiny entries then round into the subnormal range."""
    rng = np.random.default_rng(exponent)
    for _ in range(60):
        n, m = map(int, rng.integers(1, 8, size=2))
        c = random_costs(rng, (n, m), "uniform" if kind == "tiny" else kind)
        top = rng.integers(c.size)
        c.flat[top] = 1.0  # the largest magnitude, scaled to 2**exponent
        c = c / np.abs(c).max() * 2.0**exponent
        if kind == "tiny":
            tiny = rng.random(c.size) < 0.5
            tiny[top] = False
            c.flat[tiny] *= 2.0**-1100
        scaled = c * 2.0 ** (51 - exponent)
        assert np.abs(scaled).max() == 2.0**51
        r, cc = solve_assignment(c)
        assert (r.tolist(), cc.tolist()) == plain_pairs(scaled), c
        assert call_assignment_min(c.ravel().tolist(), n, m) == [r.tolist(), cc.tolist()]


@pytest.mark.parametrize("top, cols", [
    (np.nextafter(LIMIT, 0), [1, 0]),
    (LIMIT, [0, 1]),
    (-np.nextafter(LIMIT, 0), [1, 0]),
    (-LIMIT, [0, 1]),
], ids=["below 2**52", "2**52", "above -2**52", "-2**52"])
def test_scaling_starts_at_2_to_the_52(top, cols):
    """Below 2**52 the costs are searched as they are; from 2**52 on at half size, where the
    smallest subnormal rounds to 0 and ties with the 0 beside it (the lower column wins)."""
    c = [[5e-324, 0.0], [top, top]]
    assert solve_assignment(c)[1].tolist() == cols
    assert call_assignment_min(np.ravel(c).tolist(), 2, 2) == [[0, 1], cols]


@pytest.mark.parametrize("cost, rows, cols", [
    ([[1.0, 2.0], [1e18, 0.0]], [0, 1], [0, 1]),
    ([[1.0, 2.0, -1e300]], [0], [2]),
    ([[1.7e308, -1.7e308], [-1.7e308, 1.7e308], [0.0, 0.0]], [1, 0], [0, 1]),
    # unscaled, the potentials would push every reduced cost of a row past 1e18
    ([[5e17, 9.9e17, -5e17], [9.9e17, 9.9e17, -5e17], [-9.9e17, 5e17, 9.9e17]], [0, 1, 2],
     [1, 2, 0]),
], ids=["1e18", "-1e300", "largest doubles", "search stuck unscaled"])
def test_huge_costs_are_paired(cost, rows, cols):
    r, c = solve_assignment(cost)
    assert (r.tolist(), c.tolist()) == (rows, cols)


def test_array_likes_are_converted():
    r, c = solve_assignment(cost2d=np.array([[2, 1], [1, 2]], dtype=np.int8)[:, ::-1])
    assert (r.tolist(), c.tolist()) == ([0, 1], [0, 1])
    r, c = solve_assignment(np.array([[1, 2.5], [0, 1]], dtype=object))
    assert (r.tolist(), c.tolist()) == ([0, 1], [0, 1])


# ---- failures ---------------------------------------------------------------------------------

@pytest.mark.parametrize("cost, exc, message", [
    (object(), TypeError, "float() argument"),
    ("ab", ValueError, "could not convert string to float"),
    ([[1, 2], [3]], ValueError, "inhomogeneous"),
    ([1.0, 2.0, 3.0], IndexError, "tuple index out of range"),
    (3.0, IndexError, "tuple index out of range"),
    (np.zeros((2, 2, 2)), ValueError, "two-dimensional, got 3 dimensions"),
    ([[0.0, np.nan], [1.0, 2.0]], ValueError, CANNOT_SEARCH),
    ([[0.0, np.inf], [1.0, 2.0]], ValueError, CANNOT_SEARCH),
    ([[0.0, -np.inf], [1.0, 2.0]], ValueError, CANNOT_SEARCH),
    ([[1e300, np.nan], [1.0, 2.0]], ValueError, CANNOT_SEARCH),
    ([[1e300, np.inf], [1.0, 2.0]], ValueError, CANNOT_SEARCH),
    (np.r_[np.ones(11), np.nan, np.ones(4)].reshape(4, 4), ValueError, CANNOT_SEARCH),
    (np.array([[1, None]], dtype=object), ValueError, CANNOT_SEARCH),  # None converts to NaN
    (np.array([[1, "x"]], dtype=object), ValueError, "could not convert string to float"),
    (np.broadcast_to(np.zeros(1), (2**31, 2**28)), MemoryError, ""),
], ids=["object", "string", "ragged", "1-D", "0-d", "3-D", "NaN", "inf", "-inf", "NaN, huge",
        "inf, huge", "NaN among 16", "object None", "object str", "4 EiB"])
def test_bad_input_raises(cost, exc, message):
    with pytest.raises(exc) as info:
        solve_assignment(cost)
    assert message in str(info.value)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "solve_assignment() takes exactly 1 positional argument (0 given)"),
    (([[1.0]], [[2.0]]), {}, "solve_assignment() takes exactly 1 positional argument (2 given)"),
    ((), {"cost": [[1.0]]}, "solve_assignment() got an unexpected keyword argument 'cost'"),
    (([[1.0]],), {"cost2d": [[1.0]]},
     "solve_assignment() got multiple values for keyword argument 'cost2d'"),
])
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        solve_assignment(*args, **kwargs)
    assert str(info.value) == message


# ---- the native export, called the way a native module would ------------------------------------

class Vector(ctypes.Structure):
    """std::vector as the C++ runtime lays it out: begin, end, end of capacity."""
    _fields_ = [("begin", ctypes.c_void_p), ("end", ctypes.c_void_p), ("cap", ctypes.c_void_p)]


def capsule():
    return assignment.__pyx_capi__["assignment_min"]


def call_assignment_min(cost, n, m):
    """Calls assignment_min through its capsule with vectors built over ctypes arrays. The output
    vectors get room for every pair a call can append, so the callee never reallocates memory it
    does not own (a call that fails on its sizes appends nothing)."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    fn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p,
                          ctypes.c_void_p)(get_pointer(capsule(), SIGNATURE.encode()))
    flat = (ctypes.c_double * max(len(cost), 1))(*cost)
    base = ctypes.addressof(flat)
    cost_vec = Vector(base, base + 8 * len(cost), base + 8 * len(cost))
    k = min(n, m, len(cost))
    room = [(ctypes.c_int * max(k, 1))() for _ in range(2)]
    outs = [Vector(ctypes.addressof(a), ctypes.addressof(a), ctypes.addressof(a) + 4 * k)
            for a in room]
    fn(ctypes.addressof(cost_vec), n, m, ctypes.addressof(outs[0]), ctypes.addressof(outs[1]))
    return [a[:(o.end - o.begin) // 4] for a, o in zip(room, outs)]


def test_capsule_carries_the_signature_text():
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    assert get_name(capsule()).decode() == SIGNATURE


@pytest.mark.parametrize("cost, pairs", [
    ([[4, 1, 3], [2, 0, 5], [3, 2, 2]], [[0, 1, 2], [1, 0, 2]]),
    ([[10, 1], [1, 10], [0, 0]], [[2, 0], [0, 1]]),
    ([[0, np.nan], [1, 5]], [[0, 1], [0, 1]]),  # NaN is never taken while a search can go on
    (np.zeros((0, 4)), [[], []]),
])
def test_assignment_min_through_the_capsule(cost, pairs):
    c = np.asarray(cost, dtype=np.float64)
    assert call_assignment_min(c.ravel().tolist(), *c.shape) == pairs


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def test_assignment_min_matches_the_plain_search_on_nan_and_huge_costs(unraisable):
    """Pairs where the search finishes; nothing, and one report, where it cannot (about one case
    in five here, some of them on a column no row of the insertion has reached)."""
    rng = np.random.default_rng(11)
    failures = 0
    for _ in range(200):
        n, m = map(int, rng.integers(1, 7, size=2))
        c = rng.choice([-3e17, 0.0, 1.0, 2.0, 4e17, 9e17], size=(n, m))
        c[rng.random((n, m)) < 0.5] = np.nan
        r, cc = plain_pairs(c)
        failures += r is None
        want = [[], []] if r is None else [r, cc]
        assert call_assignment_min(c.ravel().tolist(), n, m) == want, c
    assert failures > 20 and len(unraisable) == failures


@pytest.mark.parametrize("cost, n, m, message", [
    ([np.nan, np.nan, 1.0, 2.0], 2, 2, CANNOT_SEARCH),
    ([np.nan, np.nan, 1e300, 2e300], 2, 2, CANNOT_SEARCH),
    ([1.0, 2.0, 3.0], 2, 2, "cost vector holds fewer than n*m entries"),
    ([1.0], 2**31 - 1, 2**31 - 1, "cost vector holds fewer than n*m entries"),
    ([1.0], 2**40, 2**40, "cost matrix too large"),
], ids=["NaN row", "NaN row, huge costs", "short vector", "short vector, huge sizes",
        "indices past 32 bits"])
def test_assignment_min_reports_failures_as_unraisable(unraisable, cost, n, m, message):
    assert call_assignment_min(cost, n, m) == [[], []]
    assert len(unraisable) == 1
    assert unraisable[0].exc_type is ValueError
    assert message in str(unraisable[0].exc_value)
    assert unraisable[0].object == "morvo.solvers.assignment.assignment_min"


# ---- module -------------------------------------------------------------------------------------

def test_module_attributes_in_load_order():
    names = [k for k in vars(assignment) if k in ("__pyx_capi__", "_INF", "solve_assignment",
                                                  "__test__") or not k.startswith("__")]
    assert names == ["__pyx_capi__", "_INF", "solve_assignment", "__test__"]
    assert assignment._INF == 1e18 and assignment.__test__ == {}
    assert list(assignment.__pyx_capi__) == ["assignment_min"]
    assert assignment.__doc__ == (
        "Rectangular linear-sum assignment (Kuhn-Munkres / Hungarian), O(k^3).\n\nMatches the "
        "smaller side fully and minimizes total cost. The XOTD\nproduct-vs-product handler "
        "negates its score matrix to turn the max-weight\nmatching into a min-cost one.\n")
    assert solve_assignment.__doc__ == (
        "solve_assignment(cost2d)\n\nReturn (row_ind, col_ind) minimizing total assignment cost.")
    assert solve_assignment.__module__ == "morvo.solvers.assignment"


def test_loading_imports_neither_numpy_nor_other_modules():
    code = ("import sys; before = set(sys.modules); import morvo.solvers.assignment as a; "
            "new = set(sys.modules) - before; "
            "assert new <= {'morvo', 'morvo.solvers', 'morvo.solvers.assignment'}, new; "
            "a.solve_assignment([[1.0]]); assert 'numpy' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_failures_carry_the_function_frame():
    with pytest.raises(IndexError) as info:
        solve_assignment([1.0, 2.0])
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == "morvo.solvers.assignment.solve_assignment"
