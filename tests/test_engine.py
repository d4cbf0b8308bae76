"""morvo.queries._engine: the pair memo, tape, gradient rows and reverse sweep of CoupleContext
(driven through its published table), TapeEntry, pickling, and the two product-child matchers
(through their capsules)."""
import ctypes
import gc
import pickle

import numpy as np
import pytest

import morvo.queries._engine as E
import morvo.queries.expectation as X
from morvo.queries import otd
from morvo._graph import CompiledCircuit
from morvo.circuit import Circuit
from morvo.nodes import BernoulliInputNode, CategoricalInputNode, ProductNode, SumNode

from circuits import mirrored_products, with_scopes_propagated
from native_abi import Matchers, capsule_pointer, vtable_fn

P, D, S, I = ctypes.py_object, ctypes.c_double, ctypes.c_size_t, ctypes.c_int
NO_TAPE_IDX = ctypes.c_size_t.from_address(capsule_pointer(E.__pyx_capi__["NO_TAPE_IDX"], "size_t")).value


class Ops:
    """The eight operations of CoupleContext's table, in slot order."""

    def __init__(self):
        C = E.CoupleContext
        self.memo_lookup = vtable_fn(C, 0, I, P, P, P, ctypes.POINTER(D))
        self.memo_store = vtable_fn(C, 1, I, P, P, P, D)
        self.tape_index = vtable_fn(C, 2, S, P, P, P)
        self.record_entry = vtable_fn(C, 3, I, P, P, P, P)
        self.sum_grad_row = vtable_fn(C, 4, P, P, I, P, S)
        self.cat_grad_row = vtable_fn(C, 5, P, P, I, P, S)
        self.run_backward = vtable_fn(C, 6, I, P)
        self.reset = vtable_fn(C, 7, I, P)

    def lookup(self, ctx, a, b):
        out = D(-5.0)
        found = self.memo_lookup(ctx, a, b, ctypes.byref(out))
        return found, out.value


@pytest.fixture
def ops():
    return Ops()


def leaf(i, var=0):
    return CategoricalInputNode(i, var, [0.25, 0.75])


def fresh(ops):
    ctx = E.CoupleContext()
    assert ops.reset(ctx) == 0
    return ctx


def test_memo_and_tape_by_ordered_pair(ops):
    ctx = fresh(ops)
    a, b = leaf(1), leaf(2)
    assert ops.lookup(ctx, a, b) == (0, -5.0)
    assert ops.memo_store(ctx, a, b, 0.5) == 0
    assert ops.lookup(ctx, a, b) == (1, 0.5)
    assert ops.lookup(ctx, b, a)[0] == 0  # the pair is ordered
    assert ops.tape_index(ctx, a, b) == NO_TAPE_IDX
    e0, e1 = E.TapeEntry(), E.TapeEntry()
    assert ops.record_entry(ctx, e0, a, b) == 0
    assert ops.record_entry(ctx, e1, b, a) == 0
    assert (ops.tape_index(ctx, a, b), ops.tape_index(ctx, b, a)) == (0, 1)
    state = dict(zip(["cat_grads0", "cat_grads1", "couple_memo", "pair_to_tape", "recording",
                      "sum_grads0", "sum_grads1", "tape", "tape_adjoints"], ctx.__reduce__()[2]))
    assert state["couple_memo"] == {(1 << 32) | 2: 0.5}
    assert state["pair_to_tape"] == {(1 << 32) | 2: 0, (2 << 32) | 1: 1}
    assert state["tape"] == [e0, e1] and state["tape_adjoints"] == [0.0, 0.0]
    assert ops.reset(ctx) == 0
    assert ops.lookup(ctx, a, b)[0] == 0 and ops.tape_index(ctx, a, b) == NO_TAPE_IDX
    assert ctx.__reduce__()[2] == ({}, {}, {}, {}, False, {}, {}, [], [])


@pytest.mark.parametrize("ids", [(2**32, 1), (1, 2**32), (2**40, 2**40)])
def test_ids_beyond_32_bits_never_form_a_key(ops, ids):
    ctx = fresh(ops)
    a, b = leaf(ids[0]), leaf(ids[1])
    with pytest.raises(ValueError, match="below 2\\*\\*32"):
        ops.lookup(ctx, a, b)
    with pytest.raises(ValueError, match="below 2\\*\\*32"):
        ops.memo_store(ctx, a, b, 1.0)
    with pytest.raises(ValueError, match="below 2\\*\\*32"):
        ops.record_entry(ctx, E.TapeEntry(), a, b)
    assert ops.tape_index(ctx, a, b) == NO_TAPE_IDX
    # (2**32, 1) would wrap onto the key of (0, 1)
    assert ops.lookup(ctx, leaf(0), leaf(1))[0] == 0


def test_gradient_rows_per_side(ops):
    ctx = fresh(ops)
    a = leaf(7)
    row = ops.cat_grad_row(ctx, 0, a, 2)
    assert row.dtype == np.float64 and list(row) == [0.0, 0.0]
    row[1] = 3.0
    assert ops.cat_grad_row(ctx, 0, a, 2) is row
    assert list(ops.cat_grad_row(ctx, 1, a, 2)) == [0.0, 0.0]
    assert list(ops.sum_grad_row(ctx, 1, a, 3)) == [0.0] * 3
    cat0, cat1, _, _, _, sum0, sum1, _, _ = ctx.__reduce__()[2]
    assert set(cat0) == set(cat1) == set(sum1) == {7} and sum0 == {}
    # another node under the same id with another length: never an out-of-bounds row
    with pytest.raises(ValueError, match="node ids must be unique"):
        ops.cat_grad_row(ctx, 0, CategoricalInputNode(7, 0, [0.1, 0.2, 0.7]), 3)
    with pytest.raises(TypeError, match="reset it first"):
        ops.sum_grad_row(E.CoupleContext(), 0, a, 1)


def test_run_backward_checks_what_the_tape_holds(ops):
    ctx = fresh(ops)

    class Spy(E.TapeEntry):  # a Python subclass keeps the native (empty) backward
        pass

    for i in range(3):
        assert ops.record_entry(ctx, Spy(), leaf(i), leaf(10 + i)) == 0
    assert ops.run_backward(ctx) == 0
    ctx2 = fresh(ops)
    assert ops.record_entry(ctx2, "not an entry", leaf(0), leaf(1)) == 0
    with pytest.raises(TypeError, match="Cannot convert str to morvo.queries._engine.TapeEntry"):
        ops.run_backward(ctx2)


def test_pickling_round_trip_and_checksum(ops):
    ctx = fresh(ops)
    a, b = leaf(1), leaf(2)
    ops.memo_store(ctx, a, b, 0.25)
    e = E.TapeEntry()
    ops.record_entry(ctx, e, a, b)
    ops.cat_grad_row(ctx, 1, b, 2)[0] = 1.5
    back = pickle.loads(pickle.dumps(ctx))
    assert ops.lookup(back, a, b) == (1, 0.25)
    assert ops.tape_index(back, a, b) == 0
    assert back.__reduce__()[2][1][2].tolist() == [1.5, 0.0]
    entry_state = pickle.loads(pickle.dumps(e)).__reduce__()[1][2]
    assert entry_state == (None, None, 0, 0)  # P, Q, side_P, side_Q
    with pytest.raises(pickle.PickleError, match=r"Incompatible checksums \(0x1 vs .* = \(P, Q, side_P, side_Q\)\)"):
        E.__pyx_unpickle_TapeEntry(E.TapeEntry, 1, None)


@pytest.mark.parametrize("state, error", [
    ((5, None, 0, 0), TypeError),            # P must be a node
    ((None, None, 0.5, 0), TypeError),       # side_P must be an int
    ((None, None, 0), IndexError),           # too few fields
    (5, TypeError),                          # not a tuple
])
def test_malformed_entry_states(state, error):
    checksum = E.TapeEntry().__reduce__()[1][1]
    with pytest.raises(error):
        E.__pyx_unpickle_TapeEntry(E.TapeEntry, checksum, state)


@pytest.mark.parametrize("state", [
    ([], {}, {}, {}, False, {}, {}, [], []),         # a list where a dict belongs
    ({}, {}, {"k": 1.0}, {}, False, {}, {}, [], []),  # a key that is no int
    ({}, {}, {}, {}, False, {}, {}, (), []),         # a tuple where the tape list belongs
    ({}, {}, {}, {}, False, {}, {}, [], [1, "x"]),   # an adjoint that is no number
])
def test_malformed_context_states(state):
    checksum = E.CoupleContext().__reduce__()[1][1]
    with pytest.raises(TypeError):
        E.__pyx_unpickle_CoupleContext(E.CoupleContext, checksum, state)


def test_cycles_through_the_tape_are_collected(ops):
    class Entry(E.TapeEntry):
        pass

    gc.collect()
    before = len(gc.get_objects())
    for _ in range(200):
        ctx = fresh(ops)
        e = Entry()
        e.ctx = ctx  # ctx -> tape -> e -> ctx
        ops.record_entry(ctx, e, leaf(1), leaf(2))
        del ctx, e
    gc.collect()
    assert len(gc.get_objects()) < before + 50


# ---- product-child matching ---------------------------------------------------------------------

MATCH = Matchers()
match_objects, match_flat = MATCH.objects, MATCH.flat


def product(vars_order, start=0):
    """A product over the given variables, each child a leaf or a small sum over that variable
    (None: a childless product, of empty scope)."""
    kids = []
    for k, v in enumerate(vars_order):
        if v is None:
            kids.append(ProductNode(start + 10 * k + 1, []))
            continue
        a, b = leaf(start + 10 * k + 1, v), BernoulliInputNode(start + 10 * k + 2, v, 0.3)
        kids.append(SumNode(start + 10 * k + 3, [a, b], [0.5, 0.5]) if k % 2 else a)
    root = ProductNode(start, kids)
    Circuit(root).propagate_scope()
    return root


def flat_product(root):
    g = CompiledCircuit(root)
    return g, g.root


@pytest.mark.parametrize("vp, vq, cols", [
    ([0, 1, 2], [0, 1, 2], [0, 1, 2]),
    ([0, 1, 2], [2, 0, 1], [1, 2, 0]),
    ([3, 1], [1, 3], [1, 0]),
    ([], [], []),
    # repeated (empty) scopes: each child takes the first still unpaired one
    ([None, None, 1], [1, None, None], [1, 2, 0]),
    # more children than the direct scan takes: the sorted path
    (list(range(40)), list(range(39, -1, -1)), list(range(39, -1, -1))),
    ([None] * 20 + list(range(20)), list(range(20)) + [None] * 20, list(range(20, 40)) + list(range(20))),
    # the same order of scopes (repeated ones too) pairs by position; a late swap does not
    ([None] * 20 + list(range(20)), [None] * 20 + list(range(20)), list(range(40))),
    (list(range(40)), list(range(38)) + [39, 38], list(range(38)) + [39, 38]),
])
def test_children_pair_by_scope_on_both_paths(vp, vq, cols):
    p, q = product(vp), product(vq, start=5000)
    assert match_objects(p, q) == (list(range(len(vp))), cols)
    (g0, i), (g1, j) = flat_product(p), flat_product(q)
    assert match_flat(g0, i, g1, j) == (list(range(len(vp))), cols)


def test_larger_scopes_pair_exactly():
    # children over {0, 1} and {2}: equal hashes are not enough, the sets must be equal
    def build(base, order):
        kids = {"ab": ProductNode(base + 1, [leaf(base + 2, 0), leaf(base + 3, 1)]), "c": leaf(base + 4, 2)}
        root = ProductNode(base, [kids[k] for k in order])
        Circuit(root).propagate_scope()
        return root

    p, q = build(0, ["ab", "c"]), build(100, ["c", "ab"])
    assert match_objects(p, q) == ([0, 1], [1, 0])
    assert match_flat(*flat_product(p), *flat_product(q)) == ([0, 1], [1, 0])


@pytest.mark.parametrize("vp, vq", [([0, 1], [0, 2]), ([0, 1], [0, 1, 2]), ([0, 1, 2], [0, 1]),
                                     ([None, None, 1], [None, 1, 2]), (list(range(40)), list(range(39)) + [40])])
@pytest.mark.parametrize("label", ["expectation", "OTD"])
def test_children_that_do_not_pair_raise(vp, vq, label):
    p, q = product(vp), product(vq, start=5000)
    message = f"{label} incompatible: product children do not pair by scope"
    with pytest.raises(ValueError, match=message):
        match_objects(p, q, label)
    with pytest.raises(ValueError, match=message):
        match_flat(*flat_product(p), *flat_product(q), label)


def sharing(start):
    """A product whose children, over {0, 1} and {1}, share variable 1."""
    root = ProductNode(start, [ProductNode(start + 1, [leaf(start + 2, 0), leaf(start + 3, 1)]), leaf(start + 4, 1)])
    Circuit(root).propagate_scope()
    return root


@pytest.mark.parametrize("make_p, make_q, named", [
    (lambda: product([0, 0]), lambda: product([0, 1], 5000), 0),
    (lambda: product([0, 1]), lambda: product([1, 1], 5000), 5000),
    (lambda: sharing(0), lambda: sharing(100), 0),
    (lambda: product([0, 1]), lambda: sharing(100), 100),  # refused before the scopes are paired
    (lambda: product(list(range(40)) + [7]), lambda: product(list(range(41)), 5000), 0),
])
@pytest.mark.parametrize("label", ["expectation", "OTD"])
def test_products_whose_children_share_a_variable_are_refused(make_p, make_q, named, label):
    p, q = make_p(), make_q()
    message = f"{label} incompatible: children of product node {named} share a variable"
    with pytest.raises(ValueError, match=f"^{message}$"):
        match_objects(p, q, label)
    with pytest.raises(ValueError, match=f"^{message}$"):
        match_flat(*flat_product(p), *flat_product(q), label)


def shared_variable_pair(kind):
    """(P, Q, id of the product named): two copies of a product of two leaves over variable 0;
    a decomposable product against one whose children share variable 1; the same below sums."""
    if kind == "copies":
        p, q = (ProductNode(0, [leaf(1, 0), leaf(2, 0)]) for _ in range(2))
    elif kind == "second":
        p, q = ProductNode(0, [leaf(1, 0), leaf(2, 1)]), sharing(100)
    else:
        p = SumNode(10, [ProductNode(0, [leaf(1, 0), leaf(2, 1)])], [1.0])
        q = SumNode(110, [sharing(100)], [1.0])
    for root in (p, q):
        Circuit(root).propagate_scope()
    return p, q, 0 if kind == "copies" else 100


PRODUCT_PAIRING_QUERIES = [  # (label, query): every query that pairs product children by scope
    ("expectation", X.exp_query), ("expectation", X.exp_query_and_grad), ("expectation", X.log_exp_query),
    ("expectation", X.log_exp_query_and_grad), ("OTD", otd.otd_distance), ("OTD", otd.otd_distance_and_grad)]


@pytest.mark.parametrize("label, query", PRODUCT_PAIRING_QUERIES, ids=[q.__name__ for _, q in PRODUCT_PAIRING_QUERIES])
@pytest.mark.parametrize("compiled", [False, True], ids=["object graph", "compiled"])
@pytest.mark.parametrize("kind", ["copies", "second", "below sums"])
def test_queries_refuse_products_whose_children_share_a_variable(label, query, compiled, kind):
    """The expectation of the two copies would otherwise read 0.25 (the true sum over x of
    P(x) Q(x) is 0.125) and their transport distance 0."""
    p, q, named = shared_variable_pair(kind)
    operands = (CompiledCircuit(p), CompiledCircuit(q)) if compiled else (p, q)
    with pytest.raises(ValueError, match=f"^{label} incompatible: children of product node {named} share a variable$"):
        query(*operands)


def test_children_pair_only_by_propagated_scopes():
    """Unpropagated children would all show empty scopes and pair by position. A childless
    internal node has an empty scope either way and pairs with another one."""
    assert with_scopes_propagated(match_objects, *mirrored_products()) == ([0, 1], [1, 0])
    p = ProductNode(20, [SumNode(21, [], []), leaf(22, 0)])
    q = ProductNode(30, [leaf(31, 0), ProductNode(32, [])])
    assert with_scopes_propagated(match_objects, p, q) == ([0, 1], [1, 0])


def test_flat_matcher_refuses_nodes_that_are_no_products():
    g, root = flat_product(product([0, 1]))
    with pytest.raises(ValueError, match="is not a product node"):
        match_flat(g, 0, g, root)
    with pytest.raises(ValueError, match="is not a product node"):
        match_flat(g, root, g, g.n_nodes)


def test_two_nodes_under_one_id_never_share_a_memo_entry(ops):
    ctx = fresh(ops)
    a, twin, b = leaf(1), leaf(1), leaf(2)
    ops.memo_store(ctx, a, b, 0.5)
    with pytest.raises(ValueError, match="node id 1 is used by more than one node"):
        ops.lookup(ctx, twin, b)
    with pytest.raises(ValueError, match="node id 2 is used by more than one node"):
        ops.lookup(ctx, a, leaf(2))
    restored = pickle.loads(pickle.dumps(ctx))  # restored entries know no nodes
    assert ops.lookup(restored, twin, leaf(2)) == (1, 0.5)


def test_a_tape_shortened_from_outside_keeps_recorded_adjoints(ops):
    ctx = fresh(ops)
    pairs = [(leaf(i), leaf(10 + i)) for i in range(3)]
    for a, b in pairs:
        ops.record_entry(ctx, E.TapeEntry(), a, b)
    tape = ctx.__reduce__()[2][7]  # the context's own list
    del tape[:]
    ops.record_entry(ctx, E.TapeEntry(), leaf(5), leaf(6))
    assert len(ctx.__reduce__()[2][8]) == 3  # adjoints of indices 0..2 stay addressable
    assert ops.tape_index(ctx, *pairs[2]) == 2
