// What a batch of evidence rows must hold before a compiled circuit's kernels index their leaves
// with it: per data column, no state below 0, and none at or beyond the fewest states of a leaf
// reading that column (an indicator or literal leaf reads states beyond its own as probability
// 0, so it sets no bound). Python-free: the batch validation of morvo._graph and the gradient's
// checks of its own row copies share it.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvo/core/flat.hpp"

namespace morvo::core {

struct ColumnLimit {
    int states = INT_MAX;  // the bound
    int var = -1;          // the variable of the leaf that sets it (-1: no leaf reads the column)
};

// The columns leaves read, in the order of the first leaf reading each, and every column's
// limit. leaf_col[i] must lie in [0, n_cols) for every input node i.
struct ColumnLimits {
    std::vector<ColumnLimit> limit;
    std::vector<int> used;

    ColumnLimits(const FlatCircuit& g, const int* leaf_col, std::ptrdiff_t n_cols)
        : limit(static_cast<std::size_t>(n_cols > 0 ? n_cols : 0)) {
        for (std::size_t i = 0; i < g.n_nodes; ++i) {
            if (g.kind[i] != KIND_INPUT) continue;
            ColumnLimit& l = limit[static_cast<std::size_t>(leaf_col[i])];
            if (l.var < 0) {
                used.push_back(leaf_col[i]);
                l.var = g.var[i];
            }
            if (!g.reads_outside(i) && g.num_states[i] < l.states) l = {g.num_states[i], g.var[i]};
        }
    }
};

// The first value (in row order, then in the order of `used`) that breaks its column's limit.
struct BadValue {
    std::ptrdiff_t row = -1;  // -1: none
    int col = 0, value = 0;
};

template <class At>
BadValue first_bad_value(const ColumnLimits& limits, std::ptrdiff_t rows, const At& at) {
    for (std::ptrdiff_t r = 0; r < rows; ++r)
        for (int c : limits.used) {
            const int v = at(r, c);
            if (v < 0 || v >= limits.limit[static_cast<std::size_t>(c)].states) return {r, c, v};
        }
    return {};
}

}  // namespace morvo::core
