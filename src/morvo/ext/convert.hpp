// Conversion of Python input into C++ values, for arguments a careless or hostile caller may
// pass. A sequence is walked as a tuple of its own: code that a conversion runs (__float__,
// __index__, __len__, __getitem__) may change or empty the caller's sequence, but not what is
// being walked, and every item stays alive until the walk ends. Failures unwind (PythonError).
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/ext/ref.hpp"

#include <climits>

namespace morvo::ext {

// The items of `seq` as a tuple the caller owns; TypeError `message` when `seq` is not
// iterable. A tuple is its own (it cannot change); any other sequence is copied.
inline Ref sequence_items(PyObject* seq, const char* message) {
    Ref fast(check(PySequence_Fast(seq, message)));
    return Ref(check(PySequence_Tuple(fast.get())));
}

// A number as a double: a float, or anything with __float__ or __index__.
inline double to_double(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0) throw_if_error();
    return v;
}

// An optional number: `missing` when it was not given (null), else as to_double converts it.
inline double to_double_or(PyObject* o, double missing) { return o ? to_double(o) : missing; }

// An integer (an int or anything with __index__) within 32 bits; OverflowError "<what> <value>
// does not fit in a 32-bit integer" beyond.
inline int to_int(PyObject* o, const char* what) {
    Ref index(check(PyNumber_Index(o)));
    const long v = PyLong_AsLong(index.get());
    if (v == -1) throw_if_error();
    if (v < INT_MIN || v > INT_MAX) raise(PyExc_OverflowError, "%s %ld does not fit in a 32-bit integer", what, v);
    return static_cast<int>(v);
}

// An integer given as an int or through __index__ (a NumPy integer, say), as an exact int. A
// bool, a float or a string is a TypeError naming `what`: it is never truncated or parsed.
inline Ref exact_integer(PyObject* o, const char* what) {
    if (PyBool_Check(o) || !PyIndex_Check(o))
        raise(PyExc_TypeError, "%s must be an integer, not %.200s", what, Py_TYPE(o)->tp_name);
    return Ref(check(PyNumber_Index(o)));
}

// The data column var_to_col[var]: an integer as exact_integer takes it, within 32 bits
// (OverflowError beyond). A missing variable is a KeyError naming it (other failures of the
// lookup, such as a list's IndexError, pass as they are). The range of the data is the caller's
// to test.
inline int column_of(PyObject* var_to_col, int var) {
    Ref key(check(PyLong_FromLong(var)));
    Ref item(PyObject_GetItem(var_to_col, key.get()));
    if (!item) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonError{};
        PyErr_Clear();
        raise(PyExc_KeyError,
              "variable %d has no column in var_to_col; map every variable of the circuit to a data column",
              var);
    }
    const Ref col = exact_integer(item.get(), "a column of var_to_col");
    int overflow = 0;
    const long c = PyLong_AsLongAndOverflow(col.get(), &overflow);
    if (c == -1) throw_if_error();
    if (overflow || c < INT_MIN || c > INT_MAX)
        raise(PyExc_OverflowError, "variable %d maps to column %S, which does not fit in a 32-bit integer",
              var, col.get());
    return static_cast<int>(c);
}

}  // namespace morvo::ext
