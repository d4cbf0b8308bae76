// The object-graph path of morvo.queries.expectation: the memoised pair recursion (recording a
// tape entry per new pair when gradients are asked for), the entries' reverse rules, and the
// gradient driver.
#include "morvo/queries/expectation/internal.hpp"

#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/glue/node_ops.hpp"
#include "morvo/grad.hpp"
#include "morvo/queries/pairwise.hpp"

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

// The logarithms of probabilities or weights (safe_log: log 0 is LOG_ZERO).
std::vector<double> logs_of(std::vector<double> v) {
    for (double& x : v) x = core::safe_log(x);
    return v;
}

// The weights of a sum node, as logs in log space.
template <bool Log>
std::vector<double> weights_in_space(PyObject* node, size_t n) {
    return Log ? logs_of(weights_of(node, n)) : weights_of(node, n);
}

template <bool Log>
double couple_value(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q);

template <bool Log>
double _leaf(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    _check_leaf_compat(P, Q);
    const size_t n = num_states(P);
    const std::vector<double> p = leaf_probs(P, n), q = leaf_probs(Q, n);
    const double value =
        Log ? log_leaf_value(logs_of(p).data(), logs_of(q).data(), n) : leaf_value(p.data(), q.data(), n);
    if (!ctx->recording) return value;
    using Entry = std::conditional_t<Log, LogExpLeaf, ExpLeaf>;
    pairwise::record<Entry>(ctx, P, Q, side_P, side_Q, [&](Entry& e) {
        e.n = n;
        if constexpr (Log) e.ell = value;
    });
    return value;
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
    const auto at = [&](size_t k) { return V[k]; };
    const double value = Log ? log_sum_value(theta.data(), phi.data(), n, m, at)
                             : sum_value(theta.data(), phi.data(), n, m, at);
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
    for (size_t i = 0; i < n; ++i) {
        const size_t j = static_cast<size_t>(col_ind[i]);
        const Ref c = child(node_classes, P, i), d = child(node_classes, Q, j);
        child_vals[i] = couple_value<Log>(ctx, c.get(), d.get(), side_P, side_Q);
        if (recording) child_idx[i * m + j] = engine::tape_index(ctx, c.get(), d.get());
    }
    const double value = product_value<Log>(n, [&](size_t i) { return child_vals[i]; });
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

// The reverse rules request their rows (dict lookups, which may run Python) before they take the
// rows' entries; their entry refuses to be restored meanwhile (pairwise::busy_backward).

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

// The weight rows of a sum entry's two nodes (n and m entries).
std::pair<engine::GradRow, engine::GradRow> sum_rows(CoupleContext* ctx, const TapeEntry* e, size_t n, size_t m) {
    engine::GradRow rP = engine::grad_row(ctx, engine::SUM_ROW, 0, e->P, n);
    return {std::move(rP), engine::grad_row(ctx, engine::SUM_ROW, 1, e->Q, m)};
}

// The counts (n, m) of a sum entry, its nodes and arrays checked against them: V and child_idx
// n x m, the weights of P n, those of Q m.
template <class Entry>
std::pair<size_t, size_t> sum_counts(const Entry* e, const std::vector<double>& wP,
                                     const std::vector<double>& wQ) {
    require_nodes(e);
    require_consistent(fits(e->n, e->m, e->V.size()) && e->child_idx.size() == e->V.size() &&
                       wP.size() == e->n && wQ.size() == e->m);
    return {e->n, e->m};
}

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
    const size_t n = e->n;
    const LeafRows r = leaf_rows(ctx, e, n);
    leaf_grads(r.p.data(), r.q.data(), n, adj, r.rP.data(), r.rQ.data());
}

void exp_sum_sum_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<ExpSumSum*>(self);
    const auto [n, m] = sum_counts(e, e->theta, e->phi);
    sum_push(e->theta.data(), e->phi.data(), n, m, adj,
             [&](size_t k, double x) { push_adjoint(ctx, e->child_idx[k], x); });
    const auto [rP, rQ] = sum_rows(ctx, e, n, m);
    const auto V = [&](size_t k) { return e->V[k]; };
    sum_grads0(e->phi.data(), n, m, V, adj, rP.data());
    sum_grads1(e->theta.data(), n, m, V, adj, rQ.data());
}

void exp_prod_prod_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<ExpProdProd*>(self);
    const size_t n = e->n, m = e->m;
    if (n == 0) return;
    require_consistent(e->child_vals.size() == n && fits(n, m, e->child_idx.size()));
    require_matched(e->row_ind, e->col_ind, m, e->child_idx.size());
    std::vector<double> prefix(n), suffix(n);
    other_factors(n, [&](size_t i) { return e->child_vals[i]; }, prefix.data(), suffix.data());
    for (size_t k = 0; k < e->row_ind.size(); ++k) {
        const size_t r = static_cast<size_t>(e->row_ind[k]);
        push_adjoint(ctx, matched_child(e->child_idx, e->row_ind, e->col_ind, m, k),
                     other_factors_times(adj, prefix.data(), suffix.data(), r));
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
    if (LogExpEntry* e = log_entry_at(ctx, t)) add_zero_adjoint(e->zero.log, x);
}

}  // namespace

void logexp_leaf_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<LogExpLeaf*>(self);
    const size_t n = e->n;
    const LeafRows r = leaf_rows(ctx, e, n);
    const std::vector<double> p = logs_of(r.p), q = logs_of(r.q);
    log_leaf_grads(p.data(), q.data(), n, Scale{adj, e->ell, e->zero.log}, r.rP.data(), r.rQ.data());
}

void logexp_sum_sum_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<LogExpSumSum*>(self);
    const auto [n, m] = sum_counts(e, e->log_theta, e->log_phi);
    const auto V = [&](size_t k) { return e->V[k]; };
    const Scale sc{adj, e->ell, e->zero.log};
    log_sum_push(e->log_theta.data(), e->log_phi.data(), n, m, V, sc, [&](size_t k, double x, double z) {
        push_adjoint(ctx, e->child_idx[k], x);
        push_zero_adjoint(ctx, e->child_idx[k], z);
    });
    const auto [rP, rQ] = sum_rows(ctx, e, n, m);
    log_sum_grads0(e->log_phi.data(), n, m, V, sc, rP.data());
    log_sum_grads1(e->log_theta.data(), n, m, V, sc, rQ.data());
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

// A product of value 0 hands its z on to a single factor of value 0 (see ZeroFactors); a factor
// whose value is not known stops it.
void logexp_zero_product(const LogExpProdProd* e, CoupleContext* ctx) {
    ZeroFactors zeros;
    for (size_t k = 0; k < e->row_ind.size(); ++k) {
        const size_t t = matched_child(e->child_idx, e->row_ind, e->col_ind, e->m, k);
        double value;
        if (!entry_value(ctx, t, value)) return;
        zeros.add(t, value);
    }
    if (zeros.single()) push_zero_adjoint(ctx, zeros.which, e->zero.log + zeros.rest);
}

}  // namespace

void logexp_prod_prod_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<LogExpProdProd*>(self);
    require_matched(e->row_ind, e->col_ind, e->m, e->child_idx.size());
    for (size_t k = 0; k < e->row_ind.size(); ++k)
        push_adjoint(ctx, matched_child(e->child_idx, e->row_ind, e->col_ind, e->m, k), adj);
    if (adj == 0.0 && e->zero.log > core::LOG_ZERO) logexp_zero_product(e, ctx);
}

template <class Context>
PyObject* object_query(PyObject* P, PyObject* Q, bool with_grad) {
    constexpr bool Log = std::is_same_v<Context, LogExpectationContext>;
    return pairwise::on_new_context<Context>([&](CoupleContext* ctx) {
        if (!with_grad) return check(PyFloat_FromDouble(couple_value<Log>(ctx, P, Q, 0, 1)));
        const double value = pairwise::record_and_sweep(ctx, P, Q, [&] { return couple_value<Log>(ctx, P, Q, 0, 1); });
        return grad::value_and_bundles(grad_bundle_type, value, ctx->sum_grads0, ctx->cat_grads0, ctx->sum_grads1,
                                       ctx->cat_grads1);
    });
}

template PairContextVTable pair_table<false>();
template PairContextVTable pair_table<true>();
template PyObject* object_query<ExpectationContext>(PyObject*, PyObject*, bool);
template PyObject* object_query<LogExpectationContext>(PyObject*, PyObject*, bool);

}  // namespace morvo::expectation
