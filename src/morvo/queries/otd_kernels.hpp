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

#include <cstddef>
#include <vector>

namespace morvo::otd {

enum PairKind : int { PAIR_LEAF = 0, PAIR_SUM = 1, PAIR_PRODUCT = 2 };

// The solvers bound when the module loads; each works without the interpreter lock.
struct Solvers {
    northwest::nw_plan_fn* nw_plan;
    northwest::nw_backward_marginals_fn* nw_backward_marginals;
    transport::transport_with_duals_fn* transport_with_duals;
};

// One record of the flat tape. Recording writes the structure and the leaf costs; the forward
// kernel writes the plan fields (rows, cols, modes, nw_vals of a leaf pair; w, rho of a sum pair).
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

// ---- pair formulas ---------------------------------------------------------------------------

// Cost of a northwest plan of K entries at the n x m costs d (row-major, m columns).
inline double leaf_plan_value(const std::vector<int>& rows, const std::vector<int>& cols,
                              const std::vector<double>& vals, size_t K, const double* d,
                              size_t m) noexcept {
    double value = 0.0;
    for (size_t k = 0; k < K; ++k)
        value = vals[k] * d[static_cast<size_t>(rows[k]) * m + static_cast<size_t>(cols[k])] + value;
    return value;
}

// Value moved by a sum pair's plan: entries that are not strictly positive (NaN included) add
// nothing.
inline double sum_plan_value(const std::vector<double>& plan, const std::vector<double>& V,
                             size_t cells) noexcept {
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

// Scratch arrays of the forward kernel, reused from record to record.
struct ForwardScratch {
    std::vector<double> a, b, V, C, wP, wQ, plan, u, v;
};

// Evaluates records 0..count-1 in order into vals, writing each record's plan. Returns count, or
// the index of the sum pair whose transportation problem failed (the solver's exception then
// waits in the thread state; later records are left as they were). Allocation failures unwind.
// no_tape_idx: the engine's "no tape entry" mark in child_idx.
inline size_t otd_forward_core(const Solvers& s, OTDEntry* etape, double* vals, size_t count,
                               const ForwardInputs& in, size_t no_tape_idx) {
    ForwardScratch x;
    for (size_t t = 0; t < count; ++t) {
        OTDEntry& e = etape[t];
        double value = 0.0;
        if (e.kind == PAIR_LEAF) {
            const double* p = in.probs0 + in.prob_ptr0[e.p0];
            const double* q = in.probs1 + in.prob_ptr1[e.pQ];
            x.a.assign(p, p + e.n);
            x.b.assign(q, q + e.m);
            const size_t K = s.nw_plan(x.a, x.b, e.n, e.m, e.rows, e.cols, e.nw_vals, e.modes);
            value = leaf_plan_value(e.rows, e.cols, e.nw_vals, K, e.d_cross.data(), e.m);
        } else if (e.kind == PAIR_SUM) {
            const size_t cells = e.n * e.m;
            x.V.resize(cells);
            for (size_t c = 0; c < cells; ++c)
                x.V[c] = e.child_idx[c] == no_tape_idx ? 0.0 : vals[e.child_idx[c]];
            x.C = x.V;
            const double* wp = in.weights0 + in.child_ptr0[e.p0];
            const double* wq = in.weights1 + in.child_ptr1[e.pQ];
            x.wP.assign(wp, wp + e.n);
            x.wQ.assign(wq, wq + e.m);
            if (s.transport_with_duals(x.C, x.wP, x.wQ, e.n, e.m, x.plan, x.u, x.v) == -1) return t;
            value = sum_plan_value(x.plan, x.V, cells);
            e.w = x.plan;
            e.rho = x.v;
        } else {
            for (size_t i = 0; i < e.row_ind.size(); ++i) {
                const size_t c = e.child_idx[e.m * static_cast<size_t>(e.row_ind[i]) +
                                             static_cast<size_t>(e.col_ind[i])];
                if (c != no_tape_idx) value += vals[c];
            }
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
inline bool otd_backward_core(const Solvers& s, const OTDEntry* etape, double* adj, size_t count,
                              const int* prob_ptr1, const int* child_ptr1, double* cat1,
                              double* sum1, size_t no_tape_idx) {
    std::vector<double> h, grad_p, grad_q;
    for (size_t t = count; t-- > 0;) {
        const double g = adj[t];
        if (g == 0.0) continue;
        const OTDEntry& e = etape[t];
        if (e.kind == PAIR_LEAF) {
            if (!leaf_marginal_grads(s, e.rows, e.cols, e.modes, e.d_cross.data(), e.n, e.m, g, h,
                                     grad_p, grad_q))
                return false;
            double* row = cat1 + prob_ptr1[e.pQ];
            for (size_t k = 0; k < e.m; ++k) row[k] += grad_q[k];
        } else if (e.kind == PAIR_SUM) {
            for (size_t c = 0; c < e.n * e.m; ++c)
                if (e.child_idx[c] != no_tape_idx) adj[e.child_idx[c]] += g * e.w[c];
            double* row = sum1 + child_ptr1[e.pQ];
            for (size_t k = 0; k < e.m; ++k) row[k] += g * e.rho[k];
        } else {
            for (size_t i = 0; i < e.row_ind.size(); ++i) {
                const size_t c = e.child_idx[e.m * static_cast<size_t>(e.row_ind[i]) +
                                             static_cast<size_t>(e.col_ind[i])];
                if (c != no_tape_idx) adj[c] += g;
            }
        }
    }
    return true;
}

}  // namespace morvo::otd
