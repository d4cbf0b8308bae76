// The Python-free part of morvo.queries.expectation: the flat tape of coupled node pairs, the
// log-sum-exp rule of the expectation queries, and the four sweeps over a recorded tape
// (children before parents). The sweeps allocate nothing and cannot fail: recording and the
// caller size every array they write (V, child_vals, the product scratch, the zero adjoints)
// beforehand.
#pragma once
#include "morvo/core/flat.hpp"
#include "morvo/core/logspace.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace morvo::expectation {

enum PairKind : int { PAIR_LEAF = 0, PAIR_SUM = 1, PAIR_PRODUCT = 2 };

// A record's array: `size` entries of one of the tape's pools, from `begin`.
struct Span {
    std::size_t begin = 0;
    std::size_t size = 0;
};

// One coupled pair of flat nodes: pP of the first circuit, pQ of the second.
struct ExpEntry {
    int kind = PAIR_LEAF;
    std::size_t pP = 0;
    std::size_t pQ = 0;
    std::size_t n = 0;  // leaf: states of each leaf; sum or product: children of pP
    std::size_t m = 0;  // sum or product: children of pQ
    double ell = 0.0;   // log space, leaf or sum: the pair's log value
    Span V;             // sum: n x m child-pair values
    Span child_idx;     // sum, product: n x m child record indices
    Span row_ind;       // product: 0..n-1
    Span col_ind;       // product: child of pQ matched with child row_ind[k]
    Span child_vals;    // linear product: value of the pair of child i of pP
};

// The flat tape: the records, children before parents, and one pool for each kind of array
// they hold, so recording allocates nothing per record.
struct ExpTape {
    std::vector<ExpEntry> records;
    std::vector<double> V;
    std::vector<std::size_t> child_idx;
    std::vector<int> row_ind;
    std::vector<int> col_ind;
    std::vector<double> child_vals;

    void clear() {
        records.clear();
        V.clear();
        child_idx.clear();
        row_ind.clear();
        col_ind.clear();
        child_vals.clear();
    }

    // Memory the records and pools hold (their capacity, in use or not).
    std::size_t capacity_bytes() const {
        return records.capacity() * sizeof(ExpEntry) + V.capacity() * sizeof(double) +
               child_idx.capacity() * sizeof(std::size_t) + (row_ind.capacity() + col_ind.capacity()) * sizeof(int) +
               child_vals.capacity() * sizeof(double);
    }
};

// Appends `size` copies of `fill` to the pool; the span addresses them.
template <class T>
Span append(std::vector<T>& pool, std::size_t size, T fill) {
    const Span span{pool.size(), size};
    pool.resize(pool.size() + size, fill);
    return span;
}

template <class T>
T* at(std::vector<T>& pool, Span span) {
    return pool.data() + span.begin;
}
template <class T>
const T* at(const std::vector<T>& pool, Span span) {
    return pool.data() + span.begin;
}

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

// How a log-space reverse rule weighs the exponential of each log term t of its pair: by
// exp(t - shift) * factor. A pair with an adjoint a = d(log root)/d(log value) takes
// exp(t - ell) * a. A pair of value 0 has adjoint 0, yet the root may still depend on it
// linearly: its parents hand it z = log d(log root)/d(value) instead (LOG_ZERO: none), and it
// takes exp(t + z).
struct Scale {
    double a, ell, z;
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

// Where the sweeps read the operands and write the gradients.
struct Operands {
    core::FlatCircuit g0, g1;
    std::size_t no_tape;  // NO_TAPE_IDX: the child index of an unmatched product slot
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
// Copies the child records' values into the sum record's V (`missing` where there is none).
inline double* gather(ExpTape& t, const ExpEntry& e, const double* vals, std::size_t no_tape, double missing) {
    double* V = at(t.V, e.V);
    const std::size_t* idx = at(t.child_idx, e.child_idx);
    for (std::size_t k = 0; k < e.n * e.m; ++k) V[k] = idx[k] == no_tape ? missing : vals[idx[k]];
    return V;
}
// Calls f(row, child record) for the product record's matched pairs.
template <class F>
void matched(const ExpTape& t, const ExpEntry& e, std::size_t no_tape, F f) {
    const int* rows = at(t.row_ind, e.row_ind);
    const int* cols = at(t.col_ind, e.col_ind);
    const std::size_t* idx = at(t.child_idx, e.child_idx);
    for (std::size_t k = 0; k < e.row_ind.size; ++k) {
        const std::size_t r = static_cast<std::size_t>(rows[k]);
        const std::size_t c = idx[r * e.m + static_cast<std::size_t>(cols[k])];
        if (c != no_tape) f(r, c);
    }
}
}  // namespace detail

// ---- forward sweeps: vals[r] for every record r, in order --------------------------------------

inline void exp_forward(ExpTape& t, double* vals, const Operands& op) {
    for (std::size_t r = 0; r < t.records.size(); ++r) {
        const ExpEntry& e = t.records[r];
        double x = 0.0;
        if (e.kind == PAIR_LEAF) {
            const double* p = detail::leaf_probs(op.g0, e.pP, false);
            const double* q = detail::leaf_probs(op.g1, e.pQ, false);
            for (std::size_t s = 0; s < e.n; ++s) x = q[s] * p[s] + x;
        } else if (e.kind == PAIR_SUM) {
            const double* V = detail::gather(t, e, vals, op.no_tape, 0.0);
            const double* w0 = detail::edge_weights(op.g0, e.pP, false);
            const double* w1 = detail::edge_weights(op.g1, e.pQ, false);
            for (std::size_t i = 0; i < e.n; ++i)
                for (std::size_t j = 0; j < e.m; ++j) x = (w1[j] * w0[i]) * V[i * e.m + j] + x;
        } else {
            x = 1.0;
            double* child_vals = at(t.child_vals, e.child_vals);
            detail::matched(t, e, op.no_tape, [&](std::size_t row, std::size_t c) {
                child_vals[row] = vals[c];
                x = vals[c] * x;
            });
        }
        vals[r] = x;
    }
}

inline void logexp_forward(ExpTape& t, double* vals, const Operands& op) {
    for (std::size_t r = 0; r < t.records.size(); ++r) {
        ExpEntry& e = t.records[r];
        double x = 0.0;
        if (e.kind == PAIR_LEAF) {
            const double* p = detail::leaf_probs(op.g0, e.pP, true);
            const double* q = detail::leaf_probs(op.g1, e.pQ, true);
            x = log_sum_exp([&](auto&& f) {
                for (std::size_t s = 0; s < e.n; ++s) f(q[s] + p[s]);
            });
            e.ell = x;
        } else if (e.kind == PAIR_SUM) {
            const double* V = detail::gather(t, e, vals, op.no_tape, core::LOG_ZERO);
            const double* w0 = detail::edge_weights(op.g0, e.pP, true);
            const double* w1 = detail::edge_weights(op.g1, e.pQ, true);
            x = log_sum_exp([&](auto&& f) {
                for (std::size_t i = 0; i < e.n; ++i)
                    for (std::size_t j = 0; j < e.m; ++j) f((w1[j] + w0[i]) + V[i * e.m + j]);
            });
            e.ell = x;
        } else {
            detail::matched(t, e, op.no_tape, [&](std::size_t, std::size_t c) { x = vals[c] + x; });
        }
        vals[r] = x;
    }
}

// ---- reverse sweeps: the last record's adjoint seeded; records that get nothing are skipped ----

// `scratch` holds 2 * (largest child count of a product record) doubles.
inline void exp_backward(const ExpTape& t, double* adj, const Operands& op, const Gradients& g,
                         double* scratch) {
    for (std::size_t r = t.records.size(); r-- > 0;) {
        const ExpEntry& e = t.records[r];
        const double a = adj[r];
        if (a == 0.0) continue;
        if (e.kind == PAIR_LEAF) {
            const std::size_t b0 = op.g0.prob_ptr[e.pP], b1 = op.g1.prob_ptr[e.pQ];
            for (std::size_t s = 0; s < e.n; ++s) {
                g.cat0[b0 + s] += op.g1.probs[b1 + s] * a;
                g.cat1[b1 + s] += op.g0.probs[b0 + s] * a;
            }
        } else if (e.kind == PAIR_SUM) {
            const std::size_t o0 = op.g0.first_edge(e.pP), o1 = op.g1.first_edge(e.pQ);
            const double* w0 = op.g0.weights + o0;
            const double* w1 = op.g1.weights + o1;
            const double* V = at(t.V, e.V);
            const std::size_t* idx = at(t.child_idx, e.child_idx);
            for (std::size_t i = 0; i < e.n; ++i)
                for (std::size_t j = 0; j < e.m; ++j) {
                    const std::size_t c = idx[i * e.m + j];
                    if (c != op.no_tape) adj[c] += (a * w0[i]) * w1[j];
                }
            for (std::size_t i = 0; i < e.n; ++i) {
                double s = 0.0;
                for (std::size_t j = 0; j < e.m; ++j) s = V[i * e.m + j] * w1[j] + s;
                g.sum0[o0 + i] += s * a;
            }
            for (std::size_t j = 0; j < e.m; ++j) {
                double s = 0.0;
                for (std::size_t i = 0; i < e.n; ++i) s = V[i * e.m + j] * w0[i] + s;
                g.sum1[o1 + j] += s * a;
            }
        } else if (e.n > 0) {
            // Each matched pair gets the product of the other values: no division, so a zero
            // factor leaves the others exact.
            const double* child_vals = at(t.child_vals, e.child_vals);
            double* prefix = scratch;
            double* suffix = scratch + e.n;
            prefix[0] = 1.0;
            for (std::size_t i = 1; i < e.n; ++i) prefix[i] = child_vals[i - 1] * prefix[i - 1];
            suffix[e.n - 1] = 1.0;
            for (std::size_t i = e.n - 1; i > 0; --i) suffix[i - 1] = child_vals[i] * suffix[i];
            detail::matched(t, e, op.no_tape, [&](std::size_t row, std::size_t c) {
                adj[c] += (a * prefix[row]) * suffix[row];
            });
        }
    }
}

// Adjoints are d(log root)/d(log record); gradients are d(log root) / d(linear parameter).
// `zero` holds one log per record, LOG_ZERO on entry: for a record of value 0, the z its
// parents hand it (see Scale). Records with neither an adjoint nor a z are skipped.
inline void logexp_backward(const ExpTape& t, const double* vals, double* adj, double* zero, const Operands& op,
                            const Gradients& g) {
    for (std::size_t r = t.records.size(); r-- > 0;) {
        const ExpEntry& e = t.records[r];
        const Scale sc{adj[r], e.ell, zero[r]};
        if (sc.a == 0.0 && !(sc.z > core::LOG_ZERO)) continue;
        const double shift = sc.shift(), factor = sc.factor();
        if (e.kind == PAIR_LEAF) {
            const std::size_t b0 = op.g0.prob_ptr[e.pP], b1 = op.g1.prob_ptr[e.pQ];
            for (std::size_t s = 0; s < e.n; ++s) {
                g.cat0[b0 + s] += std::exp(op.g1.log_probs[b1 + s] - shift) * factor;
                g.cat1[b1 + s] += std::exp(op.g0.log_probs[b0 + s] - shift) * factor;
            }
        } else if (e.kind == PAIR_SUM) {
            const std::size_t o0 = op.g0.first_edge(e.pP), o1 = op.g1.first_edge(e.pQ);
            const double* w0 = op.g0.log_weights + o0;
            const double* w1 = op.g1.log_weights + o1;
            const double* V = at(t.V, e.V);
            const std::size_t* idx = at(t.child_idx, e.child_idx);
            for (std::size_t i = 0; i < e.n; ++i)
                for (std::size_t j = 0; j < e.m; ++j) {
                    const std::size_t c = idx[i * e.m + j];
                    if (c == op.no_tape) continue;
                    adj[c] += std::exp(((w0[i] + w1[j]) + V[i * e.m + j]) - shift) * factor;
                    add_zero_adjoint(zero[c], sc.to_zero_child(V[i * e.m + j], w0[i], w1[j]));
                }
            for (std::size_t i = 0; i < e.n; ++i) {
                double s = 0.0;
                for (std::size_t j = 0; j < e.m; ++j) s = std::exp((V[i * e.m + j] + w1[j]) - shift) + s;
                g.sum0[o0 + i] += s * factor;
            }
            for (std::size_t j = 0; j < e.m; ++j) {
                double s = 0.0;
                for (std::size_t i = 0; i < e.n; ++i) s = std::exp((V[i * e.m + j] + w0[i]) - shift) + s;
                g.sum1[o1 + j] += s * factor;
            }
        } else if (sc.a != 0.0) {
            detail::matched(t, e, op.no_tape, [&](std::size_t, std::size_t c) { adj[c] += sc.a; });
        } else {
            // A product of value 0 with a single factor of value 0 hands it the product of the
            // others; with two or more, every factor's derivative is 0.
            std::size_t zeros = 0, zero_child = 0;
            double rest = 0.0;
            detail::matched(t, e, op.no_tape, [&](std::size_t, std::size_t c) {
                if (vals[c] <= core::LOG_ZERO) {
                    ++zeros;
                    zero_child = c;
                } else {
                    rest = rest + vals[c];
                }
            });
            if (zeros == 1) add_zero_adjoint(zero[zero_child], sc.z + rest);
        }
    }
}

}  // namespace morvo::expectation
