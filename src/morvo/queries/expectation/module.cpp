// morvo.queries.expectation: E_Q[P(X)] = sum over x of P(x) Q(x) for two compatible circuits,
// and its logarithm, with exact gradients for both circuits.
//
// Object graph: ExpectationContext and LogExpectationContext extend the engine's CoupleContext
// with a memoised recursion over node pairs (the first node from circuit1, side 0); while
// recording, each new pair appends a tape entry whose `backward` the engine's reverse sweep
// runs (object.cpp). Compiled circuits: the value alone comes from a memo of pair values, no
// tape (value.cpp); with gradients, _FlatExpBase records a flat tape of compact pair records,
// then the sweeps of expectation_kernels.hpp run over it without the interpreter lock
// (flat.cpp); every path computes a pair by the same formulas (expectation_kernels.hpp). This
// file: the entry points, the class declarations and the module's load.
#define MORVO_NUMPY_IMPORT
#include "morvo/ext/numpy.hpp"

#include "morvo/ext/args.hpp"
#include "morvo/ext/capi.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/glue/imports.hpp"
#include "morvo/glue/pair_map.hpp"
#include "morvo/grad.hpp"
#include "morvo/queries/expectation/internal.hpp"
#include "morvo/queries/pairwise.hpp"

#include <type_traits>
#include <vector>

namespace morvo::expectation {

namespace {

// How the pairwise header words its errors for this query.
[[noreturn]] void beyond_tape(size_t index, size_t size) {
    // Raising throws, which is how the function keeps its noreturn promise: no caller goes on to
    // use the index. For a tape of 5 entries the last good index is 4.
    raise(PyExc_ValueError, "tape index %zu out of range for %zu entries", index, size);
}
constexpr pairwise::Wording kWording{"expectation", beyond_tape, nullptr};

// ---- entry points ----------------------------------------------------------------------------

// The value alone needs no context (value.cpp); the gradients come from the context's tape.
template <class FlatContext>
PyObject* flat_query(PyObject* circuit1, PyObject* circuit2, bool with_grad) {
    CompiledCircuit *g0 = as_compiled(circuit1), *g1 = as_compiled(circuit2);
    // The space is read from the context's type, so the value alone and the gradient path cannot
    // disagree on it.
    constexpr bool log_space = std::is_same_v<FlatContext, FlatLogExpectationContext>;
    // No tape or context is made here. A failure inside flat_value unwinds as an exception, so its
    // result needs no test; check covers the allocation of the float.
    if (!with_grad) return check(PyFloat_FromDouble(flat_value<log_space>(g0, g1)));
    // The three members tell the shared code where this context keeps its tape, its restored pair
    // map and its values. The call then runs solve_with_grad through the context's table: record
    // the pairs, sweep forward, seed the last record (the root pair), sweep backward and build the
    // tuple in _materialize.
    return pairwise::compiled_query<FlatContext, &FlatExpBase::etape, &FlatExpBase::flat_pair_to_tape,
                                    &FlatExpBase::tape_vals>(
        [&](FlatExpBase* ctx) { return check(flat_ops(ctx).solve_with_grad(ctx, g0, g1)); });
}

// The two contexts must be of one space, both linear or both log: the operands' types decide which
// of them runs, and the answer must not depend on that choice. entry_point picks them together
// from Log.
template <class ObjectContext, class FlatContext>
PyObject* query(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool with_grad) {
    static const char* const names[] = {"circuit1", "circuit2"};
    const ext::Signature sig{name, names, 2};
    const auto a = sig.parse(args, nargs, kwnames);
    // This has to come before the dispatch, because flat_query casts its operands to
    // CompiledCircuit without looking at them.
    pairwise::check_pair_types(a[0], a[1]);
    // The compiled path takes the arguments as they came. The object path takes P and Q from
    // on_path instead, since object_query works on root nodes and a caller may have passed a whole
    // Circuit.
    return pairwise::on_path(
        a[0], a[1], [&] { return flat_query<FlatContext>(a[0], a[1], with_grad); },
        [&](PyObject* P, PyObject* Q) { return object_query<ObjectContext>(P, Q, with_grad); });
}

// The two flags are template arguments because a method table holds bare function pointers with no
// room for extra data; each combination is a function of its own.
template <bool Log, bool WithGrad>
PyObject* entry_point(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Indexed by the flags as 0 or 1: Log true with WithGrad false reads names[1][0],
    // "log_exp_query". The order must agree with the instantiations in module_methods, or the
    // argument parser is given another function's name.
    static const char* const names[2][2] = {{"exp_query", "exp_query_and_grad"},
                                            {"log_exp_query", "log_exp_query_and_grad"}};
    // A C++ exception must not unwind through the interpreter's C frames, so parsing, checks and
    // solving all happen inside the guard, which returns kNoObject on failure.
    return ext::guarded(ext::kNoObject, [&] {
        using Object = std::conditional_t<Log, LogExpectationContext, ExpectationContext>;
        using Flat = std::conditional_t<Log, FlatLogExpectationContext, FlatExpectationContext>;
        return query<Object, Flat>(names[Log][WithGrad], args, nargs, kwnames, WithGrad);
    });
}

// ---- class declarations ----------------------------------------------------------------------

using ext::field;
using pairwise::entry_fields;

// The argument must be a string literal, as the text is built by joining adjacent literals.
#define ENTRY_DOC(cls) cls "()\n\nA recorded pair step of the expectation recursion."

const ext::ClassSpec exp_leaf_spec{
    "morvo.queries.expectation._ExpLeaf", ENTRY_DOC("_ExpLeaf"),
    entry_fields({field<&ExpLeaf::n>("n")}), {0x5e6cccd, 0x1003275, 0x8392b6a}};
const ext::ClassSpec exp_sum_sum_spec{
    "morvo.queries.expectation._ExpSumSum", ENTRY_DOC("_ExpSumSum"),
    entry_fields({field<&ExpSumSum::n>("n"), field<&ExpSumSum::m>("m"), field<&ExpSumSum::V>("V"),
                  field<&ExpSumSum::theta>("theta"), field<&ExpSumSum::phi>("phi"),
                  field<&ExpSumSum::child_idx>("child_idx")}),
    {0x3deed4a, 0xfb2544c, 0x8c34b56}};
// In linear space the derivative of a product with respect to one child is the product of the
// others: with child values 0.5, 0.2 and 0.4 the first gets 0.08. Hence the entry keeps
// child_vals.
const ext::ClassSpec exp_prod_prod_spec{
    "morvo.queries.expectation._ExpProdProd", ENTRY_DOC("_ExpProdProd"),
    entry_fields({field<&ExpProdProd::n>("n"), field<&ExpProdProd::m>("m"),
                  field<&ExpProdProd::child_vals>("child_vals"), field<&ExpProdProd::row_ind>("row_ind"),
                  field<&ExpProdProd::col_ind>("col_ind"), field<&ExpProdProd::child_idx>("child_idx")}),
    {0x6b0d9ae, 0xb354f55, 0xf1b2e6f}};
// The zero member goes in through ext::member and without a name, unlike the pickled fields, since
// it only holds working state of a reverse sweep. The three log entries inherit it from
// LogExpEntry, and each spec has to list it.
const ext::ClassSpec logexp_leaf_spec{
    "morvo.queries.expectation._LogExpLeaf", ENTRY_DOC("_LogExpLeaf"),
    entry_fields({field<&LogExpLeaf::n>("n"), field<&LogExpLeaf::ell>("ell"), ext::member<&LogExpEntry::zero>()}),
    {0x11b89ec, 0x9398cde, 0xf97b545}};
const ext::ClassSpec logexp_sum_sum_spec{
    "morvo.queries.expectation._LogExpSumSum", ENTRY_DOC("_LogExpSumSum"),
    entry_fields({field<&LogExpSumSum::n>("n"), field<&LogExpSumSum::m>("m"), field<&LogExpSumSum::V>("V"),
                  field<&LogExpSumSum::log_theta>("log_theta"), field<&LogExpSumSum::log_phi>("log_phi"),
                  field<&LogExpSumSum::child_idx>("child_idx"), field<&LogExpSumSum::ell>("ell"),
                  ext::member<&LogExpEntry::zero>()}),
    {0xd2ba84f, 0x9bdef47, 0xc4a9793}};
// This has no counterpart of child_vals: the log of a product is the sum of its children's logs,
// whose derivative with respect to each child is 1 whatever the values are.
const ext::ClassSpec logexp_prod_prod_spec{
    "morvo.queries.expectation._LogExpProdProd", ENTRY_DOC("_LogExpProdProd"),
    entry_fields({field<&LogExpProdProd::m>("m"), field<&LogExpProdProd::row_ind>("row_ind"),
                  field<&LogExpProdProd::col_ind>("col_ind"), field<&LogExpProdProd::child_idx>("child_idx"),
                  ext::member<&LogExpEntry::zero>()}),
    {0xf996aae, 0xb589064, 0x6d2005f}};

// One set serves both object-graph contexts, whose specs pass the same field list.
constexpr unsigned long kContextChecksums[3] = {0xae6f57f, 0xd5a3c0f, 0x737c4ca};
const ext::ClassSpec exp_context_spec{
    "morvo.queries.expectation.ExpectationContext",
    "ExpectationContext()\n\nMemoised pair recursion of E_Q[P(X)] on the object graph, with its tape.",
    engine::couple_context_fields(),
    {kContextChecksums[0], kContextChecksums[1], kContextChecksums[2]}};
const ext::ClassSpec logexp_context_spec{
    "morvo.queries.expectation.LogExpectationContext",
    "LogExpectationContext()\n\nMemoised pair recursion of log E_Q[P(X)] on the object graph, with its tape.",
    engine::couple_context_fields(),
    {kContextChecksums[0], kContextChecksums[1], kContextChecksums[2]}};

// Packs a pair into one key, pP in the high half and pQ in the low: (2, 3) gives 2 * 2^32 + 3 =
// 8589934595. The cast must come before the shift, since shifting a 32-bit value by 32 is
// undefined. Both halves are unsigned 32-bit numbers, so different pairs cannot share a key.
uint64_t record_key(const ExpRecord& r) { return static_cast<uint64_t>(r.pP) << 32 | r.pQ; }

std::vector<ext::FieldInfo> flat_fields() {
    // The address of the slot is passed, not the class in it: the specs are built during static
    // initialisation, before the module's load has bound CompiledCircuit.
    static PyTypeObject** compiled = &compiled_circuit_type;
    // During a solve the pairs go to the memo `recorded`, not to flat_pair_to_tape, which holds
    // restored pairs. The map's field is therefore also given the tape and record_key, from which
    // the recorded pairs can be told, and the memo itself is listed without a name.
    return ext::fields(engine::couple_context_fields(),
                       {field<&FlatExpBase::g0>("g0", compiled), field<&FlatExpBase::g1>("g1", compiled),
                        core::recorded_pairs_field<&FlatExpBase::flat_pair_to_tape, &FlatExpBase::etape,
                                                   record_key>("flat_pair_to_tape"),
                        etape_field(), ext::member<&FlatExpBase::recorded>(),
                        field<&FlatExpBase::tape_vals>("tape_vals"),
                        field<&FlatExpBase::cat0>("cat0"), field<&FlatExpBase::cat1>("cat1"),
                        field<&FlatExpBase::sum0>("sum0"), field<&FlatExpBase::sum1>("sum1"),
                        field<&FlatExpBase::log_space>("log_space")});
}

// Shared by the three flat classes, which all take their list from flat_fields(); a change to that
// list concerns all of them.
#define FLAT_CHECKSUMS {0x5d072a0, 0xa1860be, 0x769d0d}
const ext::ClassSpec flat_base_spec{
    "morvo.queries.expectation._FlatExpBase",
    "_FlatExpBase()\n\nThe flat tape of an expectation query on two CompiledCircuits.", flat_fields(),
    FLAT_CHECKSUMS};
// The two subclasses add no data to FlatExpBase. They differ in their tables, whose solve_value
// and solve_with_grad fix the space.
const ext::ClassSpec flat_exp_spec{
    "morvo.queries.expectation._FlatExpectationContext",
    "_FlatExpectationContext()\n\nE_Q[P(X)] on two CompiledCircuits.", flat_fields(), FLAT_CHECKSUMS};
const ext::ClassSpec flat_logexp_spec{
    "morvo.queries.expectation._FlatLogExpectationContext",
    "_FlatLogExpectationContext()\n\nlog E_Q[P(X)] on two CompiledCircuits.", flat_fields(), FLAT_CHECKSUMS};

// ---- module ----------------------------------------------------------------------------------

TapeEntryVTable exp_leaf_table, exp_sum_sum_table, exp_prod_prod_table;
TapeEntryVTable logexp_leaf_table, logexp_sum_sum_table, logexp_prod_prod_table;
// The tables are filled at load rather than by initialisers, because they start from the engine's
// table, which must be imported first. The classes are given their addresses, so they need static
// storage.
PairContextVTable exp_context_table, logexp_context_table;
FlatExpBaseVTable flat_base_vtable;
FlatSolveVTable flat_exp_table, flat_logexp_table;

using pairwise::ready_entry;

// The eleven classes, in order, on the engine's bases.
void ready_classes(PyObject* module) {
    // The imports come first: flat_base_table copies *couple_context_vtable, which has to be bound
    // by then.
    pairwise::import_couple_context();
    pairwise::import_tape_entry();
    exp_context_table = pair_table<false>();
    logexp_context_table = pair_table<true>();
    flat_base_vtable = flat_base_table();
    flat_exp_table = flat_solve_table<false>();
    flat_logexp_table = flat_solve_table<true>();
    // Only the address is taken here; the type itself is made ready further down, before the two
    // subclasses that name it as their base.
    PyTypeObject* flat_base = &ext::Class<FlatExpBase>::type;
    // The struct, its reverse rule, its spec and its table must be matched by hand. The rules
    // share one signature, so a swapped pair would compile and then read an entry as the wrong
    // struct.
    ready_entry<ExpLeaf, exp_leaf_backward>(module, exp_leaf_spec, exp_leaf_table);
    ready_entry<ExpSumSum, exp_sum_sum_backward>(module, exp_sum_sum_spec, exp_sum_sum_table);
    ready_entry<ExpProdProd, exp_prod_prod_backward>(module, exp_prod_prod_spec, exp_prod_prod_table);
    pairwise::ready_context<ExpectationContext>(module, exp_context_spec, exp_context_table);
    ready_entry<LogExpLeaf, logexp_leaf_backward>(module, logexp_leaf_spec, logexp_leaf_table);
    ready_entry<LogExpSumSum, logexp_sum_sum_backward>(module, logexp_sum_sum_spec, logexp_sum_sum_table);
    ready_entry<LogExpProdProd, logexp_prod_prod_backward>(module, logexp_prod_prod_spec, logexp_prod_prod_table);
    pairwise::ready_context<LogExpectationContext>(module, logexp_context_spec, logexp_context_table);
    pairwise::ready_context<FlatExpBase>(module, flat_base_spec, flat_base_vtable);
    // These name _FlatExpBase as their base, so they are readied directly and only after it.
    ext::Class<FlatExpectationContext>::ready(module, flat_exp_spec, &flat_exp_table, flat_base);
    ext::Class<FlatLogExpectationContext>::ready(module, flat_logexp_spec, &flat_logexp_table, flat_base);
}

// NO_TAPE and the matching of product children in start_pair call through pointers bound here, so
// this must have run before a query does.
void bind_natives() {
    pairwise::bind_no_tape_idx();
    pairwise::bind_matchers();
}

void exec_module(PyObject* module) {
    // NumPy's C interface works through a table of pointers that is empty until loaded, so this
    // precedes anything that could make an array.
    ext::load_numpy();
    // IMPORT_GRAD_BUNDLE asks for the class that _materialize builds both circuits' results from.
    pairwise::load_module(module, kWording, IMPORT_GRAD_BUNDLE, ready_classes, bind_natives, pairwise::NP);
}

#define PAIR_OPERANDS                                                                            \
    "circuit1 and circuit2 are both Circuit/CircuitNode (object graph) or both CompiledCircuit.\n"
// The compiled arrays are packed from whole vectors that start at 0.0, so a node outside the
// recorded pairs gets zeros rather than no entry.
#define GRAD_RESULT                                                                              \
    "Returns (value, grads1, grads2): grads1 and grads2 are GradBundle objects (morvo.grad) for\n" \
    "circuit1 and circuit2, holding the derivatives with respect to each sum node's weights\n"     \
    "(sum_grads) and each input node's state probabilities (cat_grads). On CompiledCircuits\n"     \
    "every sum and input node has an array; on the object graph the nodes the reverse sweep\n"     \
    "reached.\n"

// Each name must go with the flags <Log, WithGrad> of its entry point. METH_FASTCALL with
// METH_KEYWORDS is what makes the interpreter pass the four arguments entry_point takes, and the
// null row ends the table.
PyMethodDef module_methods[] = {
    {"exp_query", ext::fastcall(entry_point<false, false>), METH_FASTCALL | METH_KEYWORDS,
     R"(exp_query(circuit1, circuit2) -> double
Compute E_Q[P(X)] = sum_x P(x) Q(x) for compatible PCs.

Args:
    circuit1: circuit defining P (first factor).
    circuit2: circuit defining Q (second factor).

Returns:
    The expectation scalar.

Raises:
    ValueError: If scopes or decompositions are incompatible.)" "\n\n" PAIR_OPERANDS},
    {"exp_query_and_grad", ext::fastcall(entry_point<false, true>), METH_FASTCALL | METH_KEYWORDS,
     R"(exp_query_and_grad(circuit1, circuit2) -> tuple
Compute E_Q[P(X)] and exact gradients for both circuits.)" "\n\n" GRAD_RESULT "\n" PAIR_OPERANDS},
    {"log_exp_query", ext::fastcall(entry_point<true, false>), METH_FASTCALL | METH_KEYWORDS,
     R"(log_exp_query(circuit1, circuit2) -> double
Compute log E_Q[P(X)] for compatible PCs, with log-sum-exp stabilisation.

Returns:
    The log-expectation scalar (-1e300 for log 0).)" "\n\n" PAIR_OPERANDS},
    {"log_exp_query_and_grad", ext::fastcall(entry_point<true, true>), METH_FASTCALL | METH_KEYWORDS,
     R"(log_exp_query_and_grad(circuit1, circuit2) -> tuple
Compute log E_Q[P(X)] and exact gradients for both circuits.)" "\n\n" GRAD_RESULT
     "The derivatives are those of the log value with respect to the linear parameters.\n\n" PAIR_OPERANDS},
    {nullptr, nullptr, 0, nullptr}};

constexpr const char* kModuleDoc =
    R"(Tractable inner-product queries between two compatible PCs.

- exp_query: E_Q[P(X)] = sum_x P(x) Q(x)
- log_exp_query: log(E_Q[P(X)]) with log-sum-exp stabilization

Both come with _and_grad forms returning exact reverse-mode gradients for both circuits,
built on the shared CoupleContext of morvo.queries._engine.)";

}  // namespace

// exec_module must succeed before the methods are usable, since they rely on the classes and
// pointers it binds.
MORVO_MODULE(expectation, "morvo.queries.expectation", kModuleDoc, module_methods, exec_module)

}  // namespace morvo::expectation
