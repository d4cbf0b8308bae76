// morvo.metrics: ground metrics between the states of leaf variables. A Python subclass of
// GroundMetric overrides dist_matrix / cross_dist_matrix; the native operations then call the
// override and copy its array into the caller's matrix.
#define MORVO_NUMPY_IMPORT
#include "morvo/metrics.hpp"

#include "morvo/ext/args.hpp"
#include "morvo/ext/convert.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/ext/numpy.hpp"
#include "morvo/ext/ref.hpp"
#include "morvo/ext/types.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace morvo::metrics {
namespace {

using ext::guarded;
using ext::PythonError;
using ext::raise;
using ext::Ref;

using GroundMetricClass = ext::Class<GroundMetric>;
using PNormMetricClass = ext::Class<PNormMetric>;
// Both references name the type objects held by the class templates. exec_module makes them ready,
// and from then on is_pnorm and the override lookups compare against them.
PyTypeObject& GroundMetricType = GroundMetricClass::type;
PyTypeObject& PNormMetricType = PNormMetricClass::type;
// Objects hold a plain pointer to their table, so the tables have static storage.
// PNormMetricVTable starts with a GroundMetricVTable, which lets a PNormMetric's table be read
// through the base pointer type.
GroundMetricVTable vt_ground;
PNormMetricVTable vt_pnorm;

// ---- the native behaviour of each class -----------------------------------------------------

// Cost between state r of one variable and state c of another (variables play no part). The
// entry depends on |r - c| alone, so pow runs once per distance (there are at most
// max(n, cols) of them) and each entry is looked up.
void pnorm_fill(const PNormMetric* m, int n, int cols, std::vector<double>& out) {
    // Both factors are widened before the multiplication. As ints, 50000 x 50000 would overflow at
    // 2147483647.
    out.resize(static_cast<size_t>(n) * static_cast<size_t>(cols));
    // The largest |r - c| is max(n, cols) - 1, so every lookup below stays inside the table. With
    // n = 2, cols = 4, metric_p = 2 and scale_factor = 0.5 it holds 0, 0.5, 2, 4.5; row 0 of the
    // result is then 0, 0.5, 2, 4.5 and row 1 is 0.5, 0, 0.5, 2.
    std::vector<double> by_distance(static_cast<size_t>(std::max(n, cols)));
    // Distance 0 yields pow(0, p) = 0 because pnorm_init accepts positive exponents only, so a
    // state costs nothing against itself.
    for (size_t d = 0; d < by_distance.size(); ++d)
        by_distance[d] = m->scale_factor * std::pow(static_cast<double>(d), m->metric_p);
    double* entry = out.data();
    // The write pointer moves in step with the loops, rows outside and columns inside, which gives
    // the row-major order that the header promises. If either dimension is 0 nothing is written.
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < cols; ++c) *entry++ = by_distance[static_cast<size_t>(std::abs(r - c))];
}

// Instances of subclasses count as well. A true answer is what makes the cast to PNormMetric in
// native_cross valid, since a plain GroundMetric has no metric_p or scale_factor to read.
bool is_pnorm(GroundMetric* self) { return PyObject_TypeCheck(reinterpret_cast<PyObject*>(self), &PNormMetricType); }

// Must run before a size is cast to size_t, where -1 would turn into a huge count. Zero passes and
// leads to an empty matrix.
void check_size(int n, int m) {
    if (n < 0 || m < 0) raise(PyExc_ValueError, "matrix dimensions must be non-negative, got %d x %d", n, m);
}

// The unnamed parameters are the two variable indices, which the formula does not use. Sizes are
// tested before the class, so a negative size raises ValueError even on a metric without a native
// formula.
void native_cross(GroundMetric* self, int, int, int n, int m, std::vector<double>& out) {
    check_size(n, m);
    if (!is_pnorm(self))
        raise(PyExc_NotImplementedError, "%.200s does not define cross_dist_matrix",
              Py_TYPE(self)->tp_name);
    pnorm_fill(reinterpret_cast<PNormMetric*>(self), n, m, out);
}

// Tests the class itself, although native_cross would too, so that the error names dist_matrix,
// the method the user called. It goes on to native_cross directly, hence a Python override of
// cross_dist_matrix has no influence on the native dist_matrix.
void native_dist(GroundMetric* self, int var, int k, std::vector<double>& out) {
    if (!is_pnorm(self)) raise(PyExc_NotImplementedError, "%.200s does not define dist_matrix", Py_TYPE(self)->tp_name);
    native_cross(self, var, var, k, k, out);
}

// ---- dispatch to Python overrides -----------------------------------------------------------

// Copies the override's array-like result into out, which must be n x m.
void copy_result(PyObject* result, const char* name, int n, int m, std::vector<double>& out) {
    // The flags request an aligned, C-contiguous float64 array, and the flat copy at the end
    // depends on that layout. FORCECAST also admits element types that would lose precision, and
    // the two zeros put no limit on the number of dimensions, so that the shape test below can
    // report a wrong one.
    Ref arr(PyArray_FROMANY(result, NPY_FLOAT64, 0, 0, NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST));
    if (!arr) throw PythonError{};
    auto* a = arr.as<PyArrayObject>();
    // The dimension count is tested first because the two DIM reads need a two-dimensional array.
    // Nothing is broadcast or reshaped: for n = 2, m = 3 a 3 x 2 array or a flat one of length 6
    // is refused.
    if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 0) != n || PyArray_DIM(a, 1) != m) {
        Ref shape(ext::check(PyObject_GetAttrString(arr.get(), "shape")));
        raise(PyExc_ValueError, "%s must return a %d x %d array, got shape %R", name, n, m, shape.get());
    }
    const double* p = static_cast<const double*>(PyArray_DATA(a));
    // Replaces whatever out held and sets its length to n * m. The data is copied, so out does not
    // depend on the array, which arr lets go on return.
    out.assign(p, p + static_cast<size_t>(n) * static_cast<size_t>(m));
}

// Native callers reach this through the table. It returns nothing, so a caller has to look for a
// pending Python exception before it uses out.
void dist_matrix(GroundMetric* self, int var, int k, std::vector<double>& out) {
    guarded([&] {
        // A null method can mean that there is no override or that the lookup failed. The error
        // test right after it separates the two; without it a failed lookup would fall through to
        // the native formula.
        Ref method = ext::python_override(reinterpret_cast<PyObject*>(self), &GroundMetricType, "dist_matrix");
        ext::throw_if_error();
        if (!method) {
            native_dist(self, var, k, out);
            return;
        }
        // Keeps a negative size from reaching the user's override. The native branch above gets
        // the same test inside native_cross.
        check_size(k, k);
        Ref result(ext::check(PyObject_CallFunction(method.get(), "ii", var, k)));
        copy_result(result.get(), "dist_matrix", k, k, out);
    });
}

// The two operations are looked up under their own names and do not stand in for one another. A
// direct subclass of GroundMetric that overrides dist_matrix alone still gets NotImplementedError
// here, while one of PNormMetric gets the formula.
void cross_dist_matrix(GroundMetric* self, int var_a, int var_b, int n, int m, std::vector<double>& out) {
    guarded([&] {
        Ref method =
            ext::python_override(reinterpret_cast<PyObject*>(self), &GroundMetricType, "cross_dist_matrix");
        ext::throw_if_error();
        if (!method) {
            native_cross(self, var_a, var_b, n, m, out);
            return;
        }
        check_size(n, m);
        Ref result(ext::check(PyObject_CallFunction(method.get(), "iiii", var_a, var_b, n, m)));
        copy_result(result.get(), "cross_dist_matrix", n, m, out);
    });
}

// ---- Python-visible methods -----------------------------------------------------------------

PyObject* matrix(const std::vector<double>& v, int n, int m) {
    // Row count first, matching the row-major order in which pnorm_fill wrote v.
    npy_intp dims[2] = {n, m};
    return ext::check(ext::array_from(v.data(), 2, dims));
}

// The class's own behaviour (a Python override calling super() lands here).
PyObject* py_dist_matrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"var", "K"};
    static const ext::Signature sig{"dist_matrix", names, 2};
    return guarded(ext::kNoObject, [&] {
        const auto a = sig.parse(args, nargs, kwnames);
        const int var = ext::to_int(a[0], "value"), k = ext::to_int(a[1], "value");
        // native_dist looks at the class before the size, so this earlier test makes a negative K
        // a ValueError on every metric.
        check_size(k, k);
        std::vector<double> out;
        // Calls the native routine and not the table's dist_matrix. The dispatcher would find the
        // Python override again, and an override calling super() would recurse without end.
        native_dist(reinterpret_cast<GroundMetric*>(self), var, k, out);
        return matrix(out, k, k);
    });
}

PyObject* py_cross_dist_matrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"var_a", "var_b", "n", "m"};
    static const ext::Signature sig{"cross_dist_matrix", names, 4};
    return guarded(ext::kNoObject, [&] {
        const auto a = sig.parse(args, nargs, kwnames);
        const int var_a = ext::to_int(a[0], "value"), var_b = ext::to_int(a[1], "value");
        const int n = ext::to_int(a[2], "value"), m = ext::to_int(a[3], "value");
        check_size(n, m);
        std::vector<double> out;
        native_cross(reinterpret_cast<GroundMetric*>(self), var_a, var_b, n, m, out);
        return matrix(out, n, m);
    });
}

// The result is a borrowed reference; the "O" format in the callers' Py_BuildValue takes its own.
// None stands for a class without an instance dictionary or one not created yet.
PyObject* instance_dict(PyObject* self) {
    PyObject** dict = _PyObject_GetDictPtr(self);
    return dict && *dict ? *dict : Py_None;
}

// Python subclasses are rebuilt without calling their initialiser, then given their dict back.
PyObject* ground_reduce(PyObject* self, PyObject*) {
    Ref copyreg(PyImport_ImportModule("copyreg"));
    if (!copyreg) return nullptr;
    Ref newobj(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
    if (!newobj) return nullptr;
    // The tuple holds the callable, its arguments and the state. Py_TYPE(self) is the actual
    // class, so a Python subclass comes back as itself.
    return Py_BuildValue("(O(O)O)", newobj.get(), Py_TYPE(self), instance_dict(self));
}

// Rebuilding calls the class with the two numbers, for example (PNormMetric, (2.0, 0.5), None). A
// Python subclass therefore needs a constructor that takes them in this order, or its own
// __reduce__.
PyObject* pnorm_reduce(PyObject* self, PyObject*) {
    auto* m = reinterpret_cast<PNormMetric*>(self);
    return Py_BuildValue("(O(dd)O)", Py_TYPE(self), m->metric_p, m->scale_factor, instance_dict(self));
}

// The parsed result is dropped, as the signature has no parameters.
int ground_init(PyObject*, PyObject* args, PyObject* kwds) {
    static const ext::Signature sig{"GroundMetric"};
    return guarded(-1, [&] {
        sig.parse(args, kwds);
        return 0;
    });
}

// The value is boxed as a Python float because the error formatter has no conversion for a C
// double; %R then prints its repr.
void require(bool ok, const char* name, const char* what, double value) {
    if (ok) return;
    Ref shown(ext::check(PyFloat_FromDouble(value)));
    raise(PyExc_ValueError, "%s must be %s, got %R", name, what, shown.get());
}

// Unpickling builds the metric through here too. Outside these ranges a distance comes out
// negative, NaN or infinite (a zero exponent gives every pair, a state with itself included, the
// whole scale); a zero scale, all distances 0, stays allowed.
int pnorm_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"metric_p", "scale_factor"};
    static const ext::Signature sig{"PNormMetric", names, 0};
    return guarded(-1, [&] {
        const auto [metric_p, scale_factor] = sig.parse(args, kwds);
        const double p = ext::to_double_or(metric_p, 1.0);
        const double scale = ext::to_double_or(scale_factor, 1.0);
        // NaN fails isfinite, so it is refused along with the infinities.
        require(std::isfinite(p) && p > 0.0, "metric_p", "finite and positive", p);
        require(std::isfinite(scale) && scale >= 0.0, "scale_factor", "finite and non-negative", scale);
        auto* m = reinterpret_cast<PNormMetric*>(self);
        // Stored after both tests have passed, so a refused call leaves the earlier pair intact.
        m->metric_p = p;
        m->scale_factor = scale;
        return 0;
    });
}

PyObject* get_metric_p(PyObject* self, void*) {
    return PyFloat_FromDouble(reinterpret_cast<PNormMetric*>(self)->metric_p);
}
PyObject* get_scale_factor(PyObject* self, void*) {
    return PyFloat_FromDouble(reinterpret_cast<PNormMetric*>(self)->scale_factor);
}

PyMethodDef ground_methods[] = {
    {"dist_matrix", ext::fastcall(py_dist_matrix),
     METH_FASTCALL | METH_KEYWORDS,
     "dist_matrix(var, K) -> ndarray\n\nK x K ground distances between the states of variable var."},
    {"cross_dist_matrix", ext::fastcall(py_cross_dist_matrix),
     METH_FASTCALL | METH_KEYWORDS,
     "cross_dist_matrix(var_a, var_b, n, m) -> ndarray\n\nn x m costs between state r of var_a and state c of "
     "var_b."},
    {"__reduce__", ground_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};
// Only pickling differs from the base class. The matrix methods are inherited and find the formula
// through is_pnorm.
PyMethodDef pnorm_methods[] = {{"__reduce__", pnorm_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyGetSetDef pnorm_getset[] = {
    {"metric_p", get_metric_p, nullptr, "The exponent p.", nullptr},
    {"scale_factor", get_scale_factor, nullptr, "The scale.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Both classes pickle themselves (__reduce__) and have no object fields.
ext::ClassSpec ground_spec() {
    ext::ClassSpec s{"morvo.metrics.GroundMetric",
                     "GroundMetric()\n\nBase of the ground metrics. Subclass it in Python and override\n"
                     "dist_matrix(self, var, K) and cross_dist_matrix(self, var_a, var_b, n, m), each returning an\n"
                     "array-like of that shape; the queries call the overrides.",
                     {}};
    s.methods = ground_methods;
    s.init = ground_init;
    s.pickles_itself = true;
    return s;
}

ext::ClassSpec pnorm_spec() {
    ext::ClassSpec s{"morvo.metrics.PNormMetric",
                     "PNormMetric(metric_p=1.0, scale_factor=1.0)\n\nd(s, t) = scale_factor * |s - t| ** metric_p on the "
                     "integer line of states:\nmetric_p is the exponent, scale_factor the scale.",
                     {ext::member<&PNormMetric::metric_p>(), ext::member<&PNormMetric::scale_factor>()}};
    s.methods = pnorm_methods;
    s.getset = pnorm_getset;
    s.init = pnorm_init;
    s.pickles_itself = true;
    return s;
}

const ext::ClassSpec ground_metric_spec = ground_spec();
const ext::ClassSpec pnorm_metric_spec = pnorm_spec();

// Order matters: the tables are filled before their addresses are handed out, vt_pnorm copies
// vt_ground and so comes second, and the base type is made ready before the type derived from it.
void exec_module(PyObject* m) {
    vt_ground = {dist_matrix, cross_dist_matrix};
    vt_pnorm = {vt_ground};
    ext::load_numpy();
    GroundMetricClass::ready(m, ground_metric_spec, &vt_ground);
    PNormMetricClass::ready(m, pnorm_metric_spec, &vt_pnorm, &GroundMetricType);
}

}  // namespace

MORVO_MODULE(metrics, "morvo.metrics", "Ground metrics: cost matrices between the states of leaf variables.",
             nullptr, exec_module)

}  // namespace morvo::metrics
