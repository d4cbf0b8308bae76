// morvo.solvers.transport: the transportation problem with dual potentials, offered to native
// callers only, through `__pyx_capi__`. Loading imports nothing.
#include "morvo/solvers/transport.hpp"

#include <cstdio>
#include <type_traits>

#include "morvo/ext/capi.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/solvers/transport_kernels.hpp"

namespace morvo::transport {
namespace {

// Sets a ValueError with `message`, or the Python form of the C++ exception in flight when
// message is null, with or without the interpreter lock held; returns -1.
int fail(const char* message) noexcept {
    const ext::WithGil gil;
    if (message)
        PyErr_SetString(PyExc_ValueError, message);
    else
        ext::translate_current_exception();
    return -1;
}

void describe(const Status& s, std::size_t m, char* out, std::size_t size) {
    switch (s.fault) {
    case Fault::row_mass:
        std::snprintf(out, size, "transport_with_duals: row mass a[%zu] = %.17g is %s", s.index,
                      s.value, s.value < 0.0 ? "negative" : "not finite");
        break;
    case Fault::column_mass:
        std::snprintf(out, size, "transport_with_duals: column mass b[%zu] = %.17g is %s", s.index,
                      s.value, s.value < 0.0 ? "negative" : "not finite");
        break;
    case Fault::cost:
        std::snprintf(out, size, "transport_with_duals: cost C[%zu, %zu] = %.17g is not finite",
                      s.index / m, s.index % m, s.value);
        break;
    case Fault::unbalanced:
        std::snprintf(out, size,
                      "transport_with_duals: row and column totals differ by more than 1e-9 "
                      "relative: sum(a) = %.17g, sum(b) = %.17g",
                      s.value, s.other);
        break;
    case Fault::none:
        out[0] = '\0';
        break;
    }
}

int transport_with_duals(const std::vector<double>& C, const std::vector<double>& a,
                         const std::vector<double>& b, std::size_t n, std::size_t m,
                         std::vector<double>& plan, std::vector<double>& u,
                         std::vector<double>& v) noexcept {
    if (a.size() < n || b.size() < m)
        return fail("transport_with_duals: a or b holds fewer than n or m masses");
    if (m != 0 && n > C.size() / m)
        return fail("transport_with_duals: C holds fewer than n*m costs");
    try {
        plan.resize(n * m);
        u.resize(n);
        v.resize(m);
        // The pairwise queries solve thousands of tiny problems per query, from several threads
        // at once: each thread reuses its own scratch memory instead of allocating it per call.
        thread_local Workspace ws;
        const Status s = transport_solve(C.data(), a.data(), b.data(), n, m, plan.data(),
                                         u.data(), v.data(), ws);
        if (s.fault == Fault::none) return 0;
        char message[256];
        describe(s, m, message, sizeof message);
        return fail(message);
    } catch (...) {
        return fail(nullptr);
    }
}
static_assert(std::is_convertible_v<decltype(&transport_with_duals), transport_with_duals_fn*>);

// ---- module -----------------------------------------------------------------------------------

constexpr const char* kModuleDoc =
    "The transportation problem with dual potentials (an exact network simplex), for the\n"
    "native transport queries (through __pyx_capi__).\n";

void exec_module(PyObject* module) {
    ext::export_function<transport_with_duals_fn>(module, "transport_with_duals", &transport_with_duals,
                                                  kTransportWithDualsSig);
}

}  // namespace

MORVO_MODULE(transport, "morvo.solvers.transport", kModuleDoc, nullptr, exec_module)

}  // namespace morvo::transport
