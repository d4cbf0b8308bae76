// XOTDContext: the class, its caches (distance matrices, leaf data, expected distances), pair
// keys, the appenders of tape entries and flat records, reset and memo reservation.
#include "morvo/queries/xotd/internal.hpp"

#include <algorithm>
#include <climits>

namespace morvo::xotd {

// ---- nodes -----------------------------------------------------------------------------------

void require_children(PyObject* product, size_t n) {
    // A product node without children has no best child to choose, and indexing its empty child
    // list would read past the end. The builders that pick a best child call this before they
    // score anything.
    if (n == 0)
        raise(PyExc_ValueError, "XOTD coupling: product node %zu has no children", id_of(product));
}

// ---- caches ----------------------------------------------------------------------------------

XOTDContext* ctx_of(PyObject* o) { return reinterpret_cast<XOTDContext*>(o); }

int _node_index(XOTDContext* self, PyObject* node, int side) {
    IdIndex& index = side == 0 ? self->node_index0 : self->node_index1;
    const size_t id = id_of(node);
    if (const size_t* found = index.find(id)) return static_cast<int>(*found);
    index.set(id, 0);
    return 0;
}

// The side 0 id goes first whichever argument holds it, so both argument orders give one key: node
// 7 on side 0 as P with node 3 on side 1 as Q forms (7, 3), and so does the swapped call with
// side_P = 1. Only side_P is read, so the two nodes must come from different sides.
uint64_t _pair_key(XOTDContext*, PyObject* P, PyObject* Q, int side_P, int) {
    const size_t id0 = side_P == 0 ? id_of(P) : id_of(Q);
    const size_t id1 = side_P == 0 ? id_of(Q) : id_of(P);
    uint64_t key;
    if (!engine::pair_key(id0, id1, key))
        raise(PyExc_ValueError, "node ids must be below 2**32 to form a pair key, got %zu and %zu",
              id0, id1);
    return key;
}

namespace {
// Room for one more element, growing geometrically (reserving exactly one more would copy the
// whole array on every append).
template <class T> void room_for_one(std::vector<T>& v) {
    // Capacity grows 0, 16, 32, 64 and so on. A vector with a free slot is left alone, so a larger
    // reservation from _reserve_memo is kept.
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}
// The same for the pair map. Reserving exactly one more would rehash it on most appends, and
// shrink it back to that size after _reserve_memo.
void room_for_one(PairIndex& map) {
    // The test asks whether one more element would exceed what the present buckets may hold. With
    // a maximum load factor of 1, 17 elements in 17 buckets give 18 > 17, and the map is reserved
    // for 34.
    if (static_cast<double>(map.size() + 1) > map.max_load_factor() * static_cast<double>(map.bucket_count()))
        map.reserve(std::max<size_t>(16, 2 * map.size()));
}
}  // namespace

// One index serves records, tape_adjoints and flat_vals, so the three must keep the same length.
// The key is formed first because it raises on ids that are too large, and the map entry is
// written before the arrays grow, so a failure up to that point leaves their lengths equal.
size_t _frec_append(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const uint64_t key = _pair_key(self, P, Q, side_P, side_Q);
    std::vector<XOTDRecord>& records = self->records.records;
    const size_t index = records.size();
    room_for_one(records);
    room_for_one(self->tape_adjoints);
    room_for_one(self->flat_vals);
    // The stored hint belongs to the key in flat_miss. For another key it would point at the wrong
    // place, so an empty hint is passed instead.
    self->flat_pairs.set_hinted(key, index, key == self->flat_miss ? self->flat_hint : core::PairMap::Hint{});
    records.push_back(XOTDRecord{});  // room made: none of the three can throw
    self->tape_adjoints.push_back(0.0);
    self->flat_vals.push_back(0.0);
    return index;
}

// Counterpart of _frec_append for the object tape: the entry's index is the list length before the
// append, and tape_adjoints gets its zero at that same index. If the pair was appended before, the
// map then points to the newer entry.
size_t _xotd_append_tape(XOTDContext* self, PyObject* entry, PyObject* P, PyObject* Q, int side_P,
                         int side_Q) {
    const uint64_t key = _pair_key(self, P, Q, side_P, side_Q);
    if (!PyList_Check(self->tape)) raise(PyExc_TypeError, "the context's tape is not a list");
    const size_t index = static_cast<size_t>(PyList_GET_SIZE(self->tape));
    // Both reservations come before the list append. If one fails, the tape has not grown, so it
    // cannot end up longer than tape_adjoints.
    room_for_one(self->tape_adjoints);
    room_for_one(self->pair_to_record);
    if (PyList_Append(self->tape, entry) < 0) throw PythonError{};
    self->tape_adjoints.push_back(0.0);  // cannot throw: reserved
    self->pair_to_record[key] = index;
    return index;
}

// Being noexcept, this forms the key itself instead of calling _pair_key, which raises: ids that
// do not fit a key give no_tape_idx, the same answer as for a pair that was not recorded. Flat
// records are searched before the object tape.
size_t _tape_index(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int) noexcept {
    const size_t id0 = side_P == 0 ? id_of(P) : id_of(Q);
    const size_t id1 = side_P == 0 ? id_of(Q) : id_of(P);
    uint64_t key;
    if (!engine::pair_key(id0, id1, key)) return pairwise::no_tape_idx();
    if (const size_t* record = self->flat_pairs.find(key)) return *record;
    auto found = self->pair_to_record.find(key);
    return found == self->pair_to_record.end() ? pairwise::no_tape_idx() : found->second;
}

// The matrix depends on side, variable and state count alone, so leaves that agree in these share
// one copy. The returned pointer refers to the cached vector itself and ends its life when
// reset_xotd clears the cache.
const std::vector<double>* get_dist(XOTDContext* self, int side, int var, size_t K) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext.get_dist", __FILE__, __LINE__);
    // The metric takes an int; so K fits in the key's 32 bits and K * K cannot wrap.
    if (K > INT_MAX) raise(PyExc_ValueError, "dist_matrix takes at most %d states, got %zu", INT_MAX, K);
    const uint64_t key = dist_key(var, K);
    DistCache& cache = side == 0 ? self->dist_cache0 : self->dist_cache1;
    if (auto found = cache.find(key); found != cache.end()) return &found->second;
    PyObject* metric = side == 0 ? self->metric1 : self->metric2;
    ext::require_instance(metric, bound.classes.GroundMetric);
    // Filled apart and stored only when complete: a failing metric leaves no entry behind.
    const Ref keep = Ref::borrow(metric);
    std::vector<double> D;
    auto* m = keep.as<GroundMetric>();
    // The metric reports failure through the Python error indicator, so that is tested before D is
    // looked at. The size test then protects the readers, which index D as i * K + k: 3 states
    // need exactly 9 entries.
    m->vtab->dist_matrix(m, var, static_cast<int>(K), D);
    ext::throw_if_error();
    if (D.size() != K * K)
        raise(PyExc_ValueError, "dist_matrix gave %zu entries for %zu states", D.size(), K);
    // emplace does not overwrite: if the metric's own code has meanwhile filled this key, the
    // earlier matrix stays and pointers already handed out keep their target.
    return &cache.emplace(key, std::move(D)).first->second;
}

// The whole of `out` is replaced, whatever it held.
void _leaf_pmf(PyObject* leaf, std::vector<double>& out) {
    const ext::TracebackFrame frame("morvo.queries.xotd._leaf_pmf", __FILE__, __LINE__);
    out = leaf_probs(leaf);
}

LeafInfo* _get_leaf(XOTDContext* self, PyObject* leaf, int side) {
    // The side is packed into the lowest bit of the object's address, which is zero because Python
    // objects are aligned. One leaf used on both sides thus gets two entries, each with the matrix
    // of its own side's metric.
    const uintptr_t key = reinterpret_cast<uintptr_t>(leaf) | static_cast<uintptr_t>(side != 0);
    if (auto found = self->leaf_cache.find(key); found != self->leaf_cache.end()) return &found->second;
    LeafInfo info;
    info.K = num_states(leaf);
    info.var = leaf_var(leaf);
    _leaf_pmf(leaf, info.pmf);
    // D points into the distance cache and is not a copy, so a LeafInfo must not outlive that
    // cache. The entry is stored only after each part has succeeded.
    info.D = get_dist(self, side, info.var, info.K);
    return &self->leaf_cache.emplace(key, std::move(info)).first->second;
}

// A missing value raises KeyError and is not computed here, so _ed_node must have run on that
// side's root before any pair is coupled.
double d_lookup(XOTDContext* self, int side, PyObject* node) {
    const NodeValues& ed = side == 0 ? self->ed0 : self->ed1;
    auto found = ed.find(node);
    if (found == ed.end())
        raise(PyExc_KeyError, "expected distance missing on side %d for node %zu", side == 0 ? 0 : 1,
              id_of(node));
    return found->second;
}

namespace {

// E[d] for two independent draws from the leaf, the same sum as mu in leaf_moments but multiplied
// in another order, so the last bits may differ. With p = (0.3, 0.7) and distance 1 between the
// two states, it is 0.21 + 0.21 = 0.42.
double leaf_expected_distance(XOTDContext* self, PyObject* leaf, int side) {
    const size_t K = num_states(leaf);
    const int var = leaf_var(leaf);
    const std::vector<double>& D = *get_dist(self, side, var, K);
    std::vector<double> p;
    _leaf_pmf(leaf, p);
    double value = 0.0;
    for (size_t i = 0; i < K; ++i)
        for (size_t k = 0; k < K; ++k) value += (p[i] * D[i * K + k]) * p[k];
    return value;
}

}  // namespace

// Expected distance by recursion: a sum node mixes its children by weight, a product node adds
// them. Children at 1 and 2 give 1.6 under weights 0.4 and 0.6, and 3 under a product. The memo
// makes a shared child cost one visit.
double _ed_node(XOTDContext* self, PyObject* node, int side, NodeValues* memo, PyObject* order) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._ed_node", __FILE__, __LINE__);
    if (auto found = memo->find(node); found != memo->end()) return found->second;
    ext::RecursionGuard depth(" while computing expected distances");
    const int kind = kind_of(node, "unsupported node type: ");
    double value = 0.0;
    if (kind == KIND_INPUT) {
        value = leaf_expected_distance(self, node, side);
    } else {
        const size_t n = num_children(node);
        for (size_t i = 0; i < n; ++i) {
            const double w = kind == KIND_SUM ? weight(node, i) : 1.0;
            const Ref c = child(node_classes, node, i);
            const double d = _ed_node(self, c.get(), side, memo, order);
            value += kind == KIND_SUM ? w * d : d;
        }
    }
    (*memo)[node] = value;
    // Appending after the recursion puts children before their parents in `order`. A node found in
    // the memo returns earlier, so it is listed once, and not at all if the memo held it before
    // this walk.
    if (order != Py_None && PyList_Append(order, node) < 0) throw PythonError{};
    return value;
}

// ---- reset and reservation -------------------------------------------------------------------

void reset_xotd(XOTDContext* self) {
    engine::reset(self);
    // The new list is made before the caches are cleared, so a failed allocation cannot stop the
    // clearing halfway.
    Ref order(check(PyList_New(0)));
    self->ed0.clear();
    self->ed1.clear();
    self->dist_cache0.clear();
    self->dist_cache1.clear();
    self->ed_bar.clear();
    // These entries point into the distance caches cleared above and are keyed by object address,
    // so they must be dropped in the same reset. A later leaf at a reused address would otherwise
    // find old data.
    self->leaf_cache.clear();
    self->value_memo.clear();
    self->pair_to_record.clear();
    self->flat_pairs.clear();
    self->flat_hint = {};
    ext::replace_field(self->ed_order, order.release());
}

void _reserve_memo(XOTDContext* self) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._reserve_memo", __FILE__, __LINE__);
    constexpr size_t kMaxPairs = 8000000;
    const size_t a = self->ed0.size(), b = self->ed1.size();
    // Comparing b with kMaxPairs / a avoids forming a product that could wrap. For a = 3000 and b
    // = 4000 the quotient is 2666, so n is the cap of 8000000; for 200 and 300 it is 60000. The
    // sizes count the nodes that have expected distances, so this is useful only after _ed_node
    // has run on both sides.
    const size_t n = (a != 0 && b > kMaxPairs / a) ? kMaxPairs : std::min(a * b, kMaxPairs);
    if (n == 0) return;
    if (self->flat_mode && self->recording) {
        // Recording flat, the records are the memo; their map grows with them (reserved, its
        // slots would all be written at once, for pairs the recursion may never reach).
        self->records.records.reserve(n);
        self->flat_vals.reserve(n);
        self->tape_adjoints.reserve(n);
        return;
    }
    self->value_memo.reserve(n);
    if (!self->recording) return;
    self->pair_to_record.reserve(n);
    self->tape_adjoints.reserve(n);
}

// ---- the class -------------------------------------------------------------------------------

namespace {

double solve_entry(XOTDContext* self, PyObject* P, PyObject* Q) { return solve(self, P, Q); }

// Entries are matched to the table's members by position, so a new one must go in at the same
// place in both. _tape_index and _next_id stand without a wrapper because they are noexcept; the
// functions under `released` are those that return a Ref.
XOTDContextVTable context_table = {
    {},  // the engine's operations, copied in at load
    ext::op<_node_index>,
    ext::op_or<_frec_append, 0>,
    ext::op<get_dist>,
    ext::op<_get_leaf>,
    ext::op<d_lookup>,
    ext::op<_ed_node>,
    ext::op<_pair_key>,
    ext::op_or<_xotd_append_tape, 0>,
    _tape_index,
    ext::op<couple_value>,
    ext::op<_leaf>,
    ext::op<_sum_sum>,
    ext::op<_prod_prod>,
    ext::op<_sum_other>,
    ext::op<_prod_other>,
    ext::op<_max_sum_prod>,
    ext::op<_ed_backward>,
    ext::op<reset_xotd>,
    ext::op<solve_entry>,
    ext::op<_reserve_memo>,
    ext::op<solve_flat>,
    ext::op<solve_value_flat>,
    ext::op<_materialize_grads>,
    ext::op<_grads_for>,
    _next_id,
    released<_det_cat>,
    ext::op_or<_var_of, 0>,
    released<_embed>,
    released<_materialize>,
    released<_mat_leaf>,
    released<_mat_sum_sum>,
    released<_mat_prod_prod>,
    released<_mat_sum_other>,
    released<_mat_prod_other>,
    released<_mat_max_sum_prod>,
    released<materialize>,
};

// On failure PyList_New has already set the Python error, so -1 is enough. The memos for the
// coupling circuit are not made here; materialize creates them for each build.
int construct_context(PyObject* self, PyObject*, PyObject*) {
    PyObject* order = PyList_New(0);
    if (!order) return -1;
    ext::replace_field(ctx_of(self)->ed_order, order);
    return 0;
}


const ext::ClassSpec& context_spec() {
    using C = XOTDContext;
    // Built on the first call and shared by later ones.
    static const ext::ClassSpec spec{
        "morvo.queries.xotd.XOTDContext",
        "XOTDContext()\n\nWorking state of one cross-term computation: the two ground metrics, "
        "per-side distance matrices and leaf data, per-node expected distances, the memo of pair "
        "values and the bookkeeping of recorded steps.",
        ext::fields(engine::couple_context_fields(),
                    {ext::field<&C::metric1>("metric1"), ext::field<&C::metric2>("metric2"),
                     ext::member<&C::dist_cache0>(), ext::member<&C::dist_cache1>(),
                     ext::member<&C::ed0>(), ext::member<&C::ed1>(), ext::member<&C::ed_bar>(),
                     ext::member<&C::leaf_cache>(), ext::member<&C::value_memo>(),
                     ext::member<&C::pair_to_record>(), ext::member<&C::nw_rows>(),
                     ext::member<&C::nw_cols>(), ext::member<&C::nw_vals>(),
                     ext::member<&C::nw_modes>(), ext::field<&C::ed_order>("ed_order"),
                     ext::member<&C::next_id>(), ext::member<&C::var_offset>(),
                     ext::field<&C::mat_memo>("mat_memo"), ext::field<&C::embed_memo>("embed_memo"),
                     ext::member<&C::flat_mode>(), ext::field<&C::cc1>("cc1"),
                     ext::field<&C::cc2>("cc2"), ext::member<&C::node_index0>(),
                     ext::member<&C::node_index1>(), ext::member<&C::records>(),
                     ext::member<&C::flat_pairs>(), ext::member<&C::flat_vals>(),
                     ext::member<&C::flat_values>(),
                     ext::member<&C::leaf_grad_buf>(),
                     ext::member<&C::edge_grad_buf>(),
                     ext::member<&C::ed_bar_flat>(), ext::member<&C::ed_flat>(),
                     ext::member<&C::dist_off0>(), ext::member<&C::dist0>(),
                     ext::member<&C::dist_off1>(), ext::member<&C::dist1>()}),
        {0, 0, 0},
        true,
        nullptr,
        nullptr,
        construct_context,
    };
    return spec;
}

}  // namespace

void ready_context_class(PyObject* module) {
    pairwise::ready_context<XOTDContext>(module, context_spec(), context_table);
}

}  // namespace morvo::xotd
