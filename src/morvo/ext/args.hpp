// Argument parsing for module functions and methods (METH_FASTCALL | METH_KEYWORDS), with the
// messages every function of the package gives for wrong counts, keywords and types.
#pragma once
#include "morvo/ext/python.hpp"

namespace morvo::ext {

struct Signature {
    const char* func;          // name used in messages
    const char* const* names;  // parameter names, positional order
    Py_ssize_t n_params;
    Py_ssize_t n_required;     // the first n_required have no default
};

inline void raise_arg_count(const Signature& s, Py_ssize_t found) {
    const bool exact = s.n_required == s.n_params;
    Py_ssize_t expected = found < s.n_required ? s.n_required : s.n_params;
    const char* how = exact ? "exactly" : (found < s.n_required ? "at least" : "at most");
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 s.func, how, expected, expected == 1 ? "" : "s", found);
}

// Fills out[0..n_params) with borrowed references; parameters not given stay null (the caller
// supplies their defaults). Returns false with a TypeError set.
inline bool parse_args(const Signature& s, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject** out) {
    for (Py_ssize_t i = 0; i < s.n_params; ++i) out[i] = nullptr;
    if (nargs > s.n_params) {
        raise_arg_count(s, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.func);
            return false;
        }
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < s.n_params && slot < 0; ++i)
            if (PyUnicode_CompareWithASCIIString(key, s.names[i]) == 0) slot = i;
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.func, key);
            return false;
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         s.func, key);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < s.n_required; ++i) {
        if (!out[i]) {
            raise_arg_count(s, i);
            return false;
        }
    }
    return true;
}

// The same for a call as type slots (tp_new, tp_init) receive it: an argument tuple and a
// keyword dictionary (or null).
inline bool parse_tuple_args(const Signature& s, PyObject* args, PyObject* kwds, PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    if (nkw == 0) return parse_args(s, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);
    PyObject* kwnames = PyTuple_New(nkw);
    PyObject** flat = kwnames ? PyMem_New(PyObject*, nargs + nkw) : nullptr;
    bool ok = false;
    if (flat) {
        for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GET_ITEM(args, i);
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames, k, Py_NewRef(key));
            flat[nargs + k++] = value;
        }
        ok = parse_args(s, flat, nargs, kwnames, out);
    } else if (kwnames) {
        PyErr_NoMemory();
    }
    PyMem_Free(flat);
    Py_XDECREF(kwnames);
    return ok;
}

// Typed argument: instances of `type` and its subclasses pass; None only when allowed.
inline bool arg_type_test(PyObject* obj, PyTypeObject* type, const char* name, bool none_allowed) {
    if (obj == Py_None) {
        if (none_allowed) return true;
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", name);
        return false;
    }
    if (PyObject_TypeCheck(obj, type)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, type->tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

// A METH_FASTCALL | METH_KEYWORDS function as a method table holds it.
using FastcallFn = PyObject*(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
inline PyCFunction fastcall(FastcallFn* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace morvo::ext
