// morvo.eval: native exports (likelihood, log-likelihood, sampling and the per-row evidence
// builder that morvo.grad binds), with their optional-argument records and signature texts.
#pragma once
#include "morvo/ext/memview.hpp"
#include "morvo/ext/python.hpp"
#include "morvo/nodes.hpp"

#include <unordered_set>

// Fixes the contract through which other modules call this one natively: each function type has a
// matching signature text, and eval.cpp registers the two together at load. The optional-argument
// records are read only as far as n_given allows, and a null record means every default.
struct tagPyArrayObject;  // NumPy's PyArrayObject

namespace morvo::eval {

// Optional-argument records: how many optional arguments were given, then their values.
struct OptArgsLikelihood { int n_given; PyObject* var_to_col; };
// Must stay a distinct type despite its identical layout: eval.cpp picks log space by comparing
// the record type.
struct OptArgsLogLikelihood { int n_given; PyObject* var_to_col; };
// With n_given 0 the seed is taken as None, which seeds from the clock.
struct OptArgsSample { int n_given; PyObject* seed; };

using sample_fn = tagPyArrayObject*(CircuitNode* root, Py_ssize_t n_samples, int skip_dispatch,
                                    OptArgsSample* optional);
using likelihood_fn = PyObject*(CircuitNode* root, PyObject* data, int skip_dispatch,
                                OptArgsLikelihood* optional);
using log_likelihood_fn = PyObject*(CircuitNode* root, PyObject* data, int skip_dispatch,
                                    OptArgsLogLikelihood* optional);
using evidence_from_row_fn = Evidence*(ext::MemViewSlice row, Py_ssize_t n_cols, int max_var,
                                       std::unordered_set<int>& scope, PyObject* var_to_col);

// Plain text, so the compiler won't flag a mismatch with sample_fn; change both together.
inline constexpr const char* kSampleSig =
    "PyArrayObject *(struct __pyx_obj_5morvo_5nodes_CircuitNode *, Py_ssize_t, int "
    "__pyx_skip_dispatch, struct __pyx_opt_args_5morvo_4eval_sample *__pyx_optional_args)";
inline constexpr const char* kLikelihoodSig =
    "PyObject *(struct __pyx_obj_5morvo_5nodes_CircuitNode *, PyObject *, int __pyx_skip_dispatch, "
    "struct __pyx_opt_args_5morvo_4eval_likelihood *__pyx_optional_args)";
inline constexpr const char* kLogLikelihoodSig =
    "PyObject *(struct __pyx_obj_5morvo_5nodes_CircuitNode *, PyObject *, int __pyx_skip_dispatch, "
    "struct __pyx_opt_args_5morvo_4eval_log_likelihood *__pyx_optional_args)";
// Has no optional record: callers pass var_to_col explicitly, with None mapping variable v to
// column v.
inline constexpr const char* kEvidenceFromRowSig =
    "struct __pyx_obj_5morvo_5nodes_Evidence *(__Pyx_memviewslice, Py_ssize_t, int, "
    "std::unordered_set<int>  &, PyObject *)";

}  // namespace morvo::eval
