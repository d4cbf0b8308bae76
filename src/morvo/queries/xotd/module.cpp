// morvo.queries.xotd: the entry points (xotd_crossterm, xotd_crossterm_and_grad,
// xotd_coupling_circuit), the checks and unwrapping of their operands, and the module's load.
#define MORVO_NUMPY_IMPORT
#include "morvo/ext/numpy.hpp"

#include "morvo/_graph.hpp"
#include "morvo/core/tape.hpp"
#include "morvo/ext/args.hpp"
#include "morvo/ext/capi.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/glue/imports.hpp"
#include "morvo/grad.hpp"
#include "morvo/queries/pairwise.hpp"
#include "morvo/queries/xotd/internal.hpp"

namespace morvo::xotd {

// Each entry point parses its call into a Query, chooses the two metrics, stores them in a fresh
// XOTDContext and runs the recursion through that context's vtable. crossterm picks the compiled
// path or the object graph, and the value and gradient calls differ in the callbacks they give it;
// the coupling circuit is built from unwrapped nodes without that choice. The pointers declared
// here are shared by the module and filled by bind_natives during load, so the pair functions
// depend on exec_module having run. Native calls that return a plain number report failure as a
// pending Python error, which the caller has to test for.
double* PROB_EPS;
// A minimiser, so _prod_prod passes it t - g for each child pair. With a coupled value g = 5 and
// an independent product t = 3 the cost is -2, and matching that pair raises the total by 2.
assignment::assignment_min_fn* assignment_min;
// Returns the value of a leaf pair and fills the context's nw_rows, nw_cols, nw_vals and nw_modes,
// which _leaf copies into the tape entry while recording.
northwest::nw_run_fn* nw_run;
northwest::nw_plan_fn* nw_plan;
northwest::nw_backward_marginals_fn* nw_backward_marginals;
// Also works on costs: sum_transport negates the pair values first, so a value of 4 goes in as -4
// and the duals belong to the negated problem. A return of -1 means failure.
transport::transport_with_duals_fn* transport_with_duals;

namespace {

// How the pairwise header words its errors for this query.
[[noreturn]] void beyond_tape(size_t, size_t) {
    raise(PyExc_ValueError, "malformed XOTD tape entry: child tape index beyond the tape");
}
constexpr pairwise::Wording kWording{"XOTD", beyond_tape, "morvo.queries.xotd._unwrap"};

// ---- operands --------------------------------------------------------------------------------

Ref _compiled_root(PyObject* cc) {
    const ext::TracebackFrame frame("morvo.queries.xotd._compiled_root", __FILE__, __LINE__);
    ext::require_instance(cc, bound.classes.CompiledCircuit);
    // The cast checks nothing itself, so the instance test above has to come first.
    auto* g = reinterpret_cast<CompiledCircuit*>(cc);
    const Ref nodes = Ref::borrow(g->nodes);
    Ref index(check(PyLong_FromSize_t(g->root)));
    // g->root is a position in the node list, not a node. The lookup goes through the Python item
    // protocol, so a position past the end of a list comes back as an IndexError instead of a
    // stray read.
    Ref root(check(PyObject_GetItem(nodes.get(), index.get())));
    // The list can hold arbitrary Python objects, while the recursion reads fields such as kind
    // through an unchecked cast.
    ext::require_instance(root.get(), node_classes.CircuitNode);
    return root;
}

// ---- arguments -------------------------------------------------------------------------------

const char* const param_names[] = {"circuit1",       "circuit2", "metric_p", "scale_factor_1",
                                   "scale_factor_2", "metric1",  "metric2"};

struct Query {
    PyObject* circuit1;  // borrowed from the call's arguments
    PyObject* circuit2;
    MetricArgs metric1;  // metric_p with scale_factor_1 and metric1
    // metric_p is common to both circuits while the scale factors are separate: metric_p=2 with
    // scale_factor_2=3 gives defaults of (2, 1) for circuit1 and (2, 3) for circuit2.
    MetricArgs metric2;
};

Query parse_query(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ext::Signature sig{func, param_names, 2};
    const auto a = sig.parse(args, nargs, kwnames);
    // Slots follow the order of param_names, so a[3] and a[4] are the scale factors and a[5] and
    // a[6] the metrics. Reordering the names means changing these indices too.
    const double metric_p = ext::to_double_or(a[2], 1.0);
    const double scale_factor_1 = ext::to_double_or(a[3], 1.0);
    return {a[0], a[1], {metric_p, scale_factor_1, a[5]}, {metric_p, ext::to_double_or(a[4], 1.0), a[6]}};
}

// Stores the two metrics, chosen beforehand, in a new context.
struct HoldMetrics {
    const Ref metric1, metric2;
    explicit HoldMetrics(const Query& q)
        : metric1(q.metric1.choose(bound.classes)), metric2(q.metric2.choose(bound.classes)) {}
    void operator()(XOTDContext* c) const {
        // replace_field takes over the reference it is given, so a new one is made for the context
        // and this object keeps its own. The same HoldMetrics can therefore fill more than one
        // context.
        ext::replace_field(c->metric1, Py_NewRef(metric1.get()));
        ext::replace_field(c->metric2, Py_NewRef(metric2.get()));
    }
};

// A new context holding the two metrics.
Ref new_context(const HoldMetrics& hold) {
    Ref ctx = ext::Class<XOTDContext>::make();
    hold(ctx.as<XOTDContext>());
    return ctx;
}

// The vtab field is declared with another type; the cast gives access to the methods that belong
// to XOTDContext.
const XOTDContextVTable* ops(XOTDContext* c) { return reinterpret_cast<const XOTDContextVTable*>(c->vtab); }

// ---- entry points ----------------------------------------------------------------------------

// The cross term's path, once its arguments are parsed and its operands' kinds checked: the two
// metrics, then on a new context holding them `compiled(ctx, root1, root2)` on the roots of two
// compiled circuits' node lists (with this thread's spare tape buffers) or `object(ctx, root1,
// root2)` on the root nodes of two object graphs.
template <class Compiled, class Object>
auto crossterm(const Query& q, Compiled&& compiled, Object&& object) {
    pairwise::check_pair_types(q.circuit1, q.circuit2);
    const HoldMetrics hold(q);
    // Kept in a lambda so that roots are read from node lists only when the compiled path is
    // taken; _compiled_root would reject a Circuit or CircuitNode.
    const auto on_compiled = [&] {
        const Ref R1 = _compiled_root(q.circuit1), R2 = _compiled_root(q.circuit2);
        return pairwise::compiled_query<XOTDContext, &XOTDContext::records, &XOTDContext::flat_pairs,
                                        &XOTDContext::flat_vals>([&](XOTDContext* c) {
            // The context is made inside compiled_query, so the metrics can only be stored here,
            // and this must precede the solve that uses them.
            hold(c);
            return compiled(c, R1.get(), R2.get());
        });
    };
    return pairwise::on_path(q.circuit1, q.circuit2, on_compiled, [&](PyObject* R1, PyObject* R2) {
        // ctx owns the context for the whole callback. Results held in its fields, such as the
        // gradients, have to be turned into the return value before it goes out of scope.
        const Ref ctx = new_context(hold);
        return object(ctx.as<XOTDContext>(), R1, R2);
    });
}

PyObject* xotd_crossterm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ext::guarded(ext::kNoObject, [&] {
        const ext::TracebackFrame frame("morvo.queries.xotd.xotd_crossterm", __FILE__, __LINE__);
        const Query q = parse_query("xotd_crossterm", args, nargs, kwnames);
        const double value = crossterm(
            q, [&](XOTDContext* c, PyObject* R1, PyObject* R2) {
                return ops(c)->solve_value_flat(c, R1, R2, q.circuit1, q.circuit2);
            },
            [](XOTDContext* c, PyObject* R1, PyObject* R2) { return ops(c)->solve(c, R1, R2); });
        // The solve returns a bare double, so 0.0 is both a possible answer and the sign of a
        // failure. A pending error tells them apart: with one set it is thrown, without one the
        // call returns 0.0.
        if (value == 0.0) ext::throw_if_error();
        return check(PyFloat_FromDouble(value));
    });
}

// Value and reverse sweep on the object graph, the expected distances' included; recording is
// switched off again on every exit.
double solve_and_sweep(XOTDContext* c, PyObject* R1, PyObject* R2) {
    // Must be on before the solve: record_step appends nothing otherwise, and the tape lookup for
    // the root pair below would have no entry to find.
    const pairwise::Recording recording(c);
    const double value = ops(c)->solve(c, R1, R2);
    if (value == 0.0) ext::throw_if_error();
    const engine::Running running(c);
    // Sides 0 and 1 must match those solve gives the root pair, since the lookup uses them.
    // Children are recorded before parents, so walking back from the root's entry meets each pair
    // after the pairs that use it.
    pairwise::sweep_from(c, _tape_index(c, R1, R2, 0, 1));
    // Runs after the pair sweep because the pairs' rules use expected distances, whose adjoints
    // are complete only once the pairs have been swept.
    ops(c)->_ed_backward(c);
    ext::throw_if_error();
    return value;
}

PyObject* xotd_crossterm_and_grad(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ext::guarded(ext::kNoObject, [&] {
        const ext::TracebackFrame frame("morvo.queries.xotd.xotd_crossterm_and_grad", __FILE__, __LINE__);
        const Query q = parse_query("xotd_crossterm_and_grad", args, nargs, kwnames);
        return crossterm(
            q, [&](XOTDContext* c, PyObject* R1, PyObject* R2) {
                // Here the solve returns the finished result object itself, so failure is a null
                // pointer and needs no test on the value.
                return check(ops(c)->solve_flat(c, R1, R2, q.circuit1, q.circuit2));
            },
            [](XOTDContext* c, PyObject* R1, PyObject* R2) {
                const double value = solve_and_sweep(c, R1, R2);
                // The suffix 1 is the zero-based side, so these are the gradients of circuit2, the
                // operand solved on side 1. They are filled by the sweep and must be read after
                // it.
                return grad::value_and_bundle(bound.classes.GradBundle, value, c->sum_grads1, c->cat_grads1);
            });
    });
}

PyObject* xotd_coupling_circuit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ext::guarded(ext::kNoObject, [&] {
        const ext::TracebackFrame frame("morvo.queries.xotd.xotd_coupling_circuit", __FILE__, __LINE__);
        const Query q = parse_query("xotd_coupling_circuit", args, nargs, kwnames);
        const Ref circuit = circuit_class();
        const Ref R1 = pairwise::unwrap(q.circuit1), R2 = pairwise::unwrap(q.circuit2);
        // The temporary HoldMetrics ends with this statement; the context has its own references
        // to the metrics by then.
        const Ref ctx = new_context(HoldMetrics(q));
        XOTDContext* c = ctx.as<XOTDContext>();
        const Ref root(check(ops(c)->materialize(c, R1.get(), R2.get())));
        // Scopes are set on the finished graph before the Circuit is built around its root.
        as_node(root.get())->vtab->propagate_scope(as_node(root.get()), 0);
        // propagate_scope's outcome is not read, so an error shows only as pending. Without this
        // test the constructor would be called with an exception already set.
        ext::throw_if_error();
        return check(PyObject_CallOneArg(circuit.get(), root.get()));
    });
}

// What the up-front check of the compiled cross term estimates it will allocate, for the
// benchmarks that set it against the measured peak.
PyObject* _compiled_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ext::guarded(ext::kNoObject, [&] {
        static const char* const names[] = {"circuit1", "circuit2", "gradient"};
        static const ext::Signature sig{"_compiled_bytes", names, 3};
        const auto [a, b, gradient] = sig.parse(args, nargs, kwnames);
        for (PyObject* cc : {a, b}) ext::require_instance(cc, bound.classes.CompiledCircuit);
        const auto* g1 = reinterpret_cast<const CompiledCircuit*>(a);
        const auto* g2 = reinterpret_cast<const CompiledCircuit*>(b);
        const int grad = PyObject_IsTrue(gradient);
        // PyObject_IsTrue gives -1 when the object's truth test raises, and -1 would count as true
        // in the choice below.
        if (grad < 0) throw PythonError{};
        const double budget = core::tape_budget_bytes();
        // With gradient the figure covers the tape; without it, it is the bytes field of what
        // flat_value_road returns. Both are given the budget read in this call.
        return check(PyFloat_FromDouble(grad ? flat_tape_bytes(g1, g2, budget) : flat_value_road(g1, g2, budget).bytes));
    });
}

// ---- module ----------------------------------------------------------------------------------

#define XOTD_ARGS                                                                                  \
    "(circuit1, circuit2, double metric_p=1.0, double scale_factor_1=1.0, double "                 \
    "scale_factor_2=1.0, metric1=None, metric2=None)"
#define XOTD_OPERANDS                                                                              \
    "circuit1 and circuit2 are Circuit or CircuitNode objects (object graph) or, for the cross\n"  \
    "term and its gradient, both CompiledCircuit objects. metric1 and metric2 are the\n"           \
    "GroundMetric of each circuit; for None, PNormMetric(metric_p, scale_factor_1) and\n"          \
    "PNormMetric(metric_p, scale_factor_2) are used.\n"

// xotd_coupling_circuit spells out its operands instead of using XOTD_OPERANDS, because that text
// also admits CompiledCircuit. The null entry ends the table.
PyMethodDef module_methods[] = {
    {"xotd_crossterm", ext::fastcall(xotd_crossterm), METH_FASTCALL | METH_KEYWORDS,
     "xotd_crossterm" XOTD_ARGS " -> double\n"
     "The Gromov-type cross term between the two circuits.\n\n" XOTD_OPERANDS
     "Returns the cross-term value as a float.\n"},
    {"xotd_coupling_circuit", ext::fastcall(xotd_coupling_circuit),
     METH_FASTCALL | METH_KEYWORDS,
     "xotd_coupling_circuit" XOTD_ARGS "\n"
     R"(The coupling the cross term chooses, as a new Circuit over both circuits' variables.

circuit1 and circuit2 are Circuit or CircuitNode objects; metric1, metric2, metric_p and
the scale factors as for xotd_crossterm. The first circuit's variables keep their
indices; the second circuit's are shifted past the first circuit's largest variable.)" "\n"},
    {"xotd_crossterm_and_grad", ext::fastcall(xotd_crossterm_and_grad),
     METH_FASTCALL | METH_KEYWORDS,
     "xotd_crossterm_and_grad" XOTD_ARGS " -> tuple\n"
     "The cross term and its subgradient for circuit2, as (value, GradBundle).\n\n" XOTD_OPERANDS
     R"(The bundle's sum_grads hold the subgradient with respect to the weights of each sum node
of circuit2 and its cat_grads that with respect to the state probabilities of each of its
input nodes (on the object graph, the nodes the reverse pass reached).)" "\n"},
    {"_compiled_bytes", ext::fastcall(_compiled_bytes), METH_FASTCALL | METH_KEYWORDS,
     "_compiled_bytes(circuit1, circuit2, gradient) -> float\n"
     "Bytes the compiled cross term (its value, or with gradient its subgradient too) is\n"
     "estimated to allocate for two CompiledCircuits, as its up-front check counts them.\n"},
    {nullptr, nullptr, 0, nullptr}};

// The order matters: each import brings in what the class readied after it builds on.
void ready_classes(PyObject* module) {
    pairwise::import_tape_entry();
    ready_tape_classes(module);
    pairwise::import_couple_context();
    ready_context_class(module);
}

void bind_natives() {
    pairwise::bind_no_tape_idx();
    // PROB_EPS becomes a pointer to the solver module's own variable, not a copy, so reads through
    // it see that module's current value.
    ext::import_variable("morvo.solvers.northwest", "PROB_EPS", PROB_EPS, northwest::kProbEpsType);
    ext::import_function("morvo.solvers.assignment", "assignment_min", assignment_min, assignment::kAssignmentMinSig);
    ext::import_function("morvo.solvers.northwest", "nw_run", nw_run, northwest::kNwRunSig);
    pairwise::bind_transport_solvers(nw_plan, nw_backward_marginals, transport_with_duals);
}

void exec_module(PyObject* module) {
    // NumPy's C API works through a table that has to be loaded before the first call into it.
    ext::load_numpy();
    pairwise::load_module(module, kWording, IMPORT_RESULTS, ready_classes, bind_natives,
                          pairwise::NP_AND_TEST_DICT);
}

constexpr const char* kModuleDoc =
    R"(Gromov-type cross term between two probabilistic circuits.

The forward recursion couples node pairs of every kind combination: northwest-corner
plans at pairs of leaves, a transportation problem with duals at pairs of sum nodes, an
assignment of children at pairs of product nodes, and in the mixed cases the best single
child (a product node against another node) or the larger of two branches (a sum node
against a product node). A pre-pass computes the expected ground distance of every node of
both circuits. The gradients for circuit2 are exact subgradients: the discrete choices of
the forward solve are frozen and reverse-mode differentiation is applied to the remaining
smooth structure, including a second top-down pass over the expected-distance recursion.)";

}  // namespace

MORVO_MODULE(xotd, "morvo.queries.xotd", kModuleDoc, module_methods, exec_module)

}  // namespace morvo::xotd
