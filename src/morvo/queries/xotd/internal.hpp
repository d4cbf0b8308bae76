// morvo.queries.xotd, shared by its source files: XOTDContext (caches, memo, tape bookkeeping,
// the compiled-path and coupling fields) with its table of native operations, the six tape-entry
// classes, the flat record, and the classes and native functions the module binds at load.
//
// Inside the module the operations are plain C++ functions that unwind (ext::PythonError and the
// standard exceptions) on failure; the table entries wrap them with the sentinel convention.
// What the pairwise queries share (the engine's operations among it) is queries/pairwise.hpp.
#pragma once
#include "morvo/core/pair_map.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/ref.hpp"
#include "morvo/ext/traceback.hpp"
#include "morvo/glue/node_ops.hpp"
#include "morvo/metrics.hpp"
#include "morvo/nodes.hpp"
#include "morvo/queries/pairwise.hpp"
#include "morvo/queries/xotd/xotd_kernels.hpp"
#include "morvo/solvers/assignment.hpp"
#include "morvo/solvers/northwest.hpp"
#include "morvo/solvers/transport.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace morvo {

// Per leaf node and side: its state probabilities and its side's distance matrix (owned by the
// side's distance cache, valid until reset_xotd clears both caches together).
struct LeafInfo {
    std::vector<double> pmf;
    const std::vector<double>* D = nullptr;
    size_t K = 0;
    int var = 0;
    int flat = -1;  // compiled path: the leaf's flat index on its side, once checked
};

using NodeValues = std::unordered_map<PyObject*, double>;  // by node identity, no reference held
using DistCache = std::unordered_map<uint64_t, std::vector<double>>;
using LeafCache = std::unordered_map<uintptr_t, LeafInfo>;  // node address | side
using PairIndex = std::unordered_map<uint64_t, size_t>;
using IdIndex = core::PairMap;  // node id -> flat index

struct XOTDContext;
struct CompiledCircuit;

// Table of XOTDContext: the engine's eight operations, then these in this order.
struct XOTDContextVTable {
    CoupleContextVTable base;
    int (*_node_index)(XOTDContext* self, PyObject* node, int side);
    size_t (*_frec_append)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    const std::vector<double>* (*get_dist)(XOTDContext* self, int side, int var, size_t K);
    LeafInfo* (*_get_leaf)(XOTDContext* self, PyObject* leaf, int side);
    double (*d_lookup)(XOTDContext* self, int side, PyObject* node);
    double (*_ed_node)(XOTDContext* self, PyObject* node, int side, NodeValues* memo, PyObject* order);
    uint64_t (*_pair_key)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    size_t (*_xotd_append_tape)(XOTDContext* self, PyObject* entry, PyObject* P, PyObject* Q,
                                int side_P, int side_Q);
    size_t (*_tape_index)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    double (*couple_value)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    double (*_leaf)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    double (*_sum_sum)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    double (*_prod_prod)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    double (*_sum_other)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    double (*_prod_other)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    double (*_max_sum_prod)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    void (*_ed_backward)(XOTDContext* self);
    void (*reset_xotd)(XOTDContext* self);
    double (*solve)(XOTDContext* self, PyObject* P, PyObject* Q);
    void (*_reserve_memo)(XOTDContext* self);
    PyObject* (*solve_flat)(XOTDContext* self, PyObject* P, PyObject* Q, PyObject* cc1, PyObject* cc2);
    double (*solve_value_flat)(XOTDContext* self, PyObject* P, PyObject* Q, PyObject* cc1, PyObject* cc2);
    PyObject* (*_materialize_grads)(XOTDContext* self, double value);
    PyObject* (*_grads_for)(XOTDContext* self, int sums);
    int (*_next_id)(XOTDContext* self);
    PyObject* (*_det_cat)(XOTDContext* self, int var, int state, size_t K);
    int (*_var_of)(XOTDContext* self, PyObject* leaf, int side);
    PyObject* (*_embed)(XOTDContext* self, PyObject* node, int side);
    PyObject* (*_materialize)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    PyObject* (*_mat_leaf)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    PyObject* (*_mat_sum_sum)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    PyObject* (*_mat_prod_prod)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    PyObject* (*_mat_sum_other)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    PyObject* (*_mat_prod_other)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    PyObject* (*_mat_max_sum_prod)(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
    PyObject* (*materialize)(XOTDContext* self, PyObject* R1, PyObject* R2);
};

struct XOTDContext : CoupleContext {
    PyObject* metric1;  // GroundMetric of side 0 (None until set)
    PyObject* metric2;  // GroundMetric of side 1
    DistCache dist_cache0;  // (var << 32) | K -> K x K distances
    DistCache dist_cache1;
    NodeValues ed0;  // expected distance per side-0 node
    NodeValues ed1;
    NodeValues ed_bar;  // adjoints of the side-1 expected distances
    LeafCache leaf_cache;
    std::unordered_map<uint64_t, MemoEntry> value_memo;  // P: the side-0 node, Q: the side-1 node
    PairIndex pair_to_record;
    std::vector<int> nw_rows;  // scratch: the latest northwest plan
    std::vector<int> nw_cols;
    std::vector<double> nw_vals;
    std::vector<int> nw_modes;
    PyObject* ed_order;  // list: side-1 nodes in post-order of the expected-distance pass
    int next_id;
    int var_offset;
    PyObject* mat_memo;    // dict or None: pair key -> coupling node
    PyObject* embed_memo;  // dict or None: (id << 1) | side -> embedded copy
    int flat_mode;
    PyObject* cc1;  // CompiledCircuit or None
    PyObject* cc2;
    IdIndex node_index0;
    IdIndex node_index1;
    XOTDTape records;
    core::PairMap flat_pairs;        // compiled path: pair key -> record (pair_to_record's part)
    std::vector<double> flat_vals;   // compiled path: the value of each record (the value memo)
    uint64_t flat_miss;              // the pair key whose lookup in flat_pairs last failed ...
    core::PairMap::Hint flat_hint;   // ... and where it stopped (for the record's insertion)
    xotd::PairValues flat_values;    // compiled path, value alone: the memo (no records)
    std::vector<double> leaf_grad_buf;
    std::vector<double> edge_grad_buf;
    std::vector<double> ed_bar_flat;
    std::vector<double> ed_flat;
    std::vector<int> dist_off0;
    std::vector<double> dist0;
    std::vector<int> dist_off1;
    std::vector<double> dist1;
};

// ---- tape entries ----------------------------------------------------------------------------

struct XOTDLeaf : TapeEntry {
    size_t n, m;
    int p_scope, q_scope;
    std::vector<int> rows, cols;
    std::vector<double> vals;
    std::vector<int> modes;
};
struct XOTDSumSum : TapeEntry {
    size_t n, m;
    std::vector<double> w, pi, rho;
    std::vector<size_t> child_idx;
};
struct XOTDProdProd : TapeEntry {
    size_t n, m;
    std::vector<double> d_p, d_q;
    PyObject* p_children;
    PyObject* q_children;
    std::vector<int> row_ind, col_ind;
    std::vector<size_t> child_idx;
};
struct XOTDSumOther : TapeEntry {
    size_t nc;
    std::vector<double> theta, V;
    std::vector<size_t> child_idx;
};
struct XOTDProdOther : TapeEntry {
    size_t nc;
    std::vector<double> d_p;
    double d_q;
    size_t best_idx;
    std::vector<size_t> child_idx;
};
struct XOTDMaxSumProd : TapeEntry {
    int max_winner;
    PyObject* sum_node;
    int sum_side;
    size_t so_nc;
    std::vector<double> so_theta, so_V;
    std::vector<size_t> so_child_idx;
    PyObject* prod_node;
    int prod_side;
    size_t po_nc;
    std::vector<double> po_d_p;
    double po_d_q;
    size_t po_best_idx;
    std::vector<size_t> po_child_idx;
};

namespace xotd {

using ext::check;
using ext::PythonError;
using ext::raise;
using ext::Ref;

// ---- bound at load (module.cpp) --------------------------------------------------------------

using pairwise::bound;
inline NodeClasses& node_classes = bound.classes.nodes;
extern double* PROB_EPS;
extern assignment::assignment_min_fn* assignment_min;
extern northwest::nw_run_fn* nw_run;
extern northwest::nw_plan_fn* nw_plan;
extern northwest::nw_backward_marginals_fn* nw_backward_marginals;
extern transport::transport_with_duals_fn* transport_with_duals;

// ---- nodes (the node operations are glue/node_ops.hpp's) ------------------------------------

inline size_t id_of(PyObject* node) { return as_node(node)->id; }
// The node's kind once its class is known to answer it; `unsupported` names the error.
inline int kind_of(PyObject* node, const char* unsupported) {
    return checked_kind(node_classes, node, node_classes.FiniteDiscreteInputNode, unsupported);
}
// A product node met by an input or a sum node must have a child to couple.
void require_children(PyObject* product, size_t n);

// A table entry for an operation that returns a new reference as ext::Ref.
template <class Sig, Sig Impl> struct ReleaseEntry;
template <class... A, ext::Ref (*Impl)(A...)>
struct ReleaseEntry<ext::Ref (*)(A...), Impl> {
    static PyObject* call(A... a) { return Impl(a...).release(); }
};
template <auto Impl> inline constexpr auto released = ext::op<&ReleaseEntry<decltype(Impl), Impl>::call>;

// ---- context (context.cpp) -------------------------------------------------------------------

XOTDContext* ctx_of(PyObject* o);
int _node_index(XOTDContext* self, PyObject* node, int side);
size_t _frec_append(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
const std::vector<double>* get_dist(XOTDContext* self, int side, int var, size_t K);
LeafInfo* _get_leaf(XOTDContext* self, PyObject* leaf, int side);
void _leaf_pmf(PyObject* leaf, std::vector<double>& out);
double d_lookup(XOTDContext* self, int side, PyObject* node);
double _ed_node(XOTDContext* self, PyObject* node, int side, NodeValues* memo, PyObject* order);
uint64_t _pair_key(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
size_t _xotd_append_tape(XOTDContext* self, PyObject* entry, PyObject* P, PyObject* Q, int side_P,
                         int side_Q);
size_t _tape_index(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q) noexcept;
void reset_xotd(XOTDContext* self);
void _reserve_memo(XOTDContext* self);
// Readies XOTDContext on the engine's CoupleContext, whose operations fill the first slots.
void ready_context_class(PyObject* module);

// ---- pair recursion (pairs.cpp) --------------------------------------------------------------

double couple_value(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
double _leaf(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
double _sum_sum(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
double _prod_prod(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
double _sum_other(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
double _prod_other(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
double _max_sum_prod(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
double solve(XOTDContext* self, PyObject* P, PyObject* Q);
// The rule of a pair of node kinds (each a sum, a product or an input), in the order of the pair
// functions and of their coupling-circuit builders; `swapped` when the rule takes the pair's
// nodes the other way round (Q, with its side, first): a product pair puts the product with more
// children first, a mixed pair its sum, else its sum or product, first.
enum PairRule { RULE_LEAF, RULE_SUM_SUM, RULE_PROD_PROD, RULE_SUM_OTHER, RULE_PROD_OTHER, RULE_MAX_SUM_PROD };
struct RuleOrder {
    PairRule rule;
    bool swapped;
};
RuleOrder pair_rule(int kP, int kQ, PyObject* P, PyObject* Q);
// Runs the rule a pair takes, `rules` (indexed by PairRule) holding the functions.
template <class Fn>
auto apply_rule(Fn* const (&rules)[6], XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q,
                int kP, int kQ) {
    const RuleOrder r = pair_rule(kP, kQ, P, Q);
    return r.swapped ? rules[r.rule](self, Q, P, side_Q, side_P) : rules[r.rule](self, P, Q, side_P, side_Q);
}
// A minimum-cost matching of the nP x nQ costs (nP >= nQ) that pairs every column; a matching the
// solver could not complete (costs that are not finite) is a ValueError.
void assign_children(const std::vector<double>& cost, size_t nP, size_t nQ, std::vector<int>& row_ind,
                     std::vector<int>& col_ind);
// The sum node's transport plan over its children's pair values (-C minimised), with duals.
void sum_transport(const std::vector<double>& V, const std::vector<double>& wP,
                   const std::vector<double>& wQ, std::vector<double>& plan,
                   std::vector<double>& u, std::vector<double>& v);
// The product child coupled with the other node: the first highest score G[i] - d_other * dR[i]
// (child 0 when none exceeds -1e300).
size_t best_child(const std::vector<double>& G, const std::vector<double>& dR, double d_other);

// ---- reverse sweep (tape.cpp) ----------------------------------------------------------------

void _ed_backward(XOTDContext* self);
// Readies the six tape-entry classes on the engine's TapeEntry.
void ready_tape_classes(PyObject* module);

// ---- compiled path (flat.cpp) ---------------------------------------------------------------

PyObject* solve_flat(XOTDContext* self, PyObject* P, PyObject* Q, PyObject* cc1, PyObject* cc2);
double solve_value_flat(XOTDContext* self, PyObject* P, PyObject* Q, PyObject* cc1, PyObject* cc2);
PyObject* _materialize_grads(XOTDContext* self, double value);
PyObject* _grads_for(XOTDContext* self, int sums);
// Flat indices for a record, checked against the compiled arrays the kernels index: the node
// itself must sit at its index, an input node must have K states (and a K x K distance block), a sum
// node n edges. A compiled circuit whose arrays disagree with its node objects is a ValueError.
int flat_node(XOTDContext* self, PyObject* node, int side);
int flat_leaf(XOTDContext* self, PyObject* leaf, int side, LeafInfo& info);
int flat_sum(XOTDContext* self, PyObject* sum, int side, size_t n);
// A recorded pair met again: its nodes must be the ones recorded (ids are the memo's keys).
void check_flat_nodes(XOTDContext* self, const XOTDRecord& r, PyObject* node0, PyObject* node1);
// The value road's memo (flat_values), by the nodes of side 0 and side 1: the value of a pair
// met again (its nodes must be the ones stored), and the storing of a pair whose nodes were
// checked against the compiled arrays.
bool find_flat_value(XOTDContext* self, PyObject* node0, PyObject* node1, double& value);
void store_flat_value(XOTDContext* self, PyObject* node0, PyObject* node1, double value);
// The flat index of each node on the compiled path, -1 where the node is not the one at its
// id's index (its pairs then go through couple_value); empty on the object graph.
std::vector<int> checked_flat_indices(XOTDContext* self, const std::vector<Ref>& nodes, int side);
// The value of a pair already recorded on the compiled path, its nodes (node0 of side 0 at flat
// index i0, node1 of side 1 at i1) checked against the compiled arrays beforehand; false
// where couple_value must decide. (The value road reads flat_values at (i0, i1) alone.)
bool known_flat_value(XOTDContext* self, PyObject* node0, PyObject* node1, int i0, int i1, double& value);

// ---- the tape's size (size.cpp) ------------------------------------------------------------

// Memory a recorded pair of the object graph takes, measured on wide circuits: a tape entry with
// its memo entry; a memo entry alone.
constexpr double kEntryBytesPerPair = 560;
constexpr double kMemoBytesPerPair = 60;
// Once the expected distances are known (their maps hold the nodes each side reaches): fails
// with the MemoryError "<query>: the tape needs N GB" when the recursion from R1 and R2 would
// take more than the tape budget.
void require_tape_room(XOTDContext* self, const char* query, double bytes_per_pair, PyObject* R1,
                       PyObject* R2);
// The compiled roads: what the gradient road's records and the value road's memo (a dense table
// where it fits, else a map) will take, from the circuits' arrays; the pairs are counted only
// where the bound for every pair of nodes passes `budget`.
double flat_tape_bytes(const CompiledCircuit* g1, const CompiledCircuit* g2, double budget);
struct FlatValueRoad {
    bool dense;
    double bytes;
};
FlatValueRoad flat_value_road(const CompiledCircuit* g1, const CompiledCircuit* g2, double budget);
// The same, failing with that MemoryError past the tape budget; the value road's memo is set up.
void require_flat_tape_room(const char* query, const CompiledCircuit* g1, const CompiledCircuit* g2);
void size_flat_values(XOTDContext* self, const char* query, const CompiledCircuit* g1, const CompiledCircuit* g2);

// ---- coupling circuit (coupling.cpp) ---------------------------------------------------------

int _next_id(XOTDContext* self) noexcept;
ext::Ref _det_cat(XOTDContext* self, int var, int state, size_t K);
int _var_of(XOTDContext* self, PyObject* leaf, int side);
ext::Ref _embed(XOTDContext* self, PyObject* node, int side);
ext::Ref _materialize(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
ext::Ref _mat_leaf(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
ext::Ref _mat_sum_sum(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
ext::Ref _mat_prod_prod(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
ext::Ref _mat_sum_other(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
ext::Ref _mat_prod_other(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
ext::Ref _mat_max_sum_prod(XOTDContext* self, PyObject* P, PyObject* Q, int side_P, int side_Q);
ext::Ref materialize(XOTDContext* self, PyObject* R1, PyObject* R2);

}  // namespace xotd
}  // namespace morvo
