// Failures crossing the native boundary.
//
// Inside a module, a C++ exception may unwind through native code; at every boundary to the
// interpreter it becomes a Python exception by one rule: std::bad_alloc -> MemoryError, an
// over-long container -> RuntimeError "vector too long" / "unordered_map/set too long", any other
// failure -> RuntimeError with its text ("Unknown exception" without one). PythonError carries an
// exception that is already pending and only unwinds.
#pragma once
#include "morvo/ext/python.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace morvo::ext {

// Thrown when a Python exception is already set: unwinds to the boundary, which leaves it set.
struct PythonError {};

// Throws PythonError when the interpreter has an exception pending.
inline void throw_if_error() {
    if (PyErr_Occurred()) throw PythonError{};
}
template <class T> inline T* check(T* p) {
    if (!p) throw PythonError{};
    return p;
}

// Sets a `type` exception with a PyErr_Format message and unwinds.
[[noreturn]] inline void raise(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw PythonError{};
}

// Sets the Python exception for the C++ exception in flight. Call only inside a catch block.
inline void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error& e) {
        const char* what = e.what();
        if (std::strstr(what, "vector"))
            PyErr_SetString(PyExc_RuntimeError, "vector too long");
        else if (std::strstr(what, "unordered") || std::strstr(what, "hashtable"))
            PyErr_SetString(PyExc_RuntimeError, "unordered_map/set too long");
        else
            PyErr_SetString(PyExc_RuntimeError, what);
    } catch (const std::exception& e) {
        const char* what = e.what();
        PyErr_SetString(PyExc_RuntimeError, (what && *what) ? what : "Unknown exception");
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

// Runs f at a boundary: any C++ exception becomes a Python exception and `failed` is returned.
template <class F, class R>
inline auto guarded(R failed, F&& f) noexcept -> R {
    try {
        return f();
    } catch (...) {
        translate_current_exception();
        return failed;
    }
}

// The same for a boundary that returns nothing: a failure leaves the pending exception alone.
template <class F>
inline void guarded(F&& f) noexcept {
    try {
        f();
    } catch (...) {
        translate_current_exception();
    }
}

// The failure result of a boundary that returns an object.
inline constexpr PyObject* kNoObject = nullptr;

// A state of the interpreter lock for the lifetime of the object: Enter on construction, Leave
// with what Enter returned on destruction.
template <auto Enter, auto Leave>
class LockScope {
public:
    LockScope() noexcept : state_(Enter()) {}
    ~LockScope() { Leave(state_); }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    decltype(Enter()) state_;
};

// Releases the interpreter lock (kernels over plain arrays).
using NoGil = LockScope<PyEval_SaveThread, PyEval_RestoreThread>;
// Holds the interpreter lock, whether or not the thread held it already: how a kernel running
// without the lock sets the exception of its failure.
using WithGil = LockScope<PyGILState_Ensure, PyGILState_Release>;

// Reports the pending exception through the unraisable hook under `qualname`, after printing
// it, and clears it. Safe with or without the interpreter lock held.
inline void write_unraisable(const char* qualname) noexcept {
    const WithGil gil;
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    Py_INCREF(exc);
    PyErr_SetRaisedException(exc);
    PyErr_PrintEx(0);
    PyObject* ctx = PyUnicode_FromString(qualname);
    PyErr_SetRaisedException(exc);
    PyErr_WriteUnraisable(ctx);
    Py_XDECREF(ctx);
}

// For a kernel that must not raise: a `type` exception with `message`, reported as unraisable.
inline void report_unraisable(PyObject* type, const char* message, const char* qualname) noexcept {
    const WithGil gil;
    PyErr_SetString(type, message);
    write_unraisable(qualname);
}

// The same for the C++ exception in flight. Call only inside a catch block.
inline void report_current_exception_unraisable(const char* qualname) noexcept {
    const WithGil gil;
    translate_current_exception();
    write_unraisable(qualname);
}

// The flag of a thread's eval breaker by which CPython asks for a cycle collection
// (_PY_GC_SCHEDULED_BIT of its internal pycore_ceval.h in 3.13, the version the build takes).
inline constexpr uintptr_t kCollectionScheduled = uintptr_t{1} << 4;

// Runs the pending signal handlers, as PyErr_CheckSignals does, but not the cycle collection it
// also starts first when one is due: what a query allocates dies with it, so collections in the
// middle of a query would walk its live objects in vain (none ran there before queries polled).
// The due collection is dropped, as a disabled collector drops it, but the collector itself is
// left alone: the handlers find it as the program set it and what they set stays.
inline void check_signals() {
    static_assert(PY_VERSION_HEX < 0x030E0000, "check the eval breaker's collection flag of this CPython");
    _Py_atomic_and_uintptr(&PyThreadState_GetUnchecked()->eval_breaker, ~kCollectionScheduled);
    if (PyErr_CheckSignals() < 0) throw PythonError{};
}

// Lets a long loop that holds the interpreter lock answer Ctrl-C: every kSignalPollStride-th call
// checks the signals and unwinds with what their handlers raise (KeyboardInterrupt for SIGINT).
// Call it once per unit of work (a node, a pair, a tape entry); units of a few hundred
// nanoseconds keep the check, a few nanoseconds, out of sight, and units up to a few
// milliseconds still answer well within a second. Only the thread holding the lock touches the
// count.
inline constexpr unsigned kSignalPollStride = 64;

inline void poll_signals() {
    static unsigned countdown = kSignalPollStride;
    if (--countdown != 0) return;
    countdown = kSignalPollStride;
    check_signals();
}

// Guards one level of an object-graph recursion: a cyclic or absurdly deep graph raises
// RecursionError (as PythonError) instead of overflowing the native stack. Each level is also a
// unit of work for poll_signals, so every recursion answers Ctrl-C.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        poll_signals();
        if (Py_EnterRecursiveCall(where)) throw PythonError{};
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

inline constexpr const char* kCannotConvert = "Cannot convert %.200s to %.200s";

// "Cannot convert X to Y": the conversion check of a typed field or argument (None passes).
inline bool type_test(PyObject* obj, PyTypeObject* type) noexcept {
    if (obj == Py_None || PyObject_TypeCheck(obj, type)) return true;
    PyErr_Format(PyExc_TypeError, kCannotConvert, Py_TYPE(obj)->tp_name, type->tp_name);
    return false;
}

// The same check where None does not pass either; unwinds on failure.
inline void require_instance(PyObject* obj, PyTypeObject* type) {
    if (!PyObject_TypeCheck(obj, type))
        raise(PyExc_TypeError, kCannotConvert, Py_TYPE(obj)->tp_name, type->tp_name);
}

}  // namespace morvo::ext
