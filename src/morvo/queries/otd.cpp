// morvo.queries.otd: the circuit transport objective W_p^p between two structurally compatible
// circuits, and its subgradient with respect to the weights and leaf probabilities of the
// second circuit.
//
// Object graph: OTDContext runs a memoised recursion over node pairs on the pairwise engine,
// recording one tape entry per pair (_OTDLeaf, _OTDSumSum, _OTDProdProd) whose reverse rules the
// engine's sweep runs. Compiled circuits: the value alone comes from a memo of pair values, no
// tape; with the gradient, _FlatOTDContext records a flat tape of pair records with the
// interpreter lock held, then two kernels (otd_kernels.hpp) solve and sweep it without.
#define MORVO_NUMPY_IMPORT
#include "morvo/ext/numpy.hpp"

#include "morvo/_graph.hpp"
#include "morvo/core/match.hpp"
#include "morvo/core/pair_map.hpp"
#include "morvo/core/pair_memo.hpp"
#include "morvo/core/pair_walk.hpp"
#include "morvo/core/tape.hpp"
#include "morvo/ext/args.hpp"
#include "morvo/ext/capi.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/glue/grads.hpp"
#include "morvo/glue/imports.hpp"
#include "morvo/glue/node_ops.hpp"
#include "morvo/glue/pair_map.hpp"
#include "morvo/glue/tape.hpp"
#include "morvo/glue/walk.hpp"
#include "morvo/grad.hpp"
#include "morvo/metrics.hpp"
#include "morvo/queries/otd_kernels.hpp"
#include "morvo/queries/pairwise.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvo::otd {

namespace {

using ext::check;
using ext::PythonError;
using ext::raise;
using ext::Ref;
using ext::throw_if_error;

// ---- classes, variables and functions bound at load ------------------------------------------

QueryClasses& classes = pairwise::bound.classes;
NodeClasses& node_classes = classes.nodes;
PyTypeObject*& compiled_circuit_type = classes.CompiledCircuit;
PyTypeObject*& ground_metric_type = classes.GroundMetric;

double* PROB_EPS;  // bound so that a solver module without it fails the import; not read
Solvers solvers;

// How the pairwise header words its errors for this query.
[[noreturn]] void beyond_tape(size_t index, size_t size) {
    raise(PyExc_ValueError, "tape index %zu is outside the tape (%zu entries)", index, size);
}
constexpr pairwise::Wording kWording{"OTD", beyond_tape, nullptr};

// ---- the metric ------------------------------------------------------------------------------

// out = the metric's n x m costs between the states of var_a and var_b (row-major).
void cross_dist_matrix(PyObject* metric, int var_a, int var_b, size_t n, size_t m,
                       std::vector<double>& out) {
    ext::require_instance(metric, ground_metric_type);
    if (n > INT_MAX || m > INT_MAX)
        raise(PyExc_ValueError, "cross_dist_matrix takes at most %d states a side, got %zu x %zu", INT_MAX, n, m);
    const Ref keep = Ref::borrow(metric);  // a Python override may drop every other reference
    auto* g = keep.as<GroundMetric>();
    g->vtab->cross_dist_matrix(g, var_a, var_b, static_cast<int>(n), static_cast<int>(m), out);
    throw_if_error();
    if (out.size() < n * m)
        raise(PyExc_ValueError, "cross_dist_matrix gave %zu entries for %zu x %zu states", out.size(),
              n, m);
}

// The transportation problem of a sum pair failed: the solver's ValueError (unbalanced or
// invalid weights) is raised again naming the pair by its node ids; other failures as they are.
[[noreturn]] void raise_sum_pair_failure(size_t id_p, size_t id_q) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw PythonError{};
    PyObject* cause = PyErr_GetRaisedException();
    const Ref text(PyObject_Str(cause));
    if (!text) {
        PyErr_SetRaisedException(cause);
        throw PythonError{};
    }
    PyErr_Format(PyExc_ValueError, "OTD sum pair (node %zu with node %zu): %U", id_p, id_q, text.get());
    PyObject* exc = PyErr_GetRaisedException();
    PyException_SetCause(exc, cause);
    PyErr_SetRaisedException(exc);
    throw PythonError{};
}

// ---- tape entries of the object graph --------------------------------------------------------

struct OTDLeaf : TapeEntry {
    size_t n;  // states of P
    size_t m;  // states of Q
    std::vector<int> rows, cols, modes;  // the northwest plan's entries
    ext::SharedArray<double> d_cross;    // n x m ground costs, row-major (leaf pairs priced alike share them)
};

struct OTDSumSum : TapeEntry {
    size_t n;  // children of P
    size_t m;  // children of Q
    std::vector<double> w;          // n x m optimal plan, row-major
    std::vector<double> V;          // n x m child-pair values
    std::vector<double> pi;         // row duals (P's weights)
    std::vector<double> rho;        // column duals (Q's weights)
    std::vector<size_t> child_idx;  // n x m tape indices of the child pairs
};

struct OTDProdProd : TapeEntry {
    size_t m;  // children of Q
    std::vector<int> row_ind, col_ind;
    std::vector<size_t> child_idx;  // n x m: the matched cells hold tape indices
};

// n * m, refusing sizes that overflow (a restored entry may hold anything).
size_t cells(size_t n, size_t m) {
    if (m != 0 && n > SIZE_MAX / m) raise(PyExc_ValueError, "tape entry sizes %zu x %zu overflow", n, m);
    return n * m;
}

void require_length(size_t have, size_t need, const char* field) {
    if (have < need)
        raise(PyExc_ValueError, "tape entry field %s holds %zu values, needs %zu", field, have, need);
}

// The reverse rules request their rows (dict lookups, which may run Python) before they take the
// rows' entries; their entry refuses to be restored meanwhile (pairwise::busy_backward).

// row[k] += value(k) for k < n, where the rule requested the row (a node on side 1).
template <class Value>
void add_to(const engine::GradRow& row, size_t n, Value value) {
    if (!row.array) return;
    double* data = row.data();
    for (size_t k = 0; k < n; ++k) data[k] += value(k);
}

void leaf_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<OTDLeaf*>(self);
    const size_t K = e->rows.size(), n = e->n, m = e->m;
    static const std::vector<double> no_costs;
    const ext::SharedArray<double> held = e->d_cross;
    const std::vector<double>& d_cross = held ? *held : no_costs;
    require_length(e->cols.size(), K, "cols");
    require_length(e->modes.size(), K, "modes");
    require_length(d_cross.size(), cells(n, m), "d_cross");
    for (size_t k = 0; k < K; ++k)
        if (e->rows[k] < 0 || static_cast<size_t>(e->rows[k]) >= n || e->cols[k] < 0 ||
            static_cast<size_t>(e->cols[k]) >= m)
            raise(PyExc_ValueError, "plan entry %zu lies outside the %zu x %zu costs", k, n, m);
    std::vector<double> h, grad_p, grad_q;
    if (!leaf_marginal_grads(solvers, e->rows, e->cols, e->modes, d_cross.data(), n, m, adj, h, grad_p,
                             grad_q))
        throw PythonError{};  // the solver's MemoryError
    engine::GradRow row_q, row_p;
    if (e->side_Q == 1) row_q = engine::grad_row(ctx, engine::CAT_ROW, 1, e->Q, m);
    if (e->side_P == 1) row_p = engine::grad_row(ctx, engine::CAT_ROW, 1, e->P, n);
    add_to(row_q, m, [&](size_t s) { return grad_q[s]; });
    add_to(row_p, n, [&](size_t s) { return grad_p[s]; });
}

void sum_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<OTDSumSum*>(self);
    const size_t n = e->n, m = e->m, nm = cells(n, m);
    require_length(e->w.size(), nm, "w");
    require_length(e->child_idx.size(), nm, "child_idx");
    require_length(e->pi.size(), n, "pi");
    require_length(e->rho.size(), m, "rho");
    for (size_t c = 0; c < nm; ++c) pairwise::push_adjoint(ctx, e->child_idx[c], adj * e->w[c]);
    engine::GradRow row_p, row_q;
    if (e->side_P == 1) row_p = engine::grad_row(ctx, engine::SUM_ROW, 1, e->P, n);
    if (e->side_Q == 1) row_q = engine::grad_row(ctx, engine::SUM_ROW, 1, e->Q, m);
    add_to(row_p, n, [&](size_t j) { return adj * e->pi[j]; });
    add_to(row_q, m, [&](size_t k) { return adj * e->rho[k]; });
}

void prod_backward(TapeEntry* self, CoupleContext* ctx, double adj) {
    auto* e = static_cast<OTDProdProd*>(self);
    const size_t m = e->m;
    require_length(e->col_ind.size(), e->row_ind.size(), "col_ind");
    for (size_t i = 0; i < e->row_ind.size(); ++i) {
        const int r = e->row_ind[i], c = e->col_ind[i];
        if (r < 0 || c < 0 || static_cast<size_t>(c) >= m)
            raise(PyExc_ValueError, "matched pair %zu lies outside the entry", i);
        cells(static_cast<size_t>(r) + 1, m);  // rows 0..r fit in a size, and so does the cell
        const size_t cell = static_cast<size_t>(r) * m + static_cast<size_t>(c);
        require_length(e->child_idx.size(), cell + 1, "child_idx");
        pairwise::push_adjoint(ctx, e->child_idx[cell], adj);
    }
}

TapeEntryVTable leaf_table, sum_table, prod_table;

using pairwise::entry_fields;

const ext::ClassSpec leaf_spec{
    "morvo.queries.otd._OTDLeaf",
    "_OTDLeaf()\n\nTape entry of a pair of input nodes: the northwest plan and the costs.",
    entry_fields({ext::field<&OTDLeaf::n>("n"), ext::field<&OTDLeaf::m>("m"),
                  ext::field<&OTDLeaf::rows>("rows"), ext::field<&OTDLeaf::cols>("cols"),
                  ext::field<&OTDLeaf::modes>("modes"), ext::field<&OTDLeaf::d_cross>("d_cross")}),
    {0x1e0a2f0, 0x7f38ba4, 0xb7cb5d},
};

const ext::ClassSpec sum_spec{
    "morvo.queries.otd._OTDSumSum",
    "_OTDSumSum()\n\nTape entry of a pair of sum nodes: the optimal plan, the child-pair values "
    "and the duals.",
    entry_fields({ext::field<&OTDSumSum::n>("n"), ext::field<&OTDSumSum::m>("m"),
                  ext::field<&OTDSumSum::w>("w"), ext::field<&OTDSumSum::V>("V"),
                  ext::field<&OTDSumSum::pi>("pi"), ext::field<&OTDSumSum::rho>("rho"),
                  ext::field<&OTDSumSum::child_idx>("child_idx")}),
    {0x81705cf, 0x6e411, 0xcc3f83d},
};

const ext::ClassSpec prod_spec{
    "morvo.queries.otd._OTDProdProd",
    "_OTDProdProd()\n\nTape entry of a pair of product nodes: the matched children.",
    entry_fields({ext::field<&OTDProdProd::m>("m"), ext::field<&OTDProdProd::row_ind>("row_ind"),
                  ext::field<&OTDProdProd::col_ind>("col_ind"),
                  ext::field<&OTDProdProd::child_idx>("child_idx")}),
    {0xf996aae, 0xb589064, 0x6d2005f},
};

// ---- object graph: OTDContext ----------------------------------------------------------------

// The costs of the leaf pairs recorded so far, under their key (costs_key): a leaf pair whose
// metric answer equals the last one under its key bit for bit shares that answer's array, so the
// entries of leaf pairs priced alike hold their costs once.
using SharedCosts = std::unordered_map<uint64_t, ext::SharedArray<double>>;

ext::SharedArray<double> shared_costs(SharedCosts& kept, uint64_t key, std::vector<double>&& costs) {
    ext::SharedArray<double>& last = kept[key];
    const bool same = last && last->size() == costs.size() &&
                      (costs.empty() || std::memcmp(last->data(), costs.data(), costs.size() * sizeof(double)) == 0);
    if (!same) last = std::make_shared<const std::vector<double>>(std::move(costs));
    return last;
}

struct OTDContext : CoupleContext {
    PyObject* metric;   // GroundMetric (None until the driver stores it)
    SharedCosts costs;  // working state, never pickled
};

struct OTDContextVTable {
    CoupleContextVTable base;
    // Each returns the pair's value; 0.0 with an exception set on failure.
    double (*couple_value)(OTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    double (*_leaf)(OTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    double (*_sum_sum)(OTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    double (*_prod_prod)(OTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
};

double couple_value(OTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);

// How a recursion over pairs too deep for the interpreter words its RecursionError.
constexpr const char* kDepthNote = " while computing an OTD distance";

double _leaf(OTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const std::vector<double> a = leaf_probs(P), b = leaf_probs(Q);
    const size_t n = a.size(), m = b.size();
    const int var_a = leaf_var(P), var_b = leaf_var(Q);
    std::vector<double> D, vals;
    cross_dist_matrix(self->metric, var_a, var_b, n, m, D);
    std::vector<int> rows, cols, modes;
    const size_t K = solvers.nw_plan(a, b, n, m, rows, cols, vals, modes);
    throw_if_error();  // the solver's MemoryError
    const double value = leaf_plan_value(rows.data(), cols.data(), vals.data(), K, D.data(), m);
    if (!self->recording) return value;
    D.resize(n * m);
    const ext::SharedArray<double> costs = shared_costs(self->costs, costs_key(var_a, var_b, n, m), std::move(D));
    pairwise::record<OTDLeaf>(self, P, Q, side_P, side_Q, [&](OTDLeaf& e) {
        e.n = n;
        e.m = m;
        e.rows.swap(rows);
        e.cols.swap(cols);
        e.modes.swap(modes);
        e.d_cross = costs;
    });
    return value;
}

double _sum_sum(OTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const size_t n = num_children(P), m = num_children(Q);
    const std::vector<Ref> kids_q = children_of(node_classes, Q);
    std::vector<double> V(n * m);
    std::vector<size_t> child_idx(self->recording ? n * m : 0);
    for (size_t j = 0; j < n; ++j) {
        const Ref c = child(node_classes, P, j);
        for (size_t k = 0; k < m; ++k) {
            V[j * m + k] = couple_value(self, c.get(), kids_q[k].get(), side_P, side_Q);
            if (self->recording) child_idx[j * m + k] = engine::tape_index(self, c.get(), kids_q[k].get());
        }
    }
    std::vector<double> C = V, plan, u, v;
    const std::vector<double> wP = weights_of(P, n), wQ = weights_of(Q, m);
    if (solvers.transport_with_duals(C, wP, wQ, n, m, plan, u, v) == -1)
        raise_sum_pair_failure(as_node(P)->id, as_node(Q)->id);
    const double value = sum_plan_value(plan.data(), V.data(), n * m);
    if (!self->recording) return value;
    pairwise::record<OTDSumSum>(self, P, Q, side_P, side_Q, [&](OTDSumSum& e) {
        e.n = n;
        e.m = m;
        e.w.swap(plan);
        e.V.swap(V);
        e.pi.swap(u);
        e.rho.swap(v);
        e.child_idx.swap(child_idx);
    });
    return value;
}

// The matchers promise col_ind[i] for each child i of the first node, in order.
void check_matching(const std::vector<int>& col_ind, size_t n, size_t m) {
    bool ok = col_ind.size() == n;
    for (size_t i = 0; ok && i < n; ++i) ok = col_ind[i] >= 0 && static_cast<size_t>(col_ind[i]) < m;
    if (!ok) raise(PyExc_RuntimeError, "internal: product children matched out of range");
}

double _prod_prod(OTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const size_t n = num_children(P), m = num_children(Q);
    std::vector<int> row_ind, col_ind;
    pairwise::match_children(P, Q, row_ind, col_ind);
    check_matching(col_ind, n, m);
    std::vector<size_t> child_idx(self->recording ? n * m : 0, pairwise::no_tape_idx());
    double value = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const size_t j = static_cast<size_t>(col_ind[i]);
        const Ref c = child(node_classes, P, i), d = child(node_classes, Q, j);
        value = couple_value(self, c.get(), d.get(), side_P, side_Q) + value;
        if (self->recording) child_idx[i * m + j] = engine::tape_index(self, c.get(), d.get());
    }
    if (!self->recording) return value;
    pairwise::record<OTDProdProd>(self, P, Q, side_P, side_Q, [&](OTDProdProd& e) {
        e.m = m;
        e.row_ind.swap(row_ind);
        e.col_ind.swap(col_ind);
        e.child_idx.swap(child_idx);
    });
    return value;
}

double couple_value(OTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    return pairwise::couple(self, P, Q, kDepthNote, [&](int kind) {
        return kind == KIND_INPUT ? _leaf(self, P, Q, side_P, side_Q)
               : kind == KIND_SUM ? _sum_sum(self, P, Q, side_P, side_Q)
                                  : _prod_prod(self, P, Q, side_P, side_Q);
    });
}

OTDContextVTable context_table;

const ext::ClassSpec context_spec{
    "morvo.queries.otd.OTDContext",
    "OTDContext()\n\nContext of one transport-distance query on the object graph: the pair memo, "
    "the tape of pair steps and the gradients of the second circuit.",
    ext::fields(engine::couple_context_fields(),
                {ext::field<&OTDContext::metric>("metric", &ground_metric_type),
                 ext::member<&OTDContext::costs>()}),
    {0x9d32153, 0x9cdd2b9, 0xb3c6980},
};

double object_value(PyObject* r1, PyObject* r2, PyObject* metric) {
    return pairwise::on_new_context<OTDContext>([&](OTDContext* c) {
        ext::replace_field(c->metric, Py_NewRef(metric));
        return couple_value(c, r1, r2, 0, 1);
    });
}

// ---- object graph: the room its tape takes ---------------------------------------------------

// The nodes a root reaches, by kind, as all_pairs_bytes reads them.
SideSizes side_sizes(PyObject* root) {
    SideSizes sizes;
    std::set<std::pair<int, size_t>> shapes;  // of the leaves: variable and states
    walk_reached(root, node_classes.InternalNode, [&](PyObject* node) {
        if (!PyObject_TypeCheck(node, node_classes.CircuitNode)) return;
        const int kind = pairwise::pair_kind(node);
        if (kind < 0) return;
        const size_t size = kind == KIND_INPUT ? num_states(node) : num_children(node);
        sizes.add(kind, static_cast<double>(size));
        if (kind == KIND_INPUT && shapes.emplace(leaf_var(node), size).second)
            sizes.distinct_states += static_cast<double>(size);
    });
    return sizes;
}

// Whether key is new to `seen` (a map whose values mean nothing), which then holds it.
bool first_sight(core::PairMap& seen, uint64_t key) {
    core::PairMap::Hint hint;
    if (seen.find(key, hint)) return false;
    seen.set_hinted(key, 0, hint);
    return true;
}

// The pairs the recursion reaches from two roots, walked as it walks them (every child pair of a
// sum pair, the children of a product pair matched by scope), each once, for the bytes their
// entries and costs take. A pair the recursion cannot couple adds nothing: the recursion reports
// it. The walk keeps a key per pair (at most a quarter of what the pair takes): past `max_pairs`
// of them, once the bytes counted pass the budget, it stops (`stopped`).
struct PairWalk {
    double budget;
    size_t max_pairs;
    TapeBytes bytes;
    core::PairMap pairs, costs;
    bool stopped = false;

    void pair(PyObject* P, PyObject* Q) {
        uint64_t key;
        if (stopped || !engine::pair_key(as_node(P)->id, as_node(Q)->id, key) || !first_sight(pairs, key))
            return;
        stopped = pairs.size() > max_pairs && bytes.total() > budget;
        if (stopped) return;
        ext::RecursionGuard depth(kDepthNote);
        const int kind = pairwise::pair_kind(P);
        if (kind < 0 || kind != pairwise::pair_kind(Q)) return;
        if (kind == KIND_INPUT)
            leaf(P, Q);
        else if (kind == KIND_SUM)
            sum(P, Q);
        else
            product(P, Q);
    }

    void leaf(PyObject* P, PyObject* Q) {
        const size_t n = num_states(P), m = num_states(Q);
        bytes.pair(KIND_INPUT, static_cast<double>(n), static_cast<double>(m));
        if (first_sight(costs, costs_key(leaf_var(P), leaf_var(Q), n, m)))
            bytes.costs(static_cast<double>(n), static_cast<double>(m));
    }

    void sum(PyObject* P, PyObject* Q) {
        const size_t n = num_children(P), m = num_children(Q);
        bytes.pair(KIND_SUM, static_cast<double>(n), static_cast<double>(m));
        const std::vector<Ref> kids_q = children_of(node_classes, Q);
        for (size_t j = 0; j < n && !stopped; ++j) {
            const Ref c = child(node_classes, P, j);
            for (size_t k = 0; k < m && !stopped; ++k) pair(c.get(), kids_q[k].get());
        }
    }

    void product(PyObject* P, PyObject* Q) {
        const size_t n = num_children(P), m = num_children(Q);
        std::vector<int> row_ind, col_ind;
        pairwise::match_children(P, Q, row_ind, col_ind);
        check_matching(col_ind, n, m);
        bytes.pair(KIND_PRODUCT, static_cast<double>(n), static_cast<double>(m));
        for (size_t i = 0; i < n && !stopped; ++i)
            pair(child(node_classes, P, i).get(), child(node_classes, Q, static_cast<size_t>(col_ind[i])).get());
    }
};

// Before the gradient's recursion starts: fails with the MemoryError "otd_distance_and_grad: the
// tape needs N GB" when its tape would take more than the tape budget. The pairs are walked only
// where the bound over all pairs of like nodes passes the budget; once the bytes of the pairs
// walked pass it, the walk goes on while its keys take at most a tenth of the budget and 64 MB.
void require_object_room(PyObject* r1, PyObject* r2) {
    constexpr double kMaxWalkBytes = 64.0 * (1 << 20), kWalkBytesPerPair = 104;  // a key's slots as they grow
    const double budget = core::tape_budget_bytes();
    if (all_pairs_bytes(side_sizes(r1), side_sizes(r2)) <= budget) return;
    PairWalk walk{budget, static_cast<size_t>(std::min(budget / 10, kMaxWalkBytes) / kWalkBytesPerPair), {}, {}, {}};
    walk.pair(r1, r2);
    if (walk.bytes.total() > budget)
        pairwise::raise_tape_needs("otd_distance_and_grad", walk.bytes.total(), walk.stopped);
}

PyObject* object_value_and_grad(PyObject* r1, PyObject* r2, PyObject* metric) {
    require_object_room(r1, r2);
    return pairwise::on_new_context<OTDContext>([&](OTDContext* c) {
        ext::replace_field(c->metric, Py_NewRef(metric));
        const double value =
            pairwise::record_and_sweep(c, r1, r2, [&] { return couple_value(c, r1, r2, 0, 1); });
        return grad::value_and_bundle(classes.GradBundle, value, c->sum_grads1, c->cat_grads1);
    });
}

// ---- compiled circuits: _FlatOTDContext -------------------------------------------------------

struct FlatOTDContext : CoupleContext {
    PyObject* metric;  // GroundMetric (None until stored)
    PyObject* g0;      // CompiledCircuit of the current solve, or None
    PyObject* g1;
    core::PairMap flat_pair_to_tape;  // restored from a pickle (the recorded pairs are in `recorded`)
    OTDTape etape;
    core::PairMemo recorded;  // the recorded pairs: their record indices
    std::vector<double> tape_vals;
    std::vector<double> cat1;  // gradient per leaf probability of g1
    std::vector<double> sum1;  // gradient per edge of g1
};

struct FlatOTDContextVTable {
    CoupleContextVTable base;
    void (*_reset_flat)(FlatOTDContext* self);
    size_t (*_record_pair)(FlatOTDContext* self, size_t i, size_t j);  // 0 with an exception set
    double (*_solve_flat)(FlatOTDContext* self, PyObject* g0, PyObject* g1);
    double (*solve_value)(FlatOTDContext* self, PyObject* g0, PyObject* g1);
    PyObject* (*solve_with_grad)(FlatOTDContext* self, PyObject* g0, PyObject* g1);
    PyObject* (*_grads_for)(FlatOTDContext* self, int flag);
};

CompiledCircuit* compiled(PyObject* g) {
    ext::require_instance(g, compiled_circuit_type);
    return reinterpret_cast<CompiledCircuit*>(g);
}

Circuits circuits_of(const CompiledCircuit* g0, const CompiledCircuit* g1) { return {flat_view(g0), flat_view(g1)}; }

void _reset_flat(FlatOTDContext* self) {
    engine::reset(self);
    ext::replace_field(self->g0, Py_NewRef(Py_None));
    ext::replace_field(self->g1, Py_NewRef(Py_None));
    self->flat_pair_to_tape.clear();
    self->etape.clear();
    self->recorded.release();
    self->tape_vals.clear();
    self->cat1.clear();
    self->sum1.clear();
}

// The costs of leaf pairs, kept once for pairs priced alike. An exact PNormMetric prices by the
// state counts alone (the variables play no part), so it is asked once per shape; any other
// metric is asked for every pair, as it may answer anything, and its answer shares the costs of
// the last pair of the same variables and shape when they are equal bit for bit.
struct CostBlocks {
    struct Block {
        size_t off;
        uint64_t shape;  // n << 32 | m
    };
    bool pnorm;  // the metric is exactly a PNormMetric
    core::PairMap index;  // hash of (variables, shape) -> block
    std::vector<Block> blocks;
    std::vector<double> costs;  // the metric's latest answer

    // The offset in pool of the costs of the leaf pair (i of g0, j of g1; n x m states).
    size_t of(PyObject* metric, const CompiledCircuit* g0, const CompiledCircuit* g1, size_t i, size_t j, size_t n,
              size_t m, std::vector<double>& pool) {
        const int var_a = pnorm ? 0 : g0->var[i], var_b = pnorm ? 0 : g1->var[j];
        const uint64_t shape = static_cast<uint64_t>(n) << 32 | m;
        const uint64_t key = costs_key(var_a, var_b, n, m);
        const size_t* found = index.find(key);
        const Block* block = found ? &blocks[*found] : nullptr;
        if (block && block->shape != shape) block = nullptr;
        if (block && pnorm) return block->off;
        cross_dist_matrix(metric, g0->var[i], g1->var[j], n, m, costs);
        const size_t cells = n * m;
        if (block && std::memcmp(pool.data() + block->off, costs.data(), cells * sizeof(double)) == 0)
            return block->off;
        blocks.push_back({pool.size(), shape});
        pool.insert(pool.end(), costs.begin(), costs.begin() + static_cast<std::ptrdiff_t>(cells));
        index.set(key, blocks.size() - 1);
        return blocks.back().off;
    }
};

// What the walks of both compiled roads do alike at a pair: a level of the recursion's depth
// (deep circuits raise RecursionError, as a native recursion would), the pair's kind, and a
// product pair's children matched by scope.
struct OTDWalk {
    CompiledCircuit* g0;
    CompiledCircuit* g1;
    CostBlocks costs;
    std::vector<int> row_ind, col_ind;

    void enter() const {
        ext::poll_signals();
        if (Py_EnterRecursiveCall(" while recording an OTD tape")) throw PythonError{};
    }
    void leave() const { Py_LeaveRecursiveCall(); }

    // The pair's kind (the ValueError of kinds that do not couple), with its sizes in s.n and
    // s.m: a leaf pair's states, else its nodes' children; s.kind set for a sum or product pair,
    // whose children col_ind then matches.
    int start(core::PairStep& s) {
        const int k0 = g0->kind[s.p], k1 = g1->kind[s.q];
        if (k0 == KIND_INPUT && k1 == KIND_INPUT) {
            s.n = static_cast<size_t>(g0->num_states[s.p]);
            s.m = static_cast<size_t>(g1->num_states[s.q]);
            return PAIR_LEAF;
        }
        s.n = static_cast<size_t>(g0->child_ptr[s.p + 1] - g0->child_ptr[s.p]);
        s.m = static_cast<size_t>(g1->child_ptr[s.q + 1] - g1->child_ptr[s.q]);
        if (k0 != k1 || (k0 != KIND_SUM && k0 != KIND_PRODUCT))
            raise(PyExc_ValueError, "OTD incompatible: cannot couple node kinds %d with %d", k0, k1);
        s.kind = k0;
        if (k0 == KIND_SUM) return PAIR_SUM;
        const pairwise::Bindings& bound = pairwise::bound;
        bound.match_prod_children_flat(g0, s.p, g1, s.q, row_ind, col_ind, bound.matcher_label);
        throw_if_error();
        check_matching(col_ind, s.n, s.m);
        for (size_t c = 0; c < s.n; ++c)
            if (row_ind.size() != s.n || row_ind[c] != static_cast<int>(c))
                raise(PyExc_RuntimeError, "internal: product children matched out of order");
        return PAIR_PRODUCT;
    }
};

// The walk's visitor that records the pairs onto the context's tape, each record once its child
// pairs have theirs, with its index in the memo of the recorded pairs; a leaf pair's costs with
// it, a product pair's matched children in the tape's pool when it starts, and a sum pair's room
// for its plan.
struct Recorder : OTDWalk {
    FlatOTDContext* self;

    bool met(size_t i, size_t j) const { return self->recorded.contains(i, j); }
    size_t first_missing(size_t i, const int* js, size_t k, size_t m) const {
        return self->recorded.first_missing(i, js, k, m);
    }

    bool start(core::PairStep& s) {
        const int kind = OTDWalk::start(s);
        if (kind == PAIR_LEAF) {
            leaf(s);
            return false;
        }
        if (kind == PAIR_PRODUCT) s.data = self->etape.pools.put(col_ind.data(), s.n);
        return true;
    }
    size_t match(const core::PairStep& s, size_t c) const {
        return static_cast<size_t>(self->etape.pools.at<int>(s.data)[c]);
    }
    void finish(const core::PairStep& s) {
        OTDRecord r = record(s, s.kind == KIND_SUM ? PAIR_SUM : PAIR_PRODUCT);
        OTDTape& tape = self->etape;
        if (r.kind == PAIR_SUM) {
            r.a = tape.pools.grow<int>(r.plan_room());
            r.b = tape.pools.grow<double>(r.m + r.plan_room());
        } else {
            r.b = s.data;
        }
        append(r);
    }

    static OTDRecord record(const core::PairStep& s, int kind) {
        return {kind, static_cast<uint32_t>(s.p), static_cast<uint32_t>(s.q), static_cast<uint32_t>(s.n),
                static_cast<uint32_t>(s.m), 0, 0, 0};
    }

    // Appends the record (adjoint 0.0) with its memo entry.
    void append(const OTDRecord& r) {
        OTDTape& t = self->etape;
        self->recorded.put(r.p0, r.pQ, t.size());
        t.records.push_back(r);
        self->tape_adjoints.push_back(0.0);
        if (r.kind != PAIR_LEAF) t.most_pairs = std::max(t.most_pairs, r.kind == PAIR_SUM ? r.cells() : r.n);
    }

    // The record with its costs from the metric (a failing metric leaves the record appended,
    // its costs zero).
    void leaf(const core::PairStep& s) {
        OTDRecord r = record(s, PAIR_LEAF);
        std::vector<double>& pool = self->etape.pools.pool<double>();
        try {
            r.a = costs.of(self->metric, g0, g1, s.p, s.q, s.n, s.m, pool);
        } catch (...) {
            r.a = self->etape.pools.grow<double>(r.cells());
            append(r);
            throw;
        }
        append(r);
    }
};

// Records the pair after every pair it depends on (core/pair_walk.hpp) and returns its record
// index. Recording into an empty tape starts a new memo of the recorded pairs.
size_t _record_pair(FlatOTDContext* self, size_t i, size_t j) {
    CompiledCircuit *g0 = compiled(self->g0), *g1 = compiled(self->g1);
    if (i >= g0->n_nodes || j >= g1->n_nodes)
        raise(PyExc_IndexError, "flat node pair (%zu, %zu) outside the circuits", i, j);
    const Circuits in = circuits_of(g0, g1);
    if (self->etape.records.empty()) self->recorded.lay_out(in.g0, in.g1);
    Recorder rec{{g0, g1, {Py_TYPE(self->metric) == classes.PNormMetric, {}, {}, {}}, {}, {}}, self};
    core::walk_pairs(in.g0, in.g1, i, j, rec);
    return self->recorded.get<size_t>(i, j);
}

double _solve_flat(FlatOTDContext* self, PyObject* g0_obj, PyObject* g1_obj) {
    const Ref keep0 = Ref::borrow(g0_obj), keep1 = Ref::borrow(g1_obj);
    const CompiledCircuit *g0 = compiled(g0_obj), *g1 = compiled(g1_obj);
    const pairwise::Solving solving(self, _reset_flat);
    ext::replace_field(self->g0, Py_NewRef(g0_obj));
    ext::replace_field(self->g1, Py_NewRef(g1_obj));
    self->cat1.assign(g1->probs.size(), 0.0);
    self->sum1.assign(g1->children.size(), 0.0);
    _record_pair(self, g0->root, g1->root);
    const size_t count = self->etape.size();
    self->tape_vals.assign(count, 0.0);
    const Circuits in = circuits_of(g0, g1);
    const size_t done = pairwise::unlocked(
        [&] { return otd_forward_core(solvers, self->etape, self->tape_vals.data(), count, in, self->recorded); });
    if (done < count) {
        const OTDRecord& e = self->etape.records[done];
        raise_sum_pair_failure(g0->node_id[e.p0], g1->node_id[e.pQ]);
    }
    throw_if_error();  // a solver's MemoryError
    return self->tape_vals[count - 1];
}

double solve_value(FlatOTDContext* self, PyObject* g0, PyObject* g1) { return _solve_flat(self, g0, g1); }

// Every sum node (flag true: per edge, from sum1) or input node (flag false: per state, from
// cat1) of g1 under its id; zeros where the value did not reach. The buffers may come from a
// pickle: they must cover g1's edges or probabilities.
PyObject* _grads_for(FlatOTDContext* self, int flag) {
    const CompiledCircuit* g1 = compiled(self->g1);
    const std::vector<double>& buffer = flag ? self->sum1 : self->cat1;
    require_length(buffer.size(), flag ? g1->children.size() : g1->probs.size(), flag ? "sum1" : "cat1");
    Ref out(check(PyDict_New()));
    PyObject* sums = flag ? out.get() : nullptr;
    pack_flat_grads(flat_view(g1), self->sum1.data(), self->cat1.data(), sums, flag ? nullptr : out.get(),
                    ALL_LEAVES);
    return out.release();
}

PyObject* solve_with_grad(FlatOTDContext* self, PyObject* g0, PyObject* g1_obj) {
    const double value = _solve_flat(self, g0, g1_obj);
    const engine::Running running(self);
    const size_t count = self->etape.size();
    pairwise::seed_root(self, count - 1);
    const Circuits in = circuits_of(compiled(self->g0), compiled(self->g1));
    const bool complete = pairwise::unlocked([&] {
        return otd_backward_core(solvers, self->etape, self->tape_adjoints.data(), count, in, self->recorded,
                                 self->cat1.data(), self->sum1.data());
    });
    throw_if_error();  // a solver's MemoryError
    if (!complete) raise(PyExc_RuntimeError, "internal: the marginal gradients of a leaf pair are incomplete");
    const Ref sums(check(_grads_for(self, 1))), cats(check(_grads_for(self, 0)));
    return grad::value_and_bundle(classes.GradBundle, value, sums.get(), cats.get());
}

// ---- compiled circuits: the value alone -------------------------------------------------------

// The walk's visitor that computes the values, each pair's as soon as its child pairs have
// theirs, into a memo of pair values: no tape. The pairs are met, checked, priced and solved in
// the tape's order, so the value and the errors are the tape's: a sum pair whose transportation
// problem fails is raised once every pair has been met (as the tape's forward sweep follows its
// recording), and no later sum pair is solved.
struct ValueWalk : OTDWalk {
    PyObject* metric;
    Circuits in;
    core::PairMemo values;
    std::vector<double> cost_pool;
    std::vector<int> cols;  // the matched children of the products on the walk's stack, stacked
    SweepScratch x;
    Ref failure;  // the exception of the first failed sum pair ...
    size_t failed_p = 0, failed_q = 0;  // ... and its nodes

    bool met(size_t i, size_t j) const { return values.contains(i, j); }
    size_t first_missing(size_t i, const int* js, size_t k, size_t m) const {
        return values.first_missing(i, js, k, m);
    }

    bool start(core::PairStep& s) {
        const int kind = OTDWalk::start(s);
        if (kind == PAIR_LEAF) {
            const size_t off = costs.of(metric, g0, g1, s.p, s.q, s.n, s.m, cost_pool);
            values.put(s.p, s.q, leaf_value(solvers, in, s.p, s.q, s.n, s.m, cost_pool.data() + off, x));
            throw_if_error();  // the solver's MemoryError
            return false;
        }
        if (kind == PAIR_PRODUCT) {
            s.data = cols.size();
            cols.insert(cols.end(), col_ind.begin(), col_ind.end());
        }
        return true;
    }
    size_t match(const core::PairStep& s, size_t c) const { return static_cast<size_t>(cols[s.data + c]); }

    void finish(const core::PairStep& s) {
        const bool product = s.kind == KIND_PRODUCT;
        x.V.resize(product ? s.n : s.n * s.m);
        core::child_entries(values, in.g0, in.g1, s.p, s.q, product ? cols.data() + s.data : nullptr, x.V.data());
        double value = 0.0;
        if (product) {
            for (size_t c = 0; c < s.n; ++c) value += x.V[c];
            cols.resize(s.data);
        } else if (!failure && !sum_value(solvers, in, s.p, s.q, s.n, s.m, x, value)) {
            failure = Ref(PyErr_GetRaisedException());
            failed_p = s.p;
            failed_q = s.q;
        }
        values.put(s.p, s.q, value);
    }
};

double flat_value(PyObject* metric, PyObject* g0_obj, PyObject* g1_obj) {
    const Ref keep0 = Ref::borrow(g0_obj), keep1 = Ref::borrow(g1_obj);
    CompiledCircuit *g0 = compiled(g0_obj), *g1 = compiled(g1_obj);
    ValueWalk walk{{g0, g1, {Py_TYPE(metric) == classes.PNormMetric, {}, {}, {}}, {}, {}}, metric, circuits_of(g0, g1)};
    walk.values.lay_out(walk.in.g0, walk.in.g1);
    core::walk_pairs(walk.in.g0, walk.in.g1, g0->root, g1->root, walk);
    if (walk.failure) {
        PyErr_SetRaisedException(walk.failure.release());
        raise_sum_pair_failure(g0->node_id[walk.failed_p], g1->node_id[walk.failed_q]);
    }
    return walk.values.get<double>(g0->root, g1->root);
}

// ---- the tape in its pickled form ------------------------------------------------------------

// A recorded record in the pickled layout: the arrays its kind uses, the plan once solved (a
// leaf's made again from the context's circuits, exactly as the sweeps make it).
OTDEntry pickled(const FlatOTDContext* self, const OTDRecord& r, size_t t) {
    const OTDTape& tape = self->etape;
    OTDEntry e{r.kind, r.p0, r.pQ, r.n, r.m};
    const bool solved = t < tape.solved;
    const Circuits in = circuits_of(compiled(self->g0), compiled(self->g1));
    SweepScratch x;
    if (r.kind == PAIR_LEAF) {
        e.d_cross.assign(tape.costs(r), tape.costs(r) + r.cells());
        if (!solved) return e;
        const size_t K = leaf_plan(solvers, in, r.p0, r.pQ, r.n, r.m, x);
        throw_if_error();
        e.rows.assign(x.rows.begin(), x.rows.begin() + K);
        e.cols.assign(x.cols.begin(), x.cols.begin() + K);
        e.modes.assign(x.modes.begin(), x.modes.begin() + K);
        e.nw_vals.assign(x.nw_vals.begin(), x.nw_vals.begin() + K);
        return e;
    }
    const size_t* child = child_records(tape, r, in, self->recorded, x);
    if (r.kind == PAIR_SUM) {
        e.child_idx.assign(child, child + r.cells());
        if (solved) {
            e.w.resize(r.cells());
            tape.plan(r, e.w.data());
            e.rho.assign(tape.rho(r), tape.rho(r) + r.m);
        }
        return e;
    }
    e.child_idx.assign(r.cells(), pairwise::no_tape_idx());
    const int* cols = tape.col_ind(r);
    for (size_t i = 0; i < r.n; ++i) e.child_idx[i * r.m + static_cast<size_t>(cols[i])] = child[i];
    core::fill_rows(r.n, e.row_ind);
    e.col_ind.assign(cols, cols + r.n);
    return e;
}

FlatOTDContextVTable flat_table;

uint64_t record_key(const OTDRecord& r) { return static_cast<uint64_t>(r.p0) << 32 | r.pQ; }

const ext::ClassSpec flat_spec{
    "morvo.queries.otd._FlatOTDContext",
    "_FlatOTDContext()\n\nContext of one transport-distance query on compiled circuits: the flat "
    "tape of pair records, their values and the gradient buffers of the second circuit.",
    ext::fields(engine::couple_context_fields(),
                {ext::field<&FlatOTDContext::metric>("metric", &ground_metric_type),
                 ext::field<&FlatOTDContext::g0>("g0", &compiled_circuit_type),
                 ext::field<&FlatOTDContext::g1>("g1", &compiled_circuit_type),
                 core::recorded_pairs_field<&FlatOTDContext::flat_pair_to_tape, &FlatOTDContext::etape,
                                            record_key>("flat_pair_to_tape"),
                 core::tape_field<&FlatOTDContext::etape, pickled, core::record_from_dict<OTDEntry>>("etape"),
                 ext::member<&FlatOTDContext::recorded>(),
                 ext::field<&FlatOTDContext::tape_vals>("tape_vals"),
                 ext::field<&FlatOTDContext::cat1>("cat1"),
                 ext::field<&FlatOTDContext::sum1>("sum1")}),
    {0xfa91803, 0xbc6ce2, 0x8f1d31d},
};

// ---- entry points ----------------------------------------------------------------------------

// solve(ctx) on a new _FlatOTDContext holding the metric, with this thread's spare tape buffers.
template <class Solve>
auto compiled_query(PyObject* metric, Solve&& solve) {
    return pairwise::compiled_query<FlatOTDContext, &FlatOTDContext::etape, &FlatOTDContext::flat_pair_to_tape,
                                    &FlatOTDContext::tape_vals>([&](FlatOTDContext* c) {
        ext::replace_field(c->metric, Py_NewRef(metric));
        return solve(c);
    });
}

const char* const param_names[] = {"circuit1", "circuit2", "metric_p", "scale_factor", "metric"};

struct Query {
    PyObject* circuit1;  // borrowed from the call's arguments
    PyObject* circuit2;
    Ref metric;
};

// Parses the arguments and checks the operand kinds, then settles the metric. Circuit is
// imported before the kinds are looked at, so a missing morvo.circuit fails the query on both
// paths.
Query parse_query(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ext::Signature sig{func, param_names, 2};
    const auto a = sig.parse(args, nargs, kwnames);
    const MetricArgs metric = metric_args(a[2], a[3], a[4]);
    circuit_class();
    pairwise::check_pair_types(a[0], a[1]);
    return {a[0], a[1], metric.choose(classes)};
}

PyObject* otd_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ext::guarded(ext::kNoObject, [&] {
        const Query q = parse_query("otd_distance", args, nargs, kwnames);
        const double value = pairwise::on_path(
            q.circuit1, q.circuit2,
            [&] {
                return flat_value(q.metric.get(), q.circuit1, q.circuit2);
            },
            [&](PyObject* r1, PyObject* r2) { return object_value(r1, r2, q.metric.get()); });
        return check(PyFloat_FromDouble(value));
    });
}

PyObject* otd_distance_and_grad(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ext::guarded(ext::kNoObject, [&] {
        const Query q = parse_query("otd_distance_and_grad", args, nargs, kwnames);
        return pairwise::on_path(
            q.circuit1, q.circuit2,
            [&] {
                return compiled_query(q.metric.get(),
                                      [&](FlatOTDContext* c) { return solve_with_grad(c, q.circuit1, q.circuit2); });
            },
            [&](PyObject* r1, PyObject* r2) { return object_value_and_grad(r1, r2, q.metric.get()); });
    });
}

// ---- module ----------------------------------------------------------------------------------

#define OTD_ARGS "(circuit1, circuit2, double metric_p=1.0, double scale_factor=1.0, metric=None)"
#define OTD_OPERANDS                                                                             \
    "circuit1 and circuit2 are both Circuit or CircuitNode objects (object graph) or both\n"     \
    "CompiledCircuit objects (compiled path), structurally compatible: matching scopes and\n"    \
    "decompositions. metric is a GroundMetric; when it is None, PNormMetric(metric_p,\n"         \
    "scale_factor) prices the leaf pairs.\n"

PyMethodDef module_methods[] = {
    {"otd_distance", ext::fastcall(otd_distance),
     METH_FASTCALL | METH_KEYWORDS,
     "otd_distance" OTD_ARGS " -> double\n"
     R"(The circuit transport objective W_p^p between the two circuits (its p-th root is the
circuit transport distance).)" "\n\n" OTD_OPERANDS},
    {"otd_distance_and_grad",
     ext::fastcall(otd_distance_and_grad),
     METH_FASTCALL | METH_KEYWORDS,
     "otd_distance_and_grad" OTD_ARGS " -> tuple\n"
     R"(The transport objective and a subgradient with respect to the second circuit, as
(value, GradBundle).)" "\n\n" OTD_OPERANDS "\n"
     R"(The bundle's sum_grads hold, per sum node of circuit2, the column duals of its weights
and its cat_grads, per input node of circuit2, the derivative of the northwest plans'
cost with respect to its state probabilities. On compiled circuits every sum and input
node of circuit2 has an array (zeros where the value does not reach); on the object
graph the nodes the recursion reached.)" "\n"},
    {nullptr, nullptr, 0, nullptr}};

// Readies the five classes on the engine's bases, each table starting with its base's.
void ready_classes(PyObject* module) {
    pairwise::import_tape_entry();
    pairwise::import_couple_context();
    context_table.couple_value = ext::op<pairwise::pair_entry<-1, OTDContext, couple_value>>;
    context_table._leaf = ext::op<pairwise::pair_entry<KIND_INPUT, OTDContext, _leaf>>;
    context_table._sum_sum = ext::op<pairwise::pair_entry<KIND_SUM, OTDContext, _sum_sum>>;
    context_table._prod_prod = ext::op<pairwise::pair_entry<KIND_PRODUCT, OTDContext, _prod_prod>>;
    flat_table._reset_flat = ext::op<_reset_flat>;
    flat_table._record_pair = [](FlatOTDContext* self, size_t i, size_t j) {
        return ext::guarded(size_t{0}, [&] { return _record_pair(self, i, j); });
    };
    flat_table._solve_flat = ext::op<_solve_flat>;
    flat_table.solve_value = ext::op<solve_value>;
    flat_table.solve_with_grad = ext::op<solve_with_grad>;
    flat_table._grads_for = ext::op<_grads_for>;
    pairwise::ready_entry<OTDLeaf, leaf_backward>(module, leaf_spec, leaf_table);
    pairwise::ready_entry<OTDSumSum, sum_backward>(module, sum_spec, sum_table);
    pairwise::ready_entry<OTDProdProd, prod_backward>(module, prod_spec, prod_table);
    pairwise::ready_context<OTDContext>(module, context_spec, context_table);
    pairwise::ready_context<FlatOTDContext>(module, flat_spec, flat_table);
}

// The variables first, then the functions, each in this order.
void bind_natives() {
    pairwise::bind_no_tape_idx();
    ext::import_variable<double>("morvo.solvers.northwest", "PROB_EPS", PROB_EPS, northwest::kProbEpsType);
    pairwise::bind_matchers();
    pairwise::bind_transport_solvers(solvers.nw_plan, solvers.nw_backward_marginals, solvers.transport_with_duals);
}

void exec_module(PyObject* module) {
    ext::load_numpy();
    pairwise::load_module(module, kWording, IMPORT_RESULTS, ready_classes, bind_natives,
                          pairwise::NP_AND_TEST_DICT);
}

constexpr const char* kModuleDoc =
    R"(Circuit transport distance between two structurally compatible circuits.

The value is the additive W_p^p objective of a recursion over node pairs; its p-th root is
the distance. Leaf pairs are coupled by the northwest-corner plan on the integer line of
states, sum pairs by a transportation problem between their weights (solved by a network
simplex) whose duals give the weights' subgradient, product pairs through their children
matched by scope. Gradients are returned for the second circuit only.)";

}  // namespace

MORVO_MODULE(otd, "morvo.queries.otd", kModuleDoc, module_methods, exec_module)

}  // namespace morvo::otd
