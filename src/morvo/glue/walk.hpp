// The walks over a circuit's node graph: the post-order walk that compiling a circuit and
// propagating scopes share, and a walk over the nodes a root reaches.
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/ext/ref.hpp"
#include "morvo/nodes.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace morvo {

// The node's tuple of children when it is an `internal` node (InternalNode or a subclass), else
// null.
inline PyObject* children_of(PyObject* node, PyTypeObject* internal) {
    return PyObject_TypeCheck(node, internal) ? reinterpret_cast<InternalNode*>(node)->children : nullptr;
}

// Calls finish(node, kids) once for root and for every node below it, each after all of its
// children, with kids the node's tuple of children as the walk read it (null for a leaf):
// depth-first with an explicit stack, so depth is bounded by memory only. A cycle is a
// ValueError. The walk answers Ctrl-C (a poll per node); the signal handlers that run there may
// change the graph, so the walk holds every tuple it read until it ends: each node it reached
// stays alive, and the children it hands to finish are those it walked.
template <class Finish>
void walk_post_order(PyObject* root, PyTypeObject* internal, Finish&& finish) {
    struct Frame {
        PyObject* node;
        PyObject* kids;  // held by `held`
        Py_ssize_t next;
    };
    std::vector<ext::Ref> held;
    const auto frame = [&](PyObject* node) {
        PyObject* kids = children_of(node, internal);
        if (kids) held.push_back(ext::Ref::borrow(kids));
        return Frame{node, kids, 0};
    };
    std::unordered_map<PyObject*, bool> finished;  // false while on the stack
    std::vector<Frame> stack{frame(root)};
    finished.emplace(root, false);
    while (!stack.empty()) {
        ext::poll_signals();
        Frame& top = stack.back();
        if (top.kids && top.next < PyTuple_GET_SIZE(top.kids)) {
            PyObject* c = PyTuple_GET_ITEM(top.kids, top.next++);
            auto [it, fresh] = finished.emplace(c, false);
            if (fresh)
                stack.push_back(frame(c));
            else if (!it->second)
                ext::raise(PyExc_ValueError, "circuit has a cycle through node id %zu",
                           reinterpret_cast<CircuitNode*>(c)->id);
            continue;
        }
        finished[top.node] = true;
        finish(top.node, top.kids);
        stack.pop_back();
    }
}

// Calls visit(node) once for root and for every node below it, in no set order, for callers that
// look at the nodes one by one: a cycle is walked like any other edge (each node once), not
// refused. Answers Ctrl-C (a poll per node) and holds every tuple it read until it ends, as
// walk_post_order does.
template <class Visit>
void walk_reached(PyObject* root, PyTypeObject* internal, Visit&& visit) {
    std::vector<ext::Ref> held;
    std::unordered_set<PyObject*> seen{root};
    std::vector<PyObject*> todo{root};
    while (!todo.empty()) {
        ext::poll_signals();
        PyObject* node = todo.back();
        todo.pop_back();
        visit(node);
        PyObject* kids = children_of(node, internal);
        if (!kids) continue;
        held.push_back(ext::Ref::borrow(kids));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kids); ++i)
            if (PyObject* c = PyTuple_GET_ITEM(kids, i); seen.insert(c).second) todo.push_back(c);
    }
}

}  // namespace morvo
