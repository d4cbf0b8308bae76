// The rectangular assignment search: shortest augmenting paths with row and column potentials,
// rows inserted one at a time. Free of Python.h so it can be tested and benchmarked in plain C++.
//
// The search order and tie-breaks are fixed: in every step the free columns are scanned in
// ascending order, a column's smallest reduced cost (minv) and its predecessor (way) change only
// on a strictly smaller value, and the step extends to the lowest column holding the smallest
// minv. Every floating-point operation of that search is kept, in the same order, so results are
// bit for bit those of the plain loop; what changes is how the work is laid out:
//  - the scan runs over all columns two at a time with branch-free selects; a column already in
//    the search tree holds NaN in minv, which no comparison accepts, so it never moves or wins;
//  - the per-step "minv -= delta" of the free columns is folded into the next scan;
//  - the potentials of the tree's rows and columns live in a compact copy during one insertion,
//    so the per-step update touches only the tree, not every column.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace morvo::assignment {

// The search's infinity (the module's `_INF`): every reduced cost it compares must stay below.
inline constexpr double kInf = 1e18;

namespace detail {

// Two doubles per operation: SSE2 on x86-64, NEON on AArch64, plain pairs elsewhere.
using f64x2 = double __attribute__((vector_size(16)));
using mask2 = std::int64_t __attribute__((vector_size(16)));

inline f64x2 load2(const double* p) {
    f64x2 x;
    std::memcpy(&x, p, sizeof x);
    return x;
}
inline void store2(double* p, f64x2 x) { std::memcpy(p, &x, sizeof x); }

// Smallest minv seen by one lane pair of the scan, with its lowest column.
struct Best {
    f64x2 value = {kInf, kInf};
    f64x2 col = {-1.0, -1.0};
};

struct Choice {
    double delta = kInf;
    std::ptrdiff_t col = -1;  // -1: no column below kInf

    // Strict comparison, lower column on a tie: the result of one ascending scan.
    void offer(double value, std::ptrdiff_t j) {
        if (j < 0) return;
        if (delta > value || (delta == value && j < col)) {
            delta = value;
            col = j;
        }
    }
};

// Column and row state of one search; columns are 0-based, way = -1 is the row being inserted.
class Search {
public:
    Search(const double* cost, std::size_t n, std::size_t m)
        : cost_(cost), m_(m), u_(n, 0.0), v_(m, 0.0), minv_(m), way_(m), col_row_(m, -1) {
        tree_col_.reserve(n + 1);
        tree_row_.reserve(n + 1);
        tree_u_.reserve(n + 1);
        tree_v_.reserve(n + 1);
    }

    // Inserts row i along a shortest augmenting path. False when a step finds no column with a
    // reduced cost below kInf (NaN, infinite or huge costs): the search cannot go on. A column
    // that no row of this insertion has reached only holds kInf minus the deltas so far, which
    // may drop below kInf once they are large; it counts as no column, since its way would be a
    // stale link of an earlier insertion and the path walk could loop. `poll()` runs before every
    // step; it may throw to stop the search.
    template <class Poll>
    bool insert_row(int i, Poll& poll) {
        std::fill(minv_.begin(), minv_.end(), kInf);
        std::fill(way_.begin(), way_.end(), kNotReached);
        start_tree(i);
        int j0 = -1;
        int i0 = i;
        double delta = 0.0;  // the previous step's delta, still to be taken off the free minv
        for (;;) {
            poll();
            const Choice c = scan(i0, j0, delta);
            if (c.col < 0 || way_[c.col] == kNotReached) return false;
            delta = c.delta;
            shift_tree(delta);
            j0 = static_cast<int>(c.col);
            if (col_row_[j0] < 0) break;
            i0 = col_row_[j0];
            join_tree(j0, i0);
        }
        store_tree();
        augment(i, j0);
        return true;
    }

    // ans[i] = the column of row i, -1 for a row left without one.
    void answer(std::vector<int>& ans) const {
        ans.assign(u_.size(), -1);
        for (std::size_t j = 0; j < m_; ++j)
            if (col_row_[j] >= 0) ans[col_row_[j]] = static_cast<int>(j);
    }

private:
    // One step from row i0, reached through column j0: takes the previous delta off every free
    // minv, lowers minv/way where row i0 offers a strictly smaller reduced cost, and picks the
    // lowest column with the smallest minv. Two lane pairs keep two independent minimum chains.
    Choice scan(int i0, int j0, double prev_delta) {
        const double* row = cost_ + static_cast<std::size_t>(i0) * m_;
        const double ui = u_[i0];
        const double from = j0;
        const f64x2 from2 = {from, from};
        double* minv = minv_.data();
        double* way = way_.data();
        const double* v = v_.data();
        // The lane minima are values, not references, so the stores to minv and way cannot
        // alias them and they stay in registers.
        auto step = [&](std::size_t j, Best b, f64x2 cols) -> Best {
            f64x2 mv = load2(minv + j) - prev_delta;
            const f64x2 cur = load2(row + j) - ui - load2(v + j);
            const mask2 lower = mv > cur;
            mv = lower ? cur : mv;
            store2(minv + j, mv);
            const f64x2 w = load2(way + j);
            store2(way + j, lower ? from2 : w);
            const mask2 better = b.value > mv;
            return {better ? mv : b.value, better ? cols : b.col};
        };
        Best lo, hi;
        f64x2 cols = {0.0, 1.0};
        std::size_t j = 0;
        for (; j + 4 <= m_; j += 4) {
            lo = step(j, lo, cols);
            hi = step(j + 2, hi, cols + 2.0);
            cols += 4.0;
        }
        if (j + 2 <= m_) {
            lo = step(j, lo, cols);
            j += 2;
        }
        Choice c;
        for (const Best* b : {&lo, &hi})
            for (int k = 0; k < 2; ++k)
                c.offer(b->value[k], static_cast<std::ptrdiff_t>(b->col[k]));
        if (j < m_) {  // odd m: the last column
            double mv = minv[j] - prev_delta;
            const double cur = row[j] - ui - v[j];
            if (mv > cur) {
                mv = cur;
                way[j] = from;
            }
            minv[j] = mv;
            if (c.delta > mv) {
                c.delta = mv;
                c.col = static_cast<std::ptrdiff_t>(j);
            }
        }
        return c;
    }

    // The tree starts with row i alone (through the virtual column -1).
    void start_tree(int i) {
        tree_col_.assign(1, -1);
        tree_row_.assign(1, i);
        tree_u_.assign(1, u_[i]);
        tree_v_.assign(1, 0.0);
    }
    void join_tree(int j, int i) {
        minv_[j] = std::numeric_limits<double>::quiet_NaN();
        tree_col_.push_back(j);
        tree_row_.push_back(i);
        tree_u_.push_back(u_[i]);
        tree_v_.push_back(v_[j]);
    }
    void shift_tree(double delta) {
        const std::size_t k_end = tree_u_.size();
        for (std::size_t k = 0; k < k_end; ++k) {
            tree_u_[k] += delta;
            tree_v_[k] -= delta;
        }
    }
    void store_tree() {
        u_[tree_row_[0]] = tree_u_[0];
        for (std::size_t k = 1; k < tree_u_.size(); ++k) {
            u_[tree_row_[k]] = tree_u_[k];
            v_[tree_col_[k]] = tree_v_[k];
        }
    }
    // Flips the path that ends at the free column j0.
    void augment(int i, int j0) {
        while (j0 >= 0) {
            const int prev = static_cast<int>(way_[j0]);
            col_row_[j0] = prev < 0 ? i : col_row_[prev];
            j0 = prev;
        }
    }

    static constexpr double kNotReached = -2.0;  // way of a column no row has reached yet

    const double* cost_;
    std::size_t m_;
    std::vector<double> u_, v_, minv_;
    // Column indices held as doubles, so the scan's selects keep one lane width.
    std::vector<double> way_;
    std::vector<int> col_row_;  // the row assigned to each column, -1 when free
    std::vector<int> tree_col_, tree_row_;
    std::vector<double> tree_u_, tree_v_;
};

}  // namespace detail

// The largest magnitude among `count` entries; NaN when one of them is NaN. Four lane pairs keep
// independent maxima, so the pass runs at the speed of memory.
inline double largest_magnitude(const double* x, std::size_t count) {
    using detail::f64x2;
    using detail::mask2;
    const mask2 magnitude_bits = {INT64_MAX, INT64_MAX};
    f64x2 top[4] = {};
    mask2 nan = {0, 0};
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8)
        for (int lane = 0; lane < 4; ++lane) {
            const f64x2 a = (f64x2)((mask2)detail::load2(x + k + 2 * lane) & magnitude_bits);
            nan |= a != a;
            top[lane] = a > top[lane] ? a : top[lane];
        }
    double largest = 0.0;
    bool any_nan = nan[0] | nan[1];
    for (const f64x2& t : top) largest = std::max({largest, t[0], t[1]});
    for (; k < count; ++k) {
        const double a = std::fabs(x[k]);
        any_nan |= a != a;
        largest = a > largest ? a : largest;
    }
    return any_nan ? std::numeric_limits<double>::quiet_NaN() : largest;
}

// Finite costs below this magnitude are searched as they are: the potentials and reduced costs
// then stay within a small multiple of the largest entry, far below kInf.
inline constexpr double kSearchLimit = 0x1p52;

// The power of two the search multiplies the costs by: 1 when they are below kSearchLimit or not
// all finite (searched as they are), otherwise the largest that brings the largest magnitude
// (`largest_magnitude`) below kSearchLimit. A power of two scales every entry, and so every
// potential and reduced cost, exactly: the search makes the same comparisons and tie-breaks as on
// the costs themselves. Only entries some 2**1074 below the largest lose bits (they fall below
// the smallest normal double), far under what the potentials at that size can tell apart.
inline double search_scale(double largest) {
    if (!(largest >= kSearchLimit && largest <= std::numeric_limits<double>::max())) return 1.0;
    int exponent;
    std::frexp(largest, &exponent);  // largest < 2**exponent
    return std::ldexp(1.0, 52 - exponent);
}

// The search over an n x m row-major cost matrix, 1 <= n <= m <= INT_MAX. Fills ans with n
// entries, ans[i] the 0-based column of row i, and returns true; returns false with ans empty
// when the search cannot finish (some step finds no reduced cost below kInf). Working storage
// is O(n + m); allocation failure throws std::bad_alloc. `poll()` runs before every step of the
// search (each O(m)); what it throws stops the search and leaves ans empty.
template <class Poll>
bool _hungarian_core(const double* cost, std::size_t n, std::size_t m, std::vector<int>& ans, Poll&& poll) {
    ans.clear();
    detail::Search search(cost, n, m);
    for (std::size_t i = 0; i < n; ++i)
        if (!search.insert_row(static_cast<int>(i), poll)) return false;
    search.answer(ans);
    return true;
}

inline bool _hungarian_core(const double* cost, std::size_t n, std::size_t m, std::vector<int>& ans) {
    return _hungarian_core(cost, n, m, ans, [] {});
}

}  // namespace morvo::assignment
