// The walk of a pair recursion over two compiled circuits (the first node of a pair from g0, the
// second from g1): every pair met once, depth first from the root pair, a sum pair's child pairs
// row by row (child i of the first node with each child j of the second), a product pair's
// matched child pairs in the first node's child order, and each pair finished after every pair
// it depends on. An explicit stack, so deep circuits need no native recursion.
//
// What the walk does at each pair is its visitor's, which may throw to stop it:
//   met(p, q)      the pair has been met before
//   first_missing(p, qs, j, m)  the first k from j on whose pair (p, qs[k]) has not been met,
//                  else m (a sum pair's row of child pairs, skipped over in one call)
//   start(s)       the pair s.p, s.q met for the first time: checked, and either finished at
//                  once (false: a leaf pair) or made to wait for its child pairs (true, with
//                  s.kind, s.n and s.m set)
//   match(s, i)    the child of s.q that a product pair matches with child i of s.p
//   finish(s)      a waiting pair whose child pairs are all finished
//   enter(), leave()  around each pair from its start to its finish (a depth that may be
//                  limited: every level entered is left, also when the walk stops)
#pragma once
#include "morvo/core/flat.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvo::core {

// A pair met by the walk.
struct PairStep {
    size_t p, q;          // flat indices in g0 and g1
    int kind = KIND_INPUT;  // KIND_SUM or KIND_PRODUCT while it waits
    size_t n = 0, m = 0;  // children of p and of q
    size_t i = 0, j = 0;  // its next child pair
    size_t data = 0;      // the visitor's
};

namespace detail {
// The levels a walk entered and has not left yet, left when it stops.
template <class Visitor>
struct Levels {
    Visitor& v;
    size_t n = 0;
    ~Levels() {
        for (; n > 0; --n) v.leave();
    }
};
}  // namespace detail

template <class Visitor>
void walk_pairs(const FlatCircuit& g0, const FlatCircuit& g1, size_t p, size_t q, Visitor& v) {
    if (v.met(p, q)) return;
    std::vector<PairStep> stack;
    detail::Levels<Visitor> levels{v};
    const auto meet = [&](size_t a, size_t b) {
        v.enter();
        ++levels.n;
        PairStep s{a, b};
        if (v.start(s)) return stack.push_back(s);
        --levels.n;
        v.leave();
    };
    meet(p, q);
    while (!stack.empty()) {
        PairStep& top = stack.back();
        // A pair with a childless side (an empty sum) has no child pairs at all.
        if (top.i < top.n && top.m > 0) {
            const size_t c = static_cast<size_t>(g0.children[g0.first_edge(top.p) + top.i]);
            const int* kids = g1.children + g1.first_edge(top.q);
            const bool sum = top.kind == KIND_SUM;
            const size_t j = sum ? v.first_missing(c, kids, top.j, top.m) : v.match(top, top.i);
            top.j = sum ? j + 1 : top.m;
            if (top.j >= top.m) {
                top.j = 0;
                ++top.i;
            }
            // A product's matched pair may have been met; a sum's row may have no pair left.
            const size_t d = j < top.m ? static_cast<size_t>(kids[j]) : 0;
            if (j < top.m && (sum || !v.met(c, d))) meet(c, d);
            continue;
        }
        v.finish(top);
        stack.pop_back();
        --levels.n;
        v.leave();
    }
}

}  // namespace morvo::core
