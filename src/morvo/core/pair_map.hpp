// A map from 64-bit pair keys to indices for the pairwise recursions' memos: entries in
// insertion order, found through an open-addressing table of positions (linear probing, at most
// half full). No allocation per entry, and clearing keeps the storage for the next solve.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace morvo::core {

class PairMap {
public:
    struct Entry {
        uint64_t key;
        std::size_t value;
    };
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    // The value under `key`, npos when there is none.
    std::size_t find(uint64_t key) const {
        if (slots_.empty()) return npos;
        for (std::size_t s = home(key);; s = (s + 1) & mask()) {
            const std::size_t at = slots_[s];
            if (at == npos) return npos;
            if (entries_[at].key == key) return entries_[at].value;
        }
    }

    // Sets the value under `key`. Storage is grown first, so a failure (std::bad_alloc)
    // leaves the map as it was.
    void insert(uint64_t key, std::size_t value) {
        if (2 * (entries_.size() + 1) > slots_.size()) rehash(std::max<std::size_t>(64, 2 * slots_.size()));
        if (entries_.size() == entries_.capacity()) entries_.reserve(2 * entries_.size() + 16);
        std::size_t s = home(key);
        for (; slots_[s] != npos; s = (s + 1) & mask()) {
            if (entries_[slots_[s]].key == key) {
                entries_[slots_[s]].value = value;
                return;
            }
        }
        slots_[s] = entries_.size();
        entries_.push_back({key, value});
    }

    void clear() {
        entries_.clear();
        slots_.assign(slots_.size(), npos);
    }
    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::size_t mask() const { return slots_.size() - 1; }
    // Fibonacci hashing: the top bits of key * 2**64 / phi index the table.
    std::size_t home(uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift_);
    }
    void rehash(std::size_t n_slots) {  // n_slots: a power of two
        std::vector<std::size_t> slots(n_slots, npos);
        slots_.swap(slots);
        shift_ = 64;
        for (std::size_t n = n_slots; n > 1; n >>= 1) --shift_;
        for (std::size_t at = 0; at < entries_.size(); ++at) {
            std::size_t s = home(entries_[at].key);
            while (slots_[s] != npos) s = (s + 1) & mask();
            slots_[s] = at;
        }
    }

    std::vector<Entry> entries_;
    std::vector<std::size_t> slots_;  // positions in entries_, npos where free
    unsigned shift_ = 64;
};

}  // namespace morvo::core
