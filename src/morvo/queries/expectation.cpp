// morvo.queries.expectation: E_Q[P(X)] = sum over x of P(x) Q(x) for two compatible circuits,
// and its logarithm, with exact gradients for both circuits.
//
// Object graph: ExpectationContext and LogExpectationContext extend the engine's CoupleContext
// with a memoised recursion over node pairs (the first node from circuit1, side 0); while
// recording, each new pair appends a tape entry whose `backward` the engine's reverse sweep
// runs. Compiled circuits: _FlatExpBase records a flat tape of plain ExpEntry records (sized for
// everything the sweeps write), then the sweeps of expectation_kernels.hpp run over it without
// the interpreter lock.
#define MORVO_NUMPY_IMPORT
#include "morvo/ext/numpy.hpp"

#include "morvo/_graph.hpp"
#include "morvo/core/spare.hpp"
#include "morvo/ext/args.hpp"
#include "morvo/ext/capi.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/grad.hpp"
#include "morvo/node_ops.hpp"
#include "morvo/queries/_engine.hpp"
#include "morvo/queries/_engine_fields.hpp"
#include "morvo/queries/expectation_kernels.hpp"
#include "morvo/queries/_operands.hpp"
#include "morvo/query_glue.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

// ---- the pickled form of the flat tape: one dict per record, its eleven fields in declaration
// order (arrays as lists) ------------------------------------------------------------------------

namespace morvo::expectation {

// Computes the expectation of two compatible circuits, or its logarithm, with gradients on
// request. The entry points check the operands and choose one of two paths. On the object graph a
// memoised recursion couples node pairs and records tape entries, whose backward rules then run in
// reverse from the root pair. On compiled circuits the pairs are first recorded as flat records,
// children before parents, and kernels then sweep them without the interpreter lock. Both paths
// reset their context before coupling. Module load must import the engine's classes before it
// builds the tables that extend them.
template <class T>
ext::Ref to_python(const std::vector<T>& pool, Span span) {
    return ext::to_python(std::vector<T>(pool.begin() + span.begin, pool.begin() + span.begin + span.size));
}

// The record needs its tape here: its five arrays are spans into the tape's shared pools, copied
// out so that each dict stands alone. The offsets are not written, and reading a pickle assigns
// new ones.
inline ext::Ref to_python(const ExpTape& t, const ExpEntry& e) {
    const std::pair<const char*, ext::Ref> items[] = {
        {"kind", ext::to_python(e.kind)},   {"pP", ext::to_python(e.pP)},
        {"pQ", ext::to_python(e.pQ)},       {"n", ext::to_python(e.n)},
        {"m", ext::to_python(e.m)},         {"ell", ext::to_python(e.ell)},
        {"V", to_python(t.V, e.V)},         {"child_idx", to_python(t.child_idx, e.child_idx)},
        {"row_ind", to_python(t.row_ind, e.row_ind)}, {"col_ind", to_python(t.col_ind, e.col_ind)},
        {"child_vals", to_python(t.child_vals, e.child_vals)}};
    ext::Ref dict(ext::check(PyDict_New()));
    // A conversion may hand back null with the error set, hence the test of value before it is
    // stored.
    for (const auto& [name, value] : items)
        if (!value || PyDict_SetItemString(dict.get(), name, value.get()) < 0) throw ext::PythonError{};
    return dict;
}

inline ext::Ref to_python(const ExpTape& t) {
    ext::Ref list(ext::check(PyList_New(static_cast<Py_ssize_t>(t.records.size()))));
    // PyList_SET_ITEM takes over the reference, which is why the Ref is released into it. If a
    // conversion throws halfway, the slots not yet filled are null, which the list's deallocation
    // copes with.
    for (size_t r = 0; r < t.records.size(); ++r)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), to_python(t, t.records[r]).release());
    return list;
}

// The value under `name`; a missing key is the ValueError of a struct attribute not given.
template <class T>
void from_record(PyObject* record, const char* name, T& out) {
    ext::Ref value(PyMapping_GetItemString(record, name));
    if (!value) {
        // Only a KeyError becomes the missing-field message; another error raised by the mapping's
        // own lookup passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw ext::PythonError{};
        ext::raise(PyExc_ValueError, "No value specified for struct attribute '%s'", name);
    }
    ext::from_python(value.get(), out);
}

// An array of the record, appended to its pool.
template <class T>
void from_record(PyObject* record, const char* name, std::vector<T>& pool, Span& out) {
    // Read into a vector of its own first, so a value that fails to convert leaves the pool and
    // the span as they were.
    std::vector<T> values;
    from_record(record, name, values);
    // Taken before the insert, while pool.size() is still the offset of the first new value. With
    // 5 values in the pool and 3 read, the span is {5, 3}.
    out = {pool.size(), values.size()};
    pool.insert(pool.end(), values.begin(), values.end());
}

inline void append_record(PyObject* o, ExpTape& t) {
    if (!PyMapping_Check(o))
        ext::raise(PyExc_TypeError, "Expected %s, got %.200s", "a mapping", Py_TYPE(o)->tp_name);
    ExpEntry e;
    from_record(o, "kind", e.kind);
    from_record(o, "pP", e.pP);
    from_record(o, "pQ", e.pQ);
    from_record(o, "n", e.n);
    from_record(o, "m", e.m);
    from_record(o, "ell", e.ell);
    from_record(o, "V", t.V, e.V);
    from_record(o, "child_idx", t.child_idx, e.child_idx);
    from_record(o, "row_ind", t.row_ind, e.row_ind);
    from_record(o, "col_ind", t.col_ind, e.col_ind);
    from_record(o, "child_vals", t.child_vals, e.child_vals);
    t.records.push_back(e);
}

// Sequences are walked as a tuple of their own, as every list field is.
inline void from_python(PyObject* o, ExpTape& out) {
    const ext::Ref items = ext::sequence_items(o, "expected a sequence");
    // Built in a tape of its own and moved over at the end, so a bad record halfway through leaves
    // the caller's tape unchanged.
    ExpTape t;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) append_record(PyTuple_GET_ITEM(items.get(), i), t);
    out = std::move(t);
}

}  // namespace morvo::expectation

namespace morvo {
namespace {

using expectation::ExpEntry;
using ext::check;
using ext::PythonError;
using ext::raise;
using ext::Ref;
using ext::throw_if_error;

// ---- classes and functions bound at load -----------------------------------------------------

ext::ModuleGuard guard{"expectation"};
NodeClasses node_classes;
PyTypeObject* compiled_circuit_type;
PyTypeObject* grad_bundle_type;
PyTypeObject* couple_context_type;
// The engine's own table. Each context table of this module starts with a copy of it, so that
// operations such as record_entry and run_backward work on these contexts too.
CoupleContextVTable* couple_context_vtable;
PyTypeObject* tape_entry_type;
TapeEntryVTable* tape_entry_vtable;
size_t* no_tape_idx;
// Called across a module boundary, the matchers report failure as a pending exception; each call
// is followed by throw_if_error.
engine::match_prod_children_fn* match_prod_children;
graph::match_prod_children_flat_fn* match_prod_children_flat;
PyObject* label;  // "expectation", the matchers' label

// Read through the engine's exported variable, so it is the same value that the engine's
// tape_index returns for a pair without an entry. Usable once bind_natives has set the pointer.
size_t NO_TAPE() { return *no_tape_idx; }

// ---- classes ---------------------------------------------------------------------------------

struct ExpLeaf : TapeEntry {
    // The number of states, which is also the length of the gradient rows of both leaves.
    size_t n;
};
// A sum node P with n children coupled with a sum node Q with m. V and child_idx are n x m
// matrices in row-major order: slot i * m + j holds the value and the tape index of child i of P
// with child j of Q. theta and phi are the weights of P and Q as they were when the pair was
// computed, so the reverse rule does not read the nodes' weights again.
struct ExpSumSum : TapeEntry {
    size_t n, m;
    std::vector<double> V, theta, phi;
    std::vector<size_t> child_idx;
};
// child_vals[i] is the value of child i of P with its matched partner. child_idx is an n x m
// matrix as for sums, but the slots of children that were not matched hold NO_TAPE.
struct ExpProdProd : TapeEntry {
    size_t n, m;
    std::vector<double> child_vals;
    std::vector<int> row_ind, col_ind;
    std::vector<size_t> child_idx;
};
// ell is the pair's log value. It is kept because the reverse rule divides by the linear value,
// done as a subtraction of ell inside the exponent.
struct LogExpLeaf : TapeEntry {
    size_t n;
    double ell;
};
// V, both weight arrays and ell are logs here, while the adjoints the entry receives and passes on
// are derivatives of the root's log value.
struct LogExpSumSum : TapeEntry {
    size_t n, m;
    std::vector<double> V, log_theta, log_phi;
    std::vector<size_t> child_idx;
    double ell;
};
// No child values are kept: the log of a product is a sum, so the reverse rule does not need them.
struct LogExpProdProd : TapeEntry {
    size_t m;
    std::vector<int> row_ind, col_ind;
    std::vector<size_t> child_idx;
};

// The two contexts add no fields to CoupleContext. What sets them apart is the table each class is
// readied with, linear for the first and logarithmic for the second.
struct ExpectationContext : CoupleContext {};
struct LogExpectationContext : CoupleContext {};

// The pair operations after the engine's eight: each returns the pair's value (a log value in
// log space), 0.0 with an exception set on failure.
using PairOp = double (*)(CoupleContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
// base must stay the first member: a context declares its vtab as a CoupleContextVTable pointer,
// and pair_ops reads this larger table at the same address.
struct PairContextVTable {
    CoupleContextVTable base;
    PairOp couple_value;
    PairOp _leaf;
    PairOp _sum_sum;
    PairOp _prod_prod;
};

// The flat path keeps its records in etape, not in the inherited tape list. It does use the
// inherited tape_adjoints, where adjoint i belongs to record i of etape.
struct FlatExpBase : CoupleContext {
    PyObject* g0;  // CompiledCircuit or None
    PyObject* g1;
    core::PairMap flat_pair_to_tape;
    expectation::ExpTape etape;
    std::vector<double> tape_vals;
    std::vector<double> cat0, cat1;  // indexed like `probs` of g0, g1
    std::vector<double> sum0, sum1;  // indexed like `children` (edges) of g0, g1
    bool log_space;
};
struct FlatExpectationContext : FlatExpBase {};
struct FlatLogExpectationContext : FlatExpBase {};

// Starts with the engine's operations for the same reason as PairContextVTable, so the inherited
// calls through vtab find their functions in place.
struct FlatExpBaseVTable {
    CoupleContextVTable base;
    void (*_reset_flat)(FlatExpBase* self);
    size_t (*_record_pair)(FlatExpBase* self, size_t p, size_t q);  // 0 with an exception set
    double (*_solve_flat)(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1, bool log_space);
    PyObject* (*_solve_with_grad_flat)(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1,
                                       bool log_space);
    PyObject* (*_materialize)(FlatExpBase* self, double value);
    PyObject* (*_grads_for)(FlatExpBase* self, CompiledCircuit* g, const std::vector<double>& grads,
                            bool sums);
};
// The two solving classes add these operations. An instance of the bare base class has just the
// FlatExpBaseVTable part, so code that may be handed one has to stay within flat_ops(self).base.
struct FlatSolveVTable {
    FlatExpBaseVTable base;
    double (*solve_value)(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1);
    PyObject* (*solve_with_grad)(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1);
};

// Precondition: ctx is an ExpectationContext or a LogExpectationContext. A flat context also
// begins with the engine's operations but has different ones after them, so this cast would pick
// the wrong functions.
PairContextVTable& pair_ops(CoupleContext* ctx) {
    return *reinterpret_cast<PairContextVTable*>(ctx->vtab);
}
FlatSolveVTable& flat_ops(FlatExpBase* ctx) { return *reinterpret_cast<FlatSolveVTable*>(ctx->vtab); }

// ---- engine operations, through the context's table ------------------------------------------

bool memo_lookup(CoupleContext* ctx, PyObject* P, PyObject* Q, double& value) {
    // The table reports failure by its return value. Turning it into a C++ exception lets the
    // references held along the recursion be released as it unwinds.
    const int found = ctx->vtab->memo_lookup(ctx, P, Q, &value);
    if (found < 0) throw PythonError{};
    return found == 1;
}

void memo_store(CoupleContext* ctx, PyObject* P, PyObject* Q, double value) {
    if (ctx->vtab->memo_store(ctx, P, Q, value) < 0) throw PythonError{};
}

// Gives NO_TAPE() for a pair that was not recorded; the callers store that in their child index
// arrays as it is.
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
    // The entry takes its own references to the nodes, so they are still there when the reverse
    // sweep reads them, after the recursion has dropped its temporaries.
    ext::replace_field(t->P, Py_NewRef(P));
    ext::replace_field(t->Q, Py_NewRef(Q));
    return e;
}

void record_entry(CoupleContext* ctx, const Ref& e, PyObject* P, PyObject* Q) {
    // The engine appends the entry to the tape list, which takes a reference of its own, so the
    // caller may let go of e afterwards.
    if (ctx->vtab->record_entry(ctx, e.get(), P, Q) < 0) throw PythonError{};
}

// The node's gradient row on one side (zeros on first request; float64, n entries).
struct Row {
    // Keeps the array alive while data points into it.
    Ref array;
    double* data;
};
// The engine finds or makes the array under the node's id, in the dict of that side for sum
// weights or for leaf probabilities. A node reached through several pairs gets the same array each
// time, which is why the reverse rules add into it and do not assign.
Row grad_row(CoupleContext* ctx, bool sums, int side, PyObject* node, size_t n) {
    auto request = sums ? ctx->vtab->sum_grad_row : ctx->vtab->cat_grad_row;
    Ref array(check(request(ctx, side, node, n)));
    return {array, static_cast<double*>(PyArray_DATA(array.as<PyArrayObject>()))};
}

// Adds x into the adjoint of child entry t; entries may come from a pickle, so t is checked.
void push_adjoint(CoupleContext* ctx, size_t t, double x) {
    // NO_TAPE is the largest size_t, so it has to be let through before the range check, which
    // would otherwise refuse it.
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

// Two leaves couple when they hold the same variable with the same number of states. The sum over
// states depends on it: index i has to address a state on both sides.
void _check_leaf_compat(PyObject* P, PyObject* Q) {
    if (leaf_var(as_node(P)) != leaf_var(as_node(Q)))
        raise(PyExc_ValueError, "expectation incompatible: leaf nodes have different scopes");
    const size_t kp = num_states(as_node(P)), kq = num_states(as_node(Q));
    if (kp != kq)
        raise(PyExc_ValueError, "expectation incompatible: leaf nodes have different cardinalities (%zu vs %zu)",
              kp, kq);
}

// The leaf is asked for the probability of each state from 0 to n - 1. The leaf gradients are
// therefore with respect to these probabilities, not to the parameters a leaf may derive them
// from.
std::vector<double> leaf_probs(PyObject* leaf, size_t n) {
    std::vector<double> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = leaf_prob(as_node(leaf), static_cast<int>(i));
    return p;
}

std::vector<double> weights_of(PyObject* node, size_t n, bool log_space) {
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) {
        w[i] = weight(as_node(node), i);
        // A weight may be zero, hence safe_log and not a plain logarithm.
        if (log_space) w[i] = core::safe_log(w[i]);
    }
    return w;
}

// Declared ahead because the sum and product steps call back into it for their child pairs.
template <bool Log>
double couple_value(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q);

// The value is the sum over states of p_i * q_i, or its logarithm. For p = (0.3, 0.7) and q =
// (0.6, 0.4) the linear value is 0.18 + 0.28 = 0.46.
template <bool Log>
double _leaf(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    _check_leaf_compat(P, Q);
    const size_t n = num_states(as_node(P));
    const std::vector<double> p = leaf_probs(P, n), q = leaf_probs(Q, n);
    double value = 0.0;
    if constexpr (Log) {
        // log_sum_exp is given a callable that passes each term to f, so no array of terms is
        // built here.
        value = expectation::log_sum_exp([&](auto&& f) {
            for (size_t i = 0; i < n; ++i) f(core::safe_log(q[i]) + core::safe_log(p[i]));
        });
    } else {
        for (size_t i = 0; i < n; ++i) value = q[i] * p[i] + value;
    }
    // Without recording the value is the whole result; couple_value puts it in the memo either
    // way.
    if (!ctx->recording) return value;
    using Entry = std::conditional_t<Log, LogExpLeaf, ExpLeaf>;
    const Ref e = new_entry<Entry>(P, Q, side_P, side_Q);
    e.as<Entry>()->n = n;
    if constexpr (Log) e.as<Entry>()->ell = value;
    record_entry(ctx, e, P, Q);
    return value;
}

// Couples every child of P with every child of Q and weights each value by both edges: the sum
// over i and j of theta_i * phi_j * V_ij. With theta = (0.4, 0.6), phi = (1) and V = (0.5, 0.25)
// this is 0.2 + 0.15 = 0.35. In linear space a side without children gives 0.
template <bool Log>
double _sum_sum(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const size_t n = num_children(as_node(P)), m = num_children(as_node(Q));
    // Read once, so the size of child_idx and the writes into it cannot disagree, whatever happens
    // to the context during the recursion.
    const bool recording = ctx->recording;
    // Q's children are fetched once and held, since the inner loop goes over them n times.
    std::vector<Ref> q_children(m);
    for (size_t j = 0; j < m; ++j) q_children[j] = child(node_classes, as_node(Q), j);
    std::vector<double> V(n * m);
    std::vector<size_t> child_idx(recording ? n * m : 0);
    for (size_t i = 0; i < n; ++i) {
        const Ref c = child(node_classes, as_node(P), i);
        for (size_t j = 0; j < m; ++j) {
            PyObject* d = q_children[j].get();
            V[i * m + j] = couple_value<Log>(ctx, c.get(), d, side_P, side_Q);
            // The child pair has to be coupled first, as that is what records it. A pair met
            // before comes from the memo and gives the index it already has, so a shared child
            // pair has one entry whose adjoint gathers the contributions of the parents that name
            // it.
            if (recording) child_idx[i * m + j] = tape_index(ctx, c.get(), d);
        }
    }
    std::vector<double> theta = weights_of(P, n, Log), phi = weights_of(Q, m, Log);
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
    const Ref e = new_entry<Entry>(P, Q, side_P, side_Q);
    auto* t = e.as<Entry>();
    t->n = n;
    t->m = m;
    // Swapped into the entry and not copied: the matrices hold n * m elements and are not needed
    // here any more, the value having been computed above.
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
    // Recorded after its child pairs, so a child's entry has a lower index than its parent's. The
    // sweep from last to first relies on this: a pair's adjoint is complete by the time its own
    // rule runs.
    record_entry(ctx, e, P, Q);
    return value;
}

// Pairs the children by scope and multiplies the coupled values, or adds them in log space. The
// sum over x splits into these factors because the children of a product do not share variables,
// which the matcher insists on. Matched values 0.5 and 0.4 give 0.2; two products without children
// give 1, or 0 in log space.
template <bool Log>
double _prod_prod(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const size_t n = num_children(as_node(P)), m = num_children(as_node(Q));
    std::vector<int> row_ind, col_ind;
    match_prod_children(reinterpret_cast<ProductNode*>(P), reinterpret_cast<ProductNode*>(Q), row_ind,
                        col_ind, label);
    // The matcher returns nothing, so a refusal, such as children whose scopes do not pair, shows
    // in the pending exception alone.
    throw_if_error();
    // The loop below reads col_ind[i] for each of P's n children, so the length is settled first.
    if (col_ind.size() != n) raise(PyExc_RuntimeError, "internal: product children matched incompletely");
    const bool recording = ctx->recording;
    std::vector<double> child_vals(n);
    // The matrix starts as NO_TAPE and the loop fills the matched slots. For two children that
    // cross over, col_ind = (1, 0) with m = 2, slots 1 and 2 get an index while slots 0 and 3 keep
    // NO_TAPE.
    std::vector<size_t> child_idx(recording ? n * m : 0, NO_TAPE());
    double value = Log ? 0.0 : 1.0;
    for (size_t i = 0; i < n; ++i) {
        const size_t j = static_cast<size_t>(col_ind[i]);
        const Ref c = child(node_classes, as_node(P), i), d = child(node_classes, as_node(Q), j);
        const double v = couple_value<Log>(ctx, c.get(), d.get(), side_P, side_Q);
        child_vals[i] = v;
        value = Log ? v + value : v * value;
        if (recording) child_idx[i * m + j] = tape_index(ctx, c.get(), d.get());
    }
    if (!recording) return value;
    using Entry = std::conditional_t<Log, LogExpProdProd, ExpProdProd>;
    const Ref e = new_entry<Entry>(P, Q, side_P, side_Q);
    auto* t = e.as<Entry>();
    t->m = m;
    t->row_ind.swap(row_ind);
    t->col_ind.swap(col_ind);
    t->child_idx.swap(child_idx);
    // The linear rule multiplies the values of the other children to get a derivative; the log
    // rule has no use for them, and its entry has no such field.
    if constexpr (!Log) {
        t->n = n;
        t->child_vals.swap(child_vals);
    }
    record_entry(ctx, e, P, Q);
    return value;
}

// Here the recursion branches by kind and values enter the memo. Each pair is computed once, so a
// circuit with shared nodes costs one step per distinct pair and not one per path to it.
template <bool Log>
double couple_value(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    double value;
    if (memo_lookup(ctx, P, Q, value)) return value;
    // The guard lives until the pair is done, so the levels of nested pairs add up. A memo hit
    // returns before taking one.
    ext::RecursionGuard depth(" while computing an expectation");
    const int kind = pair_kind(P);
    // pair_kind gives -1 for a node whose class does not answer its kind's operations. Testing P
    // for that and then Q for equality covers both nodes and also refuses a sum met with a
    // product.
    if (kind < 0 || kind != pair_kind(Q)) raise_cannot_couple(P, Q);
    value = kind == KIND_INPUT ? _leaf<Log>(ctx, P, Q, side_P, side_Q)
            : kind == KIND_SUM ? _sum_sum<Log>(ctx, P, Q, side_P, side_Q)
                               : _prod_prod<Log>(ctx, P, Q, side_P, side_Q);
    // Stored after the pair is complete, so a failure further down leaves no value in the memo for
    // it.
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
        // Two nodes that agree with each other but not with Kind are refused as well, because the
        // step function reads them as nodes of that kind.
        if (pair_kind(P) != Kind || pair_kind(Q) != Kind) raise_cannot_couple(P, Q);
        constexpr auto pair_fn = Kind == KIND_INPUT ? _leaf<Log> : Kind == KIND_SUM ? _sum_sum<Log> : _prod_prod<Log>;
        return pair_fn(ctx, P, Q, side_P, side_Q);
    }
}

// Has to run after couple_context_vtable is imported, because the engine's operations are copied
// by value. ext::op wraps the throwing functions into the form the table needs, where a failure is
// a return value with the Python exception set.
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

// ---- object graph: reverse rules -------------------------------------------------------------

// Entries may come from a pickle: what a rule reads must match the entry's counts and nodes.
void require_consistent(bool ok) {
    if (!ok) raise(PyExc_ValueError, "inconsistent tape entry: its arrays do not match its counts or nodes");
}

// Whether size is exactly n * m, tested without overflow: the division bounds n first, so the
// product is formed when it is at most size. For 12 slots, n = 3 with m = 4 passes (3 <= 12 / 4
// and 3 * 4 = 12), while n = 5 fails at the division. With m = 0, size has to be 0.
bool fits(size_t n, size_t m, size_t size) { return (m == 0 || n <= size / m) && n * m == size; }

// The entry's two leaves, each with at least n states.
void require_leaves(const TapeEntry* e, size_t n) {
    for (PyObject* node : {e->P, e->Q}) {
        ext::require_instance(node, node_classes.FiniteDiscreteInputNode);
        require_consistent(n <= num_states(as_node(node)));
    }
}

// grad_row reads the id of the node it is given, so P and Q must be circuit nodes before a rule
// asks for their rows.
void require_nodes(const TapeEntry* e) {
    for (PyObject* node : {e->P, e->Q}) ext::require_instance(node, node_classes.CircuitNode);
}

// Each matched pair (row_ind[k], col_ind[k]) addresses an entry of an n x m child-index matrix.
void require_matched(const std::vector<int>& rows, const std::vector<int>& cols, size_t m, size_t size) {
    require_consistent(rows.size() == cols.size());
    // The order of the tests matters. Negative values are ruled out before the casts to size_t,
    // and cols[k] < m fails for m = 0 before the division by m is reached.
    for (size_t k = 0; k < rows.size(); ++k)
        require_consistent(rows[k] >= 0 && cols[k] >= 0 && static_cast<size_t>(cols[k]) < m &&
                           static_cast<size_t>(rows[k]) < size / m);
}

// The child index of matched pair k.
size_t matched_child(const std::vector<size_t>& child_idx, const std::vector<int>& rows,
                     const std::vector<int>& cols, size_t m, size_t k) {
    // The same row-major layout as in the sum entries: the matched pair (1, 0) with m = 2 is slot
    // 2.
    return child_idx[static_cast<size_t>(rows[k]) * m + static_cast<size_t>(cols[k])];
}

// The value is the sum of p_i * q_i, so its derivative by p_i is q_i and the other way round, each
// times the adjoint. With q = (0.6, 0.4) and adj = 0.5, P's row gains (0.3, 0.2). The rows come
// from separate dicts per side, so a node that is part of both circuits has a gradient for each
// role.
void exp_leaf_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<ExpLeaf*>(self);
    require_leaves(e, e->n);
    const Row rP = grad_row(ctx, false, 0, e->P, e->n), rQ = grad_row(ctx, false, 1, e->Q, e->n);
    const std::vector<double> p = leaf_probs(e->P, e->n), q = leaf_probs(e->Q, e->n);
    for (size_t i = 0; i < e->n; ++i) {
        rP.data[i] += q[i] * adj;
        rQ.data[i] += p[i] * adj;
    }
}

// The value is the sum of theta_i * phi_j * V_ij. Its derivative by V_ij goes to the child pair's
// adjoint, by theta_i to P's row and by phi_j to Q's row. For theta = (0.4, 0.6), phi = (1), V =
// (0.5, 0.25) and adj = 1, the child pairs gain 0.4 and 0.6, P's row gains (0.5, 0.25) and Q's row
// 0.35.
void exp_sum_sum_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<ExpSumSum*>(self);
    const size_t n = e->n, m = e->m;
    require_nodes(e);
    // The sizes are all tested before the first push, so an entry refused here has changed no
    // adjoint.
    require_consistent(fits(n, m, e->V.size()) && e->child_idx.size() == e->V.size() &&
                       e->theta.size() == n && e->phi.size() == m);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) push_adjoint(ctx, e->child_idx[i * m + j], (adj * e->theta[i]) * e->phi[j]);
    const Row rP = grad_row(ctx, true, 0, e->P, n);
    for (size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < m; ++j) s = e->V[i * m + j] * e->phi[j] + s;
        rP.data[i] += s * adj;
    }
    const Row rQ = grad_row(ctx, true, 1, e->Q, m);
    for (size_t j = 0; j < m; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s = e->V[i * m + j] * e->theta[i] + s;
        rQ.data[j] += s * adj;
    }
}

// The derivative by one child value is the product of the others, taken as the product before it
// times the product after it. Dividing the whole product by the child's value would fail where
// that value is 0. For values (2, 0, 5) prefix is (1, 2, 0) and suffix is (0, 5, 1), so with adj =
// 1 the children gain 0, 10 and 0.
void exp_prod_prod_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<ExpProdProd*>(self);
    const size_t n = e->n, m = e->m;
    // Without children there is nothing to push, and the writes to prefix[0] and suffix[n - 1]
    // would fall outside empty vectors.
    if (n == 0) return;
    require_consistent(e->child_vals.size() == n && fits(n, m, e->child_idx.size()));
    require_matched(e->row_ind, e->col_ind, m, e->child_idx.size());
    std::vector<double> prefix(n), suffix(n);
    prefix[0] = 1.0;
    for (size_t i = 1; i < n; ++i) prefix[i] = e->child_vals[i - 1] * prefix[i - 1];
    suffix[n - 1] = 1.0;
    for (size_t i = n - 1; i > 0; --i) suffix[i - 1] = e->child_vals[i] * suffix[i];
    for (size_t k = 0; k < e->row_ind.size(); ++k) {
        // child_vals was filled by the child's position in P, so prefix and suffix are read at
        // that row and not at k.
        const size_t r = static_cast<size_t>(e->row_ind[k]);
        push_adjoint(ctx, matched_child(e->child_idx, e->row_ind, e->col_ind, m, k), (adj * prefix[r]) * suffix[r]);
    }
}

// The derivative of log(sum of p_i * q_i) by p_i is q_i divided by the sum, formed as exp(log q_i
// - ell). The rows are thus with respect to the probabilities themselves, not their logs. With p =
// (0.3, 0.7) and q = (0.6, 0.4) the sum is 0.46, and P's row gains about 1.304 and 0.870 per unit
// of adjoint.
void logexp_leaf_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<LogExpLeaf*>(self);
    require_leaves(e, e->n);
    const Row rP = grad_row(ctx, false, 0, e->P, e->n), rQ = grad_row(ctx, false, 1, e->Q, e->n);
    const std::vector<double> p = leaf_probs(e->P, e->n), q = leaf_probs(e->Q, e->n);
    for (size_t i = 0; i < e->n; ++i) {
        rP.data[i] += std::exp(core::safe_log(q[i]) - e->ell) * adj;
        rQ.data[i] += std::exp(core::safe_log(p[i]) - e->ell) * adj;
    }
}

// Each child pair receives its share of the sum, exp(log theta_i + log phi_j + V_ij - ell): terms
// of 0.2 and 0.15 in a sum of 0.35 give about 0.571 and 0.429. The rows hold derivatives by the
// linear weights, so a weight's own log is left out of the exponent there: theta_i gets the sum
// over j of exp(V_ij + log phi_j - ell).
void logexp_sum_sum_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<LogExpSumSum*>(self);
    const size_t n = e->n, m = e->m;
    const double ell = e->ell;
    require_nodes(e);
    require_consistent(fits(n, m, e->V.size()) && e->child_idx.size() == e->V.size() &&
                       e->log_theta.size() == n && e->log_phi.size() == m);
    const std::vector<double>&V = e->V, &lt = e->log_theta, &lp = e->log_phi;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j)
            push_adjoint(ctx, e->child_idx[i * m + j], std::exp(((lt[i] + lp[j]) + V[i * m + j]) - ell) * adj);
    const Row rP = grad_row(ctx, true, 0, e->P, n);
    for (size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < m; ++j) s = std::exp((V[i * m + j] + lp[j]) - ell) + s;
        rP.data[i] += s * adj;
    }
    const Row rQ = grad_row(ctx, true, 1, e->Q, m);
    for (size_t j = 0; j < m; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s = std::exp((V[i * m + j] + lt[i]) - ell) + s;
        rQ.data[j] += s * adj;
    }
}

// A matched child's log value enters the pair's by plain addition, whose derivative is 1, so the
// adjoint is passed on as it is. Slots outside the matching are not visited.
void logexp_prod_prod_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<LogExpProdProd*>(self);
    require_matched(e->row_ind, e->col_ind, e->m, e->child_idx.size());
    for (size_t k = 0; k < e->row_ind.size(); ++k)
        push_adjoint(ctx, matched_child(e->child_idx, e->row_ind, e->col_ind, e->m, k), adj);
}

// ---- object graph: the gradient driver -------------------------------------------------------

// (value, grads1, grads2) from a tape recorded for the root pair (P, Q).
PyObject* _run_pair(CoupleContext* ctx, PyObject* P, PyObject* Q, double value) {
    const size_t r = tape_index(ctx, P, Q);
    if (r == NO_TAPE() || r >= ctx->tape_adjoints.size())
        raise(PyExc_RuntimeError, "internal: root pair has no tape entry");
    // The derivative of the result by itself. The other adjoints start at 0.0, set when their
    // entries were recorded, so after the sweep each holds the derivative of the result by that
    // pair's value.
    ctx->tape_adjoints[r] = 1.0;
    if (ctx->vtab->run_backward(ctx) < 0) throw PythonError{};
    // Side 0 belongs to circuit1 and side 1 to circuit2. When both arguments are the same circuit
    // the two gradients still stay apart, each taken with the other operand held constant.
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

// Each query runs on a context of its own, so no memo or tape carries over from one to the next. P
// and Q hold the roots for the whole call; the memo keeps plain pointers to nodes and compares
// them by identity.
template <class Context>
PyObject* object_query(PyObject* circuit1, PyObject* circuit2, bool with_grad) {
    static const char* compiled_message =
        "expected a Circuit or CircuitNode for object-graph queries; use CompiledCircuit methods for the "
        "fast path";
    const Ref P = queries::unwrap_root(circuit1, compiled_circuit_type, node_classes.CircuitNode, compiled_message);
    const Ref Q = queries::unwrap_root(circuit2, compiled_circuit_type, node_classes.CircuitNode, compiled_message);
    const Ref ctx_ref = ext::Class<Context>::make();
    auto* ctx = ctx_ref.as<CoupleContext>();
    // The reverse rules need gradient dicts to put their rows in, and the engine refuses a row
    // while they are not set; reset supplies empty ones.
    if (ctx->vtab->reset(ctx) < 0) throw PythonError{};
    if (!with_grad) {
        const double value = pair_ops(ctx).couple_value(ctx, P.get(), Q.get(), 0, 1);
        // 0.0 is also how the table reports a failure, so a pending exception is looked for at
        // that value. A true 0, as from circuits with no common support, passes.
        if (value == 0.0) throw_if_error();
        return check(PyFloat_FromDouble(value));
    }
    // Has to be on before the first pair is coupled: a pair already in the memo is returned from
    // there and would not be recorded any more.
    const Recording recording(ctx);
    const double value = pair_ops(ctx).couple_value(ctx, P.get(), Q.get(), 0, 1);
    if (value == 0.0) throw_if_error();
    return _run_pair(ctx, P.get(), Q.get(), value);
}

// ---- compiled circuits: recording the flat tape ----------------------------------------------

CompiledCircuit* as_compiled(PyObject* o) { return reinterpret_cast<CompiledCircuit*>(o); }

// The context's two operands, which a solve has set.
std::pair<CompiledCircuit*, CompiledCircuit*> operands_of(FlatExpBase* self) {
    // g0 and g1 are None after a reset, so a context that has no operands ends in an exception
    // here and not in None being read as a circuit.
    for (PyObject* g : {self->g0, self->g1}) ext::require_instance(g, compiled_circuit_type);
    return {as_compiled(self->g0), as_compiled(self->g1)};
}

// The key packs positions in the compiled arrays, not node ids. The pair (2, 5) becomes 2 * 2**32
// + 5 = 8589934597.
uint64_t flat_key(size_t p, size_t q) {
    uint64_t key;
    if (!engine::pair_key(p, q, key))
        raise(PyExc_ValueError, "flat node indices must be below 2**32 to form a pair key, got %zu and %zu", p, q);
    return key;
}

void _reset_flat(FlatExpBase* self) {
    // The engine's reset goes first because it may refuse, and then nothing of the flat state has
    // been touched. It also empties tape_adjoints, which the flat tape shares with the base.
    if (self->vtab->reset(self) < 0) throw PythonError{};
    ext::replace_field(self->g0, Py_NewRef(Py_None));
    ext::replace_field(self->g1, Py_NewRef(Py_None));
    self->flat_pair_to_tape.clear();
    // clear leaves a vector's capacity as it is, so storage left by an earlier query can be filled
    // again without a new allocation.
    for (auto* v : {&self->tape_vals, &self->cat0, &self->cat1, &self->sum0, &self->sum1}) v->clear();
    self->etape.clear();
}

// A pair whose record is being built: its child pairs are walked one by one, child i of pP
// with child j of pQ (sum: every j in turn; product: the matched one).
struct Frame {
    uint64_t key = 0;
    // Set when the pair is opened and used when its record is appended. The records of its child
    // pairs enter the map in between, so the hint may be older than the map's content.
    core::PairMap::Hint hint;  // where the failed lookup of key stopped
    ExpEntry e;
    size_t i = 0, j = 0;
    size_t waiting = 0;  // the child_idx slot of the child pair being recorded
};

// What recording the pairs of one solve shares: the operands, the matcher's output, reused
// from product pair to product pair, and the stack of pairs being built.
struct Recorder {
    FlatExpBase* self;
    CompiledCircuit* c0;
    CompiledCircuit* c1;
    std::vector<int> rows, cols;
    std::vector<Frame> stack;  // frames [0, depth) are being built; the others wait for reuse
    size_t depth = 0;
    Frame& top() { return stack[depth - 1]; }
};

template <class T>
expectation::Span append_all(std::vector<T>& pool, const std::vector<T>& values) {
    const expectation::Span span{pool.size(), values.size()};
    pool.insert(pool.end(), values.begin(), values.end());
    return span;
}

// Starts loading the map slots where the lookups of the frame's child pairs will begin: they
// are scattered over the map, and most miss the cache.
void prefetch_children(const Recorder& rec, const Frame& f) {
    const ExpEntry& e = f.e;
    const core::PairMap& map = rec.self->flat_pair_to_tape;
    const int* kids0 = rec.c0->children.data() + rec.c0->child_ptr[e.pP];
    const int* kids1 = rec.c1->children.data() + rec.c1->child_ptr[e.pQ];
    const auto prefetch = [&](size_t i, size_t j) {
        uint64_t key;
        // A key that cannot be formed is passed over here; flat_key raises for it when the walk
        // gets to that pair.
        if (engine::pair_key(static_cast<size_t>(kids0[i]), static_cast<size_t>(kids1[j]), key)) map.prefetch(key);
    };
    if (e.kind == expectation::PAIR_SUM) {
        for (size_t i = 0; i < e.n; ++i)
            for (size_t j = 0; j < e.m; ++j) prefetch(i, j);
        return;
    }
    // A product looks up its n matched pairs and not all n * m. Its column indices must be in the
    // pool by now, which is why open_pair calls this last.
    const int* cols = rec.self->etape.col_ind.data() + e.col_ind.begin;
    for (size_t i = 0; i < e.n; ++i) prefetch(i, static_cast<size_t>(cols[i]));
}

// Checks the pair (key: its pair key, hint: where its failed lookup stopped) and starts its
// record on top of the stack, its arrays sized for everything the sweeps write.
void open_pair(Recorder& rec, size_t p, size_t q, uint64_t key, core::PairMap::Hint hint) {
    using namespace expectation;
    const CompiledCircuit *c0 = rec.c0, *c1 = rec.c1;
    if (rec.depth == rec.stack.size()) rec.stack.emplace_back();
    // Frames are large: a reused one is set field by field, not cleared as a whole first.
    Frame& f = rec.stack[rec.depth++];
    f.key = key;
    f.hint = hint;
    f.i = f.j = f.waiting = 0;
    ExpEntry& e = f.e;
    e.pP = p;
    e.pQ = q;
    e.n = e.m = 0;
    e.ell = 0.0;
    // A leaf sets none of the spans and a sum not all of them, so without this a reused frame
    // would keep those of its previous pair.
    e.V = e.child_idx = e.row_ind = e.col_ind = e.child_vals = Span{};
    const int a = c0->kind[p], b = c1->kind[q];
    // Both kinds must agree and lie between KIND_SUM and KIND_INPUT. The code below counts on it
    // when it takes a pair that is neither input nor sum for a product.
    if (a != b || a < KIND_SUM || a > KIND_INPUT)
        raise(PyExc_ValueError, "expectation incompatible: cannot couple node kinds %d with %d", a, b);
    if (a == KIND_INPUT) {
        if (c0->var[p] != c1->var[q]) raise(PyExc_ValueError, "expectation incompatible: leaf scope variables differ");
        if (c0->num_states[p] != c1->num_states[q])
            raise(PyExc_ValueError, "expectation incompatible: leaf support sizes differ");
        // A leaf pair has no child pairs: m stays 0 and its spans stay empty, so the walk finishes
        // it on its next turn.
        e.kind = PAIR_LEAF;
        e.n = static_cast<size_t>(c0->num_states[p]);
        return;
    }
    if (a == KIND_PRODUCT) {
        // Matched before the pools grow, so a refused pair adds nothing to them. The results land
        // in the recorder's shared rows and cols and are copied into the tape below, since the
        // next product pair overwrites them.
        match_prod_children_flat(rec.c0, p, rec.c1, q, rec.rows, rec.cols, label);
        throw_if_error();
    }
    // The children of node p lie from child_ptr[p] up to child_ptr[p + 1], so the difference is
    // their number. With child_ptr = (0, 2, 5), node 1 has 3 children.
    e.n = static_cast<size_t>(c0->child_ptr[p + 1] - c0->child_ptr[p]);
    e.m = static_cast<size_t>(c1->child_ptr[q + 1] - c1->child_ptr[q]);
    ExpTape& t = rec.self->etape;
    if (a == KIND_SUM) {
        e.kind = PAIR_SUM;
        // Zero will do as a start for a sum: the walk writes every slot before the record is
        // finished.
        e.child_idx = append(t.child_idx, e.n * e.m, size_t{0});
        e.V = append(t.V, e.n * e.m, 0.0);
    } else {
        if (rec.cols.size() != e.n) raise(PyExc_RuntimeError, "internal: product children matched incompletely");
        e.kind = PAIR_PRODUCT;
        // The walk writes just the n matched slots, so the others must read as having no record
        // from the start.
        e.child_idx = append(t.child_idx, e.n * e.m, NO_TAPE());
        e.row_ind = append_all(t.row_ind, rec.rows);
        e.col_ind = append_all(t.col_ind, rec.cols);
        if (!rec.self->log_space) e.child_vals = append(t.child_vals, e.n, 0.0);
    }
    prefetch_children(rec, f);
}

// The frame's next child pair: its slot in the tape's child_idx pool and its two nodes; false
// when every child pair has its index.
bool next_child(const Recorder& rec, const Frame& f, size_t& slot, size_t& p, size_t& q) {
    const ExpEntry& e = f.e;
    // A sum pair with a childless side (an empty sum) has no child pairs at all.
    if (e.kind == expectation::PAIR_LEAF || f.i >= e.n || e.m == 0) return false;
    // For a sum j runs over all m children of pQ. For a product the frame's j is not used, and the
    // partner of child i comes from the matcher's columns.
    const size_t j = e.kind == expectation::PAIR_SUM
                         ? f.j
                         : static_cast<size_t>(rec.self->etape.col_ind[e.col_ind.begin + f.i]);
    // An offset and not a pointer, because the pool can grow, and so move, while the child pair is
    // being recorded.
    slot = e.child_idx.begin + f.i * e.m + j;
    p = static_cast<size_t>(rec.c0->children[rec.c0->child_ptr[e.pP] + f.i]);
    q = static_cast<size_t>(rec.c1->children[rec.c1->child_ptr[e.pQ] + j]);
    return true;
}

// Past the child pair next_child gave.
void advance(Frame& f) {
    // A 2 x 2 sum is walked as (0, 0), (0, 1), (1, 0), (1, 1): j moves until it reaches m, then i.
    // A product moves i alone.
    if (f.e.kind == expectation::PAIR_SUM && ++f.j < f.e.m) return;
    f.j = 0;
    ++f.i;
}

// Room for one more element, growing geometrically (reserve(size + 1) would reallocate every time).
template <class T>
void make_room(std::vector<T>& v) {
    // Asks for room for 16 elements, then 32, then 64, so n appends copy a number of elements
    // proportional to n.
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}

// Appends the frame's record with its adjoint and map entry: all three or, on failure, none.
size_t append_record(FlatExpBase* self, const Frame& f) {
    // Record and adjoint are added together, so index holds for both vectors. What can throw comes
    // before the two appends; a record pushed ahead of a failed map insertion would be one that no
    // lookup finds.
    const size_t index = self->etape.records.size();
    make_room(self->tape_adjoints);
    make_room(self->etape.records);
    self->flat_pair_to_tape.set_hinted(f.key, index, f.hint);
    self->etape.records.push_back(f.e);  // room made: neither can throw
    self->tape_adjoints.push_back(0.0);
    return index;
}

// Records the pair after every pair it depends on (depth-first post-order, children in the
// order the recursion would visit them) with an explicit stack, so deep circuits need no
// native recursion. Returns the pair's record index.
size_t _record_pair(FlatExpBase* self, size_t p, size_t q) {
    const auto [c0, c1] = operands_of(self);
    Recorder rec{self, c0, c1, {}, {}, {}};
    const core::PairMap& recorded = self->flat_pair_to_tape;
    core::PairMap::Hint hint;
    const uint64_t root_key = flat_key(p, q);
    // A pair recorded before returns at once, so asking for it again adds nothing to the tape.
    if (const size_t* index = recorded.find(root_key, hint)) return *index;
    open_pair(rec, p, q, root_key, hint);
    size_t slot, cp, cq;
    // Take a sum with two leaves against a sum with one. The root pair opens first and takes
    // child_idx slots 0 and 1. Leaf pair (0, 0) becomes record 0 and (1, 0) record 1; the root
    // pair is finished last as record 2, and its slots read 0 and 1. Arrays thus enter the pools
    // when a pair is opened, records when it is done.
    for (;;) {
        // The walk can be long, and without this a keyboard interrupt would wait until its end.
        ext::poll_signals();
        // Fetched anew on each turn: open_pair may grow the stack and so move the frames.
        Frame& top = rec.top();
        if (next_child(rec, top, slot, cp, cq)) {
            const uint64_t key = flat_key(cp, cq);
            if (const size_t* index = recorded.find(key, hint)) {
                // The child pair was recorded under another parent or an earlier slot, so its
                // index is written down and the walk stays on this frame.
                self->etape.child_idx[slot] = *index;
                advance(top);
            } else {
                // Noted before open_pair, after which top may no longer refer to a frame.
                top.waiting = slot;
                open_pair(rec, cp, cq, key, hint);
            }
            continue;
        }
        const size_t index = append_record(self, top);
        // The finished frame stays in the stack for reuse. The frame below gets the index in the
        // slot it was waiting on and moves to its next child pair; when none is left, this was the
        // pair asked for.
        if (--rec.depth == 0) return index;
        self->etape.child_idx[rec.top().waiting] = index;
        advance(rec.top());
    }
}

// ---- compiled circuits: solving and packaging ------------------------------------------------

expectation::Operands sweep_operands(FlatExpBase* self) {
    const auto [c0, c1] = operands_of(self);
    // The sentinel travels with the operands as a plain value, so the sweeps need not reach for
    // this module's imported pointer.
    return {flat_view(c0), flat_view(c1), NO_TAPE()};
}

double _solve_flat(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1, bool log_space) {
    // The order of the steps matters. The reset clears the old tape and operands; the new operands
    // come before recording, which reads them through operands_of; log_space comes before it too,
    // since it decides whether products get room for child values. The gradient vectors need just
    // the circuits' sizes, whereas tape_vals has to wait until the number of records is known.
    _reset_flat(self);
    ext::replace_field(self->g0, Py_NewRef(reinterpret_cast<PyObject*>(g0)));
    ext::replace_field(self->g1, Py_NewRef(reinterpret_cast<PyObject*>(g1)));
    self->log_space = log_space;
    self->cat0.assign(g0->probs.size(), 0.0);
    self->cat1.assign(g1->probs.size(), 0.0);
    self->sum0.assign(g0->children.size(), 0.0);
    self->sum1.assign(g1->children.size(), 0.0);
    _record_pair(self, g0->root, g1->root);
    self->tape_vals.assign(self->etape.records.size(), 0.0);
    const expectation::Operands op = sweep_operands(self);
    {
        // From here to the end of the block no Python object may be touched. The context's own
        // references keep both circuits alive meanwhile.
        ext::NoGil unlocked;
        (log_space ? expectation::logexp_forward : expectation::exp_forward)(self->etape, self->tape_vals.data(), op);
    }
    // Child pairs are recorded before their parents, so the root pair is the last record and its
    // value is the result.
    return self->tape_vals.back();
}

// Room for the prefix and suffix products of the largest product record.
std::vector<double> product_scratch(const expectation::ExpTape& etape) {
    // Products with 3 and 5 children give one buffer of 10 doubles, 5 for the prefix products and
    // 5 for the suffix products.
    size_t largest = 0;
    for (const ExpEntry& e : etape.records)
        if (e.kind == expectation::PAIR_PRODUCT) largest = std::max(largest, e.n);
    return std::vector<double>(2 * largest);
}

PyObject* _solve_with_grad_flat(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1, bool log_space) {
    // Solving and packing go through the context's table and not straight to the functions here,
    // so the argument checks of the entries apply and a class with other entries is respected.
    const FlatExpBaseVTable& ops = flat_ops(self).base;
    const double value = ops._solve_flat(self, g0, g1, log_space);
    if (value == 0.0) throw_if_error();
    // Seeds the root pair, the last record. The other adjoints are still the 0.0 they were
    // recorded with.
    self->tape_adjoints.back() = 1.0;
    const expectation::Operands op = sweep_operands(self);
    // Plain pointers into vectors that _solve_flat has sized and zeroed; they must not be resized
    // until the sweep is over.
    const expectation::Gradients grads{self->cat0.data(), self->cat1.data(), self->sum0.data(), self->sum1.data()};
    // Allocated while the lock is still held. The log sweep takes no scratch, so its vector stays
    // empty.
    std::vector<double> scratch = log_space ? std::vector<double>() : product_scratch(self->etape);
    {
        ext::NoGil unlocked;
        if (log_space)
            expectation::logexp_backward(self->etape, self->tape_adjoints.data(), op, grads);
        else
            expectation::exp_backward(self->etape, self->tape_adjoints.data(), op, grads, scratch.data());
    }
    return check(ops._materialize(self, value));
}

// A dict with an array for every sum node (sums: per edge) or every input node (per state) of g.
PyObject* _grads_for(FlatExpBase*, CompiledCircuit* g, const std::vector<double>& grads, bool sums) {
    Ref dict(check(PyDict_New()));
    if (sums)
        pack_flat_grads(flat_view(g), grads.data(), nullptr, dict.get(), nullptr, ALL_LEAVES);
    else
        pack_flat_grads(flat_view(g), nullptr, grads.data(), nullptr, dict.get(), ALL_LEAVES);
    return dict.release();
}

// Turns the vectors left by the reverse sweep into the same (value, grads1, grads2) tuple as the
// object graph gives. A vector is indexed by the edges or probabilities of its own circuit, so g0
// has to go with sum0 and cat0, and g1 with sum1 and cat1.
PyObject* _materialize(FlatExpBase* self, double value) {
    const auto [g0, g1] = operands_of(self);
    const FlatExpBaseVTable& ops = flat_ops(self).base;
    const Ref sums0(check(ops._grads_for(self, g0, self->sum0, true)));
    const Ref cats0(check(ops._grads_for(self, g0, self->cat0, false)));
    const Ref sums1(check(ops._grads_for(self, g1, self->sum1, true)));
    const Ref cats1(check(ops._grads_for(self, g1, self->cat1, false)));
    const Ref first = grad::new_bundle(grad_bundle_type, value, sums0.get(), cats0.get());
    const Ref second = grad::new_bundle(grad_bundle_type, value, sums1.get(), cats1.get());
    return check(Py_BuildValue("(dOO)", value, first.get(), second.get()));
}

// ---- compiled circuits: table entries, checking what outside callers hand in -----------------

void require_compiled(std::initializer_list<CompiledCircuit*> gs) {
    for (CompiledCircuit* g : gs) ext::require_instance(reinterpret_cast<PyObject*>(g), compiled_circuit_type);
}

size_t record_pair_entry(FlatExpBase* self, size_t p, size_t q) noexcept {
    // On failure this returns 0, which is also the index of the first record, so a caller must
    // look at the pending exception to tell them apart.
    return ext::guarded(size_t{0}, [&] {
        const auto [g0, g1] = operands_of(self);
        if (p >= g0->n_nodes || q >= g1->n_nodes)
            raise(PyExc_IndexError, "node pair (%zu, %zu) out of range", p, q);
        return _record_pair(self, p, q);
    });
}

double solve_flat_entry(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1, bool log_space) {
    require_compiled({g0, g1});
    return _solve_flat(self, g0, g1, log_space);
}

PyObject* solve_with_grad_flat_entry(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1,
                                     bool log_space) {
    require_compiled({g0, g1});
    return _solve_with_grad_flat(self, g0, g1, log_space);
}

PyObject* grads_for_entry(FlatExpBase* self, CompiledCircuit* g, const std::vector<double>& grads, bool sums) {
    require_compiled({g});
    // Sum gradients have one entry per edge and leaf gradients one per stored probability, so the
    // length to expect depends on sums. Packing reads the vector by the circuit's layout and
    // relies on it.
    if (grads.size() != (sums ? g->children.size() : g->probs.size()))
        raise(PyExc_ValueError, "a gradient vector of %zu entries does not fit the circuit", grads.size());
    return _grads_for(self, g, grads, sums);
}

// Whether the solve is in log space is fixed by the class. The call goes to a table entry that
// already turns exceptions into an error return, so flat_solve_table stores this function without
// a wrapper.
template <bool Log>
double solve_value(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1) {
    return flat_ops(self).base._solve_flat(self, g0, g1, Log);
}

template <bool Log>
PyObject* solve_with_grad(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1) {
    return flat_ops(self).base._solve_with_grad_flat(self, g0, g1, Log);
}

// Like pair_table, this copies the engine's operations and has to run after they are imported. The
// entries that take circuits or positions are the checking versions above, not the functions that
// the module calls directly.
FlatExpBaseVTable flat_base_table() {
    FlatExpBaseVTable t;
    t.base = *couple_context_vtable;
    t._reset_flat = ext::op<_reset_flat>;
    t._record_pair = record_pair_entry;
    t._solve_flat = ext::op<solve_flat_entry>;
    t._solve_with_grad_flat = ext::op<solve_with_grad_flat_entry>;
    t._materialize = ext::op<_materialize>;
    t._grads_for = ext::op<grads_for_entry>;
    return t;
}

template <bool Log>
FlatSolveVTable flat_solve_table() {
    return {flat_base_table(), solve_value<Log>, solve_with_grad<Log>};
}

// ---- entry points ----------------------------------------------------------------------------

// The pools, pair map, adjoints and values a compiled-path query borrows from the previous
// query of its thread.
using SpareTape = core::SpareBuffers<expectation::ExpTape, core::PairMap, std::vector<double>, std::vector<double>>;

template <class ObjectContext, class FlatContext>
PyObject* query(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool with_grad) {
    static const char* const names[] = {"circuit1", "circuit2"};
    const ext::Signature sig{name, names, 2, 2};
    PyObject* a[2];
    if (!ext::parse_args(sig, args, nargs, kwnames, a)) throw PythonError{};
    queries::check_pair_types(a[0], a[1], compiled_circuit_type);
    // Both operands are of the same kind after check_pair_types, so testing the first is enough to
    // choose the path.
    if (!PyObject_TypeCheck(a[0], compiled_circuit_type)) return object_query<ObjectContext>(a[0], a[1], with_grad);
    const Ref ctx_ref = ext::Class<FlatContext>::make();
    auto* ctx = ctx_ref.as<FlatExpBase>();
    // Declared after ctx_ref and so destroyed before it, while the context's members it was given
    // still exist. The reset at the start of the solve empties what the buffers hold.
    const SpareTape spare(ctx->etape, ctx->flat_pair_to_tape, ctx->tape_adjoints, ctx->tape_vals);
    CompiledCircuit *g0 = as_compiled(a[0]), *g1 = as_compiled(a[1]);
    if (with_grad) return check(flat_ops(ctx).solve_with_grad(ctx, g0, g1));
    const double value = flat_ops(ctx).solve_value(ctx, g0, g1);
    if (value == 0.0) throw_if_error();
    return check(PyFloat_FromDouble(value));
}

template <bool Log, bool WithGrad>
PyObject* entry_point(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[2][2] = {{"exp_query", "exp_query_and_grad"},
                                            {"log_exp_query", "log_exp_query_and_grad"}};
    // C++ exceptions must not cross into the interpreter; they end here as a null result with the
    // Python error set.
    return ext::guarded(static_cast<PyObject*>(nullptr), [&] {
        using Object = std::conditional_t<Log, LogExpectationContext, ExpectationContext>;
        using Flat = std::conditional_t<Log, FlatLogExpectationContext, FlatExpectationContext>;
        return query<Object, Flat>(names[Log][WithGrad], args, nargs, kwnames, WithGrad);
    });
}

// ---- class declarations ----------------------------------------------------------------------

using ext::field;

// The engine's fields come first and the class's own after them, as a subclass has to list them.
std::vector<ext::FieldInfo> entry_fields(std::initializer_list<ext::FieldInfo> own) {
    return ext::fields(engine::tape_entry_fields(&node_classes.CircuitNode), own);
}

#define ENTRY_DOC(cls) cls "()\n\nA recorded pair step of the expectation recursion."

const ext::ClassSpec exp_leaf_spec{
    "morvo.queries.expectation._ExpLeaf", ENTRY_DOC("_ExpLeaf"),
    entry_fields({field<&ExpLeaf::n>("n")}), {0x5e6cccd, 0x1003275, 0x8392b6a}};
const ext::ClassSpec exp_sum_sum_spec{
    "morvo.queries.expectation._ExpSumSum", ENTRY_DOC("_ExpSumSum"),
    entry_fields({field<&ExpSumSum::n>("n"), field<&ExpSumSum::m>("m"), field<&ExpSumSum::V>("V"),
                  field<&ExpSumSum::theta>("theta"), field<&ExpSumSum::phi>("phi"),
                  field<&ExpSumSum::child_idx>("child_idx")}),
    {0x3deed4a, 0xfb2544c, 0x8c34b56}};
const ext::ClassSpec exp_prod_prod_spec{
    "morvo.queries.expectation._ExpProdProd", ENTRY_DOC("_ExpProdProd"),
    entry_fields({field<&ExpProdProd::n>("n"), field<&ExpProdProd::m>("m"),
                  field<&ExpProdProd::child_vals>("child_vals"), field<&ExpProdProd::row_ind>("row_ind"),
                  field<&ExpProdProd::col_ind>("col_ind"), field<&ExpProdProd::child_idx>("child_idx")}),
    {0x6b0d9ae, 0xb354f55, 0xf1b2e6f}};
const ext::ClassSpec logexp_leaf_spec{
    "morvo.queries.expectation._LogExpLeaf", ENTRY_DOC("_LogExpLeaf"),
    entry_fields({field<&LogExpLeaf::n>("n"), field<&LogExpLeaf::ell>("ell")}),
    {0x11b89ec, 0x9398cde, 0xf97b545}};
const ext::ClassSpec logexp_sum_sum_spec{
    "morvo.queries.expectation._LogExpSumSum", ENTRY_DOC("_LogExpSumSum"),
    entry_fields({field<&LogExpSumSum::n>("n"), field<&LogExpSumSum::m>("m"), field<&LogExpSumSum::V>("V"),
                  field<&LogExpSumSum::log_theta>("log_theta"), field<&LogExpSumSum::log_phi>("log_phi"),
                  field<&LogExpSumSum::child_idx>("child_idx"), field<&LogExpSumSum::ell>("ell")}),
    {0xd2ba84f, 0x9bdef47, 0xc4a9793}};
const ext::ClassSpec logexp_prod_prod_spec{
    "morvo.queries.expectation._LogExpProdProd", ENTRY_DOC("_LogExpProdProd"),
    entry_fields({field<&LogExpProdProd::m>("m"), field<&LogExpProdProd::row_ind>("row_ind"),
                  field<&LogExpProdProd::col_ind>("col_ind"), field<&LogExpProdProd::child_idx>("child_idx")}),
    {0xf996aae, 0xb589064, 0x6d2005f}};

// Both contexts declare the fields of CoupleContext and no others, so one set of numbers serves
// the two.
constexpr unsigned long kContextChecksums[3] = {0xae6f57f, 0xd5a3c0f, 0x737c4ca};
const ext::ClassSpec exp_context_spec{
    "morvo.queries.expectation.ExpectationContext",
    "ExpectationContext()\n\nMemoised pair recursion of E_Q[P(X)] on the object graph, with its tape.",
    engine::couple_context_fields(),
    {kContextChecksums[0], kContextChecksums[1], kContextChecksums[2]}};
const ext::ClassSpec logexp_context_spec{
    "morvo.queries.expectation.LogExpectationContext",
    "LogExpectationContext()\n\nMemoised pair recursion of log E_Q[P(X)] on the object graph, with its tape.",
    engine::couple_context_fields(),
    {kContextChecksums[0], kContextChecksums[1], kContextChecksums[2]}};

std::vector<ext::FieldInfo> flat_fields() {
    // The address of the variable is passed and not the type: the specs are built when the library
    // is loaded, before import_classes has set it.
    static PyTypeObject** compiled = &compiled_circuit_type;
    return ext::fields(engine::couple_context_fields(),
                       {field<&FlatExpBase::g0>("g0", compiled), field<&FlatExpBase::g1>("g1", compiled),
                        field<&FlatExpBase::flat_pair_to_tape>("flat_pair_to_tape"),
                        field<&FlatExpBase::etape>("etape"), field<&FlatExpBase::tape_vals>("tape_vals"),
                        field<&FlatExpBase::cat0>("cat0"), field<&FlatExpBase::cat1>("cat1"),
                        field<&FlatExpBase::sum0>("sum0"), field<&FlatExpBase::sum1>("sum1"),
                        field<&FlatExpBase::log_space>("log_space")});
}

// The base class and the two that extend it declare the same fields, hence one set for all three.
#define FLAT_CHECKSUMS {0x5d072a0, 0xa1860be, 0x769d0d}
const ext::ClassSpec flat_base_spec{
    "morvo.queries.expectation._FlatExpBase",
    "_FlatExpBase()\n\nThe flat tape of an expectation query on two CompiledCircuits.", flat_fields(),
    FLAT_CHECKSUMS};
const ext::ClassSpec flat_exp_spec{
    "morvo.queries.expectation._FlatExpectationContext",
    "_FlatExpectationContext()\n\nE_Q[P(X)] on two CompiledCircuits.", flat_fields(), FLAT_CHECKSUMS};
const ext::ClassSpec flat_logexp_spec{
    "morvo.queries.expectation._FlatLogExpectationContext",
    "_FlatLogExpectationContext()\n\nlog E_Q[P(X)] on two CompiledCircuits.", flat_fields(), FLAT_CHECKSUMS};

// ---- module ----------------------------------------------------------------------------------

TapeEntryVTable exp_leaf_table, exp_sum_sum_table, exp_prod_prod_table;
// These tables have static storage because ready is given their addresses, and instances go on
// calling through them. They are filled by ready_classes.
TapeEntryVTable logexp_leaf_table, logexp_sum_sum_table, logexp_prod_prod_table;
PairContextVTable exp_context_table, logexp_context_table;
FlatExpBaseVTable flat_base_vtable;
FlatSolveVTable flat_exp_table, flat_logexp_table;

// Copies the engine's entry table first and then replaces backward, so another operation added to
// that table would carry over to these classes.
template <class T>
int ready_entry(PyObject* module, const ext::ClassSpec& spec, TapeEntryVTable& table,
                void (*backward)(TapeEntry*, CoupleContext*, double)) {
    table = *tape_entry_vtable;
    table.backward = backward;
    return ext::Class<T>::ready(module, spec, &table, tape_entry_type);
}

// The eleven classes, in order, on the engine's bases.
int ready_classes(PyObject* module) {
    // The engine's classes come first: the tables built next are copies of their tables, and ready
    // needs their types as bases.
    if (ext::import_class<CoupleContext>("morvo.queries._engine", "CoupleContext", couple_context_type,
                                         couple_context_vtable) < 0 ||
        ext::import_class<TapeEntry>("morvo.queries._engine", "TapeEntry", tape_entry_type, tape_entry_vtable) < 0)
        return -1;
    exp_context_table = pair_table<false>();
    logexp_context_table = pair_table<true>();
    flat_base_vtable = flat_base_table();
    flat_exp_table = flat_solve_table<false>();
    flat_logexp_table = flat_solve_table<true>();
    // The type object has a fixed address, so it can be named before it is readied. _FlatExpBase
    // is still readied ahead of the two classes that extend it.
    PyTypeObject* flat_base = &ext::Class<FlatExpBase>::type;
    if (ready_entry<ExpLeaf>(module, exp_leaf_spec, exp_leaf_table, ext::op<exp_leaf_backward>) < 0 ||
        ready_entry<ExpSumSum>(module, exp_sum_sum_spec, exp_sum_sum_table, ext::op<exp_sum_sum_backward>) < 0 ||
        ready_entry<ExpProdProd>(module, exp_prod_prod_spec, exp_prod_prod_table, ext::op<exp_prod_prod_backward>) < 0 ||
        ext::Class<ExpectationContext>::ready(module, exp_context_spec, &exp_context_table, couple_context_type) < 0 ||
        ready_entry<LogExpLeaf>(module, logexp_leaf_spec, logexp_leaf_table, ext::op<logexp_leaf_backward>) < 0 ||
        ready_entry<LogExpSumSum>(module, logexp_sum_sum_spec, logexp_sum_sum_table,
                                  ext::op<logexp_sum_sum_backward>) < 0 ||
        ready_entry<LogExpProdProd>(module, logexp_prod_prod_spec, logexp_prod_prod_table,
                                    ext::op<logexp_prod_prod_backward>) < 0 ||
        ext::Class<LogExpectationContext>::ready(module, logexp_context_spec, &logexp_context_table,
                                                 couple_context_type) < 0 ||
        ext::Class<FlatExpBase>::ready(module, flat_base_spec, &flat_base_vtable, couple_context_type) < 0 ||
        ext::Class<FlatExpectationContext>::ready(module, flat_exp_spec, &flat_exp_table, flat_base) < 0 ||
        ext::Class<FlatLogExpectationContext>::ready(module, flat_logexp_spec, &flat_logexp_table, flat_base) < 0)
        return -1;
    return 0;
}

// The classes this module type-checks, constructs or reads, with their instance sizes tested.
int import_classes() {
    if (ext::check_builtin_type() < 0 || ext::import_numpy_types() < 0 || import_node_classes(node_classes) < 0)
        return -1;
    // import_class needs a place to put the table; this module does not keep it.
    CompiledCircuitVTable* vt_compiled;
    if (ext::import_class<CompiledCircuit>("morvo._graph", "CompiledCircuit", compiled_circuit_type, vt_compiled) < 0)
        return -1;
    grad_bundle_type = ext::import_type("morvo.grad", "GradBundle", sizeof(GradBundle), ext::SizeCheck::Warn);
    return grad_bundle_type ? 0 : -1;
}

int bind_natives() {
    // Each name is asked for together with its C type as text. For the engine's two, these are the
    // very strings it exports them under.
    if (ext::import_variable<size_t>("morvo.queries._engine", "NO_TAPE_IDX", no_tape_idx, engine::kNoTapeIdxType) < 0 ||
        ext::import_function("morvo._graph", "match_prod_children_flat", match_prod_children_flat,
                             graph::kMatchProdChildrenFlatSig) < 0 ||
        ext::import_function("morvo.queries._engine", "match_prod_children", match_prod_children,
                             engine::kMatchProdChildrenSig) < 0)
        return -1;
    return 0;
}

int exec_module(PyObject* module) {
    label = PyUnicode_InternFromString("expectation");
    // The steps run from left to right and stop at the first failure. ready_classes may come
    // before import_classes because field types are declared by address. Queries need bind_natives
    // to have run, as NO_TAPE() and the matchers go through pointers it sets.
    if (!label || ext::load_numpy() < 0 || ready_classes(module) < 0 || import_classes() < 0 || bind_natives() < 0)
        return -1;
    return ext::add_import(module, "np", "numpy");
}

#define PAIR_OPERANDS                                                                            \
    "circuit1 and circuit2 are both Circuit/CircuitNode (object graph) or both CompiledCircuit.\n"
#define GRAD_RESULT                                                                              \
    "Returns (value, grads1, grads2): grads1 and grads2 are GradBundle objects (morvo.grad) for\n" \
    "circuit1 and circuit2, holding the derivatives with respect to each sum node's weights\n"     \
    "(sum_grads) and each input node's state probabilities (cat_grads). On CompiledCircuits\n"     \
    "every sum and input node has an array; on the object graph the nodes the reverse sweep\n"     \
    "reached.\n"

// The four functions are instances of one template. The unary plus turns each into a plain
// function pointer before the cast to PyCFunction, and the METH_ flags tell the interpreter the
// true calling convention.
PyMethodDef module_methods[] = {
    {"exp_query", reinterpret_cast<PyCFunction>(+entry_point<false, false>), METH_FASTCALL | METH_KEYWORDS,
     "exp_query(circuit1, circuit2) -> double\n"
     "Compute E_Q[P(X)] = sum_x P(x) Q(x) for compatible PCs.\n\n"
     "Args:\n"
     "    circuit1: circuit defining P (first factor).\n"
     "    circuit2: circuit defining Q (second factor).\n\n"
     "Returns:\n"
     "    The expectation scalar.\n\n"
     "Raises:\n"
     "    ValueError: If scopes or decompositions are incompatible.\n\n" PAIR_OPERANDS},
    {"exp_query_and_grad", reinterpret_cast<PyCFunction>(+entry_point<false, true>), METH_FASTCALL | METH_KEYWORDS,
     "exp_query_and_grad(circuit1, circuit2) -> tuple\n"
     "Compute E_Q[P(X)] and exact gradients for both circuits.\n\n" GRAD_RESULT "\n" PAIR_OPERANDS},
    {"log_exp_query", reinterpret_cast<PyCFunction>(+entry_point<true, false>), METH_FASTCALL | METH_KEYWORDS,
     "log_exp_query(circuit1, circuit2) -> double\n"
     "Compute log E_Q[P(X)] for compatible PCs, with log-sum-exp stabilisation.\n\n"
     "Returns:\n"
     "    The log-expectation scalar (-1e300 for log 0).\n\n" PAIR_OPERANDS},
    {"log_exp_query_and_grad", reinterpret_cast<PyCFunction>(+entry_point<true, true>), METH_FASTCALL | METH_KEYWORDS,
     "log_exp_query_and_grad(circuit1, circuit2) -> tuple\n"
     "Compute log E_Q[P(X)] and exact gradients for both circuits.\n\n" GRAD_RESULT
     "The derivatives are those of the log value with respect to the linear parameters.\n\n" PAIR_OPERANDS},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot module_slots[] = {MORVO_MODULE_SLOTS(guard, exec_module)};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "morvo.queries.expectation",
    "Tractable inner-product queries between two compatible PCs.\n\n"
    "- exp_query: E_Q[P(X)] = sum_x P(x) Q(x)\n"
    "- log_exp_query: log(E_Q[P(X)]) with log-sum-exp stabilization\n\n"
    "Both come with _and_grad forms returning exact reverse-mode gradients for both circuits,\n"
    "built on the shared CoupleContext of morvo.queries._engine.",
    0,
    module_methods,
    module_slots,
};

}  // namespace
}  // namespace morvo

// Returns just the definition, as multi-phase initialisation requires; the interpreter creates the
// module and then runs exec_module through the slots.
PyMODINIT_FUNC PyInit_expectation() { return PyModuleDef_Init(&morvo::module_def); }
