// Checks of the expected squared distance's Python-free kernels (tnv_kernels.hpp), built and run
// by tests/test_kernels_native.py: on a tree-shaped flat circuit with random symmetric distances,
// the forward sweep against an enumeration of every shared branch choice and every pair of leaf
// states, and the reverse sweep against central differences (the value is linear in each weight
// and quadratic in each leaf probability, so the differences are exact up to rounding). Prints
// what fails; the exit status is the number of failed checks.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "morvo/queries/tnv_kernels.hpp"

#include "check.hpp"

namespace {

using morvo::core::FlatCircuit;
using morvo::core::KIND_INPUT;
using morvo::core::KIND_PRODUCT;
using morvo::core::KIND_SUM;
namespace tnv = morvo::tnv;

// root = 0.25 * (sum(L0, L1) x sum(L2, L3)) + 0.75 * (L4 x L5); L0, L1, L4 over variable 0 with
// 2 states, L2, L3, L5 over variable 1 with 3 states. Flat order: L0 L1 S0 L2 L3 S1 P0 L4 L5 P1 R.
struct Circuit {
    std::vector<int> kind{KIND_INPUT, KIND_INPUT, KIND_SUM,   KIND_INPUT, KIND_INPUT, KIND_SUM,
                          KIND_PRODUCT, KIND_INPUT, KIND_INPUT, KIND_PRODUCT, KIND_SUM};
    std::vector<int> child_ptr{0, 0, 0, 2, 2, 2, 4, 6, 6, 6, 8, 10};
    std::vector<int> children{0, 1, 3, 4, 2, 5, 7, 8, 6, 9};
    std::vector<double> weights{0.3, 0.7, 0.6, 0.4, 1.0, 1.0, 1.0, 1.0, 0.25, 0.75};
    std::vector<int> var{0, 0, -1, 1, 1, -1, -1, 0, 1, -1, -1};
    std::vector<int> num_states{2, 2, 0, 3, 3, 0, 0, 2, 3, 0, 0};
    std::vector<int> prob_ptr{0, 2, 4, 4, 7, 10, 10, 10, 12, 15, 15, 15};
    std::vector<double> probs{0.2, 0.8, 0.5, 0.5, 0.1, 0.3, 0.6, 0.2, 0.2, 0.6, 0.9, 0.1, 0.3, 0.3, 0.4};
    std::vector<std::size_t> dist_off = std::vector<std::size_t>(12);
    std::vector<double> dist_pool;

    explicit Circuit(std::mt19937_64& rng) {
        tnv::dist_offsets(view(), dist_off.data());
        dist_pool.assign(dist_off.back(), 0.0);
        std::uniform_real_distribution<double> u(0.5, 3.0);
        for (std::size_t i = 0; i < kind.size(); ++i) {
            const std::size_t K = static_cast<std::size_t>(num_states[i]);
            double* D = dist_pool.data() + dist_off[i];
            for (std::size_t s = 0; s < K; ++s)
                for (std::size_t t = s + 1; t < K; ++t) D[s * K + t] = D[t * K + s] = u(rng);
        }
    }

    FlatCircuit view() const {
        return {kind.size(), kind.size() - 1, kind.data(), child_ptr.data(), children.data(), weights.data(),
                nullptr,     var.data(),      num_states.data(), nullptr, prob_ptr.data(), probs.data(),
                nullptr,     nullptr};
    }

    double root_nu() const {
        const FlatCircuit g = view();
        std::vector<double> mu(g.n_nodes), nu(g.n_nodes);
        tnv::flat_forward(g, dist_off.data(), dist_pool.data(), mu.data(), nu.data());
        return nu[g.root];
    }
};

// ---- the reference: every branch choice, then every pair of states of the leaves it reaches ----

struct Tree {
    double weight;
    std::vector<int> leaves;
};

// The sub-circuits two draws that take the same branch at every sum node may run through.
std::vector<Tree> trees(const Circuit& c, int i) {
    if (c.kind[i] == KIND_INPUT) return {{1.0, {i}}};
    std::vector<Tree> out;
    if (c.kind[i] == KIND_SUM) {
        for (int e = c.child_ptr[i]; e < c.child_ptr[i + 1]; ++e)
            for (Tree t : trees(c, c.children[e])) out.push_back({c.weights[e] * t.weight, t.leaves});
        return out;
    }
    out.push_back({1.0, {}});
    for (int e = c.child_ptr[i]; e < c.child_ptr[i + 1]; ++e) {
        std::vector<Tree> grown;
        for (const Tree& a : out)
            for (const Tree& b : trees(c, c.children[e])) {
                Tree t{a.weight * b.weight, a.leaves};
                t.leaves.insert(t.leaves.end(), b.leaves.begin(), b.leaves.end());
                grown.push_back(t);
            }
        out = grown;
    }
    return out;
}

// E[d] and E[d^2] by summing over every state pair of every leaf of every tree.
void enumerate(const Circuit& c, double& mu, double& nu) {
    mu = nu = 0.0;
    for (const Tree& t : trees(c, static_cast<int>(c.kind.size()) - 1)) {
        std::vector<int> s(t.leaves.size(), 0), u(t.leaves.size(), 0);  // the two draws' states
        for (;;) {
            double p = t.weight, d = 0.0;
            for (std::size_t k = 0; k < t.leaves.size(); ++k) {
                const int leaf = t.leaves[k], K = c.num_states[leaf];
                const double* probs = c.probs.data() + c.prob_ptr[leaf];
                p *= probs[s[k]] * probs[u[k]];
                d += c.dist_pool[c.dist_off[leaf] + static_cast<std::size_t>(s[k] * K + u[k])];
            }
            mu += p * d;
            nu += p * d * d;
            std::size_t k = 0;  // the next pair of states, the first leaf's fastest
            for (; k < t.leaves.size(); ++k) {
                const int K = c.num_states[t.leaves[k]];
                if (++u[k] < K) break;
                u[k] = 0;
                if (++s[k] < K) break;
                s[k] = 0;
            }
            if (k == t.leaves.size()) break;
        }
    }
}

bool close(double got, double want, double rtol) {
    return std::fabs(got - want) <= rtol * std::fmax(1.0, std::fabs(want));
}

void check_offsets(const Circuit& c) {
    for (std::size_t i = 0; i < c.kind.size(); ++i) {
        const std::size_t K = c.kind[i] == KIND_INPUT ? static_cast<std::size_t>(c.num_states[i]) : 0;
        check(c.dist_off[i + 1] - c.dist_off[i] == K * K, "a node's distance block is K x K (none off leaves)",
              static_cast<double>(i));
    }
    check(c.dist_off[0] == 0, "the pool starts at 0");
}

void check_forward(const Circuit& c) {
    const FlatCircuit g = c.view();
    std::vector<double> mu(g.n_nodes, -1.0), nu(g.n_nodes, -1.0);
    tnv::flat_forward(g, c.dist_off.data(), c.dist_pool.data(), mu.data(), nu.data());
    double want_mu, want_nu;
    enumerate(c, want_mu, want_nu);
    check(close(mu[g.root], want_mu, 1e-13), "E[d] of the root", mu[g.root] - want_mu);
    check(close(nu[g.root], want_nu, 1e-13), "E[d^2] of the root", nu[g.root] - want_nu);
    // A leaf's moments are its own: the double sum over its state pairs.
    const tnv::Moments leaf = tnv::leaf_moments(3, c.dist_pool.data() + c.dist_off[3], c.probs.data() + 4);
    check(leaf.mu == mu[3] && leaf.nu == nu[3], "leaf moments in the sweep and alone");
}

// d nu(root) by central differences, each parameter moved alone.
double difference(Circuit& c, double& parameter) {
    const double h = 1e-4, kept = parameter;
    parameter = kept + h;
    const double up = c.root_nu();
    parameter = kept - h;
    const double down = c.root_nu();
    parameter = kept;
    return (up - down) / (2.0 * h);
}

void check_backward(Circuit& c) {
    const FlatCircuit g = c.view();
    std::vector<double> mu(g.n_nodes), nu(g.n_nodes), adj_mu(g.n_nodes, 7.0), adj_nu(g.n_nodes, 7.0);
    std::vector<double> leaf_grad(c.probs.size(), 0.0), edge_grad(c.weights.size(), 0.0);
    tnv::flat_forward(g, c.dist_off.data(), c.dist_pool.data(), mu.data(), nu.data());
    tnv::flat_backward(g, c.dist_off.data(), c.dist_pool.data(), mu.data(), nu.data(), adj_mu.data(),
                       adj_nu.data(), leaf_grad.data(), edge_grad.data());
    check(adj_nu[g.root] == 1.0 && adj_mu[g.root] == 0.0, "the sweep seeds d nu(root) = 1 itself");
    for (std::size_t e = 0; e < c.weights.size(); ++e) {
        const int parent = static_cast<int>(std::upper_bound(c.child_ptr.begin(), c.child_ptr.end(),
                                                             static_cast<int>(e)) - c.child_ptr.begin()) - 1;
        const double want = c.kind[parent] == KIND_SUM ? difference(c, c.weights[e]) : 0.0;
        check(close(edge_grad[e], want, 1e-8), "gradient of a sum weight (0 under products)", edge_grad[e] - want);
    }
    for (std::size_t k = 0; k < c.probs.size(); ++k) {
        const double want = difference(c, c.probs[k]);
        check(close(leaf_grad[k], want, 1e-8), "gradient of a leaf probability", leaf_grad[k] - want);
    }
    // The gradients add to what the buffers held.
    std::vector<double> again = leaf_grad;
    tnv::flat_backward(g, c.dist_off.data(), c.dist_pool.data(), mu.data(), nu.data(), adj_mu.data(),
                       adj_nu.data(), again.data(), edge_grad.data());
    for (std::size_t k = 0; k < again.size(); ++k)
        check(again[k] == 2.0 * leaf_grad[k], "a second sweep adds the same gradient", again[k]);
}

// A product of one child passes the child's moments through; a product's second moment is the
// square of the sum plus the children's spread.
void check_product_moments() {
    tnv::ProductMoments one;
    one.add({2.0, 5.0});
    const tnv::Moments m1 = one.result();
    check(m1.mu == 2.0 && m1.nu == 5.0, "a single factor passes through");
    tnv::ProductMoments two;
    two.add({1.0, 3.0});
    two.add({2.0, 7.0});
    const tnv::Moments m2 = two.result();  // E[(a + b)^2] = E[a^2] + 2 E[a] E[b] + E[b^2]
    check(m2.mu == 3.0 && m2.nu == 3.0 + 2.0 * 1.0 * 2.0 + 7.0, "independent factors", m2.nu);
}

}  // namespace

int main() {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 5; ++round) {
        Circuit c(rng);
        check_offsets(c);
        check_forward(c);
        check_backward(c);
    }
    check_product_moments();
    return report();
}
