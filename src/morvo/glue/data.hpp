// Evidence rows from Python as the compiled paths take them: the checks of morvo._graph's
// `_coerce_data_array` on an array NumPy makes of the data (without its copy), and the messages
// of a batch that breaks its columns' limits (core/batch_check.hpp).
#pragma once
#include "morvo/_graph.hpp"
#include "morvo/core/batch_check.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/numpy.hpp"
#include "morvo/ext/ref.hpp"

#include <climits>
#include <tuple>

namespace morvo {

// Raises OverflowError when an integer array holds a value outside int32.
inline void check_int32_range(PyArrayObject* a) {
    if (PyArray_SIZE(a) == 0 || PyArray_TYPE(a) == NPY_INT32 || PyArray_ISBOOL(a)) return;
    ext::Ref lo(ext::check(PyArray_Min(a, NPY_RAVEL_AXIS, nullptr)));
    ext::Ref hi(ext::check(PyArray_Max(a, NPY_RAVEL_AXIS, nullptr)));
    ext::Ref min32(ext::check(PyLong_FromLong(INT32_MIN))), max32(ext::check(PyLong_FromLong(INT32_MAX)));
    for (auto [value, bound, op] : {std::tuple{lo.get(), min32.get(), Py_LT}, std::tuple{hi.get(), max32.get(), Py_GT}}) {
        const int out = PyObject_RichCompareBool(value, bound, op);
        if (out < 0) throw ext::PythonError{};
        if (out) ext::raise(PyExc_OverflowError, "data value %S does not fit in a 32-bit integer", value);
    }
}

// Integer data (a NumPy array or anything np.asarray accepts) of two dimensions (or one, with
// allow_1d), every value within int32; booleans count as integers, and an empty array may have
// any dtype. The array itself, not a copy: where a kernel reads it without the lock, it reads a
// copy of its own.
inline ext::Ref data_array(PyObject* data, int allow_1d) {
    ext::Ref arr(ext::check(PyArray_FROM_O(data)));
    auto* a = arr.as<PyArrayObject>();
    const int nd = PyArray_NDIM(a);
    if (nd != 2 && !(allow_1d && nd == 1))
        ext::raise(PyExc_ValueError, "data must be a %s integer array, got %d dimension%s",
                   allow_1d ? "1-D or 2-D" : "2-D", nd, nd == 1 ? "" : "s");
    const char k = PyArray_DESCR(a)->kind;
    if (PyArray_SIZE(a) > 0 && k != 'i' && k != 'u' && k != 'b')
        ext::raise(PyExc_TypeError, "data must hold integers, got dtype %S", reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
    check_int32_range(a);
    return arr;
}

// The ValueError of a batch whose row `bad.row + first_row` breaks its column's limit.
[[noreturn]] inline void raise_bad_value(const core::ColumnLimits& limits, const core::BadValue& bad,
                                         Py_ssize_t first_row) {
    const Py_ssize_t row = bad.row + first_row;
    if (bad.value < 0)
        ext::raise(PyExc_ValueError, "outcome value must be non-negative, got %d (row %zd, column %d)", bad.value,
                   row, bad.col);
    const core::ColumnLimit& l = limits.limit[static_cast<size_t>(bad.col)];
    ext::raise(PyExc_ValueError, graph::kStateOutsideMessage, bad.value, row, bad.col, l.states, l.var);
}

}  // namespace morvo
