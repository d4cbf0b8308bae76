// Checks of the flat recorders' pair map (core/pair_map.hpp), built and run by
// tests/test_kernels_native.py: a map emptied after a large fill and after a small one in the
// large one's slots (the slots freed one by one) holds nothing, and filled again holds exactly
// what a new map holds, through growth, the one key kept beside the slots, and hints left before
// a clear. Prints what fails; the exit status is the number of failed checks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "morvo/core/pair_map.hpp"

#include "check.hpp"

namespace {

using morvo::core::PairMap;
using Entries = std::map<std::uint64_t, std::size_t>;

constexpr std::uint64_t kFreeKey = ~std::uint64_t{0};

// Keys of a query's pairs: (p << 32) | q over a block of node indices, offset by `salt`.
std::vector<std::uint64_t> pair_keys(std::size_t n, std::uint64_t salt) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t k = 0; k < n; ++k) keys.push_back(((k / 7 + salt) << 32) | (k % 7 + 3 * salt));
    return keys;
}

Entries entries(const PairMap& map) {
    Entries out;
    map.for_each([&](std::uint64_t key, std::size_t value) { out[key] = value; });
    return out;
}

void fill(PairMap& map, const std::vector<std::uint64_t>& keys) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        PairMap::Hint hint;
        if (!map.find(keys[i], hint)) map.set_hinted(keys[i], i, hint);
    }
}

// The map holds exactly the entries a new map filled with `keys` holds.
void check_holds(const PairMap& map, const std::vector<std::uint64_t>& keys, const char* what) {
    PairMap fresh;
    fill(fresh, keys);
    check(entries(map) == entries(fresh) && map.size() == fresh.size(), what);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t* found = map.find(keys[i]);
        check(found && *found == *fresh.find(keys[i]), what, static_cast<double>(i));
    }
}

void check_empty(const PairMap& map, const std::vector<std::uint64_t>& keys, const char* what) {
    check(map.size() == 0 && entries(map).empty(), what);
    for (std::uint64_t key : keys) check(map.find(key) == nullptr, what, static_cast<double>(key));
}

void check_clears() {
    const std::vector<std::uint64_t> large = pair_keys(5000, 1), small = pair_keys(20, 2);
    PairMap map;
    fill(map, large);
    check_holds(map, large, "large fill");
    const std::size_t bytes = map.capacity_bytes();
    map.clear();  // most slots filled: all freed at once
    check_empty(map, large, "cleared after the large fill");
    fill(map, small);
    check_holds(map, small, "small fill in the large map's slots");
    map.clear();  // few slots filled: freed from the list
    check_empty(map, large, "cleared after the small fill (large keys)");
    check_empty(map, small, "cleared after the small fill (small keys)");
    check(map.capacity_bytes() == bytes, "the slots are kept", static_cast<double>(map.capacity_bytes()));
    // Again small, then large (growing past the slots it kept) and small: every clear complete.
    for (const auto* keys : {&small, &large, &small}) {
        fill(map, *keys);
        check_holds(map, *keys, "filled again");
        map.clear();
        check_empty(map, large, "cleared again");
        check_empty(map, small, "cleared again (small keys)");
    }
}

void check_free_key_and_hints() {
    PairMap map;
    map.reserve(1000);
    std::vector<std::uint64_t> keys = pair_keys(10, 3);
    fill(map, keys);
    map.set(kFreeKey, 7);
    check(map.size() == 11 && map.find(kFreeKey) && *map.find(kFreeKey) == 7, "the free key is held");
    const std::uint64_t missing = (std::uint64_t{999} << 32) | 999;
    PairMap::Hint stale;
    check(map.find(missing, stale) == nullptr, "a missing key");
    map.clear();
    check(map.find(kFreeKey) == nullptr && map.size() == 0, "the free key is cleared");
    // A hint from before the clear is void: the key lands where a lookup finds it.
    map.set_hinted(missing, 5, stale);
    fill(map, keys);
    const std::size_t* found = map.find(missing);
    check(found && *found == 5 && map.size() == keys.size() + 1, "set after a clear with a stale hint");
}

}  // namespace

int main() {
    check_clears();
    check_free_key_and_hints();
    return report();
}
