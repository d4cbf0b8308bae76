// morvo.grad: the gradient container every gradient query returns, and the native accessor of
// per-node gradient arrays. Producers create GradBundle with no arguments and write its fields
// directly.
#pragma once
#include "ext/python.hpp"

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
}  // namespace grad

}  // namespace morvo
