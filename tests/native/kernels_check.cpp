// Checks of the Python-free likelihood kernels, built and run by tests/test_kernels_native.py:
// the vectorised exp and log against long-double expl and logl, and the batch evaluation and reverse sweep against
// plain row-by-row references, across the portable and AVX2 copies. Prints what fails; the exit
// status is the number of failed checks.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "morvo/_graph_kernels.hpp"
#include "morvo/core/logspace.hpp"
#include "morvo/core/vexp.hpp"
#include "morvo/grad_kernels.hpp"

#include "check.hpp"

namespace {

// The bytes are compared instead of the values, so 0.0 and -0.0 differ and a NaN equals the same
// NaN, the reverse of ==. The sizes are compared first, which keeps memcmp from reading past the
// shorter array.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// ---- exp ------------------------------------------------------------------------------------

double ulp_error(double got, long double exact) {
    // The unit is the gap from the exact result, rounded to double, up to the next double: for a
    // result of 1.0 it is 2**-52. A correctly rounded value therefore scores at most 0.5.
    const double nearest = static_cast<double>(exact);
    // Where the exact result overflows a double there is no gap to measure in: the same infinity
    // scores 0, and anything else scores INFINITY, which fails every bound.
    if (std::isinf(nearest)) return got == nearest ? 0.0 : INFINITY;
    const double a = std::fabs(nearest);
    const double ulp = a < 0x1p-1022 ? 0x1p-1074 : std::nextafter(a, INFINITY) - a;
    // The difference is taken in long double, since the rounding error of got would be lost if
    // exact were first cut down to a double.
    return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / ulp);
}

using ExpFn = void(const double*, double*, std::ptrdiff_t);

// The vectorised exp over an array, in each instruction set.
MORVO_PORTABLE_CLONE void exp_array_portable(const double* x, double* y, std::ptrdiff_t n) {
    morvo::core::simd::exp_inline(x, y, n);
}
// Call this only once has_avx2() has returned true, as main does; a CPU without these instructions
// would stop on them.
MORVO_AVX2_CLONE void exp_array_avx2(const double* x, double* y, std::ptrdiff_t n) {
    morvo::core::simd::exp_inline(x, y, n);
}

// Taking the copy as a function pointer lets each instruction set face the same checks, and the
// fixed seed gives them the same inputs.
void check_exp_copy(ExpFn* exp_array, const char* name) {
    std::mt19937_64 rng(7);
    struct Range { double lo, hi, max_ulp; };
    // Normal results within 0.75 ulp; results that underflow into subnormals round twice.
    const Range ranges[] = {{-1.0, 1.0, 0.75},   {-40.0, 40.0, 0.75},  {-708.0, 709.78, 0.75},
                            {-745.2, -708.0, 1.0}, {709.0, 709.78, 0.75}};
    std::vector<double> x(1 << 20), y(x.size());
    for (const Range& range : ranges) {
        std::uniform_real_distribution<double> u(range.lo, range.hi);
        for (double& v : x) v = u(rng);
        exp_array(x.data(), y.data(), static_cast<std::ptrdiff_t>(x.size()));
        double worst = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i)
            worst = std::max(worst, ulp_error(y[i], std::exp(static_cast<long double>(x[i]))));
        std::printf("%s exp on [%g, %g]: worst %.3f ulp\n", name, range.lo, range.hi, worst);
        check(worst <= range.max_ulp, "exp ulp error", worst);
    }
    // The four long hex inputs are two pairs of neighbouring doubles at the ends of the range.
    // Near 709.78 the first still gives a finite value and the next one up overflows; near -745.13
    // the first still rounds to the smallest subnormal, 2**-1074, and the next one down gives 0.
    const double special[][2] = {
        {0.0, 1.0}, {-0.0, 1.0}, {INFINITY, INFINITY}, {-INFINITY, 0.0}, {1e300, INFINITY},
        {-1e300, 0.0}, {0x1.62e42fefa39efp+9, 0x1.fffffffffff2ap+1023}, {0x1.62e42fefa39fp+9, INFINITY},
        {-0x1.74910d52d3051p+9, 0x1p-1074}, {-0x1.74910d52d3052p+9, 0.0}, {-745.2, 0.0}};
    for (const auto& s : special) {
        double got;
        exp_array(&s[0], &got, 1);
        // The sign is tested apart because -0.0 == 0.0 holds, so a result of -0.0 would otherwise
        // pass for 0.
        check(got == s[1] && !std::signbit(got), "exp of a special value", s[0]);
    }
    const double nan = NAN;
    double got;
    exp_array(&nan, &got, 1);
    check(std::isnan(got), "exp(NaN) is NaN");
    // A value does not depend on its place in the array or on the array's length.
    std::vector<double> xs(37), whole(37), one(1);
    // This range runs past both ends, so the short array mixes ordinary results with overflow
    // (above about 709.78) and underflow to 0 (below about -745.13).
    std::uniform_real_distribution<double> u(-800.0, 800.0);
    for (double& v : xs) v = u(rng);
    // A NaN among ordinary values shows whether one element's special case disturbs its
    // neighbours. It is also why the comparison below is by bytes: NaN == NaN is false.
    xs[5] = nan;
    // 37 is odd, so whatever the even vector width, some elements are left over after the full
    // vectors.
    exp_array(xs.data(), whole.data(), 37);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        exp_array(&xs[i], one.data(), 1);
        check(std::memcmp(&one[0], &whole[i], sizeof(double)) == 0, "exp depends on the lane", xs[i]);
    }
}

// The vectorised log of positive normal numbers, against long-double logl: within an ulp.
MORVO_PORTABLE_CLONE void log_array_portable(const double* x, double* y, std::ptrdiff_t n) {
    namespace simd = morvo::core::simd;
    // The loop handles whole vectors and has no tail, so n must be a multiple of kLanes; otherwise
    // the last load and store would run past the arrays. The callers pass 2**18 and 4.
    for (std::ptrdiff_t i = 0; i < n; i += simd::kLanes) simd::store(y + i, simd::log_normal(simd::load(x + i)));
}
MORVO_AVX2_CLONE void log_array_avx2(const double* x, double* y, std::ptrdiff_t n) {
    namespace simd = morvo::core::simd;
    for (std::ptrdiff_t i = 0; i < n; i += simd::kLanes) simd::store(y + i, simd::log_normal(simd::load(x + i)));
}

void check_log_copy(ExpFn* log_array, const char* name) {
    std::mt19937_64 rng(9);
    // Uniform near 1 (where log is smallest), and log-uniform over the normal numbers.
    const double ranges[][2] = {{0.5, 2.0}, {0.999, 1.001}, {-708.0, 709.0}};
    std::vector<double> x(1 << 18), y(x.size());
    for (const auto& range : ranges) {
        std::uniform_real_distribution<double> u(range[0], range[1]);
        // A negative lower bound marks the log-uniform range, where the draw is the exponent.
        // exp(-708) is about 3.3e-308, just above the smallest normal number 2.2e-308, so the
        // inputs stay within what log_normal is checked for.
        for (double& v : x) v = range[0] < 0.0 ? std::exp(u(rng)) : u(rng);
        log_array(x.data(), y.data(), static_cast<std::ptrdiff_t>(x.size()));
        double worst = 0.0;
        // An input of exactly 1 is left out: its log is 0, where an ulp is 2**-1074, so the
        // slightest error would score as enormous. The special values below test it by equality
        // instead.
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i] != 1.0) worst = std::max(worst, ulp_error(y[i], std::log(static_cast<long double>(x[i]))));
        std::printf("%s log on [%g, %g]: worst %.3f ulp\n", name, range[0], range[1], worst);
        check(worst <= 1.0, "log ulp error", worst);
    }
    // These are the one input whose log is 0 and the two ends of the normal range, the smallest
    // normal and the largest finite double.
    const double special[][2] = {{1.0, 0.0}, {0x1p-1022, -0x1.6232bdd7abcd2p+9}, {0x1.fffffffffffffp+1023, 0x1.62e42fefa39efp+9}};
    for (const auto& s : special) {
        // The value is repeated to fill the input, since the log loops load whole vectors; reading
        // the first lane is then enough.
        double in[4] = {s[0], s[0], s[0], s[0]}, got[4];
        log_array(in, got, 4);
        check(got[0] == s[1], "log of a special value", s[0]);
    }
}

// ---- circuits -------------------------------------------------------------------------------

// A random DAG in topological order: leaves with some zero and tiny probabilities, products and
// sums over earlier nodes (weights include zero, tiny and above one), children repeated at
// times. Log values therefore span many levels of 256 and include log zero; with `odd` 0 there are
// no such probabilities and weights, and a block's values mostly share one level.
struct Circuit {
    // Kind 0 is a sum, 1 a product and 2 a leaf. Node i owns the edges child_ptr[i] to child_ptr[i
    // + 1] - 1, which index children, weights and log_weights alike, and prob_ptr divides probs
    // and log_probs in the same way. The leading 0 in both gives node 0 its start.
    std::vector<int> kind, child_ptr{0}, children, num_states, prob_ptr{0}, var;
    std::vector<double> weights, log_weights, probs, log_probs;
    std::vector<uint8_t> is_cat;
    int n_vars = 0;

    explicit Circuit(std::mt19937_64& rng, int n_nodes, double odd_rate = 0.15) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const double odd[] = {0.0, 1e-130, 1e-200, 1e-300, 3.0};
        // The draw lies in [0, 1), so a rate of 0 can never pick an odd value.
        auto value = [&](double p) { return u(rng) < odd_rate ? odd[rng() % 5] : p; };
        n_vars = 6;
        for (int i = 0; i < n_nodes; ++i) {
            // The first ten nodes are leaves, so each later node has earlier ones to choose its
            // children from.
            const int k = i < 10 ? 2 : static_cast<int>(rng() % 3);
            kind.push_back(k);
            var.push_back(k == 2 ? static_cast<int>(rng() % n_vars) : 0);
            // A leaf has 2 to 4 states. Two is the least allowed, because Batch draws states 0 and
            // 1 for every variable.
            const int states = k == 2 ? 2 + static_cast<int>(rng() % 3) : 0;
            num_states.push_back(states);
            // About a quarter of the leaves are marked as not categorical. They are still
            // evaluated from their table, but the reference sweep gives their probabilities no
            // gradient.
            is_cat.push_back(k == 2 && rng() % 4 != 0);
            for (int s = 0; s < states; ++s) {
                probs.push_back(value(0.05 + u(rng)));
                log_probs.push_back(morvo::core::safe_log(probs.back()));
            }
            // The offset is pushed for inner nodes too. They add no probabilities, so their range
            // is empty and the index by node stays aligned.
            prob_ptr.push_back(static_cast<int>(probs.size()));
            const int degree = k == 2 ? 0 : 1 + static_cast<int>(rng() % 5);
            for (int e = 0; e < degree; ++e) {
                // Drawing below i keeps every child ahead of its parent, the order that lets
                // evaluation run forwards and the reverse sweep run backwards in a single pass.
                children.push_back(static_cast<int>(rng() % static_cast<unsigned>(i)));
                // Product edges get a placeholder weight of 0 (and log weight 0), so that one edge
                // index serves all the edge arrays; the references read weights at sums alone.
                weights.push_back(k == 0 ? value(0.05 + u(rng)) : 0.0);
                log_weights.push_back(k == 0 ? morvo::core::safe_log(weights.back()) : 0.0);
            }
            child_ptr.push_back(static_cast<int>(children.size()));
        }
    }

    std::size_t size() const { return kind.size(); }

    // The view points into this circuit's vectors, so it must not outlive the circuit or be used
    // after they grow. The last node is the root.
    morvo::core::FlatCircuit flat() const {
        return {size(),           size() - 1,       kind.data(),        child_ptr.data(),
                children.data(),  weights.data(),   log_weights.data(), var.data(),
                num_states.data(), is_cat.data(),   prob_ptr.data(),    probs.data(),
                log_probs.data(), nullptr};
    }
};

struct Batch {
    std::vector<int> data;  // rows of n_vars states
    std::vector<int> leaf_col;
    std::ptrdiff_t n;
    int n_vars;

    Batch(const Circuit& c, std::mt19937_64& rng, std::ptrdiff_t rows)
        : data(static_cast<std::size_t>(rows) * c.n_vars), leaf_col(c.var), n(rows), n_vars(c.n_vars) {
        // States 0 and 1 exist in every leaf, so any row is a valid index into any leaf's table.
        for (std::ptrdiff_t r = 0; r < rows; ++r)
            for (int v = 0; v < n_vars; ++v) data[r * n_vars + v] = static_cast<int>(rng() % 2);
    }
    // The steps are in bytes: with 6 variables, 24 to the next row and 4 to the next column.
    morvo::graph::IntTable table() const {
        return {reinterpret_cast<const char*>(data.data()), n_vars * 4, 4};
    }
};

using EvalFn = void(const morvo::core::FlatCircuit&, morvo::graph::IntTable, const int*,
                    std::ptrdiff_t, bool, morvo::graph::NodeRows);

// The result is laid out by node: the value of node i at row r is values[i * n + r], which is how
// the references read it.
std::vector<double> evaluate(EvalFn* eval, const Circuit& c, const Batch& b) {
    std::vector<double> values(c.size() * b.n);
    eval(c.flat(), b.table(), b.leaf_col.data(), b.n, true,
         {reinterpret_cast<char*>(values.data()), static_cast<std::ptrdiff_t>(b.n * sizeof(double))});
    return values;
}

using SplitEvalFn = void(const morvo::core::FlatCircuit&, morvo::graph::IntTable, const int*,
                         std::ptrdiff_t, morvo::graph::NodeRows, double*);

// splits is working space of kSplitPerNode doubles per node, dropped on return; just the values
// are compared.
std::vector<double> evaluate_split(SplitEvalFn* eval, const Circuit& c, const Batch& b) {
    std::vector<double> values(c.size() * b.n), splits(c.size() * morvo::graph::detail::kSplitPerNode);
    eval(c.flat(), b.table(), b.leaf_col.data(), b.n,
         {reinterpret_cast<char*>(values.data()), static_cast<std::ptrdiff_t>(b.n * sizeof(double))},
         splits.data());
    return values;
}

// The log-sum-exp rule written out with std::exp and std::log, one row at a time.
double reference_log_value(const Circuit& c, std::size_t i, const std::vector<double>& v,
                           std::ptrdiff_t n, std::ptrdiff_t r, const Batch& b) {
    // The children's values come from v, the output of the kernel under test, not from a second
    // evaluation. Each node is thus judged on its own, and an error in one does not spread to the
    // nodes above it.
    const int lo = c.child_ptr[i], hi = c.child_ptr[i + 1];
    if (c.kind[i] == 2) return c.log_probs[c.prob_ptr[i] + b.data[r * b.n_vars + c.var[i]]];
    if (c.kind[i] == 1) {
        double acc = 0.0;
        for (int e = lo; e < hi; ++e) acc = v[c.children[e] * n + r] + acc;
        return acc;
    }
    if (lo == hi) return morvo::core::LOG_ZERO;
    double m = c.log_weights[lo] + v[c.children[lo] * n + r];
    for (int e = lo + 1; e < hi; ++e) {
        const double t = c.log_weights[e] + v[c.children[e] * n + r];
        // When the comparison is false t is taken, so a NaN term replaces the maximum, and the
        // next term in turn replaces the NaN.
        m = m > t ? m : t;
    }
    // This must come before the differences below: with an infinite maximum, t - m could be NaN.
    if (!std::isfinite(m) || m == morvo::core::LOG_ZERO) return morvo::core::LOG_ZERO;
    double s = 0.0;
    for (int e = lo; e < hi; ++e) {
        const double t = c.log_weights[e] + v[c.children[e] * n + r];
        // Taking out the maximum keeps each exponential at or below 1. Two terms of -1000 give m =
        // -1000 and s = 2, hence -1000 + log 2, about -999.31, while exp(-1000) itself would
        // underflow to 0.
        if (std::isfinite(t) && t > morvo::core::LOG_ZERO) s += std::exp(t - m);
    }
    return s <= 0.0 ? morvo::core::LOG_ZERO : m + std::log(s);
}

// The two log-sum-exp rules part only where a NaN term meets the running maximum.
void check_log_sum_exp() {
    using morvo::core::LOG_ZERO;
    const auto lse = morvo::core::log_sum_exp_finite_terms;
    const auto lse_nan_never_max = morvo::core::log_sum_exp_finite_terms_nan_never_max;
    // 2 * LOG_ZERO is what a zero weight on a zero child adds up to; a term below log zero must
    // count for nothing, just like log zero itself.
    const double plain[] = {LOG_ZERO, 0.0, 2 * LOG_ZERO};
    check(lse(plain, 3) == 0.0 && lse_nan_never_max(plain, 3) == 0.0, "log-zero terms add nothing");
    // Under the first rule 0 > NaN is false, so the NaN becomes the maximum, is not finite, and
    // the result is log zero. Under the second the maximum stays 0.
    const double nan_last[] = {0.0, NAN};
    check(lse(nan_last, 2) == LOG_ZERO, "a NaN last takes the maximum");
    check(lse_nan_never_max(nan_last, 2) == 0.0, "a NaN never takes the maximum");
    // With the NaN first the outcomes swap: the first rule replaces it by 0, while the second has
    // already started from the NaN and no comparison can dislodge it.
    const double nan_first[] = {NAN, 0.0};
    check(lse(nan_first, 2) == 0.0, "the term after a NaN takes the maximum");
    check(lse_nan_never_max(nan_first, 2) == LOG_ZERO, "a NaN first keeps the maximum");
    const double zeros[] = {LOG_ZERO, -INFINITY};
    check(lse(zeros, 2) == LOG_ZERO && lse(zeros, 0) == LOG_ZERO, "log-sum-exp of nothing");
}

bool close(double got, double want, double rtol) {
    // Equality is tried first because two equal infinities differ by NaN, which would fail the
    // tolerance test.
    if (got == want) return true;
    // The floor keeps the tolerance above 0 when want is 0. A NaN on either side makes the
    // comparison false, so it counts as a mismatch.
    return std::fabs(got - want) <= rtol * std::max(std::fabs(want), 1e-300);
}

struct Sweep {
    double total = 0.0;
    std::vector<double> edge_grad, leaf_grad;
};

using GradFn = void(const morvo::core::FlatCircuit&, const morvo::grad::FlatRows&, std::ptrdiff_t,
                    std::ptrdiff_t, double, morvo::grad::GradWork&, double*, double*, double&);

// The fused evaluation and sweep of the whole batch.
Sweep swept(GradFn* grad, const Circuit& c, const Batch& b) {
    Sweep out{0.0, std::vector<double>(c.children.size()), std::vector<double>(c.probs.size())};
    // The block sweep and ll_grad_finish share this work object, and both are given leaf_grad. The
    // finish has to come second, and the leaf gradients are not to be read before it.
    morvo::grad::GradWork work(c.flat(), b.n_vars);
    const morvo::grad::FlatRows rows{b.data.data(), b.n, b.n_vars, b.leaf_col.data()};
    // The weight 1 / n makes the gradients those of the mean over rows, while the total stays a
    // plain sum, as in the reference.
    grad(c.flat(), rows, 0, b.n, 1.0 / static_cast<double>(b.n), work, out.edge_grad.data(),
         out.leaf_grad.data(), out.total);
    morvo::grad::ll_grad_finish(c.flat(), work, out.leaf_grad.data());
    return out;
}

// The reverse sweep written out with std::exp, one row at a time. `zero` holds, for a node of
// value 0, the log of the derivative with respect to its linear value.
Sweep reference_sweep(const Circuit& c, const Batch& b, const std::vector<double>& v) {
    Sweep out{0.0, std::vector<double>(c.children.size()), std::vector<double>(c.probs.size())};
    const double lz = morvo::core::LOG_ZERO;
    const auto add_zero = [&](double& z, double x) {
        if (x > lz) z = morvo::core::log_add(z, x);
    };
    for (std::ptrdiff_t r = 0; r < b.n; ++r) {
        const double root = v[(c.size() - 1) * b.n + r];
        // The total is added before the test below, so a row whose root is log zero still counts
        // in it though it yields no gradient.
        out.total += root;
        if (!(root > lz)) continue;
        // Both arrays start afresh for each row. adj is the derivative with respect to a node's
        // log value, which has no meaning for a node of value 0; zero takes over there.
        std::vector<double> adj(c.size()), zero(c.size(), lz);
        adj[c.size() - 1] = 1.0 / static_cast<double>(b.n);
        // Going down from the root, a node is reached after all its parents, so its adjoint is
        // complete when it is passed on. Testing before the decrement lets the unsigned index end
        // at 0 without wrapping.
        for (std::size_t j = c.size(); j-- > 0;) {
            const double a = adj[j], z = zero[j];
            if (a == 0.0 && !(z > lz)) continue;
            const double lv = v[j * b.n + r];
            if (c.kind[j] == 1 && a != 0.0) {
                // A product's log value is the sum of its children's, so each edge passes the
                // adjoint on unchanged, and a child listed twice receives it twice.
                for (int e = c.child_ptr[j]; e < c.child_ptr[j + 1]; ++e) adj[c.children[e]] += a;
            } else if (c.kind[j] == 1) {
                // The derivative for one factor is the product of the others. With factors 0, 0.5
                // and 0.2, the zero child receives z + log 0.1 and the others receive 0; with two
                // zero factors every derivative is 0, hence the count.
                int zeros = 0, zero_child = 0;
                double rest = 0.0;
                for (int e = c.child_ptr[j]; e < c.child_ptr[j + 1]; ++e) {
                    const double lc = v[c.children[e] * b.n + r];
                    if (lc <= lz) ++zeros, zero_child = c.children[e];
                    else rest = rest + lc;
                }
                if (zeros == 1) add_zero(zero[zero_child], z + rest);
            } else if (c.kind[j] == 2 && c.is_cat[j]) {
                const int idx = c.prob_ptr[j] + b.data[r * b.n_vars + c.var[j]];
                // With a value of 0 the derivative for the probability is exp(z) itself. Otherwise
                // it is a / p, from the derivative of log p: a = 0.5 and p = 0.25 give 2.
                if (a == 0.0) out.leaf_grad[idx] += std::exp(z);
                else if (c.probs[idx] > 0.0) out.leaf_grad[idx] += a / c.probs[idx];
            } else if (c.kind[j] == 0 && a == 0.0) {
                // This sum has value 0, so each term has a zero weight or a zero child. The
                // weight's derivative is the child's value, the child's is the weight, each times
                // exp(z); when both are zero nothing flows.
                for (int e = c.child_ptr[j]; e < c.child_ptr[j + 1]; ++e) {
                    const double lc = v[c.children[e] * b.n + r], lw = c.log_weights[e];
                    if (lc > lz) out.edge_grad[e] += std::exp(z + lc);
                    else if (lw > lz && lc <= lz) add_zero(zero[c.children[e]], lw + z);
                }
            } else if (c.kind[j] == 0 && lv != lz) {
                for (int e = c.child_ptr[j]; e < c.child_ptr[j + 1]; ++e) {
                    const double lc = v[c.children[e] * b.n + r], lw = c.log_weights[e];
                    // A live child receives its share of the sum: terms 0.3 and 0.1 pass on 0.75 a
                    // and 0.25 a. A child of value 0 has no share, yet raising it would raise the
                    // sum, so weight * a / value goes to zero as a log; log(a) needs a above 0.
                    if (lw > lz && lc > lz) adj[c.children[e]] += std::exp(lc + lw - lv) * a;
                    else if (lw > lz && lc <= lz && a > 0.0) add_zero(zero[c.children[e]], (lw + std::log(a)) - lv);
                    // The weight itself is not a factor here, so an edge of weight 0 over a live
                    // child still gets its gradient.
                    if (lc > lz) out.edge_grad[e] += std::exp(lc - lv) * a;
                }
            }
        }
    }
    return out;
}

// One random circuit and batch go through all three kernels, and mismatches are counted, so a
// broken kernel prints one line with the count instead of one per value.
void check_kernels(std::mt19937_64& rng, std::ptrdiff_t rows, EvalFn* eval, SplitEvalFn* split_eval,
                   GradFn* sweep, const char* name, double odd_rate = 0.15) {
    const Circuit c(rng, 60, odd_rate);
    const Batch b(c, rng, rows);
    const std::vector<double> values = evaluate(eval, c, b);
    int bad_values = 0;
    for (std::size_t i = 0; i < c.size(); ++i)
        for (std::ptrdiff_t r = 0; r < b.n; ++r)
            bad_values += !close(values[i * b.n + r], reference_log_value(c, i, values, b.n, r, b), 1e-14);
    check(bad_values == 0, name, bad_values);

    // One exponential per node and row: within 1e-13 of the rule (relative to the value, or to 1
    // where it is smaller), and log zero exactly where the rule gives it.
    const std::vector<double> split = evaluate_split(split_eval, c, b);
    int bad_split = 0;
    for (std::size_t i = 0; i < c.size(); ++i)
        for (std::ptrdiff_t r = 0; r < b.n; ++r) {
            const double got = split[i * b.n + r], want = reference_log_value(c, i, split, b.n, r, b);
            const bool zero = got == morvo::core::LOG_ZERO || want == morvo::core::LOG_ZERO;
            // The negated <= makes a NaN count as bad, which a plain > would let through.
            bad_split += zero ? got != want : !(std::fabs(got - want) <= 1e-13 * std::max(std::fabs(want), 1.0));
        }
    check(bad_split == 0, "split evaluation differs from the rule", bad_split);

    // The fused kernel evaluates as the split evaluation does, within a few ulp (its total is
    // theirs, added in row order), and differentiates as the row-by-row rule does on those values.
    const Sweep whole = swept(sweep, c, b);
    const Sweep ref = reference_sweep(c, b, split);
    check(close(whole.total, ref.total, 1e-13), "sweep total", whole.total - ref.total);
    int bad_grads = 0;
    for (std::size_t e = 0; e < ref.edge_grad.size(); ++e) bad_grads += !close(whole.edge_grad[e], ref.edge_grad[e], 1e-13);
    for (std::size_t k = 0; k < ref.leaf_grad.size(); ++k) bad_grads += !close(whole.leaf_grad[k], ref.leaf_grad[k], 1e-13);
    check(bad_grads == 0, "sweep gradients differ from the reference", bad_grads);
}

}  // namespace

int main() {
    namespace gd = morvo::graph::detail;
    namespace rd = morvo::grad::detail;
    check_exp_copy(exp_array_portable, "portable");
    check_log_copy(log_array_portable, "portable");
    check_log_sum_exp();
    // This generator runs on through all the calls below, so each gets a new circuit; adding or
    // moving a call changes the circuits of those after it.
    std::mt19937_64 rng(11);
    // The row counts cover a single row, odd counts that leave a remainder in any even vector
    // width, and 16, which leaves none in widths of 2, 4, 8 or 16.
    for (std::ptrdiff_t rows : {1, 3, 16, 45, 300})
        check_kernels(rng, rows, gd::eval_nodes_portable, gd::eval_nodes_split_portable,
                      rd::grad_blocks_portable, "portable log values");
    for (std::ptrdiff_t rows : {45, 300})
        check_kernels(rng, rows, gd::eval_nodes_portable, gd::eval_nodes_split_portable,
                      rd::grad_blocks_portable, "portable log values, one level", 0.0);
    if (morvo::core::has_avx2()) {
        check_exp_copy(exp_array_avx2, "avx2");
        check_log_copy(log_array_avx2, "avx2");
        // Both copies compute the same bits.
        std::mt19937_64 r1(5);
        // A generator of its own keeps this comparison's inputs independent of how many checks ran
        // before it.
        const Circuit c1(r1, 80);
        const Batch b(c1, r1, 301);
        const std::vector<double> v1 = evaluate(gd::eval_nodes_portable, c1, b);
        // Equality to the bit demands the same operations in the same order from both copies; a
        // fused multiply-add in just one of them could change the last bit.
        check(same_bits(v1, evaluate(gd::eval_nodes_avx2, c1, b)), "evaluation copies differ");
        check(same_bits(evaluate_split(gd::eval_nodes_split_portable, c1, b),
                        evaluate_split(gd::eval_nodes_split_avx2, c1, b)),
              "split evaluation copies differ");
        const Sweep s1 = swept(rd::grad_blocks_portable, c1, b), s2 = swept(rd::grad_blocks_avx2, c1, b);
        check(s1.total == s2.total && same_bits(s1.edge_grad, s2.edge_grad) &&
                  same_bits(s1.leaf_grad, s2.leaf_grad),
              "sweep copies differ");
        for (std::ptrdiff_t rows : {1, 7, 300})
            check_kernels(rng, rows, gd::eval_nodes_avx2, gd::eval_nodes_split_avx2,
                          rd::grad_blocks_avx2, "avx2 log values");
        check_kernels(rng, 300, gd::eval_nodes_avx2, gd::eval_nodes_split_avx2, rd::grad_blocks_avx2,
                      "avx2 log values, one level", 0.0);
    } else {
        // Skipping is reported but not counted as a failure, so such a machine can still exit with
        // 0.
        std::printf("no AVX2 on this CPU: the AVX2 copies are not checked\n");
    }
    return report();
}
