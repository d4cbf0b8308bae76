// The room a cross term takes, checked before its recursion starts: the pairs it reaches are
// counted (at most one bit per pair of nodes, no values) when the product of the two circuits'
// node counts says they might not fit, and a query that would need more than the tape budget
// (core/tape.hpp) fails with a MemoryError that says how much.
#include "morvo/queries/xotd/internal.hpp"

#include "morvo/_graph.hpp"
#include "morvo/core/tape.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace morvo::xotd {

namespace {

// The reached nodes of one side (the keys of its expected-distance map) by index.
struct ObjectGraph {
    std::vector<int> kind, child_ptr{0}, children;
    std::unordered_map<PyObject*, int> index;

    explicit ObjectGraph(const NodeValues& reached) {
        index.reserve(reached.size());
        std::vector<PyObject*> nodes;
        for (const auto& entry : reached) {
            index.emplace(entry.first, static_cast<int>(nodes.size()));
            nodes.push_back(entry.first);
        }
        for (PyObject* node : nodes) {
            const int k = as_node(node)->kind;
            kind.push_back(k);
            if (k == KIND_SUM || k == KIND_PRODUCT)
                for (size_t i = 0, n = num_children(node); i < n; ++i)
                    if (auto found = index.find(child(node_classes, node, i).get()); found != index.end())
                        children.push_back(found->second);
            child_ptr.push_back(static_cast<int>(children.size()));
        }
    }
    PairGraph view() const { return {kind.size(), kind.data(), child_ptr.data(), children.data()}; }
    int at(PyObject* node) const { return index.at(node); }
};

PairGraph flat_graph(const CompiledCircuit* cc) {
    return {cc->n_nodes, cc->kind.data(), cc->child_ptr.data(), cc->children.data()};
}

// Passes when the upper bound of the pairs (every reached node of one side with every one of
// the other) fits; otherwise counts them (count(limit), which stops past limit) and passes when
// the count fits. Fails with the size of the upper bound, which is close for circuits whose
// nodes pair up as mixtures' do, and where counting would itself take over 256 MB of bits.
template <class Count>
void require_room(const char* query, double bytes_per_pair, double upper, double bits, Count count) {
    const double budget = core::tape_budget_bytes();
    if (upper * bytes_per_pair <= budget) return;
    constexpr double kMaxCountBytes = 256.0 * (1 << 20);
    const double limit = budget / bytes_per_pair;
    if (bits / 8 <= std::min(budget / 10, kMaxCountBytes) &&
        static_cast<double>(count(static_cast<uint64_t>(limit))) <= limit)
        return;
    char size[32];  // the interpreter's formatter has no %f
    std::snprintf(size, sizeof size, "%.1f", upper * bytes_per_pair / 1e9);
    raise(PyExc_MemoryError, "%s: the tape needs %s GB", query, size);
}

}  // namespace

void require_tape_room(XOTDContext* self, const char* query, double bytes_per_pair, PyObject* R1,
                       PyObject* R2) {
    const double n0 = static_cast<double>(self->ed0.size()), n1 = static_cast<double>(self->ed1.size());
    require_room(query, bytes_per_pair, n0 * n1, n0 * n1, [&](uint64_t limit) {
        const ObjectGraph a(self->ed0), b(self->ed1);
        return count_cross_pairs(a.view(), b.view(), a.at(R1), b.at(R2), limit);
    });
}

void require_flat_tape_room(XOTDContext* self, const char* query, const CompiledCircuit* g1,
                            const CompiledCircuit* g2) {
    const double n0 = static_cast<double>(self->ed0.size()), n1 = static_cast<double>(self->ed1.size());
    const double bits = static_cast<double>(g1->n_nodes) * static_cast<double>(g2->n_nodes);
    require_room(query, kFlatBytesPerPair, n0 * n1, bits, [&](uint64_t limit) {
        return count_cross_pairs(flat_graph(g1), flat_graph(g2), static_cast<int>(g1->root),
                                 static_cast<int>(g2->root), limit);
    });
}

}  // namespace morvo::xotd
