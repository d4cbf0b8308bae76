// The operands of the queries that take circuits: the root node of an object-graph operand, and
// the same-kind test of a pairwise query's two operands. Failures unwind as ext::PythonError.
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/ext/ref.hpp"

namespace morvo::queries {

// The root of a Circuit (its `root`, which must be a CircuitNode) or a CircuitNode itself.
// `compiled_message` is the TypeError for a CompiledCircuit, which each query words its own way.
inline ext::Ref unwrap_operand(PyObject* obj, PyTypeObject* circuit_node, PyTypeObject* compiled,
                               const char* compiled_message) {
    ext::Ref circuit_module(ext::check(PyImport_ImportModule("morvo.circuit")));
    ext::Ref circuit_class(ext::check(PyObject_GetAttrString(circuit_module.get(), "Circuit")));
    if (PyObject_TypeCheck(obj, compiled)) ext::raise(PyExc_TypeError, "%s", compiled_message);
    const int is_circuit = PyObject_IsInstance(obj, circuit_class.get());
    if (is_circuit < 0) throw ext::PythonError{};
    if (is_circuit) {
        ext::Ref root(ext::check(PyObject_GetAttrString(obj, "root")));
        if (!PyObject_TypeCheck(root.get(), circuit_node))
            ext::raise(PyExc_TypeError, "Circuit.root must be a CircuitNode, got %.200s",
                       Py_TYPE(root.get())->tp_name);
        return root;
    }
    if (PyObject_TypeCheck(obj, circuit_node)) return ext::Ref::borrow(obj);
    ext::raise(PyExc_TypeError, "expected a Circuit or CircuitNode");
}

// A pairwise query takes two object-graph operands or two CompiledCircuits, never one of each.
inline void check_pair_types(PyObject* a, PyObject* b, PyTypeObject* compiled) {
    if (PyObject_TypeCheck(a, compiled) != PyObject_TypeCheck(b, compiled))
        ext::raise(PyExc_TypeError,
                   "pairwise queries require both operands to be the same kind: either both "
                   "Circuit/CircuitNode or both CompiledCircuit");
}

}  // namespace morvo::queries
