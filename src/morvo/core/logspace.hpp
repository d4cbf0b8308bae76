// Log-space arithmetic shared by the kernels. Log 0 is the finite LOG_ZERO (-1e300), never -inf,
// so sums of log-zero terms stay finite (and may fall below it: a product of two impossible
// factors is -2e300). The log-sum-exp variants differ only in how a NaN term enters the running
// maximum; each is named by that rule. Both sum only the finite terms strictly above LOG_ZERO,
// and a maximum that is non-finite or exactly LOG_ZERO, or a sum <= 0, gives LOG_ZERO.
#pragma once
#include <cmath>
#include <cstddef>

namespace morvo::core {

inline constexpr double LOG_ZERO = -1e300;

// log(x) for x > 0, LOG_ZERO otherwise (NaN included).
inline double safe_log(double x) { return x > 0.0 ? std::log(x) : LOG_ZERO; }

// log(e^x + e^y), where a value at or below LOG_ZERO stands for 0 (and a NaN is dropped).
inline double log_add(double x, double y) {
    if (!(x > LOG_ZERO)) return y;
    if (!(y > LOG_ZERO)) return x;
    return (x > y ? x : y) + std::log1p(std::exp(-std::fabs(x - y)));
}

namespace detail {
inline double log_sum_exp_from(double m, const double* terms, std::size_t n) {
    if (!std::isfinite(m) || m == LOG_ZERO) return LOG_ZERO;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(terms[i]) && terms[i] > LOG_ZERO) s += std::exp(terms[i] - m);
    return s > 0.0 ? m + std::log(s) : LOG_ZERO;
}
}  // namespace detail

// The running maximum follows term order and a term replaces it unless the maximum is greater:
// a NaN term replaces it, and the next term replaces a NaN (so a NaN last gives LOG_ZERO). The
// object-graph evaluation's rule, and the compiled batch evaluation's.
inline double log_sum_exp_finite_terms(const double* terms, std::size_t n) {
    if (n == 0) return LOG_ZERO;
    double m = terms[0];
    for (std::size_t i = 1; i < n; ++i)
        if (!(m > terms[i])) m = terms[i];
    return detail::log_sum_exp_from(m, terms, n);
}

// The running maximum follows term order and only a greater term replaces it: a NaN term never
// does (a NaN first stays, and gives LOG_ZERO). The object-graph gradient's rule.
inline double log_sum_exp_finite_terms_nan_never_max(const double* terms, std::size_t n) {
    if (n == 0) return LOG_ZERO;
    double m = terms[0];
    for (std::size_t i = 1; i < n; ++i)
        if (terms[i] > m) m = terms[i];
    return detail::log_sum_exp_from(m, terms, n);
}

}  // namespace morvo::core
