// Kernels of the circuit transport objective W_p^p, free of the interpreter: the pair formulas
// both paths share, the size of the object graph's tape, the compiled roads' values of a leaf and
// a sum pair, and the two sweeps of the compiled path over a flat tape of pair records.
//
// A leaf pair is priced by the northwest-corner plan between its two state distributions; a
// sum pair by the optimal transport plan between the two weight vectors at the child pairs'
// values; a product pair is the sum of its matched child pairs. The reverse rules push a
// record's adjoint to its child pairs and give gradients for the second circuit only: the column
// duals of a sum pair and the plan's marginal derivatives of a leaf pair.
#pragma once
#include "morvo/core/match.hpp"
#include "morvo/core/pair_memo.hpp"
#include "morvo/core/tape.hpp"
#include "morvo/solvers/northwest.hpp"
#include "morvo/solvers/transport.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvo::otd {

using core::PAIR_LEAF;
using core::PAIR_PRODUCT;
using core::PAIR_SUM;

// The solvers bound when the module loads; each works without the interpreter lock.
struct Solvers {
    northwest::nw_plan_fn* nw_plan;
    northwest::nw_backward_marginals_fn* nw_backward_marginals;
    transport::transport_with_duals_fn* transport_with_duals;
};

// One record of the flat tape in its pickled layout (a dict of these fifteen fields).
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

template <class Entry, class F>
void for_each_field(Entry& e, F&& f) {
    f("kind", e.kind);
    f("p0", e.p0);
    f("pQ", e.pQ);
    f("n", e.n);
    f("m", e.m);
    f("rows", e.rows);
    f("cols", e.cols);
    f("modes", e.modes);
    f("d_cross", e.d_cross);
    f("w", e.w);
    f("nw_vals", e.nw_vals);
    f("rho", e.rho);
    f("child_idx", e.child_idx);
    f("row_ind", e.row_ind);
    f("col_ind", e.col_ind);
}

// A pair as the kernels read it: what the circuits' arrays, the other records and the memo of the
// recorded pairs (whose entries are record indices) do not say. Flat indices and sizes fit in
// 32 bits (pair keys need it).
//   leaf pair:    a: its n x m costs (doubles; pairs priced alike share them)
//                 the northwest plan is not kept: each sweep makes it again from the two
//                 distributions (it is cheap, and exactly the same each time)
//   sum pair:     its child pairs' records are the memo's
//                 b: the m column duals, then the plan's entries that are not +0.0 (doubles),
//                 row-major, `nonzeros` of them, once solved (a basic plan has at most n + m - 1)
//                 a: their cells i * m + j (ints)
//   product pair: b: col_ind, the matched child of pQ (ints); row_ind is 0..n-1
struct OTDRecord {
    int kind;
    uint32_t p0, pQ, n, m;
    uint32_t nonzeros;
    size_t a, b;

    size_t cells() const { return static_cast<size_t>(n) * m; }
    // Room for the plan's entries: n + m - 1, or none without cells.
    size_t plan_room() const { return n && m ? static_cast<size_t>(n) + m - 1 : 0; }
};

struct OTDTape : core::PickledTape<OTDRecord, OTDEntry, int, double> {
    size_t solved = 0;      // records 0..solved-1 hold their plans (the forward sweep got that far)
    size_t most_pairs = 0;  // the most child pairs of a record (a sum's n x m, a product's n)

    void clear() noexcept {
        PickledTape::clear();
        solved = most_pairs = 0;
    }
    const double* costs(const OTDRecord& e) const { return pools.at<double>(e.a); }
    const double* rho(const OTDRecord& e) const { return pools.at<double>(e.b); }
    const double* plan_values(const OTDRecord& e) const { return rho(e) + e.m; }
    const int* plan_cells(const OTDRecord& e) const { return pools.at<int>(e.a); }
    const int* col_ind(const OTDRecord& e) const { return pools.at<int>(e.b); }

    // The sum pair's n x m plan into plan (zeros where it kept none).
    void plan(const OTDRecord& e, double* plan) const {
        std::fill(plan, plan + e.cells(), 0.0);
        for (size_t k = 0; k < e.nonzeros; ++k) plan[plan_cells(e)[k]] = plan_values(e)[k];
    }
    // Keeps the sum pair's column duals v (m) and the entries of its plan (n x m) that are not
    // +0.0, in the room recorded for them (a plan of more entries, which a basic plan never is,
    // in new room at the pools' end). May throw std::bad_alloc.
    void keep_plan(OTDRecord& e, const double* plan, const double* v) {
        const size_t cells = e.cells();
        size_t count = 0;
        for (size_t c = 0; c < cells; ++c) count += !is_plus_zero(plan[c]);
        if (count > e.plan_room()) {
            e.a = pools.grow<int>(count);
            e.b = pools.grow<double>(e.m + count);
        }
        double* values = pools.at<double>(e.b);
        int* at = pools.at<int>(e.a);
        std::copy_n(v, e.m, values);
        size_t k = 0;
        for (size_t c = 0; c < cells; ++c)
            if (!is_plus_zero(plan[c])) {
                values[e.m + k] = plan[c];
                at[k++] = static_cast<int>(c);
            }
        e.nonzeros = static_cast<uint32_t>(k);
    }

private:
    static bool is_plus_zero(double x) { return x == 0.0 && !std::signbit(x); }
};

// The key under which leaf pairs share their costs: the two variables and the shape. A hash:
// pairs under one key share costs only where they are equal bit for bit.
inline uint64_t costs_key(int var_a, int var_b, uint64_t n, uint64_t m) noexcept {
    return core::mix(uint64_t{static_cast<uint32_t>(var_a)} << 32 | static_cast<uint32_t>(var_b)) ^ (n << 32 | m);
}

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

// ---- the object graph's tape: its size -------------------------------------------------------

// Bytes that a pair of nodes of sizes n and m (states or children) takes:
// fixed + per_n * n + per_m * m + per_cell * n * m.
struct PairBytes {
    double fixed, per_n, per_m, per_cell;

    double of(double n, double m) const { return fixed + per_n * n + per_m * m + per_cell * n * m; }
    // Summed over every pair of a node of one side (count0 nodes, their sizes totalling total0)
    // with a node of the other.
    double over_all(double count0, double total0, double count1, double total1) const {
        return fixed * count0 * count1 + per_n * total0 * count1 + per_m * count0 * total1 +
               per_cell * total0 * total1;
    }
};

// A recorded pair's entry object with its memo and tape-map entries, its adjoint and the spare
// room of the tables that grow with the tape (the peak growth per pair, measured at 370-410
// bytes besides the arrays below).
constexpr double kEntryBytes = 400;
// What a recorded pair keeps by kind (core::NodeKind: sum, product, input): a sum pair its plan,
// child-pair values and child indices (n x m) and its duals; a product pair its child indices
// (n x m) and matched children; a leaf pair its northwest plan (rows, columns and modes, at most
// n + m - 1 entries).
constexpr PairBytes kKeptBytes[3] = {{kEntryBytes, 8, 8, 24}, {kEntryBytes, 8, 0, 8}, {kEntryBytes, 12, 12, 0}};
// A leaf pair's costs, kept once for the leaf pairs of the same variables and shape.
constexpr PairBytes kCostBytes{0, 0, 0, 8};
// What a pair rule holds while it runs: a sum pair's costs for the solver and the solver's
// compacted copy; a leaf pair's metric answer, its two distributions and the plan's masses.
constexpr PairBytes kWorkingBytes[3] = {{0, 8, 8, 16}, {0, 0, 0, 0}, {0, 24, 24, 8}};

// The bytes of a recorded tape, pair by pair: what the pairs keep, and the most one rule holds
// while it runs.
struct TapeBytes {
    double kept = 0, working = 0;

    void pair(int kind, double n, double m) {
        kept += kKeptBytes[kind].of(n, m);
        working = std::max(working, kWorkingBytes[kind].of(n, m));
    }
    void costs(double n, double m) { kept += kCostBytes.of(n, m); }
    double total() const { return kept + working; }
};

// The nodes of one side by kind (sum, product, input): how many, their sizes (children or
// states) in total and the largest; for the leaves also their states totalled once per variable
// and number of states.
struct SideSizes {
    double count[3] = {}, total[3] = {}, widest[3] = {};
    double distinct_states = 0;

    void add(int kind, double size) {
        count[kind] += 1;
        total[kind] += size;
        widest[kind] = std::max(widest[kind], size);
    }
};

// The bytes of a tape holding every pair of nodes of one kind from the two sides, the costs of
// every pair of a leaf variable and shape of one side with one of the other: never less than
// the pairs the recursion reaches take.
inline double all_pairs_bytes(const SideSizes& a, const SideSizes& b) {
    double kept = kCostBytes.over_all(0, a.distinct_states, 0, b.distinct_states), working = 0;
    for (int k = 0; k < 3; ++k) {
        kept += kKeptBytes[k].over_all(a.count[k], a.total[k], b.count[k], b.total[k]);
        if (a.count[k] > 0 && b.count[k] > 0)
            working = std::max(working, kWorkingBytes[k].of(a.widest[k], b.widest[k]));
    }
    return kept + working;
}

// ---- the compiled path ------------------------------------------------------------------------

// The two compiled circuits a query couples.
struct Circuits {
    core::FlatCircuit g0, g1;
};

// Scratch arrays of the kernels, reused from pair to pair (the solvers take vectors).
struct SweepScratch {
    std::vector<double> a, b, V, C, wP, wQ, plan, u, v, nw_vals, h, grad_p, grad_q;
    std::vector<int> rows, cols, modes;
    std::vector<size_t> child;
};

// The northwest plan of the leaf pair (p0, pQ) of n and m states into the scratch arrays; returns
// its number of entries.
inline size_t leaf_plan(const Solvers& s, const Circuits& in, size_t p0, size_t pQ, size_t n, size_t m,
                        SweepScratch& x) {
    const double* p = in.g0.probs + in.g0.prob_ptr[p0];
    const double* q = in.g1.probs + in.g1.prob_ptr[pQ];
    x.a.assign(p, p + n);
    x.b.assign(q, q + m);
    return s.nw_plan(x.a, x.b, n, m, x.rows, x.cols, x.nw_vals, x.modes);
}

// The leaf pair's value at its n x m costs.
inline double leaf_value(const Solvers& s, const Circuits& in, size_t p0, size_t pQ, size_t n, size_t m,
                         const double* costs, SweepScratch& x) {
    const size_t K = leaf_plan(s, in, p0, pQ, n, m, x);
    return leaf_plan_value(x.rows.data(), x.cols.data(), x.nw_vals.data(), K, costs, m);
}

// The transportation problem of the sum pair (p0, pQ) at the values x.V of its n x m child
// pairs, its plan and column duals left in x.plan and x.v; false when the solver failed (its
// exception set).
inline bool sum_value(const Solvers& s, const Circuits& in, size_t p0, size_t pQ, size_t n, size_t m,
                      SweepScratch& x, double& value) {
    x.C = x.V;
    const double* wp = in.g0.weights + in.g0.first_edge(p0);
    const double* wq = in.g1.weights + in.g1.first_edge(pQ);
    x.wP.assign(wp, wp + n);
    x.wQ.assign(wq, wq + m);
    if (s.transport_with_duals(x.C, x.wP, x.wQ, n, m, x.plan, x.u, x.v) == -1) return false;
    value = sum_plan_value(x.plan.data(), x.V.data(), n * m);
    return true;
}

// The records of record e's child pairs into x.child, from the memo of the recorded pairs.
inline const size_t* child_records(const OTDTape& tape, const OTDRecord& e, const Circuits& in,
                                   const core::PairMemo& recorded, SweepScratch& x) {
    x.child.resize(e.kind == PAIR_SUM ? e.cells() : e.n);
    core::child_entries(recorded, in.g0, in.g1, e.p0, e.pQ, e.kind == PAIR_SUM ? nullptr : tape.col_ind(e),
                        x.child.data());
    return x.child.data();
}

// Evaluates records 0..count-1 in order into vals. Returns count, or the index of the sum pair
// whose transportation problem failed (the solver's exception then waits in the thread state;
// later records are left as they were); either way tape.solved says how far it got. Allocation
// failures unwind.
inline size_t otd_forward_core(const Solvers& s, OTDTape& tape, double* vals, size_t count, const Circuits& in,
                               const core::PairMemo& recorded) {
    SweepScratch x;
    for (size_t t = 0; t < count; ++t) {
        OTDRecord& e = tape.records[t];
        double value = 0.0;
        if (e.kind == PAIR_LEAF) {
            value = leaf_value(s, in, e.p0, e.pQ, e.n, e.m, tape.costs(e), x);
        } else if (e.kind == PAIR_SUM) {
            const size_t* child = child_records(tape, e, in, recorded, x);
            x.V.resize(e.cells());
            for (size_t c = 0; c < e.cells(); ++c) x.V[c] = vals[child[c]];
            if (!sum_value(s, in, e.p0, e.pQ, e.n, e.m, x, value)) return t;
            tape.keep_plan(e, x.plan.data(), x.v.data());
        } else {
            const size_t* child = child_records(tape, e, in, recorded, x);
            for (size_t i = 0; i < e.n; ++i) value += vals[child[i]];
        }
        vals[t] = value;
        tape.solved = t + 1;
    }
    return count;
}

// Sweeps records count-1..0, pushing each record's adjoint to its child pairs and adding the
// second circuit's gradients into cat1 (per leaf probability) and sum1 (per edge). Records with
// adjoint 0 are skipped (a NaN adjoint is not), and so are records the forward sweep did not
// solve. A sum pair pushes adj times its plan's entry to each child pair, which moves nothing
// where the entry is 0 and the adjoint finite. Returns false when a leaf pair's marginal
// gradients failed (the solver's MemoryError waits in the thread state); allocation failures of
// the kernel's own unwind.
inline bool otd_backward_core(const Solvers& s, const OTDTape& tape, double* adj, size_t count, const Circuits& in,
                              const core::PairMemo& recorded, double* cat1, double* sum1) {
    SweepScratch x;
    for (size_t t = std::min(count, tape.solved); t-- > 0;) {
        const double g = adj[t];
        if (g == 0.0) continue;
        const OTDRecord& e = tape.records[t];
        if (e.kind == PAIR_LEAF) {
            leaf_plan(s, in, e.p0, e.pQ, e.n, e.m, x);
            if (!leaf_marginal_grads(s, x.rows, x.cols, x.modes, tape.costs(e), e.n, e.m, g, x.h, x.grad_p,
                                     x.grad_q))
                return false;
            double* row = cat1 + in.g1.prob_ptr[e.pQ];
            for (size_t k = 0; k < e.m; ++k) row[k] += x.grad_q[k];
            continue;
        }
        const size_t* child = child_records(tape, e, in, recorded, x);
        if (e.kind != PAIR_SUM) {
            for (size_t i = 0; i < e.n; ++i) adj[child[i]] += g;
            continue;
        }
        if (std::isfinite(g)) {
            const int* cells = tape.plan_cells(e);
            for (size_t k = 0; k < e.nonzeros; ++k) adj[child[cells[k]]] += g * tape.plan_values(e)[k];
        } else {
            x.plan.resize(e.cells());
            tape.plan(e, x.plan.data());
            for (size_t c = 0; c < e.cells(); ++c) adj[child[c]] += g * x.plan[c];
        }
        const double* rho = tape.rho(e);
        double* row = sum1 + in.g1.first_edge(e.pQ);
        for (size_t k = 0; k < e.m; ++k) row[k] += g * rho[k];
    }
    return true;
}

}  // namespace morvo::otd
