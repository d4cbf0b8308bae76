// morvo._graph: CompiledCircuit, the flat array form of a circuit, and the native functions
// the query modules bind to prepare data, evaluate batches and sample on it.
#define MORVO_NUMPY_IMPORT
#include "morvo/_graph.hpp"

#include "morvo/_graph_kernels.hpp"
#include "morvo/core/logspace.hpp"
#include "morvo/core/match.hpp"
#include "morvo/ext/args.hpp"
#include "morvo/ext/capi.hpp"
#include "morvo/ext/convert.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/ext/numpy.hpp"
#include "morvo/ext/ref.hpp"
#include "morvo/ext/types.hpp"
#include "morvo/glue/data.hpp"
#include "morvo/glue/walk.hpp"

#include <climits>
#include <tuple>
#include <cmath>
#include <unordered_map>

namespace morvo::graph {
namespace {

using ext::guarded;
using ext::PythonError;
using ext::raise;
using ext::Ref;

using CompiledCircuitClass = ext::Class<CompiledCircuit>;
CompiledCircuitVTable vt_compiled;

// Node classes read while compiling (imported from morvo.nodes at load).
struct {
    // Null until import_node_types fills them. exec_module does that before it exports the
    // functions and readies the class, so is_a never tests against an empty slot.
    PyTypeObject *CircuitNode, *InternalNode, *SumNode, *ProductNode, *FiniteDiscreteInputNode,
        *CategoricalInputNode, *BernoulliInputNode, *IndicatorInputNode, *LiteralInputNode;
} types;

// ---- compiling a circuit --------------------------------------------------------------------

bool is_a(PyObject* o, PyTypeObject* t) { return PyObject_TypeCheck(o, t); }

// The kind field and the Python type must agree: a node marked as a sum that is not a SumNode
// falls through to the TypeError. The kind is read before any type test, so o must already be a
// CircuitNode, which root_of ensures for the root.
int kind_of(PyObject* o) {
    const auto* n = reinterpret_cast<CircuitNode*>(o);
    if (n->kind == KIND_SUM && is_a(o, types.SumNode)) return KIND_SUM;
    if (n->kind == KIND_PRODUCT && is_a(o, types.ProductNode)) return KIND_PRODUCT;
    if (n->kind == KIND_INPUT && is_a(o, types.FiniteDiscreteInputNode)) {
        // A leaf needs at least one state, so that sampling always has a state to choose and the
        // node's range in probs is never empty.
        if (reinterpret_cast<FiniteDiscreteInputNode*>(o)->probs.empty())
            raise(PyExc_ValueError, "cannot compile node id %zu: the leaf has no states", n->id);
        return KIND_INPUT;
    }
    raise(PyExc_TypeError, "cannot compile node id %zu: %.200s of kind %d is no sum, product or finite leaf",
         n->id, Py_TYPE(o)->tp_name, n->kind);
}

// Flat indices and offsets are stored as int, so each count is tested here while it is still a
// size_t, before a cast could wrap it.
void check_fits_int(size_t count, const char* what) {
    if (count > static_cast<size_t>(INT_MAX)) raise(PyExc_ValueError, "circuit has too many %s (%zu)", what, count);
}

// Fills g's arrays with the nodes below root, each after its children (kids: its children as the
// walk read them). The walk answers Ctrl-C; g stays out of the collector's sight meanwhile
// (compiled_construct), so no Python code can reach it half built.
void compile_into(CompiledCircuit* g, PyObject* root) {
    // Maps each node object to its flat index, so that a parent can name its children by number.
    // The keys are borrowed pointers; they stay valid because the nodes list holds a reference to
    // every object visited.
    std::unordered_map<PyObject*, int> index;
    std::unordered_set<size_t> ids;
    Ref nodes(ext::check(PyList_New(0)));
    // The leading 0 makes both offset arrays one longer than the node count. A sum over two leaves
    // of 2 states each gives the order leaf, leaf, sum, with child_ptr 0, 0, 0, 2 and prob_ptr 0,
    // 2, 4, 4.
    g->child_ptr.push_back(0);
    g->prob_ptr.push_back(0);
    walk_post_order(root, types.InternalNode, [&](PyObject* o, PyObject* kids) {
        // The + 1 counts the node about to be added, so the casts of its index and of the final
        // root stay within int.
        check_fits_int(g->kind.size() + 1, "nodes");
        const auto* n = reinterpret_cast<CircuitNode*>(o);
        const int kind = kind_of(o);
        // 4294967295 is the largest id accepted, although node_id itself stores a full size_t.
        if (n->id > 0xFFFFFFFFull) raise(PyExc_ValueError, "node id %zu does not fit in 32 bits", n->id);
        if (!ids.insert(n->id).second) raise(PyExc_ValueError, "node id %zu is used by more than one node", n->id);
        // The size of kind is this node's index only until the push below, so the entry has to be
        // made first.
        index.emplace(o, static_cast<int>(g->kind.size()));
        g->kind.push_back(kind);
        g->node_id.push_back(n->id);
        // Every node gets an entry in each per-node array, which keeps them equally long; a leaf
        // then overwrites its placeholders through back().
        g->var.push_back(-1);
        g->num_states.push_back(0);
        g->is_cat.push_back(0);
        g->zero_outside.push_back(0);
        if (kind == KIND_INPUT) {
            const auto* leaf = reinterpret_cast<const FiniteDiscreteInputNode*>(o);
            g->var.back() = leaf->base.var;
            g->num_states.back() = static_cast<int>(leaf->probs.size());
            g->is_cat.back() = is_a(o, types.CategoricalInputNode) || is_a(o, types.BernoulliInputNode);
            g->zero_outside.back() = is_a(o, types.IndicatorInputNode) || is_a(o, types.LiteralInputNode);
            for (double p : leaf->probs) {
                g->probs.push_back(p);
                // Both forms are stored, so linear and log evaluation each read their own array
                // and take no logarithm per batch.
                g->log_probs.push_back(core::safe_log(p));
            }
            check_fits_int(g->probs.size(), "leaf probabilities");
        } else {
            // Null for a product, whose edges then get weight 1.0 and log weight 0.
            const auto* sum = kind == KIND_SUM ? reinterpret_cast<const SumNode*>(o) : nullptr;
            // The loop below reads weights by child position, so a shorter weight vector would be
            // read past its end.
            if (sum && sum->weights.size() != static_cast<size_t>(PyTuple_GET_SIZE(kids)))
                raise(PyExc_ValueError, "sum node id %zu has %zd children but %zu weights", n->id,
                     PyTuple_GET_SIZE(kids), sum->weights.size());
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kids); ++k) {
                const double w = sum ? sum->weights[static_cast<size_t>(k)] : 1.0;
                // The lookup succeeds because the walk has already delivered the children; a
                // child's index is therefore always smaller than its parent's. A child listed
                // twice yields two edges with the same index.
                g->children.push_back(index.at(PyTuple_GET_ITEM(kids, k)));
                g->weights.push_back(w);
                g->log_weights.push_back(core::safe_log(w));
            }
            check_fits_int(g->children.size(), "edges");
        }
        // Pushed after the node's entries, these offsets close its two ranges. A leaf adds no
        // edges and an inner node no probabilities, so the previous offset repeats and that range
        // is empty.
        g->child_ptr.push_back(static_cast<int>(g->children.size()));
        g->prob_ptr.push_back(static_cast<int>(g->probs.size()));
        // One append per visited node keeps list position equal to flat index, which __reduce__
        // relies on to find the root object.
        if (PyList_Append(nodes.get(), o) < 0) throw PythonError{};
    });
    g->n_nodes = g->kind.size();
    // The walk ends with the root, so the root has the highest index: 4 in a circuit of 5 nodes.
    g->root = g->n_nodes - 1;
    // The list is attached only after the whole walk succeeded; on a failure the local Ref
    // releases it instead.
    ext::replace_field(g->nodes, nodes.release());
}

// Returns a new reference on both paths. Any object whose root attribute is a CircuitNode is
// accepted, not just one particular circuit class.
PyObject* root_of(PyObject* circuit) {
    if (is_a(circuit, types.CircuitNode)) return Py_NewRef(circuit);
    Ref root(PyObject_GetAttrString(circuit, "root"));
    if (!root || !is_a(root.get(), types.CircuitNode)) {
        // Whatever error the attribute lookup left is dropped, so the caller sees one TypeError
        // naming the type that was passed.
        PyErr_Clear();
        raise(PyExc_TypeError, "CompiledCircuit expects a Circuit or a CircuitNode, got %.200s",
             Py_TYPE(circuit)->tp_name);
    }
    return root.release();
}

// ---- the CompiledCircuit class --------------------------------------------------------------

CompiledCircuit* as_compiled(PyObject* o) { return reinterpret_cast<CompiledCircuit*>(o); }

// The creation routine builds the arrays once: they never change afterwards, so the array
// attributes can be read-only views of them. Until they are built the instance is hidden from
// the collector: Python code run meanwhile (a `root` property, a signal handler) cannot find it
// through gc and query it half built; a failure drops it unseen.
int compiled_construct(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"circuit_or_root"};
    static const ext::Signature sig{"CompiledCircuit", names, 1};
    PyObject_GC_UnTrack(self);
    return guarded(-1, [&] {
        const auto [circuit_or_root] = sig.parse(args, kwds);
        // This reference keeps the root alive through the walk, even if Python code run meanwhile
        // replaces the circuit's root.
        Ref root(root_of(circuit_or_root));
        compile_into(as_compiled(self), root.get());
        PyObject_GC_Track(self);
        return 0;
    });
}

// Wraps the vector's own memory without copying. That holds only while the vector is never resized
// after construction, and typenum must match T, since nothing here compares them.
template <class T>
PyObject* array_view(PyObject* owner, const std::vector<T>& v, int typenum) {
    npy_intp n = static_cast<npy_intp>(v.size());
    // An empty vector may have no data pointer to wrap, so NumPy is left to allocate the array
    // itself. This happens for children and weights when the circuit is a single leaf.
    Ref a(PyArray_New(&PyArray_Type, 1, &n, typenum, nullptr, n ? const_cast<T*>(v.data()) : nullptr, 0,
                      n ? NPY_ARRAY_CARRAY_RO : NPY_ARRAY_CARRAY, nullptr));
    if (!a) return nullptr;
    auto* arr = a.as<PyArrayObject>();
    if (!n) {
        // An array that NumPy allocates starts out writable; clearing the flag makes empty
        // attributes read-only like the others.
        PyArray_CLEARFLAGS(arr, NPY_ARRAY_WRITEABLE);
        return a.release();
    }
    // The base reference keeps the circuit, and with it the viewed memory, alive as long as the
    // array. PyArray_SetBaseObject takes over the new reference even when it fails, so there is
    // nothing to release here.
    if (PyArray_SetBaseObject(arr, Py_NewRef(owner)) < 0) return nullptr;
    return a.release();
}

// array_view reinterprets the size_t elements in place, so a different width would misread every
// id after the first.
static_assert(sizeof(size_t) == sizeof(npy_uint64), "node ids are exposed as uint64");

// The lambda captures nothing, so it converts to the plain function pointer that PyGetSetDef
// needs.
#define MORVO_ARRAY_GETTER(member, typenum) \
    [](PyObject* o, void*) -> PyObject* { return array_view(o, as_compiled(o)->member, typenum); }

// None before compiling and after clearing.
PyObject* get_nodes(PyObject* o, void*) {
    // The slice is a copy, so a caller who edits the returned list cannot disturb the order that
    // the flat indices refer to.
    PyObject* nodes = as_compiled(o)->nodes;
    return PyList_Check(nodes) ? PyList_GetSlice(nodes, 0, PyList_GET_SIZE(nodes)) : PyList_New(0);
}
PyObject* get_n_nodes(PyObject* o, void*) { return PyLong_FromSize_t(as_compiled(o)->n_nodes); }
PyObject* get_root(PyObject* o, void*) { return PyLong_FromSize_t(as_compiled(o)->root); }

// Each access to an array attribute makes a new array object over the same memory. The
// zero_outside flags, the scope table and the gradient's working space have no attribute here.
PyGetSetDef compiled_getset[] = {
    {"kind", MORVO_ARRAY_GETTER(kind, NPY_INT32), nullptr, "Per node: 0 sum, 1 product, 2 input.", nullptr},
    {"child_ptr", MORVO_ARRAY_GETTER(child_ptr, NPY_INT32), nullptr,
     "n_nodes + 1 offsets: the edges of node i are child_ptr[i]:child_ptr[i+1].", nullptr},
    {"children", MORVO_ARRAY_GETTER(children, NPY_INT32), nullptr, "Per edge: flat index of the child.", nullptr},
    {"weights", MORVO_ARRAY_GETTER(weights, NPY_FLOAT64), nullptr, "Per edge: linear weight (1.0 under products).",
     nullptr},
    {"log_weights", MORVO_ARRAY_GETTER(log_weights, NPY_FLOAT64), nullptr, "Per edge: log weight, -1e300 for 0.",
     nullptr},
    {"var", MORVO_ARRAY_GETTER(var, NPY_INT32), nullptr, "Per node: variable of an input node, -1 otherwise.",
     nullptr},
    {"num_states", MORVO_ARRAY_GETTER(num_states, NPY_INT32), nullptr,
     "Per node: state count of an input node, 0 otherwise.", nullptr},
    {"is_cat", MORVO_ARRAY_GETTER(is_cat, NPY_UINT8), nullptr,
     "Per node: 1 for categorical and Bernoulli leaves (their probabilities receive gradients).", nullptr},
    {"prob_ptr", MORVO_ARRAY_GETTER(prob_ptr, NPY_INT32), nullptr,
     "n_nodes + 1 offsets: the probabilities of node i are probs[prob_ptr[i]:prob_ptr[i+1]].", nullptr},
    {"probs", MORVO_ARRAY_GETTER(probs, NPY_FLOAT64), nullptr, "Concatenated leaf state probabilities.", nullptr},
    {"log_probs", MORVO_ARRAY_GETTER(log_probs, NPY_FLOAT64), nullptr, "Their logarithms, -1e300 for 0.", nullptr},
    {"node_id", MORVO_ARRAY_GETTER(node_id, NPY_UINT64), nullptr, "Per node: the node object's id.", nullptr},
    {"nodes", get_nodes, nullptr, "The node objects by flat index (a new list).", nullptr},
    {"n_nodes", get_n_nodes, nullptr, "Node count.", nullptr},
    {"root", get_root, nullptr, "Flat index of the root (the last node).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Pickles the class and the root node object, not the arrays: loading calls the constructor on the
// restored root and compiles it again.
PyObject* compiled_reduce(PyObject* o, PyObject*) {
    const CompiledCircuit* g = as_compiled(o);
    // Clearing leaves None in place of the list, and PyList_GET_ITEM below checks neither type nor
    // bounds, so both are tested here.
    if (!PyList_Check(g->nodes) || static_cast<size_t>(PyList_GET_SIZE(g->nodes)) != g->n_nodes) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle a cleared CompiledCircuit");
        return nullptr;
    }
    return Py_BuildValue("(O(O))", Py_TYPE(o), PyList_GET_ITEM(g->nodes, static_cast<Py_ssize_t>(g->root)));
}

PyMethodDef compiled_methods[] = {{"__reduce__", compiled_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

ext::ClassSpec compiled_circuit_class() {
    using C = CompiledCircuit;
    // The member list names every field of the struct apart from the object header and vtab; a
    // field added to CompiledCircuit has to be added here too.
    ext::ClassSpec s{
        "morvo._graph.CompiledCircuit",
        "CompiledCircuit(circuit_or_root)\n\nThe flat form of a circuit (a Circuit or its root node): nodes in "
        "topological order,\nchildren before parents, with read-only arrays of kinds, edges, weights and leaf "
        "probabilities.\nNode ids must be unique and below 2**32, and the graph acyclic (ValueError otherwise).",
        {ext::member<&C::kind>(), ext::member<&C::child_ptr>(), ext::member<&C::children>(),
         ext::member<&C::weights>(), ext::member<&C::log_weights>(), ext::member<&C::var>(),
         ext::member<&C::num_states>(), ext::member<&C::is_cat>(), ext::member<&C::zero_outside>(),
         ext::member<&C::prob_ptr>(),
         ext::member<&C::probs>(), ext::member<&C::log_probs>(), ext::member<&C::node_id>(),
         ext::member<&C::nodes>(), ext::member<&C::n_nodes>(), ext::member<&C::root>(),
         ext::member<&C::scope_ptr>(), ext::member<&C::scope_vars>(), ext::member<&C::scope_hash>(),
         ext::member<&C::grad_work>()}};
    s.methods = compiled_methods;
    s.getset = compiled_getset;
    s.construct = compiled_construct;
    s.pickles_itself = true;
    return s;
}
const ext::ClassSpec compiled_circuit_spec = compiled_circuit_class();

// ---- exported functions ---------------------------------------------------------------------

// Integer data as a C-contiguous int32 array of two dimensions (or one, with allow_1d), checked
// as glue/data.hpp says. The result is always a copy: the kernels read it without the
// interpreter lock after validation, when another thread could be writing to the caller's own
// array.
PyArrayObject* coerce_data_array(PyObject* data, int allow_1d) {
    return guarded(static_cast<PyArrayObject*>(nullptr), [&] {
        Ref arr = data_array(data, allow_1d);
        // FORCECAST lets wider integers narrow to int32, which NumPy would otherwise refuse, so
        // data_array must have checked the input first. ENSURECOPY copies even an array that
        // already has the right type and layout.
        const int flags = NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSURECOPY;
        return reinterpret_cast<PyArrayObject*>(
            ext::check(PyArray_FromAny(arr.get(), PyArray_DescrFromType(NPY_INT32), 0, 0, flags, nullptr)));
    });
}

// The scope {0, 3} gives 3 and an empty scope gives -1, so the result plus one is the length of a
// row indexed by variable.
int max_var_from_scope(std::unordered_set<int>& scope) {
    int m = -1;
    for (int v : scope) m = std::max(m, v);
    return m;
}

// leaf_col[i] = data column of input node i's variable (var itself without var_to_col); 0 for
// the other nodes.
void leaf_column_map(CompiledCircuit* g, PyObject* var_to_col, Py_ssize_t n_cols, std::vector<int>& leaf_col) {
    guarded([&] {
        leaf_col.assign(g->n_nodes, 0);
        // Many leaves can read the same variable; the cache looks each one up in var_to_col once
        // and gives all its leaves the same column.
        std::unordered_map<int, int> cache;
        for (size_t i = 0; i < g->n_nodes; ++i) {
            if (g->kind[i] != KIND_INPUT) continue;
            const int v = g->var[i];
            auto it = cache.find(v);
            if (it == cache.end()) {
                const int c = var_to_col == Py_None ? v : ext::column_of(var_to_col, v);
                // Without a map the variable is its own column, so variable 3 is refused for data
                // of 3 columns. Cached columns have already passed this test.
                if (c < 0 || c >= n_cols)
                    raise(PyExc_ValueError, "variable %d maps to column %d out of range [0, %zd)", v, c, n_cols);
                it = cache.emplace(v, c).first;
            }
            leaf_col[i] = it->second;
        }
    });
}

// Strides are in bytes, so sliced or transposed data work as well. The table borrows the memory
// and reads it as int32, so the slice must hold that type and outlive it.
graph::IntTable table_of(const ext::MemViewSlice& data) { return {data.data, data.strides[0], data.strides[1]}; }

// Rejects every batch that flat_eval_batch could not index: a column outside the data, a
// negative value, a state at or beyond the state count of a leaf reading it (but for indicator
// and literal leaves, which read such a state as probability 0).
void validate_batch_data(CompiledCircuit* g, ext::MemViewSlice data, const std::vector<int>& leaf_col) {
    guarded([&] {
        // leaf_col is indexed by node below, so a map built for another circuit has to be refused
        // first.
        if (leaf_col.size() != g->n_nodes)
            raise(PyExc_ValueError, "column map has %zu entries for %zu nodes", leaf_col.size(), g->n_nodes);
        const Py_ssize_t cols = data.shape[1];
        for (size_t i = 0; i < g->n_nodes; ++i) {
            const int c = leaf_col[i];
            // The map may have been built for a different column count, so it is tested again
            // against this batch. Other nodes carry a placeholder 0, which must not be rejected
            // when the data have no columns.
            if (g->kind[i] == KIND_INPUT && (c < 0 || c >= cols))
                raise(PyExc_ValueError, "variable %d maps to column %d out of range [0, %zd)", g->var[i], c, cols);
        }
        const core::ColumnLimits limits(flat_view(g), leaf_col.data(), cols);
        const graph::IntTable t = table_of(data);
        const core::BadValue bad = core::first_bad_value(limits, data.shape[0], [&](Py_ssize_t r, int c) { return t.at(r, c); });
        // A negative row means that no bad value was found.
        if (bad.row >= 0) raise_bad_value(limits, bad, 0);
    });
}

// Runs without the interpreter lock and cannot fail: the data were validated, node_values is
// (n_nodes, n) with contiguous rows. A view too small for the request is only filled as far as
// it reaches.
void flat_eval_batch(CompiledCircuit* g, ext::MemViewSlice data, const std::vector<int>& leaf_col, Py_ssize_t n,
                     int log_space, ext::MemViewSlice node_values, ext::MemViewSlice row_values) {
    // Without the interpreter lock no Python error can be set, so a mismatch returns quietly and
    // leaves both outputs as they were.
    if (leaf_col.size() != g->n_nodes || node_values.shape[0] < static_cast<Py_ssize_t>(g->n_nodes)) return;
    // For n = 100 with 80 data rows and node_values 64 wide, 64 rows are evaluated, provided
    // row_values holds that many.
    n = std::min({n, data.shape[0], node_values.shape[1], row_values.shape[0]});
    if (n <= 0) return;
    const graph::NodeRows values{node_values.data, node_values.strides[0]};
    graph::eval_batch(flat_view(g), table_of(data), leaf_col.data(), n, log_space != 0, values);
    const double* root = values[g->root];
    // row_values is written through its own stride, so unlike the rows of node_values it need not
    // be contiguous.
    for (Py_ssize_t r = 0; r < n; ++r) ext::at<double>(row_values, r) = root[r];
}

// Ancestral sample below flat node `node` into row[var] (the row must cover every variable).
void flat_sample_node(CompiledCircuit* g, size_t node, RandomState* rng, int* row) {
    guarded([&] {
        if (node >= g->n_nodes) raise(PyExc_IndexError, "node index %zu out of range for %zu nodes", node, g->n_nodes);
        std::vector<size_t> stack;
        // Uniforms come from the caller's RandomState in depth-first order. Changing the order of
        // the draws would change the samples a given seed produces.
        graph::sample_node(flat_view(g), node, [rng] { return rng->vtab->uniform(rng); }, row, stack);
    });
}

// ---- module ---------------------------------------------------------------------------------

void import_node_types() {
    struct Wanted {
        const char* name;
        PyTypeObject** slot;
        size_t size;
    };
    // Node fields are read by casting to these structs, so each size is passed along for
    // comparison with the type actually imported.
    const Wanted wanted[] = {
        {"CircuitNode", &types.CircuitNode, sizeof(CircuitNode)},
        {"InternalNode", &types.InternalNode, sizeof(InternalNode)},
        {"SumNode", &types.SumNode, sizeof(SumNode)},
        {"ProductNode", &types.ProductNode, sizeof(ProductNode)},
        {"FiniteDiscreteInputNode", &types.FiniteDiscreteInputNode, sizeof(FiniteDiscreteInputNode)},
        {"CategoricalInputNode", &types.CategoricalInputNode, sizeof(CategoricalInputNode)},
        {"BernoulliInputNode", &types.BernoulliInputNode, sizeof(BernoulliInputNode)},
        {"IndicatorInputNode", &types.IndicatorInputNode, sizeof(IndicatorInputNode)},
        {"LiteralInputNode", &types.LiteralInputNode, sizeof(LiteralInputNode)},
    };
    for (const Wanted& w : wanted) *w.slot = ext::import_type("morvo.nodes", w.name, w.size, ext::SizeCheck::Warn);
}

// ---- product-child matching ------------------------------------------------------------------

// The scope table, built on first use apart from the circuit and published whole: a failure on
// the way (memory, a signal handler's exception) leaves it unbuilt, for a later query to build.
void ensure_scopes(CompiledCircuit* g) {
    // A circuit without nodes has no scopes to build, so it is left alone rather than recomputed.
    if (!g->scope_ptr.empty() || g->n_nodes == 0) return;
    std::vector<size_t> ptr;
    std::vector<int> vars;
    std::vector<uint64_t> hash;
    core::flat_scopes(flat_view(g), ptr, vars, hash, ext::poll_signals);
    if (!g->scope_ptr.empty()) return;  // built meanwhile by a query a signal handler ran
    g->scope_vars.swap(vars);
    g->scope_hash.swap(hash);
    // scope_ptr is swapped last because its being non-empty is what marks the table as built.
    // Vector swaps do not throw, so the three arrays change together.
    g->scope_ptr.swap(ptr);
}

// Pairs each child of product i with the child of product j that covers the same variables. With
// child scopes {0}, {1, 2} against {1, 2}, {0}, row_ind becomes 0, 1 and col_ind 1, 0. The indices
// are positions among the product's children, not flat indices.
void match_prod_children_flat_impl(CompiledCircuit* g0, size_t i, CompiledCircuit* g1, size_t j,
                                   std::vector<int>& row_ind, std::vector<int>& col_ind, PyObject* label) {
    // The range test comes first so that kind is never read out of bounds. g0 and g1 may be the
    // same circuit.
    for (auto [g, k] : {std::pair{g0, i}, std::pair{g1, j}})
        if (k >= g->n_nodes || g->kind[k] != core::KIND_PRODUCT)
            raise(PyExc_ValueError, "node %zu of a compiled circuit is not a product node", k);
    ensure_scopes(g0);
    ensure_scopes(g1);
    // A product's scope merges its children's: sizes that add up to more share a variable.
    auto scope_size = [](const CompiledCircuit* g, int node) { return g->scope_ptr[node + 1] - g->scope_ptr[node]; };
    // Child scopes {0, 1} and {1, 2} add up to 4 while the product's scope has 3 variables, so the
    // product is refused. Passing also means that no two children have the same non-empty scope,
    // so such a child has at most one partner.
    for (auto [g, k] : {std::pair{g0, i}, std::pair{g1, j}}) {
        size_t total = 0;
        for (int e = g->child_ptr[k]; e < g->child_ptr[k + 1]; ++e) total += scope_size(g, g->children[e]);
        if (total != scope_size(g, static_cast<int>(k)))
            raise(PyExc_ValueError, core::kSharedVariableMessage, label, g->node_id[k]);
    }
    const int a0 = g0->child_ptr[i], n = g0->child_ptr[i + 1] - a0;
    const int a1 = g1->child_ptr[j], m = g1->child_ptr[j + 1] - a1;
    const int* kids0 = g0->children.data() + a0;
    const int* kids1 = g1->children.data() + a1;
    auto scope = [](const CompiledCircuit* g, int node) {
        return std::make_pair(g->scope_vars.begin() + g->scope_ptr[node], g->scope_vars.begin() + g->scope_ptr[node + 1]);
    };
    // Kept per thread to reuse its memory between calls. The callbacks below run no Python code,
    // so no nested call on this thread can take it while it is in use.
    thread_local core::ScopePairing scratch;
    // Different child counts can never pair one to one, so they fail before any scope is compared.
    const bool paired =
        n == m && core::pair_by_scope(
                      static_cast<size_t>(n), [&](size_t c) { return g0->scope_hash[kids0[c]]; },
                      [&](size_t d) { return g1->scope_hash[kids1[d]]; }, col_ind,
                      [&](size_t c, size_t d) {
                          // Equal hashes do not prove equal scopes, so the variables themselves
                          // are compared. Both lists are sorted, so comparing element by element
                          // is a comparison of sets.
                          const auto [b0, e0] = scope(g0, kids0[c]);
                          const auto [b1, e1] = scope(g1, kids1[d]);
                          return std::equal(b0, e0, b1, e1);
                      },
                      scratch);
    // row_ind is filled only after a successful pairing, so a failure here leaves it untouched.
    if (!paired) raise(PyExc_ValueError, "%S incompatible: product children do not pair by scope", label);
    core::fill_rows(static_cast<size_t>(n), row_ind);
}

// The exported entry point returns nothing, so a caller learns of a failure from the Python error
// state and must check it before using the index vectors.
void match_prod_children_flat(CompiledCircuit* g0, size_t i, CompiledCircuit* g1, size_t j,
                              std::vector<int>& row_ind, std::vector<int>& col_ind, PyObject* label) {
    ext::guarded([&] {
        match_prod_children_flat_impl(g0, i, g1, j, row_ind, col_ind, label);
    });
}

// The function type and the signature text of each entry must describe the same parameters: the
// compiler sees the type, while importing modules see the text in the capsule.
void export_functions(PyObject* m) {
    using namespace graph;
    using ext::export_function;
    export_function<coerce_data_array_fn>(m, "_coerce_data_array", coerce_data_array, kCoerceDataArraySig);
    export_function<max_var_from_scope_fn>(m, "_max_var_from_scope", max_var_from_scope, kMaxVarFromScopeSig);
    export_function<leaf_column_map_fn>(m, "_leaf_column_map", leaf_column_map, kLeafColumnMapSig);
    export_function<validate_batch_data_fn>(m, "_validate_batch_data", validate_batch_data, kValidateBatchDataSig);
    export_function<flat_eval_batch_fn>(m, "_flat_eval_batch", flat_eval_batch, kFlatEvalBatchSig);
    export_function<flat_sample_node_fn>(m, "_flat_sample_node", flat_sample_node, kFlatSampleNodeSig);
    export_function<match_prod_children_flat_fn>(m, "match_prod_children_flat", match_prod_children_flat,
                                                 kMatchProdChildrenFlatSig);
}

// The order matters: NumPy's function table must be loaded before any array call, and the node
// types must be known before a circuit can be compiled.
void exec_module(PyObject* m) {
    ext::load_numpy();
    import_node_types();
    export_functions(m);
    CompiledCircuitClass::ready(m, compiled_circuit_spec, &vt_compiled);
}

}  // namespace

MORVO_MODULE(_graph, "morvo._graph",
             "The flat form of a circuit and the native functions that prepare data for it, evaluate batches on it "
             "and sample from it.",
             nullptr, exec_module)

}  // namespace morvo::graph
