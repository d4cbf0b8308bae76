// A sum node's log value per row in the batch evaluation of a compiled circuit, shared by the
// evaluation over a whole batch (_graph_kernels.hpp) and the gradient's fused row blocks
// (grad_kernels.hpp): the term-by-term log-sum-exp of one row, and the one of a block of rows
// from its children's split values. Where the children's values and splits lie is the caller's:
// it hands accessors in.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "morvo/core/flat.hpp"
#include "morvo/core/logspace.hpp"
#include "morvo/core/split.hpp"
#include "morvo/core/vexp.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // vectors only cross always-inlined calls

namespace morvo::core {

// Log-sum-exp of the terms log_weights[e] + child value, for one row (value(c): child c's log
// value in that row): m is the running maximum in child order (a later term replaces it unless
// m > t); a non-finite m or m == LOG_ZERO gives LOG_ZERO; otherwise the exponentials of the
// finite terms above LOG_ZERO are summed in child order, and a sum <= 0 gives LOG_ZERO.
template <class Value>
inline double log_sum_exp_row(const FlatCircuit& g, std::size_t i, const Value& value) {
    const int lo = g.child_ptr[i], hi = g.child_ptr[i + 1];
    if (lo == hi) return LOG_ZERO;
    const auto term = [&](int e) { return g.log_weights[e] + value(static_cast<std::size_t>(g.children[e])); };
    double m = term(lo);
    for (int e = lo + 1; e < hi; ++e) {
        const double t = term(e);
        m = m > t ? m : t;
    }
    if (!std::isfinite(m) || m == LOG_ZERO) return LOG_ZERO;
    double s = 0.0;
    for (int e = lo; e < hi; ++e) {
        const double t = term(e), x = t - m;
        if (t > LOG_ZERO && t <= 1.7976931348623157e308 && x >= -708.0) s += std::exp(x);
    }
    return s <= 0.0 ? LOG_ZERO : m + std::log(s);
}

// A node's split values (split.hpp) for a block of B rows, of which the first nb are real: the
// levels at split[0, B), the scaled values at split[B, 2B). A value at or below LOG_ZERO gets
// the level -inf (its term is 0 at every level).
template <std::ptrdiff_t B>
inline void split_block(const double* v, std::ptrdiff_t nb, double* split) {
    constexpr std::ptrdiff_t L = simd::kLanes;
    for (std::ptrdiff_t q = 0; q < B; q += L) {
        const simd::Vec x = simd::load_n(v + q, nb - q, LOG_ZERO);
        const SplitValue sv = split_value(x);
        simd::store(split + q, x <= LOG_ZERO ? simd::splat(-INFINITY) : sv.level);
        simd::store(split + B + q, sv.scaled);
    }
}

// The log-sum-exp of sum node i for the nb rows of a block of B, from its children's split
// values (split_of(c): child c's split, laid out as split_block writes it): S = sum_e w_e e^fc
// e^(256 (kc - K)) with K the highest level among the terms of positive weight, and log S + 256 K.
// Each term is within a few ulp, and the result within a few ulp of log_sum_exp_row wherever S is
// well above what it leaves out: terms three or more levels below K, each under w e^-640, and the
// rounding of subnormal terms. Rows where it is not, or where a child value has no split, take
// row_value(b), the term-by-term rule.
template <std::ptrdiff_t B, class SplitOf, class RowValue>
inline void sum_from_splits(const FlatCircuit& g, std::size_t i, std::ptrdiff_t nb,
                            const SplitOf& split_of, const RowValue& row_value,
                            double* out) {
    using simd::Mask;
    using simd::Vec;
    constexpr std::ptrdiff_t L = simd::kLanes;
    constexpr std::ptrdiff_t kVecs = B / L;
    const int lo = g.child_ptr[i], hi = g.child_ptr[i + 1];
    Vec top[kVecs], sum[kVecs];
    Mask odd[kVecs];
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
        top[q] = simd::splat(-INFINITY);
        sum[q] = simd::splat(0.0);
        odd[q] = Mask{};
    }
    double weights = 0.0;
    for (int e = lo; e < hi; ++e) {
        const double* level = split_of(static_cast<std::size_t>(g.children[e]));
        const bool weighted = g.log_weights[e] > LOG_ZERO;
        if (weighted) weights += g.weights[e];
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
            const Vec k = simd::load(level + q * L);
            odd[q] |= k != k;
            if (weighted) top[q] = top[q] > k ? top[q] : k;
        }
    }
    for (int e = lo; e < hi; ++e) {
        if (!(g.log_weights[e] > LOG_ZERO)) continue;
        const double* level = split_of(static_cast<std::size_t>(g.children[e]));
        const double w = g.weights[e];
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
            const Vec d = simd::load(level + q * L) - top[q];
            const Vec x = w * simd::load(level + B + q * L);
            const Vec step = d == 0.0 ? simd::splat(1.0)
                           : d == -1.0 ? simd::splat(kExpMinusStep)
                           : d == -2.0 ? simd::splat(kExpMinusTwoSteps) : simd::splat(0.0);
            sum[q] = sum[q] + x * step;
        }
    }
    double k[B], s[B], bad[B];
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
        simd::store(k + q * L, top[q]);
        simd::store(s + q * L, sum[q]);
        simd::store(bad + q * L, odd[q] ? simd::splat(1.0) : simd::splat(0.0));
    }
    // 2^60 times what the terms three levels down can add at most, and 2^60 times the largest
    // error of the subnormal terms.
    const double floor = std::max(weights * 0x1.98c72ca0cae46p-864, 0x1p-960);
    for (std::ptrdiff_t b = 0; b < nb; ++b) {
        if (bad[b] == 0.0 && s[b] >= floor && s[b] <= 1.7976931348623157e308)
            out[b] = k[b] * kLevelStep + std::log(s[b]);
        else if (bad[b] == 0.0 && k[b] == -INFINITY)  // every term of positive weight is 0
            out[b] = LOG_ZERO;
        else
            out[b] = row_value(b);
    }
}

}  // namespace morvo::core

#pragma GCC diagnostic pop
