// The compiled path of morvo.queries.expectation: recording the flat tape of the pair recursion
// over two CompiledCircuits (with the memo of the recorded pairs, where the sweeps find a
// record's child pairs), the sweeps run over it without the interpreter lock, the gradients
// packed per node, and the tape's pickled form.
#include "morvo/queries/expectation/internal.hpp"

#include "morvo/core/match.hpp"
#include "morvo/core/pair_walk.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/glue/grads.hpp"
#include "morvo/glue/tape.hpp"
#include "morvo/grad.hpp"
#include "morvo/queries/_engine_fields.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace morvo::expectation {

namespace {

// ---- compiled circuits: recording the flat tape ----------------------------------------------

// The context's two operands, which a solve has set.
std::pair<CompiledCircuit*, CompiledCircuit*> operands_of(const FlatExpBase* self) {
    for (PyObject* g : {self->g0, self->g1}) ext::require_instance(g, compiled_circuit_type);
    return {as_compiled(self->g0), as_compiled(self->g1)};
}

void _reset_flat(FlatExpBase* self) {
    if (self->vtab->reset(self) < 0) throw PythonError{};
    ext::replace_field(self->g0, Py_NewRef(Py_None));
    ext::replace_field(self->g1, Py_NewRef(Py_None));
    self->flat_pair_to_tape.clear();
    for (auto* v : {&self->tape_vals, &self->cat0, &self->cat1, &self->sum0, &self->sum1}) v->clear();
    self->etape.clear();
    self->recorded.release();
}

}  // namespace

bool start_pair(CompiledCircuit* c0, CompiledCircuit* c1, core::PairStep& s, Matched& matched) {
    const size_t p = s.p, q = s.q;
    const int a = c0->kind[p], b = c1->kind[q];
    if (a != b || a < KIND_SUM || a > KIND_INPUT)
        raise(PyExc_ValueError, "expectation incompatible: cannot couple node kinds %d with %d", a, b);
    if (a == KIND_INPUT) {
        if (c0->var[p] != c1->var[q]) raise(PyExc_ValueError, "expectation incompatible: leaf scope variables differ");
        if (c0->num_states[p] != c1->num_states[q])
            raise(PyExc_ValueError, "expectation incompatible: leaf support sizes differ");
        s.n = static_cast<size_t>(c0->num_states[p]);
        return false;
    }
    s.kind = a;
    s.n = static_cast<size_t>(c0->child_ptr[p + 1] - c0->child_ptr[p]);
    s.m = static_cast<size_t>(c1->child_ptr[q + 1] - c1->child_ptr[q]);
    if (a == KIND_PRODUCT) {
        match_prod_children_flat(c0, p, c1, q, matched.rows, matched.cols, label);
        throw_if_error();
        if (matched.cols.size() != s.n) raise(PyExc_RuntimeError, "internal: product children matched incompletely");
    }
    return true;
}

namespace {

// Room for one more element, growing geometrically (reserve(size + 1) would reallocate every time).
template <class T>
void make_room(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}

// The walk's visitor that records the pairs: each pair's record, once its child pairs have
// theirs, with its index in the memo of the recorded pairs. A product pair's matched children go
// to the tape's pool when it starts.
struct Recorder {
    FlatExpBase* self;
    CompiledCircuit* c0;
    CompiledCircuit* c1;
    Matched matched;

    bool met(size_t p, size_t q) const { return self->recorded.contains(p, q); }
    size_t first_missing(size_t p, const int* qs, size_t j, size_t m) const {
        return self->recorded.first_missing(p, qs, j, m);
    }
    void enter() const { ext::poll_signals(); }
    void leave() const {}

    bool start(core::PairStep& s) {
        if (!start_pair(c0, c1, s, matched)) {
            append(s, PAIR_LEAF);
            return false;
        }
        if (s.kind == KIND_PRODUCT) s.data = self->etape.pools.put(matched.cols.data(), s.n);
        return true;
    }
    size_t match(const core::PairStep& s, size_t i) const {
        return static_cast<size_t>(self->etape.pools.at<int>(s.data)[i]);
    }
    void finish(const core::PairStep& s) { append(s, s.kind == KIND_SUM ? PAIR_SUM : PAIR_PRODUCT); }

    // Appends the pair's record with its memo entry: both or, on failure, neither.
    void append(const core::PairStep& s, int kind) {
        ExpTape& t = self->etape;
        const size_t index = t.size();
        const ExpRecord e{static_cast<uint32_t>(s.p), static_cast<uint32_t>(s.q), static_cast<uint32_t>(s.n),
                          static_cast<uint32_t>(s.m), static_cast<uint64_t>(kind), s.data};
        make_room(t.records);
        self->recorded.put(s.p, s.q, index);
        t.records.push_back(e);  // room made: cannot throw
        if (kind == PAIR_LEAF) return;
        const size_t pairs = kind == PAIR_SUM ? e.cells() : s.n;
        t.most_pairs = std::max(t.most_pairs, pairs);
        if (kind == PAIR_PRODUCT) t.widest = std::max<size_t>(t.widest, s.n);
    }
};

// Records the pair after every pair it depends on (see core/pair_walk.hpp), then an adjoint of
// 0.0 for every record it appended (also those appended before a failure), in one step rather
// than record by record. Returns the pair's record index. Recording into an empty tape starts a
// new memo of the recorded pairs.
size_t _record_pair(FlatExpBase* self, size_t p, size_t q) {
    const auto [c0, c1] = operands_of(self);
    const core::FlatCircuit g0 = flat_view(c0), g1 = flat_view(c1);
    if (self->etape.records.empty()) self->recorded.lay_out(g0, g1);
    Recorder rec{self, c0, c1, {}};
    const size_t before = self->etape.size();
    const auto add_adjoints = [&] {
        self->tape_adjoints.resize(self->tape_adjoints.size() + (self->etape.size() - before), 0.0);
    };
    try {
        core::walk_pairs(g0, g1, p, q, rec);
    } catch (...) {
        add_adjoints();
        throw;
    }
    add_adjoints();
    return self->recorded.get<size_t>(p, q);
}

// ---- compiled circuits: solving and packaging ------------------------------------------------

Operands sweep_operands(const FlatExpBase* self) {
    const auto [c0, c1] = operands_of(self);
    return {flat_view(c0), flat_view(c1)};
}

double _solve_flat(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1, bool log_space) {
    const pairwise::Solving solving(self, _reset_flat);
    ext::replace_field(self->g0, Py_NewRef(reinterpret_cast<PyObject*>(g0)));
    ext::replace_field(self->g1, Py_NewRef(reinterpret_cast<PyObject*>(g1)));
    self->log_space = log_space;
    self->cat0.assign(g0->probs.size(), 0.0);
    self->cat1.assign(g1->probs.size(), 0.0);
    self->sum0.assign(g0->children.size(), 0.0);
    self->sum1.assign(g1->children.size(), 0.0);
    _record_pair(self, g0->root, g1->root);
    self->tape_vals.assign(self->etape.size(), 0.0);
    const Operands op = sweep_operands(self);
    std::vector<size_t> child(self->etape.most_pairs);
    pairwise::unlocked([&] {
        (log_space ? forward<true> : forward<false>)(self->etape, self->tape_vals.data(), op, self->recorded,
                                                     child.data());
    });
    return self->tape_vals.back();
}

PyObject* _solve_with_grad_flat(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1, bool log_space) {
    const FlatExpBaseVTable& ops = flat_ops(self).base;
    const double value = ops._solve_flat(self, g0, g1, log_space);
    if (value == 0.0) throw_if_error();
    const engine::Running running(self);
    pairwise::seed_root(self, self->etape.size() - 1);
    const Operands op = sweep_operands(self);
    const Gradients grads{self->cat0.data(), self->cat1.data(), self->sum0.data(), self->sum1.data()};
    // Log space: the zero adjoints, one per record (none yet); linear: the prefix and suffix
    // products of the widest product record.
    const ExpTape& t = self->etape;
    std::vector<double> scratch = log_space ? std::vector<double>(t.records.size(), core::LOG_ZERO)
                                            : std::vector<double>(2 * t.widest);
    std::vector<size_t> child(t.most_pairs);
    pairwise::unlocked([&] {
        const double* vals = self->tape_vals.data();
        if (log_space)
            logexp_backward(t, vals, self->tape_adjoints.data(), scratch.data(), op, self->recorded, grads,
                            child.data());
        else
            exp_backward(t, vals, self->tape_adjoints.data(), op, self->recorded, grads, scratch.data(),
                         child.data());
    });
    return check(ops._materialize(self, value));
}

// A dict with an array for every sum node (sums: per edge) or every input node (per state) of g.
PyObject* _grads_for(FlatExpBase*, CompiledCircuit* g, const std::vector<double>& grads, bool sums) {
    Ref dict(check(PyDict_New()));
    if (sums)
        pack_flat_grads(flat_view(g), grads.data(), nullptr, dict.get(), nullptr, ALL_LEAVES);
    else
        pack_flat_grads(flat_view(g), nullptr, grads.data(), nullptr, dict.get(), ALL_LEAVES);
    return dict.release();
}

PyObject* _materialize(FlatExpBase* self, double value) {
    const auto [g0, g1] = operands_of(self);
    const FlatExpBaseVTable& ops = flat_ops(self).base;
    const Ref sums0(check(ops._grads_for(self, g0, self->sum0, true)));
    const Ref cats0(check(ops._grads_for(self, g0, self->cat0, false)));
    const Ref sums1(check(ops._grads_for(self, g1, self->sum1, true)));
    const Ref cats1(check(ops._grads_for(self, g1, self->cat1, false)));
    const Ref first = grad::new_bundle(grad_bundle_type, value, sums0.get(), cats0.get());
    const Ref second = grad::new_bundle(grad_bundle_type, value, sums1.get(), cats1.get());
    return check(Py_BuildValue("(dOO)", value, first.get(), second.get()));
}

// ---- the tape in its pickled form ------------------------------------------------------------

// Recorded record i in the pickled layout: its child records as n x m matrices, and once solved
// the values the sweeps once kept in it (from the records' values).
ExpEntry pickled(const FlatExpBase* self, const ExpRecord& r, size_t i) {
    const ExpTape& tape = self->etape;
    const std::vector<double>& vals = self->tape_vals;
    const size_t t = tape.restored.size() + i;
    const bool solved = i < tape.solved && t < vals.size();
    const auto value = [&](size_t c) { return solved ? vals[c] : 0.0; };
    ExpEntry e;
    e.kind = r.kind;
    e.pP = r.pP;
    e.pQ = r.pQ;
    e.n = r.n;
    e.m = r.m;
    if (r.kind != PAIR_PRODUCT && self->log_space) e.ell = value(t);
    if (r.kind == PAIR_LEAF) return e;
    std::vector<size_t> child(r.kind == PAIR_SUM ? r.cells() : r.n);
    child_records(tape, r, sweep_operands(self), self->recorded, child.data());
    if (r.kind == PAIR_SUM) {
        e.child_idx = child;
        e.V.resize(r.cells());
        for (size_t k = 0; k < r.cells(); ++k) e.V[k] = value(child[k]);
        return e;
    }
    const int* cols = tape.col_ind(r);
    e.child_idx.assign(r.cells(), NO_TAPE());
    for (size_t c = 0; c < r.n; ++c) e.child_idx[c * r.m + cols[c]] = child[c];
    core::fill_rows(r.n, e.row_ind);
    e.col_ind.assign(cols, cols + r.n);
    if (!self->log_space)
        for (size_t c = 0; c < r.n; ++c) e.child_vals.push_back(value(child[c]));
    return e;
}

}  // namespace

ext::FieldInfo etape_field() {
    return core::tape_field<&FlatExpBase::etape, pickled, core::record_from_mapping<ExpEntry>>("etape");
}

namespace {

// ---- compiled circuits: table entries, checking what outside callers hand in -----------------

void require_compiled(std::initializer_list<CompiledCircuit*> gs) {
    for (CompiledCircuit* g : gs) ext::require_instance(reinterpret_cast<PyObject*>(g), compiled_circuit_type);
}

size_t record_pair_entry(FlatExpBase* self, size_t p, size_t q) noexcept {
    return ext::guarded(size_t{0}, [&] {
        const auto [g0, g1] = operands_of(self);
        if (p >= g0->n_nodes || q >= g1->n_nodes)
            raise(PyExc_IndexError, "node pair (%zu, %zu) out of range", p, q);
        return _record_pair(self, p, q);
    });
}

double solve_flat_entry(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1, bool log_space) {
    require_compiled({g0, g1});
    return _solve_flat(self, g0, g1, log_space);
}

PyObject* solve_with_grad_flat_entry(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1,
                                     bool log_space) {
    require_compiled({g0, g1});
    return _solve_with_grad_flat(self, g0, g1, log_space);
}

PyObject* grads_for_entry(FlatExpBase* self, CompiledCircuit* g, const std::vector<double>& grads, bool sums) {
    require_compiled({g});
    if (grads.size() != (sums ? g->children.size() : g->probs.size()))
        raise(PyExc_ValueError, "a gradient vector of %zu entries does not fit the circuit", grads.size());
    return _grads_for(self, g, grads, sums);
}

template <bool Log>
double solve_value(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1) {
    return flat_ops(self).base._solve_flat(self, g0, g1, Log);
}

template <bool Log>
PyObject* solve_with_grad(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1) {
    return flat_ops(self).base._solve_with_grad_flat(self, g0, g1, Log);
}

}  // namespace

FlatExpBaseVTable flat_base_table() {
    FlatExpBaseVTable t;
    t.base = *couple_context_vtable;
    t._reset_flat = ext::op<_reset_flat>;
    t._record_pair = record_pair_entry;
    t._solve_flat = ext::op<solve_flat_entry>;
    t._solve_with_grad_flat = ext::op<solve_with_grad_flat_entry>;
    t._materialize = ext::op<_materialize>;
    t._grads_for = ext::op<grads_for_entry>;
    return t;
}

template <bool Log>
FlatSolveVTable flat_solve_table() {
    return {flat_base_table(), solve_value<Log>, solve_with_grad<Log>};
}

template FlatSolveVTable flat_solve_table<false>();
template FlatSolveVTable flat_solve_table<true>();

}  // namespace morvo::expectation
