// Classes across modules: tables of native operations published as `__pyx_vtable__`, and
// imported classes checked against the instance size they were compiled against.
#pragma once
#include "morvo/ext/ref.hpp"

#include <cstring>

namespace morvo::ext {

inline int publish_vtable(PyTypeObject* type, void* vtable) {
    Ref cap(PyCapsule_New(vtable, nullptr, nullptr));
    if (!cap) return -1;
    if (PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", cap.get()) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

// Readies a static class, publishes its table (if it has one) and adds the class to the module
// under the last part of its dotted name.
inline int add_type(PyObject* module, PyTypeObject* type, void* vtable = nullptr) {
    if (PyType_Ready(type) < 0 || (vtable && publish_vtable(type, vtable) < 0)) return -1;
    const char* dot = std::strrchr(type->tp_name, '.');
    return PyModule_AddObjectRef(module, dot ? dot + 1 : type->tp_name,
                                 reinterpret_cast<PyObject*>(type));
}

template <class VTable>
inline VTable* fetch_vtable(PyTypeObject* type) {
    Ref cap(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__pyx_vtable__"));
    if (!cap) return nullptr;
    void* p = PyCapsule_GetPointer(cap.get(), nullptr);
    if (!p && !PyErr_Occurred())
        PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
    return static_cast<VTable*>(p);
}

// What a larger instance size than the one compiled against gets: a warning, or nothing.
enum class SizeCheck { Warn, Ignore };

// Imports module.name as a class whose instances must be at least `size` bytes. Returns a new
// reference, or null with an exception set.
inline PyTypeObject* import_type(const char* module_name, const char* name, size_t size,
                                 SizeCheck check) {
    Ref module(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    Ref obj(PyObject_GetAttrString(module.get(), name));
    if (!obj) return nullptr;
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, name);
        return nullptr;
    }
    auto* type = obj.as<PyTypeObject>();
    // Variable-size instances (builtins.type) may use their item space for the header's struct;
    // only the fixed part counts as larger.
    const size_t basic = static_cast<size_t>(type->tp_basicsize);
    const size_t with_items = basic + static_cast<size_t>(type->tp_itemsize);
    const char* text = "%.200s.%.200s size changed, may indicate binary incompatibility. "
                       "Expected %zd from C header, got %zd from PyObject";
    if (with_items < size) {
        PyErr_Format(PyExc_ValueError, text, module_name, name, size, with_items);
        return nullptr;
    }
    if (check == SizeCheck::Warn && basic > size) {
        Ref msg(PyUnicode_FromFormat(text, module_name, name, size, basic));
        if (!msg || PyErr_WarnEx(nullptr, PyUnicode_AsUTF8(msg.get()), 0) < 0) return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(obj.release());
}

// The size test of builtins.type that a module importing classes makes when it loads.
inline int check_builtin_type() {
    Ref type(reinterpret_cast<PyObject*>(
        import_type("builtins", "type", sizeof(PyHeapTypeObject), SizeCheck::Warn)));
    return type ? 0 : -1;
}

// Imports a class of the package together with its table of native operations.
template <class Object, class VTable>
inline int import_class(const char* module_name, const char* name, PyTypeObject*& type,
                        VTable*& vtable) {
    type = import_type(module_name, name, sizeof(Object), SizeCheck::Warn);
    if (!type) return -1;
    vtable = fetch_vtable<VTable>(type);
    return vtable ? 0 : -1;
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
