// The northwest-corner plan between two distributions on the integer line, its cross value and
// the derivative of its masses. Free of Python.h; nothing here allocates or fails.
//
// The plan walks states of p (rows) and of q (columns) in ascending order, moving at each entry
// the smaller of the two remaining masses: entry k covers the interval from the end of entry k-1
// to min(P_i, Q_j) on the line of cumulative mass (P, Q the cumulative sums of p and q), so each
// mass is a difference of two cumulative sums. Remainders within kProbEps of each other count
// as a tie (both states run out), so that rounding in the running remainders does not leave
// entries of negligible mass behind. The walk stops when either side is exhausted: with
// different totals the excess of the larger side is not moved. It always ends, after at most
// n + m - 1 entries (every entry moves to the next row, the next column or both), also for
// negative or NaN values, which it moves as they come. Zero masses give entries of mass 0, which
// carry the derivative with respect to those states.
#pragma once
#include <cstddef>

namespace morvo::northwest {

// Tie tolerance of the walk (the module's `PROB_EPS`).
inline constexpr double kProbEps = 1e-12;

// Bits of modes[k]: which marginal the entry exhausted. kRowDone | kColDone is a tie.
inline constexpr int kRowDone = 1;
inline constexpr int kColDone = 2;

// The plan into rows, cols, vals and modes (each with room for n + m - 1 entries); returns the
// number of entries K.
inline std::size_t nw_plan_into(const double* p, std::size_t n, const double* q, std::size_t m,
                                int* rows, int* cols, double* vals, int* modes) noexcept {
    std::size_t i = 0, j = 0, k = 0;
    if (n == 0 || m == 0) return 0;
    double ra = p[0], rb = q[0];
    while (i < n && j < m) {
        rows[k] = static_cast<int>(i);
        cols[k] = static_cast<int>(j);
        if (ra < rb - kProbEps) {  // row i runs out
            vals[k] = ra;
            modes[k] = kRowDone;
            rb -= ra;
            if (++i < n) ra = p[i];
        } else if (rb < ra - kProbEps) {  // column j runs out
            vals[k] = rb;
            modes[k] = kColDone;
            ra -= rb;
            if (++j < m) rb = q[j];
        } else {  // a tie (or NaN): both run out; the entry ends where the row does
            vals[k] = ra;
            modes[k] = kRowDone | kColDone;
            if (++i < n) ra = p[i];
            if (++j < m) rb = q[j];
        }
        ++k;
    }
    return k;
}

// sum over k, l of vals[k] * vals[l] * Dp[rows[k]*n + rows[l]] * Dq[cols[k]*m + cols[l]].
inline double nw_cross_value(const int* rows, const int* cols, const double* vals, std::size_t K,
                             const double* Dp, std::size_t n, const double* Dq,
                             std::size_t m) noexcept {
    double total = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        const double* dp = Dp + static_cast<std::size_t>(rows[k]) * n;
        const double* dq = Dq + static_cast<std::size_t>(cols[k]) * m;
        double s = 0.0;
        for (std::size_t l = 0; l < K; ++l) s += vals[l] * dp[rows[l]] * dq[cols[l]];
        total += vals[k] * s;
    }
    return total;
}

// grad_p (n values) and grad_q (m values) := the derivatives of sum_k g[k] * mass_k with respect
// to p and q, for a plan of K entries as nw_plan_into left it.
//
// mass_k = end_k - start_k: end_k is P at rows[k] when the entry exhausted its row (or tied),
// Q at cols[k] otherwise; start_k is the previous entry's end, except after a tie, where it is Q
// at the previous column. At a tie this is the one-sided derivative for perturbations that let
// the row run out first (P_i below Q_j): the entry ends at P_i and, the gap to Q_j going to an
// entry the plan does not have, the next entry starts at Q_j. Likewise an entry of mass 0 is
// differentiated as if it stays in the plan (its mass growing, as for a zero p_i raised). Each cumulative sum's coefficient
// is gathered first, then suffix sums turn them into derivatives (dP_r / dp_s = 1 for s <= r).
inline void nw_backward_into(const int* rows, const int* cols, const int* modes, const double* g,
                             std::size_t K, double* grad_p, std::size_t n, double* grad_q,
                             std::size_t m) noexcept {
    for (std::size_t s = 0; s < n; ++s) grad_p[s] = 0.0;
    for (std::size_t t = 0; t < m; ++t) grad_q[t] = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        if (modes[k] & kRowDone)
            grad_p[rows[k]] += g[k];
        else
            grad_q[cols[k]] += g[k];
        if (k + 1 == K) break;
        if (modes[k] & kColDone)  // the next entry starts at this entry's column boundary
            grad_q[cols[k]] -= g[k + 1];
        else
            grad_p[rows[k]] -= g[k + 1];
    }
    for (std::size_t s = n; s-- > 1;) grad_p[s - 1] += grad_p[s];
    for (std::size_t t = m; t-- > 1;) grad_q[t - 1] += grad_q[t];
}

}  // namespace morvo::northwest
