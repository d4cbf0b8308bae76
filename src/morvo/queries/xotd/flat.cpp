// The compiled path of the cross term. Not available yet: its drivers raise NotImplementedError.
#include "morvo/queries/xotd/xotd.hpp"

namespace morvo::xotd {

namespace {
[[noreturn]] void not_yet() {
    ext::raise(PyExc_NotImplementedError,
               "the cross term on CompiledCircuit operands is not implemented yet; pass Circuit or "
               "CircuitNode operands");
}
}  // namespace

PyObject* solve_flat(XOTDContext*, PyObject*, PyObject*, PyObject*, PyObject*) { not_yet(); }
double solve_value_flat(XOTDContext*, PyObject*, PyObject*, PyObject*, PyObject*) { not_yet(); }
PyObject* _materialize_grads(XOTDContext*, double) { not_yet(); }
PyObject* _grads_for(XOTDContext*, int) { not_yet(); }

}  // namespace morvo::xotd
