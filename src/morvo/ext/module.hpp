// Module definition: multi-phase initialisation with the package's load guards.
//
// Each extension module ends its source with one line inside its own namespace, after its
// anonymous namespace:
//     MORVO_MODULE(x, "morvo.y.x", doc, methods, exec_module)
// which defines the module (doc, the method table `methods` or nullptr) and `PyInit_x`. The
// load guards run before the module's own `void exec_module(PyObject* module)`, which throws
// on failure (ext::PythonError, or any C++ exception, becomes the import's exception), and skip
// it when this module object was initialised already. Functions in `methods` are added when the
// module object is created; a module whose functions come after its other attributes adds them
// in exec_module (add_functions).
#pragma once
#include "morvo/ext/errors.hpp"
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

// Py_mod_exec: the load guards, then the module's own (throwing) execution step.
inline int run_exec(ModuleGuard& g, PyObject* m, void (*exec)(PyObject* module)) noexcept {
    const int go = begin_exec(g, m);
    if (go <= 0) return go;
    return guarded(-1, [&] {
        exec(m);
        return 0;
    });
}

// ---- what an execution step does; each unwinds on failure -----------------------------------

// What a module body's import does: module.attr = the module `from`, or its attribute `name`.
inline void add_import(PyObject* module, const char* attr, const char* from,
                       const char* name = nullptr) {
    Ref imported(check(PyImport_ImportModule(from)));
    Ref value = name ? Ref(check(PyObject_GetAttrString(imported.get(), name))) : imported;
    if (PyObject_SetAttrString(module, attr, value.get()) < 0) throw PythonError{};
}

// module.name = value (a new reference, or null from the failed call that made it).
inline void add_object(PyObject* module, const char* name, Ref value) {
    if (!value || PyModule_AddObjectRef(module, name, value.get()) < 0) throw PythonError{};
}

inline void add_functions(PyObject* module, PyMethodDef* functions) {
    if (PyModule_AddFunctions(module, functions) < 0) throw PythonError{};
}

namespace detail {

// Where the ImportError of `from m import x` says m lives: its spec's origin when that is a
// location, else its __file__; null for none (with no exception set) or on failure.
inline Ref module_location(PyObject* module, PyObject* spec) {
    PyObject *has_location = nullptr, *origin = nullptr;
    if (PyObject_GetOptionalAttrString(spec, "has_location", &has_location) < 0) return Ref();
    const int located = has_location ? PyObject_IsTrue(has_location) : 0;
    Py_XDECREF(has_location);
    if (located < 0) return Ref();
    if (located && PyObject_GetOptionalAttrString(spec, "origin", &origin) < 0) return Ref();
    if (origin && PyUnicode_Check(origin)) return Ref(origin);
    Py_XDECREF(origin);
    if (!PyModule_Check(module)) return Ref();
    Ref file(PyModule_GetFilenameObject(module));
    if (!file && PyErr_ExceptionMatches(PyExc_SystemError)) PyErr_Clear();  // no __file__
    return file;
}

// The ImportError of `from m import x` when module m has no x; `mod_name` is m's __name__.
inline PyObject* raise_cannot_import(PyObject* module, PyObject* mod_name, PyObject* name) {
    PyObject* spec = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__spec__", &spec) < 0) return nullptr;
    const Ref spec_ref(spec);
    const Ref where = spec ? module_location(module, spec) : Ref();
    if (PyErr_Occurred()) return nullptr;
    Ref message(where ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, mod_name,
                                             where.get())
                      : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                             mod_name));
    if (!message) return nullptr;
    PyErr_SetImportError(message.get(), mod_name, where.get());
    PyObject* error = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(error, "name_from", name) < 0) {
        Py_DECREF(error);
        return nullptr;
    }
    PyErr_SetRaisedException(error);
    return nullptr;
}

}  // namespace detail

// What `from <module_name> import <name>` gives: the module's attribute, else its submodule of
// that name if imported already, else the statement's ImportError ("cannot import name 'x' from
// 'm' (<location>)"). New reference; null with an exception set.
inline PyObject* import_from(const char* module_name, const char* name) {
    Ref module(PyImport_ImportModule(module_name)), attr(PyUnicode_FromString(name));
    if (!module || !attr) return nullptr;
    PyObject *found = nullptr, *mod_name = nullptr;
    if (PyObject_GetOptionalAttr(module.get(), attr.get(), &found) != 0) return found;
    if (PyObject_GetOptionalAttrString(module.get(), "__name__", &mod_name) < 0) return nullptr;
    Ref named(mod_name);
    if (named && PyUnicode_Check(named.get())) {
        Ref submodule(PyUnicode_FromFormat("%U.%U", named.get(), attr.get()));
        if (!submodule) return nullptr;
        found = PyImport_GetModule(submodule.get());
        if (found || PyErr_Occurred()) return found;
    } else {
        named = Ref(PyUnicode_FromString("<unknown module name>"));
        if (!named) return nullptr;
    }
    return detail::raise_cannot_import(module.get(), named.get(), attr.get());
}

}  // namespace morvo::ext

#define MORVO_MODULE(name, full_name, doc, methods, exec_fn)                                      \
    namespace {                                                                                   \
    ::morvo::ext::ModuleGuard morvo_module_guard{#name};                                          \
    PyModuleDef_Slot morvo_module_slots[] = {                                                     \
        {Py_mod_create, reinterpret_cast<void*>(+[](PyObject* spec, PyModuleDef*) -> PyObject* { \
             return ::morvo::ext::create_module(morvo_module_guard, spec);                        \
         })},                                                                                     \
        {Py_mod_exec, reinterpret_cast<void*>(+[](PyObject* m) -> int {                           \
             return ::morvo::ext::run_exec(morvo_module_guard, m, exec_fn);                       \
         })},                                                                                     \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},               \
        {0, nullptr}};                                                                            \
    PyModuleDef morvo_module_def = {PyModuleDef_HEAD_INIT, full_name, doc, 0, methods,            \
                                    morvo_module_slots, nullptr, nullptr, nullptr};               \
    }                                                                                             \
    PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&morvo_module_def); }
