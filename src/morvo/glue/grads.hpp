// The gradient dicts of the modules that differentiate circuits: the creation routine of an
// object-graph gradient context, and the packing of a compiled circuit's flat gradient buffers
// into the dicts of a GradBundle.
#pragma once
#include "morvo/core/flat.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/numpy.hpp"
#include "morvo/ext/ref.hpp"

#include <cstddef>

namespace morvo {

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

}  // namespace morvo
