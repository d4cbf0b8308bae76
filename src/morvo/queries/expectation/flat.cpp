// The compiled path of morvo.queries.expectation: recording the flat tape of the pair recursion
// over two CompiledCircuits, the sweeps run over it without the interpreter lock, the gradients
// packed per node, and the tape's pickled form.
#include "morvo/queries/expectation/internal.hpp"

#include "morvo/core/match.hpp"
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
std::pair<CompiledCircuit*, CompiledCircuit*> operands_of(FlatExpBase* self) {
    for (PyObject* g : {self->g0, self->g1}) ext::require_instance(g, compiled_circuit_type);
    return {as_compiled(self->g0), as_compiled(self->g1)};
}

uint64_t flat_key(size_t p, size_t q) {
    uint64_t key;
    if (!engine::pair_key(p, q, key))
        raise(PyExc_ValueError, "flat node indices must be below 2**32 to form a pair key, got %zu and %zu", p, q);
    return key;
}

void _reset_flat(FlatExpBase* self) {
    if (self->vtab->reset(self) < 0) throw PythonError{};
    ext::replace_field(self->g0, Py_NewRef(Py_None));
    ext::replace_field(self->g1, Py_NewRef(Py_None));
    self->flat_pair_to_tape.clear();
    for (auto* v : {&self->tape_vals, &self->cat0, &self->cat1, &self->sum0, &self->sum1}) v->clear();
    self->etape.clear();
}

// A sum or product pair whose record waits for its child pairs, walked one by one: child i of
// pP with child j of pQ (sum: every j in turn; product: the matched one).
struct Frame {
    uint64_t key;
    core::PairMap::Hint hint;  // where the failed lookup of key stopped
    ExpRecord e;
    size_t i, j;
    size_t waiting;  // the pool slot of the child pair being recorded
};

// What recording the pairs of one solve shares: the operands, the matcher's output, reused
// from product pair to product pair, and the pairs waiting for their children.
struct Recorder {
    FlatExpBase* self;
    CompiledCircuit* c0;
    CompiledCircuit* c1;
    std::vector<int> rows, cols;
    std::vector<Frame> stack;
};

// A start_pair that left the pair waiting on the stack.
constexpr size_t kWaiting = SIZE_MAX;

// Starts loading the map slots where the lookups of the frame's child pairs will begin: they
// are scattered over the map, and most miss the cache.
void prefetch_children(const Recorder& rec, const Frame& f) {
    const ExpRecord& e = f.e;
    const core::PairMap& map = rec.self->flat_pair_to_tape;
    const int* kids0 = rec.c0->children.data() + rec.c0->child_ptr[e.pP];
    const int* kids1 = rec.c1->children.data() + rec.c1->child_ptr[e.pQ];
    const auto prefetch = [&](size_t i, size_t j) {
        uint64_t key;
        if (engine::pair_key(static_cast<size_t>(kids0[i]), static_cast<size_t>(kids1[j]), key)) map.prefetch(key);
    };
    if (e.kind == PAIR_SUM) {
        for (size_t i = 0; i < e.n; ++i)
            for (size_t j = 0; j < e.m; ++j) prefetch(i, j);
        return;
    }
    const size_t* cols = rec.self->etape.col_ind(e);
    for (size_t i = 0; i < e.n; ++i) prefetch(i, cols[i]);
}

// Room for one more element, growing geometrically (reserve(size + 1) would reallocate every time).
template <class T>
void make_room(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}

// Appends the pair's record with its map entry: both or, on failure, neither.
size_t append_record(FlatExpBase* self, uint64_t key, core::PairMap::Hint hint, const ExpRecord& e) {
    ExpTape& t = self->etape;
    const size_t index = t.size();
    make_room(t.records);
    self->flat_pair_to_tape.set_hinted(key, index, hint);
    t.records.push_back(e);  // room made: cannot throw
    return index;
}

// Checks the pair (key: its pair key, hint: where its failed lookup stopped). A leaf pair is
// appended at once: its index. A sum or product pair gets room for its child records and waits
// on the stack for them: kWaiting.
size_t start_pair(Recorder& rec, size_t p, size_t q, uint64_t key, core::PairMap::Hint hint) {
    const CompiledCircuit *c0 = rec.c0, *c1 = rec.c1;
    const int a = c0->kind[p], b = c1->kind[q];
    if (a != b || a < KIND_SUM || a > KIND_INPUT)
        raise(PyExc_ValueError, "expectation incompatible: cannot couple node kinds %d with %d", a, b);
    ExpRecord e{static_cast<uint32_t>(p), static_cast<uint32_t>(q), 0, 0, PAIR_LEAF, 0};
    if (a == KIND_INPUT) {
        if (c0->var[p] != c1->var[q]) raise(PyExc_ValueError, "expectation incompatible: leaf scope variables differ");
        if (c0->num_states[p] != c1->num_states[q])
            raise(PyExc_ValueError, "expectation incompatible: leaf support sizes differ");
        e.n = static_cast<uint32_t>(c0->num_states[p]);
        return append_record(rec.self, key, hint, e);
    }
    e.n = static_cast<uint32_t>(c0->child_ptr[p + 1] - c0->child_ptr[p]);
    e.m = static_cast<uint32_t>(c1->child_ptr[q + 1] - c1->child_ptr[q]);
    ExpTape& t = rec.self->etape;
    if (a == KIND_SUM) {
        e.kind = PAIR_SUM;
        e.a = t.pools.grow<size_t>(e.cells());
    } else {
        match_prod_children_flat(rec.c0, p, rec.c1, q, rec.rows, rec.cols, label);
        throw_if_error();
        if (rec.cols.size() != e.n) raise(PyExc_RuntimeError, "internal: product children matched incompletely");
        e.kind = PAIR_PRODUCT;
        e.a = t.pools.grow<size_t>(2 * size_t{e.n});
        std::copy(rec.cols.begin(), rec.cols.end(), t.child(e) + e.n);
        t.widest = std::max<size_t>(t.widest, e.n);
    }
    rec.stack.push_back({key, hint, e, 0, 0, 0});
    prefetch_children(rec, rec.stack.back());
    return kWaiting;
}

// The frame's next child pair: its slot in the tape's pool and its two nodes; false when every
// child pair has its index.
bool next_child(const Recorder& rec, const Frame& f, size_t& slot, size_t& p, size_t& q) {
    const ExpRecord& e = f.e;
    // A sum pair with a childless side (an empty sum) has no child pairs at all.
    if (f.i >= e.n || e.m == 0) return false;
    const bool sum = e.kind == PAIR_SUM;
    const size_t j = sum ? f.j : rec.self->etape.col_ind(e)[f.i];
    slot = e.offset() + (sum ? f.i * e.m + j : f.i);
    p = static_cast<size_t>(rec.c0->children[rec.c0->child_ptr[e.pP] + f.i]);
    q = static_cast<size_t>(rec.c1->children[rec.c1->child_ptr[e.pQ] + j]);
    return true;
}

// Past the child pair next_child gave.
void advance(Frame& f) {
    if (f.e.kind == PAIR_SUM && ++f.j < f.e.m) return;
    f.j = 0;
    ++f.i;
}

// Records the pair after every pair it depends on (depth-first post-order, children in the
// order the recursion would visit them) with an explicit stack, so deep circuits need no
// native recursion. Returns the pair's record index.
size_t record_pairs(Recorder& rec, size_t p, size_t q) {
    FlatExpBase* self = rec.self;
    const core::PairMap& recorded = self->flat_pair_to_tape;
    std::vector<size_t>& pool = self->etape.pools.pool<size_t>();
    core::PairMap::Hint hint;
    const uint64_t root_key = flat_key(p, q);
    if (const size_t* index = recorded.find(root_key, hint)) return *index;
    size_t index = start_pair(rec, p, q, root_key, hint);
    while (!rec.stack.empty()) {
        ext::poll_signals();
        Frame& top = rec.stack.back();
        size_t slot, cp, cq;
        if (next_child(rec, top, slot, cp, cq)) {
            const uint64_t key = flat_key(cp, cq);
            const size_t* found = recorded.find(key, hint);
            top.waiting = slot;
            index = found ? *found : start_pair(rec, cp, cq, key, hint);
            if (index == kWaiting) continue;
        } else {
            index = append_record(self, top.key, top.hint, top.e);
            rec.stack.pop_back();
            if (rec.stack.empty()) break;
        }
        Frame& parent = rec.stack.back();
        pool[parent.waiting] = index;
        advance(parent);
    }
    return index;
}

// record_pairs, then an adjoint of 0.0 for every record it appended (also those appended before
// a failure), in one step rather than record by record.
size_t _record_pair(FlatExpBase* self, size_t p, size_t q) {
    const auto [c0, c1] = operands_of(self);
    Recorder rec{self, c0, c1, {}, {}, {}};
    const size_t before = self->etape.size();
    const auto add_adjoints = [&] {
        self->tape_adjoints.resize(self->tape_adjoints.size() + (self->etape.size() - before), 0.0);
    };
    size_t index;
    try {
        index = record_pairs(rec, p, q);
    } catch (...) {
        add_adjoints();
        throw;
    }
    add_adjoints();
    return index;
}

// ---- compiled circuits: solving and packaging ------------------------------------------------

Operands sweep_operands(FlatExpBase* self) {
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
    pairwise::unlocked([&] { (log_space ? forward<true> : forward<false>)(self->etape, self->tape_vals.data(), op); });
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
    pairwise::unlocked([&] {
        const double* vals = self->tape_vals.data();
        if (log_space)
            logexp_backward(t, vals, self->tape_adjoints.data(), scratch.data(), op, grads);
        else
            exp_backward(t, vals, self->tape_adjoints.data(), op, grads, scratch.data());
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
    const size_t* child = tape.child(r);
    if (r.kind == PAIR_SUM) {
        e.child_idx.assign(child, child + r.cells());
        e.V.resize(r.cells());
        for (size_t k = 0; k < r.cells(); ++k) e.V[k] = value(child[k]);
        return e;
    }
    const size_t* cols = tape.col_ind(r);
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
