// Kernels of the expected squared distance, free of the interpreter: the per-node forward
// formulas that both paths share, and the two sweeps of the compiled path over plain arrays.
//
// For two draws X, X' of a circuit that take the same branch at every sum node and draw each
// leaf's state independently, each node carries (mu, nu) = (E[d], E[d^2]) of the ground distance
// d(X, X'). A leaf sums over its state pairs, a sum node mixes its children linearly, and a
// product node adds distances over disjoint variables:
//   d = sum_c d_c  =>  E[d] = S,  E[d^2] = S^2 + N - Q,
// with S = sum mu_c, N = sum nu_c, Q = sum mu_c^2 (the children are independent).
//
// The backward steps are not shared: the object-graph path (tnv.cpp) and flat_backward below
// write them each in an order of additions of their own, deliberately: each path keeps the
// rounding of its own results, so their gradients may differ in the last bits.
#pragma once
#include <cstddef>

#include "morvo/core/flat.hpp"

namespace morvo::tnv {

struct Moments {
    double mu = 0.0;  // E[d]
    double nu = 0.0;  // E[d^2]
};

// mu = sum_{s,t} D[s,t] p_s p_t and nu = sum_{s,t} D[s,t]^2 p_s p_t over a K x K row-major D.
inline Moments leaf_moments(size_t K, const double* D, const double* p) noexcept {
    Moments m;
    for (size_t s = 0; s < K; ++s) {
        const double* row = D + s * K;
        for (size_t t = 0; t < K; ++t) {
            const double d = row[t];
            m.mu += d * p[s] * p[t];
            m.nu += d * p[s] * d * p[t];
        }
    }
    return m;
}

// Row j of D against p: s1 = sum_k D[j,k] p_k and s2 = sum_k D[j,k]^2 p_k. Twice these are
// d mu / d p_j and d nu / d p_j when D is symmetric.
struct RowSums {
    double s1 = 0.0;
    double s2 = 0.0;
};
inline RowSums leaf_row_sums(size_t K, const double* D, const double* p, size_t j) noexcept {
    RowSums r;
    const double* row = D + j * K;
    for (size_t k = 0; k < K; ++k) {
        r.s1 += row[k] * p[k];
        r.s2 += row[k] * row[k] * p[k];
    }
    return r;
}

struct ProductMoments {
    double S = 0.0, N = 0.0, Q = 0.0;
    void add(Moments c) noexcept {
        S += c.mu;
        N += c.nu;
        Q += c.mu * c.mu;
    }
    Moments result() const noexcept { return {S, S * S + N - Q}; }
};

using core::FlatCircuit;
using core::KIND_INPUT;
using core::KIND_PRODUCT;

// dist_off[i] is where input node i's K x K block starts in the distance pool; dist_off[n] is
// the pool size. Every input node has a block of its own.
inline void dist_offsets(const FlatCircuit& g, size_t* dist_off) noexcept {
    dist_off[0] = 0;
    for (size_t i = 0; i < g.n_nodes; ++i) {
        const size_t K = g.kind[i] == KIND_INPUT ? static_cast<size_t>(g.num_states[i]) : 0;
        dist_off[i + 1] = dist_off[i] + K * K;
    }
}

// (mu, nu) of every node, in index order. mu and nu need not be initialised.
inline void flat_forward(const FlatCircuit& g, const size_t* dist_off, const double* dist_pool,
                         double* mu, double* nu) noexcept {
    for (size_t i = 0; i < g.n_nodes; ++i) {
        Moments m;
        if (g.kind[i] == KIND_INPUT) {
            m = leaf_moments(g.num_states[i], dist_pool + dist_off[i], g.probs + g.prob_ptr[i]);
        } else if (g.kind[i] == KIND_PRODUCT) {
            ProductMoments pm;
            for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e)
                pm.add({mu[g.children[e]], nu[g.children[e]]});
            m = pm.result();
        } else {
            for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e) {
                m.mu += g.weights[e] * mu[g.children[e]];
                m.nu += g.weights[e] * nu[g.children[e]];
            }
        }
        mu[i] = m.mu;
        nu[i] = m.nu;
    }
}

// Reverse-mode sweep of flat_forward seeded with d nu(root) = 1. Adds the gradient into
// leaf_grad (indexed like probs) and edge_grad (per edge: the sum weights); adj_mu and adj_nu
// are working arrays of n_nodes entries.
inline void flat_backward(const FlatCircuit& g, const size_t* dist_off, const double* dist_pool,
                          const double* mu, const double* nu, double* adj_mu, double* adj_nu,
                          double* leaf_grad, double* edge_grad) noexcept {
    for (size_t i = 0; i < g.n_nodes; ++i) adj_mu[i] = adj_nu[i] = 0.0;
    adj_nu[g.root] = 1.0;
    // Parents have higher indices, so each adjoint is complete when its node comes up.
    for (size_t i = g.n_nodes; i-- > 0;) {
        const double am = adj_mu[i], an = adj_nu[i];
        if (am == 0.0 && an == 0.0) continue;  // a NaN adjoint is not skipped
        if (g.kind[i] == KIND_INPUT) {
            const size_t K = g.num_states[i];
            const double* p = g.probs + g.prob_ptr[i];
            for (size_t j = 0; j < K; ++j) {
                const RowSums r = leaf_row_sums(K, dist_pool + dist_off[i], p, j);
                leaf_grad[g.prob_ptr[i] + j] += 2.0 * an * r.s2 + 2.0 * am * r.s1;
            }
        } else if (g.kind[i] == KIND_PRODUCT) {
            for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e) {
                const int c = g.children[e];
                adj_mu[c] += (2.0 * mu[i] - 2.0 * mu[c]) * an + am;
                adj_nu[c] += an;
            }
        } else {
            for (int e = g.child_ptr[i]; e < g.child_ptr[i + 1]; ++e) {
                const int c = g.children[e];
                edge_grad[e] += an * nu[c] + am * mu[c];
                adj_mu[c] += g.weights[e] * am;
                adj_nu[c] += g.weights[e] * an;
            }
        }
    }
}

}  // namespace morvo::tnv
