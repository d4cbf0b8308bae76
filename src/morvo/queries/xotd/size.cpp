// The room a cross term takes, checked before its recursion starts: the pairs it reaches are
// counted (at most one bit per pair of nodes, no values) when the product of the two circuits'
// node counts says they might not fit, and a query that would need more than the tape budget
// (core/tape.hpp) fails with a MemoryError that says how much.
#include "morvo/queries/xotd/internal.hpp"

#include "morvo/_graph.hpp"
#include "morvo/core/tape.hpp"

#include <algorithm>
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

// Counting the pairs takes one bit per pair of nodes: done where that stays within a tenth of
// the budget and 256 MB.
bool counting_fits(double bits, double budget) {
    constexpr double kMaxCountBytes = 256.0 * (1 << 20);
    return bits / 8 <= std::min(budget / 10, kMaxCountBytes);
}

// Passes when the upper bound of the pairs (every reached node of one side with every one of
// the other) fits; otherwise counts them (count(limit), which stops past limit) and passes when
// the count fits. Fails with the size of the upper bound, which is close for circuits whose
// nodes pair up as mixtures' do, and where counting would itself take too many bits.
template <class Count>
void require_room(const char* query, double bytes_per_pair, double upper, double bits, Count count) {
    const double budget = core::tape_budget_bytes();
    if (upper * bytes_per_pair <= budget) return;
    const double limit = budget / bytes_per_pair;
    if (counting_fits(bits, budget) && static_cast<double>(count(static_cast<uint64_t>(limit))) <= limit)
        return;
    pairwise::raise_tape_needs(query, upper * bytes_per_pair);
}

// What a compiled query holds besides its pairs: per node its index, expected distances and
// leaf data, the recursion's distance matrices (one per variable and state count) and, for the
// gradient, as many again in the sweep's tables, the gradient buffers, and the widest pair's rule
// at work.
double fixed_bytes(const CompiledCircuit* g1, const CompiledCircuit* g2, bool gradient) {
    constexpr double kNodeBytes = 200;
    double bytes = widest_rule_bytes(flat_graph(g1), flat_graph(g2));
    for (const CompiledCircuit* g : {g1, g2}) {
        const double matrices = distinct_dist_entries(flat_view(g)) * (gradient ? 2 : 1);
        bytes += kNodeBytes * static_cast<double>(g->n_nodes) +
                 sizeof(double) * (matrices + static_cast<double>(g->probs.size() + g->children.size()));
    }
    return bytes;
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

double flat_tape_bytes(const CompiledCircuit* g1, const CompiledCircuit* g2, double budget) {
    // Below this the bound for every pair of nodes is taken as it is: walking the pairs would
    // cost more than the memory it could tell apart.
    constexpr double kWalkAbove = 64.0 * (1 << 20);
    const PairGraph a = flat_graph(g1), b = flat_graph(g2);
    const double fixed = fixed_bytes(g1, g2, true);
    const double upper = fixed + all_pairs_bytes(a, b);
    const double bits = static_cast<double>(a.n) * static_cast<double>(b.n);
    if (upper <= std::min(budget, kWalkAbove) || !counting_fits(bits, budget)) return upper;
    const double reached = fixed + reached_pairs_bytes(a, b, static_cast<int>(g1->root),
                                                       static_cast<int>(g2->root), budget - fixed);
    return reached <= budget ? reached : upper;  // a walk stopped part way tells no size
}

FlatValueRoad flat_value_road(const CompiledCircuit* g1, const CompiledCircuit* g2, double budget) {
    const PairGraph a = flat_graph(g1), b = flat_graph(g2);
    const double fixed = fixed_bytes(g1, g2, false);
    const double pairs = static_cast<double>(a.n) * static_cast<double>(b.n);
    const double dense = PairValues::dense_bytes(a.n, b.n), map = pairs * PairValues::kMapBytesPerPair;
    if (fixed + dense <= budget) return {true, fixed + dense};  // never larger than the map of every pair
    if (fixed + map <= budget || !counting_fits(pairs, budget)) return {false, fixed + map};
    const double limit = budget / PairValues::kMapBytesPerPair;
    const double reached = static_cast<double>(count_cross_pairs(
        a, b, static_cast<int>(g1->root), static_cast<int>(g2->root), static_cast<uint64_t>(limit)));
    return {false, fixed + reached * PairValues::kMapBytesPerPair};
}

void require_flat_tape_room(const char* query, const CompiledCircuit* g1, const CompiledCircuit* g2) {
    const double budget = core::tape_budget_bytes();
    const double bytes = flat_tape_bytes(g1, g2, budget);
    if (bytes > budget) pairwise::raise_tape_needs(query, bytes);
}

void size_flat_values(XOTDContext* self, const char* query, const CompiledCircuit* g1, const CompiledCircuit* g2) {
    const double budget = core::tape_budget_bytes();
    const FlatValueRoad road = flat_value_road(g1, g2, budget);
    if (road.bytes > budget) pairwise::raise_tape_needs(query, road.bytes);
    if (road.dense)
        self->flat_values.use_dense(g1->n_nodes, g2->n_nodes);
    else
        self->flat_values.use_map(self->flat_pairs);
}

}  // namespace morvo::xotd
