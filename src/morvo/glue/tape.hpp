// The pickled form of a flat tape (core/tape.hpp): a list with one dict per record, whose keys
// and values come from the pickled layout's field visitor, `for_each_field(record, f)` calling
// f(name, member) for every field in order. The same visitor turns a record into its dict and a
// dict back into a record.
#pragma once
#include "morvo/core/tape.hpp"
#include "morvo/ext/convert.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"

#include <utility>
#include <vector>

namespace morvo::core {

// The record as a dict of its fields, in the visitor's order.
template <class R>
ext::Ref record_to_dict(const R& record) {
    ext::Ref dict(ext::check(PyDict_New()));
    for_each_field(record, [&](const char* name, const auto& value) {
        const ext::Ref v = ext::to_python(value);
        if (!v || PyDict_SetItemString(dict.get(), name, v.get()) < 0) throw ext::PythonError{};
    });
    return dict;
}

[[noreturn]] inline void raise_missing_field(const char* name) {
    ext::raise(PyExc_ValueError, "No value specified for struct attribute '%s'", name);
}

// A record from its dict: every field must be there ("No value specified for struct attribute").
template <class R>
void record_from_dict(PyObject* o, R& out) {
    if (!PyDict_Check(o)) ext::raise(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(o)->tp_name);
    R record;
    for_each_field(record, [&](const char* name, auto& value) {
        PyObject* found = nullptr;
        if (PyDict_GetItemStringRef(o, name, &found) < 0) throw ext::PythonError{};
        const ext::Ref item(found);
        if (!item) raise_missing_field(name);
        ext::from_python(item.get(), value);
    });
    out = std::move(record);
}

// The same from any mapping (its own lookup; a KeyError is a missing field).
template <class R>
void record_from_mapping(PyObject* o, R& out) {
    if (!PyMapping_Check(o)) ext::raise(PyExc_TypeError, "Expected a mapping, got %.200s", Py_TYPE(o)->tp_name);
    R record;
    for_each_field(record, [&](const char* name, auto& value) {
        const ext::Ref item(PyMapping_GetItemString(o, name));
        if (!item) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw ext::PythonError{};
            raise_missing_field(name);
        }
        ext::from_python(item.get(), value);
    });
    out = std::move(record);
}

// The tape as a list of dicts: the restored records as they came, then each recorded one as
// `pickled(record, i)` (record i in its pickled layout) gives it.
template <class Record, class Pickled, class... Elems, class ToPickled>
ext::Ref tape_to_python(const PickledTape<Record, Pickled, Elems...>& tape, ToPickled&& pickled) {
    ext::Ref list(ext::check(PyList_New(static_cast<Py_ssize_t>(tape.size()))));
    Py_ssize_t t = 0;
    for (const Pickled& e : tape.restored) PyList_SET_ITEM(list.get(), t++, record_to_dict(e).release());
    for (size_t i = 0; i < tape.records.size(); ++i)
        PyList_SET_ITEM(list.get(), t++, record_to_dict(pickled(tape.records[i], i)).release());
    return list;
}

// A pickled list of records, each read by `read` (record_from_dict or record_from_mapping),
// becomes the tape's restored records; nothing recorded stays.
template <class Record, class Pickled, class... Elems>
void tape_from_python(PyObject* o, PickledTape<Record, Pickled, Elems...>& out, void (*read)(PyObject*, Pickled&)) {
    std::vector<Pickled> entries;
    const ext::Ref items = ext::sequence_items(o, "expected a sequence");
    entries.resize(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
    for (size_t i = 0; i < entries.size(); ++i)
        read(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), entries[i]);
    out.clear();
    out.restored = std::move(entries);
}

// The tape member MP of a context class as a field of its pickled state: `ToPickled(self, record,
// i)` gives recorded record i in the pickled layout, `Read` reads a restored one.
template <auto MP, auto ToPickled, auto Read>
ext::FieldInfo tape_field(const char* name) {
    using Owner = typename ext::MemberTraits<decltype(MP)>::Owner;
    ext::FieldInfo f = ext::member<MP>();
    f.name = name;
    f.get = [](PyObject* o) {
        const auto* self = reinterpret_cast<const Owner*>(o);
        return tape_to_python(self->*MP, [&](const auto& r, size_t i) { return ToPickled(self, r, i); });
    };
    f.set = [](const ext::FieldInfo&, PyObject* o, PyObject* value) {
        tape_from_python(value, ext::member_of<MP>(o), Read);
    };
    return f;
}

}  // namespace morvo::core
