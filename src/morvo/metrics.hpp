// morvo.metrics: ground metrics that fill cost matrices between the states of leaf variables.
// Both operations are called with the interpreter lock held and leave a Python exception
// pending on failure (a Python subclass's override may raise).
#pragma once
#include "morvo/ext/python.hpp"

#include <vector>

namespace morvo {

struct GroundMetric;
struct GroundMetricVTable {
    // out = K x K row-major distances between the states of `var`.
    void (*dist_matrix)(GroundMetric* self, int var, int K, std::vector<double>& out);
    // out = n x m row-major costs, entry r*m + c between state r of var_a and state c of var_b.
    void (*cross_dist_matrix)(GroundMetric* self, int var_a, int var_b, int n, int m,
                              std::vector<double>& out);
};
struct PNormMetricVTable {
    GroundMetricVTable base;
};

struct GroundMetric {
    PyObject_HEAD
    GroundMetricVTable* vtab;
};
// d(s, t) = scale_factor * |s - t| ** metric_p
struct PNormMetric {
    GroundMetric base;
    double metric_p;
    double scale_factor;
};

}  // namespace morvo
