// The walk over a circuit's node graph that compiling a circuit and propagating scopes share.
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/nodes.hpp"

#include <unordered_map>
#include <vector>

namespace morvo {

// The node's tuple of children when it is an `internal` node (InternalNode or a subclass), else
// null.
inline PyObject* children_of(PyObject* node, PyTypeObject* internal) {
    return PyObject_TypeCheck(node, internal) ? reinterpret_cast<InternalNode*>(node)->children : nullptr;
}

// Calls finish(node) once for root and for every node below it, each after all of its children:
// depth-first with an explicit stack, so depth is bounded by memory only. Runs no Python code, so
// the graph cannot change meanwhile. A cycle is a ValueError.
template <class Finish>
void walk_post_order(PyObject* root, PyTypeObject* internal, Finish&& finish) {
    struct Frame {
        PyObject* node;
        Py_ssize_t next;
    };
    std::unordered_map<PyObject*, bool> finished;  // false while on the stack
    std::vector<Frame> stack{{root, 0}};
    finished.emplace(root, false);
    while (!stack.empty()) {
        Frame& top = stack.back();
        PyObject* kids = children_of(top.node, internal);
        if (kids && top.next < PyTuple_GET_SIZE(kids)) {
            PyObject* c = PyTuple_GET_ITEM(kids, top.next++);
            auto [it, fresh] = finished.emplace(c, false);
            if (fresh)
                stack.push_back({c, 0});
            else if (!it->second)
                ext::raise(PyExc_ValueError, "circuit has a cycle through node id %zu",
                           reinterpret_cast<CircuitNode*>(c)->id);
            continue;
        }
        finished[top.node] = true;
        finish(top.node);
        stack.pop_back();
    }
}

}  // namespace morvo
