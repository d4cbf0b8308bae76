// Memory a finished query leaves to the next query of its thread. A tape of 10,000 pairs takes
// megabytes, which the allocator hands back to the system on release and the next query faults
// in again, page by page (on the compiled paths this cost more than recording and sweeping).
//
// What each thread keeps: for each compiled pairwise path (expectation, transport distance,
// cross term), the tape buffers of the thread's last query of that path (records, pools, pair
// map, values, adjoints; emptied), when they hold at most kMaxBytes together, so at most three
// times 64 MB per thread. With compact records that covers a few hundred thousand pairs, which
// then record without a page fault; a larger tape is released when its query ends, and the
// spare buffers when their thread ends. Emptying costs what the query used, not what the buffers
// hold (the pair map frees only the slots it filled), so a small query after a large one pays for
// neither.
#pragma once
#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

namespace morvo::core {

// The memory a buffer holds, in use or not.
template <class T>
std::size_t held_bytes(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}
template <class Buffer>
auto held_bytes(const Buffer& b) -> decltype(b.capacity_bytes()) {
    return b.capacity_bytes();
}

// While it lives, a query's buffers (fields of its context, each with clear()) hold the ones
// this thread's previous query left behind. At its end they are emptied and, when they hold more
// memory than the spare ones and at most kMaxBytes, stay behind for the next query of the thread.
// Each instantiation keeps its own spare buffers, one set per thread.
template <class... Buffers>
class SpareBuffers {
public:
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

    explicit SpareBuffers(Buffers&... buffers) : buffers_(buffers...) { swap_spare(); }
    ~SpareBuffers() {
        std::apply([](auto&... b) { (b.clear(), ...); }, buffers_);
        const std::size_t held = bytes(buffers_);
        if (held > bytes(spare()) && held <= kMaxBytes) swap_spare();
    }
    SpareBuffers(const SpareBuffers&) = delete;
    SpareBuffers& operator=(const SpareBuffers&) = delete;

private:
    static std::tuple<Buffers...>& spare() {
        thread_local std::tuple<Buffers...> held;
        return held;
    }

    template <class Tuple>
    static std::size_t bytes(const Tuple& t) {
        return std::apply([](const auto&... b) { return (std::size_t{0} + ... + held_bytes(b)); }, t);
    }

    void swap_spare() { swap_each(std::index_sequence_for<Buffers...>{}); }

    template <std::size_t... I>
    void swap_each(std::index_sequence<I...>) {
        (std::swap(std::get<I>(buffers_), std::get<I>(spare())), ...);
    }

    std::tuple<Buffers&...> buffers_;
};

}  // namespace morvo::core
