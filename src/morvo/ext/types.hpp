// Classes across modules: tables of native operations published as `__pyx_vtable__`, and
// imported classes checked against the instance size they were compiled against. All of it runs
// at load and unwinds on failure (ext::PythonError).
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/ext/ref.hpp"

#include <cstring>

namespace morvo::ext {

inline void publish_vtable(PyTypeObject* type, void* vtable) {
    Ref cap(check(PyCapsule_New(vtable, nullptr, nullptr)));
    if (PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", cap.get()) < 0) throw PythonError{};
    PyType_Modified(type);
}

// Readies a static class, publishes its table (if it has one) and adds the class to the module
// under the last part of its dotted name.
inline void add_type(PyObject* module, PyTypeObject* type, void* vtable = nullptr) {
    if (PyType_Ready(type) < 0) throw PythonError{};
    if (vtable) publish_vtable(type, vtable);
    const char* dot = std::strrchr(type->tp_name, '.');
    if (PyModule_AddObjectRef(module, dot ? dot + 1 : type->tp_name, reinterpret_cast<PyObject*>(type)) < 0)
        throw PythonError{};
}

template <class VTable>
inline VTable* fetch_vtable(PyTypeObject* type) {
    Ref cap(check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__pyx_vtable__")));
    void* p = PyCapsule_GetPointer(cap.get(), nullptr);
    if (!p && !PyErr_Occurred()) raise(PyExc_RuntimeError, "invalid vtable found for imported type");
    return static_cast<VTable*>(check(p));
}

// What a larger instance size than the one compiled against gets: a warning, or nothing.
enum class SizeCheck { Warn, Ignore };

// Imports module.name as a class whose instances must be at least `size` bytes (a new
// reference).
inline PyTypeObject* import_type(const char* module_name, const char* name, size_t size,
                                 SizeCheck check_size) {
    Ref module(check(PyImport_ImportModule(module_name)));
    Ref obj(check(PyObject_GetAttrString(module.get(), name)));
    if (!PyType_Check(obj.get())) raise(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, name);
    auto* type = obj.as<PyTypeObject>();
    // Variable-size instances (builtins.type) may use their item space for the header's struct;
    // only the fixed part counts as larger.
    const size_t basic = static_cast<size_t>(type->tp_basicsize);
    const size_t with_items = basic + static_cast<size_t>(type->tp_itemsize);
    const char* text = "%.200s.%.200s size changed, may indicate binary incompatibility. "
                       "Expected %zd from C header, got %zd from PyObject";
    if (with_items < size) raise(PyExc_ValueError, text, module_name, name, size, with_items);
    if (check_size == SizeCheck::Warn && basic > size) {
        Ref msg(check(PyUnicode_FromFormat(text, module_name, name, size, basic)));
        if (PyErr_WarnEx(nullptr, PyUnicode_AsUTF8(msg.get()), 0) < 0) throw PythonError{};
    }
    return reinterpret_cast<PyTypeObject*>(obj.release());
}

// The size test of an imported class alone (the class is not kept).
inline void check_type_size(const char* module_name, const char* name, size_t size, SizeCheck check_size) {
    Ref type(reinterpret_cast<PyObject*>(import_type(module_name, name, size, check_size)));
}

// The size test of builtins.type that a module importing classes makes when it loads.
inline void check_builtin_type() { check_type_size("builtins", "type", sizeof(PyHeapTypeObject), SizeCheck::Warn); }

// Imports a class of the package together with its table of native operations.
template <class Object, class VTable>
inline void import_class(const char* module_name, const char* name, PyTypeObject*& type, VTable*& vtable) {
    type = import_type(module_name, name, sizeof(Object), SizeCheck::Warn);
    vtable = fetch_vtable<VTable>(type);
}

// The Python override of a native method: when the object's class is a Python subclass whose
// `name` is not the method `native_type` defines, the bound override (new reference); otherwise
// null, with an exception set only if the lookup failed.
inline Ref python_override(PyObject* self, PyTypeObject* native_type, const char* name) {
    if (!(Py_TYPE(self)->tp_flags & Py_TPFLAGS_HEAPTYPE)) return Ref();
    Ref found(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), name));
    if (!found) return Ref();
    if (found.get() == PyDict_GetItemString(native_type->tp_dict, name)) return Ref();
    return Ref(PyObject_GetAttrString(self, name));
}

}  // namespace morvo::ext
