// morvo.solvers.northwest: northwest-corner plans on the integer line for the transport queries,
// offered to native callers only, through `__pyx_capi__`. Loading imports nothing.
#include "morvo/solvers/northwest.hpp"

#include <type_traits>

#include "morvo/ext/capi.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/solvers/northwest_kernels.hpp"

namespace morvo::northwest {
namespace {

// Wraps raw-pointer kernels in noexcept functions over vectors: the outputs are sized first, then
// the kernel fills them in place. A plan is a set of parallel vectors that nw_plan fills, nw_run
// also turns into a value using Dp and Dq, and nw_backward_marginals takes back, without the
// masses, to carry g to both marginals. Failed growth leaves a pending MemoryError instead of a
// C++ exception.
double prob_eps = kProbEps;

// The plan into the four outputs, sized to exactly its K entries; 0 entries when they cannot
// grow (the MemoryError set, with or without the interpreter lock held).
std::size_t nw_plan(const std::vector<double>& p, const std::vector<double>& q, std::size_t n,
                    std::size_t m, std::vector<int>& rows, std::vector<int>& cols,
                    std::vector<double>& vals, std::vector<int>& modes) noexcept {
    // A staircase path through an n x m grid visits at most n + m - 1 cells: 3 x 4 needs room for
    // 6. An empty side is handled apart, because 0 + 0 - 1 would wrap around to a huge size.
    const std::size_t room = (n == 0 || m == 0) ? 0 : n + m - 1;
    try {
        rows.resize(room);
        cols.resize(room);
        vals.resize(room);
        modes.resize(room);
    } catch (...) {
        // An earlier resize may have succeeded before a later one threw, so all four are emptied
        // to keep their lengths equal.
        rows.clear();
        cols.clear();
        vals.clear();
        modes.clear();
        const ext::WithGil gil;
        PyErr_NoMemory();
        return 0;
    }
    // Only pointers and sizes are passed, so p must hold at least n entries and q at least m.
    const std::size_t K =
        nw_plan_into(p.data(), n, q.data(), m, rows.data(), cols.data(), vals.data(), modes.data());
    rows.resize(K);  // shrinking never allocates
    cols.resize(K);
    vals.resize(K);
    modes.resize(K);
    return K;
}
static_assert(std::is_convertible_v<decltype(&nw_plan), nw_plan_fn*>);

double nw_run(const std::vector<double>& p, const std::vector<double>& q,
              const std::vector<double>& Dp, const std::vector<double>& Dq, std::size_t n,
              std::size_t m, std::vector<int>& rows, std::vector<int>& cols,
              std::vector<double>& vals, std::vector<int>& modes) noexcept {
    // Must run before the data() calls below, since resizing can move the buffers. After a failure
    // K is 0 and the error stays pending, so the returned value alone does not reveal it.
    const std::size_t K = nw_plan(p, q, n, m, rows, cols, vals, modes);
    return nw_cross_value(rows.data(), cols.data(), vals.data(), K, Dp.data(), n, Dq.data(), m);
}
static_assert(std::is_convertible_v<decltype(&nw_run), nw_run_fn*>);

void nw_backward_marginals(const std::vector<int>& rows, const std::vector<int>& cols,
                           const std::vector<int>& modes, const std::vector<double>& g,
                           std::size_t n, std::size_t m, std::vector<double>& grad_p,
                           std::vector<double>& grad_q) noexcept {
    try {
        grad_p.resize(n);
        grad_q.resize(m);
    } catch (...) {
        grad_p.clear();
        grad_q.clear();
        const ext::WithGil gil;
        PyErr_NoMemory();
        return;
    }
    // The entry count comes from rows alone, so cols, modes and g must match its length; nw_plan's
    // final shrink to K keeps unused slots out.
    nw_backward_into(rows.data(), cols.data(), modes.data(), g.data(), rows.size(), grad_p.data(),
                     n, grad_q.data(), m);
}
static_assert(std::is_convertible_v<decltype(&nw_backward_marginals), nw_backward_marginals_fn*>);

// ---- module -----------------------------------------------------------------------------------

constexpr const char* kModuleDoc =
    "Northwest-corner transport plans between two distributions on the integer line, and the\n"
    "derivatives of their masses, for the native transport queries (through __pyx_capi__).\n";

void exec_module(PyObject* module) {
    // Exports the variable's address, which stays valid because prob_eps has static storage.
    ext::export_pointer(module, "PROB_EPS", &prob_eps, kProbEpsType);
    ext::export_function<nw_plan_fn>(module, "nw_plan", &nw_plan, kNwPlanSig);
    ext::export_function<nw_run_fn>(module, "nw_run", &nw_run, kNwRunSig);
    ext::export_function<nw_backward_marginals_fn>(module, "nw_backward_marginals", &nw_backward_marginals,
                                                   kNwBackwardMarginalsSig);
}

}  // namespace

MORVO_MODULE(northwest, "morvo.solvers.northwest", kModuleDoc, nullptr, exec_module)

}  // namespace morvo::northwest
