// Drawing an index from unnormalised probabilities, as every sampler of the package does (the
// node classes' own sampling and the flat ancestral sampler). Free of Python.
#pragma once

namespace morvo::core {

// Index chosen by a draw u against the running sum of `p` (unnormalised): the first index
// whose running sum exceeds u or does not compare with it (NaN); the last one otherwise.
inline int choose(const double* p, int count, double u) {
    double acc = 0.0;
    for (int k = 0; k < count; ++k) {
        acc = p[k] + acc;
        if (!(u >= acc)) return k;
    }
    return count - 1;
}

}  // namespace morvo::core
