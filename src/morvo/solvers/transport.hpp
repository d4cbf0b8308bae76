// morvo.solvers.transport: the native export `transport_with_duals` (bound by
// morvo.queries.otd and morvo.queries.xotd) and the signature text its capsule carries.
#pragma once
#include <cstddef>
#include <vector>

namespace morvo::transport {

// A minimum-cost plan moving the row masses a (n) onto the column masses b (m) at the costs C
// (n x m, row-major): plan := n*m values (row-major), u := n row duals, v := m column duals, with
// u_i + v_j <= C_ij everywhere, equality wherever the plan is positive, and v_0 = 0 (method,
// tolerances and the duals of zero masses: transport_kernels.hpp). Returns 0; n or m of 0 gives
// an empty plan and zero duals.
//
// Failure: -1 with a Python exception set, the outputs unspecified. ValueError for a mass that
// is negative, NaN or infinite, a cost that is NaN or infinite, totals that differ by more than
// 1e-9 relative, or vectors shorter than n, m or n*m; MemoryError when memory runs out. The
// exception is set with the interpreter lock taken for just that (PyGILState_Ensure), so the
// function may run with or without the lock: a caller that released it finds the exception in
// its thread state once it takes the lock again.
using transport_with_duals_fn = int(const std::vector<double>& C, const std::vector<double>& a,
                                    const std::vector<double>& b, std::size_t n, std::size_t m,
                                    std::vector<double>& plan, std::vector<double>& u,
                                    std::vector<double>& v);
inline constexpr const char* kTransportWithDualsSig =
    "int (std::vector<double>  const &, std::vector<double>  const &, std::vector<double>  "
    "const &, size_t, size_t, std::vector<double>  &, std::vector<double>  &, "
    "std::vector<double>  &)";

}  // namespace morvo::transport
