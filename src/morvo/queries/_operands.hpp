// The operands of the pairwise queries: both object graphs (a Circuit or a CircuitNode each) or
// both compiled circuits, and the root node of an object-graph operand.
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/ext/ref.hpp"
#include "morvo/nodes.hpp"

namespace morvo::queries {

// `from morvo.circuit import Circuit`, at each use (a missing module fails the query, not the
// load).
inline ext::Ref circuit_class() {
    return ext::Ref(ext::check(ext::import_from("morvo.circuit", "Circuit")));
}

// TypeError when exactly one operand is a compiled circuit.
inline void check_pair_types(PyObject* a, PyObject* b, PyTypeObject* compiled_type) {
    if (PyObject_TypeCheck(a, compiled_type) != PyObject_TypeCheck(b, compiled_type))
        ext::raise(PyExc_TypeError,
                   "pairwise queries require both operands to be the same kind: either both "
                   "Circuit/CircuitNode or both CompiledCircuit");
}

// The root node of an object-graph operand: a Circuit's root (which must be a CircuitNode) or
// the node itself. `compiled_message`: the TypeError for a compiled circuit.
inline ext::Ref unwrap_root(PyObject* obj, PyTypeObject* compiled_type, PyTypeObject* node_type,
                            const char* compiled_message) {
    const ext::Ref circuit = circuit_class();
    if (PyObject_TypeCheck(obj, compiled_type)) ext::raise(PyExc_TypeError, "%s", compiled_message);
    const int is_circuit = PyObject_IsInstance(obj, circuit.get());
    if (is_circuit < 0) throw ext::PythonError{};
    if (is_circuit) {
        ext::Ref root(ext::check(PyObject_GetAttrString(obj, "root")));
        if (!PyObject_TypeCheck(root.get(), node_type))
            ext::raise(PyExc_TypeError, "Circuit.root must be a CircuitNode, got %.200s",
                       Py_TYPE(root.get())->tp_name);
        return root;
    }
    if (PyObject_TypeCheck(obj, node_type)) return ext::Ref::borrow(obj);
    ext::raise(PyExc_TypeError, "expected a Circuit or CircuitNode");
}

// The kind of a node of a pair when its class answers that kind's operations, else -1.
inline int pair_kind(const NodeClasses& classes, PyObject* node) {
    const int kind = reinterpret_cast<CircuitNode*>(node)->kind;
    PyTypeObject* needed = kind == KIND_SUM       ? classes.SumNode
                           : kind == KIND_PRODUCT ? classes.InternalNode
                           : kind == KIND_INPUT   ? classes.FiniteDiscreteInputNode
                                                  : nullptr;
    return needed && PyObject_TypeCheck(node, needed) ? kind : -1;
}

// ValueError "<label> incompatible: cannot couple <class of P> with <class of Q>".
[[noreturn]] inline void raise_cannot_couple(const char* label, PyObject* P, PyObject* Q) {
    const ext::Ref a(ext::check(PyType_GetName(Py_TYPE(P)))), b(ext::check(PyType_GetName(Py_TYPE(Q))));
    ext::raise(PyExc_ValueError, "%s incompatible: cannot couple %U with %U", label, a.get(), b.get());
}

}  // namespace morvo::queries
