// morvo.queries.expectation, shared by its source files: the tape-entry classes of the object
// graph, the contexts (object graph and compiled) with their tables of native operations, and
// the classes and native functions the module binds at load.
//
// Inside the module the operations are plain C++ functions that unwind (ext::PythonError) on
// failure; the table entries wrap them with the sentinel convention.
#pragma once
#include "morvo/_graph.hpp"
#include "morvo/core/pair_map.hpp"
#include "morvo/core/pair_memo.hpp"
#include "morvo/core/pair_walk.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/ref.hpp"
#include "morvo/nodes.hpp"
#include "morvo/queries/_engine.hpp"
#include "morvo/queries/expectation/expectation_kernels.hpp"
#include "morvo/queries/pairwise.hpp"

#include <cstddef>
#include <vector>

namespace morvo::expectation {

using ext::check;
using ext::PythonError;
using ext::raise;
using ext::Ref;
using ext::throw_if_error;

// ---- classes and functions bound at load (module.cpp), in pairwise::bound ---------------------

// Under the names the compiled path (flat.cpp) reads them by.

using pairwise::bound;
inline NodeClasses& node_classes = bound.classes.nodes;
inline PyTypeObject*& compiled_circuit_type = bound.classes.CompiledCircuit;
inline PyTypeObject*& grad_bundle_type = bound.classes.GradBundle;
inline CoupleContextVTable*& couple_context_vtable = bound.couple_context_ops;
inline graph::match_prod_children_flat_fn*& match_prod_children_flat = bound.match_prod_children_flat;
inline PyObject*& label = bound.matcher_label;  // "expectation", the matchers' label

inline size_t NO_TAPE() { return pairwise::no_tape_idx(); }

// ---- classes ---------------------------------------------------------------------------------

struct ExpLeaf : TapeEntry {
    size_t n;
};
struct ExpSumSum : TapeEntry {
    size_t n, m;
    std::vector<double> V, theta, phi;
    std::vector<size_t> child_idx;
};
struct ExpProdProd : TapeEntry {
    size_t n, m;
    std::vector<double> child_vals;
    std::vector<int> row_ind, col_ind;
    std::vector<size_t> child_idx;
};
// The log-space entries' working state: the z (Scale) that the parents of a pair
// of value 0 hand it during the reverse sweep; never pickled.
struct ZeroAdjoint {
    double log = core::LOG_ZERO;
};
struct LogExpEntry : TapeEntry {
    ZeroAdjoint zero;
};
struct LogExpLeaf : LogExpEntry {
    size_t n;
    double ell;
};
struct LogExpSumSum : LogExpEntry {
    size_t n, m;
    std::vector<double> V, log_theta, log_phi;
    std::vector<size_t> child_idx;
    double ell;
};
struct LogExpProdProd : LogExpEntry {
    size_t m;
    std::vector<int> row_ind, col_ind;
    std::vector<size_t> child_idx;
};

struct ExpectationContext : CoupleContext {};
struct LogExpectationContext : CoupleContext {};

// The pair operations after the engine's eight: each returns the pair's value (a log value in
// log space), 0.0 with an exception set on failure.
using PairOp = double (*)(CoupleContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
struct PairContextVTable {
    CoupleContextVTable base;
    PairOp couple_value;
    PairOp _leaf;
    PairOp _sum_sum;
    PairOp _prod_prod;
};

struct FlatExpBase : CoupleContext {
    PyObject* g0;  // CompiledCircuit or None
    PyObject* g1;
    core::PairMap flat_pair_to_tape;  // restored from a pickle (the recorded pairs are in `recorded`)
    ExpTape etape;
    core::PairMemo recorded;  // the recorded pairs: their record indices
    std::vector<double> tape_vals;
    std::vector<double> cat0, cat1;  // indexed like `probs` of g0, g1
    std::vector<double> sum0, sum1;  // indexed like `children` (edges) of g0, g1
    bool log_space;
};
struct FlatExpectationContext : FlatExpBase {};
struct FlatLogExpectationContext : FlatExpBase {};

struct FlatExpBaseVTable {
    CoupleContextVTable base;
    void (*_reset_flat)(FlatExpBase* self);
    size_t (*_record_pair)(FlatExpBase* self, size_t p, size_t q);  // 0 with an exception set
    double (*_solve_flat)(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1, bool log_space);
    PyObject* (*_solve_with_grad_flat)(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1,
                                       bool log_space);
    PyObject* (*_materialize)(FlatExpBase* self, double value);
    PyObject* (*_grads_for)(FlatExpBase* self, CompiledCircuit* g, const std::vector<double>& grads,
                            bool sums);
};
struct FlatSolveVTable {
    FlatExpBaseVTable base;
    double (*solve_value)(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1);
    PyObject* (*solve_with_grad)(FlatExpBase* self, CompiledCircuit* g0, CompiledCircuit* g1);
};

inline FlatSolveVTable& flat_ops(FlatExpBase* ctx) { return *reinterpret_cast<FlatSolveVTable*>(ctx->vtab); }

inline CompiledCircuit* as_compiled(PyObject* o) { return reinterpret_cast<CompiledCircuit*>(o); }

// ---- object graph (object.cpp) ----------------------------------------------------------------

// The table of ExpectationContext (Log false) or LogExpectationContext (true).
template <bool Log>
PairContextVTable pair_table();

// The entries' reverse rules.
void exp_leaf_backward(TapeEntry* self, CoupleContext* ctx, double adj);
void exp_sum_sum_backward(TapeEntry* self, CoupleContext* ctx, double adj);
void exp_prod_prod_backward(TapeEntry* self, CoupleContext* ctx, double adj);
void logexp_leaf_backward(TapeEntry* self, CoupleContext* ctx, double adj);
void logexp_sum_sum_backward(TapeEntry* self, CoupleContext* ctx, double adj);
void logexp_prod_prod_backward(TapeEntry* self, CoupleContext* ctx, double adj);

// The query on the root nodes of two object graphs (Context: ExpectationContext or
// LogExpectationContext).
template <class Context>
PyObject* object_query(PyObject* P, PyObject* Q, bool with_grad);

// ---- compiled circuits (flat.cpp, value.cpp) --------------------------------------------------

// What the product-children matcher gives a pair (rows: 0..n-1).
struct Matched {
    std::vector<int> rows, cols;
};

// The pair s.p, s.q of two compiled circuits as the recursion meets it, checked (the
// ValueErrors of a pair that cannot be coupled): false for a leaf pair (its states in s.n), true
// for a sum or product pair (s.kind, its children's counts in s.n and s.m, and a product pair's
// matched children of s.q in matched.cols).
bool start_pair(CompiledCircuit* c0, CompiledCircuit* c1, core::PairStep& s, Matched& matched);

// The value (Log: the log value) of the root pair of two compiled circuits, from a memo of the
// pairs' values alone.
template <bool Log>
double flat_value(CompiledCircuit* g0, CompiledCircuit* g1);

FlatExpBaseVTable flat_base_table();
template <bool Log>
FlatSolveVTable flat_solve_table();

// The flat tape as a field of _FlatExpBase, pickled as a list of ExpEntry mappings.
ext::FieldInfo etape_field();

}  // namespace morvo::expectation
