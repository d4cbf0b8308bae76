// Checks of the assignment search's Python-free kernel (assignment_kernels.hpp), built and run by
// tests/test_kernels_native.py: on random and tie-heavy matrices of every width class of the
// scan (m mod 4), the search pairs rows with the very columns of the plain shortest augmenting
// path loop it restates (same scan order and tie-breaks), at the cost of the best of all
// injective pairings; the largest magnitude and the power-of-two scale of huge costs are right,
// and a search that meets costs it cannot use gives up with an empty answer. Prints what
// fails; the exit status is the number of failed checks.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "morvo/solvers/assignment_kernels.hpp"

#include "check.hpp"

namespace {

using morvo::assignment::_hungarian_core;
using morvo::assignment::kSearchLimit;
using morvo::assignment::largest_magnitude;
using morvo::assignment::search_scale;
using morvo::assignment::kInf;

// The plain loop: potentials u, v, the row p[j] of each column and the path links way[j]
// (column 0 is the row being inserted); free columns scanned in ascending order, minv and way
// changed only on a strictly smaller reduced cost, the lowest column of the smallest minv next.
std::vector<int> plain_search(const std::vector<double>& a, std::size_t n, std::size_t m) {
    std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0);
    std::vector<std::size_t> p(m + 1, 0), way(m + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<double> minv(m + 1, kInf);
        std::vector<bool> used(m + 1, false);
        do {
            used[j0] = true;
            const std::size_t i0 = p[j0];
            double delta = kInf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= m; ++j) {
                if (used[j]) continue;
                const double cur = a[(i0 - 1) * m + (j - 1)] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= m; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0);
    }
    std::vector<int> ans(n, -1);
    for (std::size_t j = 1; j <= m; ++j)
        if (p[j]) ans[p[j] - 1] = static_cast<int>(j - 1);
    return ans;
}

// The least total cost over every way to give each row its own column.
double best_cost(const std::vector<double>& a, std::size_t n, std::size_t m) {
    std::vector<int> cols(m);
    std::iota(cols.begin(), cols.end(), 0);
    double best = std::numeric_limits<double>::infinity();
    do {
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) total += a[i * m + static_cast<std::size_t>(cols[i])];
        best = std::min(best, total);
        std::reverse(cols.begin() + static_cast<std::ptrdiff_t>(n), cols.end());  // the rest in any order
    } while (std::next_permutation(cols.begin(), cols.end()));
    return best;
}

double cost_of(const std::vector<double>& a, std::size_t m, const std::vector<int>& ans) {
    double total = 0.0;
    for (std::size_t i = 0; i < ans.size(); ++i) total += a[i * m + static_cast<std::size_t>(ans[i])];
    return total;
}

bool is_pairing(const std::vector<int>& ans, std::size_t n, std::size_t m) {
    std::vector<bool> taken(m, false);
    if (ans.size() != n) return false;
    for (int j : ans) {
        if (j < 0 || static_cast<std::size_t>(j) >= m || taken[static_cast<std::size_t>(j)]) return false;
        taken[static_cast<std::size_t>(j)] = true;
    }
    return true;
}

// kind 0: uniform reals; 1: small integers (many ties); 2: one value everywhere; 3: reals of
// mixed sign and magnitude.
std::vector<double> matrix(std::mt19937_64& rng, std::size_t n, std::size_t m, int kind) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> a(n * m);
    for (double& x : a) {
        const double r = u(rng);
        x = kind == 0 ? r : kind == 1 ? std::floor(3.0 * r) : kind == 2 ? 4.0 : (r - 0.5) * std::pow(10.0, 12.0 * r);
    }
    return a;
}

void check_against_references(std::mt19937_64& rng) {
    for (std::size_t n = 1; n <= 6; ++n) {
        for (std::size_t m = n; m <= 9; ++m) {
            for (int kind = 0; kind < 4; ++kind) {
                const std::vector<double> a = matrix(rng, n, m, kind);
                std::vector<int> ans{42};
                const bool done = _hungarian_core(a.data(), n, m, ans);
                check(done && is_pairing(ans, n, m), "every row gets a column of its own", static_cast<double>(m));
                check(ans == plain_search(a, n, m), "the same pairs as the plain loop", static_cast<double>(kind));
                if (m <= 7) {
                    const double best = best_cost(a, n, m), got = cost_of(a, m, ans);
                    check(std::fabs(got - best) <= 1e-9 * std::fmax(1.0, std::fabs(best)), "the least cost",
                          got - best);
                }
            }
        }
    }
    // Wider problems, where the scan's lane pairs and tail matter, against the plain loop alone.
    for (std::size_t m : {40, 41, 42, 43, 64}) {
        for (int kind = 0; kind < 4; ++kind) {
            const std::size_t n = m / 2 + static_cast<std::size_t>(kind);
            const std::vector<double> a = matrix(rng, n, m, kind);
            std::vector<int> ans;
            check(_hungarian_core(a.data(), n, m, ans) && ans == plain_search(a, n, m), "wide: the plain loop's pairs",
                  static_cast<double>(m));
        }
    }
}

void check_search_range() {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<double> a{0.0, -0.0, 1.0, -3.5, 2.0, 5e-324, -1e300 / 1e290, 0.5, 7.0, -7.25};
    check(largest_magnitude(a.data(), a.size()) == 1e10, "the largest magnitude, past the lane pairs");
    check(largest_magnitude(nullptr, 0) == 0.0, "an empty matrix has magnitude 0");
    for (std::size_t at : {0, 3, 9}) {
        std::vector<double> b = a;
        b[at] = nan;
        check(std::isnan(largest_magnitude(b.data(), b.size())), "NaN anywhere is seen", static_cast<double>(at));
    }
    const double below = std::nextafter(kSearchLimit, 0.0);
    for (double small : {0.0, 1.0, below, inf, nan})
        check(search_scale(small) == 1.0, "below the limit or not finite: searched as they are", small);
    for (double big : {kSearchLimit, 1e18, 1e300, std::numeric_limits<double>::max()}) {
        const double scaled = big * search_scale(big);
        check(scaled < kSearchLimit && scaled >= kSearchLimit / 2, "scaled into [2**51, 2**52)", big);
    }
}

// A search that meets a cost it cannot use stops with an empty answer instead of looping or
// pairing at random.
void check_giving_up() {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (double bad : {nan, inf, kInf, 2e18}) {
        const std::vector<double> a(3 * 4, bad);
        std::vector<int> ans{1, 2, 3};
        check(!_hungarian_core(a.data(), 3, 4, ans) && ans.empty(), "a search on unusable costs gives up", bad);
    }
    // One usable row still leaves the other rows without a column they can reach.
    std::vector<double> a(2 * 3, nan);
    a[0] = 1.0;
    std::vector<int> ans;
    check(!_hungarian_core(a.data(), 2, 3, ans) && ans.empty(), "a row without usable costs ends the search");
}

}  // namespace

int main() {
    std::mt19937_64 rng(17);
    check_against_references(rng);
    check_search_range();
    check_giving_up();
    return report();
}
