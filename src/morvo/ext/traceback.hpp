// Tracebacks through native functions: a failure leaving one gets a frame under the function's
// qualified name, as a Python function would show.
#pragma once
#include "morvo/ext/ref.hpp"

#include <frameobject.h>

namespace morvo::ext {

// Adds a frame `funcname` (file `filename`, line `line`) to the pending exception's traceback.
inline void add_traceback(const char* funcname, const char* filename, int line) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, funcname, line)));
    Ref globals(PyDict_New());
    Ref frame(code && globals ? reinterpret_cast<PyObject*>(PyFrame_New(
                                    PyThreadState_Get(), code.as<PyCodeObject>(), globals.get(), nullptr))
                              : nullptr);
    PyErr_Clear();  // a failure above only loses the frame
    PyErr_SetRaisedException(exc);
    if (frame) PyTraceBack_Here(frame.as<PyFrameObject>());
}

// Gives a native function its traceback frame: when the scope is left while a Python error is
// pending (a failure unwinding through it: native code never returns normally with one pending),
// the frame `funcname` is added, innermost first, as unwinding goes. Leaving normally costs one
// test of the thread's pending exception, so recursions can keep a frame per level.
class TracebackFrame {
public:
    TracebackFrame(const char* funcname, const char* filename, int line) noexcept
        : funcname_(funcname), filename_(filename), line_(line) {}
    ~TracebackFrame() {
        if (PyErr_Occurred()) add_traceback(funcname_, filename_, line_);
    }
    TracebackFrame(const TracebackFrame&) = delete;
    TracebackFrame& operator=(const TracebackFrame&) = delete;

private:
    const char* funcname_;
    const char* filename_;
    int line_;
};

}  // namespace morvo::ext
