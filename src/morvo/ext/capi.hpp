// Native functions and variables shared between modules through `__pyx_capi__`: a dictionary
// from name to a capsule holding the address, named by the exact signature text. Exports and
// imports run at load and unwind on failure (ext::PythonError).
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/ext/ref.hpp"

namespace morvo::ext {

inline void export_pointer(PyObject* module, const char* name, void* p, const char* sig) {
    Ref capi(PyObject_GetAttrString(module, "__pyx_capi__"));
    if (!capi) {
        PyErr_Clear();
        capi = Ref(check(PyDict_New()));
        if (PyObject_SetAttrString(module, "__pyx_capi__", capi.get()) < 0) throw PythonError{};
    }
    Ref cap(check(PyCapsule_New(p, sig, nullptr)));
    if (PyDict_SetItemString(capi.get(), name, cap.get()) < 0) throw PythonError{};
}

template <class Fn>
inline void export_function(PyObject* module, const char* name, Fn* fn, const char* sig) {
    export_pointer(module, name, reinterpret_cast<void*>(fn), sig);
}

// Looks `name` up in `module`'s table and checks the capsule's signature text, character for
// character. `what` is "function" or "variable".
inline void* import_pointer(const char* module_name, const char* name, const char* sig,
                            const char* what) {
    Ref module(check(PyImport_ImportModule(module_name)));
    Ref capi(check(PyObject_GetAttrString(module.get(), "__pyx_capi__")));
    PyObject* cap = PyDict_Check(capi.get()) ? PyDict_GetItemString(capi.get(), name) : nullptr;
    if (!cap)
        raise(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s",
              PyModule_GetName(module.get()), what, name);
    if (!PyCapsule_IsValid(cap, sig)) {
        const char* got = PyCapsule_CheckExact(cap) ? PyCapsule_GetName(cap) : nullptr;
        raise(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
              what, PyModule_GetName(module.get()), name, sig, got ? got : "(null)");
    }
    return check(PyCapsule_GetPointer(cap, sig));
}

template <class Fn>
inline void import_function(const char* module_name, const char* name, Fn*& out, const char* sig) {
    out = reinterpret_cast<Fn*>(import_pointer(module_name, name, sig, "function"));
}

template <class T>
inline void import_variable(const char* module_name, const char* name, T*& out, const char* type_text) {
    out = static_cast<T*>(import_pointer(module_name, name, type_text, "variable"));
}

}  // namespace morvo::ext
