// Kernels of the cross term on compiled circuits, free of the interpreter: the flat record of one
// node pair, the per-circuit distance tables, the expected-distance recursion and its reverse
// pass over the flat arrays, and the reverse sweep over the records.
//
// Nothing here allocates while it runs without the interpreter lock: the sweep's scratch arrays
// are sized from the records beforehand (size_tape_scratch), so none of the kernels can fail.
#pragma once
#include "morvo/core/flat.hpp"
#include "morvo/core/pair_map.hpp"
#include "morvo/core/tape.hpp"
#include "morvo/solvers/northwest.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace morvo {

// One recorded pair of the compiled path: P (flat index idx_P on side side_P) and Q. Its arrays
// live in the tape's pools at the three offsets, by kind; a record keeps only what the reverse
// sweep reads and cannot find in the compiled circuits:
//   leaf pair:      nothing: the sweep makes the northwest plan again from the two distributions
//                   (exactly the plan the recursion made) and reads the distance tables
//   sum pair:       reals: pi (n), rho (m), then the plan's `nonzeros` entries that are not
//                   zero (a basic plan has at most n + m - 1), row-major; sizes: their child
//                   pairs' records (the plan's zeros move no adjoint)
//   product pair:   reals: d_p (n), d_q (m); ints: row_ind, col_ind (m matched pairs),
//                   p_children (n), q_children (m); sizes: the matched pairs' records (m)
//   sum vs other:   reals: theta (n), V (n); sizes: child records (n)
//   product vs other: reals: d_other, d_p (n); ints: p_children (n); sizes: the record of the
//                   pair of child best_idx
//   sum vs product: the winning branch alone: max_winner 0, the sum node P against Q, as a sum
//                   vs other record; max_winner 1, the product node Q (m children) against P,
//                   as a product vs other record
// Child records that are none (NO_TAPE_IDX) hold an index past every record.
struct XOTDRecord {
    uint8_t kind;
    uint8_t side_P;
    uint8_t side_Q;
    uint8_t max_winner;
    int idx_P;
    int idx_Q;
    uint32_t n;  // leaf: states of P; otherwise the children of P (kind 5: of the sum node P)
    uint32_t m;  // leaf: states of Q; otherwise the children of Q (kinds 3, 4: 0)
    union {
        uint32_t best_idx;  // kinds 4, 5
        uint32_t nonzeros;  // kind 1
    };
    size_t reals, ints, sizes;
};

using XOTDTape = core::Tape<XOTDRecord, int, double, size_t>;

namespace xotd {

// ---- the value road's memo ---------------------------------------------------------------------

// The value of each coupled pair, by the pair's flat indices (i0 in the first circuit, i1 in the
// second), when only the value is asked for: no record is kept. A dense n0 x n1 table (with one
// bit per entry saying it is set) where the pairs are many, else a pair map holding the values'
// bits. The table's pages are touched only where a value is stored.
class PairValues {
public:
    static constexpr double kMapBytesPerPair = 64;  // slots at most half used, and a growth's copy

    static double dense_bytes(size_t n0, size_t n1) {
        return static_cast<double>(n0) * static_cast<double>(n1) * (sizeof(double) + 1.0 / 8);
    }
    void use_dense(size_t n0, size_t n1) {
        map_ = nullptr;
        n1_ = n1;
        values_.reset(new double[n0 * n1]);  // left uninitialised: see `set_`
        set_.assign((n0 * n1 + 63) / 64, 0);
    }
    // The map is the caller's (emptied); it must outlive the memo's use.
    void use_map(core::PairMap& map) {
        release();
        map.clear();
        map_ = &map;
    }
    void release() noexcept {
        map_ = nullptr;
        values_.reset();
        set_ = {};
    }

    bool find(size_t i0, size_t i1, double& value) const {
        if (map_) {
            const size_t* bits = map_->find(key(i0, i1));
            if (bits) std::memcpy(&value, bits, sizeof value);
            return bits != nullptr;
        }
        const size_t k = i0 * n1_ + i1;
        if (!(set_[k >> 6] >> (k & 63) & 1)) return false;
        value = values_[k];
        return true;
    }
    // May throw std::bad_alloc (the map's growth).
    void set(size_t i0, size_t i1, double value) {
        if (map_) {
            size_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            return map_->set(key(i0, i1), bits);
        }
        const size_t k = i0 * n1_ + i1;
        values_[k] = value;
        set_[k >> 6] |= uint64_t{1} << (k & 63);
    }

private:
    static uint64_t key(size_t i0, size_t i1) { return static_cast<uint64_t>(i0) << 32 | i1; }

    core::PairMap* map_ = nullptr;
    size_t n1_ = 0;
    std::unique_ptr<double[]> values_;
    std::vector<uint64_t> set_;
};

using core::PAIR_LEAF;
using core::PAIR_MAX_SUM_PROD;
using core::PAIR_PROD_OTHER;
using core::PAIR_PRODUCT;
using core::PAIR_SUM;
using core::PAIR_SUM_OTHER;

// ---- distance tables -------------------------------------------------------------------------

// The key of a variable's K x K distance matrix: the variable high, K low.
inline uint64_t dist_key(int var, size_t K) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(var)) << 32) | static_cast<uint32_t>(K);
}

inline size_t input_states(const core::FlatCircuit& g, size_t i) {
    return static_cast<size_t>(std::max(g.num_states[i], 0));
}

// Whether a table holding a K_i x K_i block for every input node i (K_i = num_states[i]) stays
// below 2**31 entries, so that 32-bit offsets index it.
inline bool dist_fits(const core::FlatCircuit& g) {
    uint64_t total = 0;
    for (size_t i = 0; i < g.n_nodes; ++i)
        if (g.kind[i] == core::KIND_INPUT) {
            const uint64_t K = input_states(g, i);
            total += K * K;
            if (total >= (uint64_t{1} << 31)) return false;
        }
    return true;
}

// The entries of one K x K block per variable and state count of the input nodes: the size of
// a table whose nodes share the blocks of equal matrices, when the metric gives one matrix per
// variable and state count.
inline double distinct_dist_entries(const core::FlatCircuit& g) {
    std::unordered_set<uint64_t> seen;
    double total = 0;
    for (size_t i = 0; i < g.n_nodes; ++i) {
        if (g.kind[i] != core::KIND_INPUT) continue;
        const size_t K = input_states(g, i);
        if (seen.insert(dist_key(g.var[i], K)).second) total += static_cast<double>(K) * static_cast<double>(K);
    }
    return total;
}

// ---- the size of a recursion ------------------------------------------------------------------

// A circuit's structure as the pair count walks it: node kinds and child lists by index.
struct PairGraph {
    size_t n;
    const int* kind;
    const int* child_ptr;
    const int* children;
};

// The sum of cost(i, j) over the node pairs (i of a, j of b) the cross term's recursion reaches
// from the pair (r0, r1): a sum or product pair goes on to every pair of children when the two
// kinds agree; a sum against a product goes on to each side's children against the other node;
// a sum or product against an input node to its children against the input node. One bit per
// pair of nodes marks the pairs met (a.n * b.n / 64 words). The walk stops once the sum passes
// `limit`.
template <class Cost>
double cross_pairs_cost(const PairGraph& a, const PairGraph& b, int r0, int r1, Cost&& cost, double limit) {
    std::vector<uint64_t> seen((a.n * b.n + 63) / 64);
    std::vector<std::pair<int, int>> pending;
    double total = 0;
    const auto meet = [&](int i, int j) {
        const size_t bit = static_cast<size_t>(i) * b.n + static_cast<size_t>(j);
        uint64_t& word = seen[bit >> 6];
        const uint64_t mask = uint64_t{1} << (bit & 63);
        if (word & mask) return;
        word |= mask;
        total += cost(i, j);
        pending.emplace_back(i, j);
    };
    const auto internal = [](int kind) { return kind == core::KIND_SUM || kind == core::KIND_PRODUCT; };
    meet(r0, r1);
    while (!pending.empty() && total <= limit) {
        const auto [i, j] = pending.back();
        pending.pop_back();
        const bool down_i = internal(a.kind[i]), down_j = internal(b.kind[j]);
        if (down_i && down_j && a.kind[i] == b.kind[j]) {
            for (int e = a.child_ptr[i]; e < a.child_ptr[i + 1]; ++e)
                for (int f = b.child_ptr[j]; f < b.child_ptr[j + 1]; ++f) meet(a.children[e], b.children[f]);
            continue;
        }
        if (down_i && (down_j || b.kind[j] == core::KIND_INPUT))
            for (int e = a.child_ptr[i]; e < a.child_ptr[i + 1]; ++e) meet(a.children[e], j);
        if (down_j && (down_i || a.kind[i] == core::KIND_INPUT))
            for (int f = b.child_ptr[j]; f < b.child_ptr[j + 1]; ++f) meet(i, b.children[f]);
    }
    return total;
}

// The number of those pairs, counted up to a little past `limit`.
inline uint64_t count_cross_pairs(const PairGraph& a, const PairGraph& b, int r0, int r1, uint64_t limit) {
    return static_cast<uint64_t>(
        cross_pairs_cost(a, b, r0, r1, [](int, int) { return 1.0; }, static_cast<double>(limit)));
}

// ---- what the compiled gradient road allocates --------------------------------------------------

// Bytes of one recorded pair: its record, value and adjoint, and its pair-map slots (at most half
// of them used, and a growth's copy).
constexpr double kFlatPairBytes = sizeof(XOTDRecord) + 2 * sizeof(double) + PairValues::kMapBytesPerPair;

// Bytes a pair's record keeps in the pools, by the nodes' kinds and child counts di and dj (an
// upper bound, affine in each count, so that its sum over many pairs is that of their mean
// counts): a sum pair its duals and at most di + dj - 1 plan entries with their child records;
// a product pair its distances, children and matching; a sum node against another node its
// weights, values and child records; a product node against an input node its distances and
// children; a sum against a product either branch.
inline double pair_pool_bytes(int ki, double di, int kj, double dj) {
    constexpr int S = core::KIND_SUM, P = core::KIND_PRODUCT, I = core::KIND_INPUT;
    if (ki > kj) return pair_pool_bytes(kj, dj, ki, di);  // ki <= kj: S 0, P 1, I 2
    if (ki == S && kj == S) return 24 * (di + dj);
    if (ki == P && kj == P) return 28 * (di + dj);
    if (ki == S && kj == P) return 24 * di + 12 * dj + 16;
    if (ki == S && kj == I) return 24 * di;
    if (ki == P && kj == I) return 12 * di + 16;
    return 0;
}

// The pools grow by doubling: at a growth the old array and the new one's copy are both held.
constexpr double kPoolGrowth = 1.5;

// A recorded pair's bytes, with its record's share of the pools.
inline double flat_pair_bytes(int ki, double di, int kj, double dj) {
    return kFlatPairBytes + kPoolGrowth * pair_pool_bytes(ki, di, kj, dj);
}

inline size_t degree(const PairGraph& g, size_t i) {
    return static_cast<size_t>(g.child_ptr[i + 1] - g.child_ptr[i]);
}

// The bytes of every pair of nodes (i of a, j of b) recorded: the recursion's own pairs are
// among them.
inline double all_pairs_bytes(const PairGraph& a, const PairGraph& b) {
    struct Class {
        double count = 0, children = 0;
    };
    const auto classes = [](const PairGraph& g) {
        std::vector<Class> by_kind(3);
        for (size_t i = 0; i < g.n; ++i)
            if (g.kind[i] >= 0 && g.kind[i] < 3) {
                by_kind[g.kind[i]].count += 1;
                by_kind[g.kind[i]].children += static_cast<double>(degree(g, i));
            }
        return by_kind;
    };
    const std::vector<Class> ca = classes(a), cb = classes(b);
    double total = 0;
    for (int ka = 0; ka < 3; ++ka)
        for (int kb = 0; kb < 3; ++kb) {
            const Class& x = ca[ka];
            const Class& y = cb[kb];
            if (x.count == 0 || y.count == 0) continue;
            total += x.count * y.count * flat_pair_bytes(ka, x.children / x.count, kb, y.children / y.count);
        }
    return total;
}

// The bytes of the pairs the recursion from (r0, r1) records, the walk stopping past `limit`.
inline double reached_pairs_bytes(const PairGraph& a, const PairGraph& b, int r0, int r1, double limit) {
    const auto cost = [&](int i, int j) {
        return flat_pair_bytes(a.kind[i], static_cast<double>(degree(a, static_cast<size_t>(i))), b.kind[j],
                               static_cast<double>(degree(b, static_cast<size_t>(j))));
    };
    return cross_pairs_cost(a, b, r0, r1, cost, limit);
}

// What a pair of nodes takes while its rule runs (values, costs and plan of its child pairs, the
// solvers' work arrays), at most for the widest pair: bytes per pair of children.
constexpr double kRuleBytesPerChildPair = 32;

inline double widest_rule_bytes(const PairGraph& a, const PairGraph& b) {
    size_t da = 0, db = 0;
    for (size_t i = 0; i < a.n; ++i) da = std::max(da, degree(a, i));
    for (size_t j = 0; j < b.n; ++j) db = std::max(db, degree(b, j));
    return kRuleBytesPerChildPair * static_cast<double>(da) * static_cast<double>(db);
}

// ---- expected distances ----------------------------------------------------------------------

inline size_t n_states_of(const core::FlatCircuit& g, size_t i) {
    return static_cast<size_t>(g.prob_ptr[i + 1] - g.prob_ptr[i]);
}

// The expected distance of every flat node: a leaf's sum_jk p_j D[j,k] p_k, a sum node's weighted
// sum of its children's, any other node's plain sum of its children's.
inline void _flat_ed_forward(const core::FlatCircuit& g, const int* dist_off, const double* dist,
                             double* ed) noexcept {
    for (size_t i = 0; i < g.n_nodes; ++i) {
        double total = 0.0;
        const int lo = g.child_ptr[i], hi = g.child_ptr[i + 1];
        if (g.kind[i] == core::KIND_SUM) {
            for (int e = lo; e < hi; ++e) total += ed[g.children[e]] * g.weights[e];
        } else if (g.kind[i] == core::KIND_INPUT) {
            const size_t K = n_states_of(g, i);
            const double* p = g.probs + g.prob_ptr[i];
            const double* D = dist + dist_off[i];
            for (size_t j = 0; j < K; ++j)
                for (size_t k = 0; k < K; ++k) total += (p[j] * D[j * K + k]) * p[k];
        } else {
            for (int e = lo; e < hi; ++e) total += ed[g.children[e]];
        }
        ed[i] = total;
    }
}

// Turns the expected-distance adjoints into weight and state gradients, parents before children
// (children have smaller indices). Nodes with a zero adjoint pass nothing on.
inline void _flat_ed_backward(const core::FlatCircuit& g, const int* dist_off, const double* dist,
                              const double* ed, double* ed_bar, double* leaf_grad,
                              double* edge_grad) noexcept {
    for (size_t b = g.n_nodes; b-- > 0;) {
        const double adj = ed_bar[b];
        if (adj == 0.0) continue;
        const int lo = g.child_ptr[b], hi = g.child_ptr[b + 1];
        if (g.kind[b] == core::KIND_SUM) {
            for (int e = lo; e < hi; ++e) {
                const int c = g.children[e];
                edge_grad[e] += adj * ed[c];
                ed_bar[c] += adj * g.weights[e];
            }
        } else if (g.kind[b] == core::KIND_INPUT) {
            const size_t K = n_states_of(g, b);
            const double* p = g.probs + g.prob_ptr[b];
            const double* D = dist + dist_off[b];
            for (size_t s = 0; s < K; ++s) {
                double t = 0.0;
                for (size_t j = 0; j < K; ++j) t += D[s * K + j] * p[j];
                leaf_grad[g.prob_ptr[b] + s] += (2 * adj) * t;  // row s of a symmetric matrix
            }
        } else {
            for (int e = lo; e < hi; ++e) ed_bar[g.children[e]] += adj;
        }
    }
}

// ---- reverse sweep over the records ----------------------------------------------------------

// The northwest solvers the sweep calls (bound at load; both work without the interpreter lock).
struct LeafSolvers {
    northwest::nw_plan_fn* nw_plan;
    northwest::nw_backward_marginals_fn* nw_backward_marginals;
};

// The sweep's working arrays, sized for the largest record before the sweep starts.
struct TapeScratch {
    std::vector<double> p, q, vals, g, grad_p, grad_q;
    std::vector<int> matchP, matchQ;
    std::vector<int> rows, cols, modes;  // a leaf record's plan
};

// Sizes the scratch arrays for every record of the sweep (with the lock held: may throw
// std::bad_alloc). Afterwards the solvers' resizes stay within capacity.
inline void size_tape_scratch(const XOTDTape& tape, size_t count, TapeScratch& s) {
    size_t n = 0, m = 0, mp = 0, mq = 0;
    for (size_t r = 0; r < count; ++r) {
        const XOTDRecord& rec = tape.records[r];
        if (rec.kind == PAIR_LEAF) {
            n = std::max<size_t>(n, rec.n);
            m = std::max<size_t>(m, rec.m);
        } else if (rec.kind == PAIR_PRODUCT) {
            mp = std::max<size_t>(mp, rec.n);
            mq = std::max<size_t>(mq, rec.m);
        }
    }
    const size_t plan = n + m;  // at least n + m - 1 entries of any leaf pair's plan
    for (auto* v : {&s.vals, &s.g}) v->reserve(plan);
    for (auto* v : {&s.rows, &s.cols, &s.modes}) v->reserve(plan);
    s.p.reserve(n);
    s.q.reserve(m);
    s.grad_p.reserve(n);
    s.grad_q.reserve(m);
    s.matchP.resize(mp);
    s.matchQ.resize(mq);
}

// The arrays the sweep writes: pair adjoints (one per record) and the second circuit's
// gradients and expected-distance adjoints.
struct SweepTarget {
    double* adjoints;
    size_t count;
    const int* prob_ptr;
    const int* child_ptr;
    double* leaf_grad;
    double* edge_grad;
    double* ed_bar;

    void add_pair(size_t t, double x) const {
        if (t < count) adjoints[t] += x;  // NO_TAPE_IDX lies past every record
    }
};

// What the sweep reads of each side's circuit: its distance table and its leaves'
// distributions.
struct SideTables {
    const int* off[2];
    const double* dist[2];
    const int* prob_ptr[2];
    const double* probs[2];

    static int at(int side) { return side == 0 ? 0 : 1; }
    const double* block(int side, int idx) const { return dist[at(side)] + off[at(side)][idx]; }
    const double* pmf(int side, int idx) const { return probs[at(side)] + prob_ptr[at(side)][idx]; }
};

// A sum node (flat index x, side `side`) against another node.
inline void sweep_sum_other(const SweepTarget& T, int x, int side, size_t nc, const double* theta,
                            const double* V, const size_t* child_idx, double adj) {
    for (size_t i = 0; i < nc; ++i) T.add_pair(child_idx[i], adj * theta[i]);
    if (side != 1) return;
    double* row = T.edge_grad + T.child_ptr[x];
    for (size_t i = 0; i < nc; ++i) row[i] += adj * V[i];
}

// A product node (side prod_side, flat children `children`) against another node (flat index
// other, side other_side): the record's reals hold d_other, then the children's d_p.
inline void sweep_prod_other(const SweepTarget& T, const XOTDTape& tape, const XOTDRecord& r,
                             int prod_side, size_t nc, int other, int other_side, double adj) {
    const double d_other = tape.pools.at<double>(r.reals)[0];
    const double* d_p = tape.pools.at<double>(r.reals) + 1;
    const int* children = tape.pools.at<int>(r.ints);
    const size_t best = r.best_idx;
    T.add_pair(*tape.pools.at<size_t>(r.sizes), adj);
    double S = 0.0;
    for (size_t i = 0; i < nc; ++i)
        if (i != best) S += d_p[i];
    if (prod_side == 1)
        for (size_t i = 0; i < nc; ++i)
            if (i != best) T.ed_bar[children[i]] += d_other * adj;
    if (other_side == 1) T.ed_bar[other] += S * adj;
}

inline void sweep_leaf(const XOTDRecord& r, const SweepTarget& T, const SideTables& st, TapeScratch& s,
                       const LeafSolvers& solvers, double adj) {
    const size_t n = r.n, m = r.m;
    const double* pP = st.pmf(r.side_P, r.idx_P);
    const double* pQ = st.pmf(r.side_Q, r.idx_Q);
    s.p.assign(pP, pP + n);  // within the capacity size_tape_scratch reserved
    s.q.assign(pQ, pQ + m);
    const size_t K = solvers.nw_plan(s.p, s.q, n, m, s.rows, s.cols, s.vals, s.modes);
    const int* rows = s.rows.data();
    const int* cols = s.cols.data();
    const double* vals = s.vals.data();
    const double* DP = st.block(r.side_P, r.idx_P);
    const double* DQ = st.block(r.side_Q, r.idx_Q);
    s.g.resize(K);
    for (size_t k = 0; k < K; ++k) {
        const size_t rk = static_cast<size_t>(rows[k]), ck = static_cast<size_t>(cols[k]);
        double v = 0.0;
        for (size_t l = 0; l < K; ++l)
            v += DP[rk * n + static_cast<size_t>(rows[l])] * vals[l] *
                 DQ[ck * m + static_cast<size_t>(cols[l])];
        s.g[k] = (v + v) * adj;
    }
    solvers.nw_backward_marginals(s.rows, s.cols, s.modes, s.g, n, m, s.grad_p, s.grad_q);
    if (r.side_P == 1)
        for (size_t i = 0; i < n; ++i) T.leaf_grad[T.prob_ptr[r.idx_P] + i] += s.grad_p[i];
    if (r.side_Q == 1)
        for (size_t j = 0; j < m; ++j) T.leaf_grad[T.prob_ptr[r.idx_Q] + j] += s.grad_q[j];
}

inline void sweep_sum_sum(const XOTDRecord& r, const XOTDTape& tape, const SweepTarget& T, double adj) {
    const size_t n = r.n, m = r.m;
    const double* pi = tape.pools.at<double>(r.reals);
    const double* rho = pi + n;
    const double* w = rho + m;
    const size_t* child_idx = tape.pools.at<size_t>(r.sizes);
    for (size_t k = 0; k < r.nonzeros; ++k) T.add_pair(child_idx[k], adj * w[k]);
    // The plan minimises the negated child values: a weight's derivative is its negated dual.
    if (r.side_P == 1)
        for (size_t i = 0; i < n; ++i) T.edge_grad[T.child_ptr[r.idx_P] + i] += -(adj * pi[i]);
    if (r.side_Q == 1)
        for (size_t j = 0; j < m; ++j) T.edge_grad[T.child_ptr[r.idx_Q] + j] += -(adj * rho[j]);
}

inline void sweep_prod_prod(const XOTDRecord& r, const XOTDTape& tape, const SweepTarget& T,
                            TapeScratch& s, double adj) {
    const size_t n = r.n, m = r.m;
    const double* d_p = tape.pools.at<double>(r.reals);
    const double* d_q = d_p + n;
    const int* row_ind = tape.pools.at<int>(r.ints);
    const int* col_ind = row_ind + m;
    const int* p_children = col_ind + m;
    const int* q_children = p_children + n;
    const size_t* matched = tape.pools.at<size_t>(r.sizes);
    int* matchP = s.matchP.data();
    int* matchQ = s.matchQ.data();
    std::fill(matchP, matchP + n, -1);
    std::fill(matchQ, matchQ + m, -1);
    for (size_t k = 0; k < m; ++k) {
        const int i = row_ind[k], j = col_ind[k];
        matchP[i] = j;
        matchQ[j] = i;
        T.add_pair(matched[k], adj);
    }
    double SP = 0.0, SQ = 0.0;
    for (size_t i = 0; i < n; ++i) SP += d_p[i];
    for (size_t j = 0; j < m; ++j) SQ += d_q[j];
    if (r.side_P == 1)
        for (size_t i = 0; i < n; ++i)
            T.ed_bar[p_children[i]] += (matchP[i] >= 0 ? SQ - d_q[matchP[i]] : SQ) * adj;
    if (r.side_Q == 1)
        for (size_t j = 0; j < m; ++j)
            T.ed_bar[q_children[j]] += (matchQ[j] >= 0 ? SP - d_p[matchQ[j]] : SP) * adj;
}

inline void sweep_sum_branch(const XOTDRecord& r, const XOTDTape& tape, const SweepTarget& T, double adj) {
    const double* theta = tape.pools.at<double>(r.reals);
    sweep_sum_other(T, r.idx_P, r.side_P, r.n, theta, theta + r.n, tape.pools.at<size_t>(r.sizes), adj);
}

// The reverse sweep: records from the last (the root pair) to the first, each applying its
// pair kind's rule with its adjoint; records with a zero adjoint are skipped.
inline void _xotd_tape_backward(const XOTDTape& tape, const SweepTarget& T, const SideTables& st,
                                TapeScratch& s, const LeafSolvers& solvers) noexcept {
    for (size_t idx = T.count; idx-- > 0;) {
        const double adj = T.adjoints[idx];
        if (adj == 0.0) continue;
        const XOTDRecord& r = tape.records[idx];
        switch (r.kind) {
        case PAIR_LEAF: sweep_leaf(r, T, st, s, solvers, adj); break;
        case PAIR_SUM: sweep_sum_sum(r, tape, T, adj); break;
        case PAIR_PRODUCT: sweep_prod_prod(r, tape, T, s, adj); break;
        case PAIR_SUM_OTHER: sweep_sum_branch(r, tape, T, adj); break;
        case PAIR_PROD_OTHER: sweep_prod_other(T, tape, r, r.side_P, r.n, r.idx_Q, r.side_Q, adj); break;
        default:  // a sum node against a product node: the winning branch's rule
            if (r.max_winner == 0)
                sweep_sum_branch(r, tape, T, adj);
            else
                sweep_prod_other(T, tape, r, r.side_Q, r.m, r.idx_P, r.side_P, adj);
        }
    }
}

}  // namespace xotd
}  // namespace morvo
