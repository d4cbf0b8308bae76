// Driver of the tiny-problem transport benchmark: solves `count` n x m problems in turn through
// the exported transport_with_duals, with the vectors reused from one problem to the next as the
// pairwise queries do. Built and loaded by bench_transport.py.
#include <cstddef>
#include <vector>

#include "morvo/solvers/transport.hpp"

extern "C" double solve_many(void* fn, const double* C, const double* a, const double* b,
                             std::size_t count, std::size_t n, std::size_t m) {
    auto* solve = reinterpret_cast<morvo::transport::transport_with_duals_fn*>(fn);
    std::vector<double> Cv(n * m), av(n), bv(m), plan, u, v;
    double total = 0.0;  // the optimal costs' sum, so the work cannot be dropped
    for (std::size_t k = 0; k < count; ++k) {
        Cv.assign(C + k * n * m, C + (k + 1) * n * m);
        av.assign(a + k * n, a + (k + 1) * n);
        bv.assign(b + k * m, b + (k + 1) * m);
        if (solve(Cv, av, bv, n, m, plan, u, v) != 0) return -1.0;
        for (std::size_t t = 0; t < n * m; ++t) total += plan[t] * Cv[t];
    }
    return total;
}
