"""The compiled paths keep their tapes in a compact form of their own; the pickled form of a solved
context is built from it and must stay byte for byte what it always was. The expected bytes were
captured from the contexts below before the compact records came in (tests/flat_pickles.bin),
with the pickles of their restored copies.

What is compared is the pickle of a context's checksum and state tuple with its operands and
metric left out: those pickle by their module and class names, whose bytes depend on which
equal strings happen to be one object in the process. Run this file as a script to write the
expected bytes anew (only ever from a build whose pickled forms are known to be right)."""
import ctypes
import pathlib
import pickle
import sys

import pytest

from circuits import compatible_circuit
from morvo._graph import CompiledCircuit
from morvo.metrics import GroundMetric, PNormMetric
from morvo.nodes import CategoricalInputNode, ProductNode, SumNode
from morvo.queries import expectation as E
from morvo.queries import otd
from native_abi import vtable_fn

EXPECTED = pathlib.Path(__file__).with_name("flat_pickles.bin")
P = ctypes.py_object


def dumps(ctx):
    """The pickle of the context's checksum and state, its objects (operands, metric) as None."""
    _, (_, checksum, _), state = ctx.__reduce__()
    own = tuple(None if isinstance(v, (CompiledCircuit, GroundMetric)) else v for v in state)
    return pickle.dumps((checksum, own), protocol=5)


def wide_mixture(k, v, seed, start=0, shuffle=False, states=None):
    """A sum over k products of v four-state leaves on the variables 0..v-1 (each product's
    leaves in an order of their own when shuffled; `states(i, var)`: the state count of the leaf
    of product i on var)."""
    import numpy as np
    rng = np.random.default_rng(seed)
    ids = iter(range(start, start + 10**6))
    states = states or (lambda i, var: 4)

    def leaves(i):
        order = rng.permutation(v) if shuffle else range(v)
        return [CategoricalInputNode(next(ids), int(var), rng.dirichlet(np.ones(states(i, var)))) for var in order]
    prods = [ProductNode(next(ids), leaves(i)) for i in range(k)]
    root = SumNode(next(ids), prods, rng.dirichlet(np.ones(k)))
    root.propagate_scope()
    return CompiledCircuit(root)


def unbalanced():
    """Two mixtures whose root weights differ in total: the root sum pair's transport fails,
    after every record below it has been solved."""
    def mixture(total, start):
        leaves = [CategoricalInputNode(start + i, 0, [0.5, 0.5]) for i in range(2)]
        root = SumNode(start + 2, leaves, [total / 2, total / 2])
        root.propagate_scope()
        return CompiledCircuit(root)
    return mixture(1.0, 0), mixture(2.0, 10)


def operand_pairs():
    return {
        "compatible": tuple(CompiledCircuit(compatible_circuit(s, start=100 * s, n_vars=4)) for s in (1, 2)),
        "shuffled": tuple(CompiledCircuit(compatible_circuit(s, start=100 * s, n_vars=5, depth=3, shuffle=True))
                          for s in (3, 4)),
        "mixture": (wide_mixture(3, 5, 7), wide_mixture(4, 5, 8, start=1000)),
        "shuffled-mixture": (wide_mixture(3, 5, 7, shuffle=True), wide_mixture(2, 5, 8, start=1000, shuffle=True)),
    }


def otd_context(g0, g1, grad):
    ctx = otd._FlatOTDContext()
    state = list(ctx.__reduce__()[1][2])
    state[8] = PNormMetric(1.5, 0.5)
    ctx.__setstate__(tuple(state))
    if grad:
        vtable_fn(otd._FlatOTDContext, 12, P, P, P, P)(ctx, g0, g1)
    else:
        vtable_fn(otd._FlatOTDContext, 11, ctypes.c_double, P, P, P)(ctx, g0, g1)
    return ctx


def expectation_context(cls, g0, g1, grad, ctx=None):
    ctx = cls() if ctx is None else ctx
    if grad:
        vtable_fn(cls, 11, P, P, P, P, ctypes.c_bool)(ctx, g0, g1, cls is E._FlatLogExpectationContext)
    else:
        vtable_fn(cls, 10, ctypes.c_double, P, P, P, ctypes.c_bool)(ctx, g0, g1,
                                                                    cls is E._FlatLogExpectationContext)
    return ctx


def contexts():
    """Name -> a context after a solve."""
    out = {}
    for name, (g0, g1) in operand_pairs().items():
        for grad in (False, True):
            out[f"otd-{name}-{grad}"] = lambda g0=g0, g1=g1, grad=grad: otd_context(g0, g1, grad)
            if not name.endswith("mixture"):
                continue  # expectation couples leaves of equal state counts only
            for cls in (E._FlatExpectationContext, E._FlatLogExpectationContext):
                out[f"{cls.__name__}-{name}-{grad}"] = (
                    lambda cls=cls, g0=g0, g1=g1, grad=grad: expectation_context(cls, g0, g1, grad))

    def failed():
        ctx = otd._FlatOTDContext()
        state = list(ctx.__reduce__()[1][2])
        state[8] = PNormMetric()
        ctx.__setstate__(tuple(state))
        with pytest.raises(ValueError, match="OTD sum pair"):
            vtable_fn(otd._FlatOTDContext, 12, P, P, P, P)(ctx, *unbalanced())
        return ctx
    out["otd-failed-transport"] = failed

    def failed_expectation(cls):
        """The second product of g1 has a leaf of 3 states where g0 has 4: recording stops at that
        pair, with the records before it (the first product pair among them) on the tape."""
        ctx = cls()
        g0 = wide_mixture(2, 5, 7, shuffle=True)
        g1 = wide_mixture(2, 5, 8, start=1000, shuffle=True, states=lambda i, var: 3 if (i, var) == (1, 3) else 4)
        with pytest.raises(ValueError, match="leaf support sizes differ"):
            expectation_context(cls, g0, g1, True, ctx)
        return ctx
    for cls in (E._FlatExpectationContext, E._FlatLogExpectationContext):
        out[f"{cls.__name__}-failed"] = lambda cls=cls: failed_expectation(cls)
    return out


@pytest.fixture(scope="module")
def expected():
    return pickle.loads(EXPECTED.read_bytes())


@pytest.mark.parametrize("name", sorted(contexts()))
def test_pickles_of_solved_contexts_are_unchanged(name, expected):
    solved, restored = expected[name]
    ctx = contexts()[name]()
    assert dumps(ctx) == solved
    assert dumps(pickle.loads(pickle.dumps(ctx))) == restored


if __name__ == "__main__":
    captured = {}
    for name, make in contexts().items():
        ctx = make()
        captured[name] = (dumps(ctx), dumps(pickle.loads(pickle.dumps(ctx))))
    EXPECTED.write_bytes(pickle.dumps(captured))
    print(f"{len(captured)} contexts, {len(EXPECTED.read_bytes())} bytes", file=sys.stderr)
