// The mean log-likelihood over a compiled circuit and its reverse sweep, fused per block of rows:
// each block is evaluated, then swept, in working space sized by the circuit, not the rows. Plain
// arrays only: it runs without the interpreter lock and is testable in plain C++.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvo/core/flat.hpp"
#include "morvo/core/flat_eval.hpp"
#include "morvo/core/logspace.hpp"
#include "morvo/core/split.hpp"
#include "morvo/core/vexp.hpp"
#include "morvo/grad_dense_kernels.hpp"

namespace morvo::grad {

namespace simd = core::simd;
using core::FlatCircuit;
using core::LOG_ZERO;

// Adjoints below this lose digits in the linear rules, and the shares they pass on underflow:
// both sweeps carry such adjoints on in log space, as the derivative with respect to the node's
// value (as for a node of value 0).
inline constexpr double kTinyAdj = 0x1p-800;

// Rows go in blocks of this many; the block's values of one node sit side by side.
inline constexpr std::ptrdiff_t kRowBlock = 32;

// The rows: int32, row-major, `n_cols` ints to a row; the data column of each node's variable.
struct FlatRows {
    const int* data;
    std::ptrdiff_t n;
    std::ptrdiff_t n_cols;
    const int* leaf_col;
};

// Working space of one call, sized by the circuit and the data's columns (made with the
// interpreter lock held: making it may throw std::bad_alloc; the sweep allocates nothing).
// A node has a slot in the block arrays unless it is a leaf that only products read (a `free`
// leaf): such a leaf's log-probability is gathered where a product adds it, and its adjoint goes
// straight into `leaf_adj`, per state, and is divided by the probability once at the end.
struct GradWork {
    // Per slot: the block's log values, their split (levels, scaled values; core/split.hpp), the
    // block's adjoints.
    static constexpr std::ptrdiff_t kHot = 4 * kRowBlock;

    std::vector<int> slot;          // per node: its slot, -1 for a free leaf
    // per node: a sum or a sum's child, but for a group's members and the children only groups
    // read, which are split only where a group's block falls back to the member-by-member rules
    std::vector<uint8_t> needs_split;
    std::vector<double> hot;        // kHot per slot
    // Where a node's value is 0 in a row its log-value adjoint is 0 too, and where that adjoint
    // is too small for the linear rules (below kTinyAdj) it is carried as 0: the log of the
    // derivative with respect to the node's linear value stands here instead (LOG_ZERO: none),
    // per slot and row. Set only once a row of the block has one (flag kZeroAdj).
    std::vector<double> zero;
    std::vector<uint8_t> flags;     // per slot: kZeroAdj, kZeroValue (a value of the block is 0)
    // Per slot: the level every row of the block shares (core/split.hpp), NaN where they differ
    // or the node has no split.
    std::vector<double> block_level;
    std::vector<int> states;        // the block's data, column-major: n_cols x kRowBlock
    // per probability: the adjoints free leaves took in that state (0 between calls)
    std::vector<double> leaf_adj;
    std::vector<double> min_weight;  // per node: a sum's smallest positive weight (1 if none)
    // Sums sharing their children, run as dense products (grad_dense_kernels.hpp): each member's
    // group (-1: none); per group what its block keeps from the evaluation for the sweep (the
    // children's values scaled by the row's largest, c_pad x B; that largest, B; the members'
    // scaled sums, k_pad x B) and whether every row of the block came from the dense product;
    // and the sweep's scratch for the largest group.
    std::vector<int> group_of;
    std::vector<SumGroup> groups;
    std::vector<double> kept;
    std::vector<uint8_t> dense_rows;
    std::vector<double> spare;
    // Per node: the group that evaluates and sweeps this product in its stead (-1: none); per
    // group: whether the block's products it owns stand in their own slots after all (where the
    // block falls back to the member-by-member rules).
    std::vector<int> owner;
    std::vector<uint8_t> materialized;

    static constexpr uint8_t kZeroAdj = 1, kZeroValue = 2;

    GradWork(const FlatCircuit& g, std::ptrdiff_t n_cols)
        : slot(g.n_nodes, -1), needs_split(g.n_nodes, 0), min_weight(g.n_nodes, 1.0) {
        groups = find_sum_groups(g, group_of);
        find_owned_children(g, group_of, groups, owner);
        std::vector<uint8_t> sum_child(g.n_nodes, 0);
        for (std::size_t i = 0; i < g.n_nodes; ++i) {
            if (g.kind[i] != core::KIND_SUM) continue;
            const bool grouped = group_of[i] >= 0;
            needs_split[i] |= !grouped;
            double least = INFINITY;
            for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e) {
                const auto c = static_cast<std::size_t>(g.children[e]);
                sum_child[c] = 1;
                needs_split[c] |= !grouped;
                if (g.weights[e] > 0.0) least = std::min(least, g.weights[e]);
            }
            if (least < INFINITY) min_weight[i] = least;
        }
        int n_slots = 0;
        for (std::size_t i = 0; i < g.n_nodes; ++i)
            if (g.kind[i] != core::KIND_INPUT || sum_child[i] || i == g.root) slot[i] = n_slots++;
        hot.resize(static_cast<std::size_t>(n_slots) * kHot);
        zero.resize(static_cast<std::size_t>(n_slots) * kRowBlock);
        flags.resize(static_cast<std::size_t>(n_slots));
        block_level.resize(static_cast<std::size_t>(n_slots));
        states.resize(static_cast<std::size_t>(n_cols) * kRowBlock);
        const auto n_probs = static_cast<std::size_t>(g.n_nodes ? g.prob_ptr[g.n_nodes] : 0);
        leaf_adj.resize(n_probs);
        std::size_t kept_size = 0, spare_size = 0;
        for (SumGroup& grp : groups) {
            grp.scratch = kept_size;
            kept_size += static_cast<std::size_t>(grp.c_pad + 1 + grp.k_pad) * kRowBlock;
            spare_size = std::max(spare_size, static_cast<std::size_t>(grp.k_pad + grp.c_pad) * kRowBlock);
        }
        kept.resize(kept_size);
        dense_rows.resize(groups.size());
        materialized.resize(groups.size());
        spare.resize(spare_size + kRowBlock);
    }

    // Ready for data of n_cols columns (a working space outlives the call that made it).
    void fit_columns(std::ptrdiff_t n_cols) { states.resize(static_cast<std::size_t>(n_cols) * kRowBlock); }
};

namespace detail {

using simd::Mask;
using simd::Vec;
inline constexpr std::ptrdiff_t L = simd::kLanes;
inline constexpr std::ptrdiff_t B = kRowBlock;

// The zero adjoints of a node that has none.
struct NoZeroAdj {
    double v[B];
};
inline constexpr NoZeroAdj kNoZeroAdj = [] {
    NoZeroAdj none{};
    for (double& x : none.v) x = LOG_ZERO;
    return none;
}();

// The block in hand: its rows, the working space and how to reach a node's part of it.
struct Block {
    const FlatCircuit& g;
    GradWork& w;
    std::ptrdiff_t size;  // rows in the block (kRowBlock but for the last)
    const int* leaf_col;  // per node: the data column of a leaf

    std::ptrdiff_t slot(std::size_t i) const { return w.slot[i]; }
    double* value(std::size_t i) const { return w.hot.data() + slot(i) * GradWork::kHot; }
    double* level(std::size_t i) const { return value(i) + B; }
    double* scaled(std::size_t i) const { return value(i) + 2 * B; }
    double* adj(std::size_t i) const { return value(i) + 3 * B; }
    double* zero(std::size_t i) const { return w.zero.data() + slot(i) * B; }
    bool has_zero_adj(std::size_t i) const { return w.flags[slot(i)] & GradWork::kZeroAdj; }
    bool has_zero_value(std::size_t i) const { return w.flags[slot(i)] & GradWork::kZeroValue; }
    double block_level(std::size_t i) const { return w.block_level[slot(i)]; }
    // Leaf i's states in the block's rows.
    const int* states(std::size_t i) const { return w.states.data() + leaf_col[i] * B; }
    int state(std::size_t i, std::ptrdiff_t b) const { return states(i)[b]; }
    // The zero adjoints of i, LOG_ZERO everywhere if it has none.
    const double* zero_or_none(std::size_t i) const {
        return has_zero_adj(i) ? zero(i) : kNoZeroAdj.v;
    }
    void add_zero_adj(std::size_t i, std::ptrdiff_t b, double log_delta) const {
        if (!(log_delta > LOG_ZERO)) return;
        if (!has_zero_adj(i)) {
            std::fill(zero(i), zero(i) + B, LOG_ZERO);
            w.flags[slot(i)] |= GradWork::kZeroAdj;
        }
        zero(i)[b] = core::log_add(zero(i)[b], log_delta);
    }
};

inline bool all_zero(const double* a) {
    for (std::ptrdiff_t b = 0; b < B; ++b)
        if (a[b] != 0.0) return false;
    return true;
}

// The block's contributions of one edge, added lane-wise, then across the lanes: no chain of
// B dependent additions per edge (within a few ulp of adding them in row order).
inline double block_sum(const double* x) {
    Vec acc = simd::load(x);
    for (std::ptrdiff_t q = L; q < B; q += L) acc = acc + simd::load(x + q);
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// ---- evaluation of the block ------------------------------------------------------------------

// The block's rows, column by column: every leaf reads its states from one short run.
inline void gather_states(const FlatRows& d, std::ptrdiff_t r0, Block& blk) {
    int* out = blk.w.states.data();
    for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
        const int* row = d.data + (r0 + b) * d.n_cols;
        for (std::ptrdiff_t c = 0; c < d.n_cols; ++c) out[c * B + b] = row[c];
    }
}

// Leaf c's log-probabilities of the block's rows [q, q + L).
inline Vec gathered(const Block& blk, std::size_t c, std::ptrdiff_t q) {
    const double* lp = blk.g.log_probs + blk.g.prob_ptr[c];
    const int* st = blk.states(c) + q;
    return Vec{lp[st[0]], lp[st[1]], lp[st[2]], lp[st[3]]};
}

// The same for an indicator or literal leaf, which may read states past its own.
inline Vec gathered_outside(const Block& blk, std::size_t c, std::ptrdiff_t q) {
    const int* st = blk.states(c) + q;
    Vec v;
    for (std::ptrdiff_t l = 0; l < L; ++l) v[l] = blk.g.leaf_at(blk.g.log_probs, c, st[l], LOG_ZERO);
    return v;
}

// Adds leaf c's log-probabilities of the block's rows to acc (B / L vectors).
inline void add_gathered(const Block& blk, std::size_t c, Vec* acc) {
    constexpr std::ptrdiff_t kVecs = B / L;
    if (blk.g.reads_outside(c))
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) acc[q] = gathered_outside(blk, c, q * L) + acc[q];
    else
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) acc[q] = gathered(blk, c, q * L) + acc[q];
}

// Children in edge order, each added as the batch evaluation adds it; the block's sums stay in
// registers, so each child's table and states are looked up once per block. A free leaf's value
// is gathered here. Rows past the block read the states left there, which are valid.
inline void eval_product(const Block& blk, std::size_t i, double* out) {
    const FlatCircuit& g = blk.g;
    constexpr std::ptrdiff_t kVecs = B / L;
    Vec acc[kVecs];
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) acc[q] = simd::splat(0.0);
    for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e) {
        const auto c = static_cast<std::size_t>(g.children[e]);
        if (blk.slot(c) >= 0) {
            const double* v = blk.value(c);
            for (std::ptrdiff_t q = 0; q < kVecs; ++q) acc[q] = simd::load(v + q * L) + acc[q];
            continue;
        }
        add_gathered(blk, c, acc);
    }
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) simd::store(out + q * L, acc[q]);
}

// The level the block's rows share, NaN if they do not (a partial block's missing rows have the
// level -inf, so it never shares one).
inline double shared_level(const double* level) {
    Vec lo = simd::load(level), hi = lo;
    for (std::ptrdiff_t q = L; q < B; q += L) {
        const Vec k = simd::load(level + q);
        lo = lo < k ? lo : k;
        hi = hi > k ? hi : k;
    }
    const double k = lo[0];
    for (std::ptrdiff_t l = 0; l < L; ++l)
        if (!(lo[l] == k && hi[l] == k)) return NAN;
    return std::isfinite(k) ? k : NAN;
}

// The level every child of sum i shares over the block, NaN if there is none or no child has
// a positive weight.
inline double children_level(const Block& blk, std::size_t i) {
    const FlatCircuit& g = blk.g;
    double k = NAN;
    bool weighted = false;
    for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e) {
        const double kc = blk.block_level(static_cast<std::size_t>(g.children[e]));
        if (!(kc == k || (e == g.child_ptr[i] && kc == kc))) return NAN;
        k = kc;
        weighted |= g.log_weights[e] > LOG_ZERO;
    }
    return weighted ? k : NAN;
}

// sum_from_splits where every child shares the level K over the block: the highest level is K
// in every row and every term's step is 1, so the same sums come without the levels' reads; their
// logarithms are taken four at a time (within about an ulp of std::log).
inline bool eval_sum_one_level(const Block& blk, std::size_t i, double* out) {
    const FlatCircuit& g = blk.g;
    const double k = children_level(blk, i);
    if (k != k) return false;
    constexpr std::ptrdiff_t kVecs = B / L;
    Vec sum[kVecs];
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) sum[q] = simd::splat(0.0);
    double weights = 0.0;
    for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e) {
        if (!(g.log_weights[e] > LOG_ZERO)) continue;
        const double w = g.weights[e];
        weights += w;
        const double* scaled = blk.scaled(static_cast<std::size_t>(g.children[e]));
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) sum[q] = sum[q] + w * simd::load(scaled + q * L);
    }
    const double floor = core::sum_floor(weights);
    Mask odd = {};
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
        const Mask fine = (sum[q] >= floor) & (sum[q] <= 1.7976931348623157e308);
        odd |= ~fine;
        simd::store(out + q * L, k * core::kLevelStep + simd::log_normal(fine ? sum[q] : 1.0));
    }
    if (simd::any(odd))
        for (std::ptrdiff_t b = 0; b < B; ++b) {
            const double s = sum[b / L][b % L];
            if (!(s >= floor && s <= 1.7976931348623157e308))
                out[b] = core::log_sum_exp_row(g, i, [&](std::size_t c) { return blk.value(c)[b]; });
        }
    return true;
}

inline void eval_sum(const Block& blk, std::size_t i, double* out) {
    if (eval_sum_one_level(blk, i, out)) return;
    core::sum_from_splits<B>(
        blk.g, i, blk.size, [&](std::size_t c) { return blk.level(c); },
        [&](std::ptrdiff_t b) {
            return core::log_sum_exp_row(blk.g, i, [&](std::size_t c) { return blk.value(c)[b]; });
        },
        out);
}

// Where a group's block values sit in the working space (see GradWork).
struct GroupBlock {
    const SumGroup& grp;
    double* scaled;   // c_pad x B: exp(lc - top), 0 where the child's value is 0
    double* top;      // B: the rows' largest child value
    double* sums;     // k_pad x B: each member's sum of weighted scaled values
};

inline GroupBlock group_block(const Block& blk, int group) {
    const SumGroup& grp = blk.w.groups[static_cast<std::size_t>(group)];
    double* base = blk.w.kept.data() + grp.scratch;
    return {grp, base, base + grp.c_pad * B, base + (grp.c_pad + 1) * B};
}

// Node i's split values of the block and the level they share.
inline void split(const Block& blk, std::size_t i) {
    core::split_block<B>(blk.value(i), blk.size, blk.level(i));
    blk.w.block_level[blk.slot(i)] = shared_level(blk.level(i));
}

// What every evaluated node keeps besides its values: whether one is 0, its split where sums
// read it, and its adjoints cleared.
inline void finish_value(const Block& blk, std::size_t i) {
    Mask zero_value = {};
    const double* out = blk.value(i);
    for (std::ptrdiff_t q = 0; q < B; q += L) zero_value |= simd::load_n(out + q, blk.size - q, 0.0) <= LOG_ZERO;
    blk.w.flags[blk.slot(i)] = simd::any(zero_value) ? GradWork::kZeroValue : 0;
    blk.w.block_level[blk.slot(i)] = NAN;
    if (blk.w.needs_split[i]) split(blk, i);
    std::fill(blk.adj(i), blk.adj(i) + B, 0.0);
}

// The products group `group` owns, evaluated into their own slots as every other node is (once
// a block): for the rules that read them there.
inline void materialize(const Block& blk, int group) {
    const SumGroup& grp = blk.w.groups[static_cast<std::size_t>(group)];
    uint8_t& done = blk.w.materialized[static_cast<std::size_t>(group)];
    if (!grp.owns_children || done) return;
    done = 1;
    const int* kids = blk.g.children + blk.g.child_ptr[grp.lead()];
    for (int c = 0; c < grp.n_children; ++c) {
        const auto kid = static_cast<std::size_t>(kids[c]);
        eval_product(blk, kid, blk.value(kid));
        finish_value(blk, kid);
    }
}

// Every member of a group at once, at its lead: S = W E with E the children's values scaled by
// the row's largest, and log S plus that largest; rows where S is not well above what the
// scaling flushed (or not finite, or every child is 0) take the exact rule, and the block then
// sweeps the group member by member.
inline void eval_group(const Block& blk, int group) {
    const GroupBlock gb = group_block(blk, group);
    const SumGroup& grp = gb.grp;
    const FlatCircuit& g = blk.g;
    const int* kids = g.children + g.child_ptr[grp.lead()];
    constexpr std::ptrdiff_t kVecs = B / L;
    blk.w.materialized[static_cast<std::size_t>(group)] = 0;
    // Products the group owns are evaluated here, into the rows of their scaled values; a value
    // of 0 among them leaves the sweep to the member-by-member rules.
    bool dense = true;
    const auto values = [&](int c) {
        return grp.owns_children ? gb.scaled + c * B : blk.value(static_cast<std::size_t>(kids[c]));
    };
    for (int c = 0; grp.owns_children && c < grp.n_children; ++c) {
        double* v = gb.scaled + c * B;
        eval_product(blk, static_cast<std::size_t>(kids[c]), v);
        Mask zero = {};
        for (std::ptrdiff_t q = 0; q < B; q += L) zero |= simd::load_n(v + q, blk.size - q, 0.0) <= LOG_ZERO;
        dense &= !simd::any(zero);
    }
    Vec top[kVecs];
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) top[q] = simd::splat(LOG_ZERO);
    for (int c = 0; c < grp.n_children; ++c) {
        const double* v = values(c);
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
            const Vec x = simd::load(v + q * L);
            top[q] = top[q] > x ? top[q] : x;  // a NaN value takes the maximum
        }
    }
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) simd::store(gb.top + q * L, top[q]);
    for (int c = 0; c < grp.n_children; ++c) {
        const double* v = values(c);
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
            const Vec x = simd::load(v + q * L);
            simd::store(gb.scaled + c * B + q * L, x > LOG_ZERO ? simd::exp(x - top[q]) : 0.0);
        }
    }
    dense::weights_times<B>(grp.weights.data(), grp.k_pad, grp.c_pad, grp.n_children, gb.scaled, gb.sums);
    constexpr double kMax = 1.7976931348623157e308;
    for (int s = 0; s < grp.size(); ++s) {
        const std::size_t i = grp.sums[static_cast<std::size_t>(s)];
        const double floor = grp.floor[static_cast<std::size_t>(s)];
        double* out = blk.value(i);
        const double* sums = gb.sums + s * B;
        Mask odd = {};
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
            const Vec x = simd::load(sums + q * L);
            const Mask fine = (x >= floor) & (x >= 0x1p-1022) & (x <= kMax) & (top[q] > LOG_ZERO) & (top[q] <= kMax);
            odd |= ~fine;
            simd::store(out + q * L, top[q] + simd::log_normal(fine ? x : 1.0));
        }
        if (!simd::any(odd)) continue;
        materialize(blk, group);
        for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
            const double x = sums[b], t = gb.top[b];
            if (x >= floor && x >= 0x1p-1022 && x <= kMax && t > LOG_ZERO && t <= kMax) continue;
            out[b] = core::log_sum_exp_row(g, i, [&](std::size_t c) { return blk.value(c)[b]; });
            dense = false;
        }
    }
    blk.w.dense_rows[static_cast<std::size_t>(group)] = dense;
}

// Log values of every node with a slot, children first, and the splits sums read.
inline void eval_block(Block& blk) {
    const FlatCircuit& g = blk.g;
    for (std::size_t i = 0; i < g.n_nodes; ++i) {
        if (blk.slot(i) < 0 || blk.w.owner[i] >= 0) continue;  // an owned product: its group's
        double* out = blk.value(i);
        switch (g.kind[i]) {
            case core::KIND_INPUT: {
                Vec acc[B / L] = {};
                add_gathered(blk, i, acc);
                for (std::ptrdiff_t q = 0; q < B; q += L) simd::store(out + q, acc[q / L]);
                break;
            }
            case core::KIND_PRODUCT: eval_product(blk, i, out); break;
            case core::KIND_SUM: {
                const int group = blk.w.group_of[i];
                if (group < 0)
                    eval_sum(blk, i, out);
                else if (i == blk.w.groups[static_cast<std::size_t>(group)].lead())
                    eval_group(blk, group);  // the later members' values too
                break;
            }
            default: break;
        }
        finish_value(blk, i);
    }
}

// ---- the reverse sweep of the block -----------------------------------------------------------

inline constexpr double kMinNormal = 0x1p-1022;
inline constexpr double kExpMinusOneAndHalfSteps = 0x1.00e8476d3d23ep-554;  // e^-384

// exp(lc - lv) = e^fc / e^fv * e^(256 (kc - kv)) from the split values (core/split.hpp): one
// exponential per node and row instead of one per edge and row. The product is within 4 ulp of
// exp(lc - lv) and often closer, as lc - lv itself is not rounded; levels two or more apart, and
// values without a split, take the direct exponential.
using core::kExpMinusStep;
using core::kExpStep;

// Node c's log value in row b (a free leaf's read from its table).
inline double node_value(const Block& blk, std::size_t c, std::ptrdiff_t b) {
    if (blk.slot(c) >= 0) return blk.value(c)[b];
    return blk.g.leaf_at(blk.g.log_probs, c, blk.state(c, b), LOG_ZERO);
}

// d(log P)/dp at leaf c's observed state where the leaf's derivative is carried in log space
// (z: the log of the derivative with respect to the leaf's value, p being 0 or the adjoint too
// small): that derivative itself.
inline void add_zero_leaf_grad(const Block& blk, std::size_t c, std::ptrdiff_t b, double z,
                               double* leaf_grad) {
    if (!blk.g.is_cat[c] || !(z > LOG_ZERO)) return;
    const int state = blk.state(c, b);
    // Validated before the sweep; the test only keeps a concurrently mutated buffer in bounds.
    if (state < 0 || state >= blk.g.num_states[c]) return;
    leaf_grad[blk.g.prob_ptr[c] + state] += std::exp(z);
}

// Passes the log derivative z of product j's value to child c, whose log value is lc.
inline void pass_log_derivative(const Block& blk, std::size_t c, std::ptrdiff_t b, double z,
                                double* leaf_grad) {
    if (blk.slot(c) >= 0)
        blk.add_zero_adj(c, b, z);
    else
        add_zero_leaf_grad(blk, c, b, z, leaf_grad);
}

// The rows where product j carries its derivative in log space: with a positive value v, each
// factor c takes v / c; a product of value 0 with a single factor of value 0 passes that factor
// the product of the others; with two or more, every factor's derivative is 0.
inline void sweep_product_log_rows(const Block& blk, std::size_t j, double* leaf_grad) {
    const FlatCircuit& g = blk.g;
    const double* z = blk.zero(j);
    const double* lv = blk.value(j);
    for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
        if (!(z[b] > LOG_ZERO)) continue;
        if (lv[b] > LOG_ZERO) {
            for (int e = g.child_ptr[j]; e < g.child_ptr[j + 1]; ++e) {
                const auto c = static_cast<std::size_t>(g.children[e]);
                pass_log_derivative(blk, c, b, z[b] + (lv[b] - node_value(blk, c, b)), leaf_grad);
            }
            continue;
        }
        int zeros = 0;
        std::size_t zero_child = 0;
        double rest = 0.0;
        for (int e = g.child_ptr[j]; e < g.child_ptr[j + 1]; ++e) {
            const auto c = static_cast<std::size_t>(g.children[e]);
            const double lc = node_value(blk, c, b);
            if (lc <= LOG_ZERO) {
                ++zeros;
                zero_child = c;
            } else {
                rest = rest + lc;
            }
        }
        if (zeros == 1) pass_log_derivative(blk, zero_child, b, z[b] + rest, leaf_grad);
    }
}

// A leaf of at most this many states takes its adjoints state by state, over lane masks.
inline constexpr int kFewStates = 8;

// The totals of four states' lane sums, (s[0] + s[1]) + (s[2] + s[3]) each, side by side.
inline Vec four_totals(const Vec* s) {
    const Vec x = __builtin_shufflevector(s[0], s[1], 0, 4, 2, 6) + __builtin_shufflevector(s[0], s[1], 1, 5, 3, 7);
    const Vec y = __builtin_shufflevector(s[2], s[3], 0, 4, 2, 6) + __builtin_shufflevector(s[2], s[3], 1, 5, 3, 7);
    return __builtin_shufflevector(x, y, 0, 1, 4, 5) + __builtin_shufflevector(x, y, 2, 3, 6, 7);
}

// A free leaf takes its parents' adjoints per observed state; `a4` is the parent's adjoints,
// four rows to a vector (0 past the block).
inline void sweep_free_leaf(const Block& blk, std::size_t c, const double* a, const Vec* a4) {
    if (!blk.g.is_cat[c]) return;
    const int k = blk.g.num_states[c];
    double* acc = blk.w.leaf_adj.data() + blk.g.prob_ptr[c];
    const int* st = blk.states(c);
    if (k > kFewStates) {
        for (std::ptrdiff_t b = 0; b < blk.size; ++b)
            // Validated before the sweep; the test only keeps a concurrently mutated buffer in
            // bounds.
            if (st[b] >= 0 && st[b] < k) acc[st[b]] += a[b];
        return;
    }
    typedef int32_t Int4 __attribute__((vector_size(16)));
    Mask state[B / L];
    for (std::ptrdiff_t q = 0; q < B / L; ++q) {
        Int4 s4;
        std::memcpy(&s4, st + q * L, sizeof s4);
        state[q] = __builtin_convertvector(s4, Mask);
    }
    // Four states at a time, their totals added to the accumulators as one vector.
    for (int s0 = 0; s0 < k; s0 += 4) {
        Vec sum[4];
        for (int t = 0; t < 4; ++t) {
            sum[t] = simd::splat(0.0);
            for (std::ptrdiff_t q = 0; q < B / L; ++q) sum[t] = sum[t] + (state[q] == s0 + t ? a4[q] : 0.0);
        }
        const Vec total = four_totals(sum);
        if (k - s0 >= 4) {
            simd::store(acc + s0, simd::load(acc + s0) + total);
            continue;
        }
        for (int t = 0; t < k - s0; ++t) acc[s0 + t] += total[t];
    }
}

// Product j's adjoints a (one per row of the block) to each factor.
inline void pass_to_factors(const Block& blk, std::size_t j, const double* a) {
    const FlatCircuit& g = blk.g;
    if (all_zero(a)) return;
    Vec a4[B / L];
    for (std::ptrdiff_t q = 0; q < B / L; ++q) a4[q] = simd::load(a + q * L);
    for (int e = g.child_ptr[j]; e < g.child_ptr[j + 1]; ++e) {
        const auto c = static_cast<std::size_t>(g.children[e]);
        if (blk.slot(c) < 0) {
            sweep_free_leaf(blk, c, a, a4);
            continue;
        }
        double* ac = blk.adj(c);
        for (std::ptrdiff_t b = 0; b < B; ++b) ac[b] += a[b];  // adds 0.0 where a is 0
    }
}

inline void sweep_product(const Block& blk, std::size_t j, const double* a, double* leaf_grad) {
    pass_to_factors(blk, j, a);
    if (blk.has_zero_adj(j)) sweep_product_log_rows(blk, j, leaf_grad);
}

// d(log p)/dp = 1/p at the observed state; where p is 0, the derivative with respect to the
// leaf's value is the one with respect to p.
inline void sweep_input(const Block& blk, std::size_t j, const double* a, double* leaf_grad) {
    const FlatCircuit& g = blk.g;
    if (!g.is_cat[j]) return;
    const double* z = blk.zero_or_none(j);
    const int k = g.num_states[j];
    for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
        if (a[b] == 0.0 && !(z[b] > LOG_ZERO)) continue;
        const int state = blk.state(j, b);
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

// The rows where sum j carries its derivative in log space (its value 0, or its adjoint too
// small), with z the log of the derivative with respect to its value S = sum_e w_e c_e: dS/dw_e
// = c_e and dS/dc_e = w_e, passed on in log space. A row of positive value and linear adjoint a
// passes w_e a / S to a child of value 0 in log space too. Weight gradients go into `contrib`,
// one per row.
inline void sweep_sum_log_rows(const Block& blk, std::size_t j, std::size_t c, double lw,
                               const double* a, bool positive_rows, bool zero_rows,
                               double* contrib) {
    const double* lv = blk.value(j);
    const double* lc = blk.value(c);
    const double* z = blk.zero_or_none(j);
    for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
        if (zero_rows && z[b] > LOG_ZERO) {
            if (lc[b] > LOG_ZERO) contrib[b] = std::exp(z[b] + lc[b]);
            if (lw > LOG_ZERO) blk.add_zero_adj(c, b, lw + z[b]);
        } else if (positive_rows && a[b] > 0.0 && lv[b] != LOG_ZERO && lc[b] <= LOG_ZERO) {
            blk.add_zero_adj(c, b, (lw + std::log(a[b])) - lv[b]);
        }
    }
}

// Child c's share w exp(lc - lv) a of a row's adjoint where the linear product w * contrib
// cannot be trusted (contrib below the normal range, or the share below kTinyAdj): formed as
// the object graph forms it, and carried in log space if it is too small.
inline void add_share_exactly(const Block& blk, std::size_t j, std::size_t c, double lw,
                              const double* a, std::ptrdiff_t b) {
    const double lv = blk.value(j)[b], lc = blk.value(c)[b];
    const double share = std::exp((lw + lc) - lv) * a[b];
    if (share >= kTinyAdj)
        blk.adj(c)[b] += share;
    else
        blk.add_zero_adj(c, b, (lw + std::log(a[b])) - lv);
}

// Whether every share w exp(lc - lv) a of sum j's rows is safely representable on the one-level
// path: there e^fc >= e^-128 and the step's factor >= e^-256, so a share is at least the
// smallest positive weight times the smallest a / e^fv times e^-384.
inline bool shares_safe(const Block& blk, std::size_t j, const Vec* a4, const Vec* ratio4) {
    Vec least = simd::splat(INFINITY);
    for (std::ptrdiff_t q = 0; q < B / L; ++q) {
        const Vec r = a4[q] != 0.0 ? ratio4[q] : INFINITY;
        least = least < r ? least : r;
    }
    const double floor = std::min(std::min(least[0], least[1]), std::min(least[2], least[3])) * kExpMinusOneAndHalfSteps;
    return floor >= kMinNormal && blk.w.min_weight[j] * floor >= kTinyAdj;
}

// Adds the shares w * contrib to child c's adjoints in the live rows; a share that contrib or
// the product cannot carry (below the normal range, or below kTinyAdj) is formed exactly.
inline void add_shares(const Block& blk, std::size_t j, std::size_t c, int e, const double* a,
                       const Mask* live, const double* contrib) {
    constexpr std::ptrdiff_t kVecs = B / L;
    const double w = blk.g.weights[e];
    double* ac = blk.adj(c);
    Mask bad[kVecs], any_bad = {};
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
        const Vec x = simd::load(contrib + q * L), share = w * x;
        bad[q] = live[q] & ((x < kMinNormal) | (share < kTinyAdj));
        any_bad |= bad[q];
        simd::store(ac + q * L, simd::load(ac + q * L) + (live[q] & ~bad[q] ? share : 0.0));
    }
    if (!simd::any(any_bad)) return;
    for (std::ptrdiff_t b = 0; b < blk.size; ++b)
        if (bad[b / L][b % L]) add_share_exactly(blk, j, c, blk.g.log_weights[e], a, b);
}

// exp(lc - lv) a where exp(lc - lv) alone overflows (a zero or tiny weight over a child far
// above its sum): formed in log space.
inline void fix_overflow(const Block& blk, std::size_t j, std::size_t c, const double* a, double* contrib) {
    const double* lv = blk.value(j);
    const double* lc = blk.value(c);
    for (std::ptrdiff_t b = 0; b < blk.size; ++b)
        if (std::isinf(contrib[b]) && a[b] > 0.0 && std::isfinite(a[b]))
            contrib[b] = std::exp((lc[b] - lv[b]) + std::log(a[b]));
}

// One edge of a sum where both ends have one level each over the block (see sweep_sum); `ratio`
// is a / e^fv per row.
inline void sweep_sum_edge_one_level(const Block& blk, int e, std::size_t c, double step,
                                     const Vec* ratio, double* edge_grad) {
    constexpr std::ptrdiff_t kVecs = B / L;
    const double jump = step == 0.0 ? 1.0 : step == 1.0 ? kExpStep : kExpMinusStep;
    const double* ec = blk.scaled(c);
    Vec contrib[kVecs];
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) contrib[q] = simd::load(ec + q * L) * ratio[q];
    if (step != 0.0)
        for (std::ptrdiff_t q = 0; q < kVecs; ++q) contrib[q] = contrib[q] * jump;
    if (blk.g.log_weights[e] > LOG_ZERO) {
        const double w = blk.g.weights[e];
        double* ac = blk.adj(c);
        for (std::ptrdiff_t q = 0; q < kVecs; ++q)
            simd::store(ac + q * L, simd::load(ac + q * L) + w * contrib[q]);
    }
    Vec acc = contrib[0];
    for (std::ptrdiff_t q = 1; q < kVecs; ++q) acc = acc + contrib[q];
    edge_grad[e] += (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// d(log S)/d(w) = exp(lc - lv) and d(log S)/d(log c) = w exp(lc - lv): one value serves both
// (w exp(lc - lv) stands for exp(lc + lw - lv), within a few ulp). Four rows at a time, the row
// guards as lane masks; each edge's contributions of the block are then summed and added. Adding
// 0.0 for a row that does not take part leaves a sum as it was: adjoints and gradients are never
// -0.0.
inline void sweep_sum(const Block& blk, std::size_t j, const double* a, double* edge_grad) {
    const FlatCircuit& g = blk.g;
    constexpr std::ptrdiff_t kVecs = B / L;
    const double* lv = blk.value(j);
    Vec lv4[kVecs], a4[kVecs], kv4[kVecs], inv4[kVecs];
    Mask open[kVecs];  // the row takes part: adjoint nonzero, sum not log zero
    const bool zero_rows = blk.has_zero_adj(j);
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) {
        lv4[q] = simd::load_n(lv + q * L, blk.size - q * L, LOG_ZERO);
        a4[q] = simd::load(a + q * L);
        open[q] = (a4[q] != 0.0) & (lv4[q] != LOG_ZERO);
        kv4[q] = simd::load(blk.level(j) + q * L);
        inv4[q] = 1.0 / simd::load(blk.scaled(j) + q * L);
    }
    // Where j and child c each have one level over the block, at most one apart, every row of
    // the block takes part or has adjoint 0, and exp(lc - lv) a is e^fc (a / e^fv) times one
    // constant; no share underflows there when the smallest is safely above kTinyAdj.
    Vec ratio4[kVecs];
    for (std::ptrdiff_t q = 0; q < kVecs; ++q) ratio4[q] = a4[q] * inv4[q];
    const double kj = zero_rows || !shares_safe(blk, j, a4, ratio4) ? NAN : blk.block_level(j);
    for (int e = g.child_ptr[j]; e < g.child_ptr[j + 1]; ++e) {
        const auto c = static_cast<std::size_t>(g.children[e]);
        const double step = blk.block_level(c) - kj;
        if (step == 0.0 || step == 1.0 || step == -1.0) {
            sweep_sum_edge_one_level(blk, e, c, step, ratio4, edge_grad);
            continue;
        }
        const double* lc = blk.value(c);
        const double* kc = blk.level(c);
        const double* ec = blk.scaled(c);
        double contrib[B];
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
        if (simd::any(far)) fix_overflow(blk, j, c, a, contrib);
        const double lw = g.log_weights[e];
        const bool positive_rows = lw > LOG_ZERO && blk.has_zero_value(c);
        if (positive_rows || zero_rows)
            sweep_sum_log_rows(blk, j, c, lw, a, positive_rows, zero_rows, contrib);
        if (lw > LOG_ZERO) add_shares(blk, j, c, e, a, live, contrib);
        edge_grad[e] += block_sum(contrib);  // 0.0 past the block
    }
}

// Moves node j's rows whose adjoint lies below kTinyAdj into log space; where a row of
// positive value carries both kinds and their total is large enough, it goes back to the linear
// adjoint. Rows of value 0 keep theirs as they are.
inline void settle_adjoints(const Block& blk, std::size_t j) {
    double* a = blk.adj(j);
    Mask tiny = {};
    for (std::ptrdiff_t q = 0; q < B; q += L) {
        const Vec x = simd::load(a + q);
        tiny |= (x > 0.0) & (x < kTinyAdj);
    }
    const bool logged = blk.has_zero_adj(j);
    if (!simd::any(tiny) && !logged) return;
    const double* lv = blk.value(j);
    for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
        if (!(lv[b] > LOG_ZERO)) continue;
        if (logged && blk.zero(j)[b] > LOG_ZERO) {
            const double total = a[b] + std::exp(blk.zero(j)[b] + lv[b]);
            if (total >= kTinyAdj) {
                a[b] = total;
                blk.zero(j)[b] = LOG_ZERO;
                continue;
            }
        }
        if (a[b] > 0.0 && a[b] < kTinyAdj) {
            blk.add_zero_adj(j, b, std::log(a[b]) - lv[b]);
            a[b] = 0.0;
        }
    }
    if (!blk.has_zero_adj(j)) return;
    const double* z = blk.zero(j);
    if (std::none_of(z, z + B, [](double x) { return x > LOG_ZERO; })) blk.w.flags[blk.slot(j)] &= ~GradWork::kZeroAdj;
}

// A group as dense products, once every member's adjoint is complete: with R = a / S per member
// and row, child c takes E_c (W^T R)_c and edge (s, c) the row sum of R_s E_c. False, with
// nothing changed, where a child's share would fall below kTinyAdj (it goes on in log space
// then, member by member).
inline bool sweep_group_dense(const Block& blk, const GroupBlock& gb, double* edge_grad) {
    const SumGroup& grp = gb.grp;
    const FlatCircuit& g = blk.g;
    const int* kids = g.children + g.child_ptr[grp.lead()];
    double* ratio = blk.w.spare.data();
    double* to_child = ratio + grp.k_pad * B;
    std::fill(ratio + grp.size() * B, ratio + grp.k_pad * B, 0.0);
    for (int s = 0; s < grp.size(); ++s) {
        const double* a = blk.adj(grp.sums[static_cast<std::size_t>(s)]);
        for (std::ptrdiff_t q = 0; q < B; q += L) {
            const Vec x = simd::load(a + q);
            simd::store(ratio + s * B + q, x != 0.0 ? x / simd::load(gb.sums + s * B + q) : 0.0);
        }
    }
    dense::weights_t_times<B>(grp.weights.data(), grp.size(), grp.c_pad, ratio, to_child);
    Mask small = {};
    for (int c = 0; c < grp.n_children; ++c)
        for (std::ptrdiff_t q = 0; q < B; q += L) {
            const Vec t = simd::load(to_child + c * B + q);
            small |= (t > 0.0) & (t * simd::load(gb.scaled + c * B + q) < kTinyAdj);
        }
    if (simd::any(small)) return false;
    double* share = to_child + grp.c_pad * B;
    for (int c = 0; c < grp.n_children; ++c) {
        const auto kid = static_cast<std::size_t>(kids[c]);
        // An owned product passes its share straight on to its factors.
        double* ac = grp.owns_children ? share : blk.adj(kid);
        if (grp.owns_children) std::fill(share, share + B, 0.0);
        for (std::ptrdiff_t q = 0; q < B; q += L)
            simd::store(ac + q, simd::load(ac + q) +
                                    simd::load(to_child + c * B + q) * simd::load(gb.scaled + c * B + q));
        if (grp.owns_children) pass_to_factors(blk, kid, share);
    }
    dense::add_row_products<B>(ratio, grp.size(), gb.scaled, grp.n_children, [&](int s) {
        return edge_grad + g.child_ptr[grp.sums[static_cast<std::size_t>(s)]];
    });
    return true;
}

// The group of lead j, whose members' adjoints are all complete when the reverse sweep reaches
// it: as dense products where every row of the block allows, else member by member.
inline void sweep_group(const Block& blk, int group, double* edge_grad) {
    const GroupBlock gb = group_block(blk, group);
    const SumGroup& grp = gb.grp;
    bool live = false, logged = false;
    for (std::size_t s : grp.sums) {
        if (all_zero(blk.adj(s)) && !blk.has_zero_adj(s)) continue;
        live = true;
        settle_adjoints(blk, s);
        logged |= blk.has_zero_adj(s);
    }
    if (!live) return;
    bool dense = blk.w.dense_rows[static_cast<std::size_t>(group)] && !logged;
    const int* kids = blk.g.children + blk.g.child_ptr[grp.lead()];
    for (int c = 0; dense && !grp.owns_children && c < grp.n_children; ++c)
        dense = !blk.has_zero_value(static_cast<std::size_t>(kids[c]));
    if (dense && sweep_group_dense(blk, gb, edge_grad)) return;
    materialize(blk, group);  // the products then sweep as every other node
    for (std::size_t s : grp.sums) split(blk, s);
    for (int c = 0; c < grp.n_children; ++c) split(blk, static_cast<std::size_t>(kids[c]));
    for (auto s = grp.sums.rbegin(); s != grp.sums.rend(); ++s)
        if (!all_zero(blk.adj(*s)) || blk.has_zero_adj(*s)) sweep_sum(blk, *s, blk.adj(*s), edge_grad);
}

inline void sweep_block(const Block& blk, double* edge_grad, double* leaf_grad) {
    const FlatCircuit& g = blk.g;
    for (std::size_t j = g.n_nodes; j-- > 0;) {
        if (blk.slot(j) < 0) continue;
        if (const int group = blk.w.group_of[j]; group >= 0) {
            if (j == blk.w.groups[static_cast<std::size_t>(group)].lead()) sweep_group(blk, group, edge_grad);
            continue;
        }
        if (const int owner = blk.w.owner[j]; owner >= 0 && !blk.w.materialized[static_cast<std::size_t>(owner)])
            continue;  // its group passed its adjoints on
        const double* a = blk.adj(j);
        if (all_zero(a) && !blk.has_zero_adj(j)) continue;
        settle_adjoints(blk, j);
        switch (g.kind[j]) {
            case core::KIND_SUM: sweep_sum(blk, j, a, edge_grad); break;
            case core::KIND_PRODUCT: sweep_product(blk, j, a, leaf_grad); break;
            case core::KIND_INPUT: sweep_input(blk, j, a, leaf_grad); break;
            default: break;
        }
    }
}

inline void grad_blocks(const FlatCircuit& g, const FlatRows& d, std::ptrdiff_t first,
                        std::ptrdiff_t end, double inv_n, GradWork& w, double* edge_grad,
                        double* leaf_grad, double& total) {
    for (std::ptrdiff_t r0 = first; r0 < end; r0 += B) {
        Block blk{g, w, std::min(B, end - r0), d.leaf_col};
        gather_states(d, r0, blk);
        eval_block(blk);
        const double* root_values = blk.value(g.root);
        double* seed = blk.adj(g.root);
        for (std::ptrdiff_t b = 0; b < blk.size; ++b) {
            total += root_values[b];
            if (root_values[b] > LOG_ZERO) seed[b] = inv_n;
        }
        sweep_block(blk, edge_grad, leaf_grad);
    }
}

MORVO_PORTABLE_CLONE inline void grad_blocks_portable(const FlatCircuit& g, const FlatRows& d,
                                                     std::ptrdiff_t first, std::ptrdiff_t end,
                                                     double inv_n, GradWork& w, double* edge_grad,
                                                     double* leaf_grad, double& total) {
    grad_blocks(g, d, first, end, inv_n, w, edge_grad, leaf_grad, total);
}

MORVO_AVX2_CLONE inline void grad_blocks_avx2(const FlatCircuit& g, const FlatRows& d,
                                             std::ptrdiff_t first, std::ptrdiff_t end,
                                             double inv_n, GradWork& w, double* edge_grad,
                                             double* leaf_grad, double& total) {
    grad_blocks(g, d, first, end, inv_n, w, edge_grad, leaf_grad, total);
}

}  // namespace detail

// The gradient of a batch runs as ll_grad_rows over consecutive row ranges (the caller may take
// the interpreter lock back between them), then ll_grad_finish.

// Rows [first, end) of the batch, `first` a multiple of kRowBlock: their root log values are
// added to `total` in row order, their gradients to edge_grad and leaf_grad (free leaves' in the
// working space, until ll_grad_finish).
inline void ll_grad_rows(const FlatCircuit& g, const FlatRows& d, std::ptrdiff_t first,
                         std::ptrdiff_t end, double inv_n, GradWork& w, double* edge_grad,
                         double* leaf_grad, double& total) noexcept {
    if (core::has_avx2())
        detail::grad_blocks_avx2(g, d, first, end, inv_n, w, edge_grad, leaf_grad, total);
    else
        detail::grad_blocks_portable(g, d, first, end, inv_n, w, edge_grad, leaf_grad, total);
}

// The free leaves' adjoints, per state, over the probability; the working space's are 0 again.
inline void ll_grad_finish(const FlatCircuit& g, GradWork& w, double* leaf_grad) noexcept {
    for (std::size_t i = 0; i < g.n_nodes; ++i) {
        if (w.slot[i] >= 0 || !g.is_cat[i]) continue;
        for (int k = g.prob_ptr[i]; k < g.prob_ptr[i + 1]; ++k) {
            if (w.leaf_adj[k] != 0.0 && g.probs[k] > 0.0) leaf_grad[k] += w.leaf_adj[k] / g.probs[k];
            w.leaf_adj[k] = 0.0;
        }
    }
}

// Adds each differentiated row's gradient of (1/n) log P(row) into edge_grad (one per edge) and
// leaf_grad (one per probability); returns the sum of the root's log values over all rows, added
// in row order. A row whose root value is not above log zero adds its value and no gradient.
// The log values are those of the batch evaluation, but where a sum's children share one level
// over a block of rows: its log is then within about an ulp of the batch evaluation's. Per edge
// and per probability of a leaf with a slot, contributions are added in row order, as a
// row-by-row sweep adds them; a free leaf's are added per state first and divided once (within
// a few ulp of that).
inline double ll_grad(const FlatCircuit& g, const FlatRows& d, double inv_n, GradWork& w,
                      double* edge_grad, double* leaf_grad) noexcept {
    double total = 0.0;
    ll_grad_rows(g, d, 0, d.n, inv_n, w, edge_grad, leaf_grad, total);
    ll_grad_finish(g, w, leaf_grad);
    return total;
}

}  // namespace morvo::grad
