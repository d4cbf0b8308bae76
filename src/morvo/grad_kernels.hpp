// Reverse sweep of the mean log-likelihood over a compiled circuit, for every row of a batch whose
// node log values are already known. Plain arrays only: it runs without the interpreter lock and
// is testable in plain C++.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "morvo/core/flat.hpp"
#include "morvo/core/logspace.hpp"
#include "morvo/core/split.hpp"
#include "morvo/core/vexp.hpp"

namespace morvo::grad {

namespace simd = core::simd;
using core::FlatCircuit;
using core::LOG_ZERO;

// Rows are swept in blocks of this many: one node's log values for the block are adjacent in the
// node-major value matrix, and the block's working values of one node sit side by side.
inline constexpr std::ptrdiff_t kRowBlock = 16;

// Working space of the sweep, per node: the block's adjoints, its log values v split as
// v = 256 k + f with k an integer (its `level`) and e^f kept (its `scaled` value), the block's
// `zero` adjoints and two flags (padded to a cache line).
inline constexpr std::ptrdiff_t kScratchPerNode = 4 * kRowBlock + 8;

// One batch: rows of `data` (int32, row-major, `row_stride` ints apart), the data column of each
// node's variable, and the log value of node i for row r at node_values[i * value_stride + r].
struct FlatBatch {
    const int* data;
    std::ptrdiff_t row_stride;
    const int* leaf_col;
    std::ptrdiff_t n;
    const double* node_values;
    std::ptrdiff_t value_stride;
};

namespace detail {

using simd::Mask;
using simd::Vec;
inline constexpr std::ptrdiff_t L = simd::kLanes;

struct Block {
    std::ptrdiff_t r0;    // first row
    std::ptrdiff_t size;  // rows in the block (kRowBlock but for the last)
};

struct Scratch {
    double* base;
    double* adj(std::ptrdiff_t i) const { return base + i * kScratchPerNode; }
    double* scaled(std::ptrdiff_t i) const { return adj(i) + kRowBlock; }
    double* level(std::ptrdiff_t i) const { return adj(i) + 2 * kRowBlock; }
    // Where the node's value is 0 in a row its log-value adjoint is 0 too; the log of the
    // derivative with respect to its linear value stands here instead (LOG_ZERO: none).
    // Set only once a row of the block has one; cleared per block with the adjoints.
    double* zero(std::ptrdiff_t i) const { return adj(i) + 3 * kRowBlock; }
    // Nonzero: the block's zero adjoints are set (flag 0), a value of the block is 0 (flag 1).
    double* flags(std::ptrdiff_t i) const { return adj(i) + 4 * kRowBlock; }
    bool has_zero_adj(std::ptrdiff_t i) const { return flags(i)[0] != 0.0; }
    bool has_zero_value(std::ptrdiff_t i) const { return flags(i)[1] != 0.0; }
    // The zero adjoints of i, LOG_ZERO everywhere if it has none.
    const double* zero_or_none(std::ptrdiff_t i) const {
        static constexpr double none[kRowBlock] = {LOG_ZERO, LOG_ZERO, LOG_ZERO, LOG_ZERO,
                                                   LOG_ZERO, LOG_ZERO, LOG_ZERO, LOG_ZERO,
                                                   LOG_ZERO, LOG_ZERO, LOG_ZERO, LOG_ZERO,
                                                   LOG_ZERO, LOG_ZERO, LOG_ZERO, LOG_ZERO};
        return has_zero_adj(i) ? zero(i) : none;
    }
    void add_zero_adj(std::ptrdiff_t i, std::ptrdiff_t b, double log_delta) const {
        if (!(log_delta > LOG_ZERO)) return;
        if (!has_zero_adj(i)) {
            std::fill(zero(i), zero(i) + kRowBlock, LOG_ZERO);
            flags(i)[0] = 1.0;
        }
        zero(i)[b] = core::log_add(zero(i)[b], log_delta);
    }
};

// exp(lc - lv) = e^fc / e^fv * e^(256 (kc - kv)) from the split values (core/split.hpp): one
// exponential per node and row instead of one per edge and row. The product is within 4 ulp of
// exp(lc - lv) and often closer, as lc - lv itself is not rounded; levels two or more apart, and
// values without a split, take the direct exponential.
using core::kExpMinusStep;
using core::kExpStep;

inline void split_values(const double* v, const Block& blk, double* scaled, double* level,
                         double* flags) {
    Mask zero = {};
    for (std::ptrdiff_t q = 0; q < kRowBlock; q += L) {
        const Vec x = simd::load_n(v + q, blk.size - q, 0.0);
        zero |= x <= LOG_ZERO;
        const core::SplitValue sv = core::split_value(x);
        simd::store(level + q, sv.level);
        simd::store(scaled + q, sv.scaled);
    }
    flags[0] = 0.0;
    flags[1] = simd::any(zero) ? 1.0 : 0.0;
}

// A product of value 0 with a single factor of value 0 passes that factor the product of the
// others; with two or more, every factor's derivative is 0.
inline void sweep_zero_product(const FlatCircuit& g, const FlatBatch& d, std::size_t j,
                               const Scratch& s, const Block& blk) {
    const double* z = s.zero(static_cast<std::ptrdiff_t>(j));
    for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
        if (!(z[b] > LOG_ZERO)) continue;  // a row of positive value
        int zeros = 0;
        std::ptrdiff_t zero_child = 0;
        double rest = 0.0;
        for (int e = g.child_ptr[j]; e < g.child_ptr[j + 1]; ++e) {
            const std::ptrdiff_t c = g.children[e];
            const double lc = d.node_values[c * d.value_stride + blk.r0 + b];
            if (lc <= LOG_ZERO) {
                ++zeros;
                zero_child = c;
            } else {
                rest = rest + lc;
            }
        }
        if (zeros == 1) s.add_zero_adj(zero_child, b, z[b] + rest);
    }
}

inline void sweep_product(const FlatCircuit& g, const FlatBatch& d, std::size_t j, const double* a,
                          const Scratch& s, const Block& blk) {
    for (int e = g.child_ptr[j]; e < g.child_ptr[j + 1]; ++e) {
        double* ac = s.adj(g.children[e]);
        for (std::ptrdiff_t b = 0; b < kRowBlock; ++b) ac[b] += a[b];  // adds 0.0 where a is 0
    }
    if (s.has_zero_adj(static_cast<std::ptrdiff_t>(j))) sweep_zero_product(g, d, j, s, blk);
}

// d(log p)/dp = 1/p at the observed state; where p is 0, the derivative with respect to the
// leaf's value is the one with respect to p.
inline void sweep_input(const FlatCircuit& g, const FlatBatch& d, std::size_t j, const double* a,
                        const double* z, double* leaf_grad, const Block& blk) {
    if (!g.is_cat[j]) return;
    const int col = d.leaf_col[j];
    const int k = g.num_states[j];
    for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
        if (a[b] == 0.0 && !(z[b] > LOG_ZERO)) continue;
        const int state = d.data[(blk.r0 + b) * d.row_stride + col];
        // Validated before the sweep; the test only keeps a concurrently mutated buffer in bounds.
        if (state < 0 || state >= k) continue;
        const std::ptrdiff_t idx = g.prob_ptr[j] + state;
        const double p = g.probs[idx];
        if (a[b] == 0.0)
            leaf_grad[idx] += std::exp(z[b]);
        else if (p > 0.0)
            leaf_grad[idx] += a[b] / p;
    }
}

// The rows of a sum whose value is 0 (its log-value adjoint is 0 there), with z the log of the
// derivative with respect to that value: S = sum_e w_e c_e, so dS/dw_e = c_e, nonzero only for
// children of positive value (their weights are 0), and dS/dc_e = w_e goes on to the children of
// value 0. A row of positive value passes w_e a / S to a child of value 0. Weight gradients go
// into `contrib`, one per row.
inline void sweep_sum_zero_rows(const FlatBatch& d, std::ptrdiff_t j, std::ptrdiff_t c, double lw,
                                const double* a, const Scratch& s, const Block& blk,
                                bool positive_rows, bool zero_rows, double* contrib) {
    const double* lv = d.node_values + j * d.value_stride + blk.r0;
    const double* lc = d.node_values + c * d.value_stride + blk.r0;
    const double* z = s.zero_or_none(j);
    for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
        if (zero_rows && z[b] > LOG_ZERO) {
            if (lc[b] > LOG_ZERO)
                contrib[b] = std::exp(z[b] + lc[b]);
            else if (lw > LOG_ZERO && lc[b] <= LOG_ZERO)
                s.add_zero_adj(c, b, lw + z[b]);
        } else if (positive_rows && a[b] > 0.0 && lv[b] != LOG_ZERO && lc[b] <= LOG_ZERO) {
            s.add_zero_adj(c, b, (lw + std::log(a[b])) - lv[b]);
        }
    }
}

// d(log S)/d(w) = exp(lc - lv) and d(log S)/d(log c) = w exp(lc - lv): one value serves both
// (w exp(lc - lv) stands for exp(lc + lw - lv), within a few ulp). Four rows at a time, the row
// guards as lane masks; each edge's contributions are then added in row order. Adding 0.0 for a
// row that does not take part leaves a sum as it was: adjoints and gradients are never -0.0.
inline void sweep_sum(const FlatCircuit& g, const FlatBatch& d, std::size_t j, const double* a,
                      const Scratch& s, double* edge_grad, const Block& blk) {
    constexpr std::ptrdiff_t kVecs = kRowBlock / L;
    const double* lv = d.node_values + static_cast<std::ptrdiff_t>(j) * d.value_stride + blk.r0;
    Vec lv4[kVecs], a4[kVecs], kv4[kVecs], inv4[kVecs];
    Mask open[kVecs];  // the row takes part: adjoint nonzero, sum not log zero
    const bool zero_rows = s.has_zero_adj(static_cast<std::ptrdiff_t>(j));
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
        lv4[q] = simd::load_n(lv + q * L, blk.size - q * L, LOG_ZERO);
        a4[q] = simd::load(a + q * L);
        open[q] = (a4[q] != 0.0) & (lv4[q] != LOG_ZERO);
        kv4[q] = simd::load(s.level(j) + q * L);
        inv4[q] = 1.0 / simd::load(s.scaled(j) + q * L);
    }
    for (int e = g.child_ptr[j]; e < g.child_ptr[j + 1]; ++e) {
        const std::ptrdiff_t c = g.children[e];
        const double* lc = d.node_values + c * d.value_stride + blk.r0;
        const double* kc = s.level(c);
        const double* ec = s.scaled(c);
        double contrib[kRowBlock];
        Mask live[kVecs], far = {};
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
            const Vec lc4 = simd::load_n(lc + q * L, blk.size - q * L, LOG_ZERO);
            live[q] = open[q] & (lc4 > LOG_ZERO);
            const Vec step = simd::load(kc + q * L) - kv4[q];
            const Vec jump = step == 1.0 ? simd::splat(kExpStep) : simd::splat(kExpMinusStep);
            const Vec x = simd::load(ec + q * L) * inv4[q] * (step == 0.0 ? 1.0 : jump);
            far |= live[q] & ~((step == 0.0) | (step == 1.0) | (step == -1.0));
            simd::store(contrib + q * L, live[q] ? x * a4[q] : 0.0);
        }
        if (simd::any(far))  // levels two or more apart, or values without a split
            for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
                const Vec lc4 = simd::load_n(lc + q * L, blk.size - q * L, LOG_ZERO);
                const Vec step = simd::load(kc + q * L) - kv4[q];
                const Mask redo = live[q] & ~((step == 0.0) | (step == 1.0) | (step == -1.0));
                const Vec t = simd::exp(lc4 - lv4[q]) * a4[q];
                simd::store(contrib + q * L, redo ? t : simd::load(contrib + q * L));
            }
        const double lw = g.log_weights[e];
        const bool positive_rows = lw > LOG_ZERO && s.has_zero_value(c);
        if (positive_rows || zero_rows)
            sweep_sum_zero_rows(d, static_cast<std::ptrdiff_t>(j), c, lw, a, s, blk, positive_rows,
                                zero_rows, contrib);
        if (g.log_weights[e] > LOG_ZERO) {
            const double w = g.weights[e];
            double* ac = s.adj(c);
            for (std::ptrdiff_t q = 0; q < kVecs; ++q)
                simd::store(ac + q * L, simd::load(ac + q * L) +
                                            (live[q] ? w * simd::load(contrib + q * L) : 0.0));
        }
        double eg = edge_grad[e];
        for (std::ptrdiff_t b = 0; b < kRowBlock; ++b) eg += contrib[b];  // 0.0 past the block
        edge_grad[e] = eg;
    }
}

inline bool all_zero(const double* a) {
    for (std::ptrdiff_t b = 0; b < kRowBlock; ++b)
        if (a[b] != 0.0) return false;
    return true;
}

inline double reverse_sweep(const FlatCircuit& g, const FlatBatch& d, double inv_n, double* scratch,
                            double* edge_grad, double* leaf_grad) {
    const std::ptrdiff_t N = static_cast<std::ptrdiff_t>(g.n_nodes);
    const Scratch s{scratch};
    const double* root_values = d.node_values + static_cast<std::ptrdiff_t>(g.root) * d.value_stride;
    double total = 0.0;
    for (std::ptrdiff_t r0 = 0; r0 < d.n; r0 += kRowBlock) {
        const Block blk{r0, std::min(kRowBlock, d.n - r0)};
        for (std::ptrdiff_t i = 0; i < N; ++i) {
            const double* v = d.node_values + i * d.value_stride + r0;
            // The next block's values of this node: node-major rows lie far apart, so no
            // hardware prefetcher guesses them.
            for (std::ptrdiff_t b = kRowBlock; b < 2 * kRowBlock && r0 + b < d.n; b += 8)
                __builtin_prefetch(v + b);
            for (std::ptrdiff_t b = 0; b < kRowBlock; b += L) simd::store(s.adj(i) + b, simd::splat(0.0));
            split_values(v, blk, s.scaled(i), s.level(i), s.flags(i));
        }
        double* seed = s.adj(static_cast<std::ptrdiff_t>(g.root));
        for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
            const double root_value = root_values[r0 + b];
            total += root_value;
            if (root_value > LOG_ZERO) seed[b] = inv_n;
        }
        for (std::ptrdiff_t j = N; j-- > 0;) {
            const double* a = s.adj(j);
            if (all_zero(a) && !s.has_zero_adj(j)) continue;
            switch (g.kind[j]) {
                case core::KIND_SUM: sweep_sum(g, d, static_cast<std::size_t>(j), a, s, edge_grad, blk); break;
                case core::KIND_PRODUCT: sweep_product(g, d, static_cast<std::size_t>(j), a, s, blk); break;
                case core::KIND_INPUT: sweep_input(g, d, static_cast<std::size_t>(j), a, s.zero_or_none(j), leaf_grad, blk); break;
                default: break;
            }
        }
    }
    return total;
}

MORVO_PORTABLE_CLONE inline double reverse_sweep_portable(const FlatCircuit& g, const FlatBatch& d,
                                                          double inv_n, double* scratch,
                                                          double* edge_grad, double* leaf_grad) {
    return reverse_sweep(g, d, inv_n, scratch, edge_grad, leaf_grad);
}

MORVO_AVX2_CLONE inline double reverse_sweep_avx2(const FlatCircuit& g, const FlatBatch& d,
                                                  double inv_n, double* scratch, double* edge_grad,
                                                  double* leaf_grad) {
    return reverse_sweep(g, d, inv_n, scratch, edge_grad, leaf_grad);
}

}  // namespace detail

// Adds each differentiated row's gradient of (1/n) log P(row) into edge_grad (one per edge) and
// leaf_grad (one per probability); returns the sum of the root's log values over all rows.
// A row whose root value is not above log zero adds its value and no gradient. `scratch` holds
// n_nodes * kScratchPerNode doubles. Per edge and per probability, contributions are added in
// row order, as a row-by-row sweep adds them.
inline double ll_reverse_sweep(const FlatCircuit& g, const FlatBatch& d, double inv_n,
                               double* scratch, double* edge_grad, double* leaf_grad) {
    return core::has_avx2()
               ? detail::reverse_sweep_avx2(g, d, inv_n, scratch, edge_grad, leaf_grad)
               : detail::reverse_sweep_portable(g, d, inv_n, scratch, edge_grad, leaf_grad);
}

}  // namespace morvo::grad
