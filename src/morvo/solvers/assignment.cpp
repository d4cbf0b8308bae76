// morvo.solvers.assignment: minimum-cost rectangular assignment, for Python callers
// (`solve_assignment`) and, through `__pyx_capi__`, for native ones (`assignment_min`).
// Loading imports nothing; NumPy is imported by each call of solve_assignment.
#include "morvo/solvers/assignment.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "morvo/ext/args.hpp"
#include "morvo/ext/buffer.hpp"
#include "morvo/ext/capi.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/ext/ref.hpp"
#include "morvo/ext/traceback.hpp"
#include "morvo/solvers/assignment_kernels.hpp"

namespace morvo::assignment {
namespace {

using ext::check;
using ext::Ref;

constexpr const char* kQualName = "morvo.solvers.assignment.assignment_min";
constexpr const char* kCannotSearch = "cost matrix contains NaN or infinite entries";

// Why a matrix was not paired; null when it was.
using Problem = const char*;

// What a matrix with NaN or infinite entries gets: the search, which may still pair it (such an
// entry is never taken while others can be), or a refusal up front.
enum class NonFinite { search, refuse };

// The sizes the search works with: n*m entries at hand, every index an int.
Problem check_sizes(std::size_t n, std::size_t m, std::size_t available) {
    if (n > INT_MAX || m > INT_MAX)
        return "cost matrix too large: row and column indices must fit in 32 bits";
    if (m > available / n) return "cost vector holds fewer than n*m entries";
    return nullptr;
}

// The matrix the search runs on when it cannot run on `cost` itself: transposed when n > m, every
// entry times `scale`.
std::vector<double> search_copy(const double* cost, std::size_t n, std::size_t m, double scale) {
    std::vector<double> copy(n * m);
    if (n <= m) {
        std::transform(cost, cost + n * m, copy.begin(), [scale](double c) { return c * scale; });
        return copy;
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j) copy[j * n + i] = cost[i * m + j] * scale;
    return copy;
}

// Pairs the n x m matrix at `cost` into row_ind/col_ind, emptied first: the search on the
// matrix itself when n <= m (pairs in row order), on its transpose otherwise (pairs in column
// order), scaled down when its costs are huge (search_scale). Native failures (memory) throw, and
// so does `poll` (run before every step of the search) when it stops it.
template <class Poll>
Problem pair_up(const double* cost, std::size_t available, std::size_t n, std::size_t m,
                NonFinite non_finite, std::vector<int>& row_ind, std::vector<int>& col_ind, Poll&& poll) {
    row_ind.clear();
    col_ind.clear();
    if (n == 0 || m == 0) return nullptr;
    if (Problem p = check_sizes(n, m, available)) return p;
    const double largest = largest_magnitude(cost, n * m);
    if (non_finite == NonFinite::refuse && !(largest <= std::numeric_limits<double>::max()))
        return kCannotSearch;
    const double scale = search_scale(largest);
    std::vector<double> copy;
    if (n > m || scale != 1.0) copy = search_copy(cost, n, m, scale);
    const double* searched = copy.empty() ? cost : copy.data();
    std::vector<int> ans;
    if (n <= m) {
        if (!_hungarian_core(searched, n, m, ans, poll)) return kCannotSearch;
        row_ind.reserve(n);
        col_ind.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            row_ind.push_back(static_cast<int>(i));
            col_ind.push_back(ans[i]);
        }
        return nullptr;
    }
    if (!_hungarian_core(searched, m, n, ans, poll)) return kCannotSearch;
    row_ind.reserve(m);
    col_ind.reserve(m);
    for (std::size_t j = 0; j < m; ++j) {
        row_ind.push_back(ans[j]);
        col_ind.push_back(static_cast<int>(j));
    }
    return nullptr;
}

// ---- native export ----------------------------------------------------------------------------

void assignment_min(const std::vector<double>& cost, std::size_t n, std::size_t m,
                    std::vector<int>& row_ind, std::vector<int>& col_ind) noexcept {
    try {
        if (Problem p =
                pair_up(cost.data(), cost.size(), n, m, NonFinite::search, row_ind, col_ind, [] {}))
            ext::report_unraisable(PyExc_ValueError, p, kQualName);
    } catch (...) {
        ext::report_current_exception_unraisable(kQualName);
    }
}
static_assert(std::is_convertible_v<decltype(&assignment_min), assignment_min_fn*>);

// ---- solve_assignment -------------------------------------------------------------------------

// np.<func>(arg, dtype=np.<dtype>)
Ref call_with_dtype(PyObject* np, const char* func, PyObject* arg, const char* dtype) {
    Ref f(check(PyObject_GetAttrString(np, func)));
    Ref type(check(PyObject_GetAttrString(np, dtype)));
    Ref args(check(PyTuple_Pack(1, arg)));
    Ref kwargs(check(PyDict_New()));
    if (PyDict_SetItemString(kwargs.get(), "dtype", type.get()) < 0) throw ext::PythonError{};
    return Ref(check(PyObject_Call(f.get(), args.get(), kwargs.get())));
}

// shape[k] as an unsigned size: a shape too short fails with its IndexError.
std::size_t shape_item(PyObject* shape, Py_ssize_t k) {
    Ref item(check(PySequence_GetItem(shape, k)));
    const std::size_t s = PyLong_AsSize_t(item.get());
    if (s == static_cast<std::size_t>(-1)) ext::throw_if_error();
    return s;
}

Ref int64_array(PyObject* np, const std::vector<int>& values) {
    Ref count(check(PyLong_FromSize_t(values.size())));
    Ref array = call_with_dtype(np, "empty", count.get(), "int64");
    ext::Buffer out;
    if (!out.acquire(array.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)) throw ext::PythonError{};
    if (out.len() != static_cast<Py_ssize_t>(values.size() * sizeof(std::int64_t)))
        ext::raise(PyExc_RuntimeError, "internal: numpy.empty gave no int64 vector");
    std::copy(values.begin(), values.end(), out.data<std::int64_t>());
    return array;
}

PyObject* solve(PyObject* cost2d) {
    const ext::TracebackFrame frame("morvo.solvers.assignment.solve_assignment",
                                    "morvo/solvers/assignment.cpp", __LINE__);
    Ref np(check(PyImport_ImportModule("numpy")));
    Ref arr = call_with_dtype(np.get(), "ascontiguousarray", cost2d, "float64");
    Ref shape(check(PyObject_GetAttrString(arr.get(), "shape")));
    const std::size_t n = shape_item(shape.get(), 0);
    const std::size_t m = shape_item(shape.get(), 1);
    const Py_ssize_t ndim = PyObject_Length(shape.get());
    if (ndim < 0) throw ext::PythonError{};
    if (ndim != 2) ext::raise(PyExc_ValueError, "cost2d must be two-dimensional, got %zd dimensions", ndim);

    ext::Buffer buf;
    if (!buf.acquire(arr.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) throw ext::PythonError{};
    if (!buf.holds('d', sizeof(double)))
        ext::raise(PyExc_RuntimeError, "internal: numpy.ascontiguousarray gave no float64 array");
    const double* cost = buf.data<double>();
    const std::size_t available = static_cast<std::size_t>(buf.len()) / sizeof(double);
    // Refused up front: the search would run on non-finite reduced costs, or stop half-way. The
    // search answers Ctrl-C (a poll per step).
    std::vector<int> ri, ci;
    if (Problem p = pair_up(cost, available, n, m, NonFinite::refuse, ri, ci, ext::poll_signals))
        ext::raise(PyExc_ValueError, "%s", p);
    Ref rows = int64_array(np.get(), ri);
    Ref cols = int64_array(np.get(), ci);
    return check(PyTuple_Pack(2, rows.get(), cols.get()));
}

PyObject* py_solve_assignment(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    static const char* const names[] = {"cost2d"};
    static const ext::Signature sig{"solve_assignment", names, 1};
    return ext::guarded(ext::kNoObject, [&] {
        const auto [cost2d] = sig.parse(args, nargs, kwnames);
        return solve(cost2d);
    });
}

// ---- module -----------------------------------------------------------------------------------

constexpr const char* kModuleDoc =
    "Rectangular linear-sum assignment (Kuhn-Munkres / Hungarian), O(k^3).\n\nMatches the "
    "smaller side fully and minimizes total cost. The XOTD\nproduct-vs-product handler negates "
    "its score matrix to turn the max-weight\nmatching into a min-cost one.\n";

PyMethodDef module_functions[] = {
    {"solve_assignment",
     ext::fastcall(py_solve_assignment),
     METH_FASTCALL | METH_KEYWORDS,
     "solve_assignment(cost2d)\n\nReturn (row_ind, col_ind) minimizing total assignment cost."},
    {nullptr, nullptr, 0, nullptr}};

void exec_module(PyObject* module) {
    ext::export_function<assignment_min_fn>(module, "assignment_min", &assignment_min, kAssignmentMinSig);
    ext::add_object(module, "_INF", Ref(PyFloat_FromDouble(kInf)));
    ext::add_functions(module, module_functions);
    ext::add_object(module, "__test__", Ref(PyDict_New()));
}

}  // namespace

MORVO_MODULE(assignment, "morvo.solvers.assignment", kModuleDoc, nullptr, exec_module)

}  // namespace morvo::assignment
