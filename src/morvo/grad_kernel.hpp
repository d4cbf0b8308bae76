// Reverse sweep of the mean log-likelihood over a compiled circuit, for every row of a batch whose
// node log values are already known. Plain arrays only: it runs without the interpreter lock and
// is testable in plain C++.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ext/vexp.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // simd vectors only cross always-inlined calls

namespace morvo::grad {

namespace simd = ext::simd;

inline constexpr double kLogZero = -1e300;

// Borrowed views of a compiled circuit's flat arrays (indices in topological order).
struct FlatGraph {
    const int* kind;            // per node: 0 sum, 1 product, 2 input
    const int* child_ptr;       // n_nodes + 1
    const int* children;        // per edge
    const double* log_weights;  // per edge
    const uint8_t* is_cat;      // per node
    const int* num_states;      // per node
    const int* prob_ptr;        // n_nodes + 1
    const double* probs;
    std::size_t n_nodes;
    std::size_t root;
    const double* weights;      // per edge
};

// Rows are swept in blocks of this many: one node's log values for the block are adjacent in the
// node-major value matrix (two cache lines instead of one line and one page per row), and the
// block's adjoints of one node sit side by side.
inline constexpr std::ptrdiff_t kRowBlock = 16;

// One batch: rows of `data` (int32, row-major, `row_stride` ints apart), the data column of each
// node's variable, and the log value of node i for row r at node_values[i * n + r].
struct FlatBatch {
    const int* data;
    std::ptrdiff_t row_stride;
    const int* leaf_col;
    std::ptrdiff_t n;
    const double* node_values;
};

namespace detail {

struct Block {
    std::ptrdiff_t r0;    // first row
    std::ptrdiff_t size;  // rows in the block (kRowBlock but for the last)
};

inline void sweep_product(const FlatGraph& g, std::size_t j, const double* a, double* adj,
                          const Block& blk) {
    for (int e = g.child_ptr[j]; e < g.child_ptr[j + 1]; ++e) {
        double* ac = adj + static_cast<std::ptrdiff_t>(g.children[e]) * kRowBlock;
        for (std::ptrdiff_t b = 0; b < blk.size; ++b)
            if (a[b] != 0.0) ac[b] += a[b];
    }
}

inline void sweep_input(const FlatGraph& g, const FlatBatch& d, std::size_t j, const double* a,
                        double* leaf_grad, const Block& blk) {
    if (!g.is_cat[j]) return;
    const int col = d.leaf_col[j];
    const int k = g.num_states[j];
    for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
        if (a[b] == 0.0) continue;
        const int state = d.data[(blk.r0 + b) * d.row_stride + col];
        // Validated before the sweep; the test only keeps a concurrently mutated buffer in bounds.
        if (state < 0 || state >= k) continue;
        const std::ptrdiff_t idx = g.prob_ptr[j] + state;
        const double p = g.probs[idx];
        if (p > 0.0) leaf_grad[idx] += a[b] / p;
    }
}

// d(log S)/d(w) = exp(lc - lv) and d(log S)/d(log c) = w exp(lc - lv): one exponential serves
// both (w exp(lc - lv) stands for exp(lc + lw - lv), within a few ulp). Four rows at a time, the
// row guards as lane masks; each edge's contributions are then added in row order.
inline void sweep_sum(const FlatGraph& g, const FlatBatch& d, std::size_t j, const double* a,
                      double* adj, double* edge_grad, const Block& blk) {
    using simd::Vec;
    constexpr std::ptrdiff_t kVecs = kRowBlock / simd::kLanes;
    const double* lv = d.node_values + static_cast<std::ptrdiff_t>(j) * d.n + blk.r0;
    Vec lv4[kVecs], a4[kVecs];
    simd::Mask open[kVecs];  // the row takes part: adjoint nonzero, sum not log zero
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
        lv4[q] = simd::load_n(lv + q * simd::kLanes, blk.size - q * simd::kLanes, kLogZero);
        a4[q] = simd::load(a + q * simd::kLanes);
        open[q] = (a4[q] != 0.0) & (lv4[q] != kLogZero);
    }
    for (int e = g.child_ptr[j]; e < g.child_ptr[j + 1]; ++e) {
        const std::ptrdiff_t c = g.children[e];
        const bool to_child = g.log_weights[e] > kLogZero;
        const double w = g.weights[e];
        const double* lc = d.node_values + c * d.n + blk.r0;
        double* ac = adj + c * kRowBlock;
        double contrib[kRowBlock];
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
            const Vec lc4 = simd::load_n(lc + q * simd::kLanes, blk.size - q * simd::kLanes, kLogZero);
            const simd::Mask live = open[q] & (lc4 > kLogZero);
            const Vec t = live ? simd::exp(lc4 - lv4[q]) * a4[q] : 0.0;
            simd::store(contrib + q * simd::kLanes, t);
            if (to_child) simd::store(ac + q * simd::kLanes, simd::load(ac + q * simd::kLanes) + (live ? w * t : 0.0));
        }
        double eg = edge_grad[e];
        for (std::ptrdiff_t b = 0; b < blk.size; ++b) eg += contrib[b];
        edge_grad[e] = eg;
    }
}

inline bool all_zero(const double* a, std::ptrdiff_t size) {
    for (std::ptrdiff_t b = 0; b < size; ++b)
        if (a[b] != 0.0) return false;
    return true;
}

// Adds each differentiated row's gradient of (1/n) log P(row) into edge_grad (one per edge) and
// leaf_grad (one per probability); returns the sum of the root's log values over all rows.
// A row whose root value is not above log zero adds its value and no gradient. `adj` is scratch
// of n_nodes * kRowBlock doubles. Per edge and per probability, contributions are added in row
// order, so the result equals a row-by-row sweep exactly.
inline double reverse_sweep(const FlatGraph& g, const FlatBatch& d, double inv_n, double* adj,
                            double* edge_grad, double* leaf_grad) {
    const std::size_t N = g.n_nodes;
    const double* root_values = d.node_values + static_cast<std::ptrdiff_t>(g.root) * d.n;
    double total = 0.0;
    for (std::ptrdiff_t r0 = 0; r0 < d.n; r0 += kRowBlock) {
        const Block blk{r0, std::min(kRowBlock, d.n - r0)};
        std::fill(adj, adj + N * kRowBlock, 0.0);
        double* seed = adj + static_cast<std::ptrdiff_t>(g.root) * kRowBlock;
        for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
            const double root_value = root_values[r0 + b];
            total += root_value;
            if (root_value > kLogZero) seed[b] = inv_n;
        }
        for (std::size_t j = N; j-- > 0;) {
            // The next block's log values of this node: node-major rows are far apart, so no
            // hardware prefetcher guesses them.
            const double* next = d.node_values + static_cast<std::ptrdiff_t>(j) * d.n + r0 + kRowBlock;
            for (std::ptrdiff_t b = 0; b < kRowBlock && r0 + kRowBlock + b < d.n; b += 8) __builtin_prefetch(next + b);
            const double* a = adj + static_cast<std::ptrdiff_t>(j) * kRowBlock;
            if (all_zero(a, blk.size)) continue;
            switch (g.kind[j]) {
                case 0: sweep_sum(g, d, j, a, adj, edge_grad, blk); break;
                case 1: sweep_product(g, j, a, adj, blk); break;
                case 2: sweep_input(g, d, j, a, leaf_grad, blk); break;
                default: break;
            }
        }
    }
    return total;
}


MORVO_PORTABLE_CLONE inline double reverse_sweep_portable(const FlatGraph& g, const FlatBatch& d,
                                                          double inv_n, double* adj,
                                                          double* edge_grad, double* leaf_grad) {
    return reverse_sweep(g, d, inv_n, adj, edge_grad, leaf_grad);
}

MORVO_AVX2_CLONE inline double reverse_sweep_avx2(const FlatGraph& g, const FlatBatch& d,
                                                  double inv_n, double* adj, double* edge_grad,
                                                  double* leaf_grad) {
    return reverse_sweep(g, d, inv_n, adj, edge_grad, leaf_grad);
}

}  // namespace detail

inline double ll_reverse_sweep(const FlatGraph& g, const FlatBatch& d, double inv_n, double* adj,
                               double* edge_grad, double* leaf_grad) {
    return ext::has_avx2() ? detail::reverse_sweep_avx2(g, d, inv_n, adj, edge_grad, leaf_grad)
                           : detail::reverse_sweep_portable(g, d, inv_n, adj, edge_grad, leaf_grad);
}

}  // namespace morvo::grad

#pragma GCC diagnostic pop
