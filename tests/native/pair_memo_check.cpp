// Checks of the compiled roads' pair memo and walk (core/pair_memo.hpp, core/pair_walk.hpp), built
// and run by tests/test_kernels_native.py: the memo keeps an entry for every pair, in blocks or in
// its map (pairs across groups, or every pair when the blocks may take no memory), holds none
// before it is set, and finds the first pair of a row it does not hold; the walk meets each pair
// once in the recursion's order (a sum pair's child pairs row by row, a product pair's matched
// ones), finishes every pair after its child pairs, and leaves every level it entered when its
// visitor throws. Prints what fails; the exit status is the number of failed checks.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "morvo/core/pair_memo.hpp"
#include "morvo/core/pair_walk.hpp"

#include "check.hpp"

namespace {

using namespace morvo;
using core::KIND_INPUT;
using core::KIND_PRODUCT;
using core::KIND_SUM;

// S = sum(P0, P1), Pk = product(Lk, M), Lk over variable 0, M (shared) over variable 1; flat
// order L0 M P0 L1 P1 S. The second circuit lists its products' children the other way round.
struct Circuit {
    std::vector<int> kind{KIND_INPUT, KIND_INPUT, KIND_PRODUCT, KIND_INPUT, KIND_PRODUCT, KIND_SUM};
    std::vector<int> child_ptr{0, 0, 0, 2, 2, 4, 6};
    std::vector<int> children;
    std::vector<int> var{0, 1, -1, 0, -1, -1};

    explicit Circuit(bool swapped)
        : children(swapped ? std::vector<int>{1, 0, 1, 3, 2, 4} : std::vector<int>{0, 1, 3, 1, 2, 4}) {}

    core::FlatCircuit view() const {
        return {kind.size(), kind.size() - 1, kind.data(), child_ptr.data(), children.data(), nullptr, nullptr,
                var.data(),  nullptr,         nullptr,     nullptr,          nullptr,         nullptr, nullptr};
    }
};

const Circuit first(false), second(true);
constexpr std::size_t kNodes = 6;

void check_memo(bool (*fits)(double), const char* what) {
    core::PairMemo memo;
    memo.lay_out(first.view(), second.view(), fits);
    bool empty = true, kept = true;
    for (std::size_t p = 0; p < kNodes; ++p)
        for (std::size_t q = 0; q < kNodes; ++q) empty = empty && !memo.contains(p, q);
    for (std::size_t p = 0; p < kNodes; ++p)
        for (std::size_t q = 0; q < kNodes; ++q) memo.put(p, q, 100 * p + q);
    for (std::size_t p = 0; p < kNodes; ++p)
        for (std::size_t q = 0; q < kNodes; ++q)
            kept = kept && memo.contains(p, q) && memo.get<std::size_t>(p, q) == 100 * p + q;
    check(empty && kept, what);
    core::PairMemo some;  // every third pair
    some.lay_out(first.view(), second.view(), fits);
    for (std::size_t p = 0; p < kNodes; ++p)
        for (std::size_t q = 0; q < kNodes; ++q)
            if ((p + q) % 3 == 0) some.put(p, q, p);
    const int qs[kNodes] = {5, 0, 4, 1, 3, 2};
    bool rows = true;
    for (std::size_t p = 0; p < kNodes; ++p)
        for (std::size_t j = 0; j <= kNodes; ++j) {
            std::size_t want = j;
            while (want < kNodes && (p + static_cast<std::size_t>(qs[want])) % 3 == 0) ++want;
            rows = rows && some.first_missing(p, qs, j, kNodes) == want;
        }
    check(rows, "the first pair of a row the memo does not hold");
    memo.put(2, 4, -0.0);
    check(memo.get<double>(2, 4) == 0.0 && std::signbit(memo.get<double>(2, 4)), "a value is kept bit for bit");
}

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Logs the walk, as a visitor whose product pairs match their children the other way round.
struct Log {
    Pairs started, finished;
    bool seen[kNodes][kNodes] = {};
    int depth = 0, deepest = 0;

    bool met(std::size_t p, std::size_t q) const { return seen[p][q]; }
    std::size_t first_missing(std::size_t p, const int* qs, std::size_t j, std::size_t m) const {
        while (j < m && seen[p][qs[j]]) ++j;
        return j;
    }
    void enter() { deepest = std::max(deepest, ++depth); }
    void leave() { --depth; }
    bool start(core::PairStep& s) {
        started.emplace_back(s.p, s.q);
        if (first.kind[s.p] == KIND_INPUT) {
            seen[s.p][s.q] = true;
            return false;
        }
        s.kind = first.kind[s.p];
        s.n = s.m = 2;
        return true;
    }
    std::size_t match(const core::PairStep&, std::size_t i) const { return 1 - i; }
    void finish(const core::PairStep& s) {
        finished.emplace_back(s.p, s.q);
        seen[s.p][s.q] = true;
    }
};

void check_walk() {
    Log log;
    core::walk_pairs(first.view(), second.view(), 5, 5, log);
    const Pairs started{{5, 5}, {2, 2}, {0, 0}, {1, 1}, {2, 4}, {0, 3}, {4, 2}, {3, 0}, {4, 4}, {3, 3}};
    const Pairs finished{{2, 2}, {2, 4}, {4, 2}, {4, 4}, {5, 5}};
    check(log.started == started, "pairs start in the recursion's order, each once");
    check(log.finished == finished, "pairs finish after their child pairs");
    check(log.depth == 0 && log.deepest == 3, "every level entered is left", log.deepest);
}

// A visitor that throws at the first leaf pair's start.
struct Throwing : Log {
    bool start(core::PairStep& s) {
        if (first.kind[s.p] == KIND_INPUT) throw std::runtime_error("stop");
        return Log::start(s);
    }
};

void check_walk_stops() {
    Throwing log;
    bool thrown = false;
    try {
        core::walk_pairs(first.view(), second.view(), 5, 5, log);
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    check(thrown && log.depth == 0 && log.deepest == 3, "a stopped walk leaves every level it entered", log.depth);
}

}  // namespace

int main() {
    check_memo([](double) { return true; }, "pairs in blocks and, across groups, in the map: each kept once set");
    check_memo([](double) { return false; }, "every pair in the map: each kept once set");
    check_walk();
    check_walk_stops();
    return report();
}
