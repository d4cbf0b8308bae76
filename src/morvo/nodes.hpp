// morvo.nodes: object layouts and tables of native operations of the node classes, Evidence and
// RandomState, as every module that imports them reads them. Operations that can fail leave a
// Python exception pending (callers test PyErr_Occurred after those returning a number or
// nothing; those returning an object return null).
#pragma once
#include "morvo/core/flat.hpp"
#include "morvo/ext/python.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace morvo {

struct CircuitNode;
struct InternalNode;
struct SumNode;
struct ProductNode;
struct InputNode;
struct FiniteDiscreteInputNode;
struct Evidence;
struct RandomState;

// A node's `kind` field holds one of the kinds the flat form uses.
using core::KIND_INPUT;
using core::KIND_PRODUCT;
using core::KIND_SUM;
using core::NodeKind;

// ---- tables, in slot order; a subclass table starts with its base's -------------------------

struct CircuitNodeVTable {
    void* reserved0;
    void (*propagate_scope)(CircuitNode* self, int skip_dispatch);  // fills scope here and below
    PyObject* (*vars)(CircuitNode* self, int skip_dispatch);        // new list of scope variables
    void* reserved1;
};
struct InternalNodeVTable {
    CircuitNodeVTable base;
    size_t (*num_children)(InternalNode* self);             // cannot fail
    PyObject* (*child)(InternalNode* self, size_t i);       // new reference
};
struct SumNodeVTable {
    InternalNodeVTable base;
    void* reserved0;
    double (*weight)(SumNode* self, size_t i);              // linear weight of child i
};
struct ProductNodeVTable {
    InternalNodeVTable base;
};
struct InputNodeVTable {
    CircuitNodeVTable base;
    double (*value)(InputNode* self, Evidence* evidence);   // linear probability of the evidence
    void (*sample_into)(InputNode* self, RandomState* rng, int* row);  // row[var] = drawn state
};
struct FiniteDiscreteInputNodeVTable {
    InputNodeVTable base;
    size_t (*num_states)(FiniteDiscreteInputNode* self);     // cannot fail
    double (*prob)(FiniteDiscreteInputNode* self, int state);
    int (*var)(FiniteDiscreteInputNode* self);
};
struct EvidenceVTable {
    int (*value_of)(Evidence* self, int var);
    void* reserved0;
    void (*bind_scope)(Evidence* self, std::unordered_set<int>& scope);
    void* reserved1;
    void (*reset)(Evidence* self, int n_vars);
    void (*set_value)(Evidence* self, int var, int value);
};
struct RandomStateVTable {
    double (*uniform)(RandomState* self);                    // next double on [0, 1)
};

// ---- object layouts ------------------------------------------------------------------------

struct CircuitNode {
    PyObject_HEAD
    CircuitNodeVTable* vtab;
    size_t id;
    int kind;
    bool initialised;  // by the first successful __init__, after which the node never changes
                       // (it fills padding: every offset is as before it)
    bool scope_fixed;  // by propagate_scope or a restored state; a restore may not rewrite it
    std::unordered_set<int> scope;
};
// A node object as its layout (the caller knows it is a CircuitNode).
inline CircuitNode* as_node(PyObject* o) { return reinterpret_cast<CircuitNode*>(o); }
struct InternalNode {
    CircuitNode base;
    PyObject* children;  // tuple of CircuitNode, in child order
};
struct SumNode {
    InternalNode base;
    std::vector<double> weights;
};
struct ProductNode {
    InternalNode base;
};
struct InputNode {
    CircuitNode base;
    int var;
};
struct FiniteDiscreteInputNode {
    InputNode base;
    std::vector<double> probs;  // one per state; K = probs.size()
};
struct CategoricalInputNode { FiniteDiscreteInputNode base; };
struct BernoulliInputNode { FiniteDiscreteInputNode base; };
struct IndicatorInputNode { FiniteDiscreteInputNode base; int value; };
struct LiteralInputNode { FiniteDiscreteInputNode base; int positive; };
struct DiscreteLogisticInputNode { FiniteDiscreteInputNode base; double loc; double scale; };

struct Evidence {
    PyObject_HEAD
    EvidenceVTable* vtab;
    std::vector<int> values;  // by variable; -1 where no value was set
};
struct RandomState {
    PyObject_HEAD
    RandomStateVTable* vtab;
    uint64_t state;
};

// The classes an importing module fetches at load (see ext/types.hpp: import_class).
struct NodeClasses {
    PyTypeObject *CircuitNode, *InternalNode, *SumNode, *ProductNode, *InputNode,
        *FiniteDiscreteInputNode, *CategoricalInputNode, *BernoulliInputNode, *IndicatorInputNode,
        *LiteralInputNode, *DiscreteLogisticInputNode, *Evidence, *RandomState;
    CircuitNodeVTable* vt_CircuitNode;
    InternalNodeVTable* vt_InternalNode;
    SumNodeVTable* vt_SumNode;
    ProductNodeVTable* vt_ProductNode;
    InputNodeVTable* vt_InputNode;
    FiniteDiscreteInputNodeVTable *vt_FiniteDiscreteInputNode, *vt_CategoricalInputNode,
        *vt_BernoulliInputNode, *vt_IndicatorInputNode, *vt_LiteralInputNode,
        *vt_DiscreteLogisticInputNode;
    EvidenceVTable* vt_Evidence;
    RandomStateVTable* vt_RandomState;
};

}  // namespace morvo
