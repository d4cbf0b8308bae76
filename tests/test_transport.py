"""morvo.solvers.transport: transport_with_duals through its capsule, against an exact LP (HiGHS),
its errors with and without the interpreter lock, and the module's exports."""
import re
import threading

import numpy as np
import pytest
from scipy.optimize import linprog

import morvo.solvers.transport as transport
from native_abi import capsule_name
from solvers_abi import Transport

SIGNATURE = ("int (std::vector<double>  const &, std::vector<double>  const &, std::vector<double>"
             "  const &, size_t, size_t, std::vector<double>  &, std::vector<double>  &, "
             "std::vector<double>  &)")

solve = Transport()


def lp_cost(C, a, b):
    n, m = C.shape
    rows = np.kron(np.eye(n), np.ones(m))
    cols = np.kron(np.ones(n), np.eye(m))
    res = linprog(C.ravel(), A_eq=np.vstack([rows, cols]), b_eq=np.concatenate([a, b]),
                  bounds=(0, None), method="highs")
    assert res.status == 0
    return res.fun


def masses(rng, k, kind):
    if kind == "uniform":
        return np.full(k, 1.0 / k)
    x = rng.random(k)
    if kind == "zeros":
        x[rng.random(k) < 0.4] = 0.0
        if not x.any():
            x[0] = 1.0
    if kind == "dyadic":  # many equal partial sums: degenerate northwest trees and pivots
        x = rng.integers(0, 3, k).astype(float)
        if not x.any():
            x[0] = 1.0
    return x / x.sum()


def check_certificate(C, a, b, plan, u, v):
    """Primal feasibility to 1e-12, dual feasibility and complementary slackness to 1e-9."""
    assert plan.min() >= 0.0
    np.testing.assert_allclose(plan.sum(axis=1), a, rtol=0, atol=1e-12)
    np.testing.assert_allclose(plan.sum(axis=0), b, rtol=0, atol=1e-12)
    reduced = C - u[:, None] - v[None, :]
    assert reduced.min() >= -1e-9
    assert np.abs(reduced[plan > 0]).max(initial=0.0) <= 1e-9
    assert v[0] == 0.0


@pytest.mark.parametrize("costs", ["uniform", "integer ties", "negative"])
@pytest.mark.parametrize("kind", ["random", "uniform", "zeros", "dyadic"])
def test_optimal_against_linprog(costs, kind):
    rng = np.random.default_rng(abs(hash((costs, kind))) % 2**32)
    for _ in range(25):
        n, m = rng.integers(1, 13, size=2)
        C = {"uniform": lambda: rng.random((n, m)),
             "integer ties": lambda: rng.integers(0, 3, (n, m)).astype(float),
             "negative": lambda: rng.uniform(-5, 5, (n, m))}[costs]()
        a, b = masses(rng, n, kind), masses(rng, m, kind)
        rc, plan, u, v = solve(C, a, b)
        assert rc == 0
        check_certificate(C, a, b, plan, u, v)
        assert (plan * C).sum() == pytest.approx(lp_cost(C, a, b), rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("shape", [(60, 60), (150, 40), (40, 150)])
def test_larger_problems(shape):
    rng = np.random.default_rng(shape[0] * 1000 + shape[1])
    C = rng.random(shape)
    a, b = masses(rng, shape[0], "random"), masses(rng, shape[1], "uniform")
    rc, plan, u, v = solve(C, a, b)
    assert rc == 0
    check_certificate(C, a, b, plan, u, v)
    assert (plan * C).sum() == pytest.approx(lp_cost(C, a, b), rel=1e-9)


def test_zero_masses_get_the_tightest_feasible_duals():
    C = np.array([[1.0, 4.0, 2.0], [3.0, 0.0, 5.0]])
    rc, plan, u, v = solve(C, [1.0, 0.0], [0.5, 0.0, 0.5])
    assert rc == 0
    assert plan.tolist() == [[0.5, 0.0, 0.5], [0.0, 0.0, 0.0]]
    # u_1 and v_1 have no flow to fix them: each as large as feasibility allows
    assert u[1] == min(C[1] - v) and v[1] == C[0, 1] - u[0]


def test_small_imbalance_is_absorbed_by_the_columns():
    C = np.array([[0.0, 1.0], [1.0, 0.0]])
    a, b = np.array([0.5, 0.5]), np.array([0.5, 0.5 + 5e-10])
    rc, plan, u, v = solve(C, a, b)
    assert rc == 0
    np.testing.assert_allclose(plan.sum(axis=1), a, rtol=0, atol=1e-15)
    np.testing.assert_allclose(plan.sum(axis=0), b * a.sum() / b.sum(), rtol=0, atol=1e-15)


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_problems(shape):
    rc, plan, u, v = solve(np.zeros(shape), np.ones(shape[0]), np.ones(shape[1]))
    assert rc == 0 and plan.size == 0
    assert u.tolist() == [0.0] * shape[0] and v.tolist() == [0.0] * shape[1]


BAD = [
    ([[1, 2]], [-0.5], [0.25, 0.25], "row mass a[0] = -0.5 is negative"),
    ([[1, 2]], [np.nan], [0.5, 0.5], "row mass a[0] = nan is not finite"),
    ([[1, 2]], [1.0], [0.5, np.inf], "column mass b[1] = inf is not finite"),
    ([[1, 2], [3, np.nan]], [0.5, 0.5], [0.5, 0.5], "cost C[1, 1] = nan is not finite"),
    ([[1, 2], [-np.inf, 0]], [0.5, 0.5], [0.5, 0.5], "cost C[1, 0] = -inf is not finite"),
    ([[1, 2]], [1.0], [0.5, 0.5 + 2e-9], "row and column totals differ by more than 1e-9 "
     "relative: sum(a) = 1, sum(b) = 1.0000000020000002"),
    ([[1, 2]], [0.0], [0.5, 0.5], "row and column totals differ by more than 1e-9 relative: "
     "sum(a) = 0, sum(b) = 1"),
]


@pytest.mark.parametrize("C, a, b, message", BAD)
def test_bad_input_is_a_value_error(C, a, b, message):
    with pytest.raises(ValueError, match=re.escape("transport_with_duals: " + message)):
        solve(C, a, b)


def test_short_vectors_are_a_value_error():
    with pytest.raises(ValueError, match="C holds fewer than n\\*m costs"):
        solve(np.zeros((2, 2)), [0.5, 0.25, 0.25], [0.5, 0.5], n=3, m=2)
    with pytest.raises(ValueError, match="fewer than n or m masses"):
        solve(np.zeros((2, 2)), [1.0], [0.5, 0.5])


def test_failure_without_the_lock_is_raised_once_it_is_retaken():
    """Called with the lock released, in another thread: the ValueError waits in the thread state
    and surfaces when control is back in the interpreter (here as the cause of ctypes' SystemError
    for a foreign function that returned with an exception set)."""
    nogil = Transport(release_lock=True)
    caught = []

    def run():
        try:
            nogil([[1.0]], [np.nan], [1.0])
        except BaseException as e:
            caught.append(e)
        caught.append(nogil([[1.0, 2.0]], [1.0], [0.5, 0.5])[0])

    t = threading.Thread(target=run)
    t.start()
    t.join()
    err = caught[0]
    cause = err if isinstance(err, ValueError) else err.__cause__
    assert isinstance(cause, ValueError) and "a[0] = nan is not finite" in str(cause)
    assert caught[1] == 0


def test_exports():
    assert list(transport.__pyx_capi__) == ["transport_with_duals"]
    assert capsule_name(transport.__pyx_capi__["transport_with_duals"]) == SIGNATURE
