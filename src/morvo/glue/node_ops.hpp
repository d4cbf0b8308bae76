// What the modules that walk circuits share: loading the node classes of morvo.nodes into a
// NodeClasses record (each class size-tested, with its table of operations), and the node
// operations they call, on CircuitNode pointers or on node objects alike. Calls go through the
// node's own table (a subclass may replace an operation in its slot); callers have checked the
// node's class, so the table has the slots used. Failures unwind as ext::PythonError with the
// exception set.
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/ext/types.hpp"
#include "morvo/nodes.hpp"

#include <vector>

namespace morvo {

inline void import_node_classes(NodeClasses& n) {
    using ext::import_class;
    const char* m = "morvo.nodes";
    import_class<RandomState>(m, "RandomState", n.RandomState, n.vt_RandomState);
    import_class<Evidence>(m, "Evidence", n.Evidence, n.vt_Evidence);
    import_class<CircuitNode>(m, "CircuitNode", n.CircuitNode, n.vt_CircuitNode);
    import_class<InternalNode>(m, "InternalNode", n.InternalNode, n.vt_InternalNode);
    import_class<SumNode>(m, "SumNode", n.SumNode, n.vt_SumNode);
    import_class<ProductNode>(m, "ProductNode", n.ProductNode, n.vt_ProductNode);
    import_class<InputNode>(m, "InputNode", n.InputNode, n.vt_InputNode);
    import_class<FiniteDiscreteInputNode>(m, "FiniteDiscreteInputNode", n.FiniteDiscreteInputNode,
                                          n.vt_FiniteDiscreteInputNode);
    import_class<CategoricalInputNode>(m, "CategoricalInputNode", n.CategoricalInputNode,
                                       n.vt_CategoricalInputNode);
    import_class<BernoulliInputNode>(m, "BernoulliInputNode", n.BernoulliInputNode, n.vt_BernoulliInputNode);
    import_class<IndicatorInputNode>(m, "IndicatorInputNode", n.IndicatorInputNode, n.vt_IndicatorInputNode);
    import_class<LiteralInputNode>(m, "LiteralInputNode", n.LiteralInputNode, n.vt_LiteralInputNode);
    import_class<DiscreteLogisticInputNode>(m, "DiscreteLogisticInputNode", n.DiscreteLogisticInputNode,
                                            n.vt_DiscreteLogisticInputNode);
}

inline bool is_a(CircuitNode* node, PyTypeObject* type) {
    return PyObject_TypeCheck(reinterpret_cast<PyObject*>(node), type);
}

// TypeError "<message><class name>" for a node the caller cannot handle.
[[noreturn]] inline void raise_unsupported(const char* message, PyObject* node) {
    ext::Ref name(PyType_GetName(Py_TYPE(node)));
    if (name) PyErr_Format(PyExc_TypeError, "%s%U", message, name.get());
    throw ext::PythonError{};
}

// The node's kind, once its class answers that kind's operations: a SumNode for a sum, an
// InternalNode for a product, a `leaf_class` for an input. A node whose kind and class disagree
// (a bare CircuitNode claiming kind 0, say) is as unsupported as an unknown kind.
inline int checked_kind(const NodeClasses& classes, CircuitNode* node, PyTypeObject* leaf_class,
                        const char* unsupported) {
    const int kind = node->kind;
    PyTypeObject* needed = kind == KIND_SUM       ? classes.SumNode
                           : kind == KIND_PRODUCT ? classes.InternalNode
                           : kind == KIND_INPUT   ? leaf_class
                                                  : nullptr;
    if (!needed || !is_a(node, needed))
        raise_unsupported(unsupported, reinterpret_cast<PyObject*>(node));
    return kind;
}
// The same for any object, which must be a CircuitNode first.
inline int checked_kind(const NodeClasses& classes, PyObject* node, PyTypeObject* leaf_class,
                        const char* unsupported) {
    if (!PyObject_TypeCheck(node, classes.CircuitNode)) raise_unsupported(unsupported, node);
    return checked_kind(classes, as_node(node), leaf_class, unsupported);
}

inline void require_scope(const CircuitNode* root) {
    if (root->scope.empty())
        ext::raise(PyExc_ValueError,
                   "root scope is empty; call propagate_scope() on the circuit first");
}

template <class VTable>
inline VTable* ops(CircuitNode* node) {
    return reinterpret_cast<VTable*>(node->vtab);
}

inline size_t num_children(CircuitNode* node) {
    return ops<InternalNodeVTable>(node)->num_children(reinterpret_cast<InternalNode*>(node));
}

// Child i: a new reference, checked to be a CircuitNode.
inline ext::Ref child(const NodeClasses& classes, CircuitNode* node, size_t i) {
    ext::Ref c(ext::check(
        ops<InternalNodeVTable>(node)->child(reinterpret_cast<InternalNode*>(node), i)));
    ext::require_instance(c.get(), classes.CircuitNode);
    return c;
}

inline double weight(CircuitNode* node, size_t i) {
    const double w = ops<SumNodeVTable>(node)->weight(reinterpret_cast<SumNode*>(node), i);
    ext::throw_if_error();
    return w;
}

// The leaf's linear probability of the evidence.
inline double leaf_value(CircuitNode* leaf, Evidence* evidence) {
    auto* self = reinterpret_cast<InputNode*>(leaf);
    const double p = ops<InputNodeVTable>(leaf)->value(self, evidence);
    ext::throw_if_error();
    return p;
}

inline size_t num_states(CircuitNode* leaf) {
    return ops<FiniteDiscreteInputNodeVTable>(leaf)->num_states(
        reinterpret_cast<FiniteDiscreteInputNode*>(leaf));
}

inline double leaf_prob(CircuitNode* leaf, int state) {
    const double p = ops<FiniteDiscreteInputNodeVTable>(leaf)->prob(
        reinterpret_cast<FiniteDiscreteInputNode*>(leaf), state);
    ext::throw_if_error();
    return p;
}

inline int leaf_var(CircuitNode* leaf) {
    const int var = ops<FiniteDiscreteInputNodeVTable>(leaf)->var(
        reinterpret_cast<FiniteDiscreteInputNode*>(leaf));
    ext::throw_if_error();
    return var;
}

// The leaf's first n state probabilities, asked in state order.
inline std::vector<double> leaf_probs(CircuitNode* leaf, size_t n) {
    std::vector<double> p(n);
    for (size_t s = 0; s < n; ++s) p[s] = leaf_prob(leaf, static_cast<int>(s));
    return p;
}

// The sum node's first n weights, asked in child order.
inline std::vector<double> weights_of(CircuitNode* node, size_t n) {
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = weight(node, i);
    return w;
}

// The same operations on node objects whose class the caller has checked.
inline size_t num_children(PyObject* node) { return num_children(as_node(node)); }
inline ext::Ref child(const NodeClasses& classes, PyObject* node, size_t i) {
    return child(classes, as_node(node), i);
}
inline double weight(PyObject* node, size_t i) { return weight(as_node(node), i); }
inline size_t num_states(PyObject* leaf) { return num_states(as_node(leaf)); }
inline double leaf_prob(PyObject* leaf, int state) { return leaf_prob(as_node(leaf), state); }
inline int leaf_var(PyObject* leaf) { return leaf_var(as_node(leaf)); }
inline std::vector<double> leaf_probs(PyObject* leaf, size_t n) { return leaf_probs(as_node(leaf), n); }
// All of the leaf's states.
inline std::vector<double> leaf_probs(PyObject* leaf) { return leaf_probs(leaf, num_states(leaf)); }
inline std::vector<double> weights_of(PyObject* node, size_t n) { return weights_of(as_node(node), n); }

// The node's children (new references), asked in child order.
inline std::vector<ext::Ref> children_of(const NodeClasses& classes, PyObject* node) {
    const size_t n = num_children(node);
    std::vector<ext::Ref> kids;
    kids.reserve(n);
    for (size_t i = 0; i < n; ++i) kids.push_back(child(classes, node, i));
    return kids;
}

}  // namespace morvo
