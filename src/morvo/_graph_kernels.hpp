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
#include "morvo/core/flat_eval.hpp"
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
    const double* p = log_space ? g.log_probs : g.probs;
    const double outside = log_space ? core::LOG_ZERO : 0.0;
    for (std::ptrdiff_t r = 0; r < n; ++r) out[r] = g.leaf_at(p, i, data.at(r, col), outside);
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

// Log-sum-exp of a sum node for row r, term by term.
inline double log_sum_exp_row(const FlatCircuit& g, std::size_t i, NodeRows values, std::ptrdiff_t r) {
    return core::log_sum_exp_row(g, i, [&](std::size_t c) { return values[c][r]; });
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

// The log-sum-exp of a sum node for rows [r0, r0 + nb), from its children's split values.
inline void eval_sum_split(const FlatCircuit& g, std::size_t i, NodeRows values, std::ptrdiff_t r0,
                           std::ptrdiff_t nb, const double* splits, double* out) {
    core::sum_from_splits<kEvalBlock>(
        g, i, nb, [&](std::size_t c) { return splits + static_cast<std::ptrdiff_t>(c) * kSplitPerNode; },
        [&](std::ptrdiff_t b) { return log_sum_exp_row(g, i, values, r0 + b); }, out);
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
            core::split_block<kEvalBlock>(out, nb, splits + static_cast<std::ptrdiff_t>(i) * kSplitPerNode);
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
