// Typed access to an object's memory through the buffer protocol, released on scope exit.
#pragma once
#include "morvo/ext/python.hpp"

#include <cstring>

namespace morvo::ext {

class Buffer {
public:
    Buffer() noexcept = default;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // PyObject_GetBuffer with `flags` (add PyBUF_FORMAT to test the item type). Returns false
    // with the exporter's exception set.
    bool acquire(PyObject* obj, int flags) noexcept {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
        held_ = true;
        return true;
    }

    // True when the items are the native C type of struct letter `code` ('d', 'i', ...) and
    // `itemsize` bytes wide. Needs a view acquired with PyBUF_FORMAT.
    bool holds(char code, Py_ssize_t itemsize) const noexcept {
        const char* f = view_.format;
        if (!f || view_.itemsize != itemsize) return false;
        if (*f == '@' || *f == '=') ++f;
        return f[0] == code && f[1] == '\0';
    }

    template <class T> T* data() const noexcept { return static_cast<T*>(view_.buf); }
    Py_ssize_t len() const noexcept { return view_.len; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace morvo::ext
