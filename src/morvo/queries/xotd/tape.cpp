// The reverse sweep of the cross term on the object graph: the six tape-entry classes with their
// backward rules, the two rules three of them share, and the second pass over the
// expected-distance recursion (_ed_backward). Gradients go to side-1 nodes only.
//
// Entries may come from a pickle: every index and length an entry carries is checked before it
// is used, and a malformed entry is a ValueError.
#include "morvo/queries/xotd/internal.hpp"

namespace morvo::xotd {

namespace {

// ---- helpers ---------------------------------------------------------------------------------

void require(bool ok, const char* what) {
    // Callers go straight on to index with the values they passed here, so a failed check has to
    // leave the calling rule through raise.
    if (!ok) raise(PyExc_ValueError, "malformed XOTD tape entry: %s", what);
}

// Testing n == 0 first avoids a division by zero. Without the limit a wrapped product could match
// a short vector: with a 64-bit size_t, n = m = 2^32 gives 0, the length of an empty one, and the
// length checks built on the product would pass.
size_t product_size(size_t n, size_t m) {
    require(n == 0 || m <= SIZE_MAX / n, "sizes too large");
    return n * m;
}

// The static_cast checks nothing at run time, so the instance test must come before it. The
// backward rules receive the base context type and reach ed_bar and the distances through this
// cast.
XOTDContext* xotd_context(CoupleContext* ctx) {
    ext::require_instance(reinterpret_cast<PyObject*>(ctx), &ext::Class<XOTDContext>::type);
    return static_cast<XOTDContext*>(ctx);
}

using pairwise::push_adjoint;

// The first contribution to a node starts from 0.0 and later ones add up, since one node can take
// part in many pairs. _ed_backward reads the totals afterwards.
void add_ed_bar(XOTDContext* ctx, PyObject* node, double x) { ctx->ed_bar[node] += x; }

// Element i of an entry's child list (None and short lists fail as subscripting does).
Ref list_item(PyObject* list, size_t i) {
    // The generic item lookup checks both type and bounds, which the list macros would not, and it
    // returns a new reference that the returned Ref owns while the caller uses the item.
    Ref index(check(PyLong_FromSize_t(i)));
    return Ref(check(PyObject_GetItem(list, index.get())));
}

}  // namespace

// ---- shared rules ----------------------------------------------------------------------------

// A sum node against another node: pair adjoints to its child pairs, weight gradients from their
// values.
void _bw_sum_other(XOTDContext* ctx, const std::vector<double>& theta, const std::vector<double>& V,
                   const std::vector<size_t>& child_idx, size_t nc, PyObject* node, int side,
                   double adj) {
    // All lengths are checked before the first push, so a malformed entry leaves the adjoints
    // untouched.
    require(theta.size() == nc && V.size() == nc && child_idx.size() == nc,
            "per-child vectors of the wrong length");
    // The pair's value is the sum of theta[i] * V[i], so theta[i] is the derivative for child pair
    // i and V[i] the one for weight i. With adj = 2, theta = {0.25, 0.75} and V = {4, 8}, the
    // child pairs get 0.5 and 1.5 and the weights 8 and 16.
    for (size_t i = 0; i < nc; ++i) push_adjoint(ctx, child_idx[i], adj * theta[i]);
    // The return comes after the pushes because the child pairs need their adjoints even when this
    // sum is not on side 1: the other node of the pair may still collect gradients further down.
    if (side != 1) return;
    const engine::GradRow row = engine::grad_row(ctx, engine::SUM_ROW, 1, node, nc);
    double* const data = row.data();
    for (size_t i = 0; i < nc; ++i) data[i] += adj * V[i];
}

// A product node against another node: the chosen child's pair gets the adjoint; the other
// children's expected distances, and the other node's, enter the independent part.
void _bw_prod_other(XOTDContext* ctx, PyObject* prod_node, PyObject* other,
                    const std::vector<double>& d_p, size_t best_idx,
                    const std::vector<size_t>& child_idx, size_t nc, int prod_side, int other_side,
                    double d_other, double adj) {
    require(d_p.size() == nc && child_idx.size() == nc, "per-child vectors of the wrong length");
    // This also refuses an entry with nc == 0, which has no child to choose.
    require(best_idx < nc, "chosen child out of range");
    // The rule differentiates value(chosen pair) + d_other * S, where S sums d_p over the children
    // not chosen. The chosen pair enters with factor one, so it gets adj unchanged.
    push_adjoint(ctx, child_idx[best_idx], adj);
    // With d_p = {1, 2, 3}, best_idx = 1, d_other = 5 and adj = 2, S is 4: children 0 and 2 each
    // get 10 on ed_bar, and the other node gets 8.
    double S = 0.0;
    for (size_t i = 0; i < nc; ++i)
        if (i != best_idx) S += d_p[i];
    if (prod_side == 1) {
        // The node comes from the entry, so it is checked before its kind field is read directly,
        // and it must be a product before its children are fetched by index.
        kind_of(prod_node, "unsupported node type: ");
        require(as_node(prod_node)->kind == KIND_PRODUCT, "product node expected");
        for (size_t i = 0; i < nc; ++i)
            if (i != best_idx) add_ed_bar(ctx, child(node_classes, prod_node, i).get(), d_other * adj);
    }
    // The other node's expected distance multiplies the whole of S, so S * adj is its share. It is
    // checked to be a circuit node before it becomes a key of ed_bar.
    if (other_side == 1) {
        ext::require_instance(other, node_classes.CircuitNode);
        add_ed_bar(ctx, other, S * adj);
    }
}

namespace {

// ---- backward of the six entries -------------------------------------------------------------

void leaf_backward(TapeEntry* self, CoupleContext* context, double adj) {
    const ext::TracebackFrame frame("morvo.queries.xotd._XOTDLeaf.backward", __FILE__, __LINE__);
    XOTDContext* ctx = xotd_context(context);
    auto* e = static_cast<XOTDLeaf*>(self);
    const size_t K = e->rows.size();
    // The loops below index all four vectors with the same k and l, so they must agree in length.
    require(e->cols.size() == K && e->vals.size() == K && e->modes.size() == K,
            "plan vectors of different lengths");
    // The states become offsets into the distance tables with no further bounds check. The sign is
    // tested before the cast, because a negative int would turn into a huge size_t.
    for (size_t k = 0; k < K; ++k)
        require(e->rows[k] >= 0 && static_cast<size_t>(e->rows[k]) < e->n && e->cols[k] >= 0 &&
                    static_cast<size_t>(e->cols[k]) < e->m,
                "plan state out of range");
    // Both tables are read row by row: DP as n by n, DQ as m by m.
    const std::vector<double>& DP = *get_dist(ctx, e->side_P, e->p_scope, e->n);
    const std::vector<double>& DQ = *get_dist(ctx, e->side_Q, e->q_scope, e->m);
    const size_t n = e->n, m = e->m;
    // g[k] is the derivative of the double sum over k and l of vals[k] * vals[l] * DP * DQ with
    // respect to vals[k], times adj. This takes K * K steps for a plan of K entries.
    std::vector<double> g(K);
    for (size_t k = 0; k < K; ++k) {
        const size_t rk = static_cast<size_t>(e->rows[k]), ck = static_cast<size_t>(e->cols[k]);
        double s = 0.0;
        for (size_t l = 0; l < K; ++l)
            s += DP[rk * n + static_cast<size_t>(e->rows[l])] * e->vals[l] *
                 DQ[ck * m + static_cast<size_t>(e->cols[l])];
        // Each plan value occurs once as the first factor and once as the second, and symmetric
        // distances make the two parts equal, hence s + s. For the plan (0,0), (1,1) with values
        // 0.5 each and distances 0 on the diagonal and 1 off it, s is 0.5 and g[k] equals adj.
        g[k] = (s + s) * adj;
    }
    std::vector<double> grad_p, grad_q;
    // Carries the plan derivatives back to the two marginals. Since g already contains adj, the
    // results are added to the rows below without another factor.
    nw_backward_marginals(e->rows, e->cols, e->modes, g, n, m, grad_p, grad_q);
    ext::throw_if_error();
    // Longer outputs are accepted; just the first n and m values are read.
    require(grad_p.size() >= n && grad_q.size() >= m, "plan gradients of the wrong length");
    if (e->side_P == 1) {
        const engine::GradRow row = engine::grad_row(ctx, engine::CAT_ROW, 1, e->P, n);
        double* const data = row.data();
        for (size_t i = 0; i < n; ++i) data[i] += grad_p[i];
    }
    if (e->side_Q == 1) {
        const engine::GradRow row = engine::grad_row(ctx, engine::CAT_ROW, 1, e->Q, m);
        double* const data = row.data();
        for (size_t j = 0; j < m; ++j) data[j] += grad_q[j];
    }
}

void sum_sum_backward(TapeEntry* self, CoupleContext* context, double adj) {
    const ext::TracebackFrame frame("morvo.queries.xotd._XOTDSumSum.backward", __FILE__, __LINE__);
    XOTDContext* ctx = xotd_context(context);
    auto* e = static_cast<XOTDSumSum*>(self);
    const size_t n = e->n, m = e->m, nm = product_size(n, m);
    require(e->w.size() == nm && e->child_idx.size() == nm && e->pi.size() == n && e->rho.size() == m,
            "vectors of the wrong length");
    // w and child_idx share the flat index k, so each child pair gets the plan mass recorded for
    // it.
    for (size_t k = 0; k < nm; ++k) push_adjoint(ctx, e->child_idx[k], adj * e->w[k]);
    // The plan minimises the negated child values: a weight's derivative is its negated dual.
    if (e->side_P == 1) {
        const engine::GradRow row = engine::grad_row(ctx, engine::SUM_ROW, 1, e->P, n);
        double* const data = row.data();
        // With adj = 2 and pi[i] = -3, weight i gains 6.
        for (size_t i = 0; i < n; ++i) data[i] += -(adj * e->pi[i]);
    }
    if (e->side_Q == 1) {
        const engine::GradRow row = engine::grad_row(ctx, engine::SUM_ROW, 1, e->Q, m);
        double* const data = row.data();
        for (size_t j = 0; j < m; ++j) data[j] += -(adj * e->rho[j]);
    }
}

void prod_prod_backward(TapeEntry* self, CoupleContext* context, double adj) {
    const ext::TracebackFrame frame("morvo.queries.xotd._XOTDProdProd.backward", __FILE__, __LINE__);
    XOTDContext* ctx = xotd_context(context);
    auto* e = static_cast<XOTDProdProd*>(self);
    const size_t n = e->n, m = e->m, nm = product_size(n, m);
    // The number of matched pairs is not tied to n or m: children may stay without a partner,
    // which the tables below mark with -1.
    require(e->d_p.size() == n && e->d_q.size() == m && e->child_idx.size() == nm &&
                e->row_ind.size() == e->col_ind.size(),
            "vectors of the wrong length");
    std::vector<long> matchP(n, -1), matchQ(m, -1);
    for (size_t k = 0; k < e->row_ind.size(); ++k) {
        const int i = e->row_ind[k], j = e->col_ind[k];
        // Must come before the writes to the match tables and the lookup in child_idx, which use i
        // and j as plain offsets.
        require(i >= 0 && static_cast<size_t>(i) < n && j >= 0 && static_cast<size_t>(j) < m,
                "matched child out of range");
        matchP[static_cast<size_t>(i)] = j;
        matchQ[static_cast<size_t>(j)] = i;
        // child_idx holds all n * m child pairs row by row; with m = 3, the match (1, 2) is
        // element 5.
        push_adjoint(ctx, e->child_idx[static_cast<size_t>(i) * m + static_cast<size_t>(j)], adj);
    }
    // The value is the sum of the matched pairs' values plus d_p[i] * d_q[j] over all pairs not
    // matched. Full sums let each child's factor be found by one subtraction instead of another
    // loop.
    double SP = 0.0, SQ = 0.0;
    for (double d : e->d_p) SP += d;
    for (double d : e->d_q) SQ += d;
    if (e->side_P == 1)
        for (size_t i = 0; i < n; ++i) {
            // A child's expected distance multiplies those of all opposite children except its
            // partner. With d_q = {1, 2, 4}, SQ is 7: a child matched to j = 2 gets 3 * adj, an
            // unmatched one 7 * adj.
            const double part = matchP[i] >= 0 ? SQ - e->d_q[static_cast<size_t>(matchP[i])] : SQ;
            add_ed_bar(ctx, list_item(e->p_children, i).get(), part * adj);
        }
    if (e->side_Q == 1)
        for (size_t j = 0; j < m; ++j) {
            // The mirror case: the factor comes from d_p, leaving out the partner found in matchQ.
            const double part = matchQ[j] >= 0 ? SP - e->d_p[static_cast<size_t>(matchQ[j])] : SP;
            add_ed_bar(ctx, list_item(e->q_children, j).get(), part * adj);
        }
}

// The sum node sits in P whichever side it belongs to, so side_P decides about weight gradients. Q
// needs no step here, as its share travels through the child pairs.
void sum_other_backward(TapeEntry* self, CoupleContext* context, double adj) {
    const ext::TracebackFrame frame("morvo.queries.xotd._XOTDSumOther.backward", __FILE__, __LINE__);
    auto* e = static_cast<XOTDSumOther*>(self);
    _bw_sum_other(xotd_context(context), e->theta, e->V, e->child_idx, e->nc, e->P, e->side_P, adj);
}

// The product sits in P and the other node in Q, so d_q is passed as the other node's expected
// distance.
void prod_other_backward(TapeEntry* self, CoupleContext* context, double adj) {
    const ext::TracebackFrame frame("morvo.queries.xotd._XOTDProdOther.backward", __FILE__, __LINE__);
    auto* e = static_cast<XOTDProdOther*>(self);
    _bw_prod_other(xotd_context(context), e->P, e->Q, e->d_p, e->best_idx, e->child_idx, e->nc,
                   e->side_P, e->side_Q, e->d_q, adj);
}

// The value is the larger of two branches, so the adjoint goes to the recorded winner alone: 0
// means the sum branch, any other number the product branch. In the latter the sum node plays the
// other node, with po_d_q as its expected distance. The losing branch's vectors are neither
// checked nor read.
void max_sum_prod_backward(TapeEntry* self, CoupleContext* context, double adj) {
    const ext::TracebackFrame frame("morvo.queries.xotd._XOTDMaxSumProd.backward", __FILE__, __LINE__);
    XOTDContext* ctx = xotd_context(context);
    auto* e = static_cast<XOTDMaxSumProd*>(self);
    if (e->max_winner == 0)
        _bw_sum_other(ctx, e->so_theta, e->so_V, e->so_child_idx, e->so_nc, e->sum_node, e->sum_side, adj);
    else
        _bw_prod_other(ctx, e->prod_node, e->sum_node, e->po_d_p, e->po_best_idx, e->po_child_idx,
                       e->po_nc, e->prod_side, e->sum_side, e->po_d_q, adj);
}

// ---- classes ---------------------------------------------------------------------------------

PyTypeObject* list_type = &PyList_Type;

using pairwise::entry_fields;
using pairwise::ready_entry;

// One table per entry class, handed by reference to ready_entry; static storage keeps them in
// place for the life of the process.
TapeEntryVTable leaf_table, sum_sum_table, prod_prod_table, sum_other_table, prod_other_table,
    max_sum_prod_table;

}  // namespace

void ready_tape_classes(PyObject* module) {
    using L = XOTDLeaf;
    using SS = XOTDSumSum;
    using PP = XOTDProdProd;
    using SO = XOTDSumOther;
    using PO = XOTDProdOther;
    using MSP = XOTDMaxSumProd;
    using ext::field;
    // The list names the fields particular to this class. P, Q and their sides, which
    // leaf_backward also reads, are not in it.
    static const ext::ClassSpec leaf_spec{
        "morvo.queries.xotd._XOTDLeaf", "Recorded pair of two input nodes (northwest plan).",
        entry_fields({field<&L::n>("n"), field<&L::m>("m"), field<&L::p_scope>("p_scope"),
                      field<&L::q_scope>("q_scope"), field<&L::rows>("rows"), field<&L::cols>("cols"),
                      field<&L::vals>("vals"), field<&L::modes>("modes")}),
        {0xfd4e71b, 0x37398a, 0xaad4188}};
    static const ext::ClassSpec sum_sum_spec{
        "morvo.queries.xotd._XOTDSumSum", "Recorded pair of two sum nodes (transport plan and duals).",
        entry_fields({field<&SS::n>("n"), field<&SS::m>("m"), field<&SS::w>("w"), field<&SS::pi>("pi"),
                      field<&SS::rho>("rho"), field<&SS::child_idx>("child_idx")}),
        {0xb96068a, 0x8f65373, 0xe1f34a0}};
    // The child lists are declared with the list type, while the vectors need no type argument.
    // list_item still checks each access.
    static const ext::ClassSpec prod_prod_spec{
        "morvo.queries.xotd._XOTDProdProd", "Recorded pair of two product nodes (matched children).",
        entry_fields({field<&PP::n>("n"), field<&PP::m>("m"), field<&PP::d_p>("d_p"),
                      field<&PP::d_q>("d_q"), field<&PP::p_children>("p_children", &list_type),
                      field<&PP::q_children>("q_children", &list_type),
                      field<&PP::row_ind>("row_ind"), field<&PP::col_ind>("col_ind"),
                      field<&PP::child_idx>("child_idx")}),
        {0xfcc7cd8, 0x15a36c4, 0x75d6ed4}};
    static const ext::ClassSpec sum_other_spec{
        "morvo.queries.xotd._XOTDSumOther", "Recorded pair of a sum node and an input node.",
        entry_fields({field<&SO::nc>("nc"), field<&SO::theta>("theta"), field<&SO::V>("V"),
                      field<&SO::child_idx>("child_idx")}),
        {0x2417d08, 0xe7c4ce4, 0x1ec5a28}};
    static const ext::ClassSpec prod_other_spec{
        "morvo.queries.xotd._XOTDProdOther", "Recorded pair of a product node and an input node.",
        entry_fields({field<&PO::nc>("nc"), field<&PO::d_p>("d_p"), field<&PO::d_q>("d_q"),
                      field<&PO::best_idx>("best_idx"), field<&PO::child_idx>("child_idx")}),
        {0xb79b84d, 0xc5a29c9, 0x8874743}};
    // Both branches are stored under their own prefixes, so_ and po_, with one sum_node and one
    // prod_node shared between them.
    static const ext::ClassSpec max_sum_prod_spec{
        "morvo.queries.xotd._XOTDMaxSumProd",
        "Recorded pair of a sum node and a product node (both branches and the winner).",
        entry_fields({field<&MSP::max_winner>("max_winner"),
                      field<&MSP::sum_node>("sum_node", &node_classes.CircuitNode),
                      field<&MSP::sum_side>("sum_side"), field<&MSP::so_nc>("so_nc"),
                      field<&MSP::so_theta>("so_theta"), field<&MSP::so_V>("so_V"),
                      field<&MSP::so_child_idx>("so_child_idx"),
                      field<&MSP::prod_node>("prod_node", &node_classes.CircuitNode),
                      field<&MSP::prod_side>("prod_side"), field<&MSP::po_nc>("po_nc"),
                      field<&MSP::po_d_p>("po_d_p"), field<&MSP::po_d_q>("po_d_q"),
                      field<&MSP::po_best_idx>("po_best_idx"),
                      field<&MSP::po_child_idx>("po_child_idx")}),
        {0x88421de, 0xa88c5d1, 0x7c4dfcb}};
    // Each backward function casts its entry to a fixed class without a check, so class, function,
    // spec and table must belong together on each of these lines.
    ready_entry<L, leaf_backward>(module, leaf_spec, leaf_table);
    ready_entry<SS, sum_sum_backward>(module, sum_sum_spec, sum_sum_table);
    ready_entry<PP, prod_prod_backward>(module, prod_prod_spec, prod_prod_table);
    ready_entry<SO, sum_other_backward>(module, sum_other_spec, sum_other_table);
    ready_entry<PO, prod_other_backward>(module, prod_other_spec, prod_other_table);
    ready_entry<MSP, max_sum_prod_backward>(module, max_sum_prod_spec, max_sum_prod_table);
}

// ---- second pass over the expected distances -------------------------------------------------

namespace {

// A sum's expected distance is the weighted sum of its children's: a weight's derivative is the
// child's distance, and a child's is its weight. With g = 2, weights {0.5, 0.5} and distances {1,
// 3}, the row gains 2 and 6 and each child gets 1.
void sum_ed_backward(XOTDContext* ctx, PyObject* X, double g) {
    const size_t K = num_children(X);
    const engine::GradRow row = engine::grad_row(ctx, engine::SUM_ROW, 1, X, K);
    double* const data = row.data();
    for (size_t i = 0; i < K; ++i) {
        const Ref c = child(node_classes, X, i);
        // A child without a recorded distance counts as 0. Looking it up with find keeps the map
        // from gaining an entry.
        auto found = ctx->ed1.find(c.get());
        const double e = found == ctx->ed1.end() ? 0.0 : found->second;
        data[i] += e * g;
        add_ed_bar(ctx, c.get(), g * weight(X, i));
    }
}

// A product's expected distance is the plain sum of its children's, so each child gets g
// undivided.
void product_ed_backward(XOTDContext* ctx, PyObject* X, double g) {
    const size_t K = num_children(X);
    for (size_t i = 0; i < K; ++i) add_ed_bar(ctx, child(node_classes, X, i).get(), g);
}

// An input's expected distance is the sum of p[i] * p[j] * D[i][j]. With symmetric D its
// derivative for p[i] is twice the row sum s, so p = {0.5, 0.5}, distances 0 and 1 and g = 1 add 1
// to each state.
void input_ed_backward(XOTDContext* ctx, PyObject* X, double g) {
    const size_t K = num_states(X);
    const int v = leaf_var(X);
    const std::vector<double>& D = *get_dist(ctx, 1, v, K);
    std::vector<double> p;
    _leaf_pmf(X, p);
    const engine::GradRow row = engine::grad_row(ctx, engine::CAT_ROW, 1, X, K);
    double* const data = row.data();
    for (size_t i = 0; i < K; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < K; ++j) s += p[j] * D[i * K + j];
        data[i] += (g + g) * s;
    }
}

}  // namespace

// Runs after the tape sweep, which fills ed_bar. Walking ed_order from the back needs each node to
// stand after its children there: a node's total is then complete before it is passed down.
void _ed_backward(XOTDContext* self) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._ed_backward", __FILE__, __LINE__);
    // The reference is held through the loop because polling for signals can run Python code.
    const Ref order = Ref::borrow(self->ed_order);
    const Py_ssize_t L = PyObject_Size(order.get());
    if (L < 0) throw PythonError{};
    // The list macros in the loop do no type check of their own.
    if (!PyList_Check(order.get())) raise(PyExc_TypeError, "ed_order must be a list");
    for (Py_ssize_t a = L; a-- > 0;) {
        ext::poll_signals();
        // L was read once, and a signal handler may have shortened the list since, so the index is
        // tested again before the unchecked access.
        if (a >= PyList_GET_SIZE(order.get())) continue;
        const Ref X = Ref::borrow(PyList_GET_ITEM(order.get(), a));
        auto found = self->ed_bar.find(X.get());
        // Nodes that no pair touched, or whose total is zero, have nothing to pass on.
        if (found == self->ed_bar.end() || found->second == 0.0) continue;
        // Copied out before the rules run: they add to ed_bar, and a new key there could
        // invalidate the iterator.
        const double g = found->second;
        // The type test comes before the kind field is read; an object that is no circuit node
        // gets -1 and is skipped without an error.
        const int kind = PyObject_TypeCheck(X.get(), node_classes.CircuitNode) ? as_node(X.get())->kind : -1;
        if (kind != KIND_SUM && kind != KIND_PRODUCT && kind != KIND_INPUT) continue;
        kind_of(X.get(), "unsupported node type: ");
        if (kind == KIND_SUM)
            sum_ed_backward(self, X.get(), g);
        else if (kind == KIND_PRODUCT)
            product_ed_backward(self, X.get(), g);
        else
            input_ed_backward(self, X.get(), g);
    }
}

}  // namespace morvo::xotd
