// The value alone on compiled circuits: the pair recursion walked once, each pair's value computed
// as soon as its child pairs have theirs and kept in a memo of pair values (core/pair_memo.hpp),
// which is all a value needs; no tape is recorded. The pairs are met, checked and computed in the
// tape's order and by the sweeps' formulas, so value and errors are those of the tape.
#include "morvo/queries/expectation/internal.hpp"

#include "morvo/ext/errors.hpp"

#include <vector>

namespace morvo::expectation {

namespace {

// The walk's visitor that computes the values. Products on the walk's stack keep their matched
// children on `cols`, stacked in the same order.
template <bool Log>
struct ValueWalk {
    CompiledCircuit* c0;
    CompiledCircuit* c1;
    Operands op;
    core::PairMemo values;
    Matched matched;
    std::vector<int> cols;
    std::vector<double> V;  // the child pairs' values of the pair being finished

    bool met(size_t p, size_t q) const { return values.contains(p, q); }
    size_t first_missing(size_t p, const int* qs, size_t j, size_t m) const {
        return values.first_missing(p, qs, j, m);
    }
    void enter() const { ext::poll_signals(); }
    void leave() const {}

    bool start(core::PairStep& s) {
        if (!start_pair(c0, c1, s, matched)) {
            values.put(s.p, s.q, pair_value<Log>(op, PAIR_LEAF, s.p, s.q, s.n, 0, [](size_t) { return 0.0; }));
            return false;
        }
        if (s.kind == KIND_PRODUCT) {
            s.data = cols.size();
            cols.insert(cols.end(), matched.cols.begin(), matched.cols.end());
        }
        return true;
    }
    size_t match(const core::PairStep& s, size_t i) const { return static_cast<size_t>(cols[s.data + i]); }

    void finish(const core::PairStep& s) {
        const bool product = s.kind == KIND_PRODUCT;
        V.resize(product ? s.n : s.n * s.m);
        core::child_entries(values, op.g0, op.g1, s.p, s.q, product ? cols.data() + s.data : nullptr, V.data());
        const int kind = product ? PAIR_PRODUCT : PAIR_SUM;
        values.put(s.p, s.q, pair_value<Log>(op, kind, s.p, s.q, s.n, s.m, [&](size_t k) { return V[k]; }));
        if (product) cols.resize(s.data);
    }
};

}  // namespace

template <bool Log>
double flat_value(CompiledCircuit* g0, CompiledCircuit* g1) {
    ValueWalk<Log> walk{g0, g1, {flat_view(g0), flat_view(g1)}, {}, {}, {}, {}};
    walk.values.lay_out(walk.op.g0, walk.op.g1);
    core::walk_pairs(walk.op.g0, walk.op.g1, g0->root, g1->root, walk);
    return walk.values.template get<double>(g0->root, g1->root);
}

template double flat_value<false>(CompiledCircuit*, CompiledCircuit*);
template double flat_value<true>(CompiledCircuit*, CompiledCircuit*);

}  // namespace morvo::expectation
