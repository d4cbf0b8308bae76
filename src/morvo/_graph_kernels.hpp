// Kernels over the flat form of a circuit: batch evaluation (the hot loop of the compiled
// likelihood path) and ancestral sampling. They read plain arrays only, allocate nothing on
// the evaluation path, and run without the interpreter lock.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "morvo/core/flat.hpp"
#include "morvo/core/logspace.hpp"
#include "morvo/core/sample.hpp"
#include "morvo/core/split.hpp"
#include "morvo/core/vexp.hpp"

namespace morvo::graph {

namespace simd = core::simd;
using core::FlatCircuit;
using core::LOG_ZERO;

// A two-dimensional table of 32-bit ints addressed by byte strides.
struct IntTable {
    const char* data;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
    int32_t at(std::ptrdiff_t r, std::ptrdiff_t c) const {
        return *reinterpret_cast<const int32_t*>(data + r * row_stride + c * col_stride);
    }
};

// Node-major values: the n row values of node i are contiguous at base + i * node_stride bytes.
struct NodeRows {
    char* base;
    std::ptrdiff_t node_stride;
    double* operator[](std::size_t i) const { return reinterpret_cast<double*>(base + i * node_stride); }
};

namespace detail {

inline void eval_leaf(const FlatCircuit& g, std::size_t i, IntTable data, int col, std::ptrdiff_t n,
                      bool log_space, double* out) {
    const double* p = (log_space ? g.log_probs : g.probs) + g.prob_ptr[i];
    for (std::ptrdiff_t r = 0; r < n; ++r) out[r] = p[data.at(r, col)];
}

inline void eval_product(const FlatCircuit& g, std::size_t i, NodeRows values, std::ptrdiff_t n,
                         bool log_space, double* out) {
    std::fill(out, out + n, log_space ? 0.0 : 1.0);
    for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e) {
        const double* c = values[static_cast<std::size_t>(g.children[e])];
        if (log_space)
            for (std::ptrdiff_t r = 0; r < n; ++r) out[r] = c[r] + out[r];
        else
            for (std::ptrdiff_t r = 0; r < n; ++r) out[r] = c[r] * out[r];
    }
}

inline void eval_sum_linear(const FlatCircuit& g, std::size_t i, NodeRows values, std::ptrdiff_t n,
                            double* out) {
    std::fill(out, out + n, 0.0);
    for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e) {
        const double w = g.weights[e];
        const double* c = values[static_cast<std::size_t>(g.children[e])];
        for (std::ptrdiff_t r = 0; r < n; ++r) out[r] = out[r] + w * c[r];
    }
}

// Log-sum-exp of the terms log_weights[e] + child value, per row: m is the running maximum
// in child order (a later term replaces it unless m > t); a non-finite m or m == LOG_ZERO gives
// LOG_ZERO; otherwise the exponentials of the finite terms above LOG_ZERO are summed in child
// order, and a sum <= 0 gives LOG_ZERO. One row, term by term.
inline double log_sum_exp_row(const FlatCircuit& g, std::size_t i, NodeRows values, std::ptrdiff_t r) {
    const int lo = g.child_ptr[i], hi = g.child_ptr[i + 1];
    if (lo == hi) return LOG_ZERO;
    const auto term = [&](int e) { return g.log_weights[e] + values[static_cast<std::size_t>(g.children[e])][r]; };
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

// The same log-sum-exp, rows in blocks whose maxima and sums stay in L1, four rows to a vector:
// one exponential per edge and row. Used when the split values of the blocked evaluation below
// cannot be had.
inline void eval_sum_log(const FlatCircuit& g, std::size_t i, NodeRows values, std::ptrdiff_t n,
                         double* out) {
    using simd::Vec;
    constexpr std::ptrdiff_t L = simd::kLanes;
    const int lo = g.child_ptr[i], hi = g.child_ptr[i + 1];
    if (lo == hi) {
        std::fill(out, out + n, LOG_ZERO);
        return;
    }
    constexpr std::ptrdiff_t B = 256;
    double m[B], s[B];
    for (std::ptrdiff_t r0 = 0; r0 < n; r0 += B) {
        const std::ptrdiff_t nb = std::min(B, n - r0);
        const auto term = [&](int e, std::ptrdiff_t q) {
            const double* c = values[static_cast<std::size_t>(g.children[e])] + r0 + q;
            return g.log_weights[e] + simd::load_n(c, nb - q, 0.0);
        };
        for (std::ptrdiff_t q = 0; q < nb; q += L) simd::store(m + q, term(lo, q));
        for (int e = lo + 1; e < hi; ++e)
            for (std::ptrdiff_t q = 0; q < nb; q += L) {
                const Vec t = term(e, q), mq = simd::load(m + q);
                simd::store(m + q, mq > t ? mq : t);
            }
        // A term counted in s lies at most m: its exponential is at most 1. One below e^-708 is
        // taken as 0: s holds the max term's 1.0 in the end, and below 2^-53 of it (even summed
        // over any number of children) such terms cannot change its rounding.
        std::fill(s, s + B, 0.0);
        for (int e = lo; e < hi; ++e)
            for (std::ptrdiff_t q = 0; q < nb; q += L) {
                const Vec t = term(e, q), x = t - simd::load(m + q);
                const simd::Mask live = (t > LOG_ZERO) & (t <= 1.7976931348623157e308) & (x >= -708.0);
                simd::store(s + q, simd::load(s + q) + (live ? simd::exp_in_range(x) : 0.0));
            }
        for (std::ptrdiff_t j = 0; j < nb; ++j) {
            const bool zero = !std::isfinite(m[j]) || m[j] == LOG_ZERO || s[j] <= 0.0;
            out[r0 + j] = zero ? LOG_ZERO : m[j] + std::log(s[j]);
        }
    }
}

// Rows of the blocked log-space evaluation go in blocks of this many. Each node's log values of
// the block are kept split (core/split.hpp) in `splits`, kSplitPerNode doubles per node: levels,
// then scaled values.
inline constexpr std::ptrdiff_t kEvalBlock = 32;
inline constexpr std::ptrdiff_t kSplitPerNode = 2 * kEvalBlock;

// A node's split values of the block; a value at or below LOG_ZERO gets the level -inf (its
// term is 0 at every level).
inline void split_block(const double* v, std::ptrdiff_t nb, double* split) {
    constexpr std::ptrdiff_t L = simd::kLanes;
    for (std::ptrdiff_t q = 0; q < kEvalBlock; q += L) {
        const simd::Vec x = simd::load_n(v + q, nb - q, LOG_ZERO);
        const core::SplitValue sv = core::split_value(x);
        simd::store(split + q, x <= LOG_ZERO ? simd::splat(-INFINITY) : sv.level);
        simd::store(split + kEvalBlock + q, sv.scaled);
    }
}

// The log-sum-exp of a sum node for rows [r0, r0 + nb), from its children's split values:
// S = sum_e w_e e^fc e^(256 (kc - K)) with K the highest level among the terms of positive weight,
// and log S + 256 K. Each term is within a few ulp, and the result within a few ulp of the
// term-by-term rule above wherever S is well above what it leaves out: terms three or more levels
// below K, each under w e^-640, and the rounding of subnormal terms. Rows where it is not, or where
// a child value has no split, take the term-by-term rule.
inline void eval_sum_split(const FlatCircuit& g, std::size_t i, NodeRows values, std::ptrdiff_t r0,
                           std::ptrdiff_t nb, const double* splits, double* out) {
    using simd::Mask;
    using simd::Vec;
    constexpr std::ptrdiff_t L = simd::kLanes;
    constexpr std::ptrdiff_t kVecs = kEvalBlock / L;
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
        const double* level = splits + g.children[e] * kSplitPerNode;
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
        const double* level = splits + g.children[e] * kSplitPerNode;
        const double w = g.weights[e];
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
            const Vec d = simd::load(level + q * L) - top[q];
            const Vec x = w * simd::load(level + kEvalBlock + q * L);
            const Vec step = d == 0.0 ? simd::splat(1.0)
                           : d == -1.0 ? simd::splat(core::kExpMinusStep)
                           : d == -2.0 ? simd::splat(core::kExpMinusTwoSteps) : simd::splat(0.0);
            sum[q] = sum[q] + x * step;
        }
    }
    double k[kEvalBlock], s[kEvalBlock], bad[kEvalBlock];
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
            out[b] = k[b] * core::kLevelStep + std::log(s[b]);
        else if (bad[b] == 0.0 && k[b] == -INFINITY)  // every term of positive weight is 0
            out[b] = LOG_ZERO;
        else
            out[b] = log_sum_exp_row(g, i, values, r0 + b);
    }
}

// Log values, node after node within blocks of rows: one exponential per node and row.
inline void eval_nodes_split(const FlatCircuit& g, IntTable data, const int* leaf_col,
                             std::ptrdiff_t n, NodeRows values, double* splits) {
    for (std::ptrdiff_t r0 = 0; r0 < n; r0 += kEvalBlock) {
        const std::ptrdiff_t nb = std::min(kEvalBlock, n - r0);
        const IntTable rows{data.data + r0 * data.row_stride, data.row_stride, data.col_stride};
        const NodeRows block{values.base + r0 * static_cast<std::ptrdiff_t>(sizeof(double)),
                             values.node_stride};
        for (std::size_t i = 0; i < g.n_nodes; ++i) {
            double* out = block[i];
            switch (g.kind[i]) {
            case core::KIND_INPUT: eval_leaf(g, i, rows, leaf_col[i], nb, true, out); break;
            case core::KIND_PRODUCT: eval_product(g, i, block, nb, true, out); break;
            case core::KIND_SUM: eval_sum_split(g, i, values, r0, nb, splits, out); break;
            default: break;
            }
            split_block(out, nb, splits + static_cast<std::ptrdiff_t>(i) * kSplitPerNode);
        }
    }
}

inline void eval_nodes(const FlatCircuit& g, IntTable data, const int* leaf_col, std::ptrdiff_t n,
                       bool log_space, NodeRows values) {
    for (std::size_t i = 0; i < g.n_nodes; ++i) {
        double* out = values[i];
        switch (g.kind[i]) {
        case core::KIND_INPUT: eval_leaf(g, i, data, leaf_col[i], n, log_space, out); break;
        case core::KIND_PRODUCT: eval_product(g, i, values, n, log_space, out); break;
        case core::KIND_SUM:
            if (log_space)
                eval_sum_log(g, i, values, n, out);
            else
                eval_sum_linear(g, i, values, n, out);
            break;
        default: break;
        }
    }
}

MORVO_PORTABLE_CLONE inline void eval_nodes_portable(const FlatCircuit& g, IntTable data,
                                                     const int* leaf_col, std::ptrdiff_t n,
                                                     bool log_space, NodeRows values) {
    eval_nodes(g, data, leaf_col, n, log_space, values);
}

MORVO_AVX2_CLONE inline void eval_nodes_avx2(const FlatCircuit& g, IntTable data,
                                             const int* leaf_col, std::ptrdiff_t n, bool log_space,
                                             NodeRows values) {
    eval_nodes(g, data, leaf_col, n, log_space, values);
}

MORVO_PORTABLE_CLONE inline void eval_nodes_split_portable(const FlatCircuit& g, IntTable data,
                                                           const int* leaf_col, std::ptrdiff_t n,
                                                           NodeRows values, double* splits) {
    eval_nodes_split(g, data, leaf_col, n, values, splits);
}

MORVO_AVX2_CLONE inline void eval_nodes_split_avx2(const FlatCircuit& g, IntTable data,
                                                   const int* leaf_col, std::ptrdiff_t n,
                                                   NodeRows values, double* splits) {
    eval_nodes_split(g, data, leaf_col, n, values, splits);
}

}  // namespace detail

// Values of every node for rows 0..n-1 of `data` (node i reads column leaf_col[i] when it is
// an input node), in linear or log space (log 0 is LOG_ZERO, never -inf). Every state read
// must lie within its leaf's states: the caller validates the data first.
// In log space the values go through split working space (kSplitPerNode doubles per node); if
// it cannot be had, each sum takes one exponential per child and row instead.
inline void eval_batch(const FlatCircuit& g, IntTable data, const int* leaf_col, std::ptrdiff_t n,
                       bool log_space, NodeRows values) noexcept {
    std::vector<double> splits;
    bool split = false;
    if (log_space) try {
        splits.resize(g.n_nodes * static_cast<std::size_t>(detail::kSplitPerNode));
        split = true;
    } catch (const std::bad_alloc&) {
    }
    if (split) {
        if (core::has_avx2())
            detail::eval_nodes_split_avx2(g, data, leaf_col, n, values, splits.data());
        else
            detail::eval_nodes_split_portable(g, data, leaf_col, n, values, splits.data());
    } else if (core::has_avx2())
        detail::eval_nodes_avx2(g, data, leaf_col, n, log_space, values);
    else
        detail::eval_nodes_portable(g, data, leaf_col, n, log_space, values);
}

// Ancestral sample of the sub-circuit at `node` into row[var]: a sum node draws one uniform and
// descends into the chosen child, a product node visits its children in order, a leaf draws one
// uniform for its state. `stack` is working space. Draws in the order of a depth-first walk.
template <class Uniform>
void sample_node(const FlatCircuit& g, std::size_t node, Uniform&& uniform, int* row,
                 std::vector<std::size_t>& stack) {
    stack.assign(1, node);
    while (!stack.empty()) {
        const std::size_t i = stack.back();
        stack.pop_back();
        const int lo = g.child_ptr[i], hi = g.child_ptr[i + 1];
        switch (g.kind[i]) {
        case core::KIND_SUM:
            if (lo < hi) {
                const double u = uniform();
                stack.push_back(static_cast<std::size_t>(g.children[lo + core::choose(g.weights + lo, hi - lo, u)]));
            }
            break;
        case core::KIND_PRODUCT:
            for (int e = hi - 1; e >= lo; --e) stack.push_back(static_cast<std::size_t>(g.children[e]));
            break;
        case core::KIND_INPUT: {
            const double u = uniform();
            row[g.var[i]] = core::choose(g.probs + g.prob_ptr[i], g.num_states[i], u);
            break;
        }
        default: break;
        }
    }
}

}  // namespace morvo::graph
