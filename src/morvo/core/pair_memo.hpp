// The memo of a pair recursion over two compiled circuits: one 64-bit entry (a value's bits, or a
// record's index) per node pair met, the first node from g0, the second from g1.
//
// In the scope-matched queries (expectation, transport distance) only nodes of one kind and one
// scope meet: a product pairs its children by scope, and the children of a smooth sum share its
// scope. So the nodes are grouped by kind and scope, and each group present in both circuits
// gets a dense block of |group in g0| x |group in g1| entries, found from the two nodes' places in
// their group without hashing. Pairs of nodes of different groups (circuits that are not smooth,
// or pairs that fail anyway) get their entries in a pair map. A block's entry is stored once met
// (a bit per entry says so); the blocks come zeroed from the system where they are large, so
// pages of pairs never met are never touched.
//
// Where the blocks together would take too much memory, every pair goes to the map instead.
#pragma once
#include "morvo/core/flat.hpp"
#include "morvo/core/match.hpp"
#include "morvo/core/pair_map.hpp"
#include "morvo/core/tape.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace morvo::core {

// A key per node that nodes of one kind and scope share: the order-free scope hash of
// core/match.hpp, summed over a product's children (their scopes are disjoint), taken from a
// sum's first child (its children share a scope), with the kind mixed in. Any key would do: it
// only decides which block a pair's entry lives in.
inline void group_keys(const FlatCircuit& g, std::vector<uint64_t>& keys) {
    keys.assign(g.n_nodes, 0);  // the scope hashes first
    for (size_t i = 0; i < g.n_nodes; ++i) {
        const int* kids = g.children + g.first_edge(i);
        const size_t n = g.n_children(i);
        if (g.kind[i] == KIND_INPUT)
            keys[i] = 1 + mix(static_cast<uint32_t>(g.var[i]));
        else if (g.kind[i] == KIND_PRODUCT)
            for (size_t c = 0; c < n; ++c) keys[i] += keys[static_cast<size_t>(kids[c])];
        else if (n > 0)
            keys[i] = keys[static_cast<size_t>(kids[0])];
    }
    for (size_t i = 0; i < g.n_nodes; ++i) keys[i] = mix(keys[i]) + static_cast<uint64_t>(g.kind[i]);
}

// Whether a memo may take blocks of `bytes`: up to a quarter of the memory a query may take
// (half of what a tape may), since a gradient's records and values come on top of them. Blocks
// of up to 64 MB always may: asking for the memory limit costs system calls, a small query's
// largest cost.
inline bool blocks_fit(double bytes) {
    return bytes <= static_cast<double>(size_t{64} << 20) || bytes <= 0.5 * tape_budget_bytes();
}

class PairMemo {
public:
    // Bytes of an entry in a block, with its bit.
    static constexpr double kBlockBytesPerPair = sizeof(uint64_t) + 1.0 / 8;

    // An empty memo for the pairs of g0 and g1: the blocks of their groups, or the map alone when
    // fits(bytes of the blocks) says no. May throw std::bad_alloc.
    void lay_out(const FlatCircuit& g0, const FlatCircuit& g1, bool (*fits)(double bytes) = blocks_fit) {
        release();
        std::vector<uint64_t> keys0, keys1;
        group_keys(g0, keys0);
        group_keys(g1, keys1);
        // The groups of g0, numbered in order of their first node; g1's nodes join those.
        PairMap group_of;
        std::vector<size_t> size0, size1;
        place0_.resize(g0.n_nodes);
        for (size_t p = 0; p < g0.n_nodes; ++p) {
            const size_t* found = group_of.find(keys0[p]);
            const size_t group = found ? *found : size0.size();
            if (!found) {
                group_of.set(keys0[p], group);
                size0.push_back(0);
            }
            place0_[p] = {static_cast<int32_t>(group), static_cast<uint32_t>(size0[group]++)};
        }
        size1.assign(size0.size(), 0);
        place1_.resize(g1.n_nodes);
        for (size_t q = 0; q < g1.n_nodes; ++q) {
            const size_t* found = group_of.find(keys1[q]);
            place1_[q] = found ? Place{static_cast<int32_t>(*found), static_cast<uint32_t>(size1[*found]++)}
                               : Place{kNoGroup, 0};
        }
        blocks_.resize(size0.size());
        size_t cells = 0;
        for (size_t b = 0; b < blocks_.size(); ++b) {
            blocks_[b] = {cells, size1[b]};
            cells += size0[b] * size1[b];
        }
        if (!fits(static_cast<double>(cells) * kBlockBytesPerPair)) {
            for (Place& place : place0_) place.group = kNoGroup;  // every pair in the map
            cells = 0;
        }
        entries_.reset(zeroed<uint64_t>(cells));
        set_.reset(zeroed<uint64_t>((cells + 63) / 64));
    }

    void release() noexcept {
        place0_ = {};
        place1_ = {};
        blocks_ = {};
        entries_.reset();
        set_.reset();
        map_ = {};
    }

    bool contains(size_t p, size_t q) const {
        const size_t c = cell(p, q);
        return c == kNoCell ? map_.find(key(p, q)) != nullptr : is_set(c);
    }
    // The first k from j on whose pair (p, qs[k]) the memo does not hold, else m: p's place is
    // looked up once for the whole row.
    size_t first_missing(size_t p, const int* qs, size_t j, size_t m) const {
        const Place a = place0_[p];
        const Block* block = a.group == kNoGroup ? nullptr : &blocks_[static_cast<size_t>(a.group)];
        const size_t row = block ? block->base + a.local * block->stride : 0;
        for (; j < m; ++j) {
            const size_t q = static_cast<size_t>(qs[j]);
            const Place b = place1_[q];
            if (block && b.group == a.group ? !is_set(row + b.local) : !map_.find(key(p, q))) return j;
        }
        return m;
    }
    // Entries are values (kept by their bits) or record indices. get: the entry of a pair the
    // memo holds. put may throw std::bad_alloc (the map's growth).
    template <class T>
    T get(size_t p, size_t q) const {
        const size_t c = cell(p, q);
        return from_entry<T>(c == kNoCell ? *map_.find(key(p, q)) : entries_[c]);
    }
    template <class T>
    void put(size_t p, size_t q, T x) {
        const size_t c = cell(p, q);
        if (c == kNoCell) return map_.set(key(p, q), to_entry(x));
        entries_[c] = to_entry(x);
        set_[c >> 6] |= uint64_t{1} << (c & 63);
    }

private:
    static constexpr int32_t kNoGroup = -1;
    static constexpr size_t kNoCell = ~size_t{0};

    struct Place {
        int32_t group;   // kNoGroup: the node's pairs are in the map
        uint32_t local;  // the node's place among its group's nodes of its circuit
    };
    struct Block {
        size_t base;    // first entry
        size_t stride;  // the group's nodes in g1
    };
    struct Free {
        void operator()(void* p) const noexcept { std::free(p); }
    };

    // n zeroed elements (calloc: large blocks come as untouched zero pages), null for none.
    template <class T>
    static T* zeroed(size_t n) {
        if (n == 0) return nullptr;
        void* p = std::calloc(n, sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    static uint64_t key(size_t p, size_t q) { return static_cast<uint64_t>(p) << 32 | q; }

    template <class T>
    static T from_entry(uint64_t entry) {
        static_assert(sizeof(T) == sizeof entry);
        T x;
        std::memcpy(&x, &entry, sizeof x);
        return x;
    }
    template <class T>
    static uint64_t to_entry(T x) {
        static_assert(sizeof(T) == sizeof(uint64_t));
        uint64_t entry;
        std::memcpy(&entry, &x, sizeof entry);
        return entry;
    }

    bool is_set(size_t c) const { return (set_[c >> 6] >> (c & 63) & 1) != 0; }

    size_t cell(size_t p, size_t q) const {
        const Place a = place0_[p], b = place1_[q];
        if (a.group == kNoGroup || a.group != b.group) return kNoCell;
        const Block& block = blocks_[static_cast<size_t>(a.group)];
        return block.base + a.local * block.stride + b.local;
    }

    std::vector<Place> place0_, place1_;
    std::vector<Block> blocks_;
    std::unique_ptr<uint64_t[], Free> entries_;
    std::unique_ptr<uint64_t[], Free> set_;  // one bit per entry: stored
    PairMap map_;
};

// The entries of a pair's child pairs as the pair meets them: a sum pair's (cols null) at
// i * m + j for child i of p with child j of q, a product pair's at i for child i of p with
// child cols[i] of q.
template <class T>
void child_entries(const PairMemo& memo, const FlatCircuit& g0, const FlatCircuit& g1, size_t p, size_t q,
                   const int* cols, T* out) {
    const int* kids0 = g0.children + g0.first_edge(p);
    const int* kids1 = g1.children + g1.first_edge(q);
    const size_t n = g0.n_children(p), m = g1.n_children(q);
    if (cols) {
        for (size_t i = 0; i < n; ++i)
            out[i] = memo.get<T>(static_cast<size_t>(kids0[i]), static_cast<size_t>(kids1[cols[i]]));
        return;
    }
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j)
            out[i * m + j] = memo.get<T>(static_cast<size_t>(kids0[i]), static_cast<size_t>(kids1[j]));
}

}  // namespace morvo::core
