// The coupling circuit: the coupling that the cross-term solve chooses, built as a new circuit
// over the first circuit's variables and the second's shifted by `var_offset`. Its builders
// mirror the pair functions and read the solve's memoised pair values and expected distances.
#include "morvo/queries/xotd/internal.hpp"

#include <climits>

namespace morvo::xotd {

namespace {

constexpr double kKeepMass = 1e-15;  // plan entries at or below this mass are dropped
constexpr const char* kNotImplemented = "XOTD materialization not implemented for this pair";

Ref new_list() { return Ref(check(PyList_New(0))); }

// The list takes its own reference, so callers may pass an object held by a temporary Ref.
void append_to(const Ref& list, PyObject* item) {
    if (PyList_Append(list.get(), item) < 0) throw PythonError{};
}

void append_float(const Ref& list, double x) {
    Ref f(check(PyFloat_FromDouble(x)));
    append_to(list, f.get());
}

PyObject* cls(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

Ref new_sum(int id, const Ref& children, const Ref& weights) {
    return Ref(check(PyObject_CallFunction(cls(node_classes.SumNode), "iOO", id, children.get(), weights.get())));
}

Ref new_product(int id, const Ref& children) {
    return Ref(check(PyObject_CallFunction(cls(node_classes.ProductNode), "iO", id, children.get())));
}

Ref new_categorical(int id, int var, const Ref& probs) {
    return Ref(check(
        PyObject_CallFunction(cls(node_classes.CategoricalInputNode), "iiO", id, var, probs.get())));
}

// A new sum node over `children`, every weight divided by their total (Python float division).
Ref normalised_sum(XOTDContext* self, const Ref& children, const Ref& weights, double total) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(weights.get()); ++i) {
        const double w = PyFloat_AS_DOUBLE(PyList_GET_ITEM(weights.get(), i));
        // PyList_SetItem takes over the new float and drops the old one, so the weights change in
        // place. The unchecked read requires Python floats, which append_float supplies. Masses
        // 0.3 and 0.1 with total 0.4 become 0.75 and 0.25, which also makes up for plan entries
        // that were dropped.
        Ref f(check(PyFloat_FromDouble(w / total)));
        PyList_SetItem(weights.get(), i, f.release());
    }
    return new_sum(_next_id(self), children, weights);
}

Ref memo_get(PyObject* memo, const Ref& key) {
    if (!PyDict_Check(memo)) raise(PyExc_TypeError, "the coupling memos are not set");
    // A missing key is not an error: `found` stays null and the caller gets an empty Ref, which
    // tests false. A hit comes back as a new reference that the Ref owns.
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(memo, key.get(), &found) < 0) throw PythonError{};
    return Ref(found);
}

void memo_set(PyObject* memo, const Ref& key, const Ref& value) {
    if (PyDict_SetItem(memo, key.get(), value.get()) < 0) throw PythonError{};
}

// The product node's best child against `other`, scored as in the pair recursion.
size_t best_against(XOTDContext* self, const std::vector<Ref>& rc, PyObject* other, int side_R,
                    int side_O, double d_other) {
    // The result is an index into rc, so rc must not be empty. Both expected distances and pair
    // values are read on the child's own side.
    std::vector<double> G(rc.size()), d(rc.size());
    for (size_t i = 0; i < rc.size(); ++i) {
        G[i] = couple_value(self, rc[i].get(), other, side_R, side_O);
        d[i] = d_lookup(self, side_R, rc[i].get());
    }
    return best_child(G, d, d_other);
}

}  // namespace

// materialize restarts the counter at 0, so ids are unique within one coupling circuit, not
// between circuits.
int _next_id(XOTDContext* self) noexcept { return self->next_id++; }

Ref _det_cat(XOTDContext* self, int var, int state, size_t K) {
    if (state < 0 || static_cast<size_t>(state) >= K)
        raise(PyExc_ValueError, "point mass on state %d of %zu states", state, K);
    Ref probs(check(PyList_New(static_cast<Py_ssize_t>(K))));
    // State 1 of 3 gives [0, 1, 0]. PyList_SET_ITEM takes over each float; if an allocation fails
    // midway, the list is released with its remaining slots null, which Python allows.
    for (size_t s = 0; s < K; ++s)
        PyList_SET_ITEM(probs.get(), static_cast<Py_ssize_t>(s),
                        check(PyFloat_FromDouble(s == static_cast<size_t>(state) ? 1.0 : 0.0)));
    return new_categorical(_next_id(self), var, probs);
}

int _var_of(XOTDContext* self, PyObject* leaf, int side) {
    // The sum is formed in long long so that it can be tested before narrowing. With var_offset 3,
    // variable 2 stays 2 on side 0 and becomes 5 on side 1, which keeps the two circuits'
    // variables apart.
    const long long v = leaf_var(leaf);
    const long long shifted = side == 1 ? v + self->var_offset : v;
    if (shifted > INT_MAX || shifted < INT_MIN)
        raise(PyExc_OverflowError, "variable %lld of the coupling circuit does not fit in an int", shifted);
    return static_cast<int>(shifted);
}

// Copies a subcircuit unchanged except for new ids and, on side 1, shifted variables. It serves
// the parts that are left independent of the other circuit. The memo keeps a shared node shared in
// the copy.
Ref _embed(XOTDContext* self, PyObject* node, int side) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._embed", __FILE__, __LINE__);
    Ref id(check(PyLong_FromSize_t(id_of(node))));
    Ref one(check(PyLong_FromLong(1))), bit(check(PyLong_FromLong(side)));
    // The key is 2 * id + side: node 5 gives 10 on side 0 and 11 on side 1. Python integers are
    // used, so the shift cannot lose high bits.
    Ref shifted(check(PyNumber_Lshift(id.get(), one.get())));
    Ref key(check(PyNumber_Or(shifted.get(), bit.get())));
    if (Ref found = memo_get(self->embed_memo, key)) return found;
    ext::RecursionGuard depth(" while embedding a circuit");
    const int kind = kind_of(node, "cannot embed node type ");
    Ref copy;
    if (kind == KIND_INPUT) {
        const std::vector<double> p = leaf_probs(node);
        Ref probs(check(PyList_New(static_cast<Py_ssize_t>(p.size()))));
        for (size_t s = 0; s < p.size(); ++s)
            PyList_SET_ITEM(probs.get(), static_cast<Py_ssize_t>(s), check(PyFloat_FromDouble(p[s])));
        const int new_id = _next_id(self);
        copy = new_categorical(new_id, _var_of(self, node, side), probs);
    } else {
        Ref children = new_list();
        for (const Ref& c : children_of(node_classes, node))
            append_to(children, _embed(self, c.get(), side).get());
        // Drawn after the children are embedded, so within an embedded part a parent's id is
        // higher than its children's.
        const int new_id = _next_id(self);
        if (kind == KIND_SUM) {
            Ref weights = new_list();
            for (size_t i = 0; i < num_children(node); ++i) append_float(weights, weight(node, i));
            copy = new_sum(new_id, children, weights);
        } else {
            copy = new_product(new_id, children);
        }
    }
    memo_set(self->embed_memo, key, copy);
    return copy;
}

// Each plan entry becomes a product of two point masses. An entry at row 0, column 1 with mass
// 0.25 yields a child that fixes P's variable to state 0 and Q's to state 1, chosen with
// probability 0.25 before normalising.
Ref _mat_leaf(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._mat_leaf", __FILE__, __LINE__);
    const size_t n = num_states(P), m = num_states(Q);
    const int vP = _var_of(self, P, side_P), vQ = _var_of(self, Q, side_Q);
    Ref children = new_list(), weights = new_list();
    double total = 0.0;
    std::vector<double> pP, pQ;
    _leaf_pmf(P, pP);
    _leaf_pmf(Q, pQ);
    std::vector<int> rows, cols, modes;
    std::vector<double> vals;
    nw_plan(pP, pQ, n, m, rows, cols, vals, modes);
    // nw_plan can leave a Python error set, so this is tested before the plan is read.
    ext::throw_if_error();
    for (size_t k = 0; k < rows.size() && k < vals.size() && k < cols.size(); ++k) {
        // Written as a negated comparison so that a NaN mass is dropped too.
        if (!(vals[k] > kKeepMass)) continue;
        // The product draws its id before its two leaves, so the first entry of a build that
        // starts here has product 0 and leaves 1 and 2. The leaves are made in separate statements
        // because the evaluation order of arguments in one call is not fixed, and their ids would
        // vary with it.
        const int id = _next_id(self);
        Ref a = _det_cat(self, vP, rows[k], n);
        Ref b = _det_cat(self, vQ, cols[k], m);
        Ref pair(check(PyList_New(2)));
        PyList_SET_ITEM(pair.get(), 0, a.release());
        PyList_SET_ITEM(pair.get(), 1, b.release());
        append_to(children, new_product(id, pair).get());
        append_float(weights, vals[k]);
        total += vals[k];
    }
    return normalised_sum(self, children, weights, total);
}

Ref _mat_sum_sum(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._mat_sum_sum", __FILE__, __LINE__);
    const std::vector<Ref> pc = children_of(node_classes, P), qc = children_of(node_classes, Q);
    const size_t nP = pc.size(), nQ = qc.size();
    Ref children = new_list(), weights = new_list();
    double total = 0.0;
    std::vector<double> V(nP * nQ), a(nP), b(nQ);
    // Row j belongs to P's child and column k to Q's, and the plan uses the same layout. All pair
    // values must be known before the transport is solved, since it weighs them against each
    // other.
    for (size_t j = 0; j < nP; ++j)
        for (size_t k = 0; k < nQ; ++k) V[j * nQ + k] = couple_value(self, pc[j].get(), qc[k].get(), side_P, side_Q);
    for (size_t j = 0; j < nP; ++j) a[j] = weight(P, j);
    for (size_t k = 0; k < nQ; ++k) b[k] = weight(Q, k);
    std::vector<double> plan, u, v;
    sum_transport(V, a, b, plan, u, v);
    for (size_t j = 0; j < nP; ++j)
        for (size_t k = 0; k < nQ; ++k) {
            const double mass = plan[j * nQ + k];
            if (!(mass > kKeepMass)) continue;
            // Only pairs that carry mass are built. One child of P may appear in several of them,
            // each time coupled with a different child of Q.
            append_to(children, _materialize(self, pc[j].get(), qc[k].get(), side_P, side_Q).get());
            append_float(weights, mass);
            total += mass;
        }
    return normalised_sum(self, children, weights, total);
}

Ref _mat_prod_prod(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._mat_prod_prod", __FILE__, __LINE__);
    const std::vector<Ref> pc = children_of(node_classes, P), qc = children_of(node_classes, Q);
    const size_t nP = pc.size(), nQ = qc.size();
    // Only unmatched children of P are embedded below. With fewer children in P, some of Q's would
    // stay unmatched and their variables would be absent from the result.
    if (nP < nQ) raise(PyExc_ValueError, "XOTD coupling: the first product node has fewer children");
    std::vector<double> cost(nP * nQ);
    for (size_t j = 0; j < nP; ++j)
        for (size_t k = 0; k < nQ; ++k) {
            const double G = couple_value(self, pc[j].get(), qc[k].get(), side_P, side_Q);
            const double dp = d_lookup(self, side_P, pc[j].get());
            const double dq = d_lookup(self, side_Q, qc[k].get());
            // A matched pair contributes G where an independent one would contribute dq * dp, so
            // the cost is the negated gain from coupling. With dp = 2, dq = 3 and G = 7 it is -1.
            cost[j * nQ + k] = dq * dp - G;
        }
    std::vector<int> row_ind, col_ind;
    assign_children(cost, nP, nQ, row_ind, col_ind);
    Ref children = new_list();
    std::vector<bool> matched(nP, false);
    for (size_t t = 0; t < row_ind.size(); ++t) {
        const size_t i = static_cast<size_t>(row_ind[t]), k = static_cast<size_t>(col_ind[t]);
        matched[i] = true;
        append_to(children, _materialize(self, pc[i].get(), qc[k].get(), side_P, side_Q).get());
    }
    // What the assignment left over is copied as it stands, independent of the other factors. With
    // 3 children against 2 fully matched, the new product has two coupled children and one
    // embedded.
    for (size_t i = 0; i < nP; ++i)
        if (!matched[i]) append_to(children, _embed(self, pc[i].get(), side_P).get());
    return new_product(_next_id(self), children);
}

// All of O is coupled with each child of S in turn, under S's own weights. No plan is solved and
// no entry dropped, so the weights are used without normalising.
Ref _mat_sum_other(XOTDContext* self, PyObject* S, PyObject* O, int side_S, int side_O) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._mat_sum_other", __FILE__, __LINE__);
    Ref children = new_list(), weights = new_list();
    const std::vector<Ref> sc = children_of(node_classes, S);
    for (size_t i = 0; i < sc.size(); ++i) {
        append_to(children, _materialize(self, sc[i].get(), O, side_S, side_O).get());
        append_float(weights, weight(S, i));
    }
    return new_sum(_next_id(self), children, weights);
}

Ref _mat_prod_other(XOTDContext* self, PyObject* R, PyObject* O, int side_R, int side_O) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._mat_prod_other", __FILE__, __LINE__);
    const std::vector<Ref> rc = children_of(node_classes, R);
    require_children(R, rc.size());
    const double dO = d_lookup(self, side_O, O);
    // One child can be coupled with O, because a product's children must have disjoint variables
    // and O's may appear only once. The coupled child comes first and the others follow in their
    // old order: with best = 1 of 3, the order is 1, 0, 2.
    const size_t best = best_against(self, rc, O, side_R, side_O, dO);
    Ref children = new_list();
    append_to(children, _materialize(self, rc[best].get(), O, side_R, side_O).get());
    for (size_t i = 0; i < rc.size(); ++i)
        if (i != best) append_to(children, _embed(self, rc[i].get(), side_R).get());
    return new_product(_next_id(self), children);
}

// Either node can be opened first, so both values are computed and the larger one decides which
// builder runs. The choice has to agree with the pair recursion, or the circuit would not attain
// the solved value.
Ref _mat_max_sum_prod(XOTDContext* self, PyObject* S, PyObject* R, int side_S, int side_R) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._mat_max_sum_prod", __FILE__, __LINE__);
    const std::vector<Ref> sc = children_of(node_classes, S), rc = children_of(node_classes, R);
    require_children(R, rc.size());
    const double dS = d_lookup(self, side_S, S);
    double so = 0.0;
    for (size_t i = 0; i < sc.size(); ++i)
        so += couple_value(self, sc[i].get(), R, side_S, side_R) * weight(S, i);
    const size_t best = best_against(self, rc, S, side_R, side_S, dS);
    // The best child is coupled with S, and each other child adds the independent product of
    // expected distances. A pair value of 3, dS = 2 and one other child at 1.5 give po = 6; sum
    // children worth 4 and 6 at weights 0.5 give so = 5, so the product is opened.
    double po = couple_value(self, rc[best].get(), S, side_R, side_S);
    for (size_t j = 0; j < rc.size(); ++j)
        if (j != best) po += dS * d_lookup(self, side_R, rc[j].get());
    // A tie goes to the sum node. For the product builder the nodes and their sides are swapped
    // together, as it takes the product first.
    return so >= po ? _mat_sum_other(self, S, R, side_S, side_R) : _mat_prod_other(self, R, S, side_R, side_S);
}

// The pair key is the same for both argument orders, so a pair reached from either side is built
// once and then shared.
Ref _materialize(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext._materialize", __FILE__, __LINE__);
    Ref key(check(PyLong_FromUnsignedLongLong(_pair_key(self, P, Q, side_P, side_Q))));
    if (Ref found = memo_get(self->mat_memo, key)) return found;
    ext::RecursionGuard depth(" while building a coupling circuit");
    // The raw kinds are tested first so that an unknown one raises NotImplementedError with the
    // coupling message. The kind_of calls after it are made for their own checks, and their
    // results are not used.
    const int kP = as_node(P)->kind, kQ = as_node(Q)->kind;
    for (int k : {kP, kQ})
        if (k != KIND_SUM && k != KIND_PRODUCT && k != KIND_INPUT)
            raise(PyExc_NotImplementedError, "%s", kNotImplemented);
    kind_of(P, "unsupported node type: ");
    kind_of(Q, "unsupported node type: ");
    // The position of a builder selects the rule it serves, so the order must match the one
    // apply_rule expects.
    static Ref (*const builders[])(XOTDContext*, PyObject*, PyObject*, int, int) = {
        _mat_leaf, _mat_sum_sum, _mat_prod_prod, _mat_sum_other, _mat_prod_other, _mat_max_sum_prod};
    const Ref node = apply_rule(builders, self, P, Q, side_P, side_Q, kP, kQ);
    // Stored only after the builder has returned, so a failed build leaves no entry for this pair.
    memo_set(self->mat_memo, key, node);
    return node;
}

namespace {

// The offset of the second circuit's variables: one past the first circuit's largest variable.
int variable_offset(PyObject* R1) {
    auto* n = as_node(R1);
    Ref vs(n->vtab->vars(n, 0));
    if (!vs) throw PythonError{};
    Ref it(check(PyObject_GetIter(vs.get())));
    // Variables 0, 2 and 5 give 6, and an empty set gives 0. The wider type lets INT_MAX + 1 be
    // formed and then refused.
    long long offset = 0;
    while (Ref v = Ref(PyIter_Next(it.get()))) {
        const long x = PyLong_AsLong(v.get());
        // -1 is also a valid variable number, so the error indicator decides whether the
        // conversion failed.
        if (x == -1) ext::throw_if_error();
        if (x < INT_MIN || x > INT_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
        offset = std::max(offset, static_cast<long long>(x) + 1);
    }
    // PyIter_Next returns null both at the end and on an error, so only the indicator tells them
    // apart.
    ext::throw_if_error();
    if (offset > INT_MAX) raise(PyExc_OverflowError, "variable offset %lld does not fit in an int", offset);
    return static_cast<int>(offset);
}

}  // namespace

Ref materialize(XOTDContext* self, PyObject* R1, PyObject* R2) {
    const ext::TracebackFrame frame("morvo.queries.xotd.XOTDContext.materialize", __FILE__, __LINE__);
    const pairwise::Solving solving(self, reset_xotd);
    // Scopes are brought up to date before variable_offset reads the first root's variables.
    for (PyObject* root : {R1, R2}) {
        as_node(root)->vtab->propagate_scope(as_node(root), 0);
        ext::throw_if_error();
    }
    self->var_offset = variable_offset(R1);
    self->next_id = 0;
    // The memos hold nodes numbered from this build's counter and shifted by its offset. Entries
    // from an earlier build would bring in repeated ids and perhaps wrong variables.
    ext::replace_field(self->mat_memo, check(PyDict_New()));
    ext::replace_field(self->embed_memo, check(PyDict_New()));
    // Expected distances of both sides must be complete before couple_value and the builders look
    // them up. Only the second side's walk records its order; None switches that off for the
    // first.
    _ed_node(self, R1, 0, &self->ed0, Py_None);
    // The reference keeps the list alive through the walk even if the field is replaced meanwhile.
    const Ref order = Ref::borrow(self->ed_order);
    _ed_node(self, R2, 1, &self->ed1, order.get());
    // The returned value is ignored: the call is made for the pair values it memoises, which the
    // builders then read.
    couple_value(self, R1, R2, 0, 1);
    return _materialize(self, R1, R2, 0, 1);
}

}  // namespace morvo::xotd
