// A map from 64-bit pair keys to indices for the flat recorders: open addressing with linear
// probing over one array of 16-byte slots, which grows to keep at most half of them used. A slot
// holding kFree is empty; that one key (never a pair key of indices below 2**32 - 1, but a
// pickled map may hold any key) is kept beside the slots. Lookups and insertions allocate nothing
// until a growth. A lookup can leave a hint of where it stopped, so that storing the key it
// missed probes no slot again.
//
// A map is emptied and filled again query after query, keeping its slots: the slots filled since
// the last clear are listed (2 bytes a slot), so that emptying a map sized for a large query costs
// a small one only the slots it filled.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvo::core {

class PairMap {
public:
    std::size_t size() const { return count_ + has_free_key_; }

    // Empties the map, keeping its slots, at the cost of the slots filled: one by one from the
    // list where they are few, else all at once.
    void clear() {
        ++epoch_;
        if (!used_.empty() && 8 * count_ < slots_.size())
            for (std::size_t i = 0; i < count_; ++i) slots_[used_[i]] = Slot{};
        else if (count_ > 0)
            std::fill(slots_.begin(), slots_.end(), Slot{});
        count_ = 0;
        has_free_key_ = false;
    }

    // Room for n entries without growth.
    void reserve(std::size_t n) {
        std::size_t cap = 16;
        while (cap < 2 * n) cap *= 2;
        if (cap > slots_.size()) rehash(cap);
    }

    std::size_t capacity_bytes() const {
        return slots_.capacity() * sizeof(Slot) + used_.capacity() * sizeof(std::uint32_t);
    }

    // The index stored under key, or null.
    const std::size_t* find(std::uint64_t key) const {
        if (key == kFree) return has_free_key_ ? &free_key_value_ : nullptr;
        if (slots_.empty()) return nullptr;
        for (std::size_t s = home(key);; s = (s + 1) & mask()) {
            const Slot& slot = slots_[s];
            if (slot.key == key) return &slot.value;
            if (slot.key == kFree) return nullptr;
        }
    }

    // Starts loading the slot where a lookup of key begins, ahead of the lookup.
    void prefetch(std::uint64_t key) const {
        if (slots_.empty()) return;
        __builtin_prefetch(&slots_[home(key)]);
        // GCC counts a prefetch as no effect at all and drops whole loops of them; this keeps them.
        asm volatile("");
    }

    // Where a lookup stopped: the slot holding the key, or the free slot the key would take.
    struct Hint {
        std::size_t slot = 0;
        std::size_t epoch = 0;  // of the slots then: a clear or growth since voids the hint
    };

    // find(key), also leaving in hint where the lookup stopped, for a set_hinted of the key.
    const std::size_t* find(std::uint64_t key, Hint& hint) const {
        hint = {};
        if (key == kFree || slots_.empty()) return find(key);
        std::size_t s = home(key);
        while (slots_[s].key != kFree && slots_[s].key != key) s = (s + 1) & mask();
        hint = {s, epoch_};
        return slots_[s].key == key ? &slots_[s].value : nullptr;
    }

    // Stores value under key (replacing an earlier one). May throw std::bad_alloc.
    void set(std::uint64_t key, std::size_t value) { set_hinted(key, value, Hint{}); }

    // set(key, value), probing on from where find(key, hint) stopped when no growth or clear came
    // in between: slots are only ever filled, so every slot the lookup passed still holds another
    // key, and the key's place is at the hint or past it.
    void set_hinted(std::uint64_t key, std::size_t value, Hint hint) {
        if (key == kFree) {
            has_free_key_ = true;
            free_key_value_ = value;
            return;
        }
        if (2 * (count_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
        Slot& slot = hint.epoch == epoch_ ? probe_from(hint.slot, key) : probe(key);
        if (slot.key == kFree) fill(slot);
        slot = {key, value};
    }

    // Calls f(key, value) for every entry.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& slot : slots_)
            if (slot.key != kFree) f(slot.key, slot.value);
        if (has_free_key_) f(kFree, free_key_value_);
    }

private:
    static constexpr std::uint64_t kFree = ~std::uint64_t{0};

    struct Slot {
        std::uint64_t key = kFree;
        std::size_t value = 0;
    };

    std::size_t mask() const { return slots_.size() - 1; }

    // Fibonacci hashing: the high bits of key * 2^64 / phi spread consecutive keys.
    std::size_t home(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask();
    }

    Slot& probe(std::uint64_t key) { return probe_from(home(key), key); }

    // Counts a free slot as filled, listing it: the map grows before its keys fill half the
    // slots, so the list (half as long as the slots) has room.
    void fill(const Slot& slot) {
        if (!used_.empty()) used_[count_] = static_cast<std::uint32_t>(&slot - slots_.data());
        ++count_;
    }

    Slot& probe_from(std::size_t s, std::uint64_t key) {
        while (slots_[s].key != kFree && slots_[s].key != key) s = (s + 1) & mask();
        return slots_[s];
    }

    void rehash(std::size_t cap) {
        ++epoch_;
        std::vector<Slot> old(cap);
        std::vector<std::uint32_t> used(cap <= kListedSlots ? cap / 2 : 0);
        old.swap(slots_);
        used.swap(used_);
        count_ = 0;
        for (const Slot& slot : old)
            if (slot.key != kFree) {
                Slot& to = probe(slot.key);
                fill(to);
                to = slot;
            }
    }

    // Slot indices fit the list's 32 bits up to 2**32 slots (64 GB of them); past that there is
    // no list and clear() frees every slot.
    static constexpr std::size_t kListedSlots = std::size_t{1} << 32;

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> used_;  // used_[0..count_): the filled slots, in filling order
    std::size_t count_ = 0;  // keys in the slots
    bool has_free_key_ = false;
    std::size_t free_key_value_ = 0;
    std::size_t epoch_ = 1;  // hints of another epoch (the default one is 0) are void
};

}  // namespace morvo::core
