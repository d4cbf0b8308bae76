// Kernels of the circuit transport objective W_p^p, free of the interpreter: the pair formulas
// both paths share and the two sweeps of the compiled path over a flat tape of pair records.
//
// A leaf pair is priced by the northwest-corner plan between its two state distributions; a
// sum pair by the optimal transport plan between the two weight vectors at the child pairs'
// values; a product pair is the sum of its matched child pairs. The reverse rules push a
// record's adjoint to its child pairs and give gradients for the second circuit only: the column
// duals of a sum pair and the plan's marginal derivatives of a leaf pair.
#pragma once
#include "morvo/solvers/northwest.hpp"
#include "morvo/solvers/transport.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvo::otd {

enum PairKind : int { PAIR_LEAF = 0, PAIR_SUM = 1, PAIR_PRODUCT = 2 };

// The solvers bound when the module loads; each works without the interpreter lock.
struct Solvers {
    northwest::nw_plan_fn* nw_plan;
    northwest::nw_backward_marginals_fn* nw_backward_marginals;
    transport::transport_with_duals_fn* transport_with_duals;
};

// One record of the flat tape in its pickled layout (a dict of these fifteen fields); the
// context converts between it and the pooled form below.
struct OTDEntry {
    int kind = PAIR_LEAF;
    size_t p0 = 0;  // flat index of the node of the first circuit
    size_t pQ = 0;  // flat index of the node of the second circuit
    size_t n = 0;   // leaf pair: states of p0; sum and product pair: children of p0
    size_t m = 0;   // the same of pQ
    std::vector<int> rows, cols, modes;  // leaf: the northwest plan's entries
    std::vector<double> d_cross;         // leaf: n x m ground costs, row-major
    std::vector<double> w;               // sum: n x m optimal plan, row-major
    std::vector<double> nw_vals;         // leaf: mass of each plan entry
    std::vector<double> rho;             // sum: the m column duals (weights of pQ)
    std::vector<size_t> child_idx;       // sum, product: n x m tape indices of the child pairs
    std::vector<int> row_ind, col_ind;   // product: matched children
};

// The flat tape as the kernels use it: one small record per pair, whose arrays live in three
// pools (one per value type) at offsets the record holds, so that recording a pair allocates
// nothing once the pools have grown. Flat indices and sizes fit in 32 bits (pair keys need it).
//   leaf pair:    ints  at ioff: rows, cols, modes (room for n + m - 1 plan entries each)
//                 dbls  at doff: d_cross (n * m), nw_vals (room n + m - 1)
//   sum pair:     idx   at xoff: child_idx (n * m)
//                 dbls  at doff: w (n * m), rho (m)
//   product pair: ints  at ioff: row_ind (n), col_ind (n)
//                 idx   at xoff: child_idx (n * m)
// `planned` counts the plan entries of a leaf pair (0 before the forward kernel); a sum pair
// holds 1 once its plan and duals are written.
struct PairRecord {
    int kind;
    uint32_t p0, pQ, n, m, planned;
    size_t ioff, doff, xoff;

    size_t cells() const { return static_cast<size_t>(n) * m; }
    size_t room() const { return n == 0 || m == 0 ? 0 : static_cast<size_t>(n) + m - 1; }
};

struct OTDTape {
    std::vector<PairRecord> recs;
    std::vector<int> ints;
    std::vector<double> dbls;
    std::vector<size_t> idx;
    // Records restored from a pickle, kept in their pickled layout ahead of any recorded ones;
    // a solve starts from an empty tape, so the kernels never meet them.
    std::vector<OTDEntry> restored;

    size_t size() const { return restored.size() + recs.size(); }
    void clear() {
        recs.clear();
        ints.clear();
        dbls.clear();
        idx.clear();
        restored.clear();
    }

    // Memory the pools hold (their capacity, in use or not).
    size_t capacity_bytes() const {
        return recs.capacity() * sizeof(PairRecord) + ints.capacity() * sizeof(int) +
               dbls.capacity() * sizeof(double) + idx.capacity() * sizeof(size_t);
    }

    // Offset of n new values (set to fill) at the end of pool.
    template <class T>
    static size_t grow(std::vector<T>& pool, size_t n, T fill = T()) {
        const size_t off = pool.size();
        pool.resize(off + n, fill);
        return off;
    }

    // The arrays of record e, by the layout above.
    int* rows(const PairRecord& e) { return ints.data() + e.ioff; }
    int* cols(const PairRecord& e) { return rows(e) + e.room(); }
    int* modes(const PairRecord& e) { return cols(e) + e.room(); }
    double* d_cross(const PairRecord& e) { return dbls.data() + e.doff; }
    double* nw_vals(const PairRecord& e) { return d_cross(e) + e.cells(); }
    double* w(const PairRecord& e) { return dbls.data() + e.doff; }
    double* rho(const PairRecord& e) { return w(e) + e.cells(); }
    int* row_ind(const PairRecord& e) { return ints.data() + e.ioff; }
    int* col_ind(const PairRecord& e) { return row_ind(e) + e.n; }
    size_t* child_idx(const PairRecord& e) { return idx.data() + e.xoff; }
    const int* rows(const PairRecord& e) const { return ints.data() + e.ioff; }
    const int* cols(const PairRecord& e) const { return rows(e) + e.room(); }
    const int* modes(const PairRecord& e) const { return cols(e) + e.room(); }
    const double* d_cross(const PairRecord& e) const { return dbls.data() + e.doff; }
    const double* nw_vals(const PairRecord& e) const { return d_cross(e) + e.cells(); }
    const double* w(const PairRecord& e) const { return dbls.data() + e.doff; }
    const double* rho(const PairRecord& e) const { return w(e) + e.cells(); }
    const int* row_ind(const PairRecord& e) const { return ints.data() + e.ioff; }
    const int* col_ind(const PairRecord& e) const { return row_ind(e) + e.n; }
    const size_t* child_idx(const PairRecord& e) const { return idx.data() + e.xoff; }
};

// ---- pair formulas ---------------------------------------------------------------------------

// Cost of a northwest plan of K entries at the n x m costs d (row-major, m columns).
inline double leaf_plan_value(const int* rows, const int* cols, const double* vals, size_t K,
                              const double* d, size_t m) noexcept {
    double value = 0.0;
    for (size_t k = 0; k < K; ++k)
        value = vals[k] * d[static_cast<size_t>(rows[k]) * m + static_cast<size_t>(cols[k])] + value;
    return value;
}

// Value moved by a sum pair's plan: entries that are not strictly positive (NaN included) add
// nothing.
inline double sum_plan_value(const double* plan, const double* V, size_t cells) noexcept {
    double value = 0.0;
    for (size_t c = 0; c < cells; ++c)
        if (plan[c] > 0.0) value = V[c] * plan[c] + value;
    return value;
}

// d (adj * cost of a leaf pair's plan) / d probabilities of both leaves, into grad_p (n) and
// grad_q (m); false when the solver could not size them (its MemoryError is then set). h is
// scratch.
inline bool leaf_marginal_grads(const Solvers& s, const std::vector<int>& rows,
                                const std::vector<int>& cols, const std::vector<int>& modes,
                                const double* d, size_t n, size_t m, double adj,
                                std::vector<double>& h, std::vector<double>& grad_p,
                                std::vector<double>& grad_q) {
    const size_t K = rows.size();
    h.resize(K);
    for (size_t k = 0; k < K; ++k)
        h[k] = adj * d[static_cast<size_t>(rows[k]) * m + static_cast<size_t>(cols[k])];
    s.nw_backward_marginals(rows, cols, modes, h, n, m, grad_p, grad_q);
    return grad_p.size() >= n && grad_q.size() >= m;
}

// ---- the compiled path's sweeps --------------------------------------------------------------

// Read-only arrays of the two compiled circuits that the forward kernel needs.
struct ForwardInputs {
    const int* prob_ptr0;
    const double* probs0;
    const int* prob_ptr1;
    const double* probs1;
    const int* child_ptr0;
    const double* weights0;
    const int* child_ptr1;
    const double* weights1;
};

// Scratch arrays of the kernels, reused from record to record (the solvers take vectors).
struct SweepScratch {
    std::vector<double> a, b, V, C, wP, wQ, plan, u, v, nw_vals, h, grad_p, grad_q;
    std::vector<int> rows, cols, modes;
};

// The northwest plan of a leaf pair into its record; returns the plan's cost.
inline double forward_leaf(const Solvers& s, OTDTape& tape, PairRecord& e, const ForwardInputs& in,
                           SweepScratch& x) {
    const double* p = in.probs0 + in.prob_ptr0[e.p0];
    const double* q = in.probs1 + in.prob_ptr1[e.pQ];
    x.a.assign(p, p + e.n);
    x.b.assign(q, q + e.m);
    const size_t K = std::min(s.nw_plan(x.a, x.b, e.n, e.m, x.rows, x.cols, x.nw_vals, x.modes),
                              e.room());  // the solver never exceeds it
    std::copy_n(x.rows.data(), K, tape.rows(e));
    std::copy_n(x.cols.data(), K, tape.cols(e));
    std::copy_n(x.modes.data(), K, tape.modes(e));
    std::copy_n(x.nw_vals.data(), K, tape.nw_vals(e));
    e.planned = static_cast<uint32_t>(K);
    return leaf_plan_value(x.rows.data(), x.cols.data(), x.nw_vals.data(), K, tape.d_cross(e), e.m);
}

// The transportation problem of a sum pair at its children's values; false when the solver
// failed (its exception set).
inline bool forward_sum(const Solvers& s, OTDTape& tape, PairRecord& e, const double* vals,
                        const ForwardInputs& in, size_t no_tape_idx, SweepScratch& x,
                        double& value) {
    const size_t cells = e.cells();
    const size_t* child = tape.child_idx(e);
    x.V.resize(cells);
    for (size_t c = 0; c < cells; ++c) x.V[c] = child[c] == no_tape_idx ? 0.0 : vals[child[c]];
    x.C = x.V;
    const double* wp = in.weights0 + in.child_ptr0[e.p0];
    const double* wq = in.weights1 + in.child_ptr1[e.pQ];
    x.wP.assign(wp, wp + e.n);
    x.wQ.assign(wq, wq + e.m);
    if (s.transport_with_duals(x.C, x.wP, x.wQ, e.n, e.m, x.plan, x.u, x.v) == -1) return false;
    value = sum_plan_value(x.plan.data(), x.V.data(), cells);
    std::copy_n(x.plan.data(), cells, tape.w(e));
    std::copy_n(x.v.data(), e.m, tape.rho(e));
    e.planned = 1;
    return true;
}

// Calls f with the tape index of each matched child pair of a product pair.
template <class F>
void for_matched(const OTDTape& tape, const PairRecord& e, size_t no_tape_idx, F&& f) {
    const int* rows = tape.row_ind(e);
    const int* cols = tape.col_ind(e);
    const size_t* child = tape.child_idx(e);
    for (size_t i = 0; i < e.n; ++i) {
        const size_t c = child[static_cast<size_t>(e.m) * static_cast<size_t>(rows[i]) +
                               static_cast<size_t>(cols[i])];
        if (c != no_tape_idx) f(c);
    }
}

// Evaluates records 0..count-1 in order into vals, writing each record's plan into the room
// recording reserved. Returns count, or the index of the sum pair whose transportation problem
// failed (the solver's exception then waits in the thread state; later records are left as they
// were). Allocation failures unwind. no_tape_idx: the engine's "no tape entry" mark in child_idx.
inline size_t otd_forward_core(const Solvers& s, OTDTape& tape, double* vals, size_t count,
                               const ForwardInputs& in, size_t no_tape_idx) {
    SweepScratch x;
    for (size_t t = 0; t < count; ++t) {
        PairRecord& e = tape.recs[t];
        double value = 0.0;
        if (e.kind == PAIR_LEAF) {
            value = forward_leaf(s, tape, e, in, x);
        } else if (e.kind == PAIR_SUM) {
            if (!forward_sum(s, tape, e, vals, in, no_tape_idx, x, value)) return t;
        } else {
            for_matched(tape, e, no_tape_idx, [&](size_t c) { value += vals[c]; });
        }
        vals[t] = value;
    }
    return count;
}

// Sweeps records count-1..0, pushing each record's adjoint to its child pairs and adding the
// second circuit's gradients into cat1 (per leaf probability) and sum1 (per edge). Records with
// adjoint 0 are skipped (a NaN adjoint is not). Returns false when a leaf pair's marginal
// gradients failed (the solver's MemoryError waits in the thread state); allocation failures of
// the kernel's own unwind.
inline bool otd_backward_core(const Solvers& s, const OTDTape& tape, double* adj, size_t count,
                              const int* prob_ptr1, const int* child_ptr1, double* cat1,
                              double* sum1, size_t no_tape_idx) {
    SweepScratch x;
    for (size_t t = count; t-- > 0;) {
        const double g = adj[t];
        if (g == 0.0) continue;
        const PairRecord& e = tape.recs[t];
        if (e.kind == PAIR_LEAF) {
            x.rows.assign(tape.rows(e), tape.rows(e) + e.planned);
            x.cols.assign(tape.cols(e), tape.cols(e) + e.planned);
            x.modes.assign(tape.modes(e), tape.modes(e) + e.planned);
            if (!leaf_marginal_grads(s, x.rows, x.cols, x.modes, tape.d_cross(e), e.n, e.m, g, x.h,
                                     x.grad_p, x.grad_q))
                return false;
            double* row = cat1 + prob_ptr1[e.pQ];
            for (size_t k = 0; k < e.m; ++k) row[k] += x.grad_q[k];
        } else if (e.kind == PAIR_SUM) {
            const size_t* child = tape.child_idx(e);
            const double* w = tape.w(e);
            for (size_t c = 0; c < e.cells(); ++c)
                if (child[c] != no_tape_idx) adj[child[c]] += g * w[c];
            const double* rho = tape.rho(e);
            double* row = sum1 + child_ptr1[e.pQ];
            for (size_t k = 0; k < e.m; ++k) row[k] += g * rho[k];
        } else {
            for_matched(tape, e, no_tape_idx, [&](size_t c) { adj[c] += g; });
        }
    }
    return true;
}

}  // namespace morvo::otd
