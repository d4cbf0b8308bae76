// Owning reference to an interpreter object: query code never calls Py_DECREF by hand.
#pragma once
#include "morvo/ext/python.hpp"

#include <utility>

namespace morvo::ext {

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (may be null: a failed call's result).
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return Ref(p); }

    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (e.g. as a function result).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    template <class T> T* as() const noexcept { return reinterpret_cast<T*>(p_); }

private:
    PyObject* p_ = nullptr;
};

// Replaces an owned struct field, releasing the old value after the store.
inline void replace_field(PyObject*& field, PyObject* owned) noexcept {
    PyObject* old = field;
    field = owned;
    Py_XDECREF(old);
}

}  // namespace morvo::ext
