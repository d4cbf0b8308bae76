// What the pairwise queries (expectation, otd, xotd) build on the engine of morvo.queries._engine,
// once: what they bind at load, their operands and the path an entry point takes with them, the
// engine's operations as throwing calls, the tape (new entries, recording, adjoints pushed to
// child pairs, the root's seed and the reverse sweep) and the drivers of a query (a solve on a
// reset, busy context; the compiled path's context with its thread's spare buffers, swept without
// the lock). A query module adds its pair rules, reverse rules and class specs.
//
// Failures unwind as ext::PythonError with the exception set. P and Q are CircuitNode objects
// wherever the engine is asked about a pair (it reads their ids).
#pragma once
#include "morvo/core/spare.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/numpy.hpp"
#include "morvo/ext/ref.hpp"
#include "morvo/ext/traceback.hpp"
#include "morvo/glue/imports.hpp"
#include "morvo/glue/node_ops.hpp"
#include "morvo/queries/_engine.hpp"
#include "morvo/queries/_engine_fields.hpp"
#include "morvo/solvers/northwest.hpp"
#include "morvo/solvers/transport.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace morvo::pairwise {

// ---- what a pairwise module binds at load ----------------------------------------------------

// How a pairwise module words what the header raises for it: the query's name in its
// incompatibility errors; the ValueError of an adjoint pushed past the tape (raised by the
// module's own function, given the index and the tape's size); the traceback frame of unwrap
// (null: none).
struct Wording {
    const char* label;
    [[noreturn]] void (*beyond_tape)(size_t index, size_t size);
    const char* unwrap_frame;
};

// Each pairwise module (one library) has its own `bound`, which its load fills (load_module).
struct Bindings {
    Wording wording;
    QueryClasses classes;
    PyTypeObject* couple_context_type;
    CoupleContextVTable* couple_context_ops;
    PyTypeObject* tape_entry_type;
    TapeEntryVTable* tape_entry_ops;
    size_t* NO_TAPE_IDX;
    // The product-children matchers, for the modules that bind them, and the label they word
    // their ValueError with.
    graph::match_prod_children_flat_fn* match_prod_children_flat;
    engine::match_prod_children_fn* match_prod_children;
    PyObject* matcher_label;
};
inline Bindings bound{};

inline void import_tape_entry() {
    ext::import_class<TapeEntry>("morvo.queries._engine", "TapeEntry", bound.tape_entry_type,
                                 bound.tape_entry_ops);
}

inline void import_couple_context() {
    ext::import_class<CoupleContext>("morvo.queries._engine", "CoupleContext", bound.couple_context_type,
                                     bound.couple_context_ops);
}

inline void bind_no_tape_idx() {
    ext::import_variable<size_t>("morvo.queries._engine", "NO_TAPE_IDX", bound.NO_TAPE_IDX,
                                 engine::kNoTapeIdxType);
}

inline void bind_matchers() {
    bound.matcher_label = ext::check(PyUnicode_InternFromString(bound.wording.label));
    ext::import_function("morvo._graph", "match_prod_children_flat", bound.match_prod_children_flat,
                         graph::kMatchProdChildrenFlatSig);
    ext::import_function("morvo.queries._engine", "match_prod_children", bound.match_prod_children,
                         engine::kMatchProdChildrenSig);
}

// The solvers the transport queries (otd, xotd) call at leaf and sum pairs, bound in this order.
inline void bind_transport_solvers(northwest::nw_plan_fn*& nw_plan,
                                   northwest::nw_backward_marginals_fn*& nw_backward_marginals,
                                   transport::transport_with_duals_fn*& transport_with_duals) {
    ext::import_function("morvo.solvers.northwest", "nw_plan", nw_plan, northwest::kNwPlanSig);
    ext::import_function("morvo.solvers.northwest", "nw_backward_marginals", nw_backward_marginals,
                         northwest::kNwBackwardMarginalsSig);
    ext::import_function("morvo.solvers.transport", "transport_with_duals", transport_with_duals,
                         transport::kTransportWithDualsSig);
}

inline size_t no_tape_idx() { return *bound.NO_TAPE_IDX; }

enum ModuleBody { NP, NP_AND_TEST_DICT };

// The load of a pairwise module once NumPy's table of functions is loaded (ext::load_numpy, in
// the source that imports it), the module worded its way: its classes readied on the engine's
// bases (`ready`), the classes it imports (`imports`), the variables and functions it binds
// (`bind`), then its body: numpy as its attribute `np`, and an empty dict `__test__` where the
// module has one.
inline void load_module(PyObject* module, const Wording& wording, QueryImports imports,
                        void (*ready)(PyObject*), void (*bind)(), ModuleBody body) {
    bound.wording = wording;
    ready(module);
    import_query_classes(bound.classes, imports);
    bind();
    ext::add_import(module, "np", "numpy");
    if (body == NP_AND_TEST_DICT) ext::add_object(module, "__test__", ext::Ref(ext::check(PyDict_New())));
}

// A reverse rule as an entry's table holds it. Python code the rule calls (a dict lookup, a
// metric) must restore neither the entry nor the context it reads: both are busy meanwhile
// (the context already is when a query runs on it).
template <void (*Backward)(TapeEntry*, CoupleContext*, double)>
void busy_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    ext::require_instance(reinterpret_cast<PyObject*>(ctx), bound.couple_context_type);
    const engine::InBackward rule(self);
    std::optional<engine::Running> running;
    if (!ctx->busy) running.emplace(ctx);
    Backward(self, ctx, adj);
}

// Readies a tape-entry class on the engine's TapeEntry: its table is the base's with `backward`
// replaced by the throwing reverse rule Backward.
template <class Entry, void (*Backward)(TapeEntry*, CoupleContext*, double)>
void ready_entry(PyObject* module, const ext::ClassSpec& spec, TapeEntryVTable& table) {
    table = *bound.tape_entry_ops;
    table.backward = ext::op<busy_backward<Backward>>;
    ext::Class<Entry>::ready(module, spec, &table, bound.tape_entry_type);
}

// Readies a context class on the engine's CoupleContext: its table (a struct whose `base` holds
// the engine's operations) starts with the base's.
template <class Context, class Table>
void ready_context(PyObject* module, const ext::ClassSpec& spec, Table& table) {
    table.base = *bound.couple_context_ops;
    ext::Class<Context>::ready(module, spec, &table, bound.couple_context_type);
}

// The fields of a tape-entry class: the engine's, then its own.
inline std::vector<ext::FieldInfo> entry_fields(std::initializer_list<ext::FieldInfo> own) {
    return ext::fields(engine::tape_entry_fields(&bound.classes.nodes.CircuitNode), own);
}

// The MemoryError of a query refused before it starts, its tape needing more than the tape
// budget (core/tape.hpp): "<query>: the tape needs N GB", or "needs more than N GB" where the
// query sized only part of it (`at_least`).
[[noreturn]] inline void raise_tape_needs(const char* query, double bytes, bool at_least = false) {
    char size[32];  // the interpreter's formatter has no %f
    std::snprintf(size, sizeof size, "%.1f", bytes / 1e9);
    ext::raise(PyExc_MemoryError, "%s: the tape needs %s%s GB", query, at_least ? "more than " : "", size);
}

// ---- operands and the path of an entry point -------------------------------------------------

inline bool is_compiled(PyObject* o) { return PyObject_TypeCheck(o, bound.classes.CompiledCircuit); }

// TypeError when exactly one operand is a compiled circuit.
inline void check_pair_types(PyObject* a, PyObject* b) {
    if (is_compiled(a) != is_compiled(b))
        ext::raise(PyExc_TypeError,
                   "pairwise queries require both operands to be the same kind: either both "
                   "Circuit/CircuitNode or both CompiledCircuit");
}

// The root node of an object-graph operand (a Circuit or a CircuitNode).
inline ext::Ref unwrap(PyObject* obj) {
    const char* compiled = "expected a Circuit or CircuitNode for object-graph queries; use CompiledCircuit "
                           "methods for the fast path";
    if (!bound.wording.unwrap_frame) return unwrap_root(bound.classes, obj, compiled);
    const ext::TracebackFrame frame(bound.wording.unwrap_frame, __FILE__, __LINE__);
    return unwrap_root(bound.classes, obj, compiled);
}

// The path of a query whose operands check_pair_types passed: `compiled()` for two compiled
// circuits, else `object(root1, root2)` on the root nodes of the two object graphs.
template <class Compiled, class Object>
auto on_path(PyObject* circuit1, PyObject* circuit2, Compiled&& compiled, Object&& object) {
    if (is_compiled(circuit1)) return compiled();
    const ext::Ref root1 = unwrap(circuit1), root2 = unwrap(circuit2);
    return object(root1.get(), root2.get());
}

// The kind of a node of a pair when its class answers that kind's operations, else -1.
inline int pair_kind(PyObject* node) {
    const NodeClasses& classes = bound.classes.nodes;
    const int kind = as_node(node)->kind;
    PyTypeObject* needed = kind == KIND_SUM       ? classes.SumNode
                           : kind == KIND_PRODUCT ? classes.InternalNode
                           : kind == KIND_INPUT   ? classes.FiniteDiscreteInputNode
                                                  : nullptr;
    return needed && PyObject_TypeCheck(node, needed) ? kind : -1;
}

// ValueError "<label> incompatible: cannot couple <class of P> with <class of Q>".
[[noreturn]] inline void raise_cannot_couple(PyObject* P, PyObject* Q) {
    const ext::Ref a(ext::check(PyType_GetName(Py_TYPE(P)))), b(ext::check(PyType_GetName(Py_TYPE(Q))));
    ext::raise(PyExc_ValueError, "%s incompatible: cannot couple %U with %U", bound.wording.label, a.get(),
               b.get());
}

// Both nodes of a pair that callers outside the module may hand in as anything.
inline void require_nodes(PyObject* P, PyObject* Q) {
    for (PyObject* node : {P, Q}) ext::require_instance(node, bound.classes.nodes.CircuitNode);
}

// The children of two product nodes paired by scope (the engine's matcher).
inline void match_children(PyObject* P, PyObject* Q, std::vector<int>& row_ind, std::vector<int>& col_ind) {
    bound.match_prod_children(reinterpret_cast<ProductNode*>(P), reinterpret_cast<ProductNode*>(Q), row_ind,
                              col_ind, bound.matcher_label);
    ext::throw_if_error();
}

}  // namespace morvo::pairwise

// ---- the engine's operations, through the context's own table --------------------------------

namespace morvo::engine {

// True and out = the stored value when the pair has one.
inline bool memo_lookup(CoupleContext* c, PyObject* P, PyObject* Q, double& out) {
    const int found = c->vtab->memo_lookup(c, P, Q, &out);
    if (found < 0) throw ext::PythonError{};
    return found == 1;
}

inline void memo_store(CoupleContext* c, PyObject* P, PyObject* Q, double value) {
    if (c->vtab->memo_store(c, P, Q, value) < 0) throw ext::PythonError{};
}

inline size_t tape_index(CoupleContext* c, PyObject* P, PyObject* Q) { return c->vtab->tape_index(c, P, Q); }

inline void record_entry(CoupleContext* c, PyObject* e, PyObject* P, PyObject* Q) {
    if (c->vtab->record_entry(c, e, P, Q) < 0) throw ext::PythonError{};
}

inline void run_backward(CoupleContext* c) {
    if (c->vtab->run_backward(c) < 0) throw ext::PythonError{};
}

inline void reset(CoupleContext* c) {
    if (c->vtab->reset(c) < 0) throw ext::PythonError{};
}

// A side's gradient array of a node, held while its n entries are added to.
struct GradRow {
    ext::Ref array;
    size_t n = 0;
    size_t id = 0;  // the node's

    // Its n entries. Python code run since the request (a dict lookup, a metric) may have
    // resized the array in place: take them after the rule's last such call.
    double* data() const {
        auto* a = array.as<PyArrayObject>();
        if (PyArray_TYPE(a) != NPY_FLOAT64 || PyArray_NDIM(a) != 1 || static_cast<size_t>(PyArray_DIM(a, 0)) != n ||
            !PyArray_ISCARRAY(a))
            ext::raise(PyExc_ValueError,
                       "the gradient array of node id %zu is not %zu float64 entries; node ids must be "
                       "unique within a circuit",
                       id, n);
        return static_cast<double*>(PyArray_DATA(a));
    }
};

enum RowKind { SUM_ROW, CAT_ROW };

// The node's row in the side's `sum_grads` (per child weight) or `cat_grads` (per state): n
// zeros on the first request, the same array afterwards. The node may come from a restored
// entry: it must be a CircuitNode.
inline GradRow grad_row(CoupleContext* c, RowKind kind, int side, PyObject* node, size_t n) {
    ext::require_instance(node, pairwise::bound.classes.nodes.CircuitNode);
    const size_t id = as_node(node)->id;
    auto request = kind == SUM_ROW ? c->vtab->sum_grad_row : c->vtab->cat_grad_row;
    return {ext::Ref(ext::check(request(c, side, node, n))), n, id};
}

}  // namespace morvo::engine

// ---- the tape --------------------------------------------------------------------------------

namespace morvo::pairwise {

// A new tape entry of class Entry for the pair, recorded in ctx (it shares ctx's running mark);
// its own fields are the caller's to set.
template <class Entry>
ext::Ref new_entry(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    ext::Ref e = ext::Class<Entry>::make();
    auto* entry = e.template as<Entry>();
    entry->recorded_in = engine::running_mark(ctx);
    entry->side_P = side_P;
    entry->side_Q = side_Q;
    ext::replace_field(entry->P, Py_NewRef(P));
    ext::replace_field(entry->Q, Py_NewRef(Q));
    return e;
}

// Records the pair's step on the engine's tape: a new entry of class Entry, filled by
// fill(entry), after the entries of its child pairs.
template <class Entry, class Fill>
void record(CoupleContext* ctx, PyObject* P, PyObject* Q, int side_P, int side_Q, Fill&& fill) {
    const ext::Ref e = new_entry<Entry>(ctx, P, Q, side_P, side_Q);
    fill(*e.template as<Entry>());
    engine::record_entry(ctx, e.get(), P, Q);
}

// Recording switched on for its lifetime, and off again however the scope is left.
class Recording {
public:
    explicit Recording(CoupleContext* ctx) : ctx_(ctx) { ctx_->recording = true; }
    ~Recording() { ctx_->recording = false; }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

private:
    CoupleContext* ctx_;
};

// Adds x into the adjoint of tape entry t, a child pair's (nothing for NO_TAPE_IDX). Entries
// may come from a pickle: an index past the tape is the module's ValueError.
inline void push_adjoint(CoupleContext* ctx, size_t t, double x) {
    if (t == no_tape_idx()) return;
    if (t >= ctx->tape_adjoints.size()) bound.wording.beyond_tape(t, ctx->tape_adjoints.size());
    ctx->tape_adjoints[t] += x;
}

// The root pair's adjoint, 1.0, before a reverse sweep: t is the pair's tape index, `recorded`
// how many steps the tape holds where that is not its adjoints' count.
inline void seed_root(CoupleContext* ctx, size_t t, size_t recorded = SIZE_MAX) {
    if (t == no_tape_idx() || t >= ctx->tape_adjoints.size() || t >= recorded)
        ext::raise(PyExc_RuntimeError, "internal: root pair has no tape entry");
    ctx->tape_adjoints[t] = 1.0;
}

// The engine's reverse sweep over a tape recorded for the root pair at tape index t.
inline void sweep_from(CoupleContext* ctx, size_t t) {
    seed_root(ctx, t);
    engine::run_backward(ctx);
}

// The pair's value: the engine's memo holds it, or pair(kind) computes it once for two nodes of
// one kind (else the ValueError "cannot couple") and the memo keeps it. `depth_note` words the
// error of a recursion too deep.
template <class Pair>
double couple(CoupleContext* ctx, PyObject* P, PyObject* Q, const char* depth_note, Pair&& pair) {
    double value;
    if (engine::memo_lookup(ctx, P, Q, value)) return value;
    ext::RecursionGuard depth(depth_note);
    const int kind = pair_kind(P);
    if (kind < 0 || kind != pair_kind(Q)) raise_cannot_couple(P, Q);
    value = pair(kind);
    engine::memo_store(ctx, P, Q, value);
    return value;
}

// The table entry of a pair function of nodes of one Kind, or (Kind -1) of couple_value:
// callers outside the module may hand in any objects, so the nodes, and a pair function's
// kinds, are checked before `Pair` reads them.
template <int Kind, class Context, double (*Pair)(Context*, PyObject*, PyObject*, int, int)>
double pair_entry(Context* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    require_nodes(P, Q);
    if (Kind >= 0 && (pair_kind(P) != Kind || pair_kind(Q) != Kind)) raise_cannot_couple(P, Q);
    return Pair(self, P, Q, side_P, side_Q);
}

// The root pair's value with the tape recorded (couple() computes it), then the engine's reverse
// sweep from it; recording is off again however the run ends.
template <class Couple>
double record_and_sweep(CoupleContext* ctx, PyObject* root1, PyObject* root2, Couple&& couple) {
    const Recording on(ctx);
    const double value = couple();
    sweep_from(ctx, engine::tape_index(ctx, root1, root2));
    return value;
}

// ---- the drivers of a query ------------------------------------------------------------------

// A solve on a context, which every query's solve starts with: reset(ctx) empties the context
// (the engine's reset, or the query's own built on it), then it is marked busy (engine::Running)
// until the solve ends.
class Solving {
public:
    template <class Context>
    Solving(Context* ctx, void (*reset)(Context*)) : running_((reset(ctx), ctx)) {}
    explicit Solving(CoupleContext* ctx) : Solving(ctx, engine::reset) {}

private:
    engine::Running running_;
};

// Runs solve(ctx) on a new context of class Context, reset and marked busy meanwhile.
template <class Context, class Solve>
auto on_new_context(Solve&& solve) {
    const ext::Ref ctx = ext::Class<Context>::make();
    auto* c = ctx.template as<Context>();
    const Solving solving(c);
    return solve(c);
}

// Runs sweep() without the interpreter lock: a compiled path's sweep over its flat tape, which
// touches no interpreter object and writes only what was sized before it.
template <class Sweep>
auto unlocked(Sweep&& sweep) {
    const ext::NoGil released;
    return sweep();
}

// The type of the member a pointer to member points to (only ever named in decltype).
template <class C, class M>
M member_type(M C::*);

// A compiled-path query: solve(ctx) on a new context of class Context, whose tape buffers (the
// records with their pools at Tape, the pair map at Map, the records' values at Values, and the
// engine's adjoints) hold meanwhile the ones this thread's last query of the path left behind,
// and leave theirs behind in turn, emptied, when the solve ends (core/spare.hpp: what a thread
// keeps). The solve stores what the query hands the context (its metrics), then calls the
// context's solve operation, which starts a Solving and sweeps the tape unlocked().
template <class Context, auto Tape, auto Map, auto Values, class Solve>
auto compiled_query(Solve&& solve) {
    using Spare = core::SpareBuffers<decltype(member_type(Tape)), decltype(member_type(Map)),
                                     decltype(member_type(Values)), std::vector<double>>;
    const ext::Ref ctx = ext::Class<Context>::make();
    auto* c = ctx.template as<Context>();
    const Spare lent(c->*Tape, c->*Map, c->tape_adjoints, c->*Values);
    return solve(c);
}

}  // namespace morvo::pairwise
