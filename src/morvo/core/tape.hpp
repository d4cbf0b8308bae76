// The flat tape of the compiled pairwise paths (expectation, transport distance, cross term): one
// small record per coupled node pair, children before parents, whose arrays live in pools, one
// growable array per element type, at offsets the record holds. Recording a pair appends to a few
// long buffers instead of allocating small vectors, and a record holds only what its sweeps read;
// everything a sweep can find elsewhere (the circuits' arrays, the other records' values) is not
// copied into it.
//
// A tape's pickled form is a list of dicts, one per record, in a layout of its own (fixed arrays
// per field, n x m matrices where a record keeps n entries). Each query declares that layout
// once as a plain struct with a field visitor (`for_each_field`), which the glue
// (glue/tape.hpp) walks both ways, and converts its compact records to it when pickling. Records
// restored from a pickle stay in that layout: a solve starts from an empty tape, so the sweeps
// never meet them.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace morvo::core {

// Pair kinds of the records: a leaf pair, a sum pair, a product pair, and the cross term's mixed
// pairs (a sum node against another node, a product node against another, a sum against a
// product).
enum PairKind : int {
    PAIR_LEAF = 0,
    PAIR_SUM = 1,
    PAIR_PRODUCT = 2,
    PAIR_SUM_OTHER = 3,
    PAIR_PROD_OTHER = 4,
    PAIR_MAX_SUM_PROD = 5,
};

// `len` entries of a pool, from entry `off` on.
struct Span {
    std::size_t off = 0;
    std::size_t len = 0;
};

// One growable array per element type.
template <class... T>
class Pools {
public:
    template <class E>
    std::vector<E>& pool() noexcept {
        return std::get<std::vector<E>>(pools_);
    }
    template <class E>
    const std::vector<E>& pool() const noexcept {
        return std::get<std::vector<E>>(pools_);
    }

    // Offset of n new entries (each `fill`) at the end of E's pool.
    template <class E>
    std::size_t grow(std::size_t n, E fill = E()) {
        std::vector<E>& p = pool<E>();
        const std::size_t off = p.size();
        p.resize(off + n, fill);
        return off;
    }
    // Offset of a copy of data[0..n) at the end of E's pool.
    template <class E>
    std::size_t put(const E* data, std::size_t n) {
        std::vector<E>& p = pool<E>();
        const std::size_t off = p.size();
        p.insert(p.end(), data, data + n);
        return off;
    }
    template <class E>
    Span add(const std::vector<E>& v) {
        return {put(v.data(), v.size()), v.size()};
    }

    template <class E>
    E* at(std::size_t off) noexcept {
        return pool<E>().data() + off;
    }
    template <class E>
    const E* at(std::size_t off) const noexcept {
        return pool<E>().data() + off;
    }
    template <class E>
    const E* at(Span s) const noexcept {
        return at<E>(s.off);
    }

    void clear() noexcept {
        std::apply([](auto&... p) { (p.clear(), ...); }, pools_);
    }
    std::size_t capacity_bytes() const noexcept {
        return std::apply([](const auto&... p) { return (std::size_t{0} + ... + bytes_of(p)); }, pools_);
    }

private:
    template <class E>
    static std::size_t bytes_of(const std::vector<E>& p) noexcept {
        return p.capacity() * sizeof(E);
    }
    std::tuple<std::vector<T>...> pools_;
};

// The records of one solve with their pools.
template <class Record, class... Elems>
struct Tape {
    std::vector<Record> records;
    Pools<Elems...> pools;

    void clear() noexcept {
        records.clear();
        pools.clear();
    }
    // Memory the records and pools hold, in use or not.
    std::size_t capacity_bytes() const noexcept {
        return records.capacity() * sizeof(Record) + pools.capacity_bytes();
    }
};

// A tape that pickles: `Pickled` is the record's pickled layout, the form restored records keep
// (ahead of any recorded ones, which take the indices after them). Restored records come from a
// pickle, never from a query, and are not counted as memory a query leaves behind.
template <class Record, class Pickled, class... Elems>
struct PickledTape : Tape<Record, Elems...> {
    std::vector<Pickled> restored;

    std::size_t size() const noexcept { return restored.size() + this->records.size(); }
    void clear() noexcept {
        Tape<Record, Elems...>::clear();
        restored.clear();
    }
};

// A tape is refused up front, with the size it needs, when it would take more than half of
// this machine's memory: past that it fails part way through or drives the machine into swapping
// long before.
inline double tape_budget_bytes() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? 0.5 * static_cast<double>(pages) * static_cast<double>(page) : 1e300;
}

}  // namespace morvo::core
