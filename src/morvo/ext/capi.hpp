// Native functions and variables shared between modules through `__pyx_capi__`: a dictionary
// from name to a capsule holding the address, named by the exact signature text.
#pragma once
#include "morvo/ext/ref.hpp"

namespace morvo::ext {

inline int export_pointer(PyObject* module, const char* name, void* p, const char* sig) {
    Ref capi(PyObject_GetAttrString(module, "__pyx_capi__"));
    if (!capi) {
        PyErr_Clear();
        capi = Ref(PyDict_New());
        if (!capi || PyObject_SetAttrString(module, "__pyx_capi__", capi.get()) < 0) return -1;
    }
    Ref cap(PyCapsule_New(p, sig, nullptr));
    if (!cap) return -1;
    return PyDict_SetItemString(capi.get(), name, cap.get());
}

template <class Fn>
inline int export_function(PyObject* module, const char* name, Fn* fn, const char* sig) {
    return export_pointer(module, name, reinterpret_cast<void*>(fn), sig);
}

// Looks `name` up in `module`'s table and checks the capsule's signature text, character for
// character. `what` is "function" or "variable".
inline void* import_pointer(const char* module_name, const char* name, const char* sig,
                            const char* what) {
    Ref module(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    Ref capi(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
    if (!capi) return nullptr;
    PyObject* cap = PyDict_Check(capi.get()) ? PyDict_GetItemString(capi.get(), name) : nullptr;
    if (!cap) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s",
                     PyModule_GetName(module.get()), what, name);
        return nullptr;
    }
    if (!PyCapsule_IsValid(cap, sig)) {
        const char* got = PyCapsule_CheckExact(cap) ? PyCapsule_GetName(cap) : nullptr;
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     what, PyModule_GetName(module.get()), name, sig, got ? got : "(null)");
        return nullptr;
    }
    return PyCapsule_GetPointer(cap, sig);
}

template <class Fn>
inline int import_function(const char* module_name, const char* name, Fn*& out, const char* sig) {
    void* p = import_pointer(module_name, name, sig, "function");
    if (!p) return -1;
    out = reinterpret_cast<Fn*>(p);
    return 0;
}

template <class T>
inline int import_variable(const char* module_name, const char* name, T*& out, const char* type_text) {
    void* p = import_pointer(module_name, name, type_text, "variable");
    if (!p) return -1;
    out = static_cast<T*>(p);
    return 0;
}

}  // namespace morvo::ext
