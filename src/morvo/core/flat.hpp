// The flat form of a compiled circuit as kernels read it: borrowed arrays, no interpreter.
// Flat indices 0..n_nodes-1 run in topological order (every child before its parents); only the
// kinds 0 (sum), 1 (product) and 2 (input) occur. _graph.hpp's `flat_view` fills it from a
// CompiledCircuit.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvo::core {

enum NodeKind : int { KIND_SUM = 0, KIND_PRODUCT = 1, KIND_INPUT = 2 };

struct FlatCircuit {
    std::size_t n_nodes;
    std::size_t root;
    const int* kind;            // n_nodes
    const int* child_ptr;       // n_nodes + 1: edges of i are [child_ptr[i], child_ptr[i+1])
    const int* children;        // per edge: flat index of the child
    const double* weights;      // per edge: linear weight
    const double* log_weights;  // per edge: log weight, LOG_ZERO for 0
    const int* var;             // n_nodes: variable of an input node
    const int* num_states;      // n_nodes: state count of an input node
    const uint8_t* is_cat;      // n_nodes: categorical or Bernoulli leaf
    const int* prob_ptr;        // n_nodes + 1: states of i are [prob_ptr[i], prob_ptr[i+1])
    const double* probs;        // concatenated state probabilities
    const double* log_probs;    // their logarithms, LOG_ZERO for 0
    const std::size_t* node_id; // n_nodes: id of the node object
    // n_nodes: an indicator or literal leaf, which gives the states past its own probability 0
    // (the data validation lets them through); none where null.
    const uint8_t* zero_outside = nullptr;

    std::size_t first_edge(std::size_t i) const { return static_cast<std::size_t>(child_ptr[i]); }
    std::size_t n_children(std::size_t i) const {
        return static_cast<std::size_t>(child_ptr[i + 1] - child_ptr[i]);
    }
    bool reads_outside(std::size_t i) const { return zero_outside && zero_outside[i]; }
    // Leaf i's table (log_probs or probs) at a state the data validation let through: an
    // indicator or literal leaf reads `outside` past its states.
    double leaf_at(const double* table, std::size_t i, int state, double outside) const {
        if (reads_outside(i) && state >= num_states[i]) return outside;
        return table[prob_ptr[i] + state];
    }
};

}  // namespace morvo::core
