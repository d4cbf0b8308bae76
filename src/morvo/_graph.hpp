// morvo._graph: the flat form of a circuit and the native functions other modules bind, with
// the exact signature texts their capsules carry.
#pragma once
#include "morvo/core/flat.hpp"
#include "morvo/ext/memview.hpp"
#include "morvo/ext/python.hpp"
#include "morvo/nodes.hpp"

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

struct tagPyArrayObject;  // NumPy's PyArrayObject

namespace morvo {

struct CompiledCircuit;
struct CompiledCircuitVTable {
    void* reserved0;
};

// Flat indices 0..n_nodes-1 are in topological order: every child before its parents.
struct CompiledCircuit {
    PyObject_HEAD
    CompiledCircuitVTable* vtab;
    std::vector<int> kind;          // per node: 0 sum, 1 product, 2 input
    std::vector<int> child_ptr;     // n_nodes + 1; edges of i are [child_ptr[i], child_ptr[i+1])
    std::vector<int> children;      // per edge: flat index of the child
    std::vector<double> weights;    // per edge: linear weight (sum nodes)
    std::vector<double> log_weights;  // per edge: log weight, -1e300 for log 0
    std::vector<int> var;           // per node: variable of an input node
    std::vector<int> num_states;    // per node: state count of an input node
    std::vector<uint8_t> is_cat;    // per node: categorical or Bernoulli leaf
    std::vector<uint8_t> zero_outside;  // per node: indicator or literal leaf (probability 0 past its states)
    std::vector<int> prob_ptr;      // n_nodes + 1; probabilities of i are [prob_ptr[i], prob_ptr[i+1])
    std::vector<double> probs;      // concatenated state probabilities
    std::vector<double> log_probs;  // their logarithms, -1e300 for log 0
    std::vector<size_t> node_id;    // per node: the node object's id
    PyObject* nodes;                // list of the node objects by flat index
    size_t n_nodes;
    size_t root;
    // Scopes for product-child matching, built on first use (with the interpreter lock held) and
    // published only complete (scope_ptr empty until then): the sorted variables below node i
    // are scope_vars[scope_ptr[i] .. scope_ptr[i+1]).
    std::vector<size_t> scope_ptr;
    std::vector<int> scope_vars;
    std::vector<uint64_t> scope_hash;  // order-free hash of each scope
    // The compiled gradient's working space, kept between its calls (morvo.grad's own type):
    // a call takes it with the lock held and gives it back once it has succeeded.
    std::shared_ptr<void> grad_work;
};

// The kernels' view of a compiled circuit (a CompiledCircuit is complete and consistent once
// built, and never changes afterwards).
inline core::FlatCircuit flat_view(const CompiledCircuit* g) {
    return {g->n_nodes,           g->root,           g->kind.data(),     g->child_ptr.data(),
            g->children.data(),   g->weights.data(), g->log_weights.data(), g->var.data(),
            g->num_states.data(), g->is_cat.data(),  g->prob_ptr.data(),  g->probs.data(),
            g->log_probs.data(),  g->node_id.data(),  g->zero_outside.data()};
}

namespace graph {

using coerce_data_array_fn = tagPyArrayObject*(PyObject* data, int allow_1d);
using max_var_from_scope_fn = int(std::unordered_set<int>& scope);
using leaf_column_map_fn = void(CompiledCircuit* g, PyObject* var_to_col, Py_ssize_t n_cols,
                                std::vector<int>& leaf_col);
using validate_batch_data_fn = void(CompiledCircuit* g, ext::MemViewSlice data,
                                    const std::vector<int>& leaf_col);
using flat_eval_batch_fn = void(CompiledCircuit* g, ext::MemViewSlice data,
                                const std::vector<int>& leaf_col, Py_ssize_t n, int log_space,
                                ext::MemViewSlice node_values, ext::MemViewSlice row_values);
using flat_sample_node_fn = void(CompiledCircuit* g, size_t node, RandomState* rng, int* row);
using match_prod_children_flat_fn = void(CompiledCircuit* g0, size_t i, CompiledCircuit* g1, size_t j,
                                         std::vector<int>& row_ind, std::vector<int>& col_ind,
                                         PyObject* label);

inline constexpr const char* kCoerceDataArraySig = "PyArrayObject *(PyObject *, int)";
inline constexpr const char* kMaxVarFromScopeSig = "int (std::unordered_set<int>  &)";
inline constexpr const char* kLeafColumnMapSig =
    "void (struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, PyObject *, Py_ssize_t, "
    "std::vector<int>  &)";
inline constexpr const char* kValidateBatchDataSig =
    "void (struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, __Pyx_memviewslice, "
    "std::vector<int>  const &)";
inline constexpr const char* kFlatEvalBatchSig =
    "void (struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, __Pyx_memviewslice, "
    "std::vector<int>  const &, Py_ssize_t, int, __Pyx_memviewslice, __Pyx_memviewslice)";
inline constexpr const char* kFlatSampleNodeSig =
    "void (struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, size_t, struct "
    "__pyx_obj_5morvo_5nodes_RandomState *, int *)";

// The data error of a value beyond the states of a leaf that reads it: state, row, column,
// state count, variable.
inline constexpr const char* kStateOutsideMessage =
    "state %d in row %zd, column %d is outside the %d states of variable %d";

inline constexpr const char* kMatchProdChildrenFlatSig =
    "void (struct __pyx_obj_5morvo_6_graph_CompiledCircuit *, size_t, struct "
    "__pyx_obj_5morvo_6_graph_CompiledCircuit *, size_t, std::vector<int>  &, std::vector<int>  &, "
    "PyObject *)";

}  // namespace graph
}  // namespace morvo
