// The object-graph path of morvo.queries.expectation: the memoised pair recursion (recording a
// tape entry per new pair when gradients are asked for), the entries' reverse rules, and the
// gradient driver.
#include "morvo/queries/expectation/internal.hpp"

#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/glue/node_ops.hpp"
#include "morvo/grad.hpp"
#include "morvo/queries/pairwise.hpp"

#include <cmath>
#include <type_traits>
#include <vector>

namespace morvo::expectation {

namespace {

using pairwise::push_adjoint;

// ---- object graph: the pair recursion --------------------------------------------------------

void _check_leaf_compat(PyObject* P, PyObject* Q) {
    if (leaf_var(P) != leaf_var(Q))
        raise(PyExc_ValueError, "expectation incompatible: leaf nodes have different scopes");
    const size_t kp = num_states(P), kq = num_states(Q);
    if (kp != kq)
        raise(PyExc_ValueError, "expectation incompatible: leaf nodes have different cardinalities (%zu vs %zu)",
              kp, kq);
}

template <bool Log>
double couple_value(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q);

template <bool Log>
double _leaf(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    _check_leaf_compat(P, Q);
    const size_t n = num_states(P);
    const std::vector<double> p = leaf_probs(P, n), q = leaf_probs(Q, n);
    double value = 0.0;
    if constexpr (Log) {
        value = expectation::log_sum_exp([&](auto&& f) {
            for (size_t i = 0; i < n; ++i) f(core::safe_log(q[i]) + core::safe_log(p[i]));
        });
    } else {
        for (size_t i = 0; i < n; ++i) value = q[i] * p[i] + value;
    }
    if (!ctx->recording) return value;
    using Entry = std::conditional_t<Log, LogExpLeaf, ExpLeaf>;
    pairwise::record<Entry>(ctx, P, Q, side_P, side_Q, [&](Entry& e) {
        e.n = n;
        if constexpr (Log) e.ell = value;
    });
    return value;
}

// The weights of a sum node, as logs in log space.
template <bool Log>
std::vector<double> weights_in_space(PyObject* node, size_t n) {
    std::vector<double> w = weights_of(node, n);
    if constexpr (Log)
        for (double& x : w) x = core::safe_log(x);
    return w;
}

template <bool Log>
double _sum_sum(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const size_t n = num_children(P), m = num_children(Q);
    const bool recording = ctx->recording;
    const std::vector<Ref> q_children = children_of(node_classes, Q);
    std::vector<double> V(n * m);
    std::vector<size_t> child_idx(recording ? n * m : 0);
    for (size_t i = 0; i < n; ++i) {
        const Ref c = child(node_classes, P, i);
        for (size_t j = 0; j < m; ++j) {
            PyObject* d = q_children[j].get();
            V[i * m + j] = couple_value<Log>(ctx, c.get(), d, side_P, side_Q);
            if (recording) child_idx[i * m + j] = engine::tape_index(ctx, c.get(), d);
        }
    }
    std::vector<double> theta = weights_in_space<Log>(P, n), phi = weights_in_space<Log>(Q, m);
    double value = 0.0;
    if constexpr (Log) {
        value = expectation::log_sum_exp([&](auto&& f) {
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < m; ++j) f((phi[j] + theta[i]) + V[i * m + j]);
        });
    } else {
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < m; ++j) value = (phi[j] * theta[i]) * V[i * m + j] + value;
    }
    if (!recording) return value;
    using Entry = std::conditional_t<Log, LogExpSumSum, ExpSumSum>;
    pairwise::record<Entry>(ctx, P, Q, side_P, side_Q, [&](Entry& e) {
        e.n = n;
        e.m = m;
        e.V.swap(V);
        e.child_idx.swap(child_idx);
        if constexpr (Log) {
            e.log_theta.swap(theta);
            e.log_phi.swap(phi);
            e.ell = value;
        } else {
            e.theta.swap(theta);
            e.phi.swap(phi);
        }
    });
    return value;
}

template <bool Log>
double _prod_prod(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const size_t n = num_children(P), m = num_children(Q);
    std::vector<int> row_ind, col_ind;
    pairwise::match_children(P, Q, row_ind, col_ind);
    if (col_ind.size() != n) raise(PyExc_RuntimeError, "internal: product children matched incompletely");
    const bool recording = ctx->recording;
    std::vector<double> child_vals(n);
    std::vector<size_t> child_idx(recording ? n * m : 0, NO_TAPE());
    double value = Log ? 0.0 : 1.0;
    for (size_t i = 0; i < n; ++i) {
        const size_t j = static_cast<size_t>(col_ind[i]);
        const Ref c = child(node_classes, P, i), d = child(node_classes, Q, j);
        const double v = couple_value<Log>(ctx, c.get(), d.get(), side_P, side_Q);
        child_vals[i] = v;
        value = Log ? v + value : v * value;
        if (recording) child_idx[i * m + j] = engine::tape_index(ctx, c.get(), d.get());
    }
    if (!recording) return value;
    using Entry = std::conditional_t<Log, LogExpProdProd, ExpProdProd>;
    pairwise::record<Entry>(ctx, P, Q, side_P, side_Q, [&](Entry& e) {
        e.m = m;
        e.row_ind.swap(row_ind);
        e.col_ind.swap(col_ind);
        e.child_idx.swap(child_idx);
        if constexpr (!Log) {
            e.n = n;
            e.child_vals.swap(child_vals);
        }
    });
    return value;
}

template <bool Log>
double couple_value(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    return pairwise::couple(ctx, P, Q, " while computing an expectation", [&](int kind) {
        return kind == KIND_INPUT ? _leaf<Log>(ctx, P, Q, side_P, side_Q)
               : kind == KIND_SUM ? _sum_sum<Log>(ctx, P, Q, side_P, side_Q)
                                  : _prod_prod<Log>(ctx, P, Q, side_P, side_Q);
    });
}

}  // namespace

template <bool Log>
PairContextVTable pair_table() {
    using pairwise::pair_entry;
    PairContextVTable t;
    t.couple_value = ext::op<pair_entry<-1, CoupleContext, couple_value<Log>>>;
    t._leaf = ext::op<pair_entry<KIND_INPUT, CoupleContext, _leaf<Log>>>;
    t._sum_sum = ext::op<pair_entry<KIND_SUM, CoupleContext, _sum_sum<Log>>>;
    t._prod_prod = ext::op<pair_entry<KIND_PRODUCT, CoupleContext, _prod_prod<Log>>>;
    return t;
}

namespace {

// ---- object graph: reverse rules -------------------------------------------------------------

// Entries may come from a pickle: what a rule reads must match the entry's counts and nodes.
void require_consistent(bool ok) {
    if (!ok) raise(PyExc_ValueError, "inconsistent tape entry: its arrays do not match its counts or nodes");
}

bool fits(size_t n, size_t m, size_t size) { return (m == 0 || n <= size / m) && n * m == size; }

// What the reverse rule of a leaf entry reads: both leaves' rows and the first n probabilities of
// each, the leaves checked to have n states at least.
struct LeafRows {
    engine::GradRow rP, rQ;
    std::vector<double> p, q;
};
LeafRows leaf_rows(CoupleContext* ctx, const TapeEntry* e, size_t n) {
    for (PyObject* node : {e->P, e->Q}) {
        ext::require_instance(node, node_classes.FiniteDiscreteInputNode);
        require_consistent(n <= num_states(node));
    }
    engine::GradRow rP = engine::grad_row(ctx, engine::CAT_ROW, 0, e->P, n);
    engine::GradRow rQ = engine::grad_row(ctx, engine::CAT_ROW, 1, e->Q, n);
    std::vector<double> p = leaf_probs(e->P, n);
    return {std::move(rP), std::move(rQ), std::move(p), leaf_probs(e->Q, n)};
}

void require_nodes(const TapeEntry* e) { pairwise::require_nodes(e->P, e->Q); }

// Each matched pair (row_ind[k], col_ind[k]) addresses an entry of an n x m child-index matrix.
void require_matched(const std::vector<int>& rows, const std::vector<int>& cols, size_t m, size_t size) {
    require_consistent(rows.size() == cols.size());
    for (size_t k = 0; k < rows.size(); ++k)
        require_consistent(rows[k] >= 0 && cols[k] >= 0 && static_cast<size_t>(cols[k]) < m &&
                           static_cast<size_t>(rows[k]) < size / m);
}

// The child index of matched pair k.
size_t matched_child(const std::vector<size_t>& child_idx, const std::vector<int>& rows,
                     const std::vector<int>& cols, size_t m, size_t k) {
    return child_idx[static_cast<size_t>(rows[k]) * m + static_cast<size_t>(cols[k])];
}

}  // namespace

void exp_leaf_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<ExpLeaf*>(self);
    const LeafRows r = leaf_rows(ctx, e, e->n);
    for (size_t i = 0; i < e->n; ++i) {
        r.rP.data[i] += r.q[i] * adj;
        r.rQ.data[i] += r.p[i] * adj;
    }
}


void exp_sum_sum_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<ExpSumSum*>(self);
    const size_t n = e->n, m = e->m;
    require_nodes(e);
    require_consistent(fits(n, m, e->V.size()) && e->child_idx.size() == e->V.size() &&
                       e->theta.size() == n && e->phi.size() == m);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) push_adjoint(ctx, e->child_idx[i * m + j], (adj * e->theta[i]) * e->phi[j]);
    const engine::GradRow rP = engine::grad_row(ctx, engine::SUM_ROW, 0, e->P, n);
    for (size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < m; ++j) s = e->V[i * m + j] * e->phi[j] + s;
        rP.data[i] += s * adj;
    }
    const engine::GradRow rQ = engine::grad_row(ctx, engine::SUM_ROW, 1, e->Q, m);
    for (size_t j = 0; j < m; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s = e->V[i * m + j] * e->theta[i] + s;
        rQ.data[j] += s * adj;
    }
}


void exp_prod_prod_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<ExpProdProd*>(self);
    const size_t n = e->n, m = e->m;
    if (n == 0) return;
    require_consistent(e->child_vals.size() == n && fits(n, m, e->child_idx.size()));
    require_matched(e->row_ind, e->col_ind, m, e->child_idx.size());
    std::vector<double> prefix(n), suffix(n);
    prefix[0] = 1.0;
    for (size_t i = 1; i < n; ++i) prefix[i] = e->child_vals[i - 1] * prefix[i - 1];
    suffix[n - 1] = 1.0;
    for (size_t i = n - 1; i > 0; --i) suffix[i - 1] = e->child_vals[i] * suffix[i];
    for (size_t k = 0; k < e->row_ind.size(); ++k) {
        const size_t r = static_cast<size_t>(e->row_ind[k]);
        push_adjoint(ctx, matched_child(e->child_idx, e->row_ind, e->col_ind, m, k), (adj * prefix[r]) * suffix[r]);
    }
}

namespace {

// Entry t of the context's tape (borrowed), or null where there is none.
PyObject* tape_item(CoupleContext* ctx, size_t t) {
    if (t == NO_TAPE() || !PyList_Check(ctx->tape) || t >= static_cast<size_t>(PyList_GET_SIZE(ctx->tape)))
        return nullptr;
    return PyList_GET_ITEM(ctx->tape, t);
}

// The log-space entry at tape index t, or null: none there, or an entry of another class.
LogExpEntry* log_entry_at(CoupleContext* ctx, size_t t) {
    PyObject* e = tape_item(ctx, t);
    if (!e) return nullptr;
    for (PyTypeObject* type : {&ext::Class<LogExpLeaf>::type, &ext::Class<LogExpSumSum>::type,
                               &ext::Class<LogExpProdProd>::type})
        if (PyObject_TypeCheck(e, type)) return reinterpret_cast<LogExpEntry*>(e);
    return nullptr;
}

// Adds x (a log) into the z of the pair of child entry t.
void push_zero_adjoint(CoupleContext* ctx, size_t t, double x) {
    if (!(x > core::LOG_ZERO)) return;  // the common case: no lookup
    if (LogExpEntry* e = log_entry_at(ctx, t)) expectation::add_zero_adjoint(e->zero.log, x);
}

}  // namespace

void logexp_leaf_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<LogExpLeaf*>(self);
    const LeafRows r = leaf_rows(ctx, e, e->n);
    const expectation::Scale sc{adj, e->ell, e->zero.log};
    const double shift = sc.shift(), factor = sc.factor();
    for (size_t i = 0; i < e->n; ++i) {
        r.rP.data[i] += std::exp(core::safe_log(r.q[i]) - shift) * factor;
        r.rQ.data[i] += std::exp(core::safe_log(r.p[i]) - shift) * factor;
    }
}


void logexp_sum_sum_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<LogExpSumSum*>(self);
    const size_t n = e->n, m = e->m;
    const double ell = e->ell;
    require_nodes(e);
    require_consistent(fits(n, m, e->V.size()) && e->child_idx.size() == e->V.size() &&
                       e->log_theta.size() == n && e->log_phi.size() == m);
    const std::vector<double>&V = e->V, &lt = e->log_theta, &lp = e->log_phi;
    const expectation::Scale sc{adj, ell, e->zero.log};
    const double shift = sc.shift(), factor = sc.factor();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) {
            const size_t t = e->child_idx[i * m + j];
            push_adjoint(ctx, t, std::exp(((lt[i] + lp[j]) + V[i * m + j]) - shift) * factor);
            push_zero_adjoint(ctx, t, sc.to_zero_child(V[i * m + j], lt[i], lp[j]));
        }
    const engine::GradRow rP = engine::grad_row(ctx, engine::SUM_ROW, 0, e->P, n);
    for (size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < m; ++j) s = std::exp((V[i * m + j] + lp[j]) - shift) + s;
        rP.data[i] += s * factor;
    }
    const engine::GradRow rQ = engine::grad_row(ctx, engine::SUM_ROW, 1, e->Q, m);
    for (size_t j = 0; j < m; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s = std::exp((V[i * m + j] + lt[i]) - shift) + s;
        rQ.data[j] += s * factor;
    }
}

namespace {

// The log value the memo holds for the pair of tape entry t; false where none is known.
bool entry_value(CoupleContext* ctx, size_t t, double& value) {
    PyObject* item = tape_item(ctx, t);
    if (!item) return false;
    const Ref entry = Ref::borrow(item);
    ext::require_instance(entry.get(), bound.tape_entry_type);
    require_nodes(entry.as<TapeEntry>());
    return engine::memo_lookup(ctx, entry.as<TapeEntry>()->P, entry.as<TapeEntry>()->Q, value);
}

// A product of value 0 with a single factor of value 0 hands it z times the product of the
// others; with two or more, every factor's derivative is 0.
void logexp_zero_product(const LogExpProdProd* e, CoupleContext* ctx) {
    size_t zeros = 0, zero_child = 0;
    double rest = 0.0;
    for (size_t k = 0; k < e->row_ind.size(); ++k) {
        const size_t t = matched_child(e->child_idx, e->row_ind, e->col_ind, e->m, k);
        double value;
        if (!entry_value(ctx, t, value)) return;
        if (value <= core::LOG_ZERO) {
            ++zeros;
            zero_child = t;
        } else {
            rest = rest + value;
        }
    }
    if (zeros == 1) push_zero_adjoint(ctx, zero_child, e->zero.log + rest);
}

}  // namespace

void logexp_prod_prod_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<LogExpProdProd*>(self);
    require_matched(e->row_ind, e->col_ind, e->m, e->child_idx.size());
    for (size_t k = 0; k < e->row_ind.size(); ++k)
        push_adjoint(ctx, matched_child(e->child_idx, e->row_ind, e->col_ind, e->m, k), adj);
    if (adj == 0.0 && e->zero.log > core::LOG_ZERO) logexp_zero_product(e, ctx);
}

namespace {

// ---- object graph: the gradient driver -------------------------------------------------------

// (value, grads1, grads2) from a tape recorded for the root pair (P, Q).
PyObject* _run_pair(CoupleContext* ctx, PyObject* P, PyObject* Q, double value) {
    pairwise::sweep_from(ctx, engine::tape_index(ctx, P, Q));
    return grad::value_and_bundles(grad_bundle_type, value, ctx->sum_grads0, ctx->cat_grads0, ctx->sum_grads1,
                                   ctx->cat_grads1);
}

}  // namespace

template <class Context>
PyObject* object_query(PyObject* P, PyObject* Q, bool with_grad) {
    constexpr bool Log = std::is_same_v<Context, LogExpectationContext>;
    return pairwise::on_new_context<Context>([&](CoupleContext* ctx) {
        if (!with_grad) return check(PyFloat_FromDouble(couple_value<Log>(ctx, P, Q, 0, 1)));
        const pairwise::Recording recording(ctx);
        return _run_pair(ctx, P, Q, couple_value<Log>(ctx, P, Q, 0, 1));
    });
}

template PairContextVTable pair_table<false>();
template PairContextVTable pair_table<true>();
template PyObject* object_query<ExpectationContext>(PyObject*, PyObject*, bool);
template PyObject* object_query<LogExpectationContext>(PyObject*, PyObject*, bool);

}  // namespace morvo::expectation
