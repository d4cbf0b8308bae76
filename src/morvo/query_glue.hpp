// What the query modules share around their kernels: the classes they import at load, and the
// packing of a compiled circuit's flat gradient buffers into the dicts of a GradBundle.
#pragma once
#include "morvo/_graph.hpp"
#include "morvo/core/flat.hpp"
#include "morvo/core/pair_map.hpp"
#include "morvo/ext/convert.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/numpy.hpp"
#include "morvo/ext/types.hpp"
#include "morvo/grad.hpp"
#include "morvo/metrics.hpp"
#include "morvo/node_ops.hpp"

namespace morvo {

// The classes a query module type-checks, constructs or reads, each size-tested on import.
struct QueryClasses {
    NodeClasses nodes{};
    PyTypeObject* CompiledCircuit = nullptr;
    CompiledCircuitVTable* vt_CompiledCircuit = nullptr;
    // With IMPORT_RESULTS: the gradient container and the ground metrics.
    PyTypeObject* GradBundle = nullptr;
    PyTypeObject* GroundMetric = nullptr;
    GroundMetricVTable* vt_GroundMetric = nullptr;
    PyTypeObject* PNormMetric = nullptr;
    PNormMetricVTable* vt_PNormMetric = nullptr;
};

// IMPORT_BASE: builtins.type and NumPy's classes (the size tests every module makes), the node
// classes and CompiledCircuit. IMPORT_RESULTS adds GradBundle and the metric classes (morvo.grad
// itself, which defines GradBundle, cannot ask for them).
enum QueryImports { IMPORT_BASE, IMPORT_RESULTS };

inline void import_query_classes(QueryClasses& c, QueryImports what = IMPORT_BASE) {
    ext::check_builtin_type();
    ext::import_numpy_types();
    import_node_classes(c.nodes);
    ext::import_class<CompiledCircuit>("morvo._graph", "CompiledCircuit", c.CompiledCircuit, c.vt_CompiledCircuit);
    if (what == IMPORT_BASE) return;
    c.GradBundle = ext::import_type("morvo.grad", "GradBundle", sizeof(GradBundle), ext::SizeCheck::Warn);
    ext::import_class<GroundMetric>("morvo.metrics", "GroundMetric", c.GroundMetric, c.vt_GroundMetric);
    ext::import_class<PNormMetric>("morvo.metrics", "PNormMetric", c.PNormMetric, c.vt_PNormMetric);
}

// The creation routine of an object-graph gradient context (a class with `order`, `sum_grads`
// and `cat_grads` fields): an empty list and two empty dicts; arguments are ignored.
template <class Context>
int construct_order_and_grads(PyObject* self, PyObject*, PyObject*) {
    auto* ctx = reinterpret_cast<Context*>(self);
    return ext::guarded(-1, [&] {
        ext::replace_field(ctx->order, ext::check(PyList_New(0)));
        ext::replace_field(ctx->sum_grads, ext::check(PyDict_New()));
        ext::replace_field(ctx->cat_grads, ext::check(PyDict_New()));
        return 0;
    });
}

// Which input nodes get a leaf gradient array.
enum LeafGrads { ALL_LEAVES, CATEGORICAL_LEAVES };

// Stores, under each node's id, a float64 copy of its part of the flat gradients: every sum node
// gets edge_grad over its edges in `sum_grads`, every input node (or only the categorical and
// Bernoulli ones) leaf_grad over its states in `cat_grads`; product nodes get none. A null dict
// is skipped (its nodes get nothing). Unwinds as ext::PythonError on failure.
inline void pack_flat_grads(const core::FlatCircuit& g, const double* edge_grad,
                            const double* leaf_grad, PyObject* sum_grads, PyObject* cat_grads,
                            LeafGrads leaves) {
    for (std::size_t i = 0; i < g.n_nodes; ++i) {
        PyObject* dict;
        const double* values;
        npy_intp n;
        if (g.kind[i] == core::KIND_SUM) {
            dict = sum_grads;
            values = edge_grad + g.child_ptr[i];
            n = g.child_ptr[i + 1] - g.child_ptr[i];
        } else if (g.kind[i] == core::KIND_INPUT && (leaves == ALL_LEAVES || g.is_cat[i])) {
            dict = cat_grads;
            values = leaf_grad + g.prob_ptr[i];
            n = g.num_states[i];
        } else {
            continue;
        }
        if (!dict) continue;
        ext::Ref key(ext::check(PyLong_FromSize_t(g.node_id[i])));
        ext::Ref array(ext::check(ext::array_from(values, n)));
        if (PyDict_SetItem(dict, key.get(), array.get()) < 0) throw ext::PythonError{};
    }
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

// A float argument of a query, `missing` when it was not given.
inline double float_arg(PyObject* arg, double missing) { return arg ? ext::to_double(arg) : missing; }

}  // namespace morvo

namespace morvo::core {

// A pair map as a field of the class helper: pickled as a dict {key: index}.
inline ext::Ref to_python(const PairMap& map) {
    ext::Ref dict(ext::check(PyDict_New()));
    map.for_each([&](std::uint64_t k, std::size_t v) {
        const ext::Ref key(ext::check(PyLong_FromUnsignedLongLong(k)));
        const ext::Ref value(ext::check(PyLong_FromSize_t(v)));
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw ext::PythonError{};
    });
    return dict;
}

inline void from_python(PyObject* o, PairMap& out) {
    std::unordered_map<std::uint64_t, std::size_t> entries;
    ext::from_python(o, entries);
    PairMap map;
    map.reserve(entries.size());
    for (const auto& [k, v] : entries) map.set(k, v);
    out = std::move(map);
}

}  // namespace morvo::core
