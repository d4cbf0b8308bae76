// morvo.grad: the gradient container every gradient query returns, and the native accessor of
// per-node gradient arrays. Producers create GradBundle with no arguments and write its fields
// directly (value_and_bundle below).
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/ext/ref.hpp"

#include <cstddef>

namespace morvo {

struct GradBundle {
    PyObject_HEAD
    double value;
    PyObject* sum_grads;  // dict (or None): sum node id -> float64 array, one entry per child
    PyObject* cat_grads;  // dict (or None): leaf id -> float64 array, one entry per state
};

namespace grad {
// The array stored in dict `d` under `key`, created as n zeros when missing (new reference).
using grad_arr_fn = PyObject*(PyObject* d, PyObject* key, size_t n);
inline constexpr const char* kGradArrSig = "PyObject *(PyObject *, PyObject *, size_t)";

// A new `bundle_type` (GradBundle) holding the value and the two dicts as they are. Unwinds as
// ext::PythonError on failure.
inline ext::Ref new_bundle(PyTypeObject* bundle_type, double value, PyObject* sum_grads,
                           PyObject* cat_grads) {
    ext::Ref bundle(ext::check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(bundle_type))));
    auto* b = bundle.as<GradBundle>();
    b->value = value;
    ext::replace_field(b->sum_grads, Py_NewRef(sum_grads));
    ext::replace_field(b->cat_grads, Py_NewRef(cat_grads));
    return bundle;
}

// A gradient query's result (value, bundle), the bundle as new_bundle makes it.
inline PyObject* value_and_bundle(PyTypeObject* bundle_type, double value, PyObject* sum_grads,
                                  PyObject* cat_grads) {
    const ext::Ref bundle = new_bundle(bundle_type, value, sum_grads, cat_grads);
    return ext::check(Py_BuildValue("(dO)", value, bundle.get()));
}

// The result (value, bundle of the first circuit, bundle of the second) of a query that
// differentiates both of its circuits.
inline PyObject* value_and_bundles(PyTypeObject* bundle_type, double value, PyObject* sum_grads0,
                                   PyObject* cat_grads0, PyObject* sum_grads1, PyObject* cat_grads1) {
    const ext::Ref first = new_bundle(bundle_type, value, sum_grads0, cat_grads0);
    const ext::Ref second = new_bundle(bundle_type, value, sum_grads1, cat_grads1);
    return ext::check(Py_BuildValue("(dOO)", value, first.get(), second.get()));
}
}  // namespace grad

}  // namespace morvo
