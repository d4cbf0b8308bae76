// Argument parsing for module functions and methods (METH_FASTCALL | METH_KEYWORDS) and for type
// slots (tp_new, tp_init), with the messages every function of the package gives for wrong
// counts, keywords and types. Failures unwind (ext::PythonError with a TypeError set).
//
//     static const char* const names[] = {"root", "data", "var_to_col"};
//     static const ext::Signature sig{"likelihood", names, 2};  // the first 2 have no default
//     const auto [root, data, var_to_col] = sig.parse(args, nargs, kwnames);
//
// Each parsed argument is a borrowed reference, null where it was not given (the caller
// supplies its default).
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/ext/ref.hpp"

#include <array>
#include <cstddef>

namespace morvo::ext {

namespace detail {

struct Params {
    const char* func;          // name used in messages
    const char* const* names;  // parameter names, positional order
    Py_ssize_t n_params;
    Py_ssize_t n_required;  // the first n_required have no default
};

[[noreturn]] inline void raise_arg_count(const Params& s, Py_ssize_t found) {
    const bool exact = s.n_required == s.n_params;
    Py_ssize_t expected = found < s.n_required ? s.n_required : s.n_params;
    const char* how = exact ? "exactly" : (found < s.n_required ? "at least" : "at most");
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.func, how,
          expected, expected == 1 ? "" : "s", found);
}

inline void parse_fastcall(const Params& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** out) {
    for (Py_ssize_t i = 0; i < s.n_params; ++i) out[i] = nullptr;
    if (nargs > s.n_params) raise_arg_count(s, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "%.200s() keywords must be strings", s.func);
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < s.n_params && slot < 0; ++i)
            if (PyUnicode_CompareWithASCIIString(key, s.names[i]) == 0) slot = i;
        if (slot < 0) raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.func, key);
        if (out[slot]) raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.func, key);
        out[slot] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < s.n_required; ++i)
        if (!out[i]) raise_arg_count(s, i);
}

// A call as type slots receive it: an argument tuple and a keyword dictionary (or null).
inline void parse_tuple(const Params& s, PyObject* args, PyObject* kwds, PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    if (nkw == 0) return parse_fastcall(s, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);
    Ref kwnames(check(PyTuple_New(nkw)));
    struct Flat {
        PyObject** items = nullptr;
        ~Flat() { PyMem_Free(items); }
    } flat;
    flat.items = PyMem_New(PyObject*, nargs + nkw);
    if (!flat.items) {
        PyErr_NoMemory();
        throw PythonError{};
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) flat.items[i] = PyTuple_GET_ITEM(args, i);
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
        flat.items[nargs + k++] = value;
    }
    parse_fastcall(s, flat.items, nargs, kwnames.get(), out);
}

}  // namespace detail

// The parameters of a function, N of them in positional order.
template <std::size_t N>
class Signature {
public:
    using Args = std::array<PyObject*, N>;

    template <std::size_t M>
    Signature(const char* func, const char* const (&names)[M], Py_ssize_t n_required)
        : params_{func, names, static_cast<Py_ssize_t>(M), n_required} {
        static_assert(M == N);
    }
    // A function without parameters.
    explicit Signature(const char* func) : params_{func, nullptr, 0, 0} {}

    Args parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
        Args out;
        detail::parse_fastcall(params_, args, nargs, kwnames, out.data());
        return out;
    }
    Args parse(PyObject* args, PyObject* kwds) const {
        Args out;
        detail::parse_tuple(params_, args, kwds, out.data());
        return out;
    }

private:
    detail::Params params_;
};
template <std::size_t M>
Signature(const char*, const char* const (&)[M], Py_ssize_t) -> Signature<M>;
Signature(const char*) -> Signature<0>;

// A typed argument: an instance of `type` or a subclass, as a T*; None is refused too.
template <class T = PyObject>
T* typed_arg(PyObject* obj, PyTypeObject* type, const char* name) {
    if (obj == Py_None) raise(PyExc_TypeError, "Argument '%.200s' must not be None", name);
    if (!PyObject_TypeCheck(obj, type))
        raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
              type->tp_name, Py_TYPE(obj)->tp_name);
    return reinterpret_cast<T*>(obj);
}

// A METH_FASTCALL | METH_KEYWORDS function as a method table holds it.
using FastcallFn = PyObject*(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
inline PyCFunction fastcall(FastcallFn* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace morvo::ext
