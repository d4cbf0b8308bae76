// Log-space arithmetic of morvo.eval, free of the interpreter so it can be tested in plain C++.
//
// log 0 is the finite LOG_ZERO (-1e300), never -inf: sums of log-zero terms stay finite and may
// fall below it (a product of two impossible factors is -2e300).
#pragma once
#include <cmath>
#include <cstddef>

namespace morvo::eval {

inline constexpr double LOG_ZERO = -1e300;

// log(x) for x > 0, LOG_ZERO otherwise (NaN included).
inline double safe_log(double x) { return x > 0.0 ? std::log(x) : LOG_ZERO; }

// log(sum(exp(t))) over n terms. The running maximum follows child order (a NaN term replaces
// it); a maximum that is non-finite or exactly LOG_ZERO gives LOG_ZERO; only finite terms
// strictly above LOG_ZERO contribute to the sum.
inline double log_sum_exp(const double* terms, std::size_t n) {
    if (n == 0) return LOG_ZERO;
    double m = terms[0];
    for (std::size_t i = 1; i < n; ++i)
        if (!(m > terms[i])) m = terms[i];
    if (!std::isfinite(m) || m == LOG_ZERO) return LOG_ZERO;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(terms[i]) && terms[i] > LOG_ZERO) s += std::exp(terms[i] - m);
    return s > 0.0 ? m + std::log(s) : LOG_ZERO;
}

}  // namespace morvo::eval
