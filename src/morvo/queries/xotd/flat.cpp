// The compiled path of the cross term: the pair recursion runs over the compiled circuits' node
// objects with flat recording on; the subgradient then comes from three kernels over the flat
// records and arrays (xotd_kernels.hpp), run without the interpreter lock, and is packed by the
// second circuit's node ids.
#include "morvo/queries/xotd/internal.hpp"

#include "morvo/_graph.hpp"
#include "morvo/glue/grads.hpp"
#include "morvo/grad.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <unordered_map>

namespace morvo::xotd {

namespace {

const CompiledCircuit* as_compiled(PyObject* cc) {
    ext::require_instance(cc, bound.classes.CompiledCircuit);
    return reinterpret_cast<const CompiledCircuit*>(cc);
}

const CompiledCircuit* side_circuit(XOTDContext* self, int side) {
    return as_compiled(side == 0 ? self->cc1 : self->cc2);
}

[[noreturn]] void mismatch(PyObject* node) {
    raise(PyExc_ValueError, "compiled circuit does not match its node objects at node %zu",
          id_of(node));
}

// Checked for both circuits before either table is built.
void require_dist_fits(const CompiledCircuit* cc) {
    if (!dist_fits(flat_view(cc)))
        raise(PyExc_ValueError,
              "compiled circuit too large for the cross term: its distance tables would hold "
              "2**31 entries or more");
}

// Every input node's distance matrix under `metric`, asked in flat-index order. Kept (`keep`,
// for the reverse sweep) as one table: offsets[i] is where node i's block starts, and nodes of
// one variable and state count whose matrices come out equal share a block (a 256-state
// variable's is half a megabyte). Otherwise the matrices are only checked: the recursion reads
// its own cache.
void _xotd_build_dist(const CompiledCircuit* cc, PyObject* metric, bool keep, std::vector<int>& offsets,
                      std::vector<double>& table) {
    const ext::TracebackFrame frame("morvo.queries.xotd._xotd_build_dist", __FILE__, __LINE__);
    const core::FlatCircuit g = flat_view(cc);
    std::vector<int>().swap(offsets);
    std::vector<double>().swap(table);
    ext::require_instance(metric, bound.classes.GroundMetric);
    const Ref hold = Ref::borrow(metric);
    auto* m = hold.as<GroundMetric>();
    if (keep) {
        offsets.assign(g.n_nodes, 0);
        table.reserve(static_cast<size_t>(distinct_dist_entries(g)));
    }
    std::unordered_map<uint64_t, size_t> latest;  // (var, K) -> its latest block
    std::vector<double> D;
    for (size_t i = 0; i < g.n_nodes; ++i) {
        if (g.kind[i] != core::KIND_INPUT) continue;
        const size_t K = input_states(g, i);
        m->vtab->dist_matrix(m, g.var[i], static_cast<int>(K), D);
        ext::throw_if_error();
        if (D.size() != K * K)
            raise(PyExc_ValueError, "dist_matrix gave %zu entries for %zu states", D.size(), K);
        if (!keep) continue;
        const auto [block, added] = latest.try_emplace(dist_key(g.var[i], K), table.size());
        const bool shared = !added && K > 0 &&
                            std::memcmp(table.data() + block->second, D.data(), K * K * sizeof(double)) == 0;
        if (!shared) {  // the first of its key, or a metric that changed its mind: a block of its own
            block->second = table.size();
            table.insert(table.end(), D.begin(), D.end());
        }
        offsets[i] = static_cast<int>(block->second);
    }
}

void index_nodes(const CompiledCircuit* cc, IdIndex& index) {
    index.clear();
    index.reserve(cc->n_nodes);
    for (size_t i = 0; i < cc->n_nodes; ++i) index.set(cc->node_id[i], i);
}

// Steps shared by both drivers, up to the value of the root pair (recorded flat, root last).
double record_flat(XOTDContext* self, PyObject* P, PyObject* Q, PyObject* cc1, PyObject* cc2,
                   bool with_grads) {
    const CompiledCircuit* g1 = as_compiled(cc1);
    const CompiledCircuit* g2 = as_compiled(cc2);
    const pairwise::Solving solving(self, reset_xotd);
    ext::replace_field(self->cc1, Py_NewRef(cc1));
    ext::replace_field(self->cc2, Py_NewRef(cc2));
    index_nodes(g1, self->node_index0);
    index_nodes(g2, self->node_index1);
    require_dist_fits(g1);
    require_dist_fits(g2);
    _xotd_build_dist(g1, self->metric1, with_grads, self->dist_off0, self->dist0);
    _xotd_build_dist(g2, self->metric2, with_grads, self->dist_off1, self->dist1);
    self->flat_mode = 1;
    self->recording = with_grads;  // the value alone keeps no record, only the pairs' values
    self->records.clear();
    self->flat_vals.clear();
    if (with_grads) {
        self->leaf_grad_buf.assign(g2->probs.size(), 0.0);
        self->edge_grad_buf.assign(g2->children.size(), 0.0);
        self->ed_bar_flat.assign(g2->n_nodes, 0.0);
        self->ed_flat.assign(g2->n_nodes, 0.0);
    }
    _ed_node(self, P, 0, &self->ed0, Py_None);
    const Ref order = Ref::borrow(self->ed_order);
    _ed_node(self, Q, 1, &self->ed1, order.get());
    if (with_grads) {
        require_flat_tape_room("xotd_crossterm_and_grad", g1, g2);
        _reserve_memo(self);
    } else {
        size_flat_values(self, "xotd_crossterm", g1, g2);
    }
    return couple_value(self, P, Q, 0, 1);
}

// The three kernels over the second circuit, without the interpreter lock. Everything they write
// is sized here first, so they cannot fail.
void sweep_flat(XOTDContext* self, const CompiledCircuit* g2) {
    const core::FlatCircuit g = flat_view(g2);
    const CompiledCircuit* g1 = as_compiled(self->cc1);
    const size_t count = std::min(self->records.records.size(), self->tape_adjoints.size());
    TapeScratch scratch;
    size_tape_scratch(self->records, count, scratch);
    const SweepTarget target{self->tape_adjoints.data(), count,
                             g.prob_ptr,                 g.child_ptr,
                             self->leaf_grad_buf.data(), self->edge_grad_buf.data(),
                             self->ed_bar_flat.data()};
    const SideTables tables{{self->dist_off0.data(), self->dist_off1.data()},
                            {self->dist0.data(), self->dist1.data()},
                            {g1->prob_ptr.data(), g2->prob_ptr.data()},
                            {g1->probs.data(), g2->probs.data()}};
    pairwise::unlocked([&] {
        _flat_ed_forward(g, self->dist_off1.data(), self->dist1.data(), self->ed_flat.data());
        _xotd_tape_backward(self->records, target, tables, scratch, {nw_plan, nw_backward_marginals});
        _flat_ed_backward(g, self->dist_off1.data(), self->dist1.data(), self->ed_flat.data(),
                          self->ed_bar_flat.data(), self->leaf_grad_buf.data(), self->edge_grad_buf.data());
    });
}

}  // namespace

// The node object at flat index idx of the side's circuit (null when there is none).
PyObject* node_at(XOTDContext* self, int side, int idx) {
    const CompiledCircuit* g = side_circuit(self, side);
    if (!PyList_Check(g->nodes) || idx < 0 || idx >= PyList_GET_SIZE(g->nodes)) return nullptr;
    return PyList_GET_ITEM(g->nodes, idx);
}

int flat_node(XOTDContext* self, PyObject* node, int side) {
    const CompiledCircuit* g = side_circuit(self, side);
    const int idx = _node_index(self, node, side);
    if (idx < 0 || static_cast<size_t>(idx) >= g->n_nodes || g->node_id[idx] != id_of(node) ||
        node_at(self, side, idx) != node)
        mismatch(node);
    return idx;
}

namespace {

// The flat index of a node by its id (-1 when its circuit has no node of that id).
int indexed(const IdIndex& index, PyObject* node) {
    const size_t* found = index.find(id_of(node));
    return found ? static_cast<int>(*found) : -1;
}

}  // namespace

bool find_flat_value(XOTDContext* self, PyObject* node0, PyObject* node1, double& value) {
    const int i0 = indexed(self->node_index0, node0), i1 = indexed(self->node_index1, node1);
    if (i0 < 0 || i1 < 0 || !self->flat_values.find(static_cast<size_t>(i0), static_cast<size_t>(i1), value))
        return false;
    for (auto [side, idx, node] : {std::tuple{0, i0, node0}, std::tuple{1, i1, node1}})
        if (node_at(self, side, idx) != node)
            raise(PyExc_ValueError, "node id %zu is used by more than one node", id_of(node));
    return true;
}

std::vector<int> checked_flat_indices(XOTDContext* self, const std::vector<Ref>& nodes, int side) {
    std::vector<int> out;
    if (!self->flat_mode) return out;
    out.reserve(nodes.size());
    for (const Ref& node : nodes) {
        const int idx = indexed(side == 0 ? self->node_index0 : self->node_index1, node.get());
        out.push_back(idx >= 0 && node_at(self, side, idx) == node.get() ? idx : -1);
    }
    return out;
}

bool known_flat_value(XOTDContext* self, PyObject* node0, PyObject* node1, int i0, int i1, double& value) {
    uint64_t key;
    if (!engine::pair_key(id_of(node0), id_of(node1), key)) return false;
    const size_t* found = self->flat_pairs.find(key);
    if (!found) return false;
    const XOTDRecord& r = self->records.records[*found];
    if ((r.side_P == 0 ? r.idx_P : r.idx_Q) != i0 || (r.side_P == 0 ? r.idx_Q : r.idx_P) != i1) return false;
    value = self->flat_vals[*found];
    return true;
}

void store_flat_value(XOTDContext* self, PyObject* node0, PyObject* node1, double value) {
    const int i0 = flat_node(self, node0, 0), i1 = flat_node(self, node1, 1);
    self->flat_values.set(static_cast<size_t>(i0), static_cast<size_t>(i1), value);
}

void check_flat_nodes(XOTDContext* self, const XOTDRecord& r, PyObject* node0, PyObject* node1) {
    const int idx0 = r.side_P == 0 ? r.idx_P : r.idx_Q, idx1 = r.side_P == 0 ? r.idx_Q : r.idx_P;
    for (auto [side, idx, node] : {std::tuple{0, idx0, node0}, std::tuple{1, idx1, node1}})
        if (node_at(self, side, idx) != node)
            raise(PyExc_ValueError, "node id %zu is used by more than one node", id_of(node));
}

int flat_leaf(XOTDContext* self, PyObject* leaf, int side, LeafInfo& info) {
    if (info.flat >= 0) return info.flat;
    const size_t K = info.K;
    const int idx = flat_node(self, leaf, side);
    const CompiledCircuit* g = side_circuit(self, side);
    // The table's block of the node is num_states x num_states.
    if (g->kind[idx] != KIND_INPUT || static_cast<size_t>(g->prob_ptr[idx + 1] - g->prob_ptr[idx]) != K ||
        static_cast<size_t>(g->num_states[idx]) != K)
        mismatch(leaf);
    info.flat = idx;
    return idx;
}

int flat_sum(XOTDContext* self, PyObject* sum, int side, size_t n) {
    const int idx = flat_node(self, sum, side);
    const CompiledCircuit* g = side_circuit(self, side);
    if (g->kind[idx] != KIND_SUM || static_cast<size_t>(g->child_ptr[idx + 1] - g->child_ptr[idx]) != n)
        mismatch(sum);
    return idx;
}

PyObject* solve_flat(XOTDContext* self, PyObject* P, PyObject* Q, PyObject* cc1, PyObject* cc2) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext.solve_flat", __FILE__, __LINE__);
    const double value = record_flat(self, P, Q, cc1, cc2, true);
    const engine::Running running(self);
    pairwise::seed_root(self, _tape_index(self, P, Q, 0, 1), self->records.records.size());
    sweep_flat(self, as_compiled(cc2));
    self->flat_mode = 0;
    return _materialize_grads(self, value);
}

double solve_value_flat(XOTDContext* self, PyObject* P, PyObject* Q, PyObject* cc1, PyObject* cc2) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext.solve_value_flat", __FILE__, __LINE__);
    const double value = record_flat(self, P, Q, cc1, cc2, false);
    self->flat_values.release();
    self->flat_mode = 0;
    return value;
}

PyObject* _materialize_grads(XOTDContext* self, double value) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._materialize_grads", __FILE__, __LINE__);
    const Ref sum_grads(_grads_for(self, 1));
    const Ref cat_grads(_grads_for(self, 0));
    return grad::value_and_bundle(bound.classes.GradBundle, value, sum_grads.get(), cat_grads.get());
}

PyObject* _grads_for(XOTDContext* self, int sums) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._grads_for", __FILE__, __LINE__);
    const CompiledCircuit* g = as_compiled(self->cc2);
    if (self->edge_grad_buf.size() != g->children.size() || self->leaf_grad_buf.size() != g->probs.size())
        raise(PyExc_RuntimeError, "the gradient buffers do not match the second compiled circuit");
    Ref dict(check(PyDict_New()));
    pack_flat_grads(flat_view(g), self->edge_grad_buf.data(), self->leaf_grad_buf.data(),
                    sums ? dict.get() : nullptr, sums ? nullptr : dict.get(), ALL_LEAVES);
    return dict.release();
}

}  // namespace morvo::xotd
