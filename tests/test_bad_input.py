"""Bad input at every Python entry point, as a new user might send it: each call returns or raises
a Python exception (the one the table names), and afterwards the reference queries still give
exactly their values."""
import math
import pickle
import types
import warnings

import numpy as np
import pytest

from circuits import all_assignments, brute_likelihood, cyclic, propagated
from morvo._graph import CompiledCircuit
from morvo.circuit import Circuit
from morvo.eval import __pyx_unpickle__QueryContext as restore_query_context
from morvo.eval import _QueryContext, likelihood, log_likelihood, sample
from morvo.grad import (GradBundle, compiled_mean_log_likelihood_and_grad,
                        mean_log_likelihood_and_grad)
from morvo.metrics import GroundMetric, PNormMetric
from morvo.nodes import (BernoulliInputNode, CategoricalInputNode, CircuitNode,
                         DiscreteLogisticInputNode, Evidence, IndicatorInputNode, ProductNode,
                         RandomState, SumNode)
from morvo.queries.otd import otd_distance, otd_distance_and_grad
from morvo.queries import expectation as EXP
from morvo.queries.tnv import expected_squared_distance, expected_squared_distance_and_grad
from morvo.queries.xotd import xotd_coupling_circuit, xotd_crossterm, xotd_crossterm_and_grad
from morvo.solvers.assignment import solve_assignment

LIK, LOGLIK, MLL = likelihood, log_likelihood, mean_log_likelihood_and_grad
CMLL = compiled_mean_log_likelihood_and_grad
ESD, ESDG = expected_squared_distance, expected_squared_distance_and_grad
OTD, OTDG = otd_distance, otd_distance_and_grad
XOTD = (xotd_crossterm, xotd_crossterm_and_grad, xotd_coupling_circuit)
RETURNS = None


def mixture():
    """0.4 * A(x0) B(x1) + 0.6 * C(x0) D(x1); x0 in {0, 1, 2}, x1 in {0, 1}."""
    a = ProductNode(1, [CategoricalInputNode(2, 0, [0.7, 0.2, 0.1]), BernoulliInputNode(3, 1, 0.9)])
    b = ProductNode(4, [CategoricalInputNode(5, 0, [0.1, 0.3, 0.6]), BernoulliInputNode(6, 1, 0.2)])
    return propagated(SumNode(0, [a, b], [0.4, 0.6]))


def unpropagated():
    return ProductNode(7, [CategoricalInputNode(6, 0, [1.0])])


def chain(depth):
    node = CategoricalInputNode(0, 0, [0.25, 0.75])
    for i in range(1, depth):
        node = ProductNode(i, [node]) if i % 2 else SumNode(i, [node], [1.0])
    return propagated(node)


class Metric(GroundMetric):
    """dist_matrix and cross_dist_matrix answer through `fn(var, k)`."""

    def __init__(self, fn):
        self.fn = fn

    def dist_matrix(self, var, k):
        return self.fn(var, k)

    def cross_dist_matrix(self, var_a, var_b, n, m):  # the circuits here pair leaves of equal size
        return self.fn(var_a, n)


class Columns(dict):
    """var_to_col whose lookups answer through `fn(var)`."""

    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def __getitem__(self, var):
        return self.fn(var)


class Refused(Exception):
    pass


def refuse(*_):
    raise Refused("refused")


class NoArray:
    def __array__(self, dtype=None, copy=None):
        raise Refused("no array")


X = types.SimpleNamespace()
X.root = mixture()
X.circuit = Circuit(X.root)
X.compiled = CompiledCircuit(X.root)
X.rows = np.array([[0, 1], [2, 0], [1, 1]], dtype=np.int32)
X.cycle = cyclic()
X.deep = chain(50_000)
X.unpropagated = unpropagated()
X.twins = propagated(SumNode(9, [CategoricalInputNode(0, 0, [0.3, 0.7]),
                                 CategoricalInputNode(0, 0, [0.2, 0.2, 0.6])], [0.5, 0.5]))
X.twin_sums = propagated(ProductNode(9, [
    SumNode(4, [CategoricalInputNode(1, 0, [1.0, 0.0]), CategoricalInputNode(2, 0, [0.0, 1.0])], [0.5, 0.5]),
    SumNode(4, [CategoricalInputNode(5, 1, [1.0, 0.0]), CategoricalInputNode(6, 1, [0.5, 0.5]),
                CategoricalInputNode(7, 1, [0.0, 1.0])], [0.2, 0.3, 0.5])]))
X.odd_kind = propagated(ProductNode(9, [CategoricalInputNode(0, 0, [0.5, 0.5]), CircuitNode(8, 3)]))
X.stateless = propagated(ProductNode(9, [CategoricalInputNode(3, 1, [0.5, 0.5]),
                                         CategoricalInputNode.__new__(CategoricalInputNode)]))
X.empty_sum = propagated(ProductNode(9, [CategoricalInputNode(3, 0, [0.5, 0.5]),
                                         SumNode.__new__(SumNode)]))
X.big_id = propagated(CategoricalInputNode(2**40, 0, [0.5, 0.5]))
X.top_var = propagated(CategoricalInputNode(0, 2**31 - 1, [0.5, 0.5]))
X.bad_root = Circuit(X.root)
object.__setattr__(X.bad_root, "_root", 5)

DATA = [
    ("None", None, ValueError, ValueError),
    ("str", "01", ValueError, ValueError),
    ("float dtype", X.rows.astype(float), TypeError, TypeError),
    ("NaN", [[math.nan, 0]], TypeError, TypeError),
    ("object dtype", X.rows.astype(object), TypeError, TypeError),
    ("complex dtype", X.rows.astype(complex), TypeError, TypeError),
    ("ragged", [[0, 1], [1]], ValueError, ValueError),
    ("3-D", X.rows[None], ValueError, ValueError),
    ("0-D", np.int32(1), ValueError, ValueError),
    ("no rows", X.rows[:0], RETURNS, ValueError),
    ("no columns", X.rows[:, :0], ValueError, ValueError),
    ("negative state", [[0, -1]], ValueError, ValueError),
    ("state out of range", [[3, 0]], ValueError, ValueError),
    ("state above int32", [[2**31, 0]], OverflowError, OverflowError),
    ("state near int64 max", np.array([[2**63 - 1, 0]]), OverflowError, OverflowError),
    ("int8", X.rows.astype(np.int8), RETURNS, RETURNS),
    ("uint64", X.rows.astype(np.uint64), RETURNS, RETURNS),
    ("bool", X.rows.astype(bool), RETURNS, RETURNS),
    ("big-endian", X.rows.astype(">i4"), RETURNS, RETURNS),
    ("Fortran order", np.asfortranarray(X.rows), RETURNS, RETURNS),
    ("strided columns", np.repeat(X.rows, 3, axis=1)[:, ::3], RETURNS, RETURNS),
    ("reversed rows", X.rows[::-1], RETURNS, RETURNS),
    ("unaligned", np.ndarray((3, 2), np.int32, bytearray(b"\0" + X.rows.tobytes()), 1), RETURNS,
     RETURNS),
    ("read-only", np.frombuffer(X.rows.tobytes(), np.int32).reshape(3, 2), RETURNS, RETURNS),
    ("list", X.rows.tolist(), RETURNS, RETURNS),
    ("a million columns", np.zeros((2, 10**6), np.int32), RETURNS, RETURNS),
    ("__array__ raising", NoArray(), Refused, Refused),
]

VAR_TO_COL = [
    ("missing key", {0: 0}, KeyError),
    ("lookup raising", Columns(refuse), Refused),
    ("a string", Columns(lambda v: "1"), TypeError),
    ("None", Columns(lambda v: None), TypeError),
    ("huge int", Columns(lambda v: 2**100), OverflowError),
    ("negative column", {0: -1, 1: 0}, ValueError),
    ("column past the row", {0: 0, 1: 2}, ValueError),
    ("too short a list", [1], IndexError),
    ("not subscriptable", 5, TypeError),
    ("floats", {0: 0.2, 1: 1.9}, TypeError),
    ("bools", {0: False, 1: True}, TypeError),
    ("NumPy ints", np.array([0, 1]), RETURNS),
]


def data_cases():
    for label, data, obj_out, compiled_out in DATA:
        yield f"likelihood, data {label}", lambda d=data: LIK(X.root, d), obj_out
        yield f"mean_log_likelihood_and_grad, data {label}", lambda d=data: MLL(X.root, d), (
            ValueError if label == "no rows" else obj_out)
        yield f"compiled_mean_log_likelihood_and_grad, data {label}", lambda d=data: CMLL(
            X.compiled, d), compiled_out
    for label, mapping, out in VAR_TO_COL:
        yield f"log_likelihood, var_to_col {label}", lambda m=mapping: LOGLIK(X.root, X.rows, m), out
        yield f"mean_log_likelihood_and_grad, var_to_col {label}", lambda m=mapping: MLL(
            X.root, X.rows, m), out
        yield f"compiled_mean_log_likelihood_and_grad, var_to_col {label}", lambda m=mapping: CMLL(
            X.compiled, X.rows, m), out


def metric_cases():
    for label, fn, out in [
        ("returning None", lambda v, k: None, ValueError),
        ("of the wrong shape", lambda v, k: np.zeros((k + 1, k)), ValueError),
        ("flat", lambda v, k: np.zeros(k * k), ValueError),
        ("of strings", lambda v, k: [["a"] * k] * k, ValueError),
        ("raising", refuse, Refused),
        ("NaN", lambda v, k: np.full((k, k), np.nan), RETURNS),
        ("infinite", lambda v, k: np.full((k, k), np.inf), RETURNS),
        ("int, strided", lambda v, k: np.ones((2 * k, 2 * k), int)[::2, ::2], RETURNS),
    ]:
        for path in ("circuit", "compiled"):
            yield f"expected_squared_distance_and_grad on {path}, metric {label}", (
                lambda fn=fn, p=path: ESDG(getattr(X, p), metric=Metric(fn))), out
        for f in XOTD:
            # Non-finite ground costs reach the transport solver at the mixture's sum pair.
            xout = ValueError if label in ("NaN", "infinite") else out
            yield f"{f.__name__}, metric2 {label}", (
                lambda fn=fn, f=f: f(X.root, X.circuit, metric2=Metric(fn))), xout


def otd_cases():
    """The transport distance of the mixture with itself under bad metrics, and of bad graphs
    with themselves."""
    for label, fn, out in [
        ("returning None", lambda v, k: None, ValueError),
        ("of the wrong shape", lambda v, k: np.zeros((k + 1, k)), ValueError),
        ("raising", refuse, Refused),
        ("NaN", lambda v, k: np.full((k, k), np.nan), ValueError),  # the sum pair's costs
        ("infinite", lambda v, k: np.full((k, k), np.inf), ValueError),
        ("int, strided", lambda v, k: np.ones((2 * k, 2 * k), int)[::2, ::2], RETURNS),
    ]:
        for path in ("circuit", "compiled"):
            x = getattr(X, path)
            yield f"otd_distance_and_grad on {path}, metric {label}", (
                lambda fn=fn, x=x: OTDG(x, x, metric=Metric(fn))), out
    # A graph of its own for "unpropagated": xotd_coupling_circuit propagates the shared one.
    for label, root, out in [("cycle", X.cycle, RecursionError), ("50,000 deep", X.deep, RecursionError),
                             ("unpropagated", unpropagated(), ValueError), ("unknown kind", X.odd_kind, ValueError),
                             ("leaf without states", X.stateless, RETURNS),
                             ("sum without children", X.empty_sum, RETURNS),
                             ("id above 32 bits", X.big_id, ValueError)]:
        yield f"otd_distance_and_grad, {label}", lambda r=root: OTDG(r, r), out
    deep = CompiledCircuit(X.deep)
    yield "otd_distance_and_grad compiled, 50,000 deep", lambda: OTDG(deep, deep), RecursionError
    yield "otd_distance, bare GroundMetric", lambda: OTD(X.root, X.root, metric=GroundMetric()), NotImplementedError
    yield "otd_distance, Circuit whose root is an int", lambda: OTD(X.bad_root, X.root), TypeError
    yield "otd_distance, None and a compiled circuit", lambda: OTD(None, X.compiled), TypeError
    yield "otd_distance, metric_p NaN", lambda: OTD(X.compiled, X.compiled, NAN), ValueError


GRAPHS = [  # (label, root, object-graph outcome, CompiledCircuit outcome)
    ("cycle", X.cycle, RecursionError, ValueError),
    ("50,000 deep", X.deep, RecursionError, RETURNS),
    ("unpropagated", X.unpropagated, ValueError, RETURNS),
    ("shared ids", X.twins, ValueError, ValueError),
    ("unknown kind", X.odd_kind, TypeError, TypeError),
    ("leaf without states", X.stateless, RETURNS, ValueError),
    ("sum without children", X.empty_sum, RETURNS, RETURNS),
    ("id above 32 bits", X.big_id, RETURNS, ValueError),
]


# Outcomes of the three cross-term functions with each graph as the second operand.
XOTD_GRAPHS = {
    "cycle": dict.fromkeys(XOTD, RecursionError) | {xotd_coupling_circuit: ValueError},
    "50,000 deep": dict.fromkeys(XOTD, RecursionError),
    "unpropagated": dict.fromkeys(XOTD, RETURNS),
    "shared ids": dict.fromkeys(XOTD, ValueError),
    "unknown kind": dict.fromkeys(XOTD, TypeError),
    "leaf without states": dict.fromkeys(XOTD, RETURNS),
    "sum without children": dict.fromkeys(XOTD, RETURNS),
    "id above 32 bits": dict.fromkeys(XOTD, ValueError),
}


def graph_cases():
    for label, root, out, compiled_out in GRAPHS:
        yield f"likelihood, {label}", lambda r=root: LIK(r, [[0, 0]]), (
            out if label != "leaf without states" else RETURNS)
        yield f"sample, {label}", lambda r=root: sample(r, 2, 1), (  # sampling memoises nothing
            ValueError if label in ("leaf without states", "sum without children")
            else RETURNS if label == "shared ids" else out)
        yield f"mean_log_likelihood_and_grad, {label}", lambda r=root: MLL(r, [[0, 0]]), out
        yield f"expected_squared_distance_and_grad, {label}", lambda r=root: ESDG(r), (
            RETURNS if label == "unpropagated" else out)
        yield f"exp_query_and_grad, {label}", lambda r=root: EXP.exp_query_and_grad(r, r), EXP_GRAPHS[label]
        yield f"log_exp_query, {label}", lambda r=root: EXP.log_exp_query(Circuit(r), r), EXP_GRAPHS[label]
        yield f"CompiledCircuit, {label}", lambda r=root: CompiledCircuit(r), compiled_out
        yield f"propagate_scope, {label}", lambda r=root: r.propagate_scope(), (
            ValueError if label == "cycle" else RETURNS)
        for f in XOTD:
            yield f"{f.__name__}, {label} against the mixture", lambda r=root, f=f: f(X.root, r), XOTD_GRAPHS[label][f]
    deep = CompiledCircuit(X.deep)
    yield "compiled_mean_log_likelihood_and_grad, 50,000 deep", lambda: CMLL(deep, [[1]]), RETURNS
    yield "expected_squared_distance_and_grad compiled, 50,000 deep", lambda: ESDG(deep), RETURNS
    for fn in (EXP.exp_query_and_grad, EXP.log_exp_query_and_grad):
        yield f"{fn.__name__} compiled, 50,000 deep", lambda fn=fn: fn(deep, deep), RETURNS


# The pair of a graph with itself on the object graph. Ids are pair keys: a leaf id shared by two
# leaves is an error (the engine's memo would serve one leaf the other's value), an id above 32
# bits forms no key.
EXP_GRAPHS = {"cycle": RecursionError, "50,000 deep": RecursionError, "unpropagated": ValueError,
              "shared ids": ValueError, "unknown kind": ValueError, "leaf without states": RETURNS,
              "sum without children": RETURNS, "id above 32 bits": ValueError}


NAN, INF = math.nan, math.inf

OTHER_CASES = [
    # the circuit model
    ("SumNode, NaN weight", lambda: SumNode(0, [X.root], [NAN]), ValueError),
    ("SumNode, infinite weight", lambda: SumNode(0, [X.root], [INF]), ValueError),
    ("SumNode, negative weight", lambda: SumNode(0, [X.root], [-0.5]), ValueError),
    ("SumNode, more weights than children", lambda: SumNode(0, [X.root], [0.5, 0.5]), ValueError),
    ("SumNode, None child", lambda: SumNode(0, [None], [1.0]), TypeError),
    ("SumNode, children None", lambda: SumNode(0, None, []), TypeError),
    ("ProductNode, int child", lambda: ProductNode(0, [3]), TypeError),
    ("CategoricalInputNode, NaN probability", lambda: CategoricalInputNode(0, 0, [NAN, 1]),
     ValueError),
    ("CategoricalInputNode, infinite probability",
     lambda: CategoricalInputNode(0, 0, [INF, 1]), ValueError),
    ("CategoricalInputNode, negative probability",
     lambda: CategoricalInputNode(0, 0, [-1, 1]), ValueError),
    ("CategoricalInputNode, no states", lambda: CategoricalInputNode(0, 0, []), ValueError),
    ("CategoricalInputNode, 2-D probabilities",
     lambda: CategoricalInputNode(0, 0, np.ones((2, 2))), TypeError),
    ("CategoricalInputNode, negative variable", lambda: CategoricalInputNode(0, -1, [1]),
     ValueError),
    ("CategoricalInputNode, variable above int32",
     lambda: CategoricalInputNode(0, 2**31, [1]), OverflowError),
    ("CategoricalInputNode, negative id", lambda: CategoricalInputNode(-1, 0, [1]), OverflowError),
    ("CategoricalInputNode, id above 64 bits", lambda: CategoricalInputNode(2**64, 0, [1]),
     OverflowError),
    ("BernoulliInputNode, NaN", lambda: BernoulliInputNode(0, 0, NAN), ValueError),
    ("BernoulliInputNode, above one", lambda: BernoulliInputNode(0, 0, 1.5), ValueError),
    ("IndicatorInputNode, value out of range", lambda: IndicatorInputNode(0, 0, 3, 3), ValueError),
    ("IndicatorInputNode, no states", lambda: IndicatorInputNode(0, 0, 0, 0), ValueError),
    ("IndicatorInputNode, 2**31 - 1 states",
     lambda: IndicatorInputNode(0, 0, 0, 2**31 - 1), ValueError),
    ("DiscreteLogisticInputNode, 2**31 - 1 states",
     lambda: DiscreteLogisticInputNode(0, 0, 2**31 - 1, 0.0, 1.0), ValueError),
    ("DiscreteLogisticInputNode, NaN loc",
     lambda: DiscreteLogisticInputNode(0, 0, 4, NAN, 1.0), ValueError),
    ("DiscreteLogisticInputNode, zero scale",
     lambda: DiscreteLogisticInputNode(0, 0, 4, 0.0, 0.0), ValueError),
    ("CircuitNode claiming the sum kind", lambda: CircuitNode(0, 0), ValueError),
    ("second __init__", lambda: X.root.__init__(0, [], []), TypeError),
    ("child index out of range", lambda: X.root.child(2), IndexError),
    ("child index above 64 bits", lambda: X.root.child(2**64), OverflowError),
    ("weight of a sum without children", lambda: SumNode.__new__(SumNode).weight(0), IndexError),
    ("prob above int32", lambda: X.root.child(0).child(0).prob(2**31), OverflowError),
    ("sample_into a short row",
     lambda: CategoricalInputNode(0, 5, [1]).sample_into(RandomState(1), np.zeros(5, np.int32)),
     ValueError),
    ("sample_into an int64 row",
     lambda: CategoricalInputNode(0, 1, [1]).sample_into(RandomState(1), np.zeros(5, np.int64)),
     ValueError),
    ("leaf value of None", lambda: X.root.child(0).child(0).value(None), TypeError),
    ("Evidence, reset to a negative size", lambda: Evidence().reset(-1), ValueError),
    ("Evidence, value of a variable past the end", lambda: Evidence().value_of(10**6), RETURNS),
    ("Evidence, set a variable past the end", lambda: Evidence().set_value(10**6, 1), RETURNS),
    ("Evidence, bind a scope it lacks", lambda: Evidence().bind_scope({0, 99}), ValueError),
    ("RandomState, negative seed", lambda: RandomState(-1), OverflowError),
    ("RandomState, seed None", lambda: RandomState(None), TypeError),
    ("Circuit of None", lambda: Circuit(None), TypeError),
    ("Circuit made by __new__", lambda: Circuit.__new__(Circuit).propagate_scope(), AttributeError),
    ("CompiledCircuit of None", lambda: CompiledCircuit(None), TypeError),
    ("CompiledCircuit of a Circuit whose root is an int", lambda: CompiledCircuit(X.bad_root),
     TypeError),
    ("PNormMetric, string exponent", lambda: PNormMetric("x"), TypeError),
    ("PNormMetric, negative matrix size", lambda: PNormMetric().dist_matrix(0, -1), ValueError),
    ("PNormMetric, matrix of 2**62 entries", lambda: PNormMetric().dist_matrix(0, 2**31 - 1),
     (MemoryError, RuntimeError)),
    ("GroundMetric without dist_matrix", lambda: GroundMetric().dist_matrix(0, 2),
     NotImplementedError),
    ("GradBundle, sum_grads not a dict", lambda: setattr(GradBundle(), "sum_grads", [1]),
     TypeError),
    ("GradBundle, value not a number", lambda: setattr(GradBundle(), "value", "x"), TypeError),
    ("_QueryContext restored as another class",
     lambda: restore_query_context(GradBundle, 0xd9545a1, None), TypeError),
    ("_QueryContext restored from a short state",
     lambda: restore_query_context(_QueryContext, 0xd9545a1, ()), IndexError),
    ("_QueryContext, state of the wrong type", lambda: _QueryContext().__setstate__([1]),
     TypeError),
    # eval
    ("likelihood, root None", lambda: LIK(None, X.rows), TypeError),
    ("likelihood, root a Circuit", lambda: LIK(X.circuit, X.rows), TypeError),
    ("likelihood, one row too short", lambda: LIK(X.root, [0]), ValueError),
    ("sample, negative count", lambda: sample(X.root, -1, 1), ValueError),
    ("sample, float count", lambda: sample(X.root, 1.5, 1), TypeError),
    ("sample, count above 64 bits", lambda: sample(X.root, 2**70, 1), OverflowError),
    ("sample, 2**40 rows", lambda: sample(X.root, 2**40, 1), MemoryError),
    ("sample, negative seed", lambda: sample(X.root, 1, -1), OverflowError),
    ("sample, seed a list", lambda: sample(X.root, 1, [1]), TypeError),
    ("sample, seed a string", lambda: sample(X.root, 1, "seed"), ValueError),
    ("sample, root None", lambda: sample(None, 1, 1), TypeError),
    ("likelihood, variable 2**31 - 1", lambda: LIK(X.top_var, [1], {2**31 - 1: 0}), OverflowError),
    ("sample, no rows of variable 2**31 - 1", lambda: sample(X.top_var, 0, 1), RETURNS),
    # grad
    ("mean_log_likelihood_and_grad, variable 2**31 - 1",
     lambda: MLL(X.top_var, [[1]], {2**31 - 1: 0}), OverflowError),
    ("compiled_mean_log_likelihood_and_grad, variable 2**31 - 1",
     lambda: CMLL(CompiledCircuit(X.top_var), [[1]], {2**31 - 1: 0}), RETURNS),
    ("mean_log_likelihood_and_grad, ids shared by sums of 2 and 3 children",
     lambda: MLL(X.twin_sums, [[1, 1]]), ValueError),
    ("compiled_mean_log_likelihood_and_grad, root instead of a CompiledCircuit",
     lambda: CMLL(X.root, X.rows), TypeError),
    ("compiled_mean_log_likelihood_and_grad, g None", lambda: CMLL(None, X.rows), TypeError),
    # tnv
    ("expected_squared_distance of None", lambda: ESD(None), TypeError),
    ("expected_squared_distance of an int", lambda: ESD(5), TypeError),
    ("expected_squared_distance of a Circuit whose root is an int", lambda: ESD(X.bad_root),
     TypeError),
    ("expected_squared_distance, metric an int", lambda: ESD(X.circuit, metric=5), TypeError),
    ("expected_squared_distance, metric a class", lambda: ESD(X.compiled, metric=PNormMetric),
     TypeError),
    ("expected_squared_distance, bare GroundMetric", lambda: ESD(X.circuit, metric=GroundMetric()),
     NotImplementedError),
    ("expected_squared_distance, metric_p a string", lambda: ESD(X.circuit, "x"), TypeError),
    ("expected_squared_distance, metric_p NaN", lambda: ESD(X.compiled, NAN), ValueError),
    ("expected_squared_distance, negative metric_p", lambda: ESD(X.circuit, -1.0), ValueError),
    ("expected_squared_distance, infinite scale", lambda: ESDG(X.compiled, 1.0, INF), ValueError),
    ("expected_squared_distance, too many arguments",
     lambda: ESD(X.circuit, 1.0, 1.0, None, 5), TypeError),
    # xotd
    ("xotd_crossterm of None", lambda: xotd_crossterm(None, X.root), TypeError),
    ("xotd_crossterm_and_grad of a Circuit whose root is an int",
     lambda: xotd_crossterm_and_grad(X.root, X.bad_root), TypeError),
    ("xotd_coupling_circuit of a Circuit whose root is an int",
     lambda: xotd_coupling_circuit(X.bad_root, X.root), TypeError),
    ("xotd_crossterm, bare GroundMetric", lambda: xotd_crossterm(X.root, X.root, metric1=GroundMetric()),
     NotImplementedError),
    ("xotd_crossterm, metric a class", lambda: xotd_crossterm(X.root, X.root, metric2=PNormMetric),
     TypeError),
    ("xotd_crossterm_and_grad, metric_p NaN", lambda: xotd_crossterm_and_grad(X.root, X.root, NAN),
     ValueError),
    ("xotd_crossterm, negative metric_p", lambda: xotd_crossterm(X.root, X.circuit, -1.0), ValueError),
    ("xotd_coupling_circuit, too many arguments",
     lambda: xotd_coupling_circuit(X.root, X.root, 1.0, 1.0, 1.0, None, None, 5), TypeError),
    ("xotd_crossterm, childless product against the mixture",
     lambda: xotd_crossterm(X.root, ProductNode(3, [])), ValueError),
    ("xotd_crossterm compiled, a metric of a wrong type",
     lambda: xotd_crossterm(X.compiled, X.compiled, metric2=3), TypeError),
    ("xotd_crossterm_and_grad compiled, bare GroundMetric",
     lambda: xotd_crossterm_and_grad(X.compiled, X.compiled, metric1=GroundMetric()), NotImplementedError),
    ("xotd_crossterm_and_grad, a compiled circuit and None",
     lambda: xotd_crossterm_and_grad(X.compiled, None), TypeError),
    ("xotd_crossterm, sum weights not adding up",
     lambda: xotd_crossterm(X.root, SumNode(0, [X.root], [0.5])), ValueError),
    # expectation
    ("exp_query of None", lambda: EXP.exp_query(None, X.root), TypeError),
    ("exp_query, a Circuit whose root is an int", lambda: EXP.exp_query(X.bad_root, X.root), TypeError),
    ("exp_query, a Circuit and a CompiledCircuit", lambda: EXP.exp_query(X.circuit, X.compiled),
     TypeError),
    ("log_exp_query_and_grad, one argument", lambda: EXP.log_exp_query_and_grad(X.root), TypeError),
    ("exp_query, a metric as operand", lambda: EXP.exp_query(PNormMetric(), PNormMetric()), TypeError),
    ("log_exp_query, mixture against a leaf", lambda: EXP.log_exp_query(X.root, X.big_id), ValueError),
    ("log_exp_query compiled, mixture against a leaf",
     lambda: EXP.log_exp_query(X.compiled, CompiledCircuit(X.top_var)), ValueError),
    ("_ExpSumSum restored with a checksum of another class",
     lambda: EXP.__pyx_unpickle__ExpSumSum(EXP._ExpSumSum, 0x5e6cccd, None), pickle.PickleError),
    ("_ExpLeaf restored as another class",
     lambda: EXP.__pyx_unpickle__ExpLeaf(GradBundle, 0x5e6cccd, None), TypeError),
    ("_ExpLeaf, state too short", lambda: EXP._ExpLeaf().__setstate__((None,)), IndexError),
    ("_ExpSumSum, V not a list", lambda: EXP._ExpSumSum().__setstate__(
        (None, None, 5, [], 0, 0, [], 0, 0, [])), TypeError),
    ("_FlatExpBase, etape holding a string", lambda: EXP._FlatExpBase().__setstate__(
        ([], [], None, None, {}, ["kind"], {}, None, None, False, {}, False, [], [], None, None,
         None, [], [])), TypeError),
    ("ExpectationContext, tape not a list", lambda: EXP.ExpectationContext().__setstate__(
        (None, None, {}, {}, False, None, None, (), [])), TypeError),
    # assignment
    ("solve_assignment of None", lambda: solve_assignment(None), IndexError),
    ("solve_assignment of a string", lambda: solve_assignment("ab"), ValueError),
    ("solve_assignment, ragged", lambda: solve_assignment([[1, 2], [3]]), ValueError),
    ("solve_assignment, None entry", lambda: solve_assignment([[None, 1.0]]), ValueError),
    ("solve_assignment, NaN", lambda: solve_assignment([[NAN, 1.0], [1.0, 1.0]]), ValueError),
    ("solve_assignment, infinity", lambda: solve_assignment([[INF, 1.0], [1.0, 1.0]]),
     ValueError),
    ("solve_assignment, 1e18", lambda: solve_assignment([[1e18, 1.0], [1.0, 1.0]]), RETURNS),
    ("solve_assignment, 3-D", lambda: solve_assignment(np.ones((2, 2, 2))), ValueError),
    ("solve_assignment, 1-D", lambda: solve_assignment(np.ones(3)), IndexError),
    ("solve_assignment, 0 x 0", lambda: solve_assignment(np.zeros((0, 0))), RETURNS),
    ("solve_assignment, 2**31 x 0", lambda: solve_assignment(np.empty((2**31, 0))), RETURNS),
    ("solve_assignment, 1 x 65536", lambda: solve_assignment(np.ones((1, 2**16))), RETURNS),
    ("solve_assignment, int8", lambda: solve_assignment(np.eye(3, dtype=np.int8)), RETURNS),
    ("solve_assignment, bool", lambda: solve_assignment(np.eye(3, dtype=bool)), RETURNS),
    ("solve_assignment, float32, strided",
     lambda: solve_assignment(np.ones((3, 8), np.float32)[:, ::2]), RETURNS),
    ("solve_assignment, Fortran order", lambda: solve_assignment(np.asfortranarray(np.eye(3))),
     RETURNS),
    ("solve_assignment, complex", lambda: solve_assignment(np.eye(3, dtype=complex)), RETURNS),
    ("solve_assignment, __array__ raising", lambda: solve_assignment(NoArray()), Refused),
    ("solve_assignment, 2**20 x 2**20 broadcast",
     lambda: solve_assignment(np.broadcast_to(0.0, (2**20, 2**20))), MemoryError),
    ("solve_assignment, no argument", lambda: solve_assignment(), TypeError),
]

CASES = [*data_cases(), *metric_cases(), *graph_cases(), *otd_cases(), *OTHER_CASES]


# ---- the reference ------------------------------------------------------------------------------

def reference_results():
    """Every query on the mixture, from objects built afresh."""
    root = mixture()
    compiled = CompiledCircuit(root)
    v_obj, b_obj = MLL(root, X.rows)
    v_flat, b_flat = CMLL(compiled, X.rows)
    esd = [ESDG(operand, 2.0, 0.5) for operand in (Circuit(root), compiled)]
    otd = [OTDG(a, b, 2.0, 0.5) for a, b in ((Circuit(root), mixture()), (compiled, CompiledCircuit(mixture())))]
    return dict(
        likelihood=LIK(root, all_assignments([3, 2])).tolist(),
        log_likelihood=LOGLIK(root, X.rows[:, ::-1], {0: 1, 1: 0}).tolist(),
        sample=sample(root, 20, 7).tolist(),
        grads=[(v, {k: a.tolist() for k, a in {**b.sum_grads, **b.cat_grads}.items()})
               for v, b in ((v_obj, b_obj), (v_flat, b_flat))],
        esd=[(v, {k: a.tolist() for k, a in {**b.sum_grads, **b.cat_grads}.items()})
             for v, b in esd],
        otd=[(v, {k: a.tolist() for k, a in {**b.sum_grads, **b.cat_grads}.items()}) for v, b in otd],
        assignment=[a.tolist() for a in solve_assignment([[4.0, 1.0, 3.0], [2.0, 0.0, 5.0]])],
        compiled=[compiled.weights.tolist(), compiled.probs.tolist(), compiled.children.tolist()],
    )


REFERENCE = reference_results()


def test_the_reference_holds_the_known_values():
    root = mixture()
    expect = [brute_likelihood(root, x) for x in all_assignments([3, 2])]
    assert REFERENCE["likelihood"] == pytest.approx(expect, rel=1e-15)
    assert REFERENCE["likelihood"][1] == pytest.approx(0.4 * 0.7 * 0.9 + 0.6 * 0.1 * 0.2)
    assert REFERENCE["assignment"] == [[0, 1], [1, 0]]


@pytest.mark.parametrize("call, outcome", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_input_raises_or_returns(call, outcome):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        if outcome is RETURNS:
            call()
        else:
            with pytest.raises(outcome):
                call()
    assert reference_results() == REFERENCE


# ---- Python code run in the middle of a conversion ----------------------------------------------

class Shrinking:
    """A number whose conversion empties the container it came from."""

    def __init__(self, value, victim):
        self.value, self.victim = value, victim

    def __float__(self):
        self.victim.clear()
        return float(self.value)

    def __index__(self):
        self.victim.clear()
        return int(self.value)


def shrinking(*values):
    """A list of Shrinking items, each emptying the list itself."""
    items = []
    items += [Shrinking(v, items) for v in values]
    return items


class ClearingKey:
    """A dict key equal to `value` whose comparison empties the dict holding it."""

    def __init__(self, value, victim):
        self.value, self.victim = value, victim

    def __hash__(self):
        return hash(self.value)

    def __eq__(self, other):
        self.victim.clear()
        return other == self.value


def clearing_keys():
    columns = {}
    columns.update({ClearingKey(0, columns): 0, ClearingKey(1, columns): 1})
    return columns


def shrinking_columns():
    columns = {}
    columns.update({0: Shrinking(0, columns), 1: Shrinking(1, columns)})
    return columns


def restore_couple_context(tape_adjoints):
    from morvo.queries._engine import CoupleContext, __pyx_unpickle_CoupleContext as restore
    checksum = CoupleContext().__reduce__()[1][1]
    state = (None, None, {}, {}, False, None, None, None, tape_adjoints)
    return restore(CoupleContext, checksum, state)


SHRINKING = [  # (label, call, check of the result)
    ("CategoricalInputNode probabilities", lambda: CategoricalInputNode(1, 0, shrinking(0.5, 0.5)),
     lambda n: n.probs == (0.5, 0.5)),
    ("SumNode weights", lambda: SumNode(0, [X.root, X.root], shrinking(0.25, 0.75)),
     lambda n: n.weights == (0.25, 0.75) and n.num_children() == 2),
    ("Evidence state", lambda: Evidence().__setstate__(shrinking(3, 4)) or None, None),
    ("node state", lambda: ProductNode(1, []).__setstate__((shrinking(2, 5), None)), None),
    ("_QueryContext memo", lambda: restore_query_context(
        _QueryContext, 0xd9545a1, (Evidence(), False, (m := {}).update(
            {1: Shrinking(0.5, m), 2: Shrinking(0.25, m)}) or m)), None),
    ("CoupleContext tape adjoints", lambda: restore_couple_context(shrinking(1.0, 2.0)), None),
]


@pytest.mark.parametrize("call, check", [c[1:] for c in SHRINKING], ids=[c[0] for c in SHRINKING])
def test_conversions_walk_their_own_copy(call, check):
    result = call()
    if check:
        assert check(result)


def test_states_converted_from_a_shrinking_list_keep_every_item():
    ev = Evidence()
    ev.__setstate__(shrinking(3, 4))
    assert ev.values == (3, 4)
    node = ProductNode(1, [])
    node.__setstate__((shrinking(2, 5), None))
    assert node.vars() == [2, 5]


@pytest.mark.parametrize("columns", [shrinking_columns, clearing_keys],
                         ids=["__index__ emptying the dict", "__eq__ emptying the dict"])
@pytest.mark.parametrize("query", [LOGLIK, MLL, lambda root, rows, m: CMLL(X.compiled, rows, m)],
                         ids=["log_likelihood", "mean_log_likelihood_and_grad",
                              "compiled_mean_log_likelihood_and_grad"])
def test_var_to_col_changed_by_its_own_lookups(columns, query):
    try:
        query(X.root, X.rows, columns())
    except (KeyError, TypeError):
        pass
    assert reference_results() == REFERENCE


def test_metric_dropping_the_circuit_root_mid_query():
    circuit = Circuit(mixture())
    other = propagated(CategoricalInputNode(0, 0, [1.0]))

    def swap_root(var, k):
        object.__setattr__(circuit, "_root", other)
        return PNormMetric().dist_matrix(var, k)

    expect = ESDG(Circuit(mixture()))[0]
    assert ESDG(circuit, metric=Metric(swap_root))[0] == expect


# ---- restoring state ----------------------------------------------------------------------------

def test_a_node_in_use_keeps_its_scope():
    root = mixture()
    with pytest.raises(TypeError, match="SumNode 0 is already initialised; nodes are immutable"):
        root.__setstate__(([0, 1, 7], None))
    leaf = root.child(0).child(0)
    with pytest.raises(TypeError, match="already initialised"):
        leaf.__setstate__(([], None))
    root.__setstate__(([1, 0], None))  # the scope it has: nothing changes
    assert root.vars() == [0, 1]
    fresh = CategoricalInputNode(3, 2, [1.0])
    fresh.__setstate__(([2], None))
    with pytest.raises(TypeError, match="already initialised"):
        fresh.__setstate__(([4], None))
    assert fresh.vars() == [2]


def package_modules():
    import importlib
    import pkgutil

    import morvo
    return [importlib.import_module(info.name)
            for info in pkgutil.walk_packages(morvo.__path__, "morvo.")]


def instance_of(cls):
    made = {RandomState: lambda: RandomState(1), CompiledCircuit: lambda: CompiledCircuit(X.root),
            Circuit: lambda: Circuit(mixture())}
    return made[cls]() if cls in made else cls.__new__(cls)


WRONG_STATES = [5, None, "ab", (), (5,), (5, 5), (None, None), ([1], 5), ([-1], None),
                ([2**40], None), ((), {}, ()), [1, 2], {}, {"a": 1}, (None,) * 9, (5,) * 9,
                ("x",) * 9, tuple([[1.5]] * 9), (Evidence(), "x", [1]), (Evidence(), 0, {"x": 1.0})]


def classes_with(method):
    found = {}
    for module in package_modules():
        for name, cls in vars(module).items():
            if isinstance(cls, type) and cls.__module__ == module.__name__ and method in vars(cls):
                found[f"{module.__name__}.{name}"] = cls
    return found


def no_system_error(call):
    try:
        call()
    except SystemError as error:
        raise AssertionError(f"SystemError: {error}") from error
    except Exception:
        pass


def test_every_setstate_refuses_wrong_types_without_system_error():
    classes = {**classes_with("__setstate__"), **classes_with("__setstate_cython__")}
    assert "morvo.nodes.CircuitNode" in classes and "morvo.queries._engine.TapeEntry" in classes
    for cls in classes.values():
        for method in ("__setstate__", "__setstate_cython__"):
            if hasattr(cls, method):
                for state in WRONG_STATES:
                    no_system_error(lambda: getattr(instance_of(cls), method)(state))
                no_system_error(lambda: getattr(instance_of(cls), method)())


def test_every_reduce_and_restorer_refuses_wrong_types_without_system_error():
    for cls in classes_with("__reduce__").values():
        no_system_error(lambda: instance_of(cls).__reduce__())
        no_system_error(lambda: cls.__reduce__(5))
        no_system_error(lambda: instance_of(cls).__reduce__(5))
    restorers = [getattr(m, name) for m in package_modules() for name in dir(m)
                 if name.startswith("__pyx_unpickle")]
    assert len(restorers) >= 3
    classes = [5, None, int, Evidence, GradBundle, *classes_with("__setstate__").values()]
    for restore in restorers:
        for cls in classes:
            for checksum in (0xd9545a1, 0x9d2c5a1, 0x3c81e4d, -1, 2**70, "x", None):
                for state in WRONG_STATES:
                    no_system_error(lambda: restore(cls, checksum, state))
        no_system_error(lambda: restore())
        no_system_error(lambda: restore(1, 2, 3, 4))


def test_checksum_errors_name_the_whole_checksum():
    import pickle
    with pytest.raises(pickle.PickleError, match=r"Incompatible checksums \(0x10000000001 vs "):
        restore_query_context(_QueryContext, 2**40 + 1, None)
