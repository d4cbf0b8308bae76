// morvo.nodes: the node classes circuits are built from, the per-row evidence record and the
// random generator of the samplers. Object layouts and operation tables are in nodes.hpp.
#include "morvo/nodes.hpp"

#include "morvo/core/sample.hpp"

#include "morvo/ext/args.hpp"
#include "morvo/ext/buffer.hpp"
#include "morvo/ext/convert.hpp"
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"
#include "morvo/ext/module.hpp"
#include "morvo/ext/ref.hpp"
#include "morvo/ext/types.hpp"
#include "morvo/glue/walk.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace morvo::nodes {
namespace {

using ext::guarded;
using ext::kNoObject;
using ext::PythonError;
using ext::raise;
using ext::Ref;
using ext::to_double;
using ext::to_int;

template <class T> using Class = ext::Class<T>;
PyTypeObject& CircuitNodeType = Class<CircuitNode>::type;
PyTypeObject& InternalNodeType = Class<InternalNode>::type;
PyTypeObject& SumNodeType = Class<SumNode>::type;
PyTypeObject& ProductNodeType = Class<ProductNode>::type;
PyTypeObject& InputNodeType = Class<InputNode>::type;
PyTypeObject& FiniteDiscreteInputNodeType = Class<FiniteDiscreteInputNode>::type;
PyTypeObject& CategoricalInputNodeType = Class<CategoricalInputNode>::type;
PyTypeObject& BernoulliInputNodeType = Class<BernoulliInputNode>::type;
PyTypeObject& IndicatorInputNodeType = Class<IndicatorInputNode>::type;
PyTypeObject& LiteralInputNodeType = Class<LiteralInputNode>::type;
PyTypeObject& DiscreteLogisticInputNodeType = Class<DiscreteLogisticInputNode>::type;
PyTypeObject& EvidenceType = Class<Evidence>::type;
PyTypeObject& RandomStateType = Class<RandomState>::type;

// Table types nest with the base table first, so a pointer to vt_sum can be read as an
// InternalNodeVTable or a CircuitNodeVTable. The tables stay empty until fill_vtables runs at
// module start.
CircuitNodeVTable vt_circuit;
InternalNodeVTable vt_internal;
SumNodeVTable vt_sum;
ProductNodeVTable vt_product;
InputNodeVTable vt_input;
FiniteDiscreteInputNodeVTable vt_finite, vt_categorical, vt_bernoulli, vt_indicator, vt_literal,
    vt_logistic;
EvidenceVTable vt_evidence;
RandomStateVTable vt_random;

// True for subclasses too, including those written in Python.
bool is_a(PyObject* o, PyTypeObject& t) { return PyObject_TypeCheck(o, &t); }

// ---- argument conversion --------------------------------------------------------------------

size_t to_id(PyObject* o) {
    // PyNumber_Index takes ints and objects with __index__ and refuses floats, so 1.5 is an error
    // and is not cut to 1. A negative id fails in the conversion that follows.
    Ref index(ext::check(PyNumber_Index(o)));
    size_t id = PyLong_AsSize_t(index.get());
    // The largest size_t is both the conversion's error value and a possible id, so only a pending
    // exception makes it a failure.
    if (id == static_cast<size_t>(-1)) ext::throw_if_error();
    return id;
}

// leaf_sample_into uses var as an index into the caller's row without a test of its own, so a
// negative one must not get into a leaf.
int to_var(PyObject* o) {
    int var = to_int(o, "var");
    if (var < 0) raise(PyExc_ValueError, "var must be non-negative, got %d", var);
    return var;
}

// A sequence of numbers, each finite and non-negative (`what` names them in messages).
std::vector<double> to_nonnegative_list(PyObject* seq, const char* what) {
    // The count and the items are read from this tuple, not from the caller's sequence. A tuple
    // has a fixed length, so the size taken here holds while the items are converted.
    const Ref items = ext::sequence_items(seq, "expected a sequence of numbers");
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    std::vector<double> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        double v = to_double(item);
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused together with negative numbers.
        if (!(v >= 0.0) || std::isinf(v))
            raise(PyExc_ValueError, "%s must be finite and non-negative, got %R at index %zd",
                  what, item, i);
        out[static_cast<size_t>(i)] = v;
    }
    return out;
}

// Returns a new reference to a tuple that keeps the order given. The same node may appear more
// than once, as nothing here asks for distinct children.
PyObject* to_children(PyObject* seq) {
    Ref items = ext::sequence_items(seq, "children must be a sequence of CircuitNode");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* c = PyTuple_GET_ITEM(items.get(), i);
        // Later code such as compute_scope casts children to CircuitNode without asking again, so
        // this test is what makes those casts valid.
        if (!is_a(c, CircuitNodeType))
            raise(PyExc_TypeError, "children must be CircuitNode objects, got %.200s at index %zd",
                  Py_TYPE(c)->tp_name, i);
    }
    return items.release();
}

// The values as a tuple of Python numbers.
template <class T>
PyObject* tuple_of(const std::vector<T>& v) {
    // PyTuple_SET_ITEM takes over the reference it is given, which is why the item is released
    // into it. If a conversion fails midway, the Ref frees the partly filled tuple.
    Ref t(ext::check(PyTuple_New(static_cast<Py_ssize_t>(v.size()))));
    for (size_t i = 0; i < v.size(); ++i)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), ext::check(ext::to_python(v[i]).release()));
    return t.release();
}

// An unordered_set has no defined iteration order. Sorting makes the result repeatable: a scope of
// 5, 1 and 3 gives [1, 3, 5].
PyObject* sorted_list(const std::unordered_set<int>& s) {
    std::vector<int> v(s.begin(), s.end());
    std::sort(v.begin(), v.end());
    return ext::to_python(v).release();
}

// ---- scope propagation ----------------------------------------------------------------------

// The node's scope from its children's (kids: its children as the walk read them), built apart:
// a failure on the way (memory) leaves the node's scope as it was.
void compute_scope(PyObject* o, PyObject* kids) {
    // Runs as the callback of the post-order walk, so the children's scopes are complete when they
    // are merged here. A product over leaves of variables 0 and 2 gets {0, 2}; a sum over two
    // leaves of variable 1 gets {1}.
    auto* n = reinterpret_cast<CircuitNode*>(o);
    std::unordered_set<int> scope;
    // A leaf's scope is its own variable and needs no children. A node that is neither a leaf nor
    // comes with kids ends up with an empty scope.
    if (is_a(o, InputNodeType)) {
        scope.insert(reinterpret_cast<InputNode*>(n)->var);
    } else if (kids) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kids); ++i) {
            auto* c = reinterpret_cast<CircuitNode*>(PyTuple_GET_ITEM(kids, i));
            scope.insert(c->scope.begin(), c->scope.end());
        }
    }
    // The swap cannot fail, so the new scope and the flag change together. node_setstate reads the
    // flag to tell a scope in use from one not filled yet.
    n->scope.swap(scope);
    n->scope_fixed = true;
}

// A Python subclass's override of an overridable operation, called instead of the native one.
bool call_override(CircuitNode* self, const char* name, PyObject** result) {
    // On true, *result is a new reference that the caller must release or pass on. On false it is
    // left as it was and the native code should run.
    Ref method = ext::python_override(reinterpret_cast<PyObject*>(self), &CircuitNodeType, name);
    if (!method) {
        // No method may also mean that the lookup raised; the error must surface here and not be
        // taken for a missing override.
        ext::throw_if_error();
        return false;
    }
    *result = ext::check(PyObject_CallNoArgs(method.get()));
    return true;
}

// A nonzero skip_dispatch goes straight to the native walk. Failures stay behind as a pending
// Python exception, since there is no return value to carry them.
void propagate_scope(CircuitNode* self, int skip_dispatch) {
    guarded([&] {
        PyObject* result = nullptr;
        if (!skip_dispatch && call_override(self, "propagate_scope", &result)) {
            // The override's return value has no use here, but its reference must still be
            // dropped.
            Py_DECREF(result);
            return;
        }
        // The walk applies compute_scope to the nodes below directly, so a Python override of
        // propagate_scope on a descendant is not consulted. Scopes filled earlier are computed
        // again and replaced.
        walk_post_order(reinterpret_cast<PyObject*>(self), &InternalNodeType, compute_scope);
    });
}

// An override's result is handed on as it comes. The native answer is an empty list until
// propagate_scope or a restored pickle has filled the scope.
PyObject* vars(CircuitNode* self, int skip_dispatch) {
    return guarded(kNoObject, [&] {
        PyObject* result = nullptr;
        if (!skip_dispatch && call_override(self, "vars", &result)) return result;
        return sorted_list(self->scope);
    });
}

// ---- internal nodes -------------------------------------------------------------------------

size_t num_children(InternalNode* self) {
    // The field holds a tuple even before initialisation and after clearing, so the unchecked size
    // macro has something to read and gives 0.
    return static_cast<size_t>(PyTuple_GET_SIZE(self->children));
}

// Returns a new reference. An index past the end sets IndexError and returns null without
// throwing, so native callers must test the result.
PyObject* child(InternalNode* self, size_t i) {
    if (i >= num_children(self)) {
        PyErr_Format(PyExc_IndexError, "child index %zu out of range for %zu children", i,
                     num_children(self));
        return nullptr;
    }
    return Py_NewRef(PyTuple_GET_ITEM(self->children, static_cast<Py_ssize_t>(i)));
}

double weight(SumNode* self, size_t i) {
    if (i >= self->weights.size()) {
        PyErr_Format(PyExc_IndexError, "weight index %zu out of range for %zu weights", i,
                     self->weights.size());
        // No stored weight is negative, because to_nonnegative_list refuses such values, so -1.0
        // cannot be mistaken for a real weight.
        return -1.0;
    }
    return self->weights[i];
}

// ---- input nodes ----------------------------------------------------------------------------

double input_value(InputNode*, Evidence*) {
    // A placeholder for the base class table. As in weight, -1.0 comes with a pending exception.
    PyErr_SetString(PyExc_NotImplementedError, "InputNode.value is defined by the leaf classes");
    return -1.0;
}

void input_sample_into(InputNode*, RandomState*, int*) {
    PyErr_SetString(PyExc_NotImplementedError, "InputNode.sample_into is defined by the leaf classes");
}

size_t num_states(FiniteDiscreteInputNode* self) { return self->probs.size(); }

// States outside 0..K-1 (an unset variable included) have probability 0.
double prob(FiniteDiscreteInputNode* self, int s) {
    // The sign is tested before the cast, which would turn -1 into a huge index. With probs {0.2,
    // 0.8}, state 1 gives 0.8 while states 2 and -1 give 0.0.
    return s >= 0 && static_cast<size_t>(s) < self->probs.size() ? self->probs[static_cast<size_t>(s)] : 0.0;
}

int leaf_var(FiniteDiscreteInputNode* self) { return self->base.var; }

// The parameter is read back from the probability vector and has no field of its own. Slot 1 holds
// the p that was passed in, unrounded, so pickling a Bernoulli leaf restores the same number.
double bernoulli_p(PyObject* o) {
    const auto& p = reinterpret_cast<FiniteDiscreteInputNode*>(o)->probs;
    return p.size() == 2 ? p[1] : 0.0;  // 0.0 before initialisation
}

// A variable outside the prepared range and one that is unset both answer -1, so callers cannot
// tell them apart.
int evidence_value(const Evidence* ev, int var) {
    return var >= 0 && static_cast<size_t>(var) < ev->values.size() ? ev->values[static_cast<size_t>(var)] : -1;
}

// For a record prepared with reset(2) and no value set, a leaf on variable 1 reads -1 from the
// evidence and prob turns that into 0.0. A missing value is thus not an error here; bind_scope is
// the check for that.
double leaf_value(InputNode* self, Evidence* ev) {
    return prob(reinterpret_cast<FiniteDiscreteInputNode*>(self), evidence_value(ev, self->var));
}

// Declared early because leaf_sample_into uses it and the generator is defined further down.
double uniform(RandomState* self);

// Inverse CDF over the probabilities as given, by the rule the flat sampler uses too.
void leaf_sample_into(InputNode* self, RandomState* rng, int* row) {
    const auto& p = reinterpret_cast<FiniteDiscreteInputNode*>(self)->probs;
    // The vector is empty on a leaf that has not been initialised. The row and the generator are
    // left untouched in that case.
    if (p.empty()) {
        PyErr_SetString(PyExc_ValueError, "cannot sample a leaf without states");
        return;
    }
    // Exactly one draw per sampled leaf. The order in which leaves are sampled therefore decides
    // which number each one receives, and changing it changes the samples for a given seed.
    const double u = uniform(rng);
    // Writes the one entry that belongs to this leaf and does not check the length of row. Callers
    // must supply more than var entries; py_sample_into verifies that for Python callers.
    row[self->var] = core::choose(p.data(), static_cast<int>(p.size()), u);
}

// ---- evidence and random numbers ------------------------------------------------------------

int value_of(Evidence* self, int var) { return evidence_value(self, var); }

// Despite its name this stores nothing: it checks and, at the first variable without a value,
// leaves a ValueError pending. An empty scope passes. When several are missing, which one is named
// depends on the set's iteration order.
void bind_scope(Evidence* self, std::unordered_set<int>& scope) {
    for (int v : scope) {
        if (evidence_value(self, v) < 0) {
            PyErr_Format(PyExc_ValueError, "evidence has no value for variable %d", v);
            return;
        }
    }
}

void reset(Evidence* self, int n_vars) {
    if (n_vars < 0) {
        PyErr_Format(PyExc_ValueError, "n_vars must be non-negative, got %d", n_vars);
        return;
    }
    guarded([&] {
        // assign sets the length and overwrites old entries in one step, so no value of a previous
        // row survives. reset(3) leaves -1, -1, -1.
        self->values.assign(static_cast<size_t>(n_vars), -1);
    });
}

// Variables outside the range prepared by `reset` are ignored.
void set_value(Evidence* self, int var, int value) {
    // The value is stored without a range check, since the record does not know the state counts.
    // A negative value makes the variable count as unset, and one beyond a leaf's states gets
    // probability 0 there.
    if (var >= 0 && static_cast<size_t>(var) < self->values.size()) self->values[static_cast<size_t>(var)] = value;
}

// SplitMix64 (Steele, Lea, Flood 2014): the state advances by the golden-ratio increment and
// each output is a bijective mix of it. The state after k draws from seed s is s + k * gamma,
// so a RandomState built from another's state continues its stream.
uint64_t next_u64(RandomState* self) {
    // The state is advanced before it is mixed, so the first output comes from seed + gamma and
    // not from the seed. The sum and the products wrap modulo 2**64, which is defined for unsigned
    // integers and is part of the algorithm.
    uint64_t z = (self->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 53 bits as a fraction: uniform on [0, 1) with every multiple of 2**-53 equally likely.
double uniform(RandomState* self) { return static_cast<double>(next_u64(self) >> 11) * 0x1.0p-53; }

// ---- object lifecycle -----------------------------------------------------------------------

// Callers dispatch on `kind` and then use the operations of that kind's class: the sum,
// product and leaf classes keep their own kind, and a base-class node starts with one that no
// caller dispatches on (its initialiser may set any kind no class claims).
constexpr int kNoKind = -1;

// Guards the kinds that stand for a particular object layout. A base-class node carrying one would
// be cast to a struct it does not have.
bool is_claimed_kind(int kind) { return kind == KIND_SUM || kind == KIND_PRODUCT || kind == KIND_INPUT; }

// Python subclasses get the kind of the native class they extend. CircuitNode, InternalNode and
// InputNode themselves fall through to kNoKind, as they belong to none of the three groups.
int natural_kind(PyObject* o) {
    if (is_a(o, SumNodeType)) return KIND_SUM;
    if (is_a(o, ProductNodeType)) return KIND_PRODUCT;
    if (is_a(o, FiniteDiscreteInputNodeType)) return KIND_INPUT;
    return kNoKind;
}

// The creation routine of every node class: the class's own kind.
int node_construct(PyObject* self, PyObject*, PyObject*) {
    // Set at creation, so an object whose initialiser has not run, or has failed, already reports
    // the kind that fits its layout.
    reinterpret_cast<CircuitNode*>(self)->kind = natural_kind(self);
    return 0;
}

// Children start as, and are cleared to, the (immortal) empty tuple: clearing breaks reference
// cycles and leaves a node whose operations still work.
PyObject* no_children() { return PyTuple_New(0); }

// The field lists build on one another from the base class down, so a member added here reaches
// the node classes below without further edits.
std::vector<ext::FieldInfo> circuit_fields() {
    return {ext::member<&CircuitNode::id>(), ext::member<&CircuitNode::kind>(),
            ext::member<&CircuitNode::initialised>(), ext::member<&CircuitNode::scope_fixed>(),
            ext::member<&CircuitNode::scope>()};
}
std::vector<ext::FieldInfo> internal_fields() {
    // no_children is attached to the field as the source of its empty value.
    return ext::fields(circuit_fields(), {ext::member<&InternalNode::children, no_children>()});
}
std::vector<ext::FieldInfo> input_fields() {
    return ext::fields(circuit_fields(), {ext::member<&InputNode::var>()});
}
std::vector<ext::FieldInfo> finite_fields() {
    return ext::fields(input_fields(), {ext::member<&FiniteDiscreteInputNode::probs>()});
}

// ---- initialisers ---------------------------------------------------------------------------

const char* class_name(PyObject* o) {
    // Native types are named with their module, so "morvo.nodes.SumNode" becomes "SumNode". A name
    // without a dot is returned whole.
    const char* dot = std::strrchr(Py_TYPE(o)->tp_name, '.');
    return dot ? dot + 1 : Py_TYPE(o)->tp_name;
}

// Runs an initialiser body with parsed arguments; C++ failures become Python exceptions.
// Initialising twice is refused: queries rely on a graph that cannot be rewired (a cycle
// closed, a leaf's state count changed) once it was built, even from Python code they call.
template <size_t N, class F>
int init_with(const char* func, const char* const (&names)[N], Py_ssize_t n_required,
              PyObject* self, PyObject* args, PyObject* kwds, F&& body) {
    return guarded(-1, [&] {
        auto* node = reinterpret_cast<CircuitNode*>(self);
        // Tested before the arguments are parsed, so a second call is refused whatever it passes.
        if (node->initialised)
            raise(PyExc_TypeError, "%.200s %zu is already initialised; nodes are immutable",
                  class_name(self), node->id);
        const ext::Signature sig{func, names, n_required};
        auto a = sig.parse(args, kwds);
        // An optional argument that was left out arrives as null in this array; literal_init
        // depends on that.
        body(a.data());
        // Set after the body has finished. An initialiser that raised leaves the flag clear, and
        // the object can be initialised again with better arguments.
        node->initialised = true;
        return 0;
    });
}

// Nothing in here can fail, so callers run it once their conversions are done. The scope is
// emptied and marked as not fixed, which lets node_setstate fill it after unpickling has called
// the constructor.
void set_identity(PyObject* self, size_t id, int kind) {
    auto* n = reinterpret_cast<CircuitNode*>(self);
    n->id = id;
    n->kind = kind;
    n->scope.clear();
    n->scope_fixed = false;
}

int circuit_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"id", "kind"};
    return init_with("CircuitNode", names, 2, self, args, kwds, [&](PyObject** a) {
        size_t id = to_id(a[0]);
        const int kind = to_int(a[1], "kind"), natural = natural_kind(self);
        // Applies when CircuitNode's initialiser is run on an object of a more specific class,
        // such as a leaf. The kind must then agree with the layout: kind 2 is accepted for a leaf
        // and kind 0 is not.
        if (natural != kNoKind && kind != natural)
            raise(PyExc_ValueError, "a %.200s has kind %d, not %d", Py_TYPE(self)->tp_name, natural, kind);
        // The opposite case: an InternalNode may have kind 7, but kind 0 would send callers to
        // SumNode operations that it lacks.
        if (natural == kNoKind && is_claimed_kind(kind))
            raise(PyExc_ValueError,
                  "a %.200s cannot have kind %d: kinds 0, 1 and 2 belong to SumNode, ProductNode and the "
                  "leaf classes", class_name(self), kind);
        set_identity(self, id, kind);
    });
}

int sum_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"id", "children", "weights"};
    return init_with("SumNode", names, 3, self, args, kwds, [&](PyObject** a) {
        // Everything that can raise is converted into locals first and the node is written at the
        // end, so a bad argument leaves it unchanged.
        size_t id = to_id(a[0]);
        Ref kids(to_children(a[1]));
        std::vector<double> w = to_nonnegative_list(a[2], "weights");
        // Child i is paired with weight i by position, hence equal lengths. Two empty sequences
        // agree and are accepted. The weights need not add up to 1.
        if (w.size() != static_cast<size_t>(PyTuple_GET_SIZE(kids.get())))
            raise(PyExc_ValueError, "SumNode has %zd children but %zu weights",
                  PyTuple_GET_SIZE(kids.get()), w.size());
        auto* n = reinterpret_cast<SumNode*>(self);
        set_identity(self, id, KIND_SUM);
        // The field takes over the reference that release gives up, so kids must not be used after
        // this line.
        ext::replace_field(n->base.children, kids.release());
        n->weights = std::move(w);
    });
}

int product_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"id", "children"};
    return init_with("ProductNode", names, 2, self, args, kwds, [&](PyObject** a) {
        size_t id = to_id(a[0]);
        Ref kids(to_children(a[1]));
        // The conversions above have succeeded by now, as in sum_init. An empty list of children
        // is allowed.
        set_identity(self, id, KIND_PRODUCT);
        ext::replace_field(reinterpret_cast<InternalNode*>(self)->children, kids.release());
    });
}

// Shared by the leaf initialisers, which validate their own probabilities first. The id and the
// variable are converted before the first field is written. The vector is taken by value and moved
// in, so the caller's one is not copied a second time.
void set_leaf(PyObject* self, PyObject* id, PyObject* var, std::vector<double> probs) {
    size_t i = to_id(id);
    int v = to_var(var);
    set_identity(self, i, KIND_INPUT);
    auto* leaf = reinterpret_cast<FiniteDiscreteInputNode*>(self);
    leaf->base.var = v;
    leaf->probs = std::move(probs);
}

int categorical_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"id", "var", "probs"};
    return init_with("CategoricalInputNode", names, 3, self, args, kwds, [&](PyObject** a) {
        // The entries are stored as given and need not sum to 1: {2, 6} stays {2, 6}. They are
        // checked before the id and variable, so their error is the one reported when several
        // arguments are wrong.
        std::vector<double> p = to_nonnegative_list(a[2], "probs");
        // An empty vector is how an uninitialised leaf looks to leaf_sample_into and bernoulli_p,
        // so an initialised leaf must have at least one state.
        if (p.empty()) raise(PyExc_ValueError, "probs must hold at least one state");
        set_leaf(self, a[0], a[1], std::move(p));
    });
}

int bernoulli_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"id", "var", "p"};
    return init_with("BernoulliInputNode", names, 3, self, args, kwds, [&](PyObject** a) {
        double p = to_double(a[2]);
        // The negated range test also refuses NaN. Both ends are allowed, so a leaf may be certain
        // of one state.
        if (!(p >= 0.0 && p <= 1.0)) raise(PyExc_ValueError, "p must lie in [0, 1], got %R", a[2]);
        // Position is the state number: p = 0.25 is stored as {0.75, 0.25}, and bernoulli_p reads
        // slot 1.
        set_leaf(self, a[0], a[1], {1.0 - p, p});
    });
}

// The state count of a leaf that builds its own probability vector. The cap keeps a careless
// count from allocating gigabytes (and compiling copies them twice more) before anything fails.
constexpr int kMaxStates = 1 << 24;

int num_states_arg(PyObject* o) {
    int k = to_int(o, "num_states");
    // At the cap of 16777216 states the vector of doubles takes 128 MiB. Zero is refused because
    // the leaf would have no state to hold its probability.
    if (k < 1 || k > kMaxStates)
        raise(PyExc_ValueError, "num_states must be between 1 and %d, got %d", kMaxStates, k);
    return k;
}

int indicator_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"id", "var", "value", "num_states"};
    return init_with("IndicatorInputNode", names, 4, self, args, kwds, [&](PyObject** a) {
        int value = to_int(a[2], "value");
        // The state count comes before the range test on value, which needs it, and both come
        // before the vector is allocated. Value 2 with 4 states gives {0, 0, 1, 0}.
        int k = num_states_arg(a[3]);
        if (value < 0 || value >= k) raise(PyExc_ValueError, "value %d outside the states 0..%d", value, k - 1);
        std::vector<double> p(static_cast<size_t>(k), 0.0);
        p[static_cast<size_t>(value)] = 1.0;
        set_leaf(self, a[0], a[1], std::move(p));
        // Kept beside the vector so that init_args can hand it to the constructor without
        // searching for the 1.
        reinterpret_cast<IndicatorInputNode*>(self)->value = value;
    });
}

int literal_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"id", "var", "positive"};
    return init_with("LiteralInputNode", names, 2, self, args, kwds, [&](PyObject** a) {
        // The argument is optional and null when left out, which counts as true. Other objects are
        // judged by Python truth, so 0 and an empty list mean false.
        int positive = a[2] ? PyObject_IsTrue(a[2]) : 1;
        // A negative answer means that the truth test raised. That exception is already pending,
        // and PythonError carries it out of the body.
        if (positive < 0) throw PythonError{};
        set_leaf(self, a[0], a[1], positive ? std::vector<double>{0.0, 1.0} : std::vector<double>{1.0, 0.0});
        reinterpret_cast<LiteralInputNode*>(self)->positive = positive;
    });
}

// Extreme inputs settle at the ends: for a very negative x the exponential becomes infinite and
// the result is 0, and for a very large x it vanishes and the result is 1.
double logistic_cdf(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Discretised logistic over the states 0..K-1: state s takes the mass between s - 0.5 and
// s + 0.5, the first and last states also take the tails beyond them.
std::vector<double> discrete_logistic(int k, double loc, double scale) {
    // With k = 3, loc = 1 and scale = 1 the inner edges lie at -0.5 and 0.5 in scaled units, where
    // the CDF is about 0.3775 and 0.6225. The states get 0.3775, 0.2449 and 0.3775.
    std::vector<double> p(static_cast<size_t>(k));
    double total = 0.0;
    for (int s = 0; s < k; ++s) {
        // The outer edges are set to exactly 0 and 1, which is how the end states collect the
        // tails. With k = 1 both apply to the same state and it gets the whole mass.
        const double lo = s == 0 ? 0.0 : logistic_cdf((s - 0.5 - loc) / scale);
        const double hi = s == k - 1 ? 1.0 : logistic_cdf((s + 0.5 - loc) / scale);
        // The clamp keeps rounding from producing a tiny negative probability where both edges lie
        // far out in a tail.
        p[static_cast<size_t>(s)] = std::max(hi - lo, 0.0);
        total += p[static_cast<size_t>(s)];
    }
    // The upper edge of one state is the lower edge of the next, so the differences add up to 1
    // except for rounding. The total therefore cannot be 0, and the division removes only that
    // rounding.
    for (double& x : p) x /= total;
    return p;
}

int logistic_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"id", "var", "num_states", "loc", "scale"};
    return init_with("DiscreteLogisticInputNode", names, 5, self, args, kwds, [&](PyObject** a) {
        int k = num_states_arg(a[2]);
        double loc = to_double(a[3]), scale = to_double(a[4]);
        // scale is a divisor in discrete_logistic, so zero must not pass, and NaN fails the
        // negated comparison. An infinite scale would pass that test and needs its own.
        if (!std::isfinite(loc) || !(scale > 0.0) || std::isinf(scale))
            raise(PyExc_ValueError, "loc must be finite and scale finite and positive, got %R and %R",
                  a[3], a[4]);
        set_leaf(self, a[0], a[1], discrete_logistic(k, loc, scale));
        auto* n = reinterpret_cast<DiscreteLogisticInputNode*>(self);
        // The vector cannot give back its exact parameters, so they are stored for the getters and
        // for pickling.
        n->loc = loc;
        n->scale = scale;
    });
}

// ---- Python-visible members of the nodes ----------------------------------------------------

PyObject* get_id(PyObject* o, void*) { return PyLong_FromSize_t(as_node(o)->id); }
PyObject* get_kind(PyObject* o, void*) { return PyLong_FromLong(as_node(o)->kind); }
PyObject* get_scope(PyObject* o, void*) {
    return guarded(kNoObject, [&] {
        // The set is built fresh, so Python code that changes it does not touch the node's own
        // scope.
        Ref s(ext::check(PySet_New(nullptr)));
        for (int v : as_node(o)->scope) {
            Ref item(ext::check(PyLong_FromLong(v)));
            if (PySet_Add(s.get(), item.get()) < 0) throw PythonError{};
        }
        return s.release();
    });
}

PyObject* py_propagate_scope(PyObject* o, PyObject*) {
    // The 1 skips override dispatch. A Python override calling super() arrives here, and looking
    // up the override again would recurse without end. The table function returns nothing, so the
    // pending error is tested next.
    as_node(o)->vtab->propagate_scope(as_node(o), 1);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}
// Skips dispatch for the same reason as py_propagate_scope. A null result already has its
// exception set.
PyObject* py_vars(PyObject* o, PyObject*) { return as_node(o)->vtab->vars(as_node(o), 1); }

// The constructor arguments of the node, for pickling.
PyObject* init_args(PyObject* o, PyObject* id) {
    // The tuples must follow the parameter order of the matching initialiser, because unpickling
    // passes them by position. A change to an initialiser's names has to be mirrored here. Python
    // subclasses take the branch of their native base.
    auto* n = as_node(o);
    if (is_a(o, SumNodeType)) {
        auto* s = reinterpret_cast<SumNode*>(o);
        Ref kids(ext::check(PySequence_List(s->base.children)));
        Ref weights = ext::to_python(s->weights);
        return Py_BuildValue("(OOO)", id, kids.get(), weights.get());
    }
    if (is_a(o, ProductNodeType)) {
        Ref kids(ext::check(PySequence_List(reinterpret_cast<InternalNode*>(o)->children)));
        return Py_BuildValue("(OO)", id, kids.get());
    }
    // Takes the nodes with neither a sum, a product nor a finite leaf layout. They are rebuilt by
    // circuit_init from id and kind alone, so children or a variable are not part of the tuple.
    if (!is_a(o, FiniteDiscreteInputNodeType)) return Py_BuildValue("(Oi)", id, n->kind);
    auto* leaf = reinterpret_cast<FiniteDiscreteInputNode*>(o);
    const int var = leaf->base.var;
    if (is_a(o, CategoricalInputNodeType)) {
        Ref probs = ext::to_python(leaf->probs);
        return Py_BuildValue("(OiO)", id, var, probs.get());
    }
    // The stored slot 1 is passed on, so the rebuilt vector is the same pair of numbers.
    if (is_a(o, BernoulliInputNodeType)) return Py_BuildValue("(Oid)", id, var, bernoulli_p(o));
    // The state count has no field; it is the length of the probability vector.
    if (is_a(o, IndicatorInputNodeType))
        return Py_BuildValue("(Oiii)", id, var,
                             reinterpret_cast<IndicatorInputNode*>(o)->value, static_cast<int>(leaf->probs.size()));
    // The N format takes over the new reference that PyBool_FromLong returns. O would add another
    // one and leak it.
    if (is_a(o, LiteralInputNodeType))
        return Py_BuildValue("(OiN)", id, var,
                             PyBool_FromLong(reinterpret_cast<LiteralInputNode*>(o)->positive));
    if (is_a(o, DiscreteLogisticInputNodeType)) {
        auto* d = reinterpret_cast<DiscreteLogisticInputNode*>(o);
        // The parameters are saved, not the probabilities, and the constructor computes the vector
        // again from them.
        return Py_BuildValue("(Oiidd)", id, var, static_cast<int>(leaf->probs.size()),
                             d->loc, d->scale);
    }
    // What is left are finite leaves outside the five concrete classes. Their kind is 2, which
    // circuit_init accepts for this layout.
    return Py_BuildValue("(Oi)", id, n->kind);
}

// (class, constructor arguments, (scope, instance dict or None)); pickle's memo keeps shared
// children shared.
PyObject* node_reduce(PyObject* o, PyObject*) {
    return guarded(kNoObject, [&] {
        Ref id(ext::check(PyLong_FromSize_t(as_node(o)->id)));
        Ref args(ext::check(init_args(o, id.get())));
        // Saved so that a restored circuit has its scopes without another walk. Sorting gives
        // equal scopes the same pickled form. A node whose scope was never filled saves an empty
        // one.
        Ref scope(ext::check(sorted_list(as_node(o)->scope)));
        PyObject** dict = _PyObject_GetDictPtr(o);
        // A borrowed reference; the O format below takes its own.
        PyObject* d = dict && *dict ? *dict : Py_None;
        return Py_BuildValue("(OO(OO))", Py_TYPE(o), args.get(), scope.get(), d);
    });
}

// The state pickling gives a node made by its constructor. A node whose scope is already in use
// (filled by propagate_scope or an earlier restore) keeps it: only the same scope is accepted.
PyObject* node_setstate(PyObject* o, PyObject* state) {
    return guarded(kNoObject, [&] {
        if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2)
            raise(PyExc_TypeError, "%.200s state must be a tuple (scope, instance dict or None), got %.200s",
                  class_name(o), Py_TYPE(state)->tp_name);
        // Both are borrowed from the state tuple, which the caller keeps alive during the call.
        PyObject *scope = PyTuple_GET_ITEM(state, 0), *dict = PyTuple_GET_ITEM(state, 1);
        const Ref items = ext::sequence_items(scope, "a node's scope must be a sequence of variables");
        std::unordered_set<int> s;
        // Goes through to_var, so a negative variable is refused. Repeated entries collapse in the
        // set.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) s.insert(to_var(PyTuple_GET_ITEM(items.get(), i)));
        if (dict != Py_None) {
            // A dictionary in the state can be restored only where the class has room for one;
            // otherwise the attributes would be lost without notice.
            if (!_PyObject_GetDictPtr(o))
                raise(PyExc_TypeError, "%.200s has no instance dictionary", Py_TYPE(o)->tp_name);
            // PyObject_GenericGetDict creates the dictionary if the object has none yet and
            // returns a new reference. The saved entries are merged in, so attributes set by a
            // constructor remain unless the state names them.
            Ref mine(ext::check(PyObject_GenericGetDict(o, nullptr)));
            if (PyDict_Update(mine.get(), dict) < 0) throw PythonError{};
        }
        // Tested after the last Python code above has run.
        auto* node = as_node(o);
        // Unpickling passes because the constructor left scope_fixed false. A second call with the
        // same scope passes as well, while a different one is refused: {0, 2} cannot become {0, 3}
        // on a node in use.
        if (node->initialised && node->scope_fixed && s != node->scope)
            raise(PyExc_TypeError, "%.200s %zu is already initialised; nodes are immutable",
                  class_name(o), node->id);
        node->scope = std::move(s);
        // From now on another restore must match. propagate_scope does not look at this flag and
        // may still compute the scope afresh.
        node->scope_fixed = true;
        return Py_NewRef(Py_None);
    });
}

// Negative positions are refused and do not count from the end as in a Python list. They must be
// stopped before the cast to size_t.
size_t index_arg(PyObject* o) {
    Ref index(ext::check(PyNumber_Index(o)));
    Py_ssize_t i = PyLong_AsSsize_t(index.get());
    // For -1 the pending exception decides: with one the conversion failed, without one the caller
    // really passed -1 and the next test reports it.
    if (i == -1) ext::throw_if_error();
    if (i < 0) raise(PyExc_IndexError, "index %zd out of range", i);
    return static_cast<size_t>(i);
}

InternalNode* as_internal(PyObject* o) { return reinterpret_cast<InternalNode*>(o); }
// The node declares its table by the base type. The cast is valid because this is called for
// InternalNode objects, whose table starts with the base part.
InternalNodeVTable* internal_vt(PyObject* o) { return reinterpret_cast<InternalNodeVTable*>(as_node(o)->vtab); }

PyObject* get_children(PyObject* o, void*) { return Py_NewRef(as_internal(o)->children); }
PyObject* py_num_children(PyObject* o, PyObject*) {
    return PyLong_FromSize_t(internal_vt(o)->num_children(as_internal(o)));
}
PyObject* py_child(PyObject* o, PyObject* i) {
    // An index past the end comes back as null with IndexError pending, and that null is returned
    // to Python unchanged.
    return guarded(kNoObject, [&] { return internal_vt(o)->child(as_internal(o), index_arg(i)); });
}

PyObject* get_weights(PyObject* o, void*) {
    return guarded(kNoObject, [&] { return tuple_of(reinterpret_cast<SumNode*>(o)->weights); });
}
PyObject* py_weight(PyObject* o, PyObject* i) {
    return guarded(kNoObject, [&] {
        auto* vt = reinterpret_cast<SumNodeVTable*>(as_node(o)->vtab);
        // Goes through the node's table, which reports a bad index by a pending exception; the
        // test below turns it into a failure in place of a returned -1.0.
        double w = vt->weight(reinterpret_cast<SumNode*>(o), index_arg(i));
        ext::throw_if_error();
        return PyFloat_FromDouble(w);
    });
}

InputNodeVTable* input_vt(PyObject* o) { return reinterpret_cast<InputNodeVTable*>(as_node(o)->vtab); }

PyObject* get_var(PyObject* o, void*) { return PyLong_FromLong(reinterpret_cast<InputNode*>(o)->var); }
PyObject* py_value(PyObject* o, PyObject* ev) {
    return guarded(kNoObject, [&] {
        // The table function reads the object as an Evidence without checking, so the type has to
        // be established first.
        auto* evidence = ext::typed_arg<Evidence>(ev, &EvidenceType, "evidence");
        const double v = input_vt(o)->value(reinterpret_cast<InputNode*>(o), evidence);
        ext::throw_if_error();
        return PyFloat_FromDouble(v);
    });
}

// sample_into(rng, row): row is a writable buffer of C ints long enough to hold the variable.
PyObject* py_sample_into(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"rng", "row"};
    static const ext::Signature sig{"sample_into", names, 2};
    return guarded(kNoObject, [&] {
        const auto [rng, row] = sig.parse(args, nargs, kwnames);
        auto* random = ext::typed_arg<RandomState>(rng, &RandomStateType, "rng");
        // The view lives until the end of the lambda, so the row's memory stays exported while the
        // leaf writes to it.
        ext::Buffer view;
        // The three flags ask for a writable, contiguous buffer that describes its element type,
        // and the holds test below reads that type.
        if (!view.acquire(row, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS)) throw PythonError{};
        const int var = reinterpret_cast<InputNode*>(o)->var;
        // len is in bytes. With 4-byte ints and variable 3, a buffer of 12 bytes has 3 entries and
        // is refused, and one of 16 bytes has 4 and is accepted. This is the bound that
        // leaf_sample_into itself leaves to its caller.
        if (!view.holds('i', sizeof(int)) || view.len() / static_cast<Py_ssize_t>(sizeof(int)) <= var)
            raise(PyExc_ValueError, "row must be a writable int32 buffer with more than %d entries", var);
        input_vt(o)->sample_into(reinterpret_cast<InputNode*>(o), random, view.data<int>());
        ext::throw_if_error();
        return Py_NewRef(Py_None);
    });
}

FiniteDiscreteInputNode* as_leaf(PyObject* o) { return reinterpret_cast<FiniteDiscreteInputNode*>(o); }
FiniteDiscreteInputNodeVTable* leaf_vt(PyObject* o) {
    return reinterpret_cast<FiniteDiscreteInputNodeVTable*>(as_node(o)->vtab);
}

PyObject* get_num_states(PyObject* o, void*) { return PyLong_FromSize_t(leaf_vt(o)->num_states(as_leaf(o))); }
PyObject* get_probs(PyObject* o, void*) {
    // Builds a new tuple of K numbers on each read, so a loop should fetch it once or use prob.
    return guarded(kNoObject, [&] { return tuple_of(as_leaf(o)->probs); });
}
PyObject* py_prob(PyObject* o, PyObject* s) {
    return guarded(kNoObject, [&] {
        double p = leaf_vt(o)->prob(as_leaf(o), to_int(s, "state"));
        ext::throw_if_error();
        return PyFloat_FromDouble(p);
    });
}
PyObject* get_p(PyObject* o, void*) { return PyFloat_FromDouble(bernoulli_p(o)); }
PyObject* get_positive(PyObject* o, void*) {
    return PyBool_FromLong(reinterpret_cast<LiteralInputNode*>(o)->positive);
}
PyObject* get_loc(PyObject* o, void*) { return PyFloat_FromDouble(reinterpret_cast<DiscreteLogisticInputNode*>(o)->loc); }
PyObject* get_scale(PyObject* o, void*) {
    return PyFloat_FromDouble(reinterpret_cast<DiscreteLogisticInputNode*>(o)->scale);
}

// Inherited by the node classes below. One __reduce__ serves them because init_args branches on
// the class.
PyMethodDef circuit_methods[] = {
    {"propagate_scope", py_propagate_scope, METH_NOARGS,
     "propagate_scope()\n\nFill the scope of this node and of every node below it."},
    {"vars", py_vars, METH_NOARGS, "vars() -> list\n\nThe scope's variables in ascending order."},
    {"__reduce__", node_reduce, METH_NOARGS, nullptr},
    {"__setstate__", node_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};
// The setter slots are null, which makes these attributes read-only from Python, in line with
// nodes being immutable.
PyGetSetDef circuit_getset[] = {
    {"id", get_id, nullptr, "Node id, unique within a circuit.", nullptr},
    {"kind", get_kind, nullptr, "0 sum, 1 product, 2 input.", nullptr},
    {"scope", get_scope, nullptr, "The variables below this node (a new set; see propagate_scope).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef internal_methods[] = {
    {"num_children", py_num_children, METH_NOARGS, "num_children() -> int"},
    {"child", py_child, METH_O, "child(i) -> CircuitNode"},
    {nullptr, nullptr, 0, nullptr}};
PyGetSetDef internal_getset[] = {
    {"children", get_children, nullptr, "The children, in order (a tuple).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef sum_methods[] = {{"weight", py_weight, METH_O, "weight(i) -> float: linear weight of child i"},
                             {nullptr, nullptr, 0, nullptr}};
PyGetSetDef sum_getset[] = {{"weights", get_weights, nullptr, "Linear weights, one per child (a tuple).", nullptr},
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef input_methods[] = {
    {"value", py_value, METH_O, "value(evidence) -> float: probability of the evidence at this leaf"},
    {"sample_into", ext::fastcall(py_sample_into),
     METH_FASTCALL | METH_KEYWORDS, "sample_into(rng, row)\n\nWrite a drawn state at row[var]."},
    {nullptr, nullptr, 0, nullptr}};
PyGetSetDef input_getset[] = {{"var", get_var, nullptr, "The leaf's variable index.", nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef finite_methods[] = {{"prob", py_prob, METH_O, "prob(s) -> float (0.0 outside the states)"},
                                {nullptr, nullptr, 0, nullptr}};
PyGetSetDef finite_getset[] = {
    {"num_states", get_num_states, nullptr, "State count K (states 0..K-1).", nullptr},
    {"probs", get_probs, nullptr, "State probabilities (a tuple).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef bernoulli_getset[] = {{"p", get_p, nullptr, "Probability of state 1.", nullptr},
                                  {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef literal_getset[] = {{"positive", get_positive, nullptr, "True: state 1 has probability 1.", nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef logistic_getset[] = {{"loc", get_loc, nullptr, nullptr, nullptr},
                                 {"scale", get_scale, nullptr, nullptr, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- Evidence and RandomState objects -------------------------------------------------------

Evidence* as_evidence(PyObject* o) { return reinterpret_cast<Evidence*>(o); }

PyObject* py_reset(PyObject* o, PyObject* n) {
    return guarded(kNoObject, [&] {
        as_evidence(o)->vtab->reset(as_evidence(o), to_int(n, "n_vars"));
        // reset reports a negative count or a lack of memory through a pending exception, as it
        // returns nothing.
        ext::throw_if_error();
        return Py_NewRef(Py_None);
    });
}

PyObject* py_set_value(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"var", "value"};
    static const ext::Signature sig{"set_value", names, 2};
    return guarded(kNoObject, [&] {
        const auto [var, value] = sig.parse(args, nargs, kwnames);
        // The table function has no way to fail, so no error test follows; bad arguments throw
        // from to_int before it is called.
        as_evidence(o)->vtab->set_value(as_evidence(o), to_int(var, "var"), to_int(value, "value"));
        return Py_NewRef(Py_None);
    });
}

PyObject* py_value_of(PyObject* o, PyObject* var) {
    return guarded(kNoObject, [&] {
        return PyLong_FromLong(as_evidence(o)->vtab->value_of(as_evidence(o), to_int(var, "var")));
    });
}

PyObject* py_bind_scope(PyObject* o, PyObject* scope) {
    return guarded(kNoObject, [&] {
        Ref it(ext::check(PyObject_GetIter(scope)));
        // The variables are collected into a native set first, so the argument can be any
        // iterable, such as the set a node's scope attribute returns.
        std::unordered_set<int> s;
        while (Ref item{PyIter_Next(it.get())}) s.insert(to_int(item.get(), "var"));
        // PyIter_Next returns null both at the end and on an error. Without this test a failing
        // iterator would look like a shorter scope and the check could pass wrongly.
        ext::throw_if_error();
        as_evidence(o)->vtab->bind_scope(as_evidence(o), s);
        // This second test picks up the verdict of bind_scope itself.
        ext::throw_if_error();
        return Py_NewRef(Py_None);
    });
}

PyObject* get_values(PyObject* o, void*) {
    return guarded(kNoObject, [&] { return tuple_of(as_evidence(o)->values); });
}

// Rebuilds by calling the class without arguments and passing the values as state to
// evidence_setstate. get_values handles its own failures, so a null test is enough here.
PyObject* evidence_reduce(PyObject* o, PyObject*) {
    Ref values(get_values(o, nullptr));
    if (!values) return nullptr;
    return Py_BuildValue("(O()O)", Py_TYPE(o), values.get());
}

PyObject* evidence_setstate(PyObject* o, PyObject* state) {
    return guarded(kNoObject, [&] {
        const Ref items = ext::sequence_items(state, "Evidence state must be a sequence of ints");
        std::vector<int> v(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = to_int(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), "value");
        // Replaced after all items have been converted, so a bad item leaves the record as it was.
        // The length comes along with the values and again defines which variables set_value
        // accepts.
        as_evidence(o)->values = std::move(v);
        return Py_NewRef(Py_None);
    });
}

PyMethodDef evidence_methods[] = {
    {"reset", py_reset, METH_O, "reset(n_vars)\n\nPrepare variables 0..n_vars-1, all unset (-1)."},
    {"set_value", ext::fastcall(py_set_value),
     METH_FASTCALL | METH_KEYWORDS, "set_value(var, value)\n\nRecord a value (variables outside the reset range are ignored)."},
    {"value_of", py_value_of, METH_O, "value_of(var) -> int: the recorded value, -1 when unset"},
    {"bind_scope", py_bind_scope, METH_O, "bind_scope(scope)\n\nCheck that every variable of scope has a value."},
    {"__reduce__", evidence_reduce, METH_NOARGS, nullptr},
    {"__setstate__", evidence_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};
PyGetSetDef evidence_getset[] = {{"values", get_values, nullptr, "Values by variable, -1 where unset.", nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};

RandomState* as_rng(PyObject* o) { return reinterpret_cast<RandomState*>(o); }

// The creation routine: the state is the seed.
int rng_construct(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"seed"};
    static const ext::Signature sig{"RandomState", names, 1};
    // The seed is taken at creation, and the class has no initialiser of its own, so calling
    // __init__ again does not restart the stream.
    return guarded(-1, [&] {
        const auto [seed_arg] = sig.parse(args, kwds);
        Ref seed(ext::check(PyNumber_Index(seed_arg)));
        // Negative integers and those from 2**64 upwards raise in this conversion and are not
        // wrapped.
        const unsigned long long state = PyLong_AsUnsignedLongLong(seed.get());
        // 2**64 - 1 is a valid seed that equals the error value, so the pending exception has to
        // decide.
        if (state == static_cast<unsigned long long>(-1)) ext::throw_if_error();
        as_rng(o)->state = state;
        return 0;
    });
}

PyObject* py_uniform(PyObject* o, PyObject*) { return PyFloat_FromDouble(as_rng(o)->vtab->uniform(as_rng(o))); }

// The state is itself a seed that continues the stream.
PyObject* rng_reduce(PyObject* o, PyObject*) {
    // After one draw from seed 0 the state is 0x9E3779B97F4A7C15. A RandomState created from that
    // number returns as its first value what the original returns as its second.
    return Py_BuildValue("(O(K))", Py_TYPE(o), static_cast<unsigned long long>(as_rng(o)->state));
}

PyMethodDef rng_methods[] = {{"uniform", py_uniform, METH_NOARGS, "uniform() -> float on [0, 1)"},
                             {"__reduce__", rng_reduce, METH_NOARGS, nullptr},
                             {nullptr, nullptr, 0, nullptr}};

// ---- module ---------------------------------------------------------------------------------

void fill_vtables() {
    // Tables copy their base part by value, so they are filled from the base down. An entry
    // changed in vt_circuit later on would not reach the others.
    vt_circuit = {nullptr, propagate_scope, vars, nullptr};
    vt_internal = {vt_circuit, num_children, child};
    vt_sum = {vt_internal, nullptr, weight};
    vt_product = {vt_internal};
    vt_input = {vt_circuit, input_value, input_sample_into};
    // The value and sampling functions of the base leaf are replaced here by those that read the
    // probability vector.
    vt_finite = {{vt_circuit, leaf_value, leaf_sample_into}, num_states, prob, leaf_var};
    // The five concrete leaves differ in how they build their vector and not in how they use it,
    // so their tables are copies of vt_finite.
    vt_categorical = vt_bernoulli = vt_indicator = vt_literal = vt_logistic = vt_finite;
    vt_evidence = {value_of, nullptr, bind_scope, nullptr, reset, set_value};
    vt_random = {uniform};
}

// Every node class pickles itself, and a graph of nodes may nest as deep as memory allows.
ext::ClassSpec node_class(const char* name, const char* doc, std::vector<ext::FieldInfo> fields,
                          initproc init, PyMethodDef* methods, PyGetSetDef* getset) {
    ext::ClassSpec s{name, doc, std::move(fields)};
    s.methods = methods;
    s.getset = getset;
    s.construct = node_construct;
    s.init = init;
    s.pickles_itself = true;
    // Freeing the top of a long chain of nodes frees its children in turn, one nested call per
    // level. Python's trashcan mechanism defers the deep part, so the C stack does not overflow.
    s.trashcan = true;
    return s;
}

// The specs are built when the library loads, in the order in which they stand, and they point to
// the method and getter tables defined above.
const ext::ClassSpec circuit_node_spec = node_class(
    "morvo.nodes.CircuitNode",
    "CircuitNode(id, kind)\n\nBase of every circuit node: id, kind (0 sum, 1 product, 2 input) and scope.\n"
    "The kinds 0, 1 and 2 belong to SumNode, ProductNode and the leaf classes; a base-class node takes\n"
    "another. A node is immutable once initialised.",
    circuit_fields(), circuit_init, circuit_methods, circuit_getset);
// Passes no initialiser of its own; the same holds for InputNode and FiniteDiscreteInputNode.
const ext::ClassSpec internal_node_spec = node_class(
    "morvo.nodes.InternalNode", "Base of the nodes with children.", internal_fields(), nullptr,
    internal_methods, internal_getset);
const ext::ClassSpec sum_node_spec = node_class(
    "morvo.nodes.SumNode",
    "SumNode(id, children, weights)\n\nWeighted mixture of its children (linear weights, used as given).",
    ext::fields(internal_fields(), {ext::member<&SumNode::weights>()}), sum_init, sum_methods, sum_getset);
const ext::ClassSpec product_node_spec = node_class(
    "morvo.nodes.ProductNode", "ProductNode(id, children)\n\nProduct of its children.", internal_fields(),
    product_init, nullptr, nullptr);
const ext::ClassSpec input_node_spec = node_class(
    "morvo.nodes.InputNode", "Base of the leaves: a distribution over one variable.", input_fields(), nullptr,
    input_methods, input_getset);
const ext::ClassSpec finite_node_spec = node_class(
    "morvo.nodes.FiniteDiscreteInputNode", "Base of the leaves over the states 0..K-1 of one variable.",
    finite_fields(), nullptr, finite_methods, finite_getset);
// A null method table adds nothing to the inherited methods: value, sample_into and prob come from
// the leaf bases.
const ext::ClassSpec categorical_node_spec = node_class(
    "morvo.nodes.CategoricalInputNode",
    "CategoricalInputNode(id, var, probs)\n\nState s has probability probs[s] (K = len(probs)).",
    finite_fields(), categorical_init, nullptr, nullptr);
const ext::ClassSpec bernoulli_node_spec = node_class(
    "morvo.nodes.BernoulliInputNode", "BernoulliInputNode(id, var, p)\n\nTwo states: prob(0) = 1 - p, prob(1) = p.",
    finite_fields(), bernoulli_init, nullptr, bernoulli_getset);
const ext::ClassSpec indicator_node_spec = node_class(
    "morvo.nodes.IndicatorInputNode",
    "IndicatorInputNode(id, var, value, num_states)\n\nProbability 1 at state `value`.",
    ext::fields(finite_fields(), {ext::member<&IndicatorInputNode::value>()}), indicator_init, nullptr, nullptr);
const ext::ClassSpec literal_node_spec = node_class(
    "morvo.nodes.LiteralInputNode",
    "LiteralInputNode(id, var, positive=True)\n\nTwo states: probability 1 at state 1 if positive, else at 0.",
    ext::fields(finite_fields(), {ext::member<&LiteralInputNode::positive>()}), literal_init, nullptr,
    literal_getset);
const ext::ClassSpec logistic_node_spec = node_class(
    "morvo.nodes.DiscreteLogisticInputNode",
    "DiscreteLogisticInputNode(id, var, num_states, loc, scale)\n\nLogistic(loc, scale) discretised to the "
    "states 0..K-1: state s takes the mass of [s - 0.5, s + 0.5], the end states also the tails.",
    ext::fields(finite_fields(),
                {ext::member<&DiscreteLogisticInputNode::loc>(), ext::member<&DiscreteLogisticInputNode::scale>()}),
    logistic_init, nullptr, logistic_getset);

ext::ClassSpec evidence_class() {
    ext::ClassSpec s{"morvo.nodes.Evidence", "Evidence()\n\nValues of the variables of one data row, -1 where unset.",
                     {ext::member<&Evidence::values>()}};
    s.methods = evidence_methods;
    s.getset = evidence_getset;
    s.pickles_itself = true;
    return s;
}
const ext::ClassSpec evidence_spec = evidence_class();

ext::ClassSpec random_state_class() {
    ext::ClassSpec s{"morvo.nodes.RandomState",
                     "RandomState(seed)\n\nSplitMix64 generator seeded with an int in [0, 2**64); uniform() returns the "
                     "top 53 bits of the next output times 2**-53. Equal seeds give equal streams.",
                     {ext::member<&RandomState::state>()}};
    s.methods = rng_methods;
    s.construct = rng_construct;
    s.pickles_itself = true;
    return s;
}
const ext::ClassSpec random_state_spec = random_state_class();

// fill_vtables runs first because ready receives the tables' addresses. A base class must be made
// ready before the classes that name it as their base, so the order of the calls follows the class
// tree.
void exec_module(PyObject* m) {
    fill_vtables();
    Class<CircuitNode>::ready(m, circuit_node_spec, &vt_circuit);
    Class<InternalNode>::ready(m, internal_node_spec, &vt_internal, &CircuitNodeType);
    Class<SumNode>::ready(m, sum_node_spec, &vt_sum, &InternalNodeType);
    Class<ProductNode>::ready(m, product_node_spec, &vt_product, &InternalNodeType);
    Class<InputNode>::ready(m, input_node_spec, &vt_input, &CircuitNodeType);
    Class<FiniteDiscreteInputNode>::ready(m, finite_node_spec, &vt_finite, &InputNodeType);
    PyTypeObject* finite = &FiniteDiscreteInputNodeType;
    Class<CategoricalInputNode>::ready(m, categorical_node_spec, &vt_categorical, finite);
    Class<BernoulliInputNode>::ready(m, bernoulli_node_spec, &vt_bernoulli, finite);
    Class<IndicatorInputNode>::ready(m, indicator_node_spec, &vt_indicator, finite);
    Class<LiteralInputNode>::ready(m, literal_node_spec, &vt_literal, finite);
    Class<DiscreteLogisticInputNode>::ready(m, logistic_node_spec, &vt_logistic, finite);
    Class<Evidence>::ready(m, evidence_spec, &vt_evidence);
    Class<RandomState>::ready(m, random_state_spec, &vt_random);
}

}  // namespace

MORVO_MODULE(nodes, "morvo.nodes",
             "Circuit node classes, the evidence record of one data row and the samplers' random generator.",
             nullptr, exec_module)

}  // namespace morvo::nodes
