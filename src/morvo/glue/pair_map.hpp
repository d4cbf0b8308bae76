// A core::PairMap as a field of the class helper (ext/klass.hpp): pickled as a dict {key: index}.
#pragma once
#include "morvo/core/pair_map.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/ref.hpp"

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace morvo::core {

inline ext::Ref to_python(const PairMap& map) {
    ext::Ref dict(ext::check(PyDict_New()));
    map.for_each([&](std::uint64_t k, std::size_t v) {
        const ext::Ref key(ext::check(PyLong_FromUnsignedLongLong(k)));
        const ext::Ref value(ext::check(PyLong_FromSize_t(v)));
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw ext::PythonError{};
    });
    return dict;
}

inline void from_python(PyObject* o, PairMap& out) {
    std::unordered_map<std::uint64_t, std::size_t> entries;
    ext::from_python(o, entries);
    PairMap map;
    map.reserve(entries.size());
    for (const auto& [k, v] : entries) map.set(k, v);
    out = std::move(map);
}

}  // namespace morvo::core
