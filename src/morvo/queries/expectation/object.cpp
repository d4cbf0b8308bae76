// The object-graph path of morvo.queries.expectation: the memoised pair recursion (recording a
// tape entry per new pair when gradients are asked for), the entries' reverse rules, and the
// gradient driver.
#include "morvo/queries/expectation/internal.hpp"

#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/numpy.hpp"
#include "morvo/glue/node_ops.hpp"
#include "morvo/grad.hpp"
#include "morvo/queries/_engine_fields.hpp"
#include "morvo/queries/_operands.hpp"

#include <type_traits>
#include <vector>

namespace morvo::expectation {

namespace {

// ---- engine operations, through the context's table ------------------------------------------

bool memo_lookup(CoupleContext* ctx, PyObject* P, PyObject* Q, double& value) {
    const int found = ctx->vtab->memo_lookup(ctx, P, Q, &value);
    if (found < 0) throw PythonError{};
    return found == 1;
}

void memo_store(CoupleContext* ctx, PyObject* P, PyObject* Q, double value) {
    if (ctx->vtab->memo_store(ctx, P, Q, value) < 0) throw PythonError{};
}

size_t tape_index(CoupleContext* ctx, PyObject* P, PyObject* Q) {
    return ctx->vtab->tape_index(ctx, P, Q);
}

// A new entry of class T for the pair; its own fields are the caller's to set.
template <class T>
Ref new_entry(PyObject* P, PyObject* Q, int side_P, int side_Q) {
    Ref e = ext::Class<T>::make();
    auto* t = e.as<T>();
    t->side_P = side_P;
    t->side_Q = side_Q;
    ext::replace_field(t->P, Py_NewRef(P));
    ext::replace_field(t->Q, Py_NewRef(Q));
    return e;
}

void record_entry(CoupleContext* ctx, const Ref& e, PyObject* P, PyObject* Q) {
    if (ctx->vtab->record_entry(ctx, e.get(), P, Q) < 0) throw PythonError{};
}

// The node's gradient row on one side (zeros on first request; float64, n entries).
struct Row {
    Ref array;
    double* data;
};
Row grad_row(CoupleContext* ctx, bool sums, int side, PyObject* node, size_t n) {
    auto request = sums ? ctx->vtab->sum_grad_row : ctx->vtab->cat_grad_row;
    Ref array(check(request(ctx, side, node, n)));
    return {array, static_cast<double*>(PyArray_DATA(array.as<PyArrayObject>()))};
}

// Adds x into the adjoint of child entry t; entries may come from a pickle, so t is checked.
void push_adjoint(CoupleContext* ctx, size_t t, double x) {
    if (t == NO_TAPE()) return;
    if (t >= ctx->tape_adjoints.size())
        raise(PyExc_ValueError, "tape index %zu out of range for %zu entries", t, ctx->tape_adjoints.size());
    ctx->tape_adjoints[t] += x;
}

// ---- object graph: the pair recursion --------------------------------------------------------

CircuitNode* as_node(PyObject* o) { return reinterpret_cast<CircuitNode*>(o); }

int pair_kind(PyObject* node) { return queries::pair_kind(node_classes, node); }

[[noreturn]] void raise_cannot_couple(PyObject* P, PyObject* Q) {
    queries::raise_cannot_couple("expectation", P, Q);
}

void _check_leaf_compat(PyObject* P, PyObject* Q) {
    if (leaf_var(as_node(P)) != leaf_var(as_node(Q)))
        raise(PyExc_ValueError, "expectation incompatible: leaf nodes have different scopes");
    const size_t kp = num_states(as_node(P)), kq = num_states(as_node(Q));
    if (kp != kq)
        raise(PyExc_ValueError, "expectation incompatible: leaf nodes have different cardinalities (%zu vs %zu)",
              kp, kq);
}

std::vector<double> leaf_probs(PyObject* leaf, size_t n) {
    std::vector<double> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = leaf_prob(as_node(leaf), static_cast<int>(i));
    return p;
}

// Their logarithms (safe_log: log 0 is LOG_ZERO).
std::vector<double> logs_of(std::vector<double> v) {
    for (double& x : v) x = core::safe_log(x);
    return v;
}

std::vector<double> weights_of(PyObject* node, size_t n, bool log_space) {
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) {
        w[i] = weight(as_node(node), i);
        if (log_space) w[i] = core::safe_log(w[i]);
    }
    return w;
}

template <bool Log>
double couple_value(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q);

template <bool Log>
double _leaf(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    _check_leaf_compat(P, Q);
    const size_t n = num_states(as_node(P));
    const std::vector<double> p = leaf_probs(P, n), q = leaf_probs(Q, n);
    const double value =
        Log ? log_leaf_value(logs_of(p).data(), logs_of(q).data(), n) : leaf_value(p.data(), q.data(), n);
    if (!ctx->recording) return value;
    using Entry = std::conditional_t<Log, LogExpLeaf, ExpLeaf>;
    const Ref e = new_entry<Entry>(P, Q, side_P, side_Q);
    e.as<Entry>()->n = n;
    if constexpr (Log) e.as<Entry>()->ell = value;
    record_entry(ctx, e, P, Q);
    return value;
}

template <bool Log>
double _sum_sum(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const size_t n = num_children(as_node(P)), m = num_children(as_node(Q));
    const bool recording = ctx->recording;
    std::vector<Ref> q_children(m);
    for (size_t j = 0; j < m; ++j) q_children[j] = child(node_classes, as_node(Q), j);
    std::vector<double> V(n * m);
    std::vector<size_t> child_idx(recording ? n * m : 0);
    for (size_t i = 0; i < n; ++i) {
        const Ref c = child(node_classes, as_node(P), i);
        for (size_t j = 0; j < m; ++j) {
            PyObject* d = q_children[j].get();
            V[i * m + j] = couple_value<Log>(ctx, c.get(), d, side_P, side_Q);
            if (recording) child_idx[i * m + j] = tape_index(ctx, c.get(), d);
        }
    }
    std::vector<double> theta = weights_of(P, n, Log), phi = weights_of(Q, m, Log);
    const auto at = [&](size_t k) { return V[k]; };
    const double value = Log ? log_sum_value(theta.data(), phi.data(), n, m, at)
                             : sum_value(theta.data(), phi.data(), n, m, at);
    if (!recording) return value;
    using Entry = std::conditional_t<Log, LogExpSumSum, ExpSumSum>;
    const Ref e = new_entry<Entry>(P, Q, side_P, side_Q);
    auto* t = e.as<Entry>();
    t->n = n;
    t->m = m;
    t->V.swap(V);
    t->child_idx.swap(child_idx);
    if constexpr (Log) {
        t->log_theta.swap(theta);
        t->log_phi.swap(phi);
        t->ell = value;
    } else {
        t->theta.swap(theta);
        t->phi.swap(phi);
    }
    record_entry(ctx, e, P, Q);
    return value;
}

template <bool Log>
double _prod_prod(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const size_t n = num_children(as_node(P)), m = num_children(as_node(Q));
    std::vector<int> row_ind, col_ind;
    match_prod_children(reinterpret_cast<ProductNode*>(P), reinterpret_cast<ProductNode*>(Q), row_ind,
                        col_ind, label);
    throw_if_error();
    if (col_ind.size() != n) raise(PyExc_RuntimeError, "internal: product children matched incompletely");
    const bool recording = ctx->recording;
    std::vector<double> child_vals(n);
    std::vector<size_t> child_idx(recording ? n * m : 0, NO_TAPE());
    for (size_t i = 0; i < n; ++i) {
        const size_t j = static_cast<size_t>(col_ind[i]);
        const Ref c = child(node_classes, as_node(P), i), d = child(node_classes, as_node(Q), j);
        child_vals[i] = couple_value<Log>(ctx, c.get(), d.get(), side_P, side_Q);
        if (recording) child_idx[i * m + j] = tape_index(ctx, c.get(), d.get());
    }
    const double value = product_value<Log>(n, [&](size_t i) { return child_vals[i]; });
    if (!recording) return value;
    using Entry = std::conditional_t<Log, LogExpProdProd, ExpProdProd>;
    const Ref e = new_entry<Entry>(P, Q, side_P, side_Q);
    auto* t = e.as<Entry>();
    t->m = m;
    t->row_ind.swap(row_ind);
    t->col_ind.swap(col_ind);
    t->child_idx.swap(child_idx);
    if constexpr (!Log) {
        t->n = n;
        t->child_vals.swap(child_vals);
    }
    record_entry(ctx, e, P, Q);
    return value;
}

template <bool Log>
double couple_value(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    double value;
    if (memo_lookup(ctx, P, Q, value)) return value;
    ext::RecursionGuard depth(" while computing an expectation");
    const int kind = pair_kind(P);
    if (kind < 0 || kind != pair_kind(Q)) raise_cannot_couple(P, Q);
    value = kind == KIND_INPUT ? _leaf<Log>(ctx, P, Q, side_P, side_Q)
            : kind == KIND_SUM ? _sum_sum<Log>(ctx, P, Q, side_P, side_Q)
                               : _prod_prod<Log>(ctx, P, Q, side_P, side_Q);
    memo_store(ctx, P, Q, value);
    return value;
}

// The table entries: callers outside this module may hand in any objects, so the nodes (and, for
// a pair function, their kinds) are checked first. Kind -1: couple_value.
template <bool Log, int Kind>
double pair_op(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    for (PyObject* node : {P, Q}) ext::require_instance(node, node_classes.CircuitNode);
    if constexpr (Kind < 0) {
        return couple_value<Log>(ctx, P, Q, side_P, side_Q);
    } else {
        if (pair_kind(P) != Kind || pair_kind(Q) != Kind) raise_cannot_couple(P, Q);
        constexpr auto pair_fn = Kind == KIND_INPUT ? _leaf<Log> : Kind == KIND_SUM ? _sum_sum<Log> : _prod_prod<Log>;
        return pair_fn(ctx, P, Q, side_P, side_Q);
    }
}

}  // namespace

template <bool Log>
PairContextVTable pair_table() {
    PairContextVTable t;
    t.base = *couple_context_vtable;
    t.couple_value = ext::op<pair_op<Log, -1>>;
    t._leaf = ext::op<pair_op<Log, KIND_INPUT>>;
    t._sum_sum = ext::op<pair_op<Log, KIND_SUM>>;
    t._prod_prod = ext::op<pair_op<Log, KIND_PRODUCT>>;
    return t;
}

namespace {

// ---- object graph: reverse rules -------------------------------------------------------------

// Entries may come from a pickle: what a rule reads must match the entry's counts and nodes.
void require_consistent(bool ok) {
    if (!ok) raise(PyExc_ValueError, "inconsistent tape entry: its arrays do not match its counts or nodes");
}

bool fits(size_t n, size_t m, size_t size) { return (m == 0 || n <= size / m) && n * m == size; }

// The entry's two leaves, each with at least n states.
void require_leaves(const TapeEntry* e, size_t n) {
    for (PyObject* node : {e->P, e->Q}) {
        ext::require_instance(node, node_classes.FiniteDiscreteInputNode);
        require_consistent(n <= num_states(as_node(node)));
    }
}

void require_nodes(const TapeEntry* e) {
    for (PyObject* node : {e->P, e->Q}) ext::require_instance(node, node_classes.CircuitNode);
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
    require_leaves(e, e->n);
    const Row rP = grad_row(ctx, false, 0, e->P, e->n), rQ = grad_row(ctx, false, 1, e->Q, e->n);
    const std::vector<double> p = leaf_probs(e->P, e->n), q = leaf_probs(e->Q, e->n);
    leaf_grads(p.data(), q.data(), e->n, adj, rP.data, rQ.data);
}

void exp_sum_sum_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<ExpSumSum*>(self);
    const size_t n = e->n, m = e->m;
    require_nodes(e);
    require_consistent(fits(n, m, e->V.size()) && e->child_idx.size() == e->V.size() &&
                       e->theta.size() == n && e->phi.size() == m);
    const double *theta = e->theta.data(), *phi = e->phi.data();
    const auto V = [&](size_t k) { return e->V[k]; };
    sum_push(theta, phi, n, m, adj, [&](size_t k, double x) { push_adjoint(ctx, e->child_idx[k], x); });
    sum_grads0(phi, n, m, V, adj, grad_row(ctx, true, 0, e->P, n).data);
    sum_grads1(theta, n, m, V, adj, grad_row(ctx, true, 1, e->Q, m).data);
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
    require_leaves(e, e->n);
    const Row rP = grad_row(ctx, false, 0, e->P, e->n), rQ = grad_row(ctx, false, 1, e->Q, e->n);
    const std::vector<double> p = logs_of(leaf_probs(e->P, e->n)), q = logs_of(leaf_probs(e->Q, e->n));
    log_leaf_grads(p.data(), q.data(), e->n, Scale{adj, e->ell, e->zero.log}, rP.data, rQ.data);
}

void logexp_sum_sum_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<LogExpSumSum*>(self);
    const size_t n = e->n, m = e->m;
    require_nodes(e);
    require_consistent(fits(n, m, e->V.size()) && e->child_idx.size() == e->V.size() &&
                       e->log_theta.size() == n && e->log_phi.size() == m);
    const double *lt = e->log_theta.data(), *lp = e->log_phi.data();
    const auto V = [&](size_t k) { return e->V[k]; };
    const Scale sc{adj, e->ell, e->zero.log};
    log_sum_push(lt, lp, n, m, V, sc, [&](size_t k, double x, double z) {
        push_adjoint(ctx, e->child_idx[k], x);
        push_zero_adjoint(ctx, e->child_idx[k], z);
    });
    log_sum_grads0(lp, n, m, V, sc, grad_row(ctx, true, 0, e->P, n).data);
    log_sum_grads1(lt, n, m, V, sc, grad_row(ctx, true, 1, e->Q, m).data);
}

namespace {

// The log value the memo holds for the pair of tape entry t; false where none is known.
bool entry_value(CoupleContext* ctx, size_t t, double& value) {
    PyObject* item = tape_item(ctx, t);
    if (!item) return false;
    const Ref entry = Ref::borrow(item);
    ext::require_instance(entry.get(), tape_entry_type);
    require_nodes(entry.as<TapeEntry>());
    return memo_lookup(ctx, entry.as<TapeEntry>()->P, entry.as<TapeEntry>()->Q, value);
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

namespace {

// ---- object graph: the gradient driver -------------------------------------------------------

// (value, grads1, grads2) from a tape recorded for the root pair (P, Q).
PyObject* _run_pair(CoupleContext* ctx, PyObject* P, PyObject* Q, double value) {
    const size_t r = tape_index(ctx, P, Q);
    if (r == NO_TAPE() || r >= ctx->tape_adjoints.size())
        raise(PyExc_RuntimeError, "internal: root pair has no tape entry");
    ctx->tape_adjoints[r] = 1.0;
    if (ctx->vtab->run_backward(ctx) < 0) throw PythonError{};
    const Ref first = grad::new_bundle(grad_bundle_type, value, ctx->sum_grads0, ctx->cat_grads0);
    const Ref second = grad::new_bundle(grad_bundle_type, value, ctx->sum_grads1, ctx->cat_grads1);
    return check(Py_BuildValue("(dOO)", value, first.get(), second.get()));
}

// Switches recording on for its lifetime, and off again however the scope is left.
class Recording {
public:
    explicit Recording(CoupleContext* ctx) : ctx_(ctx) { ctx_->recording = true; }
    ~Recording() { ctx_->recording = false; }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

private:
    CoupleContext* ctx_;
};

}  // namespace

template <class Context>
PyObject* object_query(PyObject* circuit1, PyObject* circuit2, bool with_grad) {
    static const char* compiled_message =
        "expected a Circuit or CircuitNode for object-graph queries; use CompiledCircuit methods for the "
        "fast path";
    const Ref P = queries::unwrap_root(circuit1, compiled_circuit_type, node_classes.CircuitNode, compiled_message);
    const Ref Q = queries::unwrap_root(circuit2, compiled_circuit_type, node_classes.CircuitNode, compiled_message);
    const Ref ctx_ref = ext::Class<Context>::make();
    auto* ctx = ctx_ref.as<CoupleContext>();
    if (ctx->vtab->reset(ctx) < 0) throw PythonError{};
    const engine::Running running(ctx);
    if (!with_grad) {
        const double value = pair_ops(ctx).couple_value(ctx, P.get(), Q.get(), 0, 1);
        if (value == 0.0) throw_if_error();
        return check(PyFloat_FromDouble(value));
    }
    const Recording recording(ctx);
    const double value = pair_ops(ctx).couple_value(ctx, P.get(), Q.get(), 0, 1);
    if (value == 0.0) throw_if_error();
    return _run_pair(ctx, P.get(), Q.get(), value);
}

template PairContextVTable pair_table<false>();
template PairContextVTable pair_table<true>();
template PyObject* object_query<ExpectationContext>(PyObject*, PyObject*, bool);
template PyObject* object_query<LogExpectationContext>(PyObject*, PyObject*, bool);

}  // namespace morvo::expectation
