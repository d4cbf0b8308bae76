// The solver functions this module binds, until their own headers land.
#pragma once
#include <cstddef>
#include <vector>

namespace morvo {
namespace northwest {
using nw_plan_fn = std::size_t(const std::vector<double>& p, const std::vector<double>& q,
                               std::size_t n, std::size_t m, std::vector<int>& rows,
                               std::vector<int>& cols, std::vector<double>& vals,
                               std::vector<int>& modes);
// Unlike the strings after it, this one names a plain value type instead of a function signature.
inline constexpr const char* kProbEpsType = "double";
// Spells the type of nw_plan_fn as text: return type first, then the parameters in order. The
// compiler does not compare the string with the alias, so a change to one needs the same change in
// the other.
inline constexpr const char* kNwPlanSig =
    "size_t (std::vector<double>  const &, std::vector<double>  const &, size_t, size_t, "
    "std::vector<int>  &, std::vector<int>  &, std::vector<double>  &, std::vector<int>  &)";
using nw_run_fn = double(const std::vector<double>& p, const std::vector<double>& q,
                         const std::vector<double>& Dp, const std::vector<double>& Dq,
                         std::size_t n, std::size_t m, std::vector<int>& rows,
                         std::vector<int>& cols, std::vector<double>& vals,
                         std::vector<int>& modes);
// Adjacent literals join with nothing between them, so the blanks at the line ends and the doubled
// blanks inside are part of the text. Compared with the plan signature, it returns double and
// takes Dp and Dq after the two marginals.
inline constexpr const char* kNwRunSig =
    "double (std::vector<double>  const &, std::vector<double>  const &, std::vector<double>  "
    "const &, std::vector<double>  const &, size_t, size_t, std::vector<int>  &, "
    "std::vector<int>  &, std::vector<double>  &, std::vector<int>  &)";
using nw_backward_marginals_fn = void(const std::vector<int>& rows, const std::vector<int>& cols,
                                      const std::vector<int>& modes, const std::vector<double>& g,
                                      std::size_t n, std::size_t m, std::vector<double>& grad_p,
                                      std::vector<double>& grad_q);
// The first four vectors are const inputs; the last two are the outputs grad_p and grad_q, written
// through plain references.
inline constexpr const char* kNwBackwardMarginalsSig =
    "void (std::vector<int>  const &, std::vector<int>  const &, std::vector<int>  const &, "
    "std::vector<double>  const &, size_t, size_t, std::vector<double>  &, "
    "std::vector<double>  &)";
}  // namespace northwest
namespace transport {
using transport_with_duals_fn = int(const std::vector<double>& C, const std::vector<double>& a,
                                    const std::vector<double>& b, std::size_t n, std::size_t m,
                                    std::vector<double>& plan, std::vector<double>& u,
                                    std::vector<double>& v);
// The int comes back beside three output vectors: plan, then the duals u and v. Swapping u and v
// would leave this text unchanged, as both have the same type.
inline constexpr const char* kTransportWithDualsSig =
    "int (std::vector<double>  const &, std::vector<double>  const &, std::vector<double>  const "
    "&, size_t, size_t, std::vector<double>  &, std::vector<double>  &, std::vector<double>  &)";
}  // namespace transport
}  // namespace morvo
