// The fields of CoupleContext and TapeEntry as ext/klass.hpp declares them, for the engine and
// for the query modules whose classes extend them (a subclass lists its base's fields first),
// and the guard over a context's busy flag.
#pragma once
#include "morvo/ext/klass.hpp"
#include "morvo/queries/_engine.hpp"

namespace morvo {

// A memo entry pickles as its value (found by argument-dependent lookup from ext's converters).
inline ext::Ref to_python(const MemoEntry& e) { return ext::to_python(e.value); }
inline void from_python(PyObject* o, MemoEntry& out) {
    ext::from_python(o, out.value);
    out.P = out.Q = nullptr;
}

}  // namespace morvo

namespace morvo::engine {

inline std::vector<ext::FieldInfo> couple_context_fields() {
    static PyTypeObject* dict = &PyDict_Type;
    static PyTypeObject* list = &PyList_Type;
    return {
        ext::field<&CoupleContext::couple_memo>("couple_memo"),
        ext::field<&CoupleContext::recording>("recording"),
        ext::busy_flag<&CoupleContext::busy>(),
        ext::field<&CoupleContext::tape>("tape", &list),
        ext::field<&CoupleContext::tape_adjoints>("tape_adjoints"),
        ext::field<&CoupleContext::pair_to_tape>("pair_to_tape"),
        ext::field<&CoupleContext::sum_grads0>("sum_grads0", &dict),
        ext::field<&CoupleContext::cat_grads0>("cat_grads0", &dict),
        ext::field<&CoupleContext::sum_grads1>("sum_grads1", &dict),
        ext::field<&CoupleContext::cat_grads1>("cat_grads1", &dict),
        ext::member<&CoupleContext::running>(),
    };
}

// The context's running mark, made on first use; entries recorded in it share it.
inline RunningMark& running_mark(CoupleContext* ctx) {
    if (!ctx->running) ctx->running = RunningMark::make(ctx->busy);
    return ctx->running;
}

// Marks a context as running a query while it lives. Python code the query calls (a metric,
// another thread while a kernel runs unlocked) could otherwise rebuild storage that the query
// holds pointers and offsets into: meanwhile __setstate__, the engine's reset (and every reset
// built on it) and a second query on the context are refused with RuntimeError, and so is
// __setstate__ of the tape entries it records (they share its running mark). A query resets its
// context first, then runs under this guard.
class Running {
public:
    explicit Running(CoupleContext* ctx) : ctx_(ctx) {
        if (ctx->busy) ext::raise_busy(reinterpret_cast<PyObject*>(ctx));
        running_mark(ctx).set(true);
        ctx->busy = true;
    }
    ~Running() {
        ctx_->running.set(false);
        ctx_->busy = false;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    CoupleContext* ctx_;
};

// An entry is busy while the context that recorded it runs a query, or while a reverse rule
// runs on it.
inline bool entry_busy(PyObject* self) {
    const auto* e = reinterpret_cast<const TapeEntry*>(self);
    return e->in_backward > 0 || e->recorded_in.on();
}

// `node_type`: the class a restored P or Q must have (None passes).
inline std::vector<ext::FieldInfo> tape_entry_fields(PyTypeObject** node_type) {
    ext::FieldInfo mark = ext::member<&TapeEntry::recorded_in>();
    mark.busy = entry_busy;
    return {
        ext::field<&TapeEntry::side_P>("side_P"),
        ext::field<&TapeEntry::side_Q>("side_Q"),
        ext::field<&TapeEntry::P>("P", node_type),
        ext::field<&TapeEntry::Q>("Q", node_type),
        mark,
        ext::member<&TapeEntry::in_backward>(),
    };
}

// A reverse rule running on an entry while it lives: the entry refuses __setstate__ meanwhile.
class InBackward {
public:
    explicit InBackward(TapeEntry* e) : e_(e) { ++e->in_backward; }
    ~InBackward() { --e_->in_backward; }
    InBackward(const InBackward&) = delete;
    InBackward& operator=(const InBackward&) = delete;

private:
    TapeEntry* e_;
};

}  // namespace morvo::engine
