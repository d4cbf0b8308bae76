// morvo.queries._engine: CoupleContext (pair memo, tape, reverse sweep, per-side gradient
// dicts), TapeEntry, NO_TAPE_IDX and match_prod_children.
#define MORVO_NUMPY_IMPORT
#include "morvo/ext/numpy.hpp"

#include "morvo/queries/_engine.hpp"

#include "morvo/ext/capi.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/glue/node_ops.hpp"
#include "morvo/queries/_engine_fields.hpp"
#include "morvo/core/match.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace morvo::engine {
namespace {

using ext::check;
using ext::PythonError;
using ext::raise;
using ext::Ref;

NodeClasses node_classes;

size_t NO_TAPE_IDX = std::numeric_limits<size_t>::max();

// ---- pair keys -------------------------------------------------------------------------------

size_t node_id(PyObject* node) { return as_node(node)->id; }

uint64_t checked_key(PyObject* P, PyObject* Q) {
    uint64_t key;
    if (!engine::pair_key(node_id(P), node_id(Q), key))
        raise(PyExc_ValueError, "node ids must be below 2**32 to form a pair key, got %zu and %zu",
              node_id(P), node_id(Q));
    return key;
}

// ---- CoupleContext ---------------------------------------------------------------------------

// A node met under an id that another node of the same side already holds.
void check_same_node(PyObject* stored, PyObject* node) {
    if (stored && stored != node)
        raise(PyExc_ValueError, "node id %zu is used by more than one node", node_id(node));
}

int memo_lookup(CoupleContext* self, PyObject* P, PyObject* Q, double* out) {
    auto found = self->couple_memo.find(checked_key(P, Q));
    if (found == self->couple_memo.end()) return 0;
    check_same_node(found->second.P, P);
    check_same_node(found->second.Q, Q);
    *out = found->second.value;
    return 1;
}

int memo_store(CoupleContext* self, PyObject* P, PyObject* Q, double value) {
    self->couple_memo[checked_key(P, Q)] = {value, P, Q};
    return 0;
}

size_t tape_index(CoupleContext* self, PyObject* P, PyObject* Q) noexcept {
    uint64_t key;
    if (!engine::pair_key(node_id(P), node_id(Q), key)) return NO_TAPE_IDX;
    auto found = self->pair_to_tape.find(key);
    return found == self->pair_to_tape.end() ? NO_TAPE_IDX : found->second;
}

int record_entry(CoupleContext* self, PyObject* e, PyObject* P, PyObject* Q) {
    const uint64_t key = checked_key(P, Q);
    if (!PyList_Check(self->tape)) raise(PyExc_TypeError, "the context's tape is not a list");
    const size_t index = static_cast<size_t>(PyList_GET_SIZE(self->tape));
    // The adjoints grow first (geometrically) and never shrink: a tape list shortened from
    // outside must not cut the adjoints of recorded pairs. The entry is appended last, so a
    // failure leaves no pair mapped to a missing entry.
    if (self->tape_adjoints.size() <= index) self->tape_adjoints.resize(index + 1);
    self->tape_adjoints[index] = 0.0;
    auto [slot, fresh] = self->pair_to_tape.insert_or_assign(key, index);
    if (PyList_Append(self->tape, e) < 0) {
        if (fresh) self->pair_to_tape.erase(slot);
        throw PythonError{};
    }
    return 0;
}

PyObject* side_dict(CoupleContext* self, int side, bool sums) {
    PyObject* d = side == 0 ? (sums ? self->sum_grads0 : self->cat_grads0)
                            : (sums ? self->sum_grads1 : self->cat_grads1);
    if (!PyDict_Check(d)) raise(PyExc_TypeError, "the context's gradient dicts are not set; reset it first");
    return d;
}

// The array under the node's id in `dict`: n zeros on first request. The dict may hold keys of
// Python, whose comparisons may run anything (also dropping the dict from the context).
Ref grad_row(PyObject* dict_field, PyObject* node, size_t n) {
    const Ref dict = Ref::borrow(dict_field);
    const size_t id = node_id(node);
    Ref key(check(PyLong_FromSize_t(id)));
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict.get(), key.get(), &found) < 0) throw PythonError{};
    Ref array(found);
    if (!array) {
        npy_intp dim = static_cast<npy_intp>(n);
        array = Ref(check(PyArray_ZEROS(1, &dim, NPY_FLOAT64, 0)));
        if (PyDict_SetItem(dict.get(), key.get(), array.get()) < 0) throw PythonError{};
        return array;
    }
    auto* a = array.as<PyArrayObject>();
    // Another node under the same id (ids must be unique per circuit) may own it.
    if (!PyArray_Check(array.get()) || PyArray_TYPE(a) != NPY_FLOAT64 || PyArray_NDIM(a) != 1 ||
        static_cast<size_t>(PyArray_DIM(a, 0)) != n || !PyArray_ISCARRAY(a))
        raise(PyExc_ValueError,
              "the gradient array of node id %zu is not %zu float64 entries; node ids must be "
              "unique within a circuit",
              id, n);
    return array;
}

PyObject* sum_grad_row(CoupleContext* self, int side, PyObject* node, size_t n) {
    return grad_row(side_dict(self, side, true), node, n).release();
}

PyObject* cat_grad_row(CoupleContext* self, int side, PyObject* node, size_t n) {
    return grad_row(side_dict(self, side, false), node, n).release();
}

extern PyTypeObject* tape_entry_type;

// The rules read the context's adjoints and caches across calls that may run Python: a sweep
// keeps its context busy, also one called through the table outside a query (each rule keeps
// its own entry busy).
int run_backward(CoupleContext* self) {
    if (!PyList_Check(self->tape)) raise(PyExc_TypeError, "the context's tape is not a list");
    std::optional<Running> running;
    if (!self->busy) running.emplace(self);
    const Ref tape = Ref::borrow(self->tape);  // an entry may not drop the list under the sweep
    for (Py_ssize_t i = PyList_GET_SIZE(tape.get()); i-- > 0;) {
        ext::poll_signals();
        if (i >= PyList_GET_SIZE(tape.get())) continue;  // shortened by an entry
        const Ref item = Ref::borrow(PyList_GET_ITEM(tape.get(), i));
        ext::require_instance(item.get(), tape_entry_type);
        const size_t at = static_cast<size_t>(i);
        const double adj = at < self->tape_adjoints.size() ? self->tape_adjoints[at] : 0.0;
        auto* entry = item.as<TapeEntry>();
        entry->vtab->backward(entry, self, adj);
        ext::throw_if_error();
    }
    return 0;
}

int reset(CoupleContext* self) {
    if (self->busy) ext::raise_busy(reinterpret_cast<PyObject*>(self));
    Ref dicts[4];
    for (Ref& d : dicts) d = Ref(check(PyDict_New()));
    Ref tape(check(PyList_New(0)));
    self->couple_memo.clear();
    self->tape_adjoints.clear();
    self->pair_to_tape.clear();
    ext::replace_field(self->tape, tape.release());
    ext::replace_field(self->sum_grads0, dicts[0].release());
    ext::replace_field(self->cat_grads0, dicts[1].release());
    ext::replace_field(self->sum_grads1, dicts[2].release());
    ext::replace_field(self->cat_grads1, dicts[3].release());
    return 0;
}

CoupleContextVTable couple_context_table = {
    ext::op<memo_lookup>,  ext::op<memo_store>,   tape_index,          ext::op<record_entry>,
    ext::op<sum_grad_row>, ext::op<cat_grad_row>, ext::op<run_backward>, ext::op<reset>,
};

const ext::ClassSpec couple_context_spec{
    "morvo.queries._engine.CoupleContext",
    "CoupleContext()\n\nMemo, tape and reverse sweep of a recursion over node pairs, with the "
    "gradient dicts of both sides.",
    engine::couple_context_fields(),
    {0x9d2c5a1, 0x4f1e7b3, 0x2a6d0c8},
};

// ---- TapeEntry -------------------------------------------------------------------------------

PyTypeObject* tape_entry_type = &ext::Class<TapeEntry>::type;

void base_backward(TapeEntry*, CoupleContext*, double) {}  // a bare entry has nothing to push

TapeEntryVTable tape_entry_table = {base_backward};

const ext::ClassSpec tape_entry_spec{
    "morvo.queries._engine.TapeEntry",
    "TapeEntry()\n\nOne recorded pair step; each query's entries replace backward.",
    engine::tape_entry_fields(&node_classes.CircuitNode),
    {0x3c81e4d, 0x7b09a62, 0x15f3d97},
};

// ---- match_prod_children ---------------------------------------------------------------------

// Children pair by scope, so an empty scope must be a true one: a leaf's holds its variable, and
// an internal node with children has theirs once the circuit's scopes are propagated. Empty ones
// would otherwise all look alike and pair by position.
void require_propagated(CircuitNode* c) {
    if (is_a(c, node_classes.InputNode) || (is_a(c, node_classes.InternalNode) && num_children(c) > 0))
        require_scope(c);
}

// The scopes of the children of an object-graph product node.
std::vector<const std::unordered_set<int>*> child_scopes(CircuitNode* node, std::vector<Ref>& keep) {
    const size_t n = num_children(node);
    std::vector<const std::unordered_set<int>*> scopes(n);
    keep.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        keep.push_back(child(node_classes, node, i));
        auto* c = keep.back().as<CircuitNode>();
        require_propagated(c);
        scopes[i] = &c->scope;
    }
    return scopes;
}

// Whether two of a product's child scopes share a variable. Its own scope is the union of theirs,
// so sizes that add up to it rule that out at once; otherwise the variables of all but the
// largest scope are looked up in it and among those seen before.
bool children_share_a_variable(CircuitNode* product, const std::vector<const std::unordered_set<int>*>& scopes) {
    size_t total = 0;
    for (const auto* s : scopes) total += s->size();
    if (scopes.size() < 2 || total == product->scope.size()) return false;
    const auto largest = *std::max_element(scopes.begin(), scopes.end(),
                                           [](auto* a, auto* b) { return a->size() < b->size(); });
    thread_local std::unordered_set<int> seen;
    seen.clear();
    for (const auto* s : scopes) {
        if (s == largest) continue;
        for (int v : *s)
            if (largest->count(v) || !seen.insert(v).second) return true;
    }
    return false;
}

uint64_t scope_hash(const std::unordered_set<int>& scope) {
    return core::scope_hash(scope.begin(), scope.end(), scope.size());
}

void match_prod_children_impl(ProductNode* P, ProductNode* Q, std::vector<int>& row_ind,
                              std::vector<int>& col_ind, PyObject* label) {
    for (PyObject* node : {reinterpret_cast<PyObject*>(P), reinterpret_cast<PyObject*>(Q)})
        ext::require_instance(node, node_classes.InternalNode);
    std::vector<Ref> keep_p, keep_q;
    const auto sp = child_scopes(reinterpret_cast<CircuitNode*>(P), keep_p);
    const auto sq = child_scopes(reinterpret_cast<CircuitNode*>(Q), keep_q);
    const auto refuse_shared = [&](ProductNode* node, const auto& scopes) {
        auto* product = reinterpret_cast<CircuitNode*>(node);
        if (children_share_a_variable(product, scopes))
            raise(PyExc_ValueError, core::kSharedVariableMessage, label, product->id);
    };
    refuse_shared(P, sp);
    refuse_shared(Q, sq);
    std::vector<uint64_t> hp(sp.size()), hq(sq.size());
    for (size_t i = 0; i < sp.size(); ++i) hp[i] = scope_hash(*sp[i]);
    for (size_t j = 0; j < sq.size(); ++j) hq[j] = scope_hash(*sq[j]);
    thread_local core::ScopePairing scratch;
    const bool paired =
        hp.size() == hq.size() &&
        core::pair_by_scope(
            hp.size(), [&](size_t i) { return hp[i]; }, [&](size_t j) { return hq[j]; }, col_ind,
            [&](size_t i, size_t j) { return *sp[i] == *sq[j]; }, scratch);
    if (!paired) raise(PyExc_ValueError, "%S incompatible: product children do not pair by scope", label);
    core::fill_rows(sp.size(), row_ind);
}

void match_prod_children(ProductNode* P, ProductNode* Q, std::vector<int>& row_ind,
                         std::vector<int>& col_ind, PyObject* label) {
    ext::guarded([&] {
        match_prod_children_impl(P, Q, row_ind, col_ind, label);
    });
}

// ---- module ----------------------------------------------------------------------------------

void exec_module(PyObject* module) {
    ext::load_numpy();
    ext::check_builtin_type();
    import_node_classes(node_classes);
    ext::Class<CoupleContext>::ready(module, couple_context_spec, &couple_context_table);
    ext::Class<TapeEntry>::ready(module, tape_entry_spec, &tape_entry_table);
    ext::export_pointer(module, "NO_TAPE_IDX", &NO_TAPE_IDX, engine::kNoTapeIdxType);
    ext::export_function(module, "match_prod_children", match_prod_children, engine::kMatchProdChildrenSig);
}

constexpr const char* kModuleDoc =
    R"(Pairwise coupling engine: the memoised pair recursion's context (CoupleContext), recorded
tape entries (TapeEntry) and their reverse sweep, shared by the pairwise queries.)";

}  // namespace

MORVO_MODULE(_engine, "morvo.queries._engine", kModuleDoc, nullptr, exec_module)

}  // namespace morvo::engine
