// Checks of the cross term's Python-free kernels (xotd_kernels.hpp), built and run by
// tests/test_kernels_native.py: the pair count of a recursion, the distance tables' sizes (the
// 2**31 limit, one block per variable and state count), the expected-distance passes on a
// hand-made flat circuit with an edgeless sum node, a leaf without states and a kind code outside
// 0 and 2, and the reverse sweep's rules (zero and NaN adjoints, missing child pairs, an unknown
// record kind taken as sum-against-product) without a single allocation, with leaf plans made
// again by the northwest solver; and the cgroup memory limit the tape budget reads, from groups
// written to a temporary directory; the value road's memo of pair values, dense and as a map.
// Prints what fails; the exit status is the number of failed checks.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "morvo/queries/xotd/xotd_kernels.hpp"

#include "check.hpp"

namespace {

using namespace morvo;
using namespace morvo::xotd;

bool near(double a, double b) { return std::fabs(a - b) <= 1e-15; }

// Arrays appended one after the other to their pool; the offset of the first.
template <class T>
std::size_t put(XOTDTape& t, std::initializer_list<std::vector<T>> arrays) {
    const std::size_t off = t.pools.pool<T>().size();
    for (const std::vector<T>& a : arrays) t.pools.put(a.data(), a.size());
    return off;
}
using Ints = std::vector<int>;
using Reals = std::vector<double>;
using Sizes = std::vector<std::size_t>;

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
    const std::vector<int> off(5, 0);  // the leaf's block first; the others have none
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
    check(!dist_fits(big.view()), "2**31 limit");
    big.num_states = {46340, 0, 0, 0, 0};
    check(dist_fits(big.view()), "just below the limit");
}

void check_distinct_blocks() {
    Circuit c;  // leaves of variable 0 at 0 and 3, of variable 1 at 1 (no states)
    c.kind = {2, 2, 0, 2, 0};
    c.num_states = {2, 0, 0, 2, 0};
    check(distinct_dist_entries(c.view()) == 4.0, "two leaves of one variable and size: one block");
    c.var[3] = 5;
    check(distinct_dist_entries(c.view()) == 8.0, "another variable: another block");
    c.var[3] = 0;
    c.num_states[3] = 3;
    check(distinct_dist_entries(c.view()) == 13.0, "another size: another block");
}

// Stand-ins for the northwest solvers: the plan of one entry of mass 0.5 at states (1, 1); each
// plan entry's weight goes to its two states.
std::size_t plan_one(const std::vector<double>&, const std::vector<double>&, std::size_t, std::size_t,
                     std::vector<int>& rows, std::vector<int>& cols, std::vector<double>& vals,
                     std::vector<int>& modes) {
    rows.assign(1, 1);
    cols.assign(1, 1);
    vals.assign(1, 0.5);
    modes.assign(1, 0);
    return 1;
}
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
const LeafSolvers solvers{plan_one, marginals};

XOTDRecord record(int kind, int side_P, int side_Q, int idx_P, int idx_Q, std::uint32_t n, std::uint32_t m) {
    XOTDRecord r{};
    r.kind = static_cast<std::uint8_t>(kind);
    r.side_P = static_cast<std::uint8_t>(side_P);
    r.side_Q = static_cast<std::uint8_t>(side_Q);
    r.idx_P = idx_P;
    r.idx_Q = idx_Q;
    r.n = n;
    r.m = m;
    return r;
}

void check_sweep() {
    const std::size_t none = std::numeric_limits<std::size_t>::max();
    XOTDTape t;
    // 0: leaf pair (side-1 leaf node 0 as Q), its plan one entry of mass 0.5 at states (1, 1).
    t.records.push_back(record(PAIR_LEAF, 0, 1, 0, 0, 2, 2));
    // 1: sum node 4 of side 1 against a side-0 node: unknown kind 9 = sum-against-product.
    XOTDRecord r = record(9, 1, 0, 4, 0, 2, 1);
    r.reals = put<double>(t, {{0.25, 0.75}, {2.0, 3.0}});
    r.sizes = put<std::size_t>(t, {{0, none}});
    t.records.push_back(r);
    // 2: a record whose adjoint stays 0.0; 3: one with -0.0; 4: the root, a sum-sum pair.
    r = record(PAIR_SUM_OTHER, 1, 0, 4, 0, 2, 0);
    r.reals = put<double>(t, {{1, 1}, {1, 1}});
    r.sizes = put<std::size_t>(t, {{0, 1}});
    t.records.push_back(r);
    t.records.push_back(r);
    r = record(PAIR_SUM, 0, 1, 0, 4, 1, 2);
    r.reals = put<double>(t, {{9.0}, {1.0, 2.0}, {0.5, 0.5}});  // pi, rho, the plan's nonzeros
    r.nonzeros = 2;
    r.sizes = put<std::size_t>(t, {{1, 1}});
    t.records.push_back(r);

    const Circuit c;
    const std::vector<int> off1{0, 4, 4, 4, 4, 4}, off0{0, 4}, prob_ptr0{0, 2};
    const std::vector<double> dist1{0.0, 1.0, 1.0, 3.0}, dist0{0.0, 1.0, 1.0, 2.0}, probs0{0.5, 0.5};
    const SideTables st{{off0.data(), off1.data()},
                        {dist0.data(), dist1.data()},
                        {prob_ptr0.data(), c.prob_ptr.data()},
                        {probs0.data(), c.probs.data()}};
    std::vector<double> adj{0.0, 0.0, 0.0, -0.0, 1.0}, leaf(2), edge(3), ed_bar(5);
    TapeScratch s;
    size_tape_scratch(t, t.records.size(), s);
    const double* g_before = s.g.data();
    const double* gp_before = s.grad_p.data();
    const int* rows_before = s.rows.data();
    const SweepTarget T{adj.data(), adj.size(), c.prob_ptr.data(), c.child_ptr.data(),
                        leaf.data(), edge.data(), ed_bar.data()};
    _xotd_tape_backward(t, T, st, s, solvers);

    // Root: both children's pair adjoint to record 1 (0.5 + 0.5), -rho to node 4's edges.
    check(adj[1] == 1.0 && adj[2] == 0.0, "sum-sum pair adjoints", adj[1]);
    // Record 1 (adj 1.0): theta to record 0 (the other child has no record), V to the edges.
    check(adj[0] == 0.25, "sum branch pair adjoint", adj[0]);
    check(edge[1] == -1.0 + 2.0 && edge[2] == -2.0 + 3.0, "edge gradients", edge[1]);
    // Record 0 (adj 0.25): g = 2 * 0.25 * 0.5 * D_P[1,1] * D_Q[1,1] = 2 * 0.25 * 0.5 * 2 * 3 = 1.5.
    check(leaf[0] == 0.0 && leaf[1] == 1.5, "leaf rule", leaf[1]);
    check(ed_bar == std::vector<double>(5), "no expected-distance adjoints");
    check(s.g.data() == g_before && s.grad_p.data() == gp_before && s.rows.data() == rows_before,
          "sweep allocated scratch");

    // A NaN adjoint is applied and spreads.
    std::vector<double> nan_adj{0.0, 0.0, 0.0, 0.0, std::nan("")}, leaf2(2), edge2(3), bar2(5);
    const SweepTarget T2{nan_adj.data(), nan_adj.size(), c.prob_ptr.data(), c.child_ptr.data(),
                         leaf2.data(), edge2.data(), bar2.data()};
    _xotd_tape_backward(t, T2, st, s, solvers);
    check(std::isnan(nan_adj[1]) && std::isnan(edge2[1]) && std::isnan(leaf2[1]), "NaN spreads");
}

// Product rules: a product pair with an unmatched child and a product against another node
// with d_other 0.
void check_product_rules() {
    XOTDTape t;
    XOTDRecord r = record(PAIR_PRODUCT, 1, 0, 0, 0, 2, 1);
    r.reals = put<double>(t, {{1.0, 2.0}, {4.0}});
    r.ints = put<int>(t, {{1}, {0}, {0, 2}, {0}});  // child 1 of P matched with child 0 of Q
    r.sizes = put<std::size_t>(t, {{1}});
    t.records.push_back(r);
    r = record(PAIR_PROD_OTHER, 1, 1, 0, 3, 2, 0);
    r.best_idx = 0;
    r.reals = put<double>(t, {{0.0}, {1.0, 5.0}});  // d_other, then d_p
    r.ints = put<int>(t, {{1, 2}});
    r.sizes = put<std::size_t>(t, {{0}});
    t.records.push_back(r);
    const Circuit c;
    std::vector<double> adj{0.0, 2.0}, leaf(2), edge(3), ed_bar(5);
    TapeScratch s;
    size_tape_scratch(t, t.records.size(), s);
    const SweepTarget T{adj.data(), 2, c.prob_ptr.data(), c.child_ptr.data(), leaf.data(), edge.data(),
                        ed_bar.data()};
    const std::vector<int> off{0, 0, 0, 0, 0, 0};
    const SideTables st{{off.data(), off.data()}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
    _xotd_tape_backward(t, T, st, s, solvers);
    // Record 1 (adj 2): chosen child's pair gets 2, other children nothing (d_other 0), the other
    // node S * adj = 5 * 2. Record 0 (adj 2): its matched pair's record gets 2; child 0 of P,
    // unmatched, S_Q * adj = 8; child 1, matched with d_q 4, (S_Q - 4) * adj = 0.
    check(adj[0] == 2.0 && ed_bar[3] == 10.0 && ed_bar[1] == 0.0, "product against other");
    check(adj[1] == 4.0 && ed_bar[0] == 8.0 && ed_bar[2] == 0.0, "product pair", ed_bar[0]);
}

// The pairs a recursion reaches: a = sum 3 over product 2 over leaves 0 and 1; b = sum 2 over
// product 1 over leaf 0.
void check_pair_count() {
    const std::vector<int> kind_a{2, 2, 1, 0}, ptr_a{0, 0, 0, 2, 3}, kids_a{0, 1, 2};
    const std::vector<int> kind_b{2, 1, 0}, ptr_b{0, 0, 1, 2}, kids_b{0, 1};
    const PairGraph a{4, kind_a.data(), ptr_a.data(), kids_a.data()};
    const PairGraph b{3, kind_b.data(), ptr_b.data(), kids_b.data()};
    // (3, 2) sum-sum, (2, 1) product-product, (0, 0) and (1, 0) leaves.
    check(count_cross_pairs(a, b, 3, 2, 100) == 4, "pairs of like kinds");
    // (3, 1) sum-product, (2, 1), (3, 0) sum-leaf, (2, 0) product-leaf, (0, 0), (1, 0).
    check(count_cross_pairs(a, b, 3, 1, 100) == 6, "pairs of mixed kinds");
    check(count_cross_pairs(a, b, 3, 1, 2) == 3, "count stops past its limit");
}

// The value road's memo, dense and as a map: a pair is found once set, with its value's bits
// (a NaN's payload, -0.0), also at the pair (0, 0) and at the last pair of the table.
void check_pair_values() {
    core::PairMap map;
    map.set(7, 7);  // the map is emptied when taken
    for (bool dense : {true, false}) {
        PairValues memo;
        if (dense)
            memo.use_dense(3, 70);
        else
            memo.use_map(map);
        double v = 1.0;
        check(!memo.find(0, 0, v) && !memo.find(2, 69, v) && v == 1.0, "empty memo", dense);
        const double nan = std::nan("7");
        memo.set(0, 0, -0.0);
        memo.set(2, 69, nan);
        memo.set(1, 5, 2.5);
        check(memo.find(0, 0, v) && v == 0.0 && std::signbit(v), "-0.0 kept", dense);
        check(memo.find(2, 69, v) && std::memcmp(&v, &nan, sizeof v) == 0, "NaN bits kept", dense);
        check(memo.find(1, 5, v) && v == 2.5 && !memo.find(5, 1, v) && !memo.find(1, 6, v),
              "pairs apart", dense);
    }
    check(map.size() == 3, "the map holds the pairs", map.size());
}

// The cgroup limit: the least memory.max of the group and the groups above it, "max" none.
void check_cgroup_limit() {
    char root[] = "/tmp/xotd_check_XXXXXX";
    if (!mkdtemp(root)) return check(false, "temporary directory");
    const std::string r = root;
    const auto write = [](const std::string& path, const char* text) {
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fputs(text, f);
            std::fclose(f);
        }
    };
    mkdir((r + "/a").c_str(), 0700);
    mkdir((r + "/a/b").c_str(), 0700);
    write(r + "/memory.max", "max\n");
    write(r + "/a/memory.max", "3000000000\n");
    write(r + "/a/b/memory.max", "max\n");
    write(r + "/self", "4:memory:/elsewhere\n0::/a/b\n");
    write(r + "/outside", "4:memory:/elsewhere\n");
    check(core::cgroup_memory_max(root, (r + "/self").c_str()) == 3e9, "limit of a group above");
    check(std::isinf(core::cgroup_memory_max(root, (r + "/outside").c_str())), "no v2 group: the root's");
    check(std::isinf(core::cgroup_memory_max((r + "/none").c_str(), (r + "/self").c_str())), "no groups");
    for (const char* f : {"/a/b/memory.max", "/a/memory.max", "/memory.max", "/self", "/outside"})
        std::remove((r + f).c_str());
    for (const char* d : {"/a/b", "/a", ""}) rmdir((r + d).c_str());
}

}  // namespace

int main() {
    check_pair_values();
    check_cgroup_limit();
    check_pair_count();
    check_tables_and_expected_distances();
    check_distinct_blocks();
    check_sweep();
    check_product_rules();
    return report();
}
