// Checks of the cross term's Python-free kernels (xotd_kernels.hpp), built and run by
// tests/test_kernels_native.py: distance-table offsets (empty blocks, the 2**31 limit), the
// expected-distance passes on a hand-made flat circuit with an edgeless sum node, a leaf without
// states and a kind code outside 0 and 2, and the reverse sweep's rules (zero and NaN adjoints,
// missing child pairs, an unknown record kind taken as sum-against-product) without a single
// allocation. Prints what fails; the exit status is the number of failed checks.
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "morvo/queries/xotd/xotd_kernels.hpp"

#include "check.hpp"

namespace {

using namespace morvo;
using namespace morvo::xotd;

bool near(double a, double b) { return std::fabs(a - b) <= 1e-15; }

// A record's array, appended to its pool.
Span ints(RecordPools& p, std::vector<int> v) { return p.add(v); }
Span reals(RecordPools& p, std::vector<double> v) { return p.add(v); }
Span sizes(RecordPools& p, std::vector<std::size_t> v) { return p.add(v); }

// 0: leaf, 2 states; 1: leaf, no states; 2: sum without edges; 3: kind 7 over node 0;
// 4: sum over nodes 0 and 3 with weights 0.4 and 0.6.
struct Circuit {
    std::vector<int> kind{2, 2, 0, 7, 0}, child_ptr{0, 0, 0, 0, 1, 3}, children{0, 0, 3};
    std::vector<double> weights{0.0, 0.4, 0.6};
    std::vector<int> var{0, 1, 0, 0, 0}, num_states{2, 0, 0, 0, 0}, prob_ptr{0, 2, 2, 2, 2, 2};
    std::vector<double> probs{0.3, 0.7};
    core::FlatCircuit view() const {
        return {5,       4,       kind.data(), child_ptr.data(), children.data(), weights.data(),
                nullptr, var.data(), num_states.data(), nullptr, prob_ptr.data(), probs.data(),
                nullptr, nullptr};
    }
};

void check_tables_and_expected_distances() {
    const Circuit c;
    const core::FlatCircuit g = c.view();
    std::vector<int> off;
    check(dist_offsets(g, off) && off == std::vector<int>{0, 4, 4, 4, 4, 4}, "offsets");
    const std::vector<double> dist{0.0, 1.0, 1.0, 0.0};
    std::vector<double> ed(5, -1.0);
    _flat_ed_forward(g, off.data(), dist.data(), ed.data());
    check(near(ed[0], 0.42) && ed[1] == 0.0 && ed[2] == 0.0, "leaf and empty expected distances");
    check(near(ed[3], 0.42) && near(ed[4], 0.42), "kind 7 sums like a product", ed[3]);

    std::vector<double> ed_bar{0, 0, 0, 0, 1.0}, leaf(2), edge(3);
    _flat_ed_backward(g, off.data(), dist.data(), ed.data(), ed_bar.data(), leaf.data(), edge.data());
    check(near(edge[1], 0.42) && near(edge[2], 0.42) && edge[0] == 0.0, "edge gradients");
    check(near(ed_bar[3], 0.6) && near(ed_bar[0], 1.0), "adjoints through kind 7", ed_bar[0]);
    check(near(leaf[0], 1.4) && near(leaf[1], 0.6), "leaf gradient from its row", leaf[0]);

    std::vector<double> zero_bar{0, 0, 0, 0, -0.0}, leaf0(2), edge0(3);
    _flat_ed_backward(g, off.data(), dist.data(), ed.data(), zero_bar.data(), leaf0.data(), edge0.data());
    check(leaf0 == std::vector<double>(2) && edge0 == std::vector<double>(3), "zero adjoint passes nothing");

    Circuit big;
    big.num_states = {46341, 0, 0, 0, 0};  // 46341**2 >= 2**31
    std::vector<int> untouched{7};
    check(!dist_offsets(big.view(), untouched) && untouched == std::vector<int>{7}, "2**31 limit");
    big.num_states = {46340, 0, 0, 0, 0};
    check(dist_offsets(big.view(), untouched) && untouched[5] == 46340 * 46340, "just below the limit");
}

// A stand-in for the northwest derivative: each plan entry's weight goes to its two states.
void marginals(const std::vector<int>& rows, const std::vector<int>& cols, const std::vector<int>&,
               const std::vector<double>& g, std::size_t n, std::size_t m, std::vector<double>& gp,
               std::vector<double>& gq) {
    gp.assign(n, 0.0);
    gq.assign(m, 0.0);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        gp[rows[k]] += g[k];
        gq[cols[k]] += g[k];
    }
}

void check_sweep() {
    const std::size_t none = std::numeric_limits<std::size_t>::max();
    std::vector<XOTDRecord> recs(5);
    RecordPools pools;
    // 0: leaf pair (side-1 leaf node 0 as Q), one plan entry of mass 0.5 at states (1, 1).
    recs[0].kind = REC_LEAF;
    recs[0].side_P = 0, recs[0].side_Q = 1, recs[0].n = 2, recs[0].m = 2;
    recs[0].rows = ints(pools, {1}), recs[0].cols = ints(pools, {1});
    recs[0].modes = ints(pools, {0}), recs[0].vals = reals(pools, {0.5});
    // 1: sum node 4 of side 1 against a side-0 node: unknown kind 9 = sum-against-product.
    recs[1].kind = 9;
    recs[1].side_P = 1, recs[1].idx_P = 4, recs[1].n = 2, recs[1].max_winner = 0;
    recs[1].theta = reals(pools, {0.25, 0.75}), recs[1].V = reals(pools, {2.0, 3.0});
    recs[1].child_idx = sizes(pools, {0, none});
    // 2: a record whose adjoint stays 0.0; 3: one with -0.0; 4: the root, a sum-sum pair.
    recs[2].kind = REC_SUM_OTHER, recs[2].side_P = 1, recs[2].idx_P = 4, recs[2].n = 2;
    recs[2].theta = reals(pools, {1, 1}), recs[2].V = reals(pools, {1, 1});
    recs[2].child_idx = sizes(pools, {0, 1});
    recs[3] = recs[2];
    recs[4].kind = REC_SUM_SUM, recs[4].side_P = 0, recs[4].side_Q = 1, recs[4].idx_Q = 4;
    recs[4].n = 1, recs[4].m = 2, recs[4].w = reals(pools, {0.5, 0.5});
    recs[4].pi = reals(pools, {9.0}), recs[4].rho = reals(pools, {1.0, 2.0});
    recs[4].child_idx = sizes(pools, {1, 1});

    const Circuit c;
    const std::vector<int> off1{0, 4, 4, 4, 4, 4}, off0{0, 4};
    const std::vector<double> dist1{0.0, 1.0, 1.0, 3.0}, dist0{0.0, 1.0, 1.0, 2.0};
    std::vector<double> adj{0.0, 0.0, 0.0, -0.0, 1.0}, leaf(2), edge(3), ed_bar(5);
    TapeScratch s;
    size_tape_scratch(recs.data(), recs.size(), s);
    const double* g_before = s.g.data();
    const double* gp_before = s.grad_p.data();
    const SweepTarget T{adj.data(), adj.size(), c.prob_ptr.data(), c.child_ptr.data(),
                        leaf.data(), edge.data(), ed_bar.data()};
    const DistTables dt{{off0.data(), off1.data()}, {dist0.data(), dist1.data()}};
    _xotd_tape_backward(recs.data(), pools, T, dt, s, marginals);

    // Root: both children's pair adjoint to record 1 (0.5 + 0.5), -rho to node 4's edges.
    check(adj[1] == 1.0 && adj[2] == 0.0, "sum-sum pair adjoints", adj[1]);
    // Record 1 (adj 1.0): theta to record 0 (the other child has no record), V to the edges.
    check(adj[0] == 0.25, "sum branch pair adjoint", adj[0]);
    check(edge[1] == -1.0 + 2.0 && edge[2] == -2.0 + 3.0, "edge gradients", edge[1]);
    // Record 0 (adj 0.25): g = 2 * 0.25 * 0.5 * D_P[1,1] * D_Q[1,1] = 2 * 0.25 * 0.5 * 2 * 3 = 1.5.
    check(leaf[0] == 0.0 && leaf[1] == 1.5, "leaf rule", leaf[1]);
    check(ed_bar == std::vector<double>(5), "no expected-distance adjoints");
    check(s.g.data() == g_before && s.grad_p.data() == gp_before, "sweep allocated scratch");

    // A NaN adjoint is applied and spreads.
    std::vector<double> nan_adj{0.0, 0.0, 0.0, 0.0, std::nan("")}, leaf2(2), edge2(3), bar2(5);
    const SweepTarget T2{nan_adj.data(), nan_adj.size(), c.prob_ptr.data(), c.child_ptr.data(),
                         leaf2.data(), edge2.data(), bar2.data()};
    _xotd_tape_backward(recs.data(), pools, T2, dt, s, marginals);
    check(std::isnan(nan_adj[1]) && std::isnan(edge2[1]) && std::isnan(leaf2[1]), "NaN spreads");
}

// Product rules: an unmatched product pair and a product against another node with d_other 0.
void check_product_rules() {
    std::vector<XOTDRecord> recs(2);
    RecordPools pools;
    recs[0].kind = REC_PROD_PROD, recs[0].side_P = 1, recs[0].side_Q = 0, recs[0].n = 2, recs[0].m = 1;
    recs[0].d_p = reals(pools, {1.0, 2.0}), recs[0].d_q = reals(pools, {4.0});
    recs[0].p_children = ints(pools, {0, 2}), recs[0].q_children = ints(pools, {0});
    recs[0].child_idx = sizes(pools, {1, 1});
    recs[1].kind = REC_PROD_OTHER, recs[1].side_P = 1, recs[1].side_Q = 1, recs[1].n = 2;
    recs[1].idx_Q = 3, recs[1].d_p = reals(pools, {1.0, 5.0}), recs[1].best_idx = 0;
    recs[1].d_other = 0.0, recs[1].child_idx = sizes(pools, {0, 0});
    recs[1].p_children = ints(pools, {1, 2});
    const Circuit c;
    std::vector<double> adj{0.0, 2.0}, leaf(2), edge(3), ed_bar(5);
    TapeScratch s;
    size_tape_scratch(recs.data(), recs.size(), s);
    const SweepTarget T{adj.data(), 2, c.prob_ptr.data(), c.child_ptr.data(), leaf.data(), edge.data(),
                        ed_bar.data()};
    const std::vector<int> off{0, 0, 0, 0, 0, 0};
    const DistTables dt{{off.data(), off.data()}, {nullptr, nullptr}};
    _xotd_tape_backward(recs.data(), pools, T, dt, s, marginals);
    // Record 1 (adj 2): chosen child's pair gets 2, other children nothing (d_other 0), the other
    // node S * adj = 5 * 2. Record 0 (adj 2), nothing matched: S_Q * adj to each child of P.
    check(adj[0] == 2.0 && ed_bar[3] == 10.0 && ed_bar[1] == 0.0, "product against other");
    check(ed_bar[0] == 8.0 && ed_bar[2] == 8.0, "unmatched product pair", ed_bar[0]);
}

}  // namespace

int main() {
    check_tables_and_expected_distances();
    check_sweep();
    check_product_rules();
    return report();
}
