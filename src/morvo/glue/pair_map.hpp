// A core::PairMap as a field of the class helper (ext/klass.hpp): pickled as a dict {key: index};
// and the pair map a flat tape's records stand for, as a field of their context.
#pragma once
#include "morvo/core/pair_map.hpp"
#include "morvo/core/tape.hpp"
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

// A pair map member Map of a context whose recorder keeps the pairs' record indices elsewhere,
// pickled as the dict of the map's own entries (those a pickle restored) followed by an entry
// (the pair key `KeyOf(record)` -> the record index) for each record recorded on its tape
// member Tape, in recording order: the dict a map filled as the records were appended would give.
template <auto Map, auto Tape, auto KeyOf>
ext::FieldInfo recorded_pairs_field(const char* name) {
    using Owner = typename ext::MemberTraits<decltype(Map)>::Owner;
    ext::FieldInfo f = ext::field<Map>(name);
    f.get = [](PyObject* o) {
        const auto* self = reinterpret_cast<const Owner*>(o);
        const auto& tape = self->*Tape;
        PairMap map = self->*Map;
        for (std::size_t i = 0; i < tape.records.size(); ++i) map.set(KeyOf(tape.records[i]), tape.restored.size() + i);
        return to_python(map);
    };
    return f;
}

}  // namespace morvo::core
