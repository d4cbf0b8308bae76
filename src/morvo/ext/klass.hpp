// Classes from a declaration of their fields.
//
// A class is a C++ struct that starts with PyObject_HEAD (a subclass derives from its base's
// struct), optionally followed by its operation table pointer `vtab`, then its fields. It is
// declared once as a ClassSpec listing every field with its name, the inherited ones included:
//
//     struct Pair { PyObject_HEAD PairVTable* vtab; PyObject* P; std::vector<double> V; };
//     const ext::ClassSpec pair_spec{"morvo.x.Pair", "doc", {
//         ext::field<&Pair::P>("P", &node_type), ext::field<&Pair::V>("V")}};
//     ext::Class<Pair>::ready(module, pair_spec, &pair_vtable);
//
// and creation, traversal, clearing and deallocation follow from the list: object fields start
// as None and are visited and cleared; C++ members are constructed in place and destroyed; plain
// numbers start at zero. A spec with pickling checksums also gets the state-tuple pickling of
// ext/pickle.hpp over the fields in alphabetical order, with its `__pyx_unpickle_<Class>`
// restorer added to the module. `op<impl>` turns a throwing implementation into a table entry
// that follows the sentinel convention.
//
// A field declared with `member<&T::x>()` instead has the same life cycle but no name: it is
// working state that is never pickled (or a field of a class that pickles itself). A bool field
// declared with `busy_flag<&T::x>()` is such working state too; while it is set (a query runs on
// the instance and holds pointers into its storage), `__setstate__` refuses. A class with
// a creation routine of its own (`construct`, run on the fresh instance with the call's
// arguments), an initialiser, its own pickling methods or deeply nested instances (`trashcan`)
// says so in its spec.
#pragma once
#include "morvo/ext/convert.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/pickle.hpp"
#include "morvo/ext/types.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace morvo::ext {

// ---- conversions of field values to and from their pickled form -----------------------------

inline Ref to_python(PyObject* v) { return Ref::borrow(v ? v : Py_None); }
inline Ref to_python(double v) { return Ref(PyFloat_FromDouble(v)); }
inline Ref to_python(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref to_python(int v) { return Ref(PyLong_FromLong(v)); }
inline Ref to_python(size_t v) { return Ref(PyLong_FromSize_t(v)); }

template <class T>
Ref to_python(const std::vector<T>& v) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(v.size()))));
    for (size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(to_python(v[i]).release()));
    return list;
}

// An array that several instances share, read only, each holding a reference: it pickles as
// its values and is restored as an array of the instance's own. Null holds no values.
template <class T>
using SharedArray = std::shared_ptr<const std::vector<T>>;

template <class T>
Ref to_python(const SharedArray<T>& v) {
    return v ? to_python(*v) : Ref(check(PyList_New(0)));
}

template <class K, class V>
Ref to_python(const std::unordered_map<K, V>& m) {
    Ref dict(check(PyDict_New()));
    for (const auto& [k, v] : m) {
        Ref key(check(to_python(k).release())), value(check(to_python(v).release()));
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw PythonError{};
    }
    return dict;
}

// Each from_python unwinds (PythonError) on a value of the wrong type or range.
inline void from_python(PyObject* o, double& out) {
    out = PyFloat_AsDouble(o);
    if (out == -1.0) throw_if_error();
}
inline void from_python(PyObject* o, bool& out) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) throw PythonError{};
    out = truth != 0;
}
inline void from_python(PyObject* o, int& out) {
    if (!PyLong_Check(o)) raise(PyExc_TypeError, "an integer is required, got %.200s", Py_TYPE(o)->tp_name);
    const long v = PyLong_AsLong(o);
    if (v == -1) throw_if_error();
    if (v < INT32_MIN || v > INT32_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
    out = static_cast<int>(v);
}
inline void from_python(PyObject* o, size_t& out) {
    if (!PyLong_Check(o)) raise(PyExc_TypeError, "an integer is required, got %.200s", Py_TYPE(o)->tp_name);
    out = PyLong_AsSize_t(o);
    if (out == static_cast<size_t>(-1)) throw_if_error();
}

// Sequences are walked as a tuple of their own, so code run by a conversion cannot change what
// is being walked.
template <class T>
void from_python(PyObject* o, std::vector<T>& out) {
    const Ref items = sequence_items(o, "expected a sequence");
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    std::vector<T> values(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) from_python(PyTuple_GET_ITEM(items.get(), i), values[i]);
    out.swap(values);
}

template <class T>
void from_python(PyObject* o, SharedArray<T>& out) {
    auto values = std::make_shared<std::vector<T>>();
    from_python(o, *values);
    out = std::move(values);
}

template <class K, class V>
void from_python(PyObject* o, std::unordered_map<K, V>& out) {
    if (!PyDict_Check(o)) raise(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(o)->tp_name);
    Ref items(check(PyDict_Items(o)));  // a list of its own, holding every key and value
    std::unordered_map<K, V> values;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        K key;
        from_python(PyTuple_GET_ITEM(item, 0), key);
        from_python(PyTuple_GET_ITEM(item, 1), values[key]);
    }
    out.swap(values);
}

// ---- fields ----------------------------------------------------------------------------------

struct FieldInfo {
    const char* name;     // null: not part of the pickled state
    PyTypeObject** type;  // object fields: the class a restored value must have (None passes)
    bool is_object;
    void (*init)(PyObject* self);
    void (*destroy)(PyObject* self);
    int (*traverse)(PyObject* self, visitproc visit, void* arg);
    void (*clear)(PyObject* self);
    Ref (*get)(PyObject* self);                                     // unwinds on failure
    void (*set)(const FieldInfo& f, PyObject* self, PyObject* value);  // unwinds on failure
    bool (*busy)(PyObject* self) = nullptr;  // busy marks only: __setstate__ refuses while one says so
};

template <class M> struct MemberTraits;
template <class O, class V> struct MemberTraits<V O::*> {
    using Owner = O;
    using Value = V;
};

// The field that member pointer MP names, in an object of the class or of a subclass.
template <auto MP>
auto& member_of(PyObject* self) {
    using Owner = typename MemberTraits<decltype(MP)>::Owner;
    return reinterpret_cast<Owner*>(self)->*MP;
}

// The value an object field holds when created and after clearing: None, or (with `Empty`) a new
// reference that Empty() returns, such as the empty tuple of a node without children.
inline PyObject* none_value() { return Py_NewRef(Py_None); }

// A field's life cycle alone: an unnamed field, never pickled.
template <auto MP, PyObject* (*Empty)() = none_value>
FieldInfo member() {
    using V = typename MemberTraits<decltype(MP)>::Value;
    FieldInfo f{nullptr, nullptr, std::is_same_v<V, PyObject*>, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr};
    if constexpr (std::is_same_v<V, PyObject*>) {
        f.init = [](PyObject* self) { member_of<MP>(self) = Empty(); };
        f.destroy = [](PyObject* self) { Py_CLEAR(member_of<MP>(self)); };
        f.traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(member_of<MP>(self));
            return 0;
        };
        f.clear = [](PyObject* self) { replace_field(member_of<MP>(self), Empty()); };
    } else {
        // Plain numbers start as the zeros of the fresh allocation; containers are built here.
        f.init = [](PyObject* self) {
            if constexpr (!std::is_trivially_default_constructible_v<V>) new (&member_of<MP>(self)) V();
        };
        f.destroy = [](PyObject* self) {
            if constexpr (!std::is_trivially_destructible_v<V>) member_of<MP>(self).~V();
        };
    }
    return f;
}

// A working-state flag that marks the instance as busy (see the top of this file).
template <auto MP>
FieldInfo busy_flag() {
    static_assert(std::is_same_v<typename MemberTraits<decltype(MP)>::Value, bool>);
    FieldInfo f = member<MP>();
    f.busy = [](PyObject* self) { return member_of<MP>(self); };
    return f;
}

// RuntimeError naming the class of `self`, which is busy and refuses to be restored or reset.
[[noreturn]] inline void raise_busy(PyObject* self) {
    raise(PyExc_RuntimeError,
          "%.200s is running a query; its state cannot be replaced or reset until the query returns",
          Py_TYPE(self)->tp_name);
}

template <auto MP>
FieldInfo field(const char* name, PyTypeObject** type = nullptr) {
    using V = typename MemberTraits<decltype(MP)>::Value;
    FieldInfo f = member<MP>();
    f.name = name;
    f.type = type;
    f.get = [](PyObject* self) { return to_python(member_of<MP>(self)); };
    if constexpr (std::is_same_v<V, PyObject*>) {
        f.set = [](const FieldInfo& info, PyObject* self, PyObject* value) {
            if (info.type && !type_test(value, *info.type)) throw PythonError{};
            replace_field(member_of<MP>(self), Py_NewRef(value));
        };
    } else {
        f.set = [](const FieldInfo&, PyObject* self, PyObject* value) {
            from_python(value, member_of<MP>(self));
        };
    }
    return f;
}

// ---- class declaration -----------------------------------------------------------------------

struct ClassSpec {
    const char* name;  // dotted tp_name
    const char* doc;
    std::vector<FieldInfo> fields;  // every field, inherited ones included
    // Pickled by state tuple with these layout checksums (current first); all zero: pickling
    // refused with the "non-trivial __cinit__" TypeError.
    unsigned long checksums[3] = {0, 0, 0};
    bool subclassable = true;
    PyMethodDef* methods = nullptr;  // null-terminated; pickling methods are added
    PyGetSetDef* getset = nullptr;
    // The creation routine: run on every new instance once its fields are empty, with the
    // arguments of the call (null for `make`); -1 with an exception set fails the creation.
    int (*construct)(PyObject* self, PyObject* args, PyObject* kwds) = nullptr;
    initproc init = nullptr;
    bool pickles_itself = false;  // `methods` hold its pickling: none are added
    bool trashcan = false;        // instances with object fields nest deeply (node graphs):
                                  // their deallocation goes through the trashcan
};

// Concatenates field lists (a subclass's spec: the base's fields, then its own).
inline std::vector<FieldInfo> fields(std::vector<FieldInfo> base, std::initializer_list<FieldInfo> own) {
    base.insert(base.end(), own.begin(), own.end());
    return base;
}

inline const char* short_name(const char* dotted) {
    const char* dot = std::strrchr(dotted, '.');
    return dot ? dot + 1 : dotted;
}

// One instance per C++ struct T. `type` is the class; its operations read the spec given to
// `ready`.
template <class T>
class Class {
public:
    static inline PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};

    // Readies the class (as a subclass of `base` when given: a class imported from another
    // module, whose operations the caller has copied into the first slots of `table`),
    // publishes `table` and adds the class, and its restorer if pickled, to `module`. Unwinds on
    // failure.
    static void ready(PyObject* module, const ClassSpec& spec, void* table = nullptr,
                     PyTypeObject* base = nullptr) {
        spec_ = &spec;
        table_ = table;
        module_ = module;
        has_objects_ = std::any_of(spec.fields.begin(), spec.fields.end(),
                                   [](const FieldInfo& f) { return f.is_object; });
        PyTypeObject& t = type;
        t.tp_name = spec.name;
        t.tp_doc = spec.doc;
        t.tp_basicsize = sizeof(T);
        t.tp_flags = Py_TPFLAGS_DEFAULT | (spec.subclassable ? Py_TPFLAGS_BASETYPE : 0) |
                     (has_objects_ ? Py_TPFLAGS_HAVE_GC : 0);
        t.tp_base = base;
        t.tp_new = create;
        t.tp_init = spec.init;
        t.tp_dealloc = dealloc;
        if (has_objects_) {
            t.tp_traverse = traverse;
            t.tp_clear = clear;
        }
        t.tp_methods = methods_with_pickling(spec);
        t.tp_getset = spec.getset;
        add_type(module, &t, table);
        if (pickled()) add_restorer(module);
    }

    static T* cast(PyObject* o) { return reinterpret_cast<T*>(o); }

    // A new instance, as calling the class with no arguments makes it; unwinds on failure.
    static Ref make() { return Ref(check(create(&type, nullptr, nullptr))); }

    // tp_new: the instance with its table and empty fields, then the creation routine.
    static PyObject* create(PyTypeObject* subtype, PyObject* args, PyObject* kwds) {
        PyObject* self = subtype->tp_alloc(subtype, 0);
        if (!self) return nullptr;
        if (table_) *reinterpret_cast<void**>(reinterpret_cast<char*>(self) + sizeof(PyObject)) = table_;
        for (const FieldInfo& f : spec_->fields) f.init(self);
        if (spec_->construct && spec_->construct(self, args, kwds) < 0) {
            Py_DECREF(self);
            return nullptr;
        }
        return self;
    }

private:
    static inline const ClassSpec* spec_;
    static inline void* table_;
    static inline PyObject* module_;  // borrowed: the module that owns the class
    static inline bool has_objects_;
    static inline std::vector<PyMethodDef> methods_;
    static inline std::string field_list_;
    static inline PickleLayout layout_;
    static inline PyMethodDef restorer_def_;
    static inline std::string restorer_name_;

    static bool pickled() { return spec_->checksums[0] != 0; }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        for (const FieldInfo& f : spec_->fields)
            if (f.traverse)
                if (int r = f.traverse(self, visit, arg)) return r;
        return 0;
    }

    static int clear(PyObject* self) {
        for (const FieldInfo& f : spec_->fields)
            if (f.clear) f.clear(self);
        return 0;
    }

    static void dealloc(PyObject* self) {
        if (has_objects_) PyObject_GC_UnTrack(self);
        if (!(spec_->trashcan && has_objects_)) return destroy(self);  // the trashcan keeps GC objects
        Py_TRASHCAN_BEGIN(self, dealloc)
        destroy(self);
        Py_TRASHCAN_END
    }

    static void destroy(PyObject* self) {
        for (const FieldInfo& f : spec_->fields) f.destroy(self);
        Py_TYPE(self)->tp_free(self);
    }

    // ---- pickling ----

    // The named fields in alphabetical order of their names.
    static std::vector<const FieldInfo*> state_order() {
        std::vector<const FieldInfo*> order;
        for (const FieldInfo& f : spec_->fields)
            if (f.name) order.push_back(&f);
        std::sort(order.begin(), order.end(), [](const FieldInfo* a, const FieldInfo* b) {
            return std::strcmp(a->name, b->name) < 0;
        });
        return order;
    }

    static Ref get_state(PyObject* self) {
        const auto order = state_order();
        Ref state(check(PyTuple_New(static_cast<Py_ssize_t>(order.size()))));
        for (size_t i = 0; i < order.size(); ++i)
            PyTuple_SET_ITEM(state.get(), static_cast<Py_ssize_t>(i), check(order[i]->get(self).release()));
        return state;
    }

    static void set_state(PyObject* self, PyObject* state) {
        const auto order = state_order();
        if (static_cast<size_t>(PyTuple_GET_SIZE(state)) < order.size())
            raise(PyExc_IndexError, "tuple index out of range");
        for (size_t i = 0; i < order.size(); ++i)
            order[i]->set(*order[i], self, PyTuple_GET_ITEM(state, static_cast<Py_ssize_t>(i)));
    }

    static bool needs_setstate(PyObject* self) {
        for (const FieldInfo& f : spec_->fields)
            if (f.name && f.is_object && f.get(self).get() != Py_None) return true;
        return false;
    }

    static PyObject* reduce(PyObject* self, PyObject*) {
        return guarded(kNoObject, [&] { return pickle_reduce(layout_, self); });
    }
    static bool busy(PyObject* self) {
        return std::any_of(spec_->fields.begin(), spec_->fields.end(),
                           [&](const FieldInfo& f) { return f.busy && f.busy(self); });
    }
    static PyObject* setstate(PyObject* self, PyObject* state) {
        return guarded(kNoObject, [&] {
            if (busy(self)) raise_busy(self);
            pickle_setstate(layout_, self, state);
            return Py_NewRef(Py_None);
        });
    }
    static PyObject* restore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded(kNoObject, [&] { return pickle_restore(layout_, args, nargs, kwnames); });
    }

    static PyMethodDef* methods_with_pickling(const ClassSpec& spec) {
        methods_.clear();
        for (PyMethodDef* m = spec.methods; m && m->ml_name; ++m) methods_.push_back(*m);
        const PyMethodDef pickling[] = {
            MORVO_PICKLE_METHODS(reduce, setstate)};
        const PyMethodDef refused[] = {MORVO_PICKLE_REFUSED_METHODS};
        const PyMethodDef* extra = spec.checksums[0] ? pickling : refused;
        if (!spec.pickles_itself) methods_.insert(methods_.end(), extra, extra + 4);
        methods_.push_back({nullptr, nullptr, 0, nullptr});
        return methods_.data();
    }

    static void add_restorer(PyObject* module) {
        field_list_.clear();
        for (const FieldInfo* f : state_order())
            field_list_ += (field_list_.empty() ? "" : ", ") + std::string(f->name);
        restorer_name_ = std::string("__pyx_unpickle_") + short_name(spec_->name);
        layout_ = PickleLayout{restorer_name_.c_str(), field_list_.c_str(),
                               {spec_->checksums[0], spec_->checksums[1], spec_->checksums[2]},
                               &type, &module_, get_state, set_state, needs_setstate};
        restorer_def_ = {restorer_name_.c_str(), fastcall(restore),
                         METH_FASTCALL | METH_KEYWORDS, nullptr};
        Ref module_name(check(PyModule_GetNameObject(module)));
        Ref fn(check(PyCFunction_NewEx(&restorer_def_, nullptr, module_name.get())));
        if (PyModule_AddObjectRef(module, restorer_name_.c_str(), fn.get()) < 0) throw PythonError{};
    }
};

// ---- operation-table entries -----------------------------------------------------------------

// The failure sentinel of an operation returning R: 0.0 for doubles (context methods), null for
// objects, -1 for ints, false for flags; void operations leave only the pending exception.
template <class R> R op_failure() {
    if constexpr (std::is_same_v<R, double>) return 0.0;
    else if constexpr (std::is_pointer_v<R>) return nullptr;
    else if constexpr (std::is_same_v<R, bool>) return false;
    else return static_cast<R>(-1);
}

template <class Sig, Sig Impl> struct OpEntry;
template <class R, class... A, R (*Impl)(A...)>
struct OpEntry<R (*)(A...), Impl> {
    static R call(A... a) noexcept {
        try {
            return Impl(a...);
        } catch (...) {
            translate_current_exception();
            if constexpr (!std::is_void_v<R>) return op_failure<R>();
        }
    }
};

// The table entry of a throwing implementation: its C++ failures become the pending exception
// and the sentinel result.
template <auto Impl> inline constexpr auto op = &OpEntry<decltype(Impl), Impl>::call;

// The same with a failure result of the caller's choosing (an index-returning operation that
// reports failure as 0, say).
template <class Sig, Sig Impl, auto Failed> struct OpOrEntry;
template <class R, class... A, R (*Impl)(A...), auto Failed>
struct OpOrEntry<R (*)(A...), Impl, Failed> {
    static R call(A... a) noexcept {
        try {
            return Impl(a...);
        } catch (...) {
            translate_current_exception();
            return static_cast<R>(Failed);
        }
    }
};
template <auto Impl, auto Failed> inline constexpr auto op_or = &OpOrEntry<decltype(Impl), Impl, Failed>::call;

}  // namespace morvo::ext
