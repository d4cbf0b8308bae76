// Checks of the expectation's Python-free sweeps (expectation_kernels.hpp), built and run by
// tests/test_kernels_native.py, on a hand-recorded tape (with its memo of the recorded pairs) of
// two circuits w0 A0(x0) B0(x1) + w1 A1(x0) B1(x1): the linear forward sweep against the sum over
// x of P(x) Q(x), the linear reverse sweep against central differences (the value is
// multilinear in the parameters, so they are exact up to rounding), the log forward sweep against
// the log of the linear one, and, with two leaves of disjoint supports (a leaf pair of value 0),
// the log reverse sweep against the linear gradient divided by the value. Prints what fails; the
// exit status is the number of failed checks.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvo/queries/expectation/expectation_kernels.hpp"

#include "check.hpp"

namespace {

using namespace morvo;
using core::safe_log;
namespace ex = expectation;

// w0 (A0 x B0) + w1 (A1 x B1); A over variable 0 with 2 states, B over variable 1 with 3.
// Flat order: A0 B0 P0 A1 B1 P1 R; edges 4 and 5 are the root's.
struct Circuit {
    std::vector<int> kind{core::KIND_INPUT, core::KIND_INPUT, core::KIND_PRODUCT, core::KIND_INPUT,
                          core::KIND_INPUT, core::KIND_PRODUCT, core::KIND_SUM};
    std::vector<int> child_ptr{0, 0, 0, 2, 2, 2, 4, 6};
    std::vector<int> children{0, 1, 3, 4, 2, 5};
    std::vector<double> weights;  // 1, 1, 1, 1, w0, w1
    std::vector<int> var{0, 1, -1, 0, 1, -1, -1};
    std::vector<int> num_states{2, 3, 0, 2, 3, 0, 0};
    std::vector<int> prob_ptr{0, 2, 5, 5, 7, 10, 10, 10};
    std::vector<double> probs;  // A0 (2), B0 (3), A1 (2), B1 (3)
    mutable std::vector<double> log_weights, log_probs;

    core::FlatCircuit view() const {
        log_weights.resize(weights.size());
        log_probs.resize(probs.size());
        for (std::size_t e = 0; e < weights.size(); ++e) log_weights[e] = safe_log(weights[e]);
        for (std::size_t k = 0; k < probs.size(); ++k) log_probs[k] = safe_log(probs[k]);
        return {kind.size(), kind.size() - 1, kind.data(), child_ptr.data(), children.data(), weights.data(),
                log_weights.data(), var.data(), num_states.data(), nullptr, prob_ptr.data(), probs.data(),
                log_probs.data(), nullptr};
    }

    // P(x0, x1) by the formula.
    double density(int x0, int x1) const {
        return weights[4] * probs[x0] * probs[2 + x1] + weights[5] * probs[5 + x0] * probs[7 + x1];
    }
};

// Records: leaf pairs (Ai, Aj) at 2i + j, (Bi, Bj) at 4 + 2i + j, product pairs (Pi, Pj) at
// 8 + 2i + j, the root pair at 12. The products' children pair in order.
ex::ExpTape record_tape() {
    ex::ExpTape t;
    const std::uint32_t A[2] = {0, 3}, B[2] = {1, 4}, P[2] = {2, 5};
    for (std::uint32_t i = 0; i < 2; ++i)
        for (std::uint32_t j = 0; j < 2; ++j) t.records.push_back({A[i], A[j], 2, 0, ex::PAIR_LEAF, 0});
    for (std::uint32_t i = 0; i < 2; ++i)
        for (std::uint32_t j = 0; j < 2; ++j) t.records.push_back({B[i], B[j], 3, 0, ex::PAIR_LEAF, 0});
    const int in_order[2] = {0, 1};
    for (std::uint32_t i = 0; i < 2; ++i)
        for (std::uint32_t j = 0; j < 2; ++j)
            t.records.push_back({P[i], P[j], 2, 2, ex::PAIR_PRODUCT, t.pools.put(in_order, 2)});
    t.records.push_back({6, 6, 2, 2, ex::PAIR_SUM, 0});
    t.widest = 2;
    t.most_pairs = 4;
    return t;
}

struct Pair {
    Circuit c0, c1;
    ex::ExpTape tape = record_tape();

    ex::Operands operands() const { return {c0.view(), c1.view()}; }

    // The memo of the recorded pairs: each record's index under its pair.
    core::PairMemo recorded() const {
        core::PairMemo memo;
        const ex::Operands op = operands();
        memo.lay_out(op.g0, op.g1);
        for (std::size_t r = 0; r < tape.records.size(); ++r)
            memo.put(tape.records[r].pP, tape.records[r].pQ, r);
        return memo;
    }

    template <bool Log>
    std::vector<double> forward() {
        std::vector<double> vals(tape.records.size(), -7.0);
        std::vector<std::size_t> child(tape.most_pairs);
        ex::forward<Log>(tape, vals.data(), operands(), recorded(), child.data());
        return vals;
    }

    double brute_force() const {
        double e = 0.0;
        for (int x0 = 0; x0 < 2; ++x0)
            for (int x1 = 0; x1 < 3; ++x1) e += c0.density(x0, x1) * c1.density(x0, x1);
        return e;
    }
};

struct Grads {
    std::vector<double> cat0, cat1, sum0, sum1;
    explicit Grads(const Pair& p)
        : cat0(p.c0.probs.size()), cat1(p.c1.probs.size()), sum0(p.c0.weights.size()), sum1(p.c1.weights.size()) {}
    ex::Gradients view() { return {cat0.data(), cat1.data(), sum0.data(), sum1.data()}; }
};

Grads linear_grads(Pair& p) {
    const std::vector<double> vals = p.forward<false>();
    std::vector<double> adj(vals.size(), 0.0), scratch(2 * p.tape.widest);
    std::vector<std::size_t> child(p.tape.most_pairs);
    adj.back() = 1.0;
    Grads g(p);
    ex::exp_backward(p.tape, vals.data(), adj.data(), p.operands(), p.recorded(), g.view(), scratch.data(),
                     child.data());
    return g;
}

Grads log_grads(Pair& p) {
    const std::vector<double> vals = p.forward<true>();
    std::vector<double> adj(vals.size(), 0.0), zero(vals.size(), core::LOG_ZERO);
    std::vector<std::size_t> child(p.tape.most_pairs);
    adj.back() = 1.0;
    Grads g(p);
    ex::logexp_backward(p.tape, vals.data(), adj.data(), zero.data(), p.operands(), p.recorded(), g.view(),
                        child.data());
    return g;
}

bool close(double got, double want, double rtol) {
    return std::fabs(got - want) <= rtol * std::fmax(1.0, std::fabs(want));
}

Pair dense_pair() {
    Pair p;
    p.c0.weights = {1, 1, 1, 1, 0.35, 0.65};
    p.c0.probs = {0.2, 0.8, 0.5, 0.3, 0.2, 0.7, 0.3, 0.1, 0.1, 0.8};
    p.c1.weights = {1, 1, 1, 1, 0.55, 0.45};
    p.c1.probs = {0.6, 0.4, 0.25, 0.25, 0.5, 0.9, 0.1, 0.3, 0.6, 0.1};
    return p;
}

// A0 of the first circuit lives on state 0, A0 of the second on state 1: their pair is 0, and so
// is the product pair over it, yet the value still depends on both linearly.
Pair disjoint_pair() {
    Pair p = dense_pair();
    p.c0.probs[0] = 1.0;
    p.c0.probs[1] = 0.0;
    p.c1.probs[0] = 0.0;
    p.c1.probs[1] = 1.0;
    return p;
}

void check_forward(Pair p, const char* what) {
    const std::vector<double> lin = p.forward<false>(), lg = p.forward<true>();
    const double want = p.brute_force();
    check(close(lin.back(), want, 1e-14), what, lin.back() - want);
    check(p.tape.solved == p.tape.records.size(), "the forward sweep marks the tape solved");
    for (std::size_t r = 0; r < lin.size(); ++r)
        check(close(lg[r], safe_log(lin[r]), 1e-13), "log forward = log of linear forward", static_cast<double>(r));
}

// d E / d parameter by central differences, the parameter moved alone.
double difference(Pair& p, double& parameter) {
    const double h = 1e-5, kept = parameter;
    parameter = kept + h;
    const double up = p.brute_force();
    parameter = kept - h;
    const double down = p.brute_force();
    parameter = kept;
    return (up - down) / (2.0 * h);
}

void check_against_differences(std::vector<double>& params, const std::vector<double>& grad, Pair& p,
                               const char* what, std::size_t first = 0) {
    for (std::size_t k = first; k < params.size(); ++k) {
        const double want = difference(p, params[k]);
        check(close(grad[k], want, 1e-9), what, grad[k] - want);
    }
}

void check_linear_backward(Pair p) {
    const Grads g = linear_grads(p);
    check_against_differences(p.c0.probs, g.cat0, p, "gradient of a leaf probability of circuit 1");
    check_against_differences(p.c1.probs, g.cat1, p, "gradient of a leaf probability of circuit 2");
    check_against_differences(p.c0.weights, g.sum0, p, "gradient of a sum weight of circuit 1", 4);
    check_against_differences(p.c1.weights, g.sum1, p, "gradient of a sum weight of circuit 2", 4);
    for (std::size_t e = 0; e < 4; ++e)
        check(g.sum0[e] == 0.0 && g.sum1[e] == 0.0, "product edges get no gradient", static_cast<double>(e));
}

// The log sweep's d(log E)/d(parameter) is the linear d E/d(parameter) over E, also through the
// pair of value 0.
void check_log_backward(Pair p, const char* what) {
    const double E = p.forward<false>().back();
    const Grads lin = linear_grads(p), lg = log_grads(p);
    const std::vector<double>* pairs[4][2] = {
        {&lin.cat0, &lg.cat0}, {&lin.cat1, &lg.cat1}, {&lin.sum0, &lg.sum0}, {&lin.sum1, &lg.sum1}};
    for (const auto& pr : pairs)
        for (std::size_t k = 0; k < pr[0]->size(); ++k) {
            const double want = (*pr[0])[k] / E, got = (*pr[1])[k];
            check(close(got, want, 1e-12), what, got - want);
        }
}

}  // namespace

int main() {
    Pair dense = dense_pair(), disjoint = disjoint_pair();
    check(disjoint.forward<false>()[0] == 0.0 && disjoint.forward<true>()[0] == core::LOG_ZERO,
          "the disjoint leaf pair is 0 (LOG_ZERO in log space)");
    check_forward(dense, "E of the root against the sum over x");
    check_forward(disjoint, "E of the root against the sum over x, disjoint leaves");
    check_linear_backward(dense);
    check_linear_backward(disjoint);
    check_log_backward(dense, "log gradient = linear gradient / E");
    check_log_backward(disjoint, "log gradient = linear gradient / E through a pair of value 0");
    return report();
}
