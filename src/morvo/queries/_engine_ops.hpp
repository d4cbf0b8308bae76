// The operations of a CoupleContext, called through the context's own table as throwing
// functions: a failure unwinds as ext::PythonError with the exception set. P and Q must be
// CircuitNode objects (the engine reads their ids).
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/ext/numpy.hpp"
#include "morvo/queries/_engine.hpp"

namespace morvo::engine {

// True and out = the stored value when the pair has one.
inline bool memo_lookup(CoupleContext* c, PyObject* P, PyObject* Q, double& out) {
    const int found = c->vtab->memo_lookup(c, P, Q, &out);
    if (found < 0) throw ext::PythonError{};
    return found == 1;
}

inline void memo_store(CoupleContext* c, PyObject* P, PyObject* Q, double value) {
    if (c->vtab->memo_store(c, P, Q, value) < 0) throw ext::PythonError{};
}

inline size_t tape_index(CoupleContext* c, PyObject* P, PyObject* Q) {
    return c->vtab->tape_index(c, P, Q);
}

inline void record_entry(CoupleContext* c, PyObject* e, PyObject* P, PyObject* Q) {
    if (c->vtab->record_entry(c, e, P, Q) < 0) throw ext::PythonError{};
}

inline void run_backward(CoupleContext* c) {
    if (c->vtab->run_backward(c) < 0) throw ext::PythonError{};
}

inline void reset(CoupleContext* c) {
    if (c->vtab->reset(c) < 0) throw ext::PythonError{};
}

// A side's gradient array of a node, held while its n entries are added to.
struct GradRow {
    ext::Ref array;
    double* data;
};

inline GradRow sum_grad_row(CoupleContext* c, int side, PyObject* node, size_t n) {
    ext::Ref row(ext::check(c->vtab->sum_grad_row(c, side, node, n)));
    double* data = static_cast<double*>(PyArray_DATA(row.as<PyArrayObject>()));
    return {std::move(row), data};
}

inline GradRow cat_grad_row(CoupleContext* c, int side, PyObject* node, size_t n) {
    ext::Ref row(ext::check(c->vtab->cat_grad_row(c, side, node, n)));
    double* data = static_cast<double*>(PyArray_DATA(row.as<PyArrayObject>()));
    return {std::move(row), data};
}

}  // namespace morvo::engine
