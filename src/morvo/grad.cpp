// morvo.grad: the mean log-likelihood of a data set and its gradient with respect to the linear
// sum weights and leaf probabilities, by reverse-mode differentiation over the circuit; on the
// object graph (_LLGradContext) and on compiled circuits (evaluation and reverse sweep fused per
// block of rows, over flat arrays without the interpreter lock). Also GradBundle, the gradient
// container of every query, and grad_arr, the per-node gradient array accessor other modules bind.
//
// Inside the module failures unwind as C++ exceptions (ext::PythonError once a Python exception
// is pending); the table entries of _LLGradContext (ext::op) and every entry point report it by
// sentinel with the exception pending.
#define MORVO_NUMPY_IMPORT
#include "morvo/grad.hpp"

#include "morvo/_graph.hpp"
#include "morvo/eval.hpp"
#include "morvo/ext/args.hpp"
#include "morvo/ext/capi.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/ext/numpy.hpp"
#include "morvo/ext/pickle.hpp"
#include "morvo/ext/traceback.hpp"
#include "morvo/ext/types.hpp"
#include "morvo/glue/data.hpp"
#include "morvo/glue/imports.hpp"
#include "morvo/glue/grads.hpp"
#include "morvo/glue/node_memo.hpp"
#include "morvo/glue/node_ops.hpp"
#include "morvo/grad_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvo::grad {
namespace {

using ext::PythonError;
using ext::Ref;
using ext::check;
using ext::raise;
using ext::throw_if_error;
using core::LOG_ZERO;
using core::safe_log;

PyObject* this_module = nullptr;  // borrowed: set at load
const char* const kSourceFile = "morvo/grad.cpp";  // named in native traceback frames

// ---- what the module binds at load -------------------------------------------------------

QueryClasses classes;
NodeClasses& nodes = classes.nodes;
PyTypeObject*& CompiledCircuitType = classes.CompiledCircuit;

DataFunctions data_fns;
// Bound at load as the module's interface asks; the compiled gradient checks the copies it takes
// of its rows (core/batch_check.hpp, with the batch validation's rules and messages) and
// evaluates its row blocks itself (grad_kernels.hpp), with the same shared kernels.
graph::validate_batch_data_fn* validate_batch_data = nullptr;
graph::flat_eval_batch_fn* flat_eval_batch = nullptr;
eval::evidence_from_row_fn* evidence_from_row = nullptr;

PyObject* str_get = nullptr;
PyObject* str_np = nullptr;

[[noreturn]] void raise_no_rows() {
    raise(PyExc_ValueError, "dataset must contain at least one datapoint");
}

// np.<func>(shape, dtype=np.float64), through this module's own `np`.
Ref np_float64(const char* func, PyObject* shape) {
    PyObject* np_found = nullptr;
    if (PyDict_GetItemRef(PyModule_GetDict(this_module), str_np, &np_found) < 0)
        throw PythonError{};
    Ref np(np_found);
    if (!np) raise(PyExc_NameError, "name '%U' is not defined", str_np);
    Ref fn(check(PyObject_GetAttrString(np.get(), func)));
    Ref dtype(check(PyObject_GetAttrString(np.get(), "float64")));
    Ref args(check(PyTuple_Pack(1, shape)));
    Ref kwargs(check(Py_BuildValue("{s:O}", "dtype", dtype.get())));
    return Ref(check(PyObject_Call(fn.get(), args.get(), kwargs.get())));
}

// ---- grad_arr --------------------------------------------------------------------------------

Ref grad_arr_impl(PyObject* d, PyObject* key, size_t n) {
    if (d == Py_None)
        raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "get");
    Ref found;
    if (PyDict_CheckExact(d)) {
        PyObject* item = nullptr;
        if (PyDict_GetItemRef(d, key, &item) < 0) throw PythonError{};
        found = Ref(item);
    } else {
        found = Ref(check(PyObject_CallMethodOneArg(d, str_get, key)));
    }
    if (found && found.get() != Py_None) return found;
    Ref size(check(PyLong_FromSize_t(n)));
    Ref array = np_float64("zeros", size.get());
    if (PyObject_SetItem(d, key, array.get()) < 0) throw PythonError{};
    return array;
}

// The frame stands outside the boundary: every failure gets it, a translated C++ one included.
PyObject* grad_arr(PyObject* d, PyObject* key, size_t n) {
    const ext::TracebackFrame frame("morvo.grad.grad_arr", kSourceFile, __LINE__);
    return ext::guarded(ext::kNoObject, [&] { return grad_arr_impl(d, key, n).release(); });
}

// The node's gradient array in `dict` (created on first use).
Ref node_grad_array(PyObject* dict, size_t id, size_t n) {
    Ref key(check(PyLong_FromSize_t(id)));
    return Ref(check(grad_arr(dict, key.get(), n)));
}

// arr[i] += delta, with the array's own item access (so NumPy's errors surface); a behaved
// float64 vector holding index i is updated in place, with the same arithmetic.
void add_to_item(PyObject* arr, Py_ssize_t i, double delta) {
    auto* a = reinterpret_cast<PyArrayObject*>(arr);
    if (PyArray_CheckExact(arr) && PyArray_TYPE(a) == NPY_FLOAT64 && PyArray_NDIM(a) == 1 &&
        PyArray_ISBEHAVED(a) && i >= 0 && i < PyArray_DIM(a, 0)) {
        auto* p = reinterpret_cast<double*>(PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0));
        *p = *p + delta;
        return;
    }
    Ref key(check(PyLong_FromSsize_t(i)));
    Ref current(check(PyObject_GetItem(arr, key.get())));
    Ref step(check(PyFloat_FromDouble(delta)));
    Ref sum(check(PyNumber_Add(current.get(), step.get())));
    if (PyObject_SetItem(arr, key.get(), sum.get()) < 0) throw PythonError{};
}

// ---- GradBundle ------------------------------------------------------------------------------

using GradBundleClass = ext::Class<GradBundle>;
PyTypeObject& GradBundleType = GradBundleClass::type;

GradBundle* as_bundle(PyObject* self) { return reinterpret_cast<GradBundle*>(self); }

// The creation routine: two empty dicts; arguments given to the class are ignored.
int bundle_construct(PyObject* self, PyObject*, PyObject*) {
    return ext::guarded(-1, [&] {
        ext::replace_field(as_bundle(self)->sum_grads, check(PyDict_New()));
        ext::replace_field(as_bundle(self)->cat_grads, check(PyDict_New()));
        return 0;
    });
}

PyObject* bundle_get_value(PyObject* self, void*) {
    return PyFloat_FromDouble(as_bundle(self)->value);
}

int bundle_set_value(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    const double v = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    as_bundle(self)->value = v;
    return 0;
}

template <PyObject* GradBundle::*Field>
PyObject* bundle_get_dict(PyObject* self, void*) {
    PyObject* d = as_bundle(self)->*Field;
    return Py_NewRef(d ? d : Py_None);
}

// A dict (exactly) or None; deleting stores None.
template <PyObject* GradBundle::*Field>
int bundle_set_dict(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None && !PyDict_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(value)->tp_name);
        return -1;
    }
    ext::replace_field(as_bundle(self)->*Field, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyGetSetDef bundle_getset[] = {
    {"value", bundle_get_value, bundle_set_value, nullptr, nullptr},
    {"sum_grads", bundle_get_dict<&GradBundle::sum_grads>, bundle_set_dict<&GradBundle::sum_grads>,
     nullptr, nullptr},
    {"cat_grads", bundle_get_dict<&GradBundle::cat_grads>, bundle_set_dict<&GradBundle::cat_grads>,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char* const kGradBundleDoc =
    "Gradient container returned by query and likelihood routines.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "value : float\n"
    "    The scalar objective: a mean log-likelihood or a query value.\n"
    "sum_grads : dict\n"
    "    Sum node id (int) -> float64 array with one entry per child, in child order: the\n"
    "    gradient with respect to that node's linear weights.\n"
    "cat_grads : dict\n"
    "    Leaf id (int) -> float64 array with one entry per state: the gradient with respect to\n"
    "    the leaf's linear state probabilities.\n"
    "\n"
    "Gradients are with respect to the linear parameters, with no projection onto the\n"
    "probability simplex. Project them onto the tangent space of the simplex before taking a\n"
    "step (see morvo.optim).";

ext::ClassSpec grad_bundle_class() {
    ext::ClassSpec s{"morvo.grad.GradBundle", kGradBundleDoc,
                     {ext::field<&GradBundle::value>("value"), ext::field<&GradBundle::sum_grads>("sum_grads"),
                      ext::field<&GradBundle::cat_grads>("cat_grads")}};
    s.getset = bundle_getset;
    s.construct = bundle_construct;
    return s;
}
const ext::ClassSpec grad_bundle_spec = grad_bundle_class();

// ---- _LLGradContext ------------------------------------------------------------------------

struct LLGradContext;

// Native operations, in table order. Failure: 0.0 (double results), null (object results) or
// nothing, with an exception pending.
struct LLGradContextVTable {
    void (*reset)(LLGradContext* self);
    void (*add_adj)(LLGradContext* self, size_t id, double delta);
    double (*forward)(LLGradContext* self, CircuitNode* node);
    double (*forward_impl)(LLGradContext* self, CircuitNode* node);
    void (*run_backward)(LLGradContext* self);
    void (*backward_leaf)(LLGradContext* self, CircuitNode* node, double g);
    void (*backward_prod)(LLGradContext* self, CircuitNode* node, double g);
    void (*backward_sum)(LLGradContext* self, CircuitNode* node, double g);
    PyObject* (*solve_dataset)(LLGradContext* self, CircuitNode* root, PyArrayObject* data,
                               PyObject* var_to_col);
};

struct LLGradContext {
    PyObject_HEAD
    LLGradContextVTable* vtab;
    PyObject* evidence;                       // the current row's Evidence, or None
    NodeMemoMap<double> memo;  // node id -> log value in the current row
    std::unordered_map<size_t, double> adj;   // node id -> adjoint in the current row
    PyObject* order;      // list: the row's nodes, each after all of its children
    PyObject* sum_grads;  // dict: sum node id -> gradient per child, over all rows
    PyObject* cat_grads;  // dict: leaf id -> gradient per state, over all rows
    std::vector<double> terms;  // sum terms: each sum keeps its own on top while it runs
    // node id -> log of the derivative of the row's share with respect to the node's linear
    // value, for nodes whose value is 0 in the current row (their log-value adjoint is 0 there)
    // or whose adjoint is too small for the linear rules (kTinyAdj); absent or at LOG_ZERO: none.
    std::unordered_map<size_t, double> zero_adj;
    Py_ssize_t row;        // the current row's index and the call's var_to_col, which its data
    PyObject* var_to_col;  // errors name
};

// The operations call each other directly (no subclass replaces them); the table publishes them.

void ctx_reset(LLGradContext* self) {
    self->memo.clear();
    self->adj.clear();
    self->zero_adj.clear();
    ext::replace_field(self->order, check(PyList_New(0)));
}

void ctx_add_adj(LLGradContext* self, size_t id, double delta) {
    double& a = self->adj[id];
    a = delta + a;
}

double ctx_forward_impl(LLGradContext* self, CircuitNode* node);

double ctx_forward(LLGradContext* self, CircuitNode* node) {
    if (const double* known = memo_find(self->memo, node, node->id)) return *known;
    const ext::TracebackFrame frame("morvo.grad._LLGradContext.forward", kSourceFile, __LINE__);
    double v;
    {
        ext::RecursionGuard depth(" while differentiating a circuit");
        v = ctx_forward_impl(self, node);
    }
    memo_put(self->memo, node, node->id, v);
    if (PyList_Append(self->order, reinterpret_cast<PyObject*>(node)) < 0) throw PythonError{};
    return v;
}

double forward_leaf(LLGradContext* self, CircuitNode* node) {
    auto* evidence = reinterpret_cast<Evidence*>(self->evidence);
    return safe_log(row_leaf_value(nodes, node, evidence, self->row, self->var_to_col));
}

double forward_product(LLGradContext* self, CircuitNode* node) {
    const size_t n = num_children(node);
    double acc = 0.0;
    for (size_t i = 0; i < n; ++i) {
        Ref c = child(nodes, node, i);
        acc = acc + ctx_forward(self, c.as<CircuitNode>());
    }
    return acc;
}

// The terms log(w_i) + v_i go on top of the context's term stack (children that are sums push
// and pop their own above them) and are combined once all are in.
double forward_sum(LLGradContext* self, CircuitNode* node) {
    struct Frame {
        std::vector<double>& terms;
        size_t base;
        ~Frame() { terms.resize(base); }
    } frame{self->terms, self->terms.size()};
    const size_t n = num_children(node);
    for (size_t i = 0; i < n; ++i) {
        const double w = weight(node, i);
        Ref c = child(nodes, node, i);
        const double v = ctx_forward(self, c.as<CircuitNode>());
        self->terms.push_back(safe_log(w) + v);
    }
    return core::log_sum_exp_finite_terms_nan_never_max(self->terms.data() + frame.base, n);
}

double ctx_forward_impl(LLGradContext* self, CircuitNode* node) {
    const ext::TracebackFrame frame("morvo.grad._LLGradContext.forward_impl", kSourceFile, __LINE__);
    switch (checked_kind(nodes, node, nodes.InputNode, "unsupported node type for query: ")) {
        case KIND_INPUT: return forward_leaf(self, node);
        case KIND_PRODUCT: return forward_product(self, node);
        default: return forward_sum(self, node);
    }
}

// Categorical and Bernoulli leaves get gradients, at the state observed in the row: false for
// other leaves.
bool observed_state(LLGradContext* self, CircuitNode* node, int& state) {
    if (!is_a(node, nodes.CategoricalInputNode) && !is_a(node, nodes.BernoulliInputNode)) return false;
    auto* evidence = reinterpret_cast<Evidence*>(self->evidence);
    state = evidence->vtab->value_of(evidence, leaf_var(node));
    throw_if_error();
    return true;
}

// d(log p)/dp = 1/p at the observed state.
void ctx_backward_leaf(LLGradContext* self, CircuitNode* node, double g) {
    const ext::TracebackFrame frame("morvo.grad._LLGradContext.backward_leaf", kSourceFile, __LINE__);
    int state;
    if (!observed_state(self, node, state)) return;
    const double p = leaf_prob(node, state);
    if (!(p > 0.0)) return;
    Ref arr = node_grad_array(self->cat_grads, node->id, num_states(node));
    add_to_item(arr.get(), state, g / p);
}

// The log value of a product is the sum of its children's.
void ctx_backward_prod(LLGradContext* self, CircuitNode* node, double g) {
    const ext::TracebackFrame frame("morvo.grad._LLGradContext.backward_prod", kSourceFile, __LINE__);
    const size_t n = num_children(node);
    for (size_t i = 0; i < n; ++i) {
        Ref c = child(nodes, node, i);
        double& a = self->adj[c.as<CircuitNode>()->id];
        a = g + a;
    }
}

// Edge i of a sum node in the row: its child's id, the log of its weight and the child's log
// value.
struct EdgeTerm {
    size_t child_id;
    double lw, lc;
};
EdgeTerm edge_term(LLGradContext* self, CircuitNode* node, size_t i) {
    Ref c = child(nodes, node, i);
    const double w = weight(node, i);
    const size_t child_id = c.as<CircuitNode>()->id;
    const double lc = self->memo[child_id].value;
    return {child_id, safe_log(w), lc};
}

// d lv / d w_i times g = exp(lc_i - lv) g, formed in log space where exp(lc_i - lv) alone
// overflows (a zero or tiny weight over a child far above its sum).
double weight_share(double log_ratio, double g) {
    const double x = std::exp(log_ratio) * g;
    return std::isinf(x) && g > 0.0 && std::isfinite(g) ? std::exp(log_ratio + std::log(g)) : x;
}

void add_zero_adj(LLGradContext* self, size_t id, double log_delta) {
    if (!(log_delta > LOG_ZERO)) return;
    auto [it, fresh] = self->zero_adj.try_emplace(id, log_delta);
    if (!fresh) it->second = core::log_add(it->second, log_delta);
}

// lv = log sum_i w_i exp(lc_i): d lv / d lc_i = w_i exp(lc_i - lv) and d lv / d w_i =
// exp(lc_i - lv). A zero weight passes no adjoint to its child but still gets its gradient; a
// child of value 0 behind a positive weight, or whose share of g is below kTinyAdj, gets
// w_i g / exp(lv) as the derivative with respect to its linear value, in log space.
void ctx_backward_sum(LLGradContext* self, CircuitNode* node, double g) {
    const ext::TracebackFrame frame("morvo.grad._LLGradContext.backward_sum", kSourceFile, __LINE__);
    const double lv = self->memo[node->id].value;
    if (lv == LOG_ZERO) return;
    const size_t n = num_children(node);
    Ref arr = node_grad_array(self->sum_grads, node->id, n);
    for (size_t i = 0; i < n; ++i) {
        const auto [child_id, lw, lc] = edge_term(self, node, i);
        const double share = lw > LOG_ZERO && lc > LOG_ZERO ? std::exp((lw + lc) - lv) * g : 0.0;
        if (share >= kTinyAdj || share != share) {
            double& a = self->adj[child_id];
            a = share + a;
        } else if (lw > LOG_ZERO && g > 0.0) {
            add_zero_adj(self, child_id, (lw + std::log(g)) - lv);
        }
        if (lc > LOG_ZERO) add_to_item(arr.get(), static_cast<Py_ssize_t>(i), weight_share(lc - lv, g));
    }
}

// The rules for a node whose derivative is carried in log space in the row (its value 0, or
// its adjoint below kTinyAdj), with lam the log of the derivative with respect to its value. A
// sum S = sum_i w_i c_i: dS/dw_i = c_i and dS/dc_i = w_i, passed on in log space.
void ctx_backward_log_sum(LLGradContext* self, CircuitNode* node, double lam) {
    const ext::TracebackFrame frame("morvo.grad._LLGradContext.backward_sum", kSourceFile, __LINE__);
    const size_t n = num_children(node);
    Ref arr = node_grad_array(self->sum_grads, node->id, n);
    for (size_t i = 0; i < n; ++i) {
        const auto [child_id, lw, lc] = edge_term(self, node, i);
        if (lc > LOG_ZERO) add_to_item(arr.get(), static_cast<Py_ssize_t>(i), std::exp(lam + lc));
        if (lw > LOG_ZERO) add_zero_adj(self, child_id, lw + lam);
    }
}

// A product of positive value v passes each factor c the derivative v / c; a product of value 0
// with a single factor of value 0 passes that factor the product of the others; with two or
// more, every factor's derivative is 0.
void ctx_backward_log_prod(LLGradContext* self, CircuitNode* node, double lam) {
    const ext::TracebackFrame frame("morvo.grad._LLGradContext.backward_prod", kSourceFile, __LINE__);
    const size_t n = num_children(node);
    const double lv = self->memo[node->id].value;
    if (lv > LOG_ZERO) {
        for (size_t i = 0; i < n; ++i) {
            Ref c = child(nodes, node, i);
            const size_t child_id = c.as<CircuitNode>()->id;
            add_zero_adj(self, child_id, lam + (lv - self->memo[child_id].value));
        }
        return;
    }
    size_t zeros = 0, zero_id = 0;
    double rest = 0.0;
    for (size_t i = 0; i < n; ++i) {
        Ref c = child(nodes, node, i);
        const size_t child_id = c.as<CircuitNode>()->id;
        const double lc = self->memo[child_id].value;
        if (lc <= LOG_ZERO) {
            ++zeros;
            zero_id = child_id;
        } else {
            rest = rest + lc;
        }
    }
    if (zeros == 1) add_zero_adj(self, zero_id, lam + rest);
}

// d(log P)/dp at the observed state is the derivative with respect to the leaf's value.
void ctx_backward_log_leaf(LLGradContext* self, CircuitNode* node, double lam) {
    const ext::TracebackFrame frame("morvo.grad._LLGradContext.backward_leaf", kSourceFile, __LINE__);
    int state;
    if (!observed_state(self, node, state)) return;
    Ref arr = node_grad_array(self->cat_grads, node->id, num_states(node));
    add_to_item(arr.get(), state, std::exp(lam));
}

void backward_log(LLGradContext* self, CircuitNode* node, double lam) {
    switch (node->kind) {
        case KIND_SUM: ctx_backward_log_sum(self, node, lam); break;
        case KIND_PRODUCT: ctx_backward_log_prod(self, node, lam); break;
        case KIND_INPUT: ctx_backward_log_leaf(self, node, lam); break;
        default: break;
    }
}

// Node `id`'s adjoint g and log derivative lam, settled: an adjoint below kTinyAdj moves to log
// space, where the linear rules would lose it; a node of positive value that carries both, with
// a total large enough, takes it back as its adjoint. A node of value 0 keeps what it has.
void settle_adjoint(LLGradContext* self, size_t id, double& g, double& lam) {
    auto it = self->zero_adj.find(id);
    lam = it == self->zero_adj.end() ? LOG_ZERO : it->second;
    const double lv = self->memo[id].value;
    if (!(lv > LOG_ZERO)) return;
    if (lam > LOG_ZERO) {
        const double total = g + std::exp(lam + lv);
        if (total >= kTinyAdj) {
            g = total;
            lam = LOG_ZERO;
            return;
        }
    }
    if (g > 0.0 && g < kTinyAdj) {
        lam = core::log_add(lam, std::log(g) - lv);
        g = 0.0;
    }
}

// Nodes in reverse order of completion: each node's adjoint is complete when it is reached. A
// node of value 0 has no log-value adjoint; the derivative with respect to its value goes on.
void ctx_run_backward(LLGradContext* self) {
    const ext::TracebackFrame frame("morvo.grad._LLGradContext.run_backward", kSourceFile, __LINE__);
    const Ref order = Ref::borrow(self->order);  // a signal handler may run in the sweep
    for (Py_ssize_t k = PyList_GET_SIZE(order.get()); k-- > 0;) {
        if (k >= PyList_GET_SIZE(order.get())) continue;  // shortened by that handler
        const Ref item = Ref::borrow(PyList_GET_ITEM(order.get(), k));
        ext::require_instance(item.get(), nodes.CircuitNode);  // or filled with other objects
        auto* node = item.as<CircuitNode>();
        auto it = self->adj.find(node->id);
        double g = it == self->adj.end() ? 0.0 : it->second, lam;
        settle_adjoint(self, node->id, g, lam);
        if (lam > LOG_ZERO) backward_log(self, node, lam);
        if (g == 0.0) continue;
        switch (node->kind) {
            case KIND_SUM: ctx_backward_sum(self, node, g); break;
            case KIND_PRODUCT: ctx_backward_prod(self, node, g); break;
            case KIND_INPUT: ctx_backward_leaf(self, node, g); break;
            default: continue;
        }
    }
}

// Every row adds its log-likelihood to the total; only rows above log zero are differentiated,
// each seeded with 1/n so the dictionaries end up holding the gradient of the mean.
PyObject* ctx_solve_dataset(LLGradContext* self, CircuitNode* root, PyArrayObject* data,
                            PyObject* var_to_col) {
    const ext::TracebackFrame frame("morvo.grad._LLGradContext.solve_dataset", kSourceFile, __LINE__);
    const ext::MemViewSlice view = ext::view_of(data);
    const Py_ssize_t n = view.shape[0];
    const int max_var = data_fns.max_var_from_scope(root->scope);
    require_scope(root);
    if (n == 0) raise_no_rows();
    const double inv_n = 1.0 / static_cast<double>(n);
    double total = 0.0;
    ext::replace_field(self->var_to_col, Py_NewRef(var_to_col));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref evidence(reinterpret_cast<PyObject*>(check(evidence_from_row(
            ext::row_of(view, i), view.shape[1], max_var, root->scope, var_to_col))));
        ext::replace_field(self->evidence, evidence.release());
        self->row = i;
        ctx_reset(self);
        const double lp = ctx_forward(self, root);
        total = total + lp;
        if (!(lp > LOG_ZERO)) continue;
        ctx_add_adj(self, root->id, inv_n);
        ctx_run_backward(self);
    }
    return value_and_bundle(&GradBundleType, inv_n * total, self->sum_grads, self->cat_grads);
}

LLGradContextVTable ll_grad_context_ops = {
    ext::op<ctx_reset>,         ext::op<ctx_add_adj>,       ext::op<ctx_forward>,
    ext::op<ctx_forward_impl>,  ext::op<ctx_run_backward>,  ext::op<ctx_backward_leaf>,
    ext::op<ctx_backward_prod>, ext::op<ctx_backward_sum>,  ext::op<ctx_solve_dataset>,
};

using LLGradContextClass = ext::Class<LLGradContext>;

ext::ClassSpec ll_grad_context_class() {
    ext::ClassSpec s{"morvo.grad._LLGradContext",
                     "Reverse-mode AD over the log-likelihood DAG, accumulated over a dataset.",
                     {ext::field<&LLGradContext::evidence>("evidence", &nodes.Evidence),
                      ext::field<&LLGradContext::memo>("memo"), ext::field<&LLGradContext::adj>("adj"),
                      ext::field<&LLGradContext::order>("order"),
                      ext::field<&LLGradContext::sum_grads>("sum_grads"),
                      ext::field<&LLGradContext::cat_grads>("cat_grads"),
                      ext::member<&LLGradContext::terms>(),
                      ext::member<&LLGradContext::zero_adj>(), ext::member<&LLGradContext::row>(),
                      ext::member<&LLGradContext::var_to_col>()}};
    s.construct = construct_order_and_grads<LLGradContext>;
    return s;
}
const ext::ClassSpec ll_grad_context_spec = ll_grad_context_class();

// ---- compiled path -------------------------------------------------------------------------

// The kernel runs without the lock over groups of row blocks of about this many node and edge
// visits (tens of milliseconds), and of at most kMaxGroupBlocks blocks (the rows it copies);
// the lock is taken back between groups to answer Ctrl-C.
constexpr double kVisitsPerGroup = 1 << 23;
constexpr Py_ssize_t kMaxGroupBlocks = 64;

// The circuit's gradient working space for one call: taken from the circuit (or made, if another
// call holds it or none was made yet) and given back once the call has succeeded; a call that
// fails midway drops it (its free leaves' adjoints are not 0 again).
class KeptWork {
public:
    KeptWork(CompiledCircuit* g, Py_ssize_t n_cols)
        : g_(g), work_(std::static_pointer_cast<GradWork>(std::exchange(g->grad_work, nullptr))) {
        if (!work_) work_ = std::make_shared<GradWork>(flat_view(g), n_cols);
        work_->fit_columns(n_cols);
    }
    GradWork& work() { return *work_; }
    void give_back() { g_->grad_work = std::move(work_); }

private:
    CompiledCircuit* g_;
    std::shared_ptr<GradWork> work_;
};

Py_ssize_t rows_per_group(const CompiledCircuit* g) {
    const double per_row = static_cast<double>(g->n_nodes + g->children.size());
    const auto blocks = static_cast<Py_ssize_t>(kVisitsPerGroup / (per_row * kRowBlock));
    return std::clamp<Py_ssize_t>(blocks, 1, kMaxGroupBlocks) * kRowBlock;
}

// One group's rows, copied (as int32) into memory the call owns, with the lock held: the kernel
// reads them without it, when another thread may be writing to the caller's array. The rows are
// sliced from a plain ndarray view of the data, so that slicing runs no Python code of a
// subclass.
class RowCopy {
public:
    RowCopy(PyArrayObject* data, Py_ssize_t rows, Py_ssize_t n_cols)
        : source_(check(PyArray_View(data, nullptr, &PyArray_Type))) {
        npy_intp dims[2] = {rows, n_cols};
        buffer_ = Ref(check(PyArray_SimpleNew(2, dims, NPY_INT32)));
    }
    const int* take(Py_ssize_t first, Py_ssize_t count) {
        Ref from(check(PySequence_GetSlice(source_.get(), first, first + count)));
        Ref to(check(PySequence_GetSlice(buffer_.get(), 0, count)));
        if (PyArray_CopyInto(to.as<PyArrayObject>(), from.as<PyArrayObject>()) < 0) throw PythonError{};
        return static_cast<const int*>(PyArray_DATA(buffer_.as<PyArrayObject>()));
    }

private:
    Ref source_, buffer_;
};

PyObject* flat_solve_dataset(CompiledCircuit* g, PyArrayObject* data, PyObject* var_to_col) {
    const Py_ssize_t n = PyArray_DIM(data, 0), n_cols = PyArray_DIM(data, 1);
    if (n == 0) raise_no_rows();
    const double inv_n = 1.0 / static_cast<double>(n);
    std::vector<int> leaf_col;
    data_fns.leaf_column_map(g, var_to_col, n_cols, leaf_col);
    throw_if_error();
    const core::ColumnLimits limits(flat_view(g), leaf_col.data(), n_cols);
    // The working space follows the circuit and the columns, the row copies a group of rows.
    KeptWork kept(g, n_cols);
    GradWork& work = kept.work();
    std::vector<double> edge_grad(g->children.size());
    std::vector<double> leaf_grad(g->probs.size());
    const Py_ssize_t group = std::min(rows_per_group(g), n);
    RowCopy copy(data, group, n_cols);
    double total = 0.0;
    for (Py_ssize_t first = 0; first < n; first += group) {
        if (first > 0) ext::check_signals();  // Ctrl-C between groups: the call is dropped whole
        const Py_ssize_t count = std::min(group, n - first);
        const int* taken = copy.take(first, count);
        const core::BadValue bad = core::first_bad_value(limits, count, [&](Py_ssize_t r, int c) { return taken[r * n_cols + c]; });
        if (bad.row >= 0) raise_bad_value(limits, bad, first);
        ext::NoGil nogil;
        ll_grad_rows(flat_view(g), FlatRows{taken, count, n_cols, leaf_col.data()}, 0, count, inv_n, work,
                     edge_grad.data(), leaf_grad.data(), total);
    }
    ll_grad_finish(flat_view(g), work, leaf_grad.data());
    kept.give_back();
    // Every sum node and every categorical or Bernoulli leaf gets its array, zeros where nothing
    // arrived.
    Ref sums(check(PyDict_New())), leaves(check(PyDict_New()));
    pack_flat_grads(flat_view(g), edge_grad.data(), leaf_grad.data(), sums.get(), leaves.get(),
                    CATEGORICAL_LEAVES);
    return value_and_bundle(&GradBundleType, total * inv_n, sums.get(), leaves.get());
}

// ---- Python-visible functions --------------------------------------------------------------

Ref coerced_rows(PyObject* dataset) {
    Ref arr(check(reinterpret_cast<PyObject*>(data_fns.coerce_data_array(dataset, 0))));
    auto* a = arr.as<PyArrayObject>();
    if (!PyArray_Check(arr.get()) || PyArray_NDIM(a) != 2 || PyArray_TYPE(a) != NPY_INT32 ||
        !PyArray_IS_C_CONTIGUOUS(a))
        raise(PyExc_RuntimeError, "internal: data was not coerced to a 2-D C-contiguous int32 array");
    return arr;
}

PyObject* py_mean_log_likelihood_and_grad(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    static const char* const params[] = {"root", "dataset", "var_to_col"};
    static const ext::Signature sig{"mean_log_likelihood_and_grad", params, 2};
    return ext::guarded(ext::kNoObject, [&] {
        const auto a = sig.parse(args, nargs, kwnames);
        auto* root = ext::typed_arg<CircuitNode>(a[0], nodes.CircuitNode, "root");
        PyObject* var_to_col = a[2] ? a[2] : Py_None;
        Ref data = coerced_rows(a[1]);
        require_scope(root);
        const ext::TracebackFrame frame("morvo.grad.mean_log_likelihood_and_grad", kSourceFile, __LINE__);
        Ref ctx = LLGradContextClass::make();
        return ctx_solve_dataset(ctx.as<LLGradContext>(), root, data.as<PyArrayObject>(), var_to_col);
    });
}

PyObject* py_compiled_mean_log_likelihood_and_grad(PyObject*, PyObject* const* args,
                                                   Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"g", "dataset", "var_to_col"};
    static const ext::Signature sig{"compiled_mean_log_likelihood_and_grad", params, 2};
    return ext::guarded(ext::kNoObject, [&] {
        const auto a = sig.parse(args, nargs, kwnames);
        auto* g = ext::typed_arg<CompiledCircuit>(a[0], CompiledCircuitType, "g");
        PyObject* var_to_col = a[2] ? a[2] : Py_None;
        const ext::TracebackFrame frame("morvo.grad.compiled_mean_log_likelihood_and_grad", kSourceFile,
                                        __LINE__);
        Ref data = data_array(a[1], 0);
        return flat_solve_dataset(g, data.as<PyArrayObject>(), var_to_col);
    });
}

PyMethodDef module_functions[] = {
    {"mean_log_likelihood_and_grad",
     ext::fastcall(py_mean_log_likelihood_and_grad),
     METH_FASTCALL | METH_KEYWORDS,
     "mean_log_likelihood_and_grad(CircuitNode root, dataset, var_to_col=None)\n\n"
     "Mean log-likelihood and gradient (object-graph path)."},
    {"compiled_mean_log_likelihood_and_grad",
     ext::fastcall(py_compiled_mean_log_likelihood_and_grad),
     METH_FASTCALL | METH_KEYWORDS,
     "compiled_mean_log_likelihood_and_grad(CompiledCircuit g, dataset, var_to_col=None)\n\n"
     "Mean log-likelihood and gradient (flat nogil path)."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- module load ---------------------------------------------------------------------------

void bind_functions() {
    bind_data_functions(data_fns);
    ext::import_function("morvo._graph", "_validate_batch_data", validate_batch_data, graph::kValidateBatchDataSig);
    ext::import_function("morvo._graph", "_flat_eval_batch", flat_eval_batch, graph::kFlatEvalBatchSig);
    ext::import_function("morvo.eval", "_evidence_from_row", evidence_from_row, eval::kEvidenceFromRowSig);
}

void exec_module(PyObject* module) {
    this_module = module;
    // Constants and NumPy's function table.
    str_get = check(PyUnicode_InternFromString("get"));
    str_np = check(PyUnicode_InternFromString("np"));
    ext::load_numpy();

    ext::export_function(module, "grad_arr", grad_arr, kGradArrSig);
    GradBundleClass::ready(module, grad_bundle_spec);
    LLGradContextClass::ready(module, ll_grad_context_spec, &ll_grad_context_ops);
    import_query_classes(classes);
    bind_functions();

    // Module body.
    ext::add_import(module, "np", "numpy");
    ext::add_object(module, "LOG_ZERO", Ref(PyFloat_FromDouble(LOG_ZERO)));
    ext::add_functions(module, module_functions);
}

const char* const kModuleDoc =
    "Differentiable mean log-likelihood of probabilistic circuits.\n"
    "\n"
    "Computes the mean log-likelihood of a data set under a circuit and its gradient with\n"
    "respect to the sum weights and the categorical leaf probabilities, by reverse-mode\n"
    "differentiation over the circuit graph (live circuits and compiled ones).\n"
    "\n"
    "GradBundle is the single gradient container used throughout the package: `value` plus the\n"
    "`sum_grads` and `cat_grads` dicts keyed by node id. Two-circuit queries return a pair of\n"
    "bundles, one per circuit.";

}  // namespace

MORVO_MODULE(grad, "morvo.grad", kModuleDoc, nullptr, exec_module)

}  // namespace morvo::grad
