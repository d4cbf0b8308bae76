// The pair recursion of the cross term: couple_value dispatches a node pair by the two kinds to
// one of six pair functions, memoises its value and, while recording, leaves one tape entry per
// pair (children before parents, the root pair last).
#include "morvo/queries/xotd/internal.hpp"

#include <algorithm>
#include <cmath>

namespace morvo::xotd {

using ext::check;
using ext::PythonError;
using ext::raise;
using ext::Ref;

namespace {

// The kind of a node in a pair: a kind outside sum, product and input makes the pair one the
// recursion does not handle.
int pair_kind(PyObject* node, const char* not_handled) {
    const int kind = as_node(node)->kind;
    if (kind != KIND_SUM && kind != KIND_PRODUCT && kind != KIND_INPUT)
        raise(PyExc_NotImplementedError, "%s", not_handled);
    return kind_of(node, "unsupported node type: ");
}

constexpr const char* kNotImplemented = "XOTD coupling not implemented for this pair";

// A new tape entry of class E for the pair, its base fields set; appended by `append`.
template <class E>
E* new_entry(Ref& holder, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    holder = ext::Class<E>::make();
    E* e = holder.as<E>();
    e->side_P = side_P;
    e->side_Q = side_Q;
    ext::replace_field(e->P, Py_NewRef(P));
    ext::replace_field(e->Q, Py_NewRef(Q));
    return e;
}

void append(XOTDContext* self, const Ref& entry, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    _xotd_append_tape(self, entry.get(), P, Q, side_P, side_Q);
}

Ref node_list(const std::vector<Ref>& nodes) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(nodes.size()))));
    for (size_t i = 0; i < nodes.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(nodes[i].get()));
    return list;
}

// A new flat record for the pair, its kind, sides and node indices set.
XOTDRecord& new_record(XOTDContext* self, int kind, PyObject* P, PyObject* Q, int side_P,
                       int side_Q, int idx_P, int idx_Q) {
    XOTDRecord& r = self->records[_frec_append(self, P, Q, side_P, side_Q)];
    r.kind = kind;
    r.side_P = side_P;
    r.side_Q = side_Q;
    r.idx_P = idx_P;
    r.idx_Q = idx_Q;
    return r;
}

// The flat indices of `nodes`, appended to the records' int pool.
Span flat_children(XOTDContext* self, const std::vector<Ref>& nodes, int side) {
    std::vector<int>& pool = self->record_pools.ints;
    const Span s{pool.size(), nodes.size()};
    for (const Ref& node : nodes) pool.push_back(flat_node(self, node.get(), side));
    return s;
}

std::vector<double> weights_of(PyObject* sum_node, size_t n) {
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = weight_at(sum_node, i);
    return w;
}

}  // namespace

std::vector<Ref> children_of(PyObject* node) {
    const size_t n = n_children(node);
    std::vector<Ref> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(child_at(node, i));
    return out;
}

void sum_transport(const std::vector<double>& V, const std::vector<double>& wP,
                   const std::vector<double>& wQ, std::vector<double>& plan, std::vector<double>& u,
                   std::vector<double>& v) {
    const size_t nP = wP.size(), nQ = wQ.size();
    if (nP == 0 || nQ == 0) {  // no child pair: nothing to move
        plan.assign(nP * nQ, 0.0);
        u.assign(nP, 0.0);
        v.assign(nQ, 0.0);
        return;
    }
    std::vector<double> C(V.size());
    for (size_t k = 0; k < V.size(); ++k) C[k] = -V[k];
    if (transport_with_duals(C, wP, wQ, nP, nQ, plan, u, v) == -1) {
        ext::throw_if_error();
        raise(PyExc_RuntimeError, "transport_with_duals failed");
    }
    if (plan.size() != nP * nQ || u.size() != nP || v.size() != nQ)
        raise(PyExc_RuntimeError, "transport_with_duals returned outputs of the wrong size");
}

size_t best_child(const std::vector<double>& G, const std::vector<double>& dR, double d_other) {
    double best = -1e300;
    size_t best_idx = 0;
    for (size_t i = 0; i < G.size(); ++i) {
        const double score = G[i] - d_other * dR[i];
        if (score > best) {
            best = score;
            best_idx = i;
        }
    }
    return best_idx;
}

[[noreturn]] void raise_unmatched() {
    raise(PyExc_ValueError,
          "XOTD coupling: the children of two product nodes could not be matched (pair values "
          "that are not finite)");
}

// The assignment of Q's children to P's. Non-finite pair values are refused before the solver
// sees them (it would report them as unraisable and hand back a partial matching).
void match_children(const std::vector<double>& cost, size_t nP, size_t nQ, std::vector<int>& row_ind,
                    std::vector<int>& col_ind) {
    if (!std::all_of(cost.begin(), cost.end(), [](double c) { return std::isfinite(c); }))
        raise_unmatched();
    assignment_min(cost, nP, nQ, row_ind, col_ind);
    bool complete = row_ind.size() == nQ && col_ind.size() == nQ;
    for (size_t k = 0; complete && k < nQ; ++k)
        complete = row_ind[k] >= 0 && static_cast<size_t>(row_ind[k]) < nP && col_ind[k] >= 0 &&
                   static_cast<size_t>(col_ind[k]) < nQ;
    if (!complete) raise_unmatched();
}

// ---- pair functions --------------------------------------------------------------------------

double _leaf(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._leaf", __FILE__, __LINE__);
    const LeafInfo* LP = _get_leaf(self, P, side_P);
    const LeafInfo* LQ = _get_leaf(self, Q, side_Q);
    const double value = nw_run(LP->pmf, LQ->pmf, *LP->D, *LQ->D, LP->K, LQ->K, self->nw_rows,
                                self->nw_cols, self->nw_vals, self->nw_modes);
    ext::throw_if_error();
    if (!self->recording) return value;
    if (self->flat_mode) {
        const int iP = flat_leaf(self, P, side_P, LP->K), iQ = flat_leaf(self, Q, side_Q, LQ->K);
        XOTDRecord& r = new_record(self, xotd::REC_LEAF, P, Q, side_P, side_Q, iP, iQ);
        r.n = LP->K;
        r.m = LQ->K;
        RecordPools& pools = self->record_pools;
        r.rows = pools.add(self->nw_rows);
        r.cols = pools.add(self->nw_cols);
        r.modes = pools.add(self->nw_modes);
        r.vals = pools.add(self->nw_vals);
        return value;
    }
    Ref holder;
    XOTDLeaf* e = new_entry<XOTDLeaf>(holder, P, Q, side_P, side_Q);
    e->n = LP->K;
    e->m = LQ->K;
    e->p_scope = LP->var;
    e->q_scope = LQ->var;
    e->rows = self->nw_rows;
    e->cols = self->nw_cols;
    e->vals = self->nw_vals;
    e->modes = self->nw_modes;
    append(self, holder, P, Q, side_P, side_Q);
    return value;
}

double _sum_sum(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._sum_sum", __FILE__, __LINE__);
    const std::vector<Ref> pc = children_of(P), qc = children_of(Q);
    const size_t nP = pc.size(), nQ = qc.size();
    std::vector<double> V(nP * nQ);
    std::vector<size_t> child_idx(self->recording ? nP * nQ : 0);
    for (size_t i = 0; i < nP; ++i)
        for (size_t j = 0; j < nQ; ++j) {
            V[i * nQ + j] = couple_value(self, pc[i].get(), qc[j].get(), side_P, side_Q);
            if (self->recording)
                child_idx[i * nQ + j] = _tape_index(self, pc[i].get(), qc[j].get(), side_P, side_Q);
        }
    const std::vector<double> wP = weights_of(P, nP), wQ = weights_of(Q, nQ);
    std::vector<double> plan, u, v;
    sum_transport(V, wP, wQ, plan, u, v);
    double value = 0.0;
    for (size_t k = 0; k < plan.size(); ++k)
        if (plan[k] > 0.0) value += plan[k] * V[k];
    if (!self->recording) return value;
    if (self->flat_mode) {
        const int iP = flat_sum(self, P, side_P, nP), iQ = flat_sum(self, Q, side_Q, nQ);
        XOTDRecord& r = new_record(self, xotd::REC_SUM_SUM, P, Q, side_P, side_Q, iP, iQ);
        r.n = nP;
        r.m = nQ;
        RecordPools& pools = self->record_pools;
        r.w = pools.add(plan);
        r.pi = pools.add(u);
        r.rho = pools.add(v);
        r.child_idx = pools.add(child_idx);
        return value;
    }
    Ref holder;
    XOTDSumSum* e = new_entry<XOTDSumSum>(holder, P, Q, side_P, side_Q);
    e->n = nP;
    e->m = nQ;
    e->w = std::move(plan);
    e->pi = std::move(u);
    e->rho = std::move(v);
    e->child_idx = std::move(child_idx);
    append(self, holder, P, Q, side_P, side_Q);
    return value;
}

double _prod_prod(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._prod_prod", __FILE__, __LINE__);
    const std::vector<Ref> pc = children_of(P), qc = children_of(Q);
    const size_t nP = pc.size(), nQ = qc.size();
    if (nP < nQ) raise(PyExc_ValueError, "XOTD coupling: the first product node has fewer children");
    std::vector<double> dQ(nQ), dP(nP);
    for (size_t j = 0; j < nQ; ++j) dQ[j] = d_lookup(self, side_Q, qc[j].get());
    for (size_t i = 0; i < nP; ++i) dP[i] = d_lookup(self, side_P, pc[i].get());
    std::vector<double> G(nP * nQ), cost(nP * nQ);
    std::vector<size_t> child_idx(self->recording ? nP * nQ : 0);
    double base = 0.0;
    for (size_t i = 0; i < nP; ++i)
        for (size_t j = 0; j < nQ; ++j) {
            const double g = couple_value(self, pc[i].get(), qc[j].get(), side_P, side_Q);
            const double t = dQ[j] * dP[i];
            G[i * nQ + j] = g - t;
            cost[i * nQ + j] = t - g;
            base += t;
            if (self->recording)
                child_idx[i * nQ + j] = _tape_index(self, pc[i].get(), qc[j].get(), side_P, side_Q);
        }
    std::vector<int> row_ind, col_ind;
    match_children(cost, nP, nQ, row_ind, col_ind);
    double value = base;
    for (size_t k = 0; k < row_ind.size(); ++k)
        value += G[static_cast<size_t>(row_ind[k]) * nQ + static_cast<size_t>(col_ind[k])];
    if (!self->recording) return value;
    if (self->flat_mode) {
        const Span p_children = flat_children(self, pc, side_P);
        const Span q_children = flat_children(self, qc, side_Q);
        const int iP = flat_node(self, P, side_P), iQ = flat_node(self, Q, side_Q);
        XOTDRecord& r = new_record(self, xotd::REC_PROD_PROD, P, Q, side_P, side_Q, iP, iQ);
        RecordPools& pools = self->record_pools;
        r.n = nP;
        r.m = nQ;
        r.d_p = pools.add(dP);
        r.d_q = pools.add(dQ);
        r.p_children = p_children;
        r.q_children = q_children;
        r.row_ind = pools.add(row_ind);
        r.col_ind = pools.add(col_ind);
        r.child_idx = pools.add(child_idx);
        return value;
    }
    Ref holder;
    XOTDProdProd* e = new_entry<XOTDProdProd>(holder, P, Q, side_P, side_Q);
    e->n = nP;
    e->m = nQ;
    e->d_p = std::move(dP);
    e->d_q = std::move(dQ);
    e->row_ind = std::move(row_ind);
    e->col_ind = std::move(col_ind);
    e->child_idx = std::move(child_idx);
    ext::replace_field(e->p_children, node_list(pc).release());
    ext::replace_field(e->q_children, node_list(qc).release());
    append(self, holder, P, Q, side_P, side_Q);
    return value;
}

namespace {

// A sum node's children against one other node: their values, weights and tape indices.
struct SumBranch {
    std::vector<double> V, theta;
    std::vector<size_t> child_idx;
    double value = 0.0;
};

SumBranch sum_branch(XOTDContext* self, PyObject* S, PyObject* O, int side_S, int side_O) {
    const std::vector<Ref> sc = children_of(S);
    SumBranch b;
    b.V.resize(sc.size());
    b.theta.resize(sc.size());
    b.child_idx.resize(self->recording ? sc.size() : 0);
    for (size_t i = 0; i < sc.size(); ++i) {
        b.V[i] = couple_value(self, sc[i].get(), O, side_S, side_O);
        b.theta[i] = weight_at(S, i);
        b.value += b.V[i] * b.theta[i];
        if (self->recording) b.child_idx[i] = _tape_index(self, sc[i].get(), O, side_S, side_O);
    }
    return b;
}

// A product node's children against one other node of expected distance d_other: the best
// child coupled with it, the others independent of it.
struct ProductBranch {
    std::vector<Ref> children;
    std::vector<double> dR;
    std::vector<size_t> child_idx;
    size_t best_idx = 0;
    double value = 0.0;
};

ProductBranch product_branch(XOTDContext* self, PyObject* R, PyObject* O, int side_R, int side_O,
                             double d_other) {
    ProductBranch b;
    b.children = children_of(R);
    const std::vector<Ref>& rc = b.children;
    require_children(R, rc.size());
    std::vector<double> G(rc.size());
    b.dR.resize(rc.size());
    b.child_idx.resize(self->recording ? rc.size() : 0);
    for (size_t i = 0; i < rc.size(); ++i) {
        G[i] = couple_value(self, rc[i].get(), O, side_R, side_O);
        b.dR[i] = d_lookup(self, side_R, rc[i].get());
        if (self->recording) b.child_idx[i] = _tape_index(self, rc[i].get(), O, side_R, side_O);
    }
    b.best_idx = best_child(G, b.dR, d_other);
    b.value = G[b.best_idx];
    for (size_t i = 0; i < rc.size(); ++i)
        if (i != b.best_idx) b.value += d_other * b.dR[i];
    return b;
}

}  // namespace

double _sum_other(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._sum_other", __FILE__, __LINE__);
    SumBranch b = sum_branch(self, P, Q, side_P, side_Q);
    if (!self->recording) return b.value;
    if (self->flat_mode) {
        const int iP = flat_sum(self, P, side_P, b.V.size()), iQ = flat_node(self, Q, side_Q);
        XOTDRecord& r = new_record(self, xotd::REC_SUM_OTHER, P, Q, side_P, side_Q, iP, iQ);
        RecordPools& pools = self->record_pools;
        r.n = b.V.size();
        r.V = pools.add(b.V);
        r.theta = pools.add(b.theta);
        r.child_idx = pools.add(b.child_idx);
        return b.value;
    }
    Ref holder;
    XOTDSumOther* e = new_entry<XOTDSumOther>(holder, P, Q, side_P, side_Q);
    e->nc = b.V.size();
    e->theta = std::move(b.theta);
    e->V = std::move(b.V);
    e->child_idx = std::move(b.child_idx);
    append(self, holder, P, Q, side_P, side_Q);
    return b.value;
}

double _prod_other(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._prod_other", __FILE__, __LINE__);
    require_children(P, n_children(P));
    const double dO = d_lookup(self, side_Q, Q);
    ProductBranch b = product_branch(self, P, Q, side_P, side_Q, dO);
    if (!self->recording) return b.value;
    if (self->flat_mode) {
        const Span p_children = flat_children(self, b.children, side_P);
        const int iP = flat_node(self, P, side_P), iQ = flat_node(self, Q, side_Q);
        XOTDRecord& r = new_record(self, xotd::REC_PROD_OTHER, P, Q, side_P, side_Q, iP, iQ);
        RecordPools& pools = self->record_pools;
        r.n = b.dR.size();
        r.d_p = pools.add(b.dR);
        r.d_other = dO;
        r.best_idx = b.best_idx;
        r.child_idx = pools.add(b.child_idx);
        r.p_children = p_children;
        return b.value;
    }
    Ref holder;
    XOTDProdOther* e = new_entry<XOTDProdOther>(holder, P, Q, side_P, side_Q);
    e->nc = b.dR.size();
    e->d_p = std::move(b.dR);
    e->d_q = dO;
    e->best_idx = b.best_idx;
    e->child_idx = std::move(b.child_idx);
    append(self, holder, P, Q, side_P, side_Q);
    return b.value;
}

double _max_sum_prod(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._max_sum_prod", __FILE__, __LINE__);
    require_children(Q, n_children(Q));
    SumBranch so = sum_branch(self, P, Q, side_P, side_Q);
    const double dS = d_lookup(self, side_P, P);
    ProductBranch po = product_branch(self, Q, P, side_Q, side_P, dS);
    const int max_winner = so.value >= po.value ? 0 : 1;
    const double value = max_winner == 0 ? so.value : po.value;
    if (!self->recording) return value;
    if (self->flat_mode) {
        const Span po_children = flat_children(self, po.children, side_Q);
        const int iP = flat_sum(self, P, side_P, so.V.size()), iQ = flat_node(self, Q, side_Q);
        XOTDRecord& r = new_record(self, xotd::REC_MAX_SUM_PROD, P, Q, side_P, side_Q, iP, iQ);
        RecordPools& pools = self->record_pools;
        r.n = so.V.size();
        r.m = po.dR.size();
        r.max_winner = max_winner;
        r.theta = pools.add(so.theta);
        r.V = pools.add(so.V);
        r.child_idx = pools.add(so.child_idx);
        r.po_d_p = pools.add(po.dR);
        r.d_other = dS;
        r.best_idx = po.best_idx;
        r.po_child_idx = pools.add(po.child_idx);
        r.po_children = po_children;
        return value;
    }
    Ref holder;
    XOTDMaxSumProd* e = new_entry<XOTDMaxSumProd>(holder, P, Q, side_P, side_Q);
    e->max_winner = max_winner;
    ext::replace_field(e->sum_node, Py_NewRef(P));
    e->sum_side = side_P;
    e->so_nc = so.V.size();
    e->so_theta = std::move(so.theta);
    e->so_V = std::move(so.V);
    e->so_child_idx = std::move(so.child_idx);
    ext::replace_field(e->prod_node, Py_NewRef(Q));
    e->prod_side = side_Q;
    e->po_nc = po.dR.size();
    e->po_d_p = std::move(po.dR);
    e->po_d_q = dS;
    e->po_best_idx = po.best_idx;
    e->po_child_idx = std::move(po.child_idx);
    append(self, holder, P, Q, side_P, side_Q);
    return value;
}

// ---- dispatch --------------------------------------------------------------------------------

double couple_value(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext.couple_value", __FILE__, __LINE__);
    const uint64_t key = _pair_key(self, P, Q, side_P, side_Q);
    PyObject* node0 = side_P == 0 ? P : Q;
    PyObject* node1 = side_P == 0 ? Q : P;
    if (auto found = self->value_memo.find(key); found != self->value_memo.end()) {
        // Another node of one circuit under the same id would be served this pair's value.
        for (auto [stored, node] : {std::pair{found->second.P, node0}, std::pair{found->second.Q, node1}})
            if (stored != node)
                raise(PyExc_ValueError, "node id %zu is used by more than one node", id_of(node));
        return found->second.value;
    }
    ext::RecursionGuard depth(" while coupling two circuits");
    const int kP = pair_kind(P, kNotImplemented), kQ = pair_kind(Q, kNotImplemented);
    double value;
    if (kP == KIND_INPUT && kQ == KIND_INPUT)
        value = _leaf(self, P, Q, side_P, side_Q);
    else if (kP == KIND_SUM && kQ == KIND_SUM)
        value = _sum_sum(self, P, Q, side_P, side_Q);
    else if (kP == KIND_PRODUCT && kQ == KIND_PRODUCT)
        value = n_children(P) < n_children(Q) ? _prod_prod(self, Q, P, side_Q, side_P)
                                              : _prod_prod(self, P, Q, side_P, side_Q);
    else if (kP == KIND_PRODUCT && kQ == KIND_SUM)
        value = _max_sum_prod(self, Q, P, side_Q, side_P);
    else if (kP == KIND_SUM && kQ == KIND_PRODUCT)
        value = _max_sum_prod(self, P, Q, side_P, side_Q);
    else if (kP == KIND_SUM)  // against an input node
        value = _sum_other(self, P, Q, side_P, side_Q);
    else if (kQ == KIND_SUM)
        value = _sum_other(self, Q, P, side_Q, side_P);
    else if (kQ == KIND_PRODUCT)  // an input node against a product node
        value = _prod_other(self, Q, P, side_Q, side_P);
    else
        value = _prod_other(self, P, Q, side_P, side_Q);
    self->value_memo[key] = {value, node0, node1};
    return value;
}

double solve(XOTDContext* self, PyObject* P, PyObject* Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext.solve", __FILE__, __LINE__);
    reset_xotd(self);
    _ed_node(self, P, 0, &self->ed0, Py_None);
    const Ref order = Ref::borrow(self->ed_order);
    _ed_node(self, Q, 1, &self->ed1, order.get());
    _reserve_memo(self);
    return couple_value(self, P, Q, 0, 1);
}

}  // namespace morvo::xotd
