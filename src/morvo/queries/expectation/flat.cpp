// The compiled path of morvo.queries.expectation: recording the flat tape of the pair recursion
// over two CompiledCircuits, the sweeps run over it without the interpreter lock, the gradients
// packed per node, and the tape's pickled form.
#include "morvo/queries/expectation/internal.hpp"

#include "morvo/ext/convert.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/glue/grads.hpp"
#include "morvo/grad.hpp"
#include "morvo/queries/_engine_fields.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace morvo::expectation {

// ---- the pickled form of the flat tape: one dict per record, its eleven fields in declaration
// order (arrays as lists) ------------------------------------------------------------------------

namespace {

template <class T>
ext::Ref to_python(const std::vector<T>& pool, Span span) {
    return ext::to_python(std::vector<T>(pool.begin() + span.begin, pool.begin() + span.begin + span.size));
}

ext::Ref to_python(const ExpTape& t, const ExpEntry& e) {
    const std::pair<const char*, ext::Ref> items[] = {
        {"kind", ext::to_python(e.kind)},   {"pP", ext::to_python(e.pP)},
        {"pQ", ext::to_python(e.pQ)},       {"n", ext::to_python(e.n)},
        {"m", ext::to_python(e.m)},         {"ell", ext::to_python(e.ell)},
        {"V", to_python(t.V, e.V)},         {"child_idx", to_python(t.child_idx, e.child_idx)},
        {"row_ind", to_python(t.row_ind, e.row_ind)}, {"col_ind", to_python(t.col_ind, e.col_ind)},
        {"child_vals", to_python(t.child_vals, e.child_vals)}};
    ext::Ref dict(ext::check(PyDict_New()));
    for (const auto& [name, value] : items)
        if (!value || PyDict_SetItemString(dict.get(), name, value.get()) < 0) throw ext::PythonError{};
    return dict;
}

}  // namespace

ext::Ref to_python(const ExpTape& t) {
    ext::Ref list(ext::check(PyList_New(static_cast<Py_ssize_t>(t.records.size()))));
    for (size_t r = 0; r < t.records.size(); ++r)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), to_python(t, t.records[r]).release());
    return list;
}

namespace {

// The value under `name`; a missing key is the ValueError of a struct attribute not given.
template <class T>
void from_record(PyObject* record, const char* name, T& out) {
    ext::Ref value(PyMapping_GetItemString(record, name));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw ext::PythonError{};
        ext::raise(PyExc_ValueError, "No value specified for struct attribute '%s'", name);
    }
    ext::from_python(value.get(), out);
}

// An array of the record, appended to its pool.
template <class T>
void from_record(PyObject* record, const char* name, std::vector<T>& pool, Span& out) {
    std::vector<T> values;
    from_record(record, name, values);
    out = {pool.size(), values.size()};
    pool.insert(pool.end(), values.begin(), values.end());
}

void append_record(PyObject* o, ExpTape& t) {
    if (!PyMapping_Check(o))
        ext::raise(PyExc_TypeError, "Expected %s, got %.200s", "a mapping", Py_TYPE(o)->tp_name);
    ExpEntry e;
    from_record(o, "kind", e.kind);
    from_record(o, "pP", e.pP);
    from_record(o, "pQ", e.pQ);
    from_record(o, "n", e.n);
    from_record(o, "m", e.m);
    from_record(o, "ell", e.ell);
    from_record(o, "V", t.V, e.V);
    from_record(o, "child_idx", t.child_idx, e.child_idx);
    from_record(o, "row_ind", t.row_ind, e.row_ind);
    from_record(o, "col_ind", t.col_ind, e.col_ind);
    from_record(o, "child_vals", t.child_vals, e.child_vals);
    t.records.push_back(e);
}

}  // namespace

// Sequences are walked as a tuple of their own, as every list field is.
void from_python(PyObject* o, ExpTape& out) {
    const ext::Ref items = ext::sequence_items(o, "expected a sequence");
    ExpTape t;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) append_record(PyTuple_GET_ITEM(items.get(), i), t);
    out = std::move(t);
}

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

// A pair whose record is being built: its child pairs are walked one by one, child i of pP
// with child j of pQ (sum: every j in turn; product: the matched one).
struct Frame {
    uint64_t key = 0;
    core::PairMap::Hint hint;  // where the failed lookup of key stopped
    ExpEntry e;
    size_t i = 0, j = 0;
    size_t waiting = 0;  // the child_idx slot of the child pair being recorded
};

// What recording the pairs of one solve shares: the operands, the matcher's output, reused
// from product pair to product pair, and the stack of pairs being built.
struct Recorder {
    FlatExpBase* self;
    CompiledCircuit* c0;
    CompiledCircuit* c1;
    std::vector<int> rows, cols;
    std::vector<Frame> stack;  // frames [0, depth) are being built; the others wait for reuse
    size_t depth = 0;
    Frame& top() { return stack[depth - 1]; }
};

template <class T>
expectation::Span append_all(std::vector<T>& pool, const std::vector<T>& values) {
    const expectation::Span span{pool.size(), values.size()};
    pool.insert(pool.end(), values.begin(), values.end());
    return span;
}

// Starts loading the map slots where the lookups of the frame's child pairs will begin: they
// are scattered over the map, and most miss the cache.
void prefetch_children(const Recorder& rec, const Frame& f) {
    const ExpEntry& e = f.e;
    const core::PairMap& map = rec.self->flat_pair_to_tape;
    const int* kids0 = rec.c0->children.data() + rec.c0->child_ptr[e.pP];
    const int* kids1 = rec.c1->children.data() + rec.c1->child_ptr[e.pQ];
    const auto prefetch = [&](size_t i, size_t j) {
        uint64_t key;
        if (engine::pair_key(static_cast<size_t>(kids0[i]), static_cast<size_t>(kids1[j]), key)) map.prefetch(key);
    };
    if (e.kind == expectation::PAIR_SUM) {
        for (size_t i = 0; i < e.n; ++i)
            for (size_t j = 0; j < e.m; ++j) prefetch(i, j);
        return;
    }
    const int* cols = rec.self->etape.col_ind.data() + e.col_ind.begin;
    for (size_t i = 0; i < e.n; ++i) prefetch(i, static_cast<size_t>(cols[i]));
}

// Checks the pair (key: its pair key, hint: where its failed lookup stopped) and starts its
// record on top of the stack, its arrays sized for everything the sweeps write.
void open_pair(Recorder& rec, size_t p, size_t q, uint64_t key, core::PairMap::Hint hint) {
    using namespace expectation;
    const CompiledCircuit *c0 = rec.c0, *c1 = rec.c1;
    if (rec.depth == rec.stack.size()) rec.stack.emplace_back();
    // Frames are large: a reused one is set field by field, not cleared as a whole first.
    Frame& f = rec.stack[rec.depth++];
    f.key = key;
    f.hint = hint;
    f.i = f.j = f.waiting = 0;
    ExpEntry& e = f.e;
    e.pP = p;
    e.pQ = q;
    e.n = e.m = 0;
    e.ell = 0.0;
    e.V = e.child_idx = e.row_ind = e.col_ind = e.child_vals = Span{};
    const int a = c0->kind[p], b = c1->kind[q];
    if (a != b || a < KIND_SUM || a > KIND_INPUT)
        raise(PyExc_ValueError, "expectation incompatible: cannot couple node kinds %d with %d", a, b);
    if (a == KIND_INPUT) {
        if (c0->var[p] != c1->var[q]) raise(PyExc_ValueError, "expectation incompatible: leaf scope variables differ");
        if (c0->num_states[p] != c1->num_states[q])
            raise(PyExc_ValueError, "expectation incompatible: leaf support sizes differ");
        e.kind = PAIR_LEAF;
        e.n = static_cast<size_t>(c0->num_states[p]);
        return;
    }
    if (a == KIND_PRODUCT) {
        match_prod_children_flat(rec.c0, p, rec.c1, q, rec.rows, rec.cols, label);
        throw_if_error();
    }
    e.n = static_cast<size_t>(c0->child_ptr[p + 1] - c0->child_ptr[p]);
    e.m = static_cast<size_t>(c1->child_ptr[q + 1] - c1->child_ptr[q]);
    ExpTape& t = rec.self->etape;
    if (a == KIND_SUM) {
        e.kind = PAIR_SUM;
        e.child_idx = append(t.child_idx, e.n * e.m, size_t{0});
        e.V = append(t.V, e.n * e.m, 0.0);
    } else {
        if (rec.cols.size() != e.n) raise(PyExc_RuntimeError, "internal: product children matched incompletely");
        e.kind = PAIR_PRODUCT;
        e.child_idx = append(t.child_idx, e.n * e.m, NO_TAPE());
        e.row_ind = append_all(t.row_ind, rec.rows);
        e.col_ind = append_all(t.col_ind, rec.cols);
        if (!rec.self->log_space) e.child_vals = append(t.child_vals, e.n, 0.0);
    }
    prefetch_children(rec, f);
}

// The frame's next child pair: its slot in the tape's child_idx pool and its two nodes; false
// when every child pair has its index.
bool next_child(const Recorder& rec, const Frame& f, size_t& slot, size_t& p, size_t& q) {
    const ExpEntry& e = f.e;
    // A sum pair with a childless side (an empty sum) has no child pairs at all.
    if (e.kind == expectation::PAIR_LEAF || f.i >= e.n || e.m == 0) return false;
    const size_t j = e.kind == expectation::PAIR_SUM
                         ? f.j
                         : static_cast<size_t>(rec.self->etape.col_ind[e.col_ind.begin + f.i]);
    slot = e.child_idx.begin + f.i * e.m + j;
    p = static_cast<size_t>(rec.c0->children[rec.c0->child_ptr[e.pP] + f.i]);
    q = static_cast<size_t>(rec.c1->children[rec.c1->child_ptr[e.pQ] + j]);
    return true;
}

// Past the child pair next_child gave.
void advance(Frame& f) {
    if (f.e.kind == expectation::PAIR_SUM && ++f.j < f.e.m) return;
    f.j = 0;
    ++f.i;
}

// Room for one more element, growing geometrically (reserve(size + 1) would reallocate every time).
template <class T>
void make_room(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}

// Appends the frame's record with its adjoint and map entry: all three or, on failure, none.
size_t append_record(FlatExpBase* self, const Frame& f) {
    const size_t index = self->etape.records.size();
    make_room(self->tape_adjoints);
    make_room(self->etape.records);
    self->flat_pair_to_tape.set_hinted(f.key, index, f.hint);
    self->etape.records.push_back(f.e);  // room made: neither can throw
    self->tape_adjoints.push_back(0.0);
    return index;
}

// Records the pair after every pair it depends on (depth-first post-order, children in the
// order the recursion would visit them) with an explicit stack, so deep circuits need no
// native recursion. Returns the pair's record index.
size_t _record_pair(FlatExpBase* self, size_t p, size_t q) {
    const auto [c0, c1] = operands_of(self);
    Recorder rec{self, c0, c1, {}, {}, {}};
    const core::PairMap& recorded = self->flat_pair_to_tape;
    core::PairMap::Hint hint;
    const uint64_t root_key = flat_key(p, q);
    if (const size_t* index = recorded.find(root_key, hint)) return *index;
    open_pair(rec, p, q, root_key, hint);
    size_t slot, cp, cq;
    for (;;) {
        Frame& top = rec.top();
        if (next_child(rec, top, slot, cp, cq)) {
            const uint64_t key = flat_key(cp, cq);
            if (const size_t* index = recorded.find(key, hint)) {
                self->etape.child_idx[slot] = *index;
                advance(top);
            } else {
                top.waiting = slot;
                open_pair(rec, cp, cq, key, hint);
            }
            continue;
        }
        const size_t index = append_record(self, top);
        if (--rec.depth == 0) return index;
        self->etape.child_idx[rec.top().waiting] = index;
        advance(rec.top());
    }
}

// ---- compiled circuits: solving and packaging ------------------------------------------------

expectation::Operands sweep_operands(FlatExpBase* self) {
    const auto [c0, c1] = operands_of(self);
    return {flat_view(c0), flat_view(c1), NO_TAPE()};
}

double _solve_flat(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1, bool log_space) {
    _reset_flat(self);
    const engine::Running running(self);
    ext::replace_field(self->g0, Py_NewRef(reinterpret_cast<PyObject*>(g0)));
    ext::replace_field(self->g1, Py_NewRef(reinterpret_cast<PyObject*>(g1)));
    self->log_space = log_space;
    self->cat0.assign(g0->probs.size(), 0.0);
    self->cat1.assign(g1->probs.size(), 0.0);
    self->sum0.assign(g0->children.size(), 0.0);
    self->sum1.assign(g1->children.size(), 0.0);
    _record_pair(self, g0->root, g1->root);
    self->tape_vals.assign(self->etape.records.size(), 0.0);
    const expectation::Operands op = sweep_operands(self);
    {
        ext::NoGil unlocked;
        (log_space ? expectation::logexp_forward : expectation::exp_forward)(self->etape, self->tape_vals.data(), op);
    }
    return self->tape_vals.back();
}

// Room for the prefix and suffix products of the largest product record.
std::vector<double> product_scratch(const expectation::ExpTape& etape) {
    size_t largest = 0;
    for (const ExpEntry& e : etape.records)
        if (e.kind == expectation::PAIR_PRODUCT) largest = std::max(largest, e.n);
    return std::vector<double>(2 * largest);
}

PyObject* _solve_with_grad_flat(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1, bool log_space) {
    const FlatExpBaseVTable& ops = flat_ops(self).base;
    const double value = ops._solve_flat(self, g0, g1, log_space);
    if (value == 0.0) throw_if_error();
    const engine::Running running(self);
    self->tape_adjoints.back() = 1.0;
    const expectation::Operands op = sweep_operands(self);
    const expectation::Gradients grads{self->cat0.data(), self->cat1.data(), self->sum0.data(), self->sum1.data()};
    // Log space: the zero adjoints, one per record (none yet); linear: the product scratch.
    std::vector<double> scratch = log_space ? std::vector<double>(self->etape.records.size(), core::LOG_ZERO)
                                            : product_scratch(self->etape);
    {
        ext::NoGil unlocked;
        if (log_space)
            expectation::logexp_backward(self->etape, self->tape_vals.data(), self->tape_adjoints.data(),
                                         scratch.data(), op, grads);
        else
            expectation::exp_backward(self->etape, self->tape_adjoints.data(), op, grads, scratch.data());
    }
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
