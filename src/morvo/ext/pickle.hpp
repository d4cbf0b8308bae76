// Pickling of classes whose fields all start empty: the state is a tuple of the fields in
// alphabetical order, restored by the module-level function `__pyx_unpickle_<Class>` that
// accepts the current layout checksum and two earlier ones. Classes with a creation routine of
// their own refuse pickling instead.
#pragma once
#include "morvo/ext/args.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/ref.hpp"

namespace morvo::ext {

// Each operation unwinds on failure (ext::PythonError); the class's methods are guarded.
struct PickleLayout {
    const char* restorer;         // module attribute name, "__pyx_unpickle_<Class>"
    const char* fields;           // the field list named in the checksum error
    unsigned long checksums[3];   // the current one first
    PyTypeObject* type;
    PyObject** module;            // the owning module (where the restorer lives)
    Ref (*get_state)(PyObject* self);                    // the fields as a new tuple
    void (*set_state)(PyObject* self, PyObject* state);  // the fields from a tuple
    bool (*state_needs_setstate)(PyObject* self);  // true when an object field is not None
};

// __reduce__: (restorer, (type, checksum, state)) or, when a field holds an object,
// (restorer, (type, checksum, None), state) so the object graph is rebuilt by __setstate__.
inline PyObject* pickle_reduce(const PickleLayout& L, PyObject* self) {
    Ref state = L.get_state(self);
    Ref restorer(check(PyObject_GetAttrString(*L.module, L.restorer)));
    Ref checksum(check(PyLong_FromUnsignedLong(L.checksums[0])));
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (L.state_needs_setstate && L.state_needs_setstate(self))
        return check(Py_BuildValue("O(OOO)O", restorer.get(), type, checksum.get(), Py_None, state.get()));
    return check(Py_BuildValue("O(OOO)", restorer.get(), type, checksum.get(), state.get()));
}

inline void pickle_setstate(const PickleLayout& L, PyObject* self, PyObject* state) {
    if (!PyTuple_Check(state)) raise(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(state)->tp_name);
    L.set_state(self, state);
}

[[noreturn]] inline void raise_incompatible_checksum(const PickleLayout& L, unsigned long got) {
    Ref pickle(check(PyImport_ImportModule("pickle")));
    Ref error(check(PyObject_GetAttrString(pickle.get(), "PickleError")));
    raise(error.get(), "Incompatible checksums (0x%lx vs (0x%lx, 0x%lx, 0x%lx) = (%s))", got, L.checksums[0],
          L.checksums[1], L.checksums[2], L.fields);
}

// The restorer: __pyx_unpickle_<Class>(__pyx_type, __pyx_checksum, __pyx_state).
inline PyObject* pickle_restore(const PickleLayout& L, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    static const char* const names[] = {"__pyx_type", "__pyx_checksum", "__pyx_state"};
    const Signature sig{L.restorer, names, 3};
    const auto [type, checksum_arg, state] = sig.parse(args, nargs, kwnames);
    const unsigned long checksum = PyLong_AsUnsignedLongMask(checksum_arg);
    if (checksum == static_cast<unsigned long>(-1)) throw_if_error();
    if (checksum != L.checksums[0] && checksum != L.checksums[1] && checksum != L.checksums[2])
        raise_incompatible_checksum(L, checksum);
    Ref result(check(PyObject_CallMethod(reinterpret_cast<PyObject*>(L.type), "__new__", "O", type)));
    if (state != Py_None) pickle_setstate(L, result.get(), state);
    return result.release();
}

inline PyObject* refuse_pickle(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

}  // namespace morvo::ext

// Method table entries for a class that refuses pickling.
#define MORVO_PICKLE_REFUSED_METHODS                                                          \
    {"__reduce_cython__", ::morvo::ext::refuse_pickle, METH_NOARGS, nullptr},                 \
        {"__setstate_cython__", ::morvo::ext::refuse_pickle, METH_O, nullptr},                \
        {"__reduce__", ::morvo::ext::refuse_pickle, METH_NOARGS, nullptr},                    \
        {"__setstate__", ::morvo::ext::refuse_pickle, METH_O, nullptr}

// Method table entries for a class pickled by the state-tuple convention.
#define MORVO_PICKLE_METHODS(reduce_fn, setstate_fn)                                          \
    {"__reduce_cython__", reduce_fn, METH_NOARGS, nullptr},                                   \
        {"__setstate_cython__", setstate_fn, METH_O, nullptr},                                \
        {"__reduce__", reduce_fn, METH_NOARGS, nullptr},                                      \
        {"__setstate__", setstate_fn, METH_O, nullptr}
