// Reverse sweep of the mean log-likelihood over a compiled circuit, for every row of a batch whose
// node log values are already known. Plain arrays only: it runs without the interpreter lock and
// is testable in plain C++.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace morvo::grad {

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

// d(log S)/d(log c) = w exp(lc - lv) passes to the child; d(log S)/d(w) = exp(lc - lv).
inline void sweep_sum(const FlatGraph& g, const FlatBatch& d, std::size_t j, const double* a,
                      double* adj, double* edge_grad, const Block& blk) {
    const double* lv = d.node_values + static_cast<std::ptrdiff_t>(j) * d.n + blk.r0;
    for (int e = g.child_ptr[j]; e < g.child_ptr[j + 1]; ++e) {
        const std::ptrdiff_t c = g.children[e];
        const double lw = g.log_weights[e];
        const double* lc = d.node_values + c * d.n + blk.r0;
        double* ac = adj + c * kRowBlock;
        double eg = edge_grad[e];
        for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
            if (a[b] == 0.0 || lv[b] == kLogZero || !(lc[b] > kLogZero)) continue;
            if (lw > kLogZero) ac[b] += std::exp(lc[b] + lw - lv[b]) * a[b];
            eg += std::exp(lc[b] - lv[b]) * a[b];
        }
        edge_grad[e] = eg;
    }
}

inline bool all_zero(const double* a, std::ptrdiff_t size) {
    for (std::ptrdiff_t b = 0; b < size; ++b)
        if (a[b] != 0.0) return false;
    return true;
}

}  // namespace detail

// Adds each differentiated row's gradient of (1/n) log P(row) into edge_grad (one per edge) and
// leaf_grad (one per probability); returns the sum of the root's log values over all rows.
// A row whose root value is not above log zero adds its value and no gradient. `adj` is scratch
// of n_nodes * kRowBlock doubles. Per edge and per probability, contributions are added in row
// order, so the result equals a row-by-row sweep exactly.
inline double ll_reverse_sweep(const FlatGraph& g, const FlatBatch& d, double inv_n, double* adj,
                               double* edge_grad, double* leaf_grad) {
    const std::size_t N = g.n_nodes;
    const double* root_values = d.node_values + static_cast<std::ptrdiff_t>(g.root) * d.n;
    double total = 0.0;
    for (std::ptrdiff_t r0 = 0; r0 < d.n; r0 += kRowBlock) {
        const detail::Block blk{r0, std::min(kRowBlock, d.n - r0)};
        std::fill(adj, adj + N * kRowBlock, 0.0);
        double* seed = adj + static_cast<std::ptrdiff_t>(g.root) * kRowBlock;
        for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
            const double root_value = root_values[r0 + b];
            total += root_value;
            if (root_value > kLogZero) seed[b] = inv_n;
        }
        for (std::size_t j = N; j-- > 0;) {
            const double* a = adj + static_cast<std::ptrdiff_t>(j) * kRowBlock;
            if (detail::all_zero(a, blk.size)) continue;
            switch (g.kind[j]) {
                case 0: detail::sweep_sum(g, d, j, a, adj, edge_grad, blk); break;
                case 1: detail::sweep_product(g, j, a, adj, blk); break;
                case 2: detail::sweep_input(g, d, j, a, leaf_grad, blk); break;
                default: break;
            }
        }
    }
    return total;
}

}  // namespace morvo::grad
