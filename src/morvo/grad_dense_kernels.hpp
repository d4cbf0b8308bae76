// Sums that share one list of children (a region's K sums over the K x K products of its halves,
// a latent variable's K sums over its K products) as dense matrices: over a block of rows their
// values are one product of the K x C weight matrix with the children's values scaled by the
// row's largest, and their reverse sweep two more (what a layer-wise implementation does with a
// matrix product per layer). Plain arrays only: the gradient kernel (grad_kernels.hpp) runs them
// without the interpreter lock.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "morvo/core/flat.hpp"
#include "morvo/core/logspace.hpp"
#include "morvo/core/vexp.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // vectors only cross always-inlined calls

namespace morvo::grad {

// The sums of one group, in ascending flat order, over the children of the first (the `lead`):
// every member has those children in that order. Weights are K x C, row-major, padded with zeros
// to multiples of four both ways (a weight whose log is log zero counts as 0, as in the sums'
// rule); `floor` per member: below it a row's scaled sum leaves the row to the exact rule.
struct SumGroup {
    std::vector<std::size_t> sums;
    int n_children = 0;
    int k_pad = 0, c_pad = 0;
    std::vector<double> weights;
    std::vector<double> floor;
    std::size_t scratch = 0;  // offset of the group's block values in GradWork::kept
    // Every child a product that only the members read: the group evaluates and sweeps those
    // products itself, without their own slots (a region's K x K products, a latent's K).
    bool owns_children = false;

    std::size_t lead() const { return sums.front(); }
    int size() const { return static_cast<int>(sums.size()); }
};

inline int pad4(int n) { return (n + 3) / 4 * 4; }

// Groups of at least two sums of at least two children over identical child lists; `group_of`
// gets each member's group (-1 for every other node).
inline std::vector<SumGroup> find_sum_groups(const core::FlatCircuit& g, std::vector<int>& group_of) {
    std::map<std::vector<int>, std::vector<std::size_t>> by_children;
    for (std::size_t i = 0; i < g.n_nodes; ++i) {
        if (g.kind[i] != core::KIND_SUM || g.n_children(i) < 2) continue;
        by_children[std::vector<int>(g.children + g.child_ptr[i], g.children + g.child_ptr[i + 1])].push_back(i);
    }
    std::vector<SumGroup> groups;
    group_of.assign(g.n_nodes, -1);
    for (auto& [children, sums] : by_children) {
        if (sums.size() < 2) continue;
        SumGroup grp;
        grp.sums = std::move(sums);
        grp.n_children = static_cast<int>(children.size());
        grp.k_pad = pad4(grp.size());
        grp.c_pad = pad4(grp.n_children);
        grp.weights.assign(static_cast<std::size_t>(grp.k_pad) * grp.c_pad, 0.0);
        for (int s = 0; s < grp.size(); ++s) {
            double total = 0.0;
            for (int c = 0; c < grp.n_children; ++c) {
                const int e = g.child_ptr[grp.sums[s]] + c;
                const double w = g.log_weights[e] > core::LOG_ZERO ? g.weights[e] : 0.0;
                grp.weights[static_cast<std::size_t>(s) * grp.c_pad + c] = w;
                total += w;
            }
            // The terms a row's scaling flushes (each under w 2^-1022) stay below 2^-62 of it.
            grp.floor.push_back(total * 0x1p-960);
        }
        for (std::size_t s : grp.sums) group_of[s] = static_cast<int>(groups.size());
        groups.push_back(std::move(grp));
    }
    return groups;
}

// Marks the groups whose children are products that no other node reads (nor is the root), and
// gives each such product its group in `owner` (-1 for every other node).
inline void find_owned_children(const core::FlatCircuit& g, const std::vector<int>& group_of,
                                std::vector<SumGroup>& groups, std::vector<int>& owner) {
    constexpr int kUnread = -2, kShared = -1;
    std::vector<int> reader(g.n_nodes, kUnread);  // the one group every parent belongs to
    for (std::size_t i = 0; i < g.n_nodes; ++i)
        for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e) {
            int& r = reader[static_cast<std::size_t>(g.children[e])];
            r = r == kUnread || r == group_of[i] ? group_of[i] : kShared;
        }
    owner.assign(g.n_nodes, -1);
    for (std::size_t k = 0; k < groups.size(); ++k) {
        SumGroup& grp = groups[k];
        const int* kids = g.children + g.child_ptr[grp.lead()];
        bool owns = true;
        for (int c = 0; owns && c < grp.n_children; ++c) {
            const auto kid = static_cast<std::size_t>(kids[c]);
            owns = g.kind[kid] == core::KIND_PRODUCT && kid != g.root && reader[kid] == static_cast<int>(k);
        }
        grp.owns_children = owns;
        for (int c = 0; owns && c < grp.n_children; ++c) owner[static_cast<std::size_t>(kids[c])] = static_cast<int>(k);
    }
}

namespace dense {

namespace simd = core::simd;
using simd::Vec;
inline constexpr std::ptrdiff_t L = simd::kLanes;

// Register blocks of the products below: four rows of the weights by eight rows of the block
// (eight accumulators, two vectors of the right-hand side and the weights' broadcasts stay in
// the sixteen vector registers).
inline constexpr std::ptrdiff_t kChunk = 2;  // vectors

// out (n_out x B) = M X, with M[t][c] = m[t * row_step + c * col_step] for t < n_out (a multiple
// of four) and c < n_in, and X n_in x B.
template <std::ptrdiff_t B>
__attribute__((always_inline)) inline void matrix_times(const double* m, int row_step, int col_step, int n_out,
                                                        int n_in, const double* x, double* out) {
    constexpr std::ptrdiff_t H = kChunk;
    for (int t0 = 0; t0 < n_out; t0 += 4)
        for (std::ptrdiff_t h = 0; h < B; h += H * L) {
            Vec acc[4][H] = {};
            for (int c = 0; c < n_in; ++c) {
                Vec y[H];
                for (std::ptrdiff_t v = 0; v < H; ++v) y[v] = simd::load(x + c * B + h + v * L);
                for (int t = 0; t < 4; ++t) {
                    const double mt = m[(t0 + t) * row_step + c * col_step];
                    for (std::ptrdiff_t v = 0; v < H; ++v) acc[t][v] = acc[t][v] + mt * y[v];
                }
            }
            for (int t = 0; t < 4; ++t)
                for (std::ptrdiff_t v = 0; v < H; ++v) simd::store(out + (t0 + t) * B + h + v * L, acc[t][v]);
        }
}

// out (k_pad x B) = W (k_pad x c_pad) E (c_pad x B), over the n_children real columns of W.
template <std::ptrdiff_t B>
__attribute__((always_inline)) inline void weights_times(const double* w, int k_pad, int c_pad, int n_children,
                                                         const double* e, double* out) {
    matrix_times<B>(w, c_pad, 1, k_pad, n_children, e, out);
}

// out (c_pad x B) = W^T (c_pad x k_pad) R (k_pad x B), over the k real rows of W.
template <std::ptrdiff_t B>
__attribute__((always_inline)) inline void weights_t_times(const double* w, int k, int c_pad, const double* r,
                                                           double* out) {
    matrix_times<B>(w, 1, c_pad, c_pad, k, r, out);
}

// grad[s][c] += sum over the block's rows of R[s][b] E[c][b], for s < k and c < n_children; the
// rows of one pair are added lane-wise, then across the lanes. grad_of(s) is member s's edges.
template <std::ptrdiff_t B, class GradOf>
__attribute__((always_inline)) inline void add_row_products(const double* r, int k, const double* e, int n_children,
                                        const GradOf& grad_of) {
    for (int s0 = 0; s0 < k; s0 += 2)
        for (int c0 = 0; c0 < n_children; c0 += 4) {
            Vec acc[2][4] = {};
            for (std::ptrdiff_t q = 0; q < B; q += L) {
                const Vec x0 = simd::load(r + s0 * B + q), x1 = simd::load(r + (s0 + 1) * B + q);
                for (int t = 0; t < 4; ++t) {
                    const Vec y = simd::load(e + (c0 + t) * B + q);
                    acc[0][t] = acc[0][t] + x0 * y;
                    acc[1][t] = acc[1][t] + x1 * y;
                }
            }
            for (int u = 0; u < 2 && s0 + u < k; ++u) {
                double* grad = grad_of(s0 + u);
                for (int t = 0; t < 4 && c0 + t < n_children; ++t) {
                    const Vec a = acc[u][t];
                    grad[c0 + t] += (a[0] + a[1]) + (a[2] + a[3]);
                }
            }
        }
}

}  // namespace dense
}  // namespace morvo::grad

#pragma GCC diagnostic pop
