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
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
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

// The least cgroup v2 `memory.max` of this process's group and of the groups above it ("max":
// none; infinity when there is none); `cgroup_root` and `self_cgroup` are where the groups and
// this process's membership are read.
inline double cgroup_memory_max(const char* cgroup_root = "/sys/fs/cgroup",
                                const char* self_cgroup = "/proc/self/cgroup") {
    const auto read_file = [](const std::string& path) {
        std::string text;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return text;
    };
    // The group's path: the "0::<path>" line (cgroup v2).
    std::string group = "/";
    const std::string membership = "\n" + read_file(self_cgroup);
    if (const std::size_t at = membership.find("\n0::"); at != std::string::npos)
        group = membership.substr(at + 4, membership.find('\n', at + 4) - (at + 4));
    double limit = HUGE_VAL;
    for (;;) {
        const std::string text = read_file(std::string(cgroup_root) + (group == "/" ? "" : group) + "/memory.max");
        char* end = nullptr;
        const double bytes = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && bytes > 0) limit = std::min(limit, bytes);
        if (group.empty() || group == "/") break;
        const std::size_t slash = group.rfind('/');
        group = slash == 0 ? "/" : group.substr(0, slash);
    }
    return limit;
}

// The memory this process may take: the least of the machine's physical memory, its group's
// limit and its RLIMIT_AS and RLIMIT_DATA. Past physical memory a query drives the machine into
// swapping, past a group's limit the kernel kills the process, past an rlimit an allocation
// fails part way through.
inline double memory_limit_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    double limit = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : HUGE_VAL;
    // The group's limit is read once per process: a group is set up before its processes start.
    static const double group_limit = cgroup_memory_max();
    limit = std::min(limit, group_limit);
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit r{};
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            limit = std::min(limit, static_cast<double>(r.rlim_cur));
    }
    return limit;
}

// A tape is refused up front, with the size it needs, when it would take more than half of the
// memory this process may take: past that it fails part way through, or the process is killed,
// or the machine swaps, long before.
inline double tape_budget_bytes() {
    const double limit = memory_limit_bytes();
    return std::isinf(limit) ? 1e300 : 0.5 * limit;
}

}  // namespace morvo::core
