"""morvo.nodes and morvo.circuit: node classes, their operation tables, Evidence, RandomState."""
import ctypes
import math
import pickle

import numpy as np
import pytest
from scipy.stats import logistic

import morvo.nodes as mn
from morvo.circuit import Circuit
from morvo.nodes import (BernoulliInputNode, CategoricalInputNode, CircuitNode,
                         DiscreteLogisticInputNode, Evidence, FiniteDiscreteInputNode,
                         IndicatorInputNode, InputNode, InternalNode, LiteralInputNode,
                         ProductNode, RandomState, SumNode)

from circuits import nodes_of, random_circuit
from native_abi import SCOPE_OFFSET, vtable_fn

P, V, I = ctypes.py_object, ctypes.c_void_p, ctypes.c_int
U64 = 2**64
CLASSES = [CircuitNode, InternalNode, SumNode, ProductNode, InputNode, FiniteDiscreteInputNode,
           CategoricalInputNode, BernoulliInputNode, IndicatorInputNode, LiteralInputNode,
           DiscreteLogisticInputNode, Evidence, RandomState]


def splitmix64(seed, n):
    """The documented generator, in plain Python: n uniforms from `seed`."""
    out, state = [], seed
    for _ in range(n):
        state = (state + 0x9E3779B97F4A7C15) % U64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % U64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % U64
        z ^= z >> 31
        out.append((z >> 11) * 2.0**-53)
    return out


def evidence(values):
    ev = Evidence.__new__(Evidence)
    ev.reset(len(values))
    for v, x in enumerate(values):
        ev.set_value(v, x)
    return ev


# ---- leaves -------------------------------------------------------------------------------------

def logistic_probs(k, loc, scale):
    cdf = logistic.cdf(np.arange(k - 1) + 0.5, loc, scale)
    edges = np.concatenate([[0.0], cdf, [1.0]])
    return np.diff(edges)


@pytest.mark.parametrize("leaf, var, probs, args", [
    (CategoricalInputNode(3, 1, [0.2, 0.5, 0.3]), 1, [0.2, 0.5, 0.3], (3, 1, [0.2, 0.5, 0.3])),
    (BernoulliInputNode(4, 0, 0.25), 0, [0.75, 0.25], (4, 0, 0.25)),
    (IndicatorInputNode(5, 2, 1, 4), 2, [0, 1, 0, 0], None),
    (LiteralInputNode(6, 7), 7, [0, 1], None),
    (LiteralInputNode(6, 7, positive=False), 7, [1, 0], None),
    (DiscreteLogisticInputNode(7, 0, 5, 1.3, 0.7), 0, logistic_probs(5, 1.3, 0.7), None),
    (DiscreteLogisticInputNode(8, 0, 1, 0.0, 1.0), 0, [1.0], None),
])
def test_leaf_distribution(leaf, var, probs, args):
    assert (leaf.kind, leaf.var, leaf.num_states) == (2, var, len(probs))
    np.testing.assert_allclose(leaf.probs, probs, rtol=1e-12, atol=1e-15)
    assert [leaf.prob(s) for s in range(-1, len(probs) + 1)] == [0.0, *leaf.probs, 0.0]
    copy = pickle.loads(pickle.dumps(leaf))
    assert type(copy) is type(leaf) and copy.probs == leaf.probs and copy.id == leaf.id


def test_leaf_value_reads_the_evidence_and_is_zero_outside_the_states():
    leaf = CategoricalInputNode(0, 1, [0.1, 0.9])
    assert leaf.value(evidence([-1, 1])) == 0.9
    assert leaf.value(evidence([0, 2])) == 0.0      # a state beyond K
    assert leaf.value(evidence([0, -1])) == 0.0     # unset
    assert leaf.value(evidence([0])) == 0.0         # variable beyond the record
    with pytest.raises(TypeError):
        leaf.value(None)


def test_sample_into_is_the_inverse_cdf_of_the_stream():
    leaf = CategoricalInputNode(0, 2, [0.2, 0.5, 0.3])
    rng, row = RandomState(11), np.full(4, -1, dtype=np.int32)
    cdf = np.cumsum(leaf.probs)
    for u in splitmix64(11, 50):
        leaf.sample_into(rng, row)
        assert row[2] == min(int(np.searchsorted(cdf, u, side="right")), 2)
    assert row[[0, 1, 3]].tolist() == [-1, -1, -1]
    with pytest.raises(ValueError, match="int32"):
        leaf.sample_into(rng, np.zeros(2, dtype=np.int32))     # too short for var 2
    with pytest.raises(ValueError, match="int32"):
        leaf.sample_into(rng, np.zeros(4, dtype=np.int64))


def test_unnormalised_probs_fall_back_to_the_last_state():
    leaf = CategoricalInputNode(0, 0, [0.0, 0.0])
    row = np.zeros(1, dtype=np.int32)
    leaf.sample_into(RandomState(1), row)
    assert row[0] == 1


# ---- construction errors ------------------------------------------------------------------------

LEAF = BernoulliInputNode(0, 0, 0.5)
STATES_MSG = "num_states must be between 1 and 16777216"


@pytest.mark.parametrize("make, exc, match", [
    (lambda: SumNode(1, [LEAF, LEAF], [1.0]), ValueError, "2 children but 1 weights"),
    (lambda: SumNode(1, [LEAF, 3], [0.5, 0.5]), TypeError, "CircuitNode objects, got int"),
    (lambda: SumNode(1, [LEAF], [-0.5]), ValueError, "weights must be finite and non-negative"),
    (lambda: SumNode(1, [LEAF], [math.nan]), ValueError, "weights"),
    (lambda: SumNode(1, LEAF, [1.0]), TypeError, "sequence"),
    (lambda: ProductNode(1, [LEAF, "x"]), TypeError, "CircuitNode"),
    (lambda: ProductNode(-1, [LEAF]), OverflowError, None),
    (lambda: ProductNode(1.5, [LEAF]), TypeError, None),
    (lambda: CategoricalInputNode(1, 0, []), ValueError, "at least one state"),
    (lambda: CategoricalInputNode(1, 0, [0.5, math.inf]), ValueError, "probs"),
    (lambda: CategoricalInputNode(1, -1, [1.0]), ValueError, "var must be non-negative"),
    (lambda: CategoricalInputNode(1, 2**31, [1.0]), OverflowError, "32-bit"),
    (lambda: BernoulliInputNode(1, 0, 1.5), ValueError, r"\[0, 1\]"),
    (lambda: BernoulliInputNode(1, 0, math.nan), ValueError, r"\[0, 1\]"),
    (lambda: IndicatorInputNode(1, 0, 3, 3), ValueError, "outside the states"),
    (lambda: IndicatorInputNode(1, 0, 0, 0), ValueError, f"^{STATES_MSG}, got 0$"),
    (lambda: IndicatorInputNode(1, 0, 0, 2**24 + 1), ValueError, f"^{STATES_MSG}, got 16777217$"),
    (lambda: DiscreteLogisticInputNode(1, 0, -3, 0.0, 1.0), ValueError, f"^{STATES_MSG}, got -3$"),
    (lambda: DiscreteLogisticInputNode(1, 0, 2**31 - 1, 0.0, 1.0), ValueError,
     f"^{STATES_MSG}, got 2147483647$"),
    (lambda: DiscreteLogisticInputNode(1, 0, 3, 0.0, 0.0), ValueError, "scale"),
    (lambda: DiscreteLogisticInputNode(1, 0, 3, math.nan, 1.0), ValueError, "loc"),
    (lambda: SumNode(1, [LEAF]), TypeError, r"SumNode\(\) takes exactly 3 positional arguments \(2 given\)"),
    (lambda: LiteralInputNode(1, 0, True, 4), TypeError, "at most 3"),
    (lambda: CategoricalInputNode(1, 0, probs=[1.0], colour=2), TypeError, "unexpected keyword"),
])
def test_construction_errors(make, exc, match):
    with pytest.raises(exc, match=match):
        make()


def test_keywords_and_defaults():
    s = SumNode(id=1, children=[LEAF], weights=(1.0,))
    assert s.children == (LEAF,) and s.weights == (1.0,) and s.kind == 0
    assert LiteralInputNode(2, var=3).positive is True
    node = CircuitNode(9, 3)
    assert (node.id, node.kind, node.scope) == (9, 3, set())
    assert CircuitNode(2**64 - 1, 7).id == 2**64 - 1


class PyBase(CircuitNode):
    """A Python subclass of a base class: still a base-class node."""


class PyInternal(InternalNode):
    def __init__(self, id, kind):
        super().__init__(id, kind)


class Tagged(SumNode):
    """A Python subclass with instance state."""


def test_kind_belongs_to_the_class():
    # Callers dispatch on kind and then use that kind's operations.
    for cls, kind in [(SumNode, 0), (ProductNode, 1), (CategoricalInputNode, 2),
                      (DiscreteLogisticInputNode, 2), (CircuitNode, -1), (InternalNode, -1),
                      (InputNode, -1)]:
        assert cls.__new__(cls).kind == kind, cls
    node = SumNode.__new__(SumNode)
    with pytest.raises(ValueError, match="SumNode has kind 0, not 2"):
        CircuitNode.__init__(node, 1, 2)
    assert node.kind == 0
    for cls in (CircuitNode, InternalNode, InputNode, PyBase, PyInternal):
        for kind in (0, 1, 2):
            with pytest.raises(ValueError, match=f"^a {cls.__name__} cannot have kind {kind}: kinds 0, 1 "
                                                 "and 2 belong to SumNode, ProductNode and the leaf classes$"):
                cls(1, kind)
        assert [cls(1, kind).kind for kind in (-1, 3, 2**31 - 1)] == [-1, 3, 2**31 - 1]


@pytest.mark.parametrize("cls, args", [
    (CircuitNode, (1, 3)), (InputNode, (1, 4)), (PyInternal, (1, 5)),
    (SumNode, (1, [LEAF], [1.0])), (ProductNode, (1, [LEAF])), (Tagged, (1, [LEAF], [1.0])),
    (CategoricalInputNode, (1, 0, [0.5, 0.5])), (BernoulliInputNode, (1, 0, 0.5)),
    (IndicatorInputNode, (1, 0, 1, 3)), (LiteralInputNode, (1, 0)),
    (DiscreteLogisticInputNode, (1, 0, 3, 0.0, 1.0)),
])
def test_nodes_are_immutable(cls, args):
    node = cls(*args)
    before = pickle.dumps(node)
    for init, again in [(type(node).__init__, args), (CircuitNode.__init__, (2, 9))]:
        with pytest.raises(TypeError, match=f"^{cls.__name__} 1 is already initialised; nodes are immutable$"):
            init(node, *again)
    assert pickle.dumps(node) == before


def test_a_failed_first_initialisation_leaves_the_node_open():
    node = SumNode.__new__(SumNode)
    with pytest.raises(ValueError, match="weights"):
        node.__init__(1, [LEAF], [-1.0])
    node.__init__(1, [LEAF], [1.0])
    assert node.children == (LEAF,)

    class Twice(ProductNode):
        def __init__(self, id, children):
            super().__init__(id, children)
            super().__init__(id, [])

    with pytest.raises(TypeError, match="^Twice 4 is already initialised"):
        Twice(4, [LEAF])


# ---- the operation tables -----------------------------------------------------------------------

def test_every_class_publishes_its_table():
    for cls in CLASSES:
        assert type(cls.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule", cls


def test_internal_node_operations_through_the_table():
    a, b = BernoulliInputNode(0, 0, 0.5), BernoulliInputNode(1, 1, 0.5)
    s = SumNode(2, [a, b], [0.25, 0.75])
    num_children = vtable_fn(SumNode, 4, ctypes.c_size_t, P)
    child = vtable_fn(SumNode, 5, P, P, ctypes.c_size_t)
    weight = vtable_fn(SumNode, 7, ctypes.c_double, P, ctypes.c_size_t)
    assert num_children(s) == 2 and child(s, 1) is b and weight(s, 0) == 0.25
    with pytest.raises(IndexError):
        child(s, 2)
    with pytest.raises(IndexError):
        weight(s, 2)
    p = ProductNode(3, [b])
    assert vtable_fn(ProductNode, 4, ctypes.c_size_t, P)(p) == 1
    assert vtable_fn(ProductNode, 5, P, P, ctypes.c_size_t)(p, 0) is b
    assert (s.num_children(), s.child(0), s.weight(1)) == (2, a, 0.75)


@pytest.mark.parametrize("cls", [CategoricalInputNode, BernoulliInputNode, IndicatorInputNode,
                                 LiteralInputNode, DiscreteLogisticInputNode])
def test_leaf_operations_through_the_table(cls):
    leaf = {CategoricalInputNode: lambda: cls(5, 1, [0.3, 0.7]),
            BernoulliInputNode: lambda: cls(5, 1, 0.7),
            IndicatorInputNode: lambda: cls(5, 1, 1, 2),
            LiteralInputNode: lambda: cls(5, 1),
            DiscreteLogisticInputNode: lambda: cls(5, 1, 2, 0.5, 1.0)}[cls]()
    value = vtable_fn(cls, 4, ctypes.c_double, P, P)
    sample_into = vtable_fn(cls, 5, None, P, P, V)
    num_states = vtable_fn(cls, 6, ctypes.c_size_t, P)
    prob = vtable_fn(cls, 7, ctypes.c_double, P, I)
    var = vtable_fn(cls, 8, I, P)
    assert (num_states(leaf), var(leaf)) == (2, 1)
    assert [prob(leaf, s) for s in (-1, 0, 1, 2)] == [0.0, *leaf.probs, 0.0]
    assert value(leaf, evidence([0, 1])) == leaf.probs[1]
    row = np.full(2, -1, dtype=np.int32)
    sample_into(leaf, RandomState(0), row.ctypes.data)
    assert row[0] == -1 and row[1] in (0, 1)


def test_input_node_base_operations_raise():
    node = InputNode(1, 5)
    with pytest.raises(NotImplementedError):
        node.value(evidence([0]))
    with pytest.raises(NotImplementedError):
        node.sample_into(RandomState(0), np.zeros(1, dtype=np.int32))


def test_evidence_operations():
    value_of = vtable_fn(Evidence, 0, I, P, I)
    bind_scope = vtable_fn(Evidence, 2, None, P, V)
    reset = vtable_fn(Evidence, 4, None, P, I)
    set_value = vtable_fn(Evidence, 5, None, P, I, I)
    ev = Evidence.__new__(Evidence)
    reset(ev, 3)
    assert ev.values == (-1, -1, -1)
    set_value(ev, 0, 4)
    set_value(ev, 2, 1)
    set_value(ev, 3, 9)     # beyond the reset range: ignored
    set_value(ev, -1, 9)
    assert ev.values == (4, -1, 1)
    assert [value_of(ev, v) for v in (-1, 0, 1, 2, 3)] == [-1, 4, -1, 1, -1]
    node = ProductNode(0, [BernoulliInputNode(1, 0, 0.5), BernoulliInputNode(2, 2, 0.5)])
    node.propagate_scope()
    bind_scope(ev, id(node) + SCOPE_OFFSET)
    node = ProductNode(0, [BernoulliInputNode(1, 1, 0.5)])
    node.propagate_scope()
    with pytest.raises(ValueError, match="no value for variable 1"):
        bind_scope(ev, id(node) + SCOPE_OFFSET)
    with pytest.raises(ValueError, match="n_vars"):
        reset(ev, -1)
    assert pickle.loads(pickle.dumps(ev)).values == (4, -1, 1)


# ---- RandomState --------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 1, 12345, 2**63, U64 - 1])
def test_random_state_is_splitmix64(seed):
    rng = RandomState(seed)
    uniform = vtable_fn(RandomState, 0, ctypes.c_double, P)
    expected = splitmix64(seed, 20)
    got = [uniform(rng) if i % 2 else rng.uniform() for i in range(20)]
    assert got == expected
    assert all(0.0 <= u < 1.0 for u in got)


def test_random_state_pickle_continues_the_stream():
    rng = RandomState(5)
    rng.uniform()
    copy = pickle.loads(pickle.dumps(rng))
    assert [copy.uniform() for _ in range(5)] == [rng.uniform() for _ in range(5)]


@pytest.mark.parametrize("seed, exc", [(-1, OverflowError), (U64, OverflowError),
                                       (1.5, TypeError), ("3", TypeError), (None, TypeError)])
def test_random_state_seed_errors(seed, exc):
    with pytest.raises(exc):
        RandomState(seed)


# ---- scopes -------------------------------------------------------------------------------------

def leaf_vars(node):
    return {n.var for n in nodes_of(node) if n.kind == 2}


def test_propagate_scope_on_shared_subcircuits():
    root, _ = random_circuit(np.random.default_rng(3), n_vars=6, depth=4)
    for node in nodes_of(root):
        assert node.scope == leaf_vars(node)
        assert node.vars() == sorted(node.scope)
    for node in nodes_of(root):
        assert vtable_fn(CircuitNode, 2, P, P, I)(node, 0) == sorted(node.scope)


def test_shared_nodes_are_visited_once():
    # 80 layers of two nodes each pointing at both nodes below: 2**80 paths, 160 nodes.
    layer = [BernoulliInputNode(0, 0, 0.5), BernoulliInputNode(1, 1, 0.5)]
    for d in range(80):
        layer = [ProductNode(2 + 2 * d, layer), ProductNode(3 + 2 * d, layer)]
    layer[0].propagate_scope()
    assert layer[0].scope == {0, 1}


def test_deep_chain_and_cycles_raise_or_work():
    node = BernoulliInputNode(0, 4, 0.5)
    for i in range(1, 100_001):
        node = ProductNode(i, [node])
    node.propagate_scope()
    assert node.scope == {4}
    with pytest.raises(RecursionError):
        pickle.dumps(node)
    # A node made by __new__ and initialised after it became a child closes a cycle.
    a = ProductNode.__new__(ProductNode)
    b = SumNode(2, [a], [1.0])
    a.__init__(1, [b])
    with pytest.raises(ValueError, match="cycle"):
        b.propagate_scope()
    a = ProductNode.__new__(ProductNode)
    a.__init__(1, [a])
    with pytest.raises(ValueError, match="cycle through node id 1"):
        a.propagate_scope()


def test_python_subclass_overrides_are_dispatched():
    calls = []

    class Traced(ProductNode):
        def propagate_scope(self):
            calls.append(self.id)
            super().propagate_scope()

        def vars(self):
            return ["custom"]

    node = Traced(1, [BernoulliInputNode(0, 3, 0.5)])
    propagate = vtable_fn(CircuitNode, 1, None, P, I)
    propagate(node, 1)                      # skip_dispatch: the native operation
    assert calls == [] and node.scope == {3}
    propagate(node, 0)
    assert calls == [1]
    assert vtable_fn(CircuitNode, 2, P, P, I)(node, 0) == ["custom"]
    assert vtable_fn(CircuitNode, 2, P, P, I)(node, 1) == [3]


# ---- pickling and Circuit -----------------------------------------------------------------------

def test_pickle_keeps_sharing_scopes_and_subclass_state():
    shared = CategoricalInputNode(0, 0, [0.4, 0.6])
    root = Tagged(3, [ProductNode(1, [shared]), ProductNode(2, [shared])], [0.5, 0.5])
    root.tag = "x"
    root.propagate_scope()
    copy = pickle.loads(pickle.dumps(Circuit(root))).root
    assert type(copy) is Tagged and copy.tag == "x" and copy.scope == {0}
    assert copy.children[0].children[0] is copy.children[1].children[0]
    assert copy.weights == (0.5, 0.5) and copy.children[0].children[0].probs == (0.4, 0.6)
    base = pickle.loads(pickle.dumps(CircuitNode(7, 3)))
    assert (type(base), base.id, base.kind) == (CircuitNode, 7, 3)


def test_circuit():
    leaf = BernoulliInputNode(0, 2, 0.5)
    circuit = Circuit(ProductNode(1, [leaf]))
    assert circuit.root.scope == set()      # building does not propagate
    assert circuit.propagate_scope() is circuit and circuit.root.scope == {2}
    with pytest.raises(TypeError, match="CircuitNode"):
        Circuit("root")
    with pytest.raises(AttributeError):
        circuit.root = leaf


def test_read_only_attributes():
    s = SumNode(1, [LEAF], [1.0])
    for name in ("id", "kind", "scope", "children", "weights"):
        with pytest.raises(AttributeError):
            setattr(s, name, None)
    s.scope.add(5)          # a copy
    assert s.scope == set()
