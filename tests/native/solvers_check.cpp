// Checks of the Python-free solver kernels, built and run by tests/test_kernels_native.py: the
// network simplex certifies its own optimum on random and degenerate problems (primal and dual
// feasibility, complementary slackness, equal primal and dual objectives) and reports bad input;
// a workspace reused from problem to problem gives the same bits as a fresh one; the northwest
// plan stays within n + m - 1 entries and its derivative matches the masses'
// differences. Prints what fails; the exit status is the number of failed checks.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "morvo/solvers/northwest_kernels.hpp"
#include "morvo/solvers/transport_kernels.hpp"

#include "check.hpp"

namespace {

using morvo::transport::Fault;
using morvo::transport::transport_solve;

std::vector<double> masses(std::mt19937_64& rng, std::size_t k, int kind) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> x(k);
    double s = 0.0;
    for (double& v : x) {
        v = kind == 0 ? u(rng) : kind == 1 ? 1.0 : std::floor(3.0 * u(rng));  // random, equal, 0-2
        s += v;
    }
    if (s == 0.0) x[0] = s = 1.0;
    for (double& v : x) v /= s;
    return x;
}

// Solves one problem and checks the optimality certificate.
void certify(const std::vector<double>& C, const std::vector<double>& a,
             const std::vector<double>& b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<double> plan(n * m), u(n), v(m);
    const auto st = transport_solve(C.data(), a.data(), b.data(), n, m, plan.data(), u.data(),
                                    v.data());
    check(st.fault == Fault::none, "transport fault on valid input");
    // One workspace serves every problem of the run, larger and smaller ones in turn: what it
    // keeps from earlier problems changes no bit of the result.
    static morvo::transport::Workspace shared;
    std::vector<double> plan2(n * m), u2(n), v2(m);
    transport_solve(C.data(), a.data(), b.data(), n, m, plan2.data(), u2.data(), v2.data(), shared);
    check(plan2 == plan && u2 == u && v2 == v, "a reused workspace changes the result");
    double primal = 0.0, dual = 0.0, worst_rc = 0.0, worst_cs = 0.0, worst_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            const double f = plan[i * m + j], rc = C[i * m + j] - u[i] - v[j];
            check(f >= 0.0, "negative flow", f);
            row += f;
            primal += f * C[i * m + j];
            worst_rc = std::min(worst_rc, rc);
            if (f > 0.0) worst_cs = std::max(worst_cs, std::fabs(rc));
        }
        worst_sum = std::max(worst_sum, std::fabs(row - a[i]));
        dual += a[i] * u[i];
    }
    for (std::size_t j = 0; j < m; ++j) {
        double col = 0.0;
        for (std::size_t i = 0; i < n; ++i) col += plan[i * m + j];
        worst_sum = std::max(worst_sum, std::fabs(col - b[j]));
        dual += b[j] * v[j];
    }
    check(worst_sum <= 1e-12, "row or column sum off", worst_sum);
    check(worst_rc >= -1e-9, "dual infeasible", worst_rc);
    check(worst_cs <= 1e-9, "complementary slackness", worst_cs);
    check(std::fabs(primal - dual) <= 1e-9 * (1.0 + std::fabs(primal)), "duality gap",
          primal - dual);
    check(v[0] == 0.0, "v_0 is not 0", v[0]);
}

void check_transport(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int rep = 0; rep < 3000; ++rep) {
        const std::size_t n = 1 + rng() % 20, m = 1 + rng() % 20;
        const int cost_kind = rep % 3, mass_kind = (rep / 3) % 3;
        std::vector<double> C(n * m);
        for (double& c : C) c = cost_kind == 0 ? u(rng) : cost_kind == 1 ? std::floor(3 * u(rng)) : 0.0;
        certify(C, masses(rng, n, mass_kind), masses(rng, m, mass_kind));
    }
    for (std::size_t n : {300, 700}) {  // long pivoting runs, equal masses: degenerate throughout
        std::vector<double> C(n * (n / 2));
        for (double& c : C) c = u(rng);
        certify(C, masses(rng, n, 1), masses(rng, n / 2, 1));
    }
    const double nan = NAN;
    std::vector<double> plan(4), uu(2), vv(2);
    const std::vector<double> C = {0, 1, 1, 0}, ok = {0.5, 0.5}, neg = {1.5, -0.5},
                              bad = {0.5, nan};
    check(transport_solve(C.data(), neg.data(), ok.data(), 2, 2, plan.data(), uu.data(),
                          vv.data()).fault == Fault::row_mass, "negative mass");
    check(transport_solve(C.data(), ok.data(), bad.data(), 2, 2, plan.data(), uu.data(),
                          vv.data()).fault == Fault::column_mass, "NaN mass");
    check(transport_solve(bad.data(), ok.data(), ok.data(), 1, 2, plan.data(), uu.data(),
                          vv.data()).fault == Fault::cost, "NaN cost");
    const std::vector<double> more = {0.5, 0.6};
    check(transport_solve(C.data(), ok.data(), more.data(), 2, 2, plan.data(), uu.data(),
                          vv.data()).fault == Fault::unbalanced, "unbalanced");
}

void check_northwest(std::mt19937_64& rng) {
    using namespace morvo::northwest;
    std::uniform_real_distribution<double> u(-0.2, 1.0);
    for (int rep = 0; rep < 2000; ++rep) {
        const std::size_t n = 1 + rng() % 12, m = 1 + rng() % 12;
        std::vector<double> p(n), q(m);
        for (double& x : p) x = std::max(0.0, u(rng));  // some exact zeros
        for (double& x : q) x = rep % 7 == 0 ? NAN : std::max(0.0, u(rng));
        const std::size_t room = n + m - 1;
        std::vector<int> rows(room), cols(room), modes(room);
        std::vector<double> vals(room), g(room), gp(n), gq(m);
        const std::size_t K = nw_plan_into(p.data(), n, q.data(), m, rows.data(), cols.data(),
                                           vals.data(), modes.data());
        check(K >= 1 && K <= room, "entry count", static_cast<double>(K));
        if (rep % 7 == 0) continue;
        for (std::size_t k = 0; k < K; ++k) g[k] = std::sin(1.0 + k);
        nw_backward_into(rows.data(), cols.data(), modes.data(), g.data(), K, gp.data(), n,
                         gq.data(), m);
        // Moving mass from the last state of p to the first (totals kept) changes each entry's
        // mass by the derivative's prediction, away from ties.
        const double h = 1e-9;
        std::vector<double> p2 = p;
        p2[0] += h;
        p2[n - 1] -= h;
        std::vector<int> r2(room), c2(room), m2(room);
        std::vector<double> v2(room);
        const std::size_t K2 = nw_plan_into(p2.data(), n, q.data(), m, r2.data(), c2.data(),
                                            v2.data(), m2.data());
        if (K2 != K || p[n - 1] < h || r2 != rows || c2 != cols || m2 != modes) continue;
        double moved = 0.0;
        for (std::size_t k = 0; k < K; ++k) moved += g[k] * (v2[k] - vals[k]);
        check(std::fabs(moved / h - (gp[0] - gp[n - 1])) <= 1e-5, "northwest derivative",
              moved / h - (gp[0] - gp[n - 1]));
    }
}

}  // namespace

int main() {
    std::mt19937_64 rng(17);
    check_transport(rng);
    check_northwest(rng);
    return report();
}
