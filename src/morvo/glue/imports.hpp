// What a module that evaluates or queries circuits imports at load: the classes, each
// size-tested, and the functions of morvo._graph that read data rows; and what a query makes of
// them as it runs: Circuit, imported then, the root node of an object-graph operand, the default
// ground metric. Imports unwind on failure.
#pragma once
#include "morvo/_graph.hpp"
#include "morvo/ext/capi.hpp"
#include "morvo/ext/convert.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/ext/numpy.hpp"
#include "morvo/ext/ref.hpp"
#include "morvo/ext/types.hpp"
#include "morvo/glue/node_ops.hpp"
#include "morvo/grad.hpp"
#include "morvo/metrics.hpp"

namespace morvo {

// The classes a query module type-checks, constructs or reads, each size-tested on import.
struct QueryClasses {
    NodeClasses nodes{};
    PyTypeObject* CompiledCircuit = nullptr;
    CompiledCircuitVTable* vt_CompiledCircuit = nullptr;
    // With IMPORT_GRAD_BUNDLE or IMPORT_RESULTS: the gradient container; with IMPORT_RESULTS
    // the ground metrics too.
    PyTypeObject* GradBundle = nullptr;
    PyTypeObject* GroundMetric = nullptr;
    GroundMetricVTable* vt_GroundMetric = nullptr;
    PyTypeObject* PNormMetric = nullptr;
    PNormMetricVTable* vt_PNormMetric = nullptr;
};

// IMPORT_BASE: builtins.type and NumPy's classes (the size tests every module makes), the node
// classes and CompiledCircuit. IMPORT_GRAD_BUNDLE adds GradBundle (morvo.grad itself, which
// defines it, cannot ask for it), IMPORT_RESULTS GradBundle and the metric classes.
enum QueryImports { IMPORT_BASE, IMPORT_GRAD_BUNDLE, IMPORT_RESULTS };

inline void import_query_classes(QueryClasses& c, QueryImports what = IMPORT_BASE) {
    ext::check_builtin_type();
    ext::import_numpy_types();
    import_node_classes(c.nodes);
    ext::import_class<CompiledCircuit>("morvo._graph", "CompiledCircuit", c.CompiledCircuit, c.vt_CompiledCircuit);
    if (what == IMPORT_BASE) return;
    c.GradBundle = ext::import_type("morvo.grad", "GradBundle", sizeof(GradBundle), ext::SizeCheck::Warn);
    if (what == IMPORT_GRAD_BUNDLE) return;
    ext::import_class<GroundMetric>("morvo.metrics", "GroundMetric", c.GroundMetric, c.vt_GroundMetric);
    ext::import_class<PNormMetric>("morvo.metrics", "PNormMetric", c.PNormMetric, c.vt_PNormMetric);
}

// The functions of morvo._graph that read data rows: coercing the data, the largest variable of
// a scope, the data column of each leaf.
struct DataFunctions {
    graph::coerce_data_array_fn* coerce_data_array = nullptr;
    graph::max_var_from_scope_fn* max_var_from_scope = nullptr;
    graph::leaf_column_map_fn* leaf_column_map = nullptr;
};

inline void bind_data_functions(DataFunctions& f) {
    const char* m = "morvo._graph";
    ext::import_function(m, "_coerce_data_array", f.coerce_data_array, graph::kCoerceDataArraySig);
    ext::import_function(m, "_max_var_from_scope", f.max_var_from_scope, graph::kMaxVarFromScopeSig);
    ext::import_function(m, "_leaf_column_map", f.leaf_column_map, graph::kLeafColumnMapSig);
}

// A categorical, Bernoulli or discrete logistic leaf has its states and nothing else: a value of
// row `row` beyond them is a data error, worded as morvo._graph's batch check words it (the
// column is var_to_col's for the variable, the variable's own without it). Indicator and
// literal leaves give every value but theirs probability 0; a negative one is no value at all,
// and a leaf never initialised (no states) gives probability 0 to anything.
inline void check_leaf_state(const NodeClasses& c, CircuitNode* leaf, Evidence* evidence, Py_ssize_t row,
                             PyObject* var_to_col) {
    if (!is_a(leaf, c.CategoricalInputNode) && !is_a(leaf, c.BernoulliInputNode) &&
        !is_a(leaf, c.DiscreteLogisticInputNode))
        return;
    const int var = leaf_var(leaf);
    const int state = evidence->vtab->value_of(evidence, var);
    ext::throw_if_error();
    const size_t k = num_states(leaf);
    if (state < 0 || k == 0 || static_cast<size_t>(state) < k) return;
    const int col = var_to_col == Py_None ? var : ext::column_of(var_to_col, var);
    ext::raise(PyExc_ValueError, graph::kStateOutsideMessage, state, row, col, static_cast<int>(k), var);
}

// The leaf's linear probability of the evidence of row `row`, checked as above. A value beyond a
// leaf's states reads as probability 0, so only a row the leaf finds impossible is looked at.
inline double row_leaf_value(const NodeClasses& c, CircuitNode* leaf, Evidence* evidence, Py_ssize_t row,
                             PyObject* var_to_col) {
    const double p = leaf_value(leaf, evidence);
    if (!(p > 0.0)) check_leaf_state(c, leaf, evidence, row, var_to_col);
    return p;
}

// `from morvo.circuit import Circuit`, at each use (a missing module fails the query, not the
// load).
inline ext::Ref circuit_class() {
    return ext::Ref(ext::check(ext::import_from("morvo.circuit", "Circuit")));
}

// The root node of an object-graph operand: a Circuit's root (which must be a CircuitNode) or
// the node itself. `compiled_message`: the TypeError for a compiled circuit.
inline ext::Ref unwrap_root(const QueryClasses& c, PyObject* obj, const char* compiled_message) {
    const ext::Ref circuit = circuit_class();
    if (PyObject_TypeCheck(obj, c.CompiledCircuit)) ext::raise(PyExc_TypeError, "%s", compiled_message);
    const int is_circuit = PyObject_IsInstance(obj, circuit.get());
    if (is_circuit < 0) throw ext::PythonError{};
    if (is_circuit) {
        ext::Ref root(ext::check(PyObject_GetAttrString(obj, "root")));
        if (!PyObject_TypeCheck(root.get(), c.nodes.CircuitNode))
            ext::raise(PyExc_TypeError, "Circuit.root must be a CircuitNode, got %.200s",
                       Py_TYPE(root.get())->tp_name);
        return root;
    }
    if (PyObject_TypeCheck(obj, c.nodes.CircuitNode)) return ext::Ref::borrow(obj);
    ext::raise(PyExc_TypeError, "expected a Circuit or CircuitNode");
}

// The ground metric of a query: `given` when it is a metric (a GroundMetric, else the TypeError
// "Cannot convert ..."), or a new PNormMetric(metric_p, scale_factor) when it is null or None.
inline ext::Ref query_metric(PyObject* given, double metric_p, double scale_factor,
                             PyTypeObject* ground_metric, PyTypeObject* pnorm_metric) {
    if (given && given != Py_None) {
        ext::require_instance(given, ground_metric);
        return ext::Ref::borrow(given);
    }
    return ext::Ref(ext::check(PyObject_CallFunction(reinterpret_cast<PyObject*>(pnorm_metric), "dd",
                                                     metric_p, scale_factor)));
}

// A query's arguments metric_p, scale_factor and metric: the numbers read as the arguments are
// parsed, the metric they choose made when the query asks for it.
struct MetricArgs {
    double metric_p;
    double scale_factor;
    PyObject* metric;  // borrowed from the call's arguments; null or None for the default

    ext::Ref choose(const QueryClasses& c) const {
        return query_metric(metric, metric_p, scale_factor, c.GroundMetric, c.PNormMetric);
    }
};

// Both numbers 1.0 when not given.
inline MetricArgs metric_args(PyObject* metric_p, PyObject* scale_factor, PyObject* metric) {
    return {ext::to_double_or(metric_p, 1.0), ext::to_double_or(scale_factor, 1.0), metric};
}

}  // namespace morvo
