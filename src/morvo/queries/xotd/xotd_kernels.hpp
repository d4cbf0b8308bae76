// Kernels of the cross term on compiled circuits, free of the interpreter: the flat record of one
// node pair, the per-circuit distance tables, the expected-distance recursion and its reverse
// pass over the flat arrays, and the reverse sweep over the records.
//
// Nothing here allocates while it runs without the interpreter lock: the sweep's scratch arrays
// are sized from the records beforehand (size_tape_scratch), so none of the kernels can fail.
#pragma once
#include "morvo/core/flat.hpp"
#include "morvo/solvers/northwest.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvo {

// A run of `len` entries of a record pool, from entry `off` on.
struct Span {
    size_t off = 0;
    size_t len = 0;
};

// One recorded pair of the compiled path; the fields a kind does not use stay zero or empty.
// Node and child indices are flat indices in the compiled circuit of their side, child_idx
// entries record positions (NO_TAPE_IDX, or any index past the records, where none). The
// record's arrays live in the records' pools (RecordPools), one pool per element type.
struct XOTDRecord {
    int kind = 0;
    int side_P = 0;
    int side_Q = 0;
    int idx_P = 0;
    int idx_Q = 0;
    size_t n = 0;
    size_t m = 0;
    Span rows, cols, modes;            // ints
    Span vals;                         // doubles
    Span w, pi, rho;                   // doubles
    Span V, theta;                     // doubles
    Span child_idx;                    // sizes
    Span d_p, d_q;                     // doubles
    Span p_children, q_children;       // ints
    Span row_ind, col_ind;             // ints
    double d_other = 0.0;
    size_t best_idx = 0;
    int max_winner = 0;
    Span po_d_p;                       // doubles
    Span po_child_idx;                 // sizes
    Span po_children;                  // ints
};

// The arrays of all records, pooled by element type: recording a pair appends to three growing
// buffers instead of allocating a dozen small vectors.
struct RecordPools {
    std::vector<int> ints;
    std::vector<double> reals;
    std::vector<size_t> sizes;

    void clear() noexcept {
        ints.clear();
        reals.clear();
        sizes.clear();
    }
    template <class T> static Span put(std::vector<T>& pool, const T* data, size_t len) {
        const Span s{pool.size(), len};
        pool.insert(pool.end(), data, data + len);
        return s;
    }
    Span add(const std::vector<int>& v) { return put(ints, v.data(), v.size()); }
    Span add(const std::vector<double>& v) { return put(reals, v.data(), v.size()); }
    Span add(const std::vector<size_t>& v) { return put(sizes, v.data(), v.size()); }

    const int* at_ints(Span s) const noexcept { return ints.data() + s.off; }
    const double* at_reals(Span s) const noexcept { return reals.data() + s.off; }
    const size_t* at_sizes(Span s) const noexcept { return sizes.data() + s.off; }
};

namespace xotd {

enum RecordKind : int {
    REC_LEAF = 0,
    REC_SUM_SUM,
    REC_PROD_PROD,
    REC_SUM_OTHER,
    REC_PROD_OTHER,
    REC_MAX_SUM_PROD,
};

// ---- distance tables -------------------------------------------------------------------------

// offsets[i+1] - offsets[i] = K_i * K_i for every input node i (K_i = num_states[i]), 0 for the
// other nodes. False, offsets untouched, when the total would reach 2**31.
inline bool dist_offsets(const core::FlatCircuit& g, std::vector<int>& offsets) {
    uint64_t total = 0;
    for (size_t i = 0; i < g.n_nodes; ++i)
        if (g.kind[i] == core::KIND_INPUT) {
            const uint64_t K = static_cast<uint64_t>(std::max(g.num_states[i], 0));
            total += K * K;
            if (total >= (uint64_t{1} << 31)) return false;
        }
    offsets.assign(g.n_nodes + 1, 0);
    for (size_t i = 0; i < g.n_nodes; ++i) {
        const int K = g.kind[i] == core::KIND_INPUT ? std::max(g.num_states[i], 0) : 0;
        offsets[i + 1] = offsets[i] + K * K;
    }
    return true;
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

// The sweep's working arrays, sized for the largest record before the sweep starts.
struct TapeScratch {
    std::vector<double> g, grad_p, grad_q;
    std::vector<int> matchP, matchQ;
    std::vector<int> rows, cols, modes;  // a leaf record's plan, as the northwest solver takes it
};

// Sizes the scratch arrays for every record of the sweep (with the lock held: may throw
// std::bad_alloc). Afterwards the sweep's resizes stay within capacity.
inline void size_tape_scratch(const XOTDRecord* records, size_t count, TapeScratch& s) {
    size_t plan = 0, n = 0, m = 0, mp = 0, mq = 0;
    for (size_t r = 0; r < count; ++r) {
        const XOTDRecord& rec = records[r];
        if (rec.kind == REC_LEAF) {
            plan = std::max(plan, rec.rows.len);
            n = std::max(n, rec.n);
            m = std::max(m, rec.m);
        } else if (rec.kind == REC_PROD_PROD) {
            mp = std::max(mp, rec.n);
            mq = std::max(mq, rec.m);
        }
    }
    s.g.resize(plan);
    s.rows.reserve(plan);
    s.cols.reserve(plan);
    s.modes.reserve(plan);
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

struct DistTables {
    const int* off[2];
    const double* dist[2];
    const double* block(int side, int idx) const {
        const int s = side == 0 ? 0 : 1;
        return dist[s] + off[s][idx];
    }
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
// other, side other_side) of expected distance d_other.
inline void sweep_prod_other(const SweepTarget& T, int prod_side, size_t nc, const double* d_p,
                             size_t best, const size_t* child_idx, const int* children, int other,
                             int other_side, double d_other, double adj) {
    T.add_pair(child_idx[best], adj);
    double S = 0.0;
    for (size_t i = 0; i < nc; ++i)
        if (i != best) S += d_p[i];
    if (prod_side == 1)
        for (size_t i = 0; i < nc; ++i)
            if (i != best) T.ed_bar[children[i]] += d_other * adj;
    if (other_side == 1) T.ed_bar[other] += S * adj;
}

inline void sweep_leaf(const XOTDRecord& r, const RecordPools& pools, const SweepTarget& T,
                       const DistTables& dt, TapeScratch& s,
                       northwest::nw_backward_marginals_fn* nw_backward_marginals, double adj) {
    const size_t K = r.rows.len, n = r.n, m = r.m;
    const int* rows = pools.at_ints(r.rows);
    const int* cols = pools.at_ints(r.cols);
    const int* modes = pools.at_ints(r.modes);
    const double* vals = pools.at_reals(r.vals);
    const double* DP = dt.block(r.side_P, r.idx_P);
    const double* DQ = dt.block(r.side_Q, r.idx_Q);
    for (size_t k = 0; k < K; ++k) {
        const size_t rk = static_cast<size_t>(rows[k]), ck = static_cast<size_t>(cols[k]);
        double v = 0.0;
        for (size_t l = 0; l < K; ++l)
            v += DP[rk * n + static_cast<size_t>(rows[l])] * vals[l] *
                 DQ[ck * m + static_cast<size_t>(cols[l])];
        s.g[k] = (v + v) * adj;
    }
    s.rows.assign(rows, rows + K);  // within the capacity size_tape_scratch reserved
    s.cols.assign(cols, cols + K);
    s.modes.assign(modes, modes + K);
    nw_backward_marginals(s.rows, s.cols, s.modes, s.g, n, m, s.grad_p, s.grad_q);
    if (r.side_P == 1)
        for (size_t i = 0; i < n; ++i) T.leaf_grad[T.prob_ptr[r.idx_P] + i] += s.grad_p[i];
    if (r.side_Q == 1)
        for (size_t j = 0; j < m; ++j) T.leaf_grad[T.prob_ptr[r.idx_Q] + j] += s.grad_q[j];
}

inline void sweep_sum_sum(const XOTDRecord& r, const RecordPools& pools, const SweepTarget& T,
                          double adj) {
    const size_t n = r.n, m = r.m;
    const double* w = pools.at_reals(r.w);
    const double* pi = pools.at_reals(r.pi);
    const double* rho = pools.at_reals(r.rho);
    const size_t* child_idx = pools.at_sizes(r.child_idx);
    for (size_t k = 0; k < n * m; ++k) T.add_pair(child_idx[k], adj * w[k]);
    // The plan minimises the negated child values: a weight's derivative is its negated dual.
    if (r.side_P == 1)
        for (size_t i = 0; i < n; ++i) T.edge_grad[T.child_ptr[r.idx_P] + i] += -(adj * pi[i]);
    if (r.side_Q == 1)
        for (size_t j = 0; j < m; ++j) T.edge_grad[T.child_ptr[r.idx_Q] + j] += -(adj * rho[j]);
}

inline void sweep_prod_prod(const XOTDRecord& r, const RecordPools& pools, const SweepTarget& T,
                            TapeScratch& s, double adj) {
    const size_t n = r.n, m = r.m;
    const int* row_ind = pools.at_ints(r.row_ind);
    const int* col_ind = pools.at_ints(r.col_ind);
    const size_t* child_idx = pools.at_sizes(r.child_idx);
    const double* d_p = pools.at_reals(r.d_p);
    const double* d_q = pools.at_reals(r.d_q);
    const int* p_children = pools.at_ints(r.p_children);
    const int* q_children = pools.at_ints(r.q_children);
    int* matchP = s.matchP.data();
    int* matchQ = s.matchQ.data();
    std::fill(matchP, matchP + n, -1);
    std::fill(matchQ, matchQ + m, -1);
    for (size_t k = 0; k < r.row_ind.len; ++k) {
        const int i = row_ind[k], j = col_ind[k];
        matchP[i] = j;
        matchQ[j] = i;
        T.add_pair(child_idx[static_cast<size_t>(i) * m + static_cast<size_t>(j)], adj);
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

// The reverse sweep: records from the last (the root pair) to the first, each applying its
// pair kind's rule with its adjoint; records with a zero adjoint are skipped.
inline void _xotd_tape_backward(const XOTDRecord* records, const RecordPools& pools,
                                const SweepTarget& T, const DistTables& dt, TapeScratch& s,
                                northwest::nw_backward_marginals_fn* nw_backward_marginals) noexcept {
    for (size_t idx = T.count; idx-- > 0;) {
        const double adj = T.adjoints[idx];
        if (adj == 0.0) continue;
        const XOTDRecord& r = records[idx];
        switch (r.kind) {
        case REC_LEAF: sweep_leaf(r, pools, T, dt, s, nw_backward_marginals, adj); break;
        case REC_SUM_SUM: sweep_sum_sum(r, pools, T, adj); break;
        case REC_PROD_PROD: sweep_prod_prod(r, pools, T, s, adj); break;
        case REC_SUM_OTHER:
            sweep_sum_other(T, r.idx_P, r.side_P, r.n, pools.at_reals(r.theta),
                            pools.at_reals(r.V), pools.at_sizes(r.child_idx), adj);
            break;
        case REC_PROD_OTHER:
            sweep_prod_other(T, r.side_P, r.n, pools.at_reals(r.d_p), r.best_idx,
                             pools.at_sizes(r.child_idx), pools.at_ints(r.p_children), r.idx_Q,
                             r.side_Q, r.d_other, adj);
            break;
        default:  // a sum node against a product node: the winning branch's rule
            if (r.max_winner == 0)
                sweep_sum_other(T, r.idx_P, r.side_P, r.n, pools.at_reals(r.theta),
                                pools.at_reals(r.V), pools.at_sizes(r.child_idx), adj);
            else
                sweep_prod_other(T, r.side_Q, r.m, pools.at_reals(r.po_d_p), r.best_idx,
                                 pools.at_sizes(r.po_child_idx), pools.at_ints(r.po_children),
                                 r.idx_P, r.side_P, r.d_other, adj);
        }
    }
}

}  // namespace xotd
}  // namespace morvo
