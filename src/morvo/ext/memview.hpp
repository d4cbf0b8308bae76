// The strided view that native signatures pass by value ("__Pyx_memviewslice" in their
// signature texts). A view borrows its buffer: the caller keeps `owner` alive while it is used.
// Free of Python.h so kernels can take it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvo::ext {

struct MemViewSlice {
    void* owner;          // the object exporting the buffer (borrowed)
    char* data;
    std::ptrdiff_t shape[8];
    std::ptrdiff_t strides[8];
    std::ptrdiff_t suboffsets[8];
};

template <class T>
inline T& at(const MemViewSlice& s, std::ptrdiff_t i) {
    return *reinterpret_cast<T*>(s.data + i * s.strides[0]);
}
template <class T>
inline T& at(const MemViewSlice& s, std::ptrdiff_t i, std::ptrdiff_t j) {
    return *reinterpret_cast<T*>(s.data + i * s.strides[0] + j * s.strides[1]);
}
// Row i of a two-dimensional view, as a one-dimensional view.
inline MemViewSlice row_of(const MemViewSlice& s, std::ptrdiff_t i) {
    MemViewSlice r{};
    r.owner = s.owner;
    r.data = s.data + i * s.strides[0];
    r.shape[0] = s.shape[1];
    r.strides[0] = s.strides[1];
    r.suboffsets[0] = -1;
    return r;
}

}  // namespace morvo::ext
