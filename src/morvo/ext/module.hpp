// Module definition: multi-phase initialisation with the package's load guards.
//
// Each extension module keeps one ModuleGuard and defines
//     static PyModuleDef_Slot slots[] = {MORVO_MODULE_SLOTS(guard, exec_module)};
//     static PyModuleDef def = {PyModuleDef_HEAD_INIT, "morvo.x", doc, 0, methods, slots};
//     PyMODINIT_FUNC PyInit_x() { return PyModuleDef_Init(&def); }
// The slots run `begin_exec` (the load guards) before the module's own `exec_module`, and skip
// it when this module object was initialised already.
#pragma once
#include "morvo/ext/ref.hpp"

#include <cstdio>
#include <cstdlib>

namespace morvo::ext {

struct ModuleGuard {
    const char* short_name;
    int64_t interpreter_id = -1;
    PyObject* module = nullptr;  // borrowed: the module object this library initialised
};

// Py_mod_create: one interpreter per process, one module object per process.
inline PyObject* create_module(ModuleGuard& g, PyObject* spec) {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g.interpreter_id == -1) {
        g.interpreter_id = current;
        if (current == -1) return nullptr;
    } else if (current != g.interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (g.module) return Py_NewRef(g.module);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}

// Warns when the running interpreter is not the version the module was compiled for.
inline int check_binary_version(const char* full_name) {
    const char* rt = Py_GetVersion();
    int major = std::atoi(rt);
    const char* dot = rt;
    while (*dot && *dot != '.') ++dot;
    int minor = *dot ? std::atoi(dot + 1) : 0;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, full_name, "does not match", major, minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

// First step of every module's Py_mod_exec. Returns 1 to go on, 0 when this module object is
// already initialised (nothing to do), -1 with an exception set.
inline int begin_exec(ModuleGuard& g, PyObject* m) {
    if (g.module) {
        if (g.module == m) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g.short_name);
        return -1;
    }
    if (check_binary_version(PyModule_GetName(m)) < 0) return -1;
    g.module = m;
    return 1;
}

// What a module body's import does: module.attr = the module `from`, or its attribute `name`.
inline int add_import(PyObject* module, const char* attr, const char* from,
                      const char* name = nullptr) {
    Ref imported(PyImport_ImportModule(from));
    if (!imported) return -1;
    Ref value = name ? Ref(PyObject_GetAttrString(imported.get(), name)) : imported;
    if (!value) return -1;
    return PyObject_SetAttrString(module, attr, value.get());
}

}  // namespace morvo::ext

#define MORVO_MODULE_SLOTS(guard, exec_fn)                                                      \
    {Py_mod_create, reinterpret_cast<void*>(+[](PyObject* spec, PyModuleDef*) -> PyObject* {    \
         return ::morvo::ext::create_module(guard, spec);                                       \
     })},                                                                                       \
        {Py_mod_exec, reinterpret_cast<void*>(+[](PyObject* m) -> int {                         \
             int go = ::morvo::ext::begin_exec(guard, m);                                       \
             return go <= 0 ? go : exec_fn(m);                                                  \
         })},                                                                                   \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, {0, nullptr}
