"""morvo.solvers.northwest through its capsules: the plan, its cross value, the derivative of its
masses (finite differences at generic points, the one-sided rule at ties) and the exports."""
import ctypes

import numpy as np
import pytest

import morvo.solvers.northwest as northwest
from native_abi import capsule_name, capsule_pointer
from solvers_abi import Northwest

ROW, COL, BOTH = 1, 2, 3
nw = Northwest()


@pytest.mark.parametrize("p, q, plan", [
    ([0.2, 0.3, 0.5], [0.5, 0.5], [(0, 0, 0.2, ROW), (1, 0, 0.3, BOTH), (2, 1, 0.5, BOTH)]),
    ([0.5, 0.5], [0.2, 0.8], [(0, 0, 0.2, COL), (0, 1, 0.3, ROW), (1, 1, 0.5, BOTH)]),
    ([0.5, 0.5], [0.3], [(0, 0, 0.3, COL)]),  # different totals: stops when q is exhausted
    ([0.0, 1.0], [1.0], [(0, 0, 0.0, ROW), (1, 0, 1.0, BOTH)]),  # a zero mass keeps its entry
    ([], [1.0], []),
    ([1.0], [], []),
], ids=["tie inside", "column first", "unequal totals", "zero mass", "n = 0", "m = 0"])
def test_examples(p, q, plan):
    rows, cols, vals, modes = nw.plan(p, q)
    got = list(zip(rows.tolist(), cols.tolist(), vals.tolist(), modes.tolist()))
    assert [(r, c, m) for r, c, _, m in got] == [(r, c, m) for r, c, _, m in plan]
    np.testing.assert_allclose(vals, [v for _, _, v, _ in plan], rtol=0, atol=1e-15)


def test_random_plans_are_monotone_couplings():
    rng = np.random.default_rng(5)
    for _ in range(200):
        p, q = rng.random(rng.integers(1, 9)), rng.random(rng.integers(1, 9))
        p, q = p / p.sum(), q / q.sum()
        rows, cols, vals, _ = nw.plan(p, q)
        assert len(rows) <= p.size + q.size - 1
        assert np.all(np.diff(rows) >= 0) and np.all(np.diff(cols) >= 0)
        np.testing.assert_allclose(np.bincount(rows, vals, p.size), p, atol=1e-12)
        np.testing.assert_allclose(np.bincount(cols, vals, q.size), q, atol=1e-12)


def test_nan_and_negative_masses_end_within_n_plus_m_minus_1_entries():
    for p in ([np.nan] * 4, [-1.0, 2.0, -3.0], [np.inf, 1.0]):
        rows, _, _, _ = nw.plan(p, [0.5, np.nan, 0.5])
        assert len(rows) <= len(p) + 2


def test_cross_value():
    rng = np.random.default_rng(2)
    p, q = rng.dirichlet(np.ones(5)), rng.dirichlet(np.ones(4))
    Dp, Dq = rng.random((5, 5)), rng.random((4, 4))
    value, (rows, cols, vals, modes) = nw.run(p, q, Dp, Dq)
    assert [a.tolist() for a in nw.plan(p, q)] == [rows.tolist(), cols.tolist(), vals.tolist(),
                                                    modes.tolist()]
    want = np.einsum("k,l,kl,kl->", vals, vals, Dp[np.ix_(rows, rows)], Dq[np.ix_(cols, cols)])
    assert value == pytest.approx(want, rel=1e-13)


def weighted_masses(p, q, support, g):
    """sum_k g[k] * (mass of the plan at cell support[k]), the plan taken at (p, q)."""
    rows, cols, vals, _ = nw.plan(p, q)
    cells = dict(zip(zip(rows.tolist(), cols.tolist()), vals))
    return sum(gk * cells.get(cell, 0.0) for gk, cell in zip(g, support))


def directional(p, q, dp, dq, h):
    """(grad . d, forward difference of the weighted masses along d) for a random g."""
    rows, cols, _, modes = nw.plan(p, q)
    g = np.random.default_rng(len(rows)).normal(size=len(rows))
    gp, gq = nw.backward(rows, cols, modes, g, len(p), len(q))
    support = list(zip(rows.tolist(), cols.tolist()))
    f0 = weighted_masses(p, q, support, g)
    f1 = weighted_masses(p + h * dp, q + h * dq, support, g)
    return gp @ dp + gq @ dq, (f1 - f0) / h


@pytest.mark.parametrize("totals", ["equal", "unequal"])
def test_gradient_against_finite_differences(totals):
    """Generic points: no tie is crossed by the steps (with equal totals the last entry is always
    a tie, so the directions keep both totals)."""
    rng = np.random.default_rng(11)
    for _ in range(40):
        n, m = rng.integers(1, 8, size=2)
        p, q = rng.dirichlet(np.ones(n)), rng.dirichlet(np.ones(m))
        if totals == "unequal":
            q *= 1.3
        for _ in range(4):
            dp, dq = rng.normal(size=n), rng.normal(size=m)
            if totals == "equal":
                dp -= dp.mean()
                dq -= dq.mean()
            exact, fd = directional(p, q, dp, dq, 1e-7)
            assert exact == pytest.approx(fd, abs=1e-6)


@pytest.mark.parametrize("p, q", [
    ([0.25, 0.25, 0.5], [0.5, 0.5]),
    ([0.5, 0.5], [0.5, 0.5]),
    ([0.0, 0.5, 0.0, 0.5], [0.5, 0.0, 0.5]),
    ([0.2, 0.3, 0.1, 0.4], [0.5, 0.1, 0.4]),
])
def test_gradient_at_ties_is_one_sided(p, q):
    """At a tie (P_i = Q_j) the derivative is that of perturbations letting the row run out first:
    every direction with dP_i < dQ_j at all ties that keeps every entry of the plan gives the
    forward difference of the masses."""
    p, q = np.array(p), np.array(q)
    rows, cols, _, modes = nw.plan(p, q)
    ties = [(r, c) for r, c, mo in zip(rows, cols, modes) if mo == BOTH]
    support = set(zip(rows.tolist(), cols.tolist()))
    assert ties
    rng = np.random.default_rng(3)
    tried = 0
    while tried < 20:
        dp, dq = rng.uniform(0, 1, p.size), rng.uniform(0, 1, q.size)
        dP, dQ = np.cumsum(dp), np.cumsum(dq)
        moved = nw.plan(p + 1e-8 * dp, q + 1e-8 * dq)
        if any(dP[r] >= dQ[c] - 0.05 for r, c in ties) or not support <= set(
                zip(moved[0].tolist(), moved[1].tolist())):
            continue
        tried += 1
        exact, fd = directional(p, q, dp, dq, 1e-8)
        assert exact == pytest.approx(fd, abs=1e-6)


def test_exports():
    capi = northwest.__pyx_capi__
    assert list(capi) == ["PROB_EPS", "nw_plan", "nw_run", "nw_backward_marginals"]
    assert capsule_name(capi["PROB_EPS"]) == "double"
    assert ctypes.c_double.from_address(capsule_pointer(capi["PROB_EPS"], "double")).value == 1e-12
    assert capsule_name(capi["nw_plan"]) == (
        "size_t (std::vector<double>  const &, std::vector<double>  const &, size_t, size_t, "
        "std::vector<int>  &, std::vector<int>  &, std::vector<double>  &, std::vector<int>  &)")
    assert capsule_name(capi["nw_run"]) == (
        "double (std::vector<double>  const &, std::vector<double>  const &, std::vector<double>  "
        "const &, std::vector<double>  const &, size_t, size_t, std::vector<int>  &, "
        "std::vector<int>  &, std::vector<double>  &, std::vector<int>  &)")
    assert capsule_name(capi["nw_backward_marginals"]) == (
        "void (std::vector<int>  const &, std::vector<int>  const &, std::vector<int>  const &, "
        "std::vector<double>  const &, size_t, size_t, std::vector<double>  &, "
        "std::vector<double>  &)")
