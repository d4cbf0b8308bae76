// morvo.queries.tnv: the expected squared ground distance E[d(X, X')^2] between two draws of one
// circuit that take the same branch at every sum node (tnv_kernels.hpp), and its gradient with
// respect to the sum weights and leaf probabilities.
//
// Object graph: _TNVContext runs a memoised recursion over the node objects (children before
// parents, recorded in `order`) and a reverse pass over `order`. Compiled circuit: the leaves'
// distance matrices go into one pool, then two kernels sweep the flat arrays without the
// interpreter lock (tnv_kernels.hpp holds the forward formulas both paths share).
#define MORVO_NUMPY_IMPORT
#include "morvo/ext/numpy.hpp"

#include "morvo/_graph.hpp"
#include "morvo/ext/args.hpp"
#include "morvo/ext/capi.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/traceback.hpp"
#include "morvo/glue/imports.hpp"
#include "morvo/glue/grads.hpp"
#include "morvo/glue/node_memo.hpp"
#include "morvo/glue/node_ops.hpp"
#include "morvo/grad.hpp"
#include "morvo/metrics.hpp"
#include "morvo/queries/tnv_kernels.hpp"

#include <unordered_map>
#include <vector>

namespace morvo::tnv {
namespace {

using ext::check;
using ext::PythonError;
using ext::Ref;
using ext::raise;
using ext::throw_if_error;

// ---- classes and functions bound at load -----------------------------------------------------

const char* const kSourceFile = "morvo/queries/tnv.cpp";  // named in native traceback frames
QueryClasses classes;
const NodeClasses& node_classes = classes.nodes;
grad::grad_arr_fn* grad_arr;

// ---- node and metric operations, through each object's own table -----------------------------

size_t child_id(CircuitNode* node, size_t i) {
    return child(node_classes, node, i).as<CircuitNode>()->id;
}

// out = the metric's K x K row-major distances between the states of `var`.
void dist_matrix(PyObject* metric, int var, size_t K, std::vector<double>& out) {
    auto* m = reinterpret_cast<GroundMetric*>(metric);
    m->vtab->dist_matrix(m, var, static_cast<int>(K), out);
    throw_if_error();
    if (out.size() < K * K)
        raise(PyExc_ValueError, "dist_matrix gave %zu entries for %zu states", out.size(), K);
}

// The node's kind, once its class is known to answer that kind's operations.
int kind_of(PyObject* node) {
    return checked_kind(node_classes, node, node_classes.FiniteDiscreteInputNode,
                        "unsupported node type: ");
}

// ---- results ---------------------------------------------------------------------------------

// The node's gradient array in `dict` (n zeros on first request), and its data.
struct GradArray {
    Ref array;
    double* data;
};
GradArray grad_array(PyObject* dict, size_t id, size_t n) {
    Ref key(check(PyLong_FromSize_t(id)));
    Ref array(check(grad_arr(dict, key.get(), n)));
    auto* a = array.as<PyArrayObject>();
    // An array already stored under the id may have another shape: ids must be unique.
    if (!PyArray_Check(array.get()) || PyArray_TYPE(a) != NPY_FLOAT64 || PyArray_NDIM(a) != 1 ||
        static_cast<size_t>(PyArray_DIM(a, 0)) != n || !PyArray_ISCARRAY(a)) {
        raise(PyExc_ValueError,
              "the gradient array of node id %zu is not %zu float64 entries; node ids must be "
              "unique",
              id, n);
    }
    return {std::move(array), static_cast<double*>(PyArray_DATA(a))};
}

// ---- object graph: _TNVContext ---------------------------------------------------------------

struct TNVContext;
struct TNVContextVTable {
    // The leaf's cached K x K distance matrix; null with an exception set.
    const std::vector<double>* (*_dist)(TNVContext* self, PyObject* node, size_t K);
    // (mu, nu) of the node into *out; -1 with an exception set.
    int (*_forward)(TNVContext* self, PyObject* node, tnv::Moments* out);
    // Reverse pass over `order`; -1 with an exception set.
    int (*_backward)(TNVContext* self);
    // nu(root); 0.0 with an exception set.
    double (*solve)(TNVContext* self, PyObject* root);
    // (nu(root), GradBundle); null with an exception set.
    PyObject* (*solve_with_grad)(TNVContext* self, PyObject* root);
};

using IdMap = std::unordered_map<size_t, double>;
using DistCache = std::unordered_map<size_t, std::vector<double>>;

struct TNVContext {
    PyObject_HEAD
    TNVContextVTable* vtab;
    PyObject* metric;      // GroundMetric (None until set)
    DistCache dist_cache;  // leaf id -> K x K ground distances
    NodeMemoMap<double> mu;  // node id -> E[d]
    IdMap nu;              // node id -> E[d^2]
    PyObject* order;       // list: every evaluated node once, children before parents
    IdMap adj_mu;
    IdMap adj_nu;
    PyObject* sum_grads;   // dict: sum node id -> d value / d weights
    PyObject* cat_grads;   // dict: leaf id -> d value / d probabilities
};

double get_or_zero(const IdMap& m, size_t id) {
    auto found = m.find(id);
    return found == m.end() ? 0.0 : found->second;
}

const std::vector<double>& _dist(TNVContext* self, CircuitNode* leaf, size_t K) {
    const ext::TracebackFrame frame("morvo.queries.tnv._TNVContext._dist", kSourceFile, __LINE__);
    const size_t id = leaf->id;
    if (auto found = self->dist_cache.find(id); found != self->dist_cache.end()) {
        // A leaf made by __new__ has no states until its one initialisation, which a metric
        // written in Python may run in the middle of the query.
        if (found->second.size() < K * K)
            raise(PyExc_ValueError, "the states of leaf %zu changed during the query", id);
        return found->second;
    }
    const int var = leaf_var(leaf);
    // Filled apart and stored only when complete: a failing metric leaves no entry behind.
    std::vector<double> D;
    dist_matrix(self->metric, var, K, D);
    return self->dist_cache.emplace(id, std::move(D)).first->second;
}

tnv::Moments _forward(TNVContext* self, PyObject* obj);

tnv::Moments leaf_forward(TNVContext* self, CircuitNode* leaf) {
    const size_t K = num_states(leaf);
    const std::vector<double>& D = _dist(self, leaf, K);
    const std::vector<double> p = leaf_probs(leaf, K);
    return tnv::leaf_moments(K, D.data(), p.data());
}

tnv::Moments sum_forward(TNVContext* self, CircuitNode* node) {
    tnv::Moments m;
    const size_t n = num_children(node);
    for (size_t i = 0; i < n; ++i) {
        const tnv::Moments c = _forward(self, child(node_classes, node, i).get());
        const double w = weight(node, i);
        m.mu += w * c.mu;
        m.nu += w * c.nu;
    }
    return m;
}

tnv::Moments product_forward(TNVContext* self, CircuitNode* node) {
    tnv::ProductMoments pm;
    const size_t n = num_children(node);
    for (size_t i = 0; i < n; ++i) pm.add(_forward(self, child(node_classes, node, i).get()));
    return pm.result();
}

tnv::Moments _forward(TNVContext* self, PyObject* obj) {
    const ext::TracebackFrame frame("morvo.queries.tnv._TNVContext._forward", kSourceFile, __LINE__);
    const int kind = kind_of(obj);
    CircuitNode* node = as_node(obj);
    const size_t id = node->id;
    if (const double* mu = memo_find(self->mu, obj, id)) return {*mu, self->nu[id]};
    ext::RecursionGuard depth(" while computing an expected squared distance");
    const tnv::Moments m = kind == KIND_INPUT  ? leaf_forward(self, node)
                           : kind == KIND_SUM ? sum_forward(self, node)
                                              : product_forward(self, node);
    memo_put(self->mu, obj, id, m.mu);
    self->nu[id] = m.nu;
    if (PyList_Append(self->order, obj) < 0) throw PythonError{};
    return m;
}

// (mu, nu) the forward pass stored for a child; a child it never saw means the graph was
// completed during the query (a node made by __new__, initialised from a Python metric).
tnv::Moments forward_result(const TNVContext* self, size_t id) {
    auto mu = self->mu.find(id);
    if (mu == self->mu.end()) raise(PyExc_ValueError, "node %zu changed during the query", id);
    return {mu->second.value, self->nu.find(id)->second};
}

void leaf_backward(TNVContext* self, CircuitNode* leaf, double a, double b) {
    const size_t K = num_states(leaf);
    const std::vector<double>& D = _dist(self, leaf, K);
    const GradArray g = grad_array(self->cat_grads, leaf->id, K);
    if (K == 0) return;
    const std::vector<double> p = leaf_probs(leaf, K);
    for (size_t i = 0; i < K; ++i) {
        const tnv::RowSums r = tnv::leaf_row_sums(K, D.data(), p.data(), i);
        g.data[i] += 2.0 * a * r.s1;
        g.data[i] += 2.0 * b * r.s2;
    }
}

void sum_backward(TNVContext* self, CircuitNode* node, double a, double b) {
    const size_t n = num_children(node);
    const GradArray g = grad_array(self->sum_grads, node->id, n);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = child_id(node, i);
        const double w = weight(node, i);
        const tnv::Moments m = forward_result(self, c);
        g.data[i] += m.nu * b + m.mu * a;
        self->adj_mu[c] += w * a;
        self->adj_nu[c] += w * b;
    }
}

void product_backward(TNVContext* self, CircuitNode* node, double a, double b) {
    const double S = forward_result(self, node->id).mu;
    const size_t n = num_children(node);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = child_id(node, i);
        const double mu_c = forward_result(self, c).mu;
        double& adj = self->adj_mu[c];
        adj = (2.0 * S - 2.0 * mu_c) * b + (a + adj);
        self->adj_nu[c] += b;
    }
}

// Every node in `order` comes after all of its children, so walking it backwards finishes each
// node's adjoints before they are pushed to its children.
void _backward(TNVContext* self) {
    const ext::TracebackFrame frame("morvo.queries.tnv._TNVContext._backward", kSourceFile, __LINE__);
    const Ref order = Ref::borrow(self->order);  // a signal handler may run in the sweep
    for (Py_ssize_t k = PyList_GET_SIZE(order.get()); k-- > 0;) {
        ext::poll_signals();
        if (k >= PyList_GET_SIZE(order.get())) continue;  // shortened by that handler
        const Ref item = Ref::borrow(PyList_GET_ITEM(order.get(), k));
        // Checked again before any field is read: the handler may have put other objects in the
        // list, and a node made by __new__ may have been initialised since.
        const int kind = kind_of(item.get());
        CircuitNode* node = item.as<CircuitNode>();
        const size_t id = node->id;
        const double a = get_or_zero(self->adj_mu, id), b = get_or_zero(self->adj_nu, id);
        if (a == 0.0 && b == 0.0) continue;  // a NaN adjoint is not skipped
        if (kind == KIND_INPUT)
            leaf_backward(self, node, a, b);
        else if (kind == KIND_SUM)
            sum_backward(self, node, a, b);
        else
            product_backward(self, node, a, b);
    }
}

double solve(TNVContext* self, PyObject* root) {
    const ext::TracebackFrame frame("morvo.queries.tnv._TNVContext.solve", kSourceFile, __LINE__);
    return _forward(self, root).nu;
}

PyObject* solve_with_grad(TNVContext* self, PyObject* root) {
    const ext::TracebackFrame frame("morvo.queries.tnv._TNVContext.solve_with_grad", kSourceFile, __LINE__);
    const double value = _forward(self, root).nu;
    self->adj_nu[as_node(root)->id] = 1.0;
    _backward(self);
    return grad::value_and_bundle(classes.GradBundle, value, self->sum_grads, self->cat_grads);
}

// The operations call each other directly (the class cannot be subclassed); the table publishes
// them in its own shapes.
const std::vector<double>* dist_entry(TNVContext* self, PyObject* node, size_t K) {
    return &_dist(self, as_node(node), K);
}
int forward_entry(TNVContext* self, PyObject* node, tnv::Moments* out) {
    *out = _forward(self, node);
    return 0;
}
int backward_entry(TNVContext* self) {
    _backward(self);
    return 0;
}

TNVContextVTable context_vtable = {ext::op<dist_entry>, ext::op<forward_entry>, ext::op<backward_entry>,
                                   ext::op<solve>, ext::op<solve_with_grad>};

using TNVContextClass = ext::Class<TNVContext>;

ext::ClassSpec context_class() {
    ext::ClassSpec s{"morvo.queries.tnv._TNVContext", nullptr,
                     {ext::field<&TNVContext::metric>("metric", &classes.GroundMetric),
                      ext::member<&TNVContext::dist_cache>(), ext::field<&TNVContext::mu>("mu"),
                      ext::field<&TNVContext::nu>("nu"), ext::field<&TNVContext::order>("order"),
                      ext::field<&TNVContext::adj_mu>("adj_mu"), ext::field<&TNVContext::adj_nu>("adj_nu"),
                      ext::field<&TNVContext::sum_grads>("sum_grads"),
                      ext::field<&TNVContext::cat_grads>("cat_grads")}};
    s.subclassable = false;
    s.construct = construct_order_and_grads<TNVContext>;
    return s;
}
const ext::ClassSpec context_spec = context_class();

// The root node of an object-graph operand.
Ref _unwrap(PyObject* obj) {
    const ext::TracebackFrame frame("morvo.queries.tnv._unwrap", kSourceFile, __LINE__);
    return unwrap_root(classes, obj,
                       "expected a Circuit or CircuitNode for object-graph queries; pass a CompiledCircuit "
                       "directly for the fast path");
}

Ref new_context(PyObject* metric) {
    Ref ctx = TNVContextClass::make();
    ext::replace_field(ctx.as<TNVContext>()->metric, Py_NewRef(metric));
    return ctx;
}

// ---- compiled circuit ------------------------------------------------------------------------

// Every input node's K x K distance matrix, each in a block of its own.
void _build_dist_pool(const core::FlatCircuit& g, PyObject* metric, std::vector<size_t>& dist_off,
                      std::vector<double>& dist_pool) {
    const ext::TracebackFrame frame("morvo.queries.tnv._build_dist_pool", kSourceFile, __LINE__);
    dist_off.assign(g.n_nodes + 1, 0);
    tnv::dist_offsets(g, dist_off.data());
    dist_pool.assign(dist_off[g.n_nodes], 0.0);
    std::vector<double> scratch;
    for (size_t i = 0; i < g.n_nodes; ++i) {
        if (g.kind[i] != KIND_INPUT) continue;
        const size_t K = g.num_states[i];
        dist_matrix(metric, g.var[i], K, scratch);
        std::copy(scratch.begin(), scratch.begin() + K * K, dist_pool.begin() + dist_off[i]);
    }
}

double _flat_tnv_solve(const CompiledCircuit* compiled, PyObject* metric) {
    const ext::TracebackFrame frame("morvo.queries.tnv._flat_tnv_solve", kSourceFile, __LINE__);
    const core::FlatCircuit g = flat_view(compiled);
    std::vector<size_t> dist_off;
    std::vector<double> dist_pool;
    _build_dist_pool(g, metric, dist_off, dist_pool);
    std::vector<double> mu(g.n_nodes), nu(g.n_nodes);
    {
        ext::NoGil unlocked;
        tnv::flat_forward(g, dist_off.data(), dist_pool.data(), mu.data(), nu.data());
    }
    return nu[g.root];
}

PyObject* _flat_tnv_solve_with_grad(const CompiledCircuit* compiled, PyObject* metric) {
    const ext::TracebackFrame frame("morvo.queries.tnv._flat_tnv_solve_with_grad", kSourceFile, __LINE__);
    const core::FlatCircuit g = flat_view(compiled);
    const size_t n = g.n_nodes;
    std::vector<size_t> dist_off;
    std::vector<double> dist_pool;
    _build_dist_pool(g, metric, dist_off, dist_pool);
    std::vector<double> mu(n), nu(n), adj_mu(n), adj_nu(n);
    std::vector<double> leaf_grad(compiled->probs.size()), edge_grad(compiled->children.size());
    {
        ext::NoGil unlocked;
        tnv::flat_forward(g, dist_off.data(), dist_pool.data(), mu.data(), nu.data());
        tnv::flat_backward(g, dist_off.data(), dist_pool.data(), mu.data(), nu.data(), adj_mu.data(),
                           adj_nu.data(), leaf_grad.data(), edge_grad.data());
    }
    // Every sum and input node gets an array, reached or not; product nodes get none.
    Ref sum_grads(check(PyDict_New())), cat_grads(check(PyDict_New()));
    pack_flat_grads(g, edge_grad.data(), leaf_grad.data(), sum_grads.get(), cat_grads.get(), ALL_LEAVES);
    return grad::value_and_bundle(classes.GradBundle, nu[g.root], sum_grads.get(), cat_grads.get());
}

// ---- entry points ----------------------------------------------------------------------------

const char* const param_names[] = {"circuit", "metric_p", "scale_factor", "metric"};

struct Query {
    PyObject* circuit;  // borrowed from the call's arguments
    Ref metric;
};

// Parses the arguments and settles the metric, before the operand is looked at.
Query parse_query(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ext::Signature sig{func, param_names, 1};
    const auto a = sig.parse(args, nargs, kwnames);
    return {a[0], metric_args(a[1], a[2], a[3]).choose(classes)};
}

const CompiledCircuit* as_compiled(PyObject* circuit) {
    return PyObject_TypeCheck(circuit, classes.CompiledCircuit)
               ? reinterpret_cast<const CompiledCircuit*>(circuit)
               : nullptr;
}

PyObject* expected_squared_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return ext::guarded(ext::kNoObject, [&] {
        const ext::TracebackFrame frame("morvo.queries.tnv.expected_squared_distance", kSourceFile, __LINE__);
        const Query q = parse_query("expected_squared_distance", args, nargs, kwnames);
        if (const CompiledCircuit* g = as_compiled(q.circuit))
            return check(PyFloat_FromDouble(_flat_tnv_solve(g, q.metric.get())));
        const Ref root = _unwrap(q.circuit);
        const Ref ctx = new_context(q.metric.get());
        return check(PyFloat_FromDouble(solve(ctx.as<TNVContext>(), root.get())));
    });
}

PyObject* expected_squared_distance_and_grad(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    return ext::guarded(ext::kNoObject, [&] {
        const ext::TracebackFrame frame("morvo.queries.tnv.expected_squared_distance_and_grad", kSourceFile,
                                        __LINE__);
        const Query q = parse_query("expected_squared_distance_and_grad", args, nargs, kwnames);
        if (const CompiledCircuit* g = as_compiled(q.circuit))
            return _flat_tnv_solve_with_grad(g, q.metric.get());
        const Ref root = _unwrap(q.circuit);
        const Ref ctx = new_context(q.metric.get());
        return solve_with_grad(ctx.as<TNVContext>(), root.get());
    });
}

// ---- module ----------------------------------------------------------------------------------

#define TNV_OPERANDS                                                                          \
    "circuit is a Circuit or CircuitNode (object graph) or a CompiledCircuit (compiled path).\n" \
    "metric is a GroundMetric; when it is None, PNormMetric(metric_p, scale_factor) is used,\n"  \
    "with metric_p its exponent and scale_factor its scale.\n"
#define TNV_ARGS "(circuit, double metric_p=1.0, double scale_factor=1.0, metric=None)"

PyMethodDef module_methods[] = {
    {"expected_squared_distance", ext::fastcall(expected_squared_distance),
     METH_FASTCALL | METH_KEYWORDS,
     "expected_squared_distance" TNV_ARGS " -> double\n"
     R"(Expected squared ground distance E[d(X, X')^2] between two draws X, X' of the circuit
that take the same branch at every sum node and draw each leaf's state independently;
d adds the metric's distances over the variables. Per node: a leaf gives
(sum D p p, sum D^2 p p), a sum node the weighted sums of its children's (mu, nu), a
product S, S^2 + N - Q from its children's sums S of mu, N of nu and Q of mu^2.)" "\n\n" TNV_OPERANDS},
    {"expected_squared_distance_and_grad",
     ext::fastcall(expected_squared_distance_and_grad),
     METH_FASTCALL | METH_KEYWORDS,
     "expected_squared_distance_and_grad" TNV_ARGS " -> tuple\n"
     "The expected squared distance and its gradient, as (value, GradBundle).\n\n" TNV_OPERANDS "\n"
     R"(The bundle's sum_grads hold the gradient with respect to each sum node's weights and
its cat_grads the gradient with respect to each input node's state probabilities
(exact where the distance matrices are symmetric). On a CompiledCircuit every sum and
input node has an array; on the object graph only the nodes the value reaches with a
nonzero adjoint.)" "\n"},
    {nullptr, nullptr, 0, nullptr}};

void exec_module(PyObject* module) {
    ext::load_numpy();
    TNVContextClass::ready(module, context_spec, &context_vtable);
    import_query_classes(classes, IMPORT_RESULTS);
    ext::import_function("morvo.grad", "grad_arr", grad_arr, grad::kGradArrSig);
    ext::add_import(module, "np", "numpy");
}

constexpr const char* kModuleDoc =
    R"(Expected squared distance E[d(X, X')^2] for a single circuit.

The forward pass propagates (mu, nu) = (E[d], E[d^2]) of the ground distance d between
two draws X, X' of the circuit, bottom-up: the draws take the same branch at every sum node
and draw each leaf's state independently (this is not the moment of two independent draws
of the whole circuit where sums mix children); the backward pass is reverse-mode
differentiation of that recursion. The module fills GradBundle directly rather than going
through the pairwise engine.)";

}  // namespace

MORVO_MODULE(tnv, "morvo.queries.tnv", kModuleDoc, module_methods, exec_module)

}  // namespace morvo::tnv
