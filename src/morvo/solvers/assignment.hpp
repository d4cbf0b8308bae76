// morvo.solvers.assignment: the native export `assignment_min` (bound by morvo.queries.xotd)
// and the signature text its capsule carries.
#pragma once
#include <cstddef>
#include <vector>

namespace morvo::assignment {

// Minimum-cost assignment of an n x m row-major cost matrix (at least n*m entries), pairing
// every row when n <= m and every column otherwise. row_ind and col_ind are emptied, then hold
// the pairs: in row order when n <= m (row_ind = 0..n-1), in column order when n > m
// (col_ind = 0..m-1). Any finite costs can be paired: huge ones are searched scaled down by a
// power of two. Never raises and needs no interpreter lock; a failure (memory, a search that
// cannot finish on NaN or infinite costs, a vector shorter than n*m) is reported through the
// unraisable hook and leaves the outputs empty, or holding the pairs appended before it.
using assignment_min_fn = void(const std::vector<double>& cost, std::size_t n, std::size_t m,
                               std::vector<int>& row_ind, std::vector<int>& col_ind);

inline constexpr const char* kAssignmentMinSig =
    "void (std::vector<double>  const &, size_t, size_t, std::vector<int>  &, std::vector<int>  &)";

}  // namespace morvo::assignment
