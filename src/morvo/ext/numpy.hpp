// NumPy's C API. Every module's main source defines MORVO_NUMPY_IMPORT before including this
// header and calls load_numpy() in its execution step; each library keeps its own API table.
#pragma once
#include "morvo/ext/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL morvo_numpy_api
#ifndef MORVO_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <vector>

#include "morvo/ext/errors.hpp"
#include "morvo/ext/memview.hpp"
#include "morvo/ext/ref.hpp"
#include "morvo/ext/types.hpp"

namespace morvo::ext {

#ifdef MORVO_NUMPY_IMPORT
inline void load_numpy() {
    if (_import_array() < 0) throw PythonError{};
}
#endif

// NumPy's classes as every query module checks them at load.
inline void import_numpy_types() {
    static const char* const sized_as_object[] = {"generic", "number", "integer", "signedinteger",
                                                  "unsignedinteger", "inexact", "floating",
                                                  "complexfloating", "flexible", "character"};
    static const char* const opaque[] = {"dtype", "flatiter", "broadcast", "ndarray", "ufunc"};
    for (const char* name : opaque) check_type_size("numpy", name, 0, SizeCheck::Ignore);
    for (const char* name : sized_as_object) check_type_size("numpy", name, sizeof(PyObject), SizeCheck::Warn);
}

// A new float64 array of shape dims[0..nd) holding a copy of `values` (row-major).
inline PyObject* array_from(const double* values, int nd, npy_intp* dims) {
    PyObject* a = PyArray_SimpleNew(nd, dims, NPY_FLOAT64);
    auto* arr = reinterpret_cast<PyArrayObject*>(a);
    if (a && PyArray_SIZE(arr)) std::copy_n(values, PyArray_SIZE(arr), static_cast<double*>(PyArray_DATA(arr)));
    return a;
}
inline PyObject* array_from(const double* values, npy_intp n) { return array_from(values, 1, &n); }
inline PyObject* array_from(const std::vector<double>& v) {
    return array_from(v.data(), static_cast<npy_intp>(v.size()));
}

// The view of an array (any number of dimensions up to 8), borrowing it.
inline MemViewSlice view_of(PyArrayObject* a) {
    MemViewSlice s{};
    s.owner = a;
    s.data = static_cast<char*>(PyArray_DATA(a));
    const int nd = PyArray_NDIM(a);
    for (int d = 0; d < nd && d < 8; ++d) {
        s.shape[d] = PyArray_DIM(a, d);
        s.strides[d] = PyArray_STRIDE(a, d);
        s.suboffsets[d] = -1;
    }
    return s;
}

}  // namespace morvo::ext
