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

// cols[i] = the child of the second node paired with child i of the first; false when the
// counts differ or some child finds no partner. `same_scope(i, j)` compares two scopes exactly.
template <class SameScope>
bool pair_by_scope(const std::vector<uint64_t>& hash_p, const std::vector<uint64_t>& hash_q,
                   std::vector<int>& cols, SameScope same_scope) {
    const size_t n = hash_p.size();
    if (hash_q.size() != n) return false;
    std::vector<std::pair<uint64_t, size_t>> by_hash(n);
    for (size_t j = 0; j < n; ++j) by_hash[j] = {hash_q[j], j};
    std::sort(by_hash.begin(), by_hash.end());
    std::vector<bool> used(n, false);
    cols.assign(n, -1);
    for (size_t i = 0; i < n; ++i) {
        auto it = std::lower_bound(by_hash.begin(), by_hash.end(), std::make_pair(hash_p[i], size_t{0}));
        for (; it != by_hash.end() && it->first == hash_p[i]; ++it) {
            if (used[it->second] || !same_scope(i, it->second)) continue;
            used[it->second] = true;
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
// are vars[ptr[i] .. ptr[i+1]), with their order-free hash in hash[i].
template <class Flat>
void flat_scopes(const Flat& g, std::vector<int>& ptr, std::vector<int>& vars, std::vector<uint64_t>& hash) {
    ptr.assign(g.n_nodes + 1, 0);
    vars.clear();
    hash.assign(g.n_nodes, 0);
    std::vector<int> merged;
    for (size_t i = 0; i < g.n_nodes; ++i) {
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
        ptr[i + 1] = static_cast<int>(vars.size());
    }
}

}  // namespace morvo::core
