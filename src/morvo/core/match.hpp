// Pairing the children of two product nodes by scope, with no interpreter: child i of the first
// node goes with the first still unpaired child of the second whose scope is equal. Scopes are
// compared through a hash that ignores the order of variables, then exactly by the caller.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "morvo/core/flat.hpp"

namespace morvo::core {

// splitmix64's finaliser: the order-free scope hash is the sum of this over the variables.
inline uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The order-free hash of a set of variables.
template <class It>
uint64_t scope_hash(It first, It last, size_t size) {
    uint64_t h = size;
    for (; first != last; ++first) h += mix(static_cast<uint32_t>(*first));
    return h;
}

// The matchers' ValueError for a product whose children share a variable (a product that does
// not decompose), with the query's label and the product's id: the pair rules take the values of
// a product's child pairs as independent factors.
constexpr const char* kSharedVariableMessage = "%S incompatible: children of product node %zu share a variable";

// Scratch space of pair_by_scope for products of many children, reused from call to call.
struct ScopePairing {
    std::vector<std::pair<uint64_t, size_t>> by_hash;
    std::vector<char> used;
};

// Products of at most this many children pair by a direct scan over the hashes, which beats
// sorting them (the common case: a few children each).
constexpr size_t kDirectPairing = 32;

// cols[i] = the child of the second node paired with child i of the first, for n children each;
// false when some child finds no partner (cols then holds what was paired so far).
// `hash_p(i)`, `hash_q(j)` give the children's scope hashes, `same_scope(i, j)` compares two
// scopes exactly. Either way below, child i takes the lowest unpaired j of equal scope.
template <class HashP, class HashQ, class SameScope>
bool pair_by_scope(size_t n, HashP hash_p, HashQ hash_q, std::vector<int>& cols, SameScope same_scope,
                   ScopePairing& scratch) {
    cols.assign(n, -1);
    if (n <= kDirectPairing) {
        uint32_t used = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t h = hash_p(i);
            for (size_t j = 0; j < n; ++j) {
                if ((used >> j & 1u) || hash_q(j) != h || !same_scope(i, j)) continue;
                used |= uint32_t{1} << j;
                cols[i] = static_cast<int>(j);
                break;
            }
            if (cols[i] < 0) return false;
        }
        return true;
    }
    // Children in the same order of scopes pair by position, as the rule gives: child i finds
    // children 0..i-1 paired and child i of equal scope. The common case (two circuits of one
    // structure) so costs no sorting.
    bool in_order = true;
    for (size_t i = 0; in_order && i < n; ++i) in_order = hash_p(i) == hash_q(i) && same_scope(i, i);
    if (in_order) {
        for (size_t i = 0; i < n; ++i) cols[i] = static_cast<int>(i);
        return true;
    }
    auto& by_hash = scratch.by_hash;
    by_hash.resize(n);
    for (size_t j = 0; j < n; ++j) by_hash[j] = {hash_q(j), j};
    std::sort(by_hash.begin(), by_hash.end());
    scratch.used.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t h = hash_p(i);
        auto it = std::lower_bound(by_hash.begin(), by_hash.end(), std::make_pair(h, size_t{0}));
        for (; it != by_hash.end() && it->first == h; ++it) {
            if (scratch.used[it->second] || !same_scope(i, it->second)) continue;
            scratch.used[it->second] = 1;
            cols[i] = static_cast<int>(it->second);
            break;
        }
        if (cols[i] < 0) return false;
    }
    return true;
}

inline void fill_rows(size_t n, std::vector<int>& rows) {
    rows.resize(n);
    for (size_t i = 0; i < n; ++i) rows[i] = static_cast<int>(i);
}

}  // namespace morvo::core

namespace morvo::core {

// The sorted variables below every node of a flat circuit (children before parents): node i's
// are vars[ptr[i] .. ptr[i+1]), with their order-free hash in hash[i]. The scopes of a deep
// circuit together may hold more than 2**31 variables: the offsets are sizes. `poll()` runs once
// per node; it may throw to stop.
template <class Flat, class Poll>
void flat_scopes(const Flat& g, std::vector<size_t>& ptr, std::vector<int>& vars, std::vector<uint64_t>& hash,
                 Poll&& poll) {
    ptr.assign(g.n_nodes + 1, 0);
    vars.clear();
    hash.assign(g.n_nodes, 0);
    std::vector<int> merged;
    for (size_t i = 0; i < g.n_nodes; ++i) {
        poll();
        merged.clear();
        if (g.kind[i] == KIND_INPUT) {
            merged.push_back(g.var[i]);
        } else {
            for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e) {
                const int c = g.children[e];
                merged.insert(merged.end(), vars.begin() + ptr[c], vars.begin() + ptr[c + 1]);
            }
            std::sort(merged.begin(), merged.end());
            merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        }
        hash[i] = scope_hash(merged.begin(), merged.end(), merged.size());
        vars.insert(vars.end(), merged.begin(), merged.end());
        ptr[i + 1] = vars.size();
    }
}

}  // namespace morvo::core
