// Loading the node classes of morvo.nodes into a NodeClasses record, as every module that
// evaluates circuits does when it loads (each class size-tested, with its table of operations).
#pragma once
#include "ext/types.hpp"
#include "nodes.hpp"

namespace morvo {

// Fills a NodeClasses record with the Python types of the node classes and their operation tables,
// one import_class call per class. The calls form one chain of || tests, so they run in the order
// written and stop at the first failure. The caller gets 0 when the whole record is filled and -1
// otherwise, and has to succeed here before it type-checks nodes against the record or calls
// through its tables.
inline int import_node_classes(NodeClasses& n) {
    using ext::import_class;
    const char* m = "morvo.nodes";
    // After a failure the classes further down the chain are not attempted, so the record may be
    // partly filled and must not be used.
    if (import_class<RandomState>(m, "RandomState", n.RandomState, n.vt_RandomState) < 0 ||
        import_class<Evidence>(m, "Evidence", n.Evidence, n.vt_Evidence) < 0 ||
        import_class<CircuitNode>(m, "CircuitNode", n.CircuitNode, n.vt_CircuitNode) < 0 ||
        import_class<InternalNode>(m, "InternalNode", n.InternalNode, n.vt_InternalNode) < 0 ||
        import_class<SumNode>(m, "SumNode", n.SumNode, n.vt_SumNode) < 0 ||
        import_class<ProductNode>(m, "ProductNode", n.ProductNode, n.vt_ProductNode) < 0 ||
        import_class<InputNode>(m, "InputNode", n.InputNode, n.vt_InputNode) < 0 ||
        import_class<FiniteDiscreteInputNode>(m, "FiniteDiscreteInputNode",
                                              n.FiniteDiscreteInputNode,
                                              n.vt_FiniteDiscreteInputNode) < 0 ||
        import_class<CategoricalInputNode>(m, "CategoricalInputNode", n.CategoricalInputNode,
                                           n.vt_CategoricalInputNode) < 0 ||
        import_class<BernoulliInputNode>(m, "BernoulliInputNode", n.BernoulliInputNode,
                                         n.vt_BernoulliInputNode) < 0 ||
        import_class<IndicatorInputNode>(m, "IndicatorInputNode", n.IndicatorInputNode,
                                         n.vt_IndicatorInputNode) < 0 ||
        import_class<LiteralInputNode>(m, "LiteralInputNode", n.LiteralInputNode,
                                       n.vt_LiteralInputNode) < 0 ||
        import_class<DiscreteLogisticInputNode>(m, "DiscreteLogisticInputNode",
                                                n.DiscreteLogisticInputNode,
                                                n.vt_DiscreteLogisticInputNode) < 0)
        return -1;
    // Reached when no import failed.
    return 0;
}

}  // namespace morvo
