// The pair recursion of the cross term: couple_value dispatches a node pair by the two kinds to
// one of six pair functions, memoises its value and, while recording, leaves one tape entry per
// pair (children before parents, the root pair last).
#include "morvo/queries/xotd/internal.hpp"

#include <algorithm>
#include <cmath>

namespace morvo::xotd {

namespace {

// The kind of a node in a pair: a kind outside sum, product and input makes the pair one the
// recursion does not handle (NotImplementedError, where pairwise::pair_kind answers -1).
int handled_kind(PyObject* node, const char* not_handled) {
    const int kind = as_node(node)->kind;
    if (kind != KIND_SUM && kind != KIND_PRODUCT && kind != KIND_INPUT)
        raise(PyExc_NotImplementedError, "%s", not_handled);
    return kind_of(node, "unsupported node type: ");
}

constexpr const char* kNotImplemented = "XOTD coupling not implemented for this pair";

// The pair's step, once its value is known: on the compiled path flat(keep) checks the pair's
// nodes against the compiled arrays and, while recording (keep), writes its flat record; on the
// object graph, while recording, a new entry of class Entry on the cross term's tape (fill(entry)
// sets its own fields) is appended for the pair with its sides.
template <class Entry, class Flat, class Fill>
void record_step(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q, Flat&& flat,
                 Fill&& fill) {
    if (self->flat_mode) return flat(bool{self->recording});
    if (!self->recording) return;
    const Ref e = pairwise::new_entry<Entry>(self, P, Q, side_P, side_Q);
    fill(*e.as<Entry>());
    _xotd_append_tape(self, e.get(), P, Q, side_P, side_Q);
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
    XOTDRecord& r = self->records.records[_frec_append(self, P, Q, side_P, side_Q)];
    r.kind = static_cast<uint8_t>(kind);
    r.side_P = static_cast<uint8_t>(side_P);
    r.side_Q = static_cast<uint8_t>(side_Q);
    r.idx_P = idx_P;
    r.idx_Q = idx_Q;
    return r;
}

// The flat indices of `nodes`.
std::vector<int> flat_children(XOTDContext* self, const std::vector<Ref>& nodes, int side) {
    std::vector<int> out;
    out.reserve(nodes.size());
    for (const Ref& node : nodes) out.push_back(flat_node(self, node.get(), side));
    return out;
}

// Offset of the arrays, one after the other, in their pool.
template <class T, class... More>
size_t put_all(core::Pools<int, double, size_t>& pools, const std::vector<T>& first, const More&... more) {
    const size_t off = pools.put(first.data(), first.size());
    (pools.put(more.data(), more.size()), ...);
    return off;
}

uint32_t u32(size_t n) { return static_cast<uint32_t>(n); }

// Starts loading the slot of the flat memo where the lookup of a child pair will begin, one
// pair ahead: child pairs are scattered over the memo, and most miss the cache.
void prefetch_pair(const XOTDContext* self, PyObject* P, PyObject* Q, int side_P) {
    if (!self->flat_mode || !self->recording) return;
    uint64_t key;
    if (engine::pair_key(side_P == 0 ? id_of(P) : id_of(Q), side_P == 0 ? id_of(Q) : id_of(P), key))
        self->flat_pairs.prefetch(key);
}

// The child pair after (i, j) in the row-major walk of an nP x nQ product, prefetched.
void prefetch_next(const XOTDContext* self, const std::vector<Ref>& pc, const std::vector<Ref>& qc,
                   size_t i, size_t j, int side_P) {
    if (++j == qc.size()) {
        j = 0;
        ++i;
    }
    if (i < pc.size() && j < qc.size()) prefetch_pair(self, pc[i].get(), qc[j].get(), side_P);
}

// On the compiled path a pair's record keeps the child records it reads, not all of them: the
// pair functions look up those alone once the choice is made.
bool all_child_records(const XOTDContext* self) { return self->recording && !self->flat_mode; }

// couple_value of the pairs (child i of P, child j of Q) of a two-sided rule. On the compiled
// path a pair met again costs one look into the memo: the children are checked against the
// compiled arrays once for all their pairs.
class ChildPairs {
public:
    ChildPairs(XOTDContext* self, const std::vector<Ref>& pc, const std::vector<Ref>& qc, int side_P, int side_Q)
        : self_(self), pc_(pc), qc_(qc), side_P_(side_P), side_Q_(side_Q),
          ip_(checked_flat_indices(self, pc, side_P)), iq_(checked_flat_indices(self, qc, side_Q)) {}

    double operator()(size_t i, size_t j) const {
        double value;
        if (!ip_.empty() && ip_[i] >= 0 && iq_[j] >= 0) {
            const bool first = side_P_ == 0;
            const int i0 = first ? ip_[i] : iq_[j], i1 = first ? iq_[j] : ip_[i];
            if (self_->recording ? known_flat_value(self_, (first ? pc_[i] : qc_[j]).get(),
                                                    (first ? qc_[j] : pc_[i]).get(), i0, i1, value)
                                 : self_->flat_values.find(static_cast<size_t>(i0), static_cast<size_t>(i1), value))
                return value;
        }
        return couple_value(self_, pc_[i].get(), qc_[j].get(), side_P_, side_Q_);
    }

private:
    XOTDContext* self_;
    const std::vector<Ref>& pc_;
    const std::vector<Ref>& qc_;
    int side_P_, side_Q_;
    std::vector<int> ip_, iq_;
};

// The compiled path's record of a sum pair: the duals, and of the plan (nP x nQ, row-major) the
// entries that are not zero with their child pairs' records; zeros would move no adjoint.
void record_plan(XOTDContext* self, XOTDRecord& r, const std::vector<Ref>& pc, const std::vector<Ref>& qc,
                 const std::vector<double>& plan, const std::vector<double>& u, const std::vector<double>& v,
                 int side_P, int side_Q) {
    core::Pools<int, double, size_t>& pools = self->records.pools;
    r.reals = put_all(pools, u, v);
    r.sizes = pools.pool<size_t>().size();
    const size_t nQ = qc.size();
    for (size_t k = 0; k < plan.size(); ++k) {
        if (plan[k] == 0.0) continue;
        const size_t child = _tape_index(self, pc[k / nQ].get(), qc[k % nQ].get(), side_P, side_Q);
        pools.put(&plan[k], 1);
        pools.put(&child, 1);
        ++r.nonzeros;
    }
}


}  // namespace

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
void assign_children(const std::vector<double>& cost, size_t nP, size_t nQ, std::vector<int>& row_ind,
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
    LeafInfo* LP = _get_leaf(self, P, side_P);
    LeafInfo* LQ = _get_leaf(self, Q, side_Q);
    const double value = nw_run(LP->pmf, LQ->pmf, *LP->D, *LQ->D, LP->K, LQ->K, self->nw_rows,
                                self->nw_cols, self->nw_vals, self->nw_modes);
    ext::throw_if_error();
    record_step<XOTDLeaf>(
        self, P, Q, side_P, side_Q,
        [&](bool keep) {
            const int iP = flat_leaf(self, P, side_P, *LP), iQ = flat_leaf(self, Q, side_Q, *LQ);
            if (!keep) return;
            XOTDRecord& r = new_record(self, PAIR_LEAF, P, Q, side_P, side_Q, iP, iQ);
            r.n = u32(LP->K);
            r.m = u32(LQ->K);
        },
        [&](XOTDLeaf& e) {
            e.n = LP->K;
            e.m = LQ->K;
            e.p_scope = LP->var;
            e.q_scope = LQ->var;
            e.rows = self->nw_rows;
            e.cols = self->nw_cols;
            e.vals = self->nw_vals;
            e.modes = self->nw_modes;
        });
    return value;
}

double _sum_sum(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._sum_sum", __FILE__, __LINE__);
    const std::vector<Ref> pc = children_of(node_classes, P), qc = children_of(node_classes, Q);
    const size_t nP = pc.size(), nQ = qc.size();
    std::vector<double> V(nP * nQ);
    std::vector<size_t> child_idx(all_child_records(self) ? nP * nQ : 0);
    const ChildPairs couple(self, pc, qc, side_P, side_Q);
    for (size_t i = 0; i < nP; ++i)
        for (size_t j = 0; j < nQ; ++j) {
            prefetch_next(self, pc, qc, i, j, side_P);
            V[i * nQ + j] = couple(i, j);
            if (all_child_records(self))
                child_idx[i * nQ + j] = _tape_index(self, pc[i].get(), qc[j].get(), side_P, side_Q);
        }
    const std::vector<double> wP = weights_of(P, nP), wQ = weights_of(Q, nQ);
    std::vector<double> plan, u, v;
    sum_transport(V, wP, wQ, plan, u, v);
    double value = 0.0;
    for (size_t k = 0; k < plan.size(); ++k)
        if (plan[k] > 0.0) value += plan[k] * V[k];
    record_step<XOTDSumSum>(
        self, P, Q, side_P, side_Q,
        [&](bool keep) {
            const int iP = flat_sum(self, P, side_P, nP), iQ = flat_sum(self, Q, side_Q, nQ);
            if (!keep) return;
            XOTDRecord& r = new_record(self, PAIR_SUM, P, Q, side_P, side_Q, iP, iQ);
            r.n = u32(nP);
            r.m = u32(nQ);
            record_plan(self, r, pc, qc, plan, u, v, side_P, side_Q);
        },
        [&](XOTDSumSum& e) {
            e.n = nP;
            e.m = nQ;
            e.w.swap(plan);
            e.pi.swap(u);
            e.rho.swap(v);
            e.child_idx.swap(child_idx);
        });
    return value;
}

double _prod_prod(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._prod_prod", __FILE__, __LINE__);
    const std::vector<Ref> pc = children_of(node_classes, P), qc = children_of(node_classes, Q);
    const size_t nP = pc.size(), nQ = qc.size();
    if (nP < nQ) raise(PyExc_ValueError, "XOTD coupling: the first product node has fewer children");
    std::vector<double> dQ(nQ), dP(nP);
    for (size_t j = 0; j < nQ; ++j) dQ[j] = d_lookup(self, side_Q, qc[j].get());
    for (size_t i = 0; i < nP; ++i) dP[i] = d_lookup(self, side_P, pc[i].get());
    std::vector<double> G(nP * nQ), cost(nP * nQ);
    std::vector<size_t> child_idx(all_child_records(self) ? nP * nQ : 0);
    double base = 0.0;
    const ChildPairs couple(self, pc, qc, side_P, side_Q);
    for (size_t i = 0; i < nP; ++i)
        for (size_t j = 0; j < nQ; ++j) {
            prefetch_next(self, pc, qc, i, j, side_P);
            const double g = couple(i, j);
            const double t = dQ[j] * dP[i];
            G[i * nQ + j] = g - t;
            cost[i * nQ + j] = t - g;
            base += t;
            if (all_child_records(self))
                child_idx[i * nQ + j] = _tape_index(self, pc[i].get(), qc[j].get(), side_P, side_Q);
        }
    std::vector<int> row_ind, col_ind;
    assign_children(cost, nP, nQ, row_ind, col_ind);
    double value = base;
    for (size_t k = 0; k < row_ind.size(); ++k)
        value += G[static_cast<size_t>(row_ind[k]) * nQ + static_cast<size_t>(col_ind[k])];
    record_step<XOTDProdProd>(
        self, P, Q, side_P, side_Q,
        [&](bool keep) {
            const std::vector<int> p_children = flat_children(self, pc, side_P);
            const std::vector<int> q_children = flat_children(self, qc, side_Q);
            const int iP = flat_node(self, P, side_P), iQ = flat_node(self, Q, side_Q);
            if (!keep) return;
            std::vector<size_t> matched(nQ);
            for (size_t k = 0; k < nQ; ++k)
                matched[k] = _tape_index(self, pc[static_cast<size_t>(row_ind[k])].get(),
                                         qc[static_cast<size_t>(col_ind[k])].get(), side_P, side_Q);
            XOTDRecord& r = new_record(self, PAIR_PRODUCT, P, Q, side_P, side_Q, iP, iQ);
            r.n = u32(nP);
            r.m = u32(nQ);
            r.reals = put_all(self->records.pools, dP, dQ);
            r.ints = put_all(self->records.pools, row_ind, col_ind, p_children, q_children);
            r.sizes = put_all(self->records.pools, matched);
        },
        [&](XOTDProdProd& e) {
            e.n = nP;
            e.m = nQ;
            e.d_p.swap(dP);
            e.d_q.swap(dQ);
            e.row_ind.swap(row_ind);
            e.col_ind.swap(col_ind);
            e.child_idx.swap(child_idx);
            ext::replace_field(e.p_children, node_list(pc).release());
            ext::replace_field(e.q_children, node_list(qc).release());
        });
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
    const std::vector<Ref> sc = children_of(node_classes, S);
    SumBranch b;
    b.V.resize(sc.size());
    b.theta.resize(sc.size());
    b.child_idx.resize(self->recording ? sc.size() : 0);
    for (size_t i = 0; i < sc.size(); ++i) {
        b.V[i] = couple_value(self, sc[i].get(), O, side_S, side_O);
        b.theta[i] = weight(S, i);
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
    b.children = children_of(node_classes, R);
    const std::vector<Ref>& rc = b.children;
    require_children(R, rc.size());
    std::vector<double> G(rc.size());
    b.dR.resize(rc.size());
    b.child_idx.resize(all_child_records(self) ? rc.size() : 0);
    for (size_t i = 0; i < rc.size(); ++i) {
        G[i] = couple_value(self, rc[i].get(), O, side_R, side_O);
        b.dR[i] = d_lookup(self, side_R, rc[i].get());
        if (all_child_records(self)) b.child_idx[i] = _tape_index(self, rc[i].get(), O, side_R, side_O);
    }
    b.best_idx = best_child(G, b.dR, d_other);
    b.value = G[b.best_idx];
    for (size_t i = 0; i < rc.size(); ++i)
        if (i != b.best_idx) b.value += d_other * b.dR[i];
    return b;
}

// The compiled path's record of a sum node S (side_S, flat index iS) against O: its weights,
// the child pairs' values and their records.
void record_sum_branch(XOTDContext* self, XOTDRecord& r, const SumBranch& b) {
    r.n = u32(b.V.size());
    r.reals = put_all(self->records.pools, b.theta, b.V);
    r.sizes = put_all(self->records.pools, b.child_idx);
}

// The compiled path's record of a product node R (side_R) against O (side_O): the distances, the
// children's flat indices and the record of the chosen child's pair.
void record_product_branch(XOTDContext* self, XOTDRecord& r, const ProductBranch& b,
                           const std::vector<int>& children, PyObject* O, int side_R, int side_O,
                           double d_other) {
    core::Pools<int, double, size_t>& pools = self->records.pools;
    const size_t chosen = _tape_index(self, b.children[b.best_idx].get(), O, side_R, side_O);
    r.best_idx = u32(b.best_idx);
    r.reals = pools.put(&d_other, 1);
    pools.put(b.dR.data(), b.dR.size());
    r.ints = put_all(pools, children);
    r.sizes = pools.put(&chosen, 1);
}

}  // namespace

double _sum_other(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._sum_other", __FILE__, __LINE__);
    SumBranch b = sum_branch(self, P, Q, side_P, side_Q);
    record_step<XOTDSumOther>(
        self, P, Q, side_P, side_Q,
        [&](bool keep) {
            const int iP = flat_sum(self, P, side_P, b.V.size()), iQ = flat_node(self, Q, side_Q);
            if (!keep) return;
            record_sum_branch(self, new_record(self, PAIR_SUM_OTHER, P, Q, side_P, side_Q, iP, iQ), b);
        },
        [&](XOTDSumOther& e) {
            e.nc = b.V.size();
            e.theta.swap(b.theta);
            e.V.swap(b.V);
            e.child_idx.swap(b.child_idx);
        });
    return b.value;
}

double _prod_other(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._prod_other", __FILE__, __LINE__);
    require_children(P, num_children(P));
    const double dO = d_lookup(self, side_Q, Q);
    ProductBranch b = product_branch(self, P, Q, side_P, side_Q, dO);
    record_step<XOTDProdOther>(
        self, P, Q, side_P, side_Q,
        [&](bool keep) {
            const std::vector<int> p_children = flat_children(self, b.children, side_P);
            const int iP = flat_node(self, P, side_P), iQ = flat_node(self, Q, side_Q);
            if (!keep) return;
            XOTDRecord& r = new_record(self, PAIR_PROD_OTHER, P, Q, side_P, side_Q, iP, iQ);
            r.n = u32(b.dR.size());
            record_product_branch(self, r, b, p_children, Q, side_P, side_Q, dO);
        },
        [&](XOTDProdOther& e) {
            e.nc = b.dR.size();
            e.d_p.swap(b.dR);
            e.d_q = dO;
            e.best_idx = b.best_idx;
            e.child_idx.swap(b.child_idx);
        });
    return b.value;
}

double _max_sum_prod(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._max_sum_prod", __FILE__, __LINE__);
    require_children(Q, num_children(Q));
    SumBranch so = sum_branch(self, P, Q, side_P, side_Q);
    const double dS = d_lookup(self, side_P, P);
    ProductBranch po = product_branch(self, Q, P, side_Q, side_P, dS);
    const int max_winner = so.value >= po.value ? 0 : 1;
    const double value = max_winner == 0 ? so.value : po.value;
    record_step<XOTDMaxSumProd>(
        self, P, Q, side_P, side_Q,
        [&](bool keep) {
            const std::vector<int> po_children = flat_children(self, po.children, side_Q);
            const int iP = flat_sum(self, P, side_P, so.V.size()), iQ = flat_node(self, Q, side_Q);
            if (!keep) return;
            XOTDRecord& r = new_record(self, PAIR_MAX_SUM_PROD, P, Q, side_P, side_Q, iP, iQ);
            r.max_winner = static_cast<uint8_t>(max_winner);
            if (max_winner == 0) {
                record_sum_branch(self, r, so);
            } else {
                record_product_branch(self, r, po, po_children, P, side_Q, side_P, dS);
                r.n = u32(so.V.size());
            }
            r.m = u32(po.dR.size());
        },
        [&](XOTDMaxSumProd& e) {
            e.max_winner = max_winner;
            ext::replace_field(e.sum_node, Py_NewRef(P));
            e.sum_side = side_P;
            e.so_nc = so.V.size();
            e.so_theta.swap(so.theta);
            e.so_V.swap(so.V);
            e.so_child_idx.swap(so.child_idx);
            ext::replace_field(e.prod_node, Py_NewRef(Q));
            e.prod_side = side_Q;
            e.po_nc = po.dR.size();
            e.po_d_p.swap(po.dR);
            e.po_d_q = dS;
            e.po_best_idx = po.best_idx;
            e.po_child_idx.swap(po.child_idx);
        });
    return value;
}

// ---- dispatch --------------------------------------------------------------------------------

RuleOrder pair_rule(int kP, int kQ, PyObject* P, PyObject* Q) {
    if (kP == kQ)
        return kP == KIND_INPUT ? RuleOrder{RULE_LEAF, false}
               : kP == KIND_SUM ? RuleOrder{RULE_SUM_SUM, false}
                                : RuleOrder{RULE_PROD_PROD, num_children(P) < num_children(Q)};
    if (kP != KIND_INPUT && kQ != KIND_INPUT) return {RULE_MAX_SUM_PROD, kP == KIND_PRODUCT};
    if (kP == KIND_SUM || kQ == KIND_SUM) return {RULE_SUM_OTHER, kQ == KIND_SUM};
    return {RULE_PROD_OTHER, kQ == KIND_PRODUCT};
}

double couple_value(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext.couple_value", __FILE__, __LINE__);
    const uint64_t key = _pair_key(self, P, Q, side_P, side_Q);
    PyObject* node0 = side_P == 0 ? P : Q;
    PyObject* node1 = side_P == 0 ? Q : P;
    // Recording flat, the records are the memo: their values and flat nodes.
    const bool flat = self->flat_mode && self->recording;
    if (flat) {
        core::PairMap::Hint hint;
        if (const size_t* found = self->flat_pairs.find(key, hint)) {
            check_flat_nodes(self, self->records.records[*found], node0, node1);
            return self->flat_vals[*found];
        }
        self->flat_miss = key;
        self->flat_hint = hint;
    } else if (self->flat_mode) {
        if (double value; find_flat_value(self, node0, node1, value)) return value;
    } else if (auto found = self->value_memo.find(key); found != self->value_memo.end()) {
        // Another node of one circuit under the same id would be served this pair's value.
        for (auto [stored, node] : {std::pair{found->second.P, node0}, std::pair{found->second.Q, node1}})
            if (stored != node)
                raise(PyExc_ValueError, "node id %zu is used by more than one node", id_of(node));
        return found->second.value;
    }
    ext::RecursionGuard depth(" while coupling two circuits");
    const int kP = handled_kind(P, kNotImplemented), kQ = handled_kind(Q, kNotImplemented);
    static double (*const rules[])(XOTDContext*, PyObject*, PyObject*, int, int) = {
        _leaf, _sum_sum, _prod_prod, _sum_other, _prod_other, _max_sum_prod};
    const double value = apply_rule(rules, self, P, Q, side_P, side_Q, kP, kQ);
    if (flat)
        self->flat_vals.back() = value;  // the pair's record is the last one: its children's precede it
    else if (self->flat_mode)
        store_flat_value(self, node0, node1, value);
    else
        self->value_memo[key] = {value, node0, node1};
    return value;
}

double solve(XOTDContext* self, PyObject* P, PyObject* Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext.solve", __FILE__, __LINE__);
    const pairwise::Solving solving(self, reset_xotd);
    _ed_node(self, P, 0, &self->ed0, Py_None);
    const Ref order = Ref::borrow(self->ed_order);
    _ed_node(self, Q, 1, &self->ed1, order.get());
    if (self->recording)
        require_tape_room(self, "xotd_crossterm_and_grad", kEntryBytesPerPair, P, Q);
    else
        require_tape_room(self, "xotd_crossterm", kMemoBytesPerPair, P, Q);
    _reserve_memo(self);
    return couple_value(self, P, Q, 0, 1);
}

}  // namespace morvo::xotd
