// Pickling of classes whose fields all start empty: the state is a tuple of the fields in
// alphabetical order, restored by the module-level function `__pyx_unpickle_<Class>` that
// accepts the current layout checksum and two earlier ones. Classes with a creation routine of
// their own refuse pickling instead.
#pragma once
#include "morvo/ext/args.hpp"
#include "morvo/ext/ref.hpp"

namespace morvo::ext {

struct PickleLayout {
    const char* restorer;         // module attribute name, "__pyx_unpickle_<Class>"
    const char* fields;           // the field list named in the checksum error
    unsigned long checksums[3];   // the current one first
    PyTypeObject* type;
    PyObject** module;            // the owning module (where the restorer lives)
    PyObject* (*get_state)(PyObject* self);             // new tuple of the fields
    bool (*set_state)(PyObject* self, PyObject* state);  // false with an exception set
    bool (*state_needs_setstate)(PyObject* self);  // true when an object field is not None
};

// __reduce__: (restorer, (type, checksum, state)) or, when a field holds an object,
// (restorer, (type, checksum, None), state) so the object graph is rebuilt by __setstate__.
inline PyObject* pickle_reduce(const PickleLayout& L, PyObject* self) {
    Ref state(L.get_state(self));
    if (!state) return nullptr;
    Ref restorer(PyObject_GetAttrString(*L.module, L.restorer));
    if (!restorer) return nullptr;
    Ref checksum(PyLong_FromUnsignedLong(L.checksums[0]));
    if (!checksum) return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (L.state_needs_setstate && L.state_needs_setstate(self))
        return Py_BuildValue("O(OOO)O", restorer.get(), type, checksum.get(), Py_None, state.get());
    return Py_BuildValue("O(OOO)", restorer.get(), type, checksum.get(), state.get());
}

inline PyObject* pickle_setstate(const PickleLayout& L, PyObject* self, PyObject* state) {
    if (!PyTuple_Check(state)) {
        PyErr_Format(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(state)->tp_name);
        return nullptr;
    }
    if (!L.set_state(self, state)) return nullptr;
    Py_RETURN_NONE;
}

inline PyObject* raise_incompatible_checksum(const PickleLayout& L, unsigned long got) {
    Ref pickle(PyImport_ImportModule("pickle"));
    if (!pickle) return nullptr;
    Ref error(PyObject_GetAttrString(pickle.get(), "PickleError"));
    if (!error) return nullptr;
    PyErr_Format(error.get(), "Incompatible checksums (0x%lx vs (0x%lx, 0x%lx, 0x%lx) = (%s))", got,
                 L.checksums[0], L.checksums[1], L.checksums[2], L.fields);
    return nullptr;
}

// The restorer: __pyx_unpickle_<Class>(__pyx_type, __pyx_checksum, __pyx_state).
inline PyObject* pickle_restore(const PickleLayout& L, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    static const char* const names[] = {"__pyx_type", "__pyx_checksum", "__pyx_state"};
    const Signature sig{L.restorer, names, 3, 3};
    PyObject* a[3];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    unsigned long checksum = PyLong_AsUnsignedLongMask(a[1]);
    if (checksum == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    if (checksum != L.checksums[0] && checksum != L.checksums[1] && checksum != L.checksums[2])
        return raise_incompatible_checksum(L, checksum);
    Ref result(PyObject_CallMethod(reinterpret_cast<PyObject*>(L.type), "__new__", "O", a[0]));
    if (!result) return nullptr;
    if (a[2] != Py_None && !pickle_setstate(L, result.get(), a[2])) return nullptr;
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
