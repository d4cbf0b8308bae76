// Checks of the transport objective's Python-free sweeps (otd_kernels.hpp), built and run by
// tests/test_kernels_native.py, with the solvers bound to the plain kernels: a leaf pair's value
// against a northwest plan worked out by hand, a sum pair's value against the cheaper vertex of
// its 2 x 2 transport polytope, and the reverse sweep's gradients of the second circuit against
// finite differences along mass-preserving moves, where every plan is non-degenerate. Prints
// what fails; the exit status is the number of failed checks. Also the bound of the object
// graph's tape over all pairs of like nodes against the pairs' bytes one by one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "morvo/queries/otd_kernels.hpp"
#include "morvo/solvers/northwest_kernels.hpp"
#include "morvo/solvers/transport_kernels.hpp"

#include "check.hpp"

namespace {

using namespace morvo;
using Reals = std::vector<double>;
using Ints = std::vector<int>;

std::size_t plan(const Reals& p, const Reals& q, std::size_t n, std::size_t m, Ints& rows, Ints& cols, Reals& vals,
                 Ints& modes) {
    for (auto* v : {&rows, &cols, &modes}) v->resize(n + m);
    vals.resize(n + m);
    const std::size_t K =
        northwest::nw_plan_into(p.data(), n, q.data(), m, rows.data(), cols.data(), vals.data(), modes.data());
    for (auto* v : {&rows, &cols, &modes}) v->resize(K);
    vals.resize(K);
    return K;
}
void marginals(const Ints& rows, const Ints& cols, const Ints& modes, const Reals& g, std::size_t n, std::size_t m,
               Reals& gp, Reals& gq) {
    gp.resize(n);
    gq.resize(m);
    northwest::nw_backward_into(rows.data(), cols.data(), modes.data(), g.data(), rows.size(), gp.data(), n,
                                gq.data(), m);
}
int transport(const Reals& C, const Reals& a, const Reals& b, std::size_t n, std::size_t m, Reals& P, Reals& u,
              Reals& v) {
    P.resize(n * m);
    u.resize(n);
    v.resize(m);
    const transport::Status st = transport::transport_solve(C.data(), a.data(), b.data(), n, m, P.data(), u.data(),
                                                            v.data());
    return st.fault == transport::Fault::none ? 0 : -1;
}
const otd::Solvers solvers{plan, marginals, transport};

// Each circuit: two leaves of one variable (flat 0 and 1) under a sum node (flat 2); or one leaf.
struct Circuit {
    std::vector<int> prob_ptr, child_ptr{0, 0, 0, 2};
    Reals probs, weights;
    std::vector<int> kind{core::KIND_INPUT, core::KIND_INPUT, core::KIND_SUM}, children{0, 1}, var{0, 0, -1};

    core::FlatCircuit view() const {
        const std::size_t n = prob_ptr.size() - 1;
        return {n,       n - 1,   kind.data(),     child_ptr.data(), children.data(), weights.data(), nullptr,
                var.data(), nullptr, nullptr, prob_ptr.data(), probs.data(),  nullptr,         nullptr};
    }
};

otd::Circuits inputs(const Circuit& c0, const Circuit& c1) { return {c0.view(), c1.view()}; }

// The memo of a tape's recorded pairs: each record's index under its pair.
core::PairMemo recorded(const otd::OTDTape& t, const otd::Circuits& in) {
    core::PairMemo memo;
    memo.lay_out(in.g0, in.g1);
    for (std::size_t r = 0; r < t.records.size(); ++r) memo.put(t.records[r].p0, t.records[r].pQ, r);
    return memo;
}

otd::OTDRecord leaf_record(otd::OTDTape& t, std::uint32_t p0, std::uint32_t pQ, std::uint32_t n, std::uint32_t m,
                           const Reals& costs) {
    return {otd::PAIR_LEAF, p0, pQ, n, m, 0, t.pools.put(costs.data(), costs.size()), 0};
}

bool close(double got, double want, double tol) { return std::fabs(got - want) <= tol; }

// p = (0.5, 0.3, 0.2) onto q = (0.1, 0.6, 0.3): the plan moves 0.1 (0,0), 0.4 (0,1), 0.2 (1,1),
// 0.1 (1,2), 0.2 (2,2). The costs are asymmetric, so reading them transposed shows.
void check_leaf_pair() {
    Circuit c0{{0, 3}, {0, 0}, {0.5, 0.3, 0.2}, {}}, c1{{0, 3}, {0, 0}, {0.1, 0.6, 0.3}, {}};
    const Reals d{0.0, 1.0, 4.0, 2.0, 0.5, 3.0, 5.0, 6.0, 0.25};
    otd::OTDTape t;
    t.records.push_back(leaf_record(t, 0, 0, 3, 3, d));
    double val = -1.0;
    const otd::Circuits in = inputs(c0, c1);
    const std::size_t done = otd::otd_forward_core(solvers, t, &val, 1, in, recorded(t, in));
    const double want = 0.1 * 0.0 + 0.4 * 1.0 + 0.2 * 0.5 + 0.1 * 3.0 + 0.2 * 0.25;
    check(done == 1 && t.solved == 1, "the leaf pair is solved");
    check(close(val, want, 1e-15), "leaf pair = cost of the northwest plan", val - want);
}

// Leaf pairs (Li, Mj) at 2i + j, each with its own 2 x 2 costs; the sum pair at 4.
struct Pair {
    Circuit c0{{0, 2, 4, 4}, {0, 0, 0, 2}, {0.3, 0.7, 0.6, 0.4}, {0.3, 0.7}};
    Circuit c1{{0, 2, 4, 4}, {0, 0, 0, 2}, {0.45, 0.55, 0.8, 0.2}, {0.6, 0.4}};
    otd::OTDTape tape;

    Pair() {
        const double scale[4] = {1.0, 3.0, 2.0, 5.0};
        for (std::uint32_t k = 0; k < 4; ++k)
            tape.records.push_back(
                leaf_record(tape, k / 2, k % 2, 2, 2, {0.0, scale[k], 2.0 * scale[k], 0.5 * scale[k]}));
        otd::OTDRecord root{otd::PAIR_SUM, 2, 2, 2, 2, 0, tape.pools.grow<int>(3), tape.pools.grow<double>(2 + 3)};
        tape.records.push_back(root);
        tape.most_pairs = 4;
    }

    Reals forward() {
        Reals vals(tape.records.size(), -1.0);
        const otd::Circuits in = inputs(c0, c1);
        const std::size_t done = otd::otd_forward_core(solvers, tape, vals.data(), vals.size(), in, recorded(tape, in));
        check(done == vals.size(), "every record solved");
        return vals;
    }
};

// The 2 x 2 plans between a and b are [[x, a0 - x], [b0 - x, a1 - b0 + x]] for x between
// max(0, a0 - b1) and min(a0, b0); the cost is linear in x, so one end is optimal.
double polytope_minimum(const Reals& V, const Reals& a, const Reals& b) {
    const auto cost = [&](double x) {
        return x * V[0] + (a[0] - x) * V[1] + (b[0] - x) * V[2] + (a[1] - b[0] + x) * V[3];
    };
    return std::fmin(cost(std::fmax(0.0, a[0] - b[1])), cost(std::fmin(a[0], b[0])));
}

void check_sum_pair() {
    Pair p;
    const Reals vals = p.forward();
    const Reals V(vals.begin(), vals.begin() + 4);
    const double want = polytope_minimum(V, p.c0.weights, p.c1.weights);
    check(close(vals[4], want, 1e-14), "sum pair = optimal transport between the weights", vals[4] - want);
    Reals w(4);
    p.tape.plan(p.tape.records[4], w.data());
    check(close(w[0] + w[1], 0.3, 1e-15) && close(w[0] + w[2], 0.6, 1e-15), "the kept plan has the marginals");
}

// value(x + h dir) - value(x - h dir) over 2h, for a move of one mass onto its neighbour.
double move_difference(Pair& p, Reals& masses, std::size_t from) {
    const double h = 1e-6, a = masses[from], b = masses[from + 1];
    masses[from] = a + h;
    masses[from + 1] = b - h;
    const double up = p.forward().back();
    masses[from] = a - h;
    masses[from + 1] = b + h;
    const double down = p.forward().back();
    masses[from] = a;
    masses[from + 1] = b;
    return (up - down) / (2.0 * h);
}

void check_backward() {
    Pair p;
    const Reals vals = p.forward();
    Reals adj(vals.size(), 0.0), cat1(p.c1.probs.size(), 0.0), sum1(p.c1.weights.size(), 0.0);
    adj.back() = 1.0;
    const otd::Circuits in = inputs(p.c0, p.c1);
    const bool ok = otd::otd_backward_core(solvers, p.tape, adj.data(), adj.size(), in, recorded(p.tape, in),
                                           cat1.data(), sum1.data());
    check(ok, "the reverse sweep succeeds");
    Reals w(4);
    p.tape.plan(p.tape.records[4], w.data());
    for (std::size_t k = 0; k < 4; ++k) check(adj[k] == w[k], "a child pair's adjoint is its plan mass", adj[k]);
    const double dw = move_difference(p, p.c1.weights, 0);
    check(close(sum1[0] - sum1[1], dw, 1e-8), "column duals against a move of sum weight", sum1[0] - sum1[1] - dw);
    for (std::size_t leaf = 0; leaf < 2; ++leaf) {
        const std::size_t s = 2 * leaf;
        const double dq = move_difference(p, p.c1.probs, s);
        check(close(cat1[s] - cat1[s + 1], dq, 1e-8), "leaf marginals against a move of probability",
              cat1[s] - cat1[s + 1] - dq);
    }
}

// Nodes of one side: kind, size (children or states) and, for a leaf, its variable.
struct SideNode {
    int kind;
    std::size_t size;
    int var;
};

// The bound over all pairs of like nodes against the bytes of every such pair recorded one by
// one, the costs once per pair of variables and shapes.
void check_all_pairs_bound() {
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        std::vector<SideNode> sides[2];
        otd::SideSizes sizes[2];
        for (int s = 0; s < 2; ++s) {
            std::set<std::pair<int, std::size_t>> shapes;
            for (int i = 0, count = 1 + static_cast<int>(rng() % 12); i < count; ++i) {
                const SideNode node{static_cast<int>(rng() % 3), 1 + rng() % 6, static_cast<int>(rng() % 3)};
                sides[s].push_back(node);
                sizes[s].add(node.kind, static_cast<double>(node.size));
                if (node.kind == core::KIND_INPUT && shapes.emplace(node.var, node.size).second)
                    sizes[s].distinct_states += static_cast<double>(node.size);
            }
        }
        otd::TapeBytes each;
        std::set<std::tuple<int, int, std::size_t, std::size_t>> costs;
        for (const SideNode& a : sides[0])
            for (const SideNode& b : sides[1]) {
                if (a.kind != b.kind) continue;
                each.pair(a.kind, static_cast<double>(a.size), static_cast<double>(b.size));
                if (a.kind == core::KIND_INPUT && costs.emplace(a.var, b.var, a.size, b.size).second)
                    each.costs(static_cast<double>(a.size), static_cast<double>(b.size));
            }
        const double bound = otd::all_pairs_bytes(sizes[0], sizes[1]);
        check(close(bound, each.total(), 1e-12 * bound), "the bound over all pairs = their bytes one by one",
              bound - each.total());
    }
}

}  // namespace

int main() {
    check_leaf_pair();
    check_sum_pair();
    check_backward();
    check_all_pairs_bound();
    return report();
}
