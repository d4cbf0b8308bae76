// Log-space arithmetic shared by the kernels. Log 0 is the finite LOG_ZERO (-1e300), never -inf,
// so sums of log-zero terms stay finite. The log-sum-exp variants differ only in how non-finite
// terms and terms at or below LOG_ZERO enter; each is named by that rule.
#pragma once
#include <cmath>
#include <cstddef>

namespace morvo::core {

inline constexpr double LOG_ZERO = -1e300;

// log(x) for x > 0, LOG_ZERO otherwise (NaN included).
inline double safe_log(double x) { return x > 0.0 ? std::log(x) : LOG_ZERO; }

// Maximum over all terms (a NaN term replaces the running maximum only if it comes first); a
// maximum that is non-finite or exactly LOG_ZERO gives LOG_ZERO; only finite terms strictly
// above LOG_ZERO contribute to the sum; a sum <= 0 gives LOG_ZERO.
inline double log_sum_exp_finite_terms(const double* terms, std::size_t n) {
    if (n == 0) return LOG_ZERO;
    double m = terms[0];
    for (std::size_t i = 1; i < n; ++i)
        if (terms[i] > m) m = terms[i];
    if (!std::isfinite(m) || m == LOG_ZERO) return LOG_ZERO;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(terms[i]) && terms[i] > LOG_ZERO) s += std::exp(terms[i] - m);
    return s > 0.0 ? m + std::log(s) : LOG_ZERO;
}

}  // namespace morvo::core
