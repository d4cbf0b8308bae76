// The Python-free part of morvo.queries.expectation: the pair formulas both paths share (values
// and reverse rules of a leaf, sum and product pair, linear and log space), the compiled path's
// tape of compact pair records with its pickled layout, and the four sweeps over a recorded
// tape (children before parents), which find a record's child pairs in the memo of the recorded
// pairs. The sweeps allocate nothing and cannot fail: the caller sizes what they write (values,
// adjoints, the product scratch, the zero adjoints, the child records) beforehand.
#pragma once
#include "morvo/core/flat.hpp"
#include "morvo/core/logspace.hpp"
#include "morvo/core/pair_memo.hpp"
#include "morvo/core/tape.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvo::expectation {

using core::PAIR_LEAF;
using core::PAIR_PRODUCT;
using core::PAIR_SUM;

// ---- pair formulas -----------------------------------------------------------------------------
//
// Of a pair of nodes, the first from circuit1 (side 0), the second from circuit2 (side 1). A leaf
// pair reads the n state probabilities p and q of its two leaves; a sum pair the weights w0 (n)
// and w1 (m) of its two nodes and the values of its n x m child pairs, V(i * m + j) for child i
// of the first with child j of the second; a product pair the values v(i) of its n matched child
// pairs, in the first node's child order. Log space: log probabilities, weights and values.

// Log-sum-exp of this query: `terms(f)` calls f(t) for every term, in a fixed order, and is run
// twice. Non-finite terms are left out; the maximum starts at LOG_ZERO, so terms at or below it
// cannot raise it (they still enter the sum, where they underflow). No terms: LOG_ZERO.
template <class Terms>
double log_sum_exp(Terms terms) {
    double mx = core::LOG_ZERO;
    terms([&](double t) {
        if (std::isfinite(t) && t > mx) mx = t;
    });
    double s = 0.0;
    terms([&](double t) {
        if (std::isfinite(t)) s = std::exp(t - mx) + s;
    });
    return s > 0.0 ? std::log(s) + mx : core::LOG_ZERO;
}

inline double leaf_value(const double* p, const double* q, std::size_t n) {
    double x = 0.0;
    for (std::size_t s = 0; s < n; ++s) x = q[s] * p[s] + x;
    return x;
}

inline double log_leaf_value(const double* p, const double* q, std::size_t n) {
    return log_sum_exp([&](auto&& f) {
        for (std::size_t s = 0; s < n; ++s) f(q[s] + p[s]);
    });
}

template <class Values>
double sum_value(const double* w0, const double* w1, std::size_t n, std::size_t m, Values V) {
    double x = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j) x = (w1[j] * w0[i]) * V(i * m + j) + x;
    return x;
}

template <class Values>
double log_sum_value(const double* w0, const double* w1, std::size_t n, std::size_t m, Values V) {
    return log_sum_exp([&](auto&& f) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < m; ++j) f((w1[j] + w0[i]) + V(i * m + j));
    });
}

// The product of the values (linear) or their sum (log), in order.
template <bool Log, class Values>
double product_value(std::size_t n, Values v) {
    double x = Log ? 0.0 : 1.0;
    for (std::size_t i = 0; i < n; ++i) x = Log ? v(i) + x : v(i) * x;
    return x;
}

// How a log-space reverse rule weighs the exponential of each log term t of its pair: by
// exp(t - shift) * factor. A pair with an adjoint a = d(log root)/d(log value) takes
// exp(t - ell) * a, ell being its log value. A pair of value 0 has adjoint 0, yet the root may
// still depend on it linearly: its parents hand it z = log d(log root)/d(value) instead
// (LOG_ZERO: none), and it takes exp(t + z).
struct Scale {
    double a, ell, z;
    bool reached() const { return a != 0.0 || z > core::LOG_ZERO; }
    double shift() const { return a != 0.0 ? ell : -z; }
    double factor() const { return a != 0.0 ? a : 1.0; }
    // The z that a child pair of log value v, joined by weights of logs lw0 and lw1, receives:
    // the two weights times a / value (from a pair of positive value) or times z (from a pair
    // of value 0). LOG_ZERO unless v is log 0 and both weights are positive.
    double to_zero_child(double v, double lw0, double lw1) const {
        if (!(v <= core::LOG_ZERO && lw0 > core::LOG_ZERO && lw1 > core::LOG_ZERO)) return core::LOG_ZERO;
        if (a == 0.0) return z > core::LOG_ZERO ? (lw0 + lw1) + z : core::LOG_ZERO;
        return a > 0.0 && ell > core::LOG_ZERO ? (lw0 + lw1) + (std::log(a) - ell) : core::LOG_ZERO;
    }
};

// Adds x into z (both logs; LOG_ZERO stands for none).
inline void add_zero_adjoint(double& z, double x) {
    if (x > core::LOG_ZERO) z = core::log_add(z, x);
}

// d(value)/d(probabilities) of a leaf pair with adjoint a, into g0 and g1 (n each).
inline void leaf_grads(const double* p, const double* q, std::size_t n, double a, double* g0, double* g1) {
    for (std::size_t s = 0; s < n; ++s) {
        g0[s] += q[s] * a;
        g1[s] += p[s] * a;
    }
}

// The same in log space, from the log probabilities.
inline void log_leaf_grads(const double* p, const double* q, std::size_t n, const Scale& sc, double* g0,
                           double* g1) {
    const double shift = sc.shift(), factor = sc.factor();
    for (std::size_t s = 0; s < n; ++s) {
        g0[s] += std::exp(q[s] - shift) * factor;
        g1[s] += std::exp(p[s] - shift) * factor;
    }
}

// A sum pair with adjoint a: push(k, x) adds x to the adjoint of child pair k.
template <class Push>
void sum_push(const double* w0, const double* w1, std::size_t n, std::size_t m, double a, Push push) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j) push(i * m + j, (a * w0[i]) * w1[j]);
}

namespace detail {
// The weight gradients of a sum pair on one side: for each child o of that side's node,
// g[o] += (sum over the other side's children i of term(V(o * so + i * si), w[i])) * factor.
template <class Values, class Term>
void side_grads(std::size_t outer, std::size_t inner, std::size_t so, std::size_t si, Values V, const double* w,
                Term term, double factor, double* g) {
    for (std::size_t o = 0; o < outer; ++o) {
        double s = 0.0;
        for (std::size_t i = 0; i < inner; ++i) s = term(V(o * so + i * si), w[i]) + s;
        g[o] += s * factor;
    }
}
inline double times(double v, double w) { return v * w; }
// The log-space term: exp(log value + log weight - shift).
struct ShiftedExp {
    double shift;
    double operator()(double v, double w) const { return std::exp((v + w) - shift); }
};
}  // namespace detail

// d(value)/d(w0) of a sum pair with adjoint a, into g0 (n).
template <class Values>
void sum_grads0(const double* w1, std::size_t n, std::size_t m, Values V, double a, double* g0) {
    detail::side_grads(n, m, m, 1, V, w1, detail::times, a, g0);
}

// d(value)/d(w1), into g1 (m).
template <class Values>
void sum_grads1(const double* w0, std::size_t n, std::size_t m, Values V, double a, double* g1) {
    detail::side_grads(m, n, 1, m, V, w0, detail::times, a, g1);
}

// The log-space sum pair: push(k, x, z) adds x to the adjoint of child pair k and z (a log) to
// its zero adjoint.
template <class Values, class Push>
void log_sum_push(const double* w0, const double* w1, std::size_t n, std::size_t m, Values V, const Scale& sc,
                  Push push) {
    const double shift = sc.shift(), factor = sc.factor();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t k = i * m + j;
            const double v = V(k);
            push(k, std::exp(((w0[i] + w1[j]) + v) - shift) * factor, sc.to_zero_child(v, w0[i], w1[j]));
        }
}

// d(log value)/d(linear w0), into g0 (n).
template <class Values>
void log_sum_grads0(const double* w1, std::size_t n, std::size_t m, Values V, const Scale& sc, double* g0) {
    detail::side_grads(n, m, m, 1, V, w1, detail::ShiftedExp{sc.shift()}, sc.factor(), g0);
}

// d(log value)/d(linear w1), into g1 (m).
template <class Values>
void log_sum_grads1(const double* w0, std::size_t n, std::size_t m, Values V, const Scale& sc, double* g1) {
    detail::side_grads(m, n, 1, m, V, w0, detail::ShiftedExp{sc.shift()}, sc.factor(), g1);
}

// The products of the other factors of a linear product pair (n > 0): child i's derivative is
// prefix[i] * suffix[i]. No division, so a zero factor leaves the others exact.
template <class Values>
void other_factors(std::size_t n, Values v, double* prefix, double* suffix) {
    prefix[0] = 1.0;
    for (std::size_t i = 1; i < n; ++i) prefix[i] = v(i - 1) * prefix[i - 1];
    suffix[n - 1] = 1.0;
    for (std::size_t i = n - 1; i > 0; --i) suffix[i - 1] = v(i) * suffix[i];
}

inline double other_factors_times(double a, const double* prefix, const double* suffix, std::size_t i) {
    return (a * prefix[i]) * suffix[i];
}

// The factors of a log-space product of value 0, one by one: with a single factor of value 0,
// that factor gets the product's z times the product of the others (a log: z + rest); with two
// or more, every factor's derivative is 0.
struct ZeroFactors {
    std::size_t zeros = 0;
    std::size_t which = 0;  // the caller's name for the factor of value 0
    double rest = 0.0;

    void add(std::size_t name, double v) {
        if (v <= core::LOG_ZERO) {
            ++zeros;
            which = name;
        } else {
            rest = rest + v;
        }
    }
    bool single() const { return zeros == 1; }
};

// ---- the compiled path's tape ------------------------------------------------------------------

// One record of the flat tape in its pickled layout (a mapping of these eleven fields).
struct ExpEntry {
    int kind = PAIR_LEAF;
    std::size_t pP = 0;  // flat index of the node of the first circuit
    std::size_t pQ = 0;  // flat index of the node of the second circuit
    std::size_t n = 0;   // leaf: states of each leaf; sum or product: children of pP
    std::size_t m = 0;   // sum or product: children of pQ
    double ell = 0.0;    // log space, leaf or sum: the pair's log value, once solved
    std::vector<double> V;                // sum: n x m child-pair values, once solved
    std::vector<std::size_t> child_idx;   // sum: n x m child records; product: n x m, the matched cells
    std::vector<int> row_ind, col_ind;    // product: child row_ind[k] of pP with col_ind[k] of pQ
    std::vector<double> child_vals;       // linear product: the value of child i's pair, once solved
};

template <class Entry, class F>
void for_each_field(Entry& e, F&& f) {
    f("kind", e.kind);
    f("pP", e.pP);
    f("pQ", e.pQ);
    f("n", e.n);
    f("m", e.m);
    f("ell", e.ell);
    f("V", e.V);
    f("child_idx", e.child_idx);
    f("row_ind", e.row_ind);
    f("col_ind", e.col_ind);
    f("child_vals", e.child_vals);
}

// A pair as the sweeps read it: what the circuits' arrays, the records' values and the memo of the
// recorded pairs (whose entries are record indices) do not say. Flat indices and sizes fit in 32
// bits (pair keys need it).
//   leaf pair:    n, the states of each leaf
//   sum pair:     n, m, the children of pP and pQ; its child pairs' records are the memo's
//   product pair: n, m; a: the n matched children of pQ (col_ind; row_ind is 0..n-1)
// A pair's values (V, child_vals, ell of the pickled layout) are the records' values.
struct ExpRecord {
    uint32_t pP, pQ, n, m;
    uint64_t kind : 2;  // PAIR_LEAF, PAIR_SUM or PAIR_PRODUCT; one word with a: 24 bytes a record
    uint64_t a : 62;

    std::size_t cells() const { return static_cast<std::size_t>(n) * m; }
    std::size_t offset() const { return static_cast<std::size_t>(a); }
};
static_assert(sizeof(ExpRecord) == 24);

struct ExpTape : core::PickledTape<ExpRecord, ExpEntry, int> {
    std::size_t solved = 0;       // records 0..solved-1 have their values (the forward sweep ran)
    std::size_t widest = 0;       // the most children of a product record
    std::size_t most_pairs = 0;   // the most child pairs of a record (a sum's n x m, a product's n)

    void clear() noexcept {
        PickledTape::clear();
        solved = widest = most_pairs = 0;
    }
    const int* col_ind(const ExpRecord& e) const { return pools.at<int>(e.offset()); }
};

// ---- the compiled path's sweeps ----------------------------------------------------------------

// Where the sweeps read the operands and write the gradients.
struct Operands {
    core::FlatCircuit g0, g1;
};
struct Gradients {
    double* cat0;
    double* cat1;
    double* sum0;
    double* sum1;
};

namespace detail {
inline const double* leaf_probs(const core::FlatCircuit& g, std::size_t i, bool log_space) {
    return (log_space ? g.log_probs : g.probs) + g.prob_ptr[i];
}
inline const double* edge_weights(const core::FlatCircuit& g, std::size_t i, bool log_space) {
    return (log_space ? g.log_weights : g.weights) + g.first_edge(i);
}
// The values of a record's child pairs, by position.
struct ChildValues {
    const std::size_t* child;
    const double* vals;
    double operator()(std::size_t k) const { return vals[child[k]]; }
};
}  // namespace detail

// The value of the pair (p, q) of the operands, of the given kind: a leaf pair's of n states, a sum
// or product pair's from the values V(k) of its child pairs, in core::child_entries's order.
template <bool Log, class Values>
double pair_value(const Operands& op, int kind, std::size_t p, std::size_t q, std::size_t n, std::size_t m,
                  Values V) {
    if (kind == PAIR_LEAF) {
        const double* a = detail::leaf_probs(op.g0, p, Log);
        const double* b = detail::leaf_probs(op.g1, q, Log);
        return Log ? log_leaf_value(a, b, n) : leaf_value(a, b, n);
    }
    if (kind == PAIR_SUM) {
        const double* w0 = detail::edge_weights(op.g0, p, Log);
        const double* w1 = detail::edge_weights(op.g1, q, Log);
        return Log ? log_sum_value(w0, w1, n, m, V) : sum_value(w0, w1, n, m, V);
    }
    return product_value<Log>(n, V);
}

// The records of record e's child pairs into child (t.most_pairs entries), from the memo of the
// recorded pairs; returns child.
inline const std::size_t* child_records(const ExpTape& t, const ExpRecord& e, const Operands& op,
                                        const core::PairMemo& recorded, std::size_t* child) {
    core::child_entries(recorded, op.g0, op.g1, e.pP, e.pQ, e.kind == PAIR_PRODUCT ? t.col_ind(e) : nullptr, child);
    return child;
}

// vals[r] for every record r, in order; `child` holds t.most_pairs entries.
template <bool Log>
void forward(ExpTape& t, double* vals, const Operands& op, const core::PairMemo& recorded, std::size_t* child) {
    for (std::size_t r = 0; r < t.records.size(); ++r) {
        const ExpRecord& e = t.records[r];
        const bool leaf = e.kind == PAIR_LEAF;
        const detail::ChildValues V{leaf ? child : child_records(t, e, op, recorded, child), vals};
        vals[r] = pair_value<Log>(op, static_cast<int>(e.kind), e.pP, e.pQ, e.n, e.m, V);
    }
    t.solved = t.records.size();
}

// The reverse sweeps: the last record's adjoint seeded; records that get nothing are skipped.

// `scratch` holds 2 * t.widest doubles, `child` t.most_pairs entries.
inline void exp_backward(const ExpTape& t, const double* vals, double* adj, const Operands& op,
                         const core::PairMemo& recorded, const Gradients& g, double* scratch, std::size_t* child) {
    for (std::size_t r = t.records.size(); r-- > 0;) {
        const ExpRecord& e = t.records[r];
        const double a = adj[r];
        if (a == 0.0) continue;
        if (e.kind == PAIR_LEAF) {
            const std::size_t b0 = op.g0.prob_ptr[e.pP], b1 = op.g1.prob_ptr[e.pQ];
            leaf_grads(op.g0.probs + b0, op.g1.probs + b1, e.n, a, g.cat0 + b0, g.cat1 + b1);
            continue;
        }
        child_records(t, e, op, recorded, child);
        const detail::ChildValues V{child, vals};
        if (e.kind == PAIR_SUM) {
            const std::size_t o0 = op.g0.first_edge(e.pP), o1 = op.g1.first_edge(e.pQ);
            const double* w0 = op.g0.weights + o0;
            const double* w1 = op.g1.weights + o1;
            sum_push(w0, w1, e.n, e.m, a, [&](std::size_t k, double x) { adj[child[k]] += x; });
            sum_grads0(w1, e.n, e.m, V, a, g.sum0 + o0);
            sum_grads1(w0, e.n, e.m, V, a, g.sum1 + o1);
        } else if (e.n > 0) {
            double* prefix = scratch;
            double* suffix = scratch + e.n;
            other_factors(e.n, V, prefix, suffix);
            for (std::size_t i = 0; i < e.n; ++i) adj[child[i]] += other_factors_times(a, prefix, suffix, i);
        }
    }
}

// Adjoints are d(log root)/d(log record); gradients are d(log root) / d(linear parameter).
// `zero` holds one log per record, LOG_ZERO on entry: for a record of value 0, the z its
// parents hand it (see Scale). Records with neither an adjoint nor a z are skipped. `child`
// holds t.most_pairs entries.
inline void logexp_backward(const ExpTape& t, const double* vals, double* adj, double* zero, const Operands& op,
                            const core::PairMemo& recorded, const Gradients& g, std::size_t* child) {
    for (std::size_t r = t.records.size(); r-- > 0;) {
        const ExpRecord& e = t.records[r];
        const Scale sc{adj[r], vals[r], zero[r]};
        if (!sc.reached()) continue;
        if (e.kind == PAIR_LEAF) {
            const std::size_t b0 = op.g0.prob_ptr[e.pP], b1 = op.g1.prob_ptr[e.pQ];
            log_leaf_grads(op.g0.log_probs + b0, op.g1.log_probs + b1, e.n, sc, g.cat0 + b0, g.cat1 + b1);
            continue;
        }
        child_records(t, e, op, recorded, child);
        const detail::ChildValues V{child, vals};
        if (e.kind == PAIR_SUM) {
            const std::size_t o0 = op.g0.first_edge(e.pP), o1 = op.g1.first_edge(e.pQ);
            const double* w0 = op.g0.log_weights + o0;
            const double* w1 = op.g1.log_weights + o1;
            log_sum_push(w0, w1, e.n, e.m, V, sc, [&](std::size_t k, double x, double z) {
                adj[child[k]] += x;
                add_zero_adjoint(zero[child[k]], z);
            });
            log_sum_grads0(w1, e.n, e.m, V, sc, g.sum0 + o0);
            log_sum_grads1(w0, e.n, e.m, V, sc, g.sum1 + o1);
        } else if (sc.a != 0.0) {
            for (std::size_t i = 0; i < e.n; ++i) adj[child[i]] += sc.a;
        } else {
            ZeroFactors zeros;
            for (std::size_t i = 0; i < e.n; ++i) zeros.add(child[i], vals[child[i]]);
            if (zeros.single()) add_zero_adjoint(zero[zeros.which], sc.z + zeros.rest);
        }
    }
}

}  // namespace morvo::expectation
