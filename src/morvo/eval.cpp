// morvo.eval: likelihood and log-likelihood of complete assignments under a circuit's object
// graph, the per-row Evidence record (exported to morvo.grad), and ancestral sampling.
//
// Inside the module failures unwind as C++ exceptions (ext::PythonError once a Python exception
// is pending); every entry point from Python or from another module is `guarded`.
#define MORVO_NUMPY_IMPORT
#include "morvo/eval.hpp"

#include "morvo/_graph.hpp"
#include "morvo/core/logspace.hpp"
#include "morvo/ext/args.hpp"
#include "morvo/ext/capi.hpp"
#include "morvo/ext/convert.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/ext/numpy.hpp"
#include "morvo/ext/traceback.hpp"
#include "morvo/ext/types.hpp"
#include "morvo/glue/imports.hpp"
#include "morvo/glue/node_memo.hpp"
#include "morvo/glue/node_ops.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace morvo::eval {
namespace {

using ext::PythonError;
using ext::Ref;
using ext::check;
using ext::raise;
using ext::throw_if_error;

PyObject* this_module = nullptr;  // borrowed: set at load
const char* const kSourceFile = "morvo/eval.cpp";  // named in native traceback frames

// ---- what the module binds at load -------------------------------------------------------

QueryClasses classes;
NodeClasses& nodes = classes.nodes;

DataFunctions data_fns;  // its leaf_column_map is bound for the signature check only
graph::flat_sample_node_fn* flat_sample_node = nullptr;  // bound for the signature check only

PyObject* empty_tuple = nullptr;
PyObject* int_zero = nullptr;

constexpr int kSampleFill = -1;

// The kind of a node this module evaluates or samples (`unsupported` starts the TypeError).
int kind_of(CircuitNode* node, const char* unsupported) {
    return checked_kind(nodes, node, nodes.InputNode, unsupported);
}

// ---- _QueryContext: the working state of one row ------------------------------------------

struct QueryContext;
struct QueryContextVTable {
    bool (*memo_get)(QueryContext* self, size_t id, double* out);
};

struct QueryContext {
    PyObject_HEAD
    QueryContextVTable* vtab;
    PyObject* evidence;  // the row's Evidence, or None
    NodeMemoMap<double> memo;  // node id -> value for this row
    bool log_space;
    std::vector<double> terms;  // log-space sums: each holds its terms on top while it runs
    Py_ssize_t row;             // the row's index and the call's var_to_col, which its data
    PyObject* var_to_col;       // errors name
};

// Called directly (no subclass replaces it); the table publishes it.
bool memo_get(QueryContext* self, size_t id, double* out) {
    auto it = self->memo.find(id);
    if (it == self->memo.end()) return false;
    *out = it->second.value;
    return true;
}

QueryContextVTable query_context_ops = {memo_get};
using QueryContextClass = ext::Class<QueryContext>;

// Pickled state: (evidence, log_space, memo as {int: float}); the term stack is working space.
const ext::ClassSpec query_context_spec{
    "morvo.eval._QueryContext",
    nullptr,
    {ext::field<&QueryContext::evidence>("evidence", &nodes.Evidence),
     ext::field<&QueryContext::memo>("memo"), ext::field<&QueryContext::log_space>("log_space"),
     ext::member<&QueryContext::terms>(), ext::member<&QueryContext::row>(),
     ext::member<&QueryContext::var_to_col>()},
    {0xd9545a1, 0x281c282, 0xcea1ffe},  // current layout first
};

// `expected_nodes` sizes the memo up front (the previous row's count, when there was one).
Ref new_query_context(Evidence* evidence, bool log_space, size_t expected_nodes, Py_ssize_t row,
                      PyObject* var_to_col) {
    Ref ctx = QueryContextClass::make();
    auto* c = ctx.as<QueryContext>();
    ext::replace_field(c->evidence, Py_NewRef(reinterpret_cast<PyObject*>(evidence)));
    c->log_space = log_space;
    c->row = row;
    ext::replace_field(c->var_to_col, Py_NewRef(var_to_col));
    c->memo.reserve(expected_nodes);
    return ctx;
}

// ---- evaluation ----------------------------------------------------------------------------

double eval_node(CircuitNode* node, QueryContext* ctx);

double eval_leaf(CircuitNode* node, QueryContext* ctx) {
    const double p =
        row_leaf_value(nodes, node, reinterpret_cast<Evidence*>(ctx->evidence), ctx->row, ctx->var_to_col);
    return ctx->log_space ? core::safe_log(p) : p;
}

double eval_product(CircuitNode* node, QueryContext* ctx) {
    const ext::TracebackFrame frame("morvo.eval._eval_product", kSourceFile, __LINE__);
    const size_t n = num_children(node);
    double acc = ctx->log_space ? 0.0 : 1.0;
    for (size_t i = 0; i < n; ++i) {
        Ref c = child(nodes, node, i);
        const double v = eval_node(c.as<CircuitNode>(), ctx);
        acc = ctx->log_space ? v + acc : v * acc;
    }
    return acc;
}

// Log space: the terms log(w_i) + v_i go on top of the context's term stack (children that are
// sums push and pop their own above them) and are combined once all are in.
double eval_sum(CircuitNode* node, QueryContext* ctx) {
    const ext::TracebackFrame frame("morvo.eval._eval_sum", kSourceFile, __LINE__);
    const size_t n = num_children(node);
    const size_t base = ctx->terms.size();
    double acc = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double w = weight(node, i);
        Ref c = child(nodes, node, i);
        const double v = eval_node(c.as<CircuitNode>(), ctx);
        if (ctx->log_space)
            ctx->terms.push_back(core::safe_log(w) + v);
        else
            acc = acc + w * v;
    }
    if (!ctx->log_space) return acc;
    acc = core::log_sum_exp_finite_terms(ctx->terms.data() + base, n);
    ctx->terms.resize(base);
    return acc;
}

double eval_impl(CircuitNode* node, QueryContext* ctx) {
    const ext::TracebackFrame frame("morvo.eval._eval_impl", kSourceFile, __LINE__);
    switch (kind_of(node, "unsupported node type for query: ")) {
        case KIND_INPUT: return eval_leaf(node, ctx);
        case KIND_PRODUCT: return eval_product(node, ctx);
        default: return eval_sum(node, ctx);
    }
}

// Memoised by node id: a node shared by several parents is computed once per row.
double eval_node(CircuitNode* node, QueryContext* ctx) {
    const ext::TracebackFrame frame("morvo.eval._eval", kSourceFile, __LINE__);
    if (const double* known = memo_find(ctx->memo, node, node->id)) return *known;
    double value;
    {
        ext::RecursionGuard depth(" while evaluating a circuit");
        value = eval_impl(node, ctx);
    }
    memo_put(ctx->memo, node, node->id, value);
    return value;
}

// `memo_size` carries the number of nodes evaluated from one row to the next; `row` and
// `var_to_col` place the row's values in the data.
double run_query_evidence(CircuitNode* root, Evidence* evidence, bool log_space, size_t& memo_size,
                          Py_ssize_t row, PyObject* var_to_col) {
    const ext::TracebackFrame frame("morvo.eval._run_query_evidence", kSourceFile, __LINE__);
    Ref ctx = new_query_context(evidence, log_space, memo_size, row, var_to_col);
    require_scope(root);
    nodes.vt_Evidence->bind_scope(evidence, root->scope);
    throw_if_error();
    const double value = eval_node(root, ctx.as<QueryContext>());
    memo_size = ctx.as<QueryContext>()->memo.size();
    return value;
}

// ---- evidence rows -------------------------------------------------------------------------

std::vector<int> ascending(const std::unordered_set<int>& scope) {
    std::vector<int> vars(scope.begin(), scope.end());
    std::sort(vars.begin(), vars.end());
    return vars;
}

Ref new_evidence() {
    Ref ev(check(nodes.Evidence->tp_new(nodes.Evidence, empty_tuple, nullptr)));
    ext::require_instance(ev.get(), nodes.Evidence);
    return ev;
}

void set_outcome(Evidence* ev, int var, int32_t value) {
    if (value < 0) raise(PyExc_ValueError, "outcome value must be non-negative, got %d", value);
    nodes.vt_Evidence->set_value(ev, var, value);
}

// The data column of variable v: var_to_col[v] as a 32-bit int inside [0, n_cols).
int column_of(PyObject* var_to_col, int v, Py_ssize_t n_cols) {
    const int c = ext::column_of(var_to_col, v);
    if (c < 0 || c >= n_cols)
        raise(PyExc_ValueError, "variable %d maps to column %d out of range [0, %zd)", v, c,
              n_cols);
    return c;
}

// `vars` is `scope` in ascending order; `row` a one-dimensional int32 view of n_cols items.
Ref evidence_from_row(const ext::MemViewSlice& row, Py_ssize_t n_cols, int max_var,
                      const std::vector<int>& vars, std::unordered_set<int>& scope,
                      PyObject* var_to_col) {
    const ext::TracebackFrame frame("morvo.eval._evidence_from_row", kSourceFile, __LINE__);
    // The record holds variables 0..max_var and counts them in an int.
    if (max_var == INT_MAX)
        raise(PyExc_OverflowError,
              "variable %d is too large for an evidence row (variables must be below %d)", max_var,
              INT_MAX);
    Ref ev = new_evidence();
    auto* e = ev.as<Evidence>();
    nodes.vt_Evidence->reset(e, max_var + 1);
    throw_if_error();
    if (var_to_col == Py_None) {
        if (n_cols <= max_var)
            raise(PyExc_ValueError,
                  "assignment array length %zd is shorter than required width %lld", n_cols,
                  static_cast<long long>(max_var) + 1);
        for (int v : vars) set_outcome(e, v, ext::at<int32_t>(row, v));
    } else {
        for (int v : vars) set_outcome(e, v, ext::at<int32_t>(row, column_of(var_to_col, v, n_cols)));
    }
    nodes.vt_Evidence->bind_scope(e, scope);
    throw_if_error();
    return ev;
}

Ref coerced_data(PyObject* data) {
    Ref arr(check(reinterpret_cast<PyObject*>(data_fns.coerce_data_array(data, 1))));
    auto* a = arr.as<PyArrayObject>();
    const int nd = PyArray_Check(arr.get()) ? PyArray_NDIM(a) : 0;
    if ((nd != 1 && nd != 2) || PyArray_TYPE(a) != NPY_INT32)
        raise(PyExc_RuntimeError, "internal: data was not coerced to a 1-D or 2-D int32 array");
    return arr;
}

// One row as a float, many rows as a float64 array; log_space selects natural logarithms.
Ref likelihood_impl(CircuitNode* root, PyObject* data, PyObject* var_to_col, bool log_space) {
    const ext::TracebackFrame frame("morvo.eval._likelihood_impl", kSourceFile, __LINE__);
    Ref arr = coerced_data(data);
    const ext::MemViewSlice view = ext::view_of(arr.as<PyArrayObject>());
    const int max_var = data_fns.max_var_from_scope(root->scope);
    const std::vector<int> vars = ascending(root->scope);
    size_t memo_size = 0;
    auto row_value = [&](const ext::MemViewSlice& row, Py_ssize_t i) {
        Ref ev = evidence_from_row(row, row.shape[0], max_var, vars, root->scope, var_to_col);
        return run_query_evidence(root, ev.as<Evidence>(), log_space, memo_size, i, var_to_col);
    };
    if (PyArray_NDIM(arr.as<PyArrayObject>()) == 1)
        return Ref(check(PyFloat_FromDouble(row_value(view, 0))));
    npy_intp n = view.shape[0];
    Ref out(check(PyArray_SimpleNew(1, &n, NPY_FLOAT64)));
    auto* values = static_cast<double*>(PyArray_DATA(out.as<PyArrayObject>()));
    for (npy_intp i = 0; i < n; ++i) values[i] = row_value(ext::row_of(view, i), i);
    return out;
}

// ---- sampling ------------------------------------------------------------------------------

struct SampleRow {
    int* values;
    Py_ssize_t width;
};

void sample_node(CircuitNode* node, RandomState* rng, const SampleRow& row);

// Picks child i at the first cumulative weight strictly above u (or not comparable with it);
// weights are used unnormalised and the last child takes what they leave.
void sample_sum(CircuitNode* node, RandomState* rng, const SampleRow& row) {
    const double u = nodes.vt_RandomState->uniform(rng);
    const size_t n = num_children(node);
    if (n == 0) raise(PyExc_ValueError, "cannot sample a sum node that has no children");
    size_t chosen = n - 1;
    double acc = 0.0;
    for (size_t i = 0; i < n; ++i) {
        acc = weight(node, i) + acc;
        if (!(u >= acc)) {
            chosen = i;
            break;
        }
    }
    Ref c = child(nodes, node, chosen);
    sample_node(c.as<CircuitNode>(), rng, row);
}

void sample_product(CircuitNode* node, RandomState* rng, const SampleRow& row) {
    const size_t n = num_children(node);
    for (size_t i = 0; i < n; ++i) {
        Ref c = child(nodes, node, i);
        sample_node(c.as<CircuitNode>(), rng, row);
    }
}

// The leaf writes at the column of its variable, which must lie inside the row: a scope that
// misses a leaf below the root would otherwise send the write out of the array.
void sample_leaf(CircuitNode* node, RandomState* rng, const SampleRow& row) {
    auto* leaf = reinterpret_cast<InputNode*>(node);
    if (leaf->var < 0 || leaf->var >= row.width)
        raise(PyExc_ValueError,
              "leaf variable %d is not in the root scope; call propagate_scope() on the circuit "
              "first",
              leaf->var);
    ops<InputNodeVTable>(node)->sample_into(leaf, rng, row.values);
    throw_if_error();
}

void sample_node(CircuitNode* node, RandomState* rng, const SampleRow& row) {
    const ext::TracebackFrame frame("morvo.eval._sample_node", kSourceFile, __LINE__);
    ext::RecursionGuard depth(" while sampling a circuit");
    switch (kind_of(node, "unsupported node type for sampling: ")) {
        case KIND_SUM: return sample_sum(node, rng, row);
        case KIND_PRODUCT: return sample_product(node, rng, row);
        default: return sample_leaf(node, rng, row);
    }
}

// The seed as an unsigned 64-bit value: None reads the clock (time.time_ns() through the module
// attribute `time`); anything else goes through int().
uint64_t seed_value(PyObject* seed) {
    Ref value;
    if (seed == Py_None) {
        Ref time(check(PyObject_GetAttrString(this_module, "time")));
        value = Ref(check(PyObject_CallMethod(time.get(), "time_ns", nullptr)));
    } else if (PyLong_CheckExact(seed)) {
        value = Ref::borrow(seed);
    } else {
        value = Ref(check(PyNumber_Long(seed)));
    }
    const int negative = PyObject_RichCompareBool(value.get(), int_zero, Py_LT);
    if (negative < 0) throw PythonError{};
    if (negative) raise(PyExc_OverflowError, "can't convert negative value to unsigned PY_LONG_LONG");
    const unsigned long long s = PyLong_AsUnsignedLongLong(value.get());
    if (s == static_cast<unsigned long long>(-1)) throw_if_error();
    return s;
}

Ref sample_impl(CircuitNode* root, Py_ssize_t n_samples, PyObject* seed) {
    require_scope(root);
    if (n_samples < 0) raise(PyExc_ValueError, "n_samples must be non-negative");
    Ref s(check(PyLong_FromUnsignedLongLong(seed_value(seed))));
    Ref rng(check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(nodes.RandomState), s.get())));
    ext::require_instance(rng.get(), nodes.RandomState);
    const Py_ssize_t width = static_cast<Py_ssize_t>(data_fns.max_var_from_scope(root->scope)) + 1;
    npy_intp dims[2] = {n_samples, width};
    Ref out(check(PyArray_SimpleNew(2, dims, NPY_INT32)));
    auto* values = static_cast<int*>(PyArray_DATA(out.as<PyArrayObject>()));
    std::fill_n(values, PyArray_SIZE(out.as<PyArrayObject>()), kSampleFill);
    for (Py_ssize_t i = 0; i < n_samples; ++i)
        sample_node(root, rng.as<RandomState>(), SampleRow{values + i * width, width});
    return out;
}

// ---- native exports ------------------------------------------------------------------------

PyObject* optional_or_none(int n_given, PyObject* value) { return n_given > 0 ? value : Py_None; }

tagPyArrayObject* sample(CircuitNode* root, Py_ssize_t n_samples, int, OptArgsSample* optional) {
    PyObject* seed = optional ? optional_or_none(optional->n_given, optional->seed) : Py_None;
    return ext::guarded(static_cast<tagPyArrayObject*>(nullptr), [&] {
        const ext::TracebackFrame frame("morvo.eval.sample", kSourceFile, __LINE__);
        return reinterpret_cast<tagPyArrayObject*>(sample_impl(root, n_samples, seed).release());
    });
}

// likelihood (OptArgsLikelihood) and log_likelihood (OptArgsLogLikelihood: natural logarithms).
template <class OptArgs>
constexpr bool kLogSpace = std::is_same_v<OptArgs, OptArgsLogLikelihood>;
template <class OptArgs>
constexpr const char* kLikelihoodName = kLogSpace<OptArgs> ? "log_likelihood" : "likelihood";
template <class OptArgs>
constexpr const char* kLikelihoodQualname =
    kLogSpace<OptArgs> ? "morvo.eval.log_likelihood" : "morvo.eval.likelihood";

template <class OptArgs>
PyObject* likelihood(CircuitNode* root, PyObject* data, int, OptArgs* optional) {
    PyObject* var_to_col =
        optional ? optional_or_none(optional->n_given, optional->var_to_col) : Py_None;
    return ext::guarded(ext::kNoObject, [&] {
        const ext::TracebackFrame frame(kLikelihoodQualname<OptArgs>, kSourceFile, __LINE__);
        return likelihood_impl(root, data, var_to_col, kLogSpace<OptArgs>).release();
    });
}

Evidence* evidence_from_row_export(ext::MemViewSlice row, Py_ssize_t n_cols, int max_var,
                                   std::unordered_set<int>& scope, PyObject* var_to_col) {
    return ext::guarded(static_cast<Evidence*>(nullptr), [&] {
        Ref ev = evidence_from_row(row, n_cols, max_var, ascending(scope), scope, var_to_col);
        return reinterpret_cast<Evidence*>(ev.release());
    });
}

// ---- Python-visible functions --------------------------------------------------------------

const char* const kLikelihoodParams[] = {"root", "data", "var_to_col"};
const char* const kSampleParams[] = {"root", "n_samples", "seed"};

template <class OptArgs>
PyObject* py_likelihood(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ext::Signature sig{kLikelihoodName<OptArgs>, kLikelihoodParams, 2};
    return ext::guarded(ext::kNoObject, [&] {
        const auto a = sig.parse(args, nargs, kwnames);
        OptArgs optional{1, a[2] ? a[2] : Py_None};
        return likelihood<OptArgs>(ext::typed_arg<CircuitNode>(a[0], nodes.CircuitNode, "root"), a[1], 0,
                                   &optional);
    });
}

PyObject* py_sample(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ext::Signature sig{"sample", kSampleParams, 2};
    return ext::guarded(ext::kNoObject, [&] {
        const auto a = sig.parse(args, nargs, kwnames);
        Ref index(check(PyNumber_Index(a[1])));
        const Py_ssize_t n_samples = PyLong_AsSsize_t(index.get());
        if (n_samples == -1) throw_if_error();
        auto* root = ext::typed_arg<CircuitNode>(a[0], nodes.CircuitNode, "root");
        OptArgsSample optional{1, a[2] ? a[2] : Py_None};
        return check(reinterpret_cast<PyObject*>(sample(root, n_samples, 0, &optional)));
    });
}

PyMethodDef module_functions[] = {
    {"likelihood", ext::fastcall(py_likelihood<OptArgsLikelihood>),
     METH_FASTCALL | METH_KEYWORDS,
     "likelihood(CircuitNode root, data, var_to_col=None)\n\n"
     "Evaluate likelihood for a 1-D or 2-D integer assignment array."},
    {"log_likelihood",
     ext::fastcall(py_likelihood<OptArgsLogLikelihood>),
     METH_FASTCALL | METH_KEYWORDS,
     "log_likelihood(CircuitNode root, data, var_to_col=None)\n\n"
     "Evaluate log-likelihood for a 1-D or 2-D integer assignment array."},
    {"sample", ext::fastcall(py_sample),
     METH_FASTCALL | METH_KEYWORDS,
     "sample(CircuitNode root, Py_ssize_t n_samples, seed=None) -> ndarray\n\n"
     "Draw ancestral samples as a 2-D integer array."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- module load ---------------------------------------------------------------------------

void exec_module(PyObject* module) {
    this_module = module;
    // Constants and NumPy's function table.
    empty_tuple = check(PyTuple_New(0));
    int_zero = check(PyLong_FromLong(0));
    ext::load_numpy();

    // Exports, in the order other modules find them.
    ext::export_function(module, "sample", sample, kSampleSig);
    ext::export_function<likelihood_fn>(module, "likelihood", likelihood, kLikelihoodSig);
    ext::export_function<log_likelihood_fn>(module, "log_likelihood", likelihood, kLogLikelihoodSig);
    ext::export_function(module, "_evidence_from_row", evidence_from_row_export, kEvidenceFromRowSig);

    // Own class.
    QueryContextClass::ready(module, query_context_spec, &query_context_ops);

    // Imported classes (size-tested) and the functions bound from morvo._graph.
    import_query_classes(classes);
    bind_data_functions(data_fns);
    ext::import_function("morvo._graph", "_flat_sample_node", flat_sample_node, graph::kFlatSampleNodeSig);

    // Module body.
    ext::add_import(module, "time", "time");
    ext::add_import(module, "np", "numpy");
    ext::add_import(module, "CompiledCircuit", "morvo._graph", "CompiledCircuit");
    ext::add_functions(module, module_functions);
}

constexpr const char* kModuleDoc =
    "Likelihood, log-likelihood and ancestral sampling on a circuit's object graph (a root\n"
    "CircuitNode). The flat path via CompiledCircuit is morvo.grad's batch evaluation.";

}  // namespace

MORVO_MODULE(eval, "morvo.eval", kModuleDoc, nullptr, exec_module)

}  // namespace morvo::eval
