// morvo.solvers.northwest: the native exports `PROB_EPS`, `nw_plan`, `nw_run` and
// `nw_backward_marginals` (bound by morvo.queries.otd and morvo.queries.xotd) and the signature
// texts their capsules carry. The plan, its modes and the derivative rule at ties are described
// in northwest_kernels.hpp.
//
// None of them can fail or needs the interpreter lock. Their one allocation is the growth of the
// output vectors (to at most n + m - 1 plan entries, to n and m gradient values); should it fail,
// the outputs are left empty and a MemoryError is set, the interpreter lock taken for just that
// (PyGILState_Ensure), so it surfaces at the caller's next check.
#pragma once
#include <cstddef>
#include <vector>

namespace morvo::northwest {

// The tie tolerance of the plan (a double; bound, read by no caller).
inline constexpr const char* kProbEpsType = "double";

// The northwest-corner plan between p (n values) and q (m values): rows, cols, vals and modes
// are replaced by exactly K entries (K <= n + m - 1, returned); entry k moves vals[k] from state
// rows[k] of p to state cols[k] of q, modes[k] tells which side ran out. p and q hold at least
// n and m values.
using nw_plan_fn = std::size_t(const std::vector<double>& p, const std::vector<double>& q,
                               std::size_t n, std::size_t m, std::vector<int>& rows,
                               std::vector<int>& cols, std::vector<double>& vals,
                               std::vector<int>& modes);
inline constexpr const char* kNwPlanSig =
    "size_t (std::vector<double>  const &, std::vector<double>  const &, size_t, size_t, "
    "std::vector<int>  &, std::vector<int>  &, std::vector<double>  &, std::vector<int>  &)";

// The same plan into the same outputs, and its cross value: the sum over entries k and l of
// vals[k] * vals[l] * Dp[rows[k]*n + rows[l]] * Dq[cols[k]*m + cols[l]] (Dp n x n, Dq m x m,
// row-major).
using nw_run_fn = double(const std::vector<double>& p, const std::vector<double>& q,
                         const std::vector<double>& Dp, const std::vector<double>& Dq,
                         std::size_t n, std::size_t m, std::vector<int>& rows,
                         std::vector<int>& cols, std::vector<double>& vals,
                         std::vector<int>& modes);
inline constexpr const char* kNwRunSig =
    "double (std::vector<double>  const &, std::vector<double>  const &, std::vector<double>  "
    "const &, std::vector<double>  const &, size_t, size_t, std::vector<int>  &, "
    "std::vector<int>  &, std::vector<double>  &, std::vector<int>  &)";

// For a plan as nw_plan or nw_run left it and a weight g[k] per entry: grad_p := n values and
// grad_q := m values, the derivatives of sum_k g[k] * vals[k] with respect to p and q.
using nw_backward_marginals_fn = void(const std::vector<int>& rows, const std::vector<int>& cols,
                                      const std::vector<int>& modes, const std::vector<double>& g,
                                      std::size_t n, std::size_t m, std::vector<double>& grad_p,
                                      std::vector<double>& grad_q);
inline constexpr const char* kNwBackwardMarginalsSig =
    "void (std::vector<int>  const &, std::vector<int>  const &, std::vector<int>  const &, "
    "std::vector<double>  const &, size_t, size_t, std::vector<double>  &, "
    "std::vector<double>  &)";

}  // namespace morvo::northwest
