"""The compiled roads of the expectation and transport queries give, bit for bit, the values and
gradients they gave when every compiled query recorded a tape with the child-pair matrices of
its records (tests/compiled_results.bin, captured then from the operands below): the value alone,
which now walks a memo of pair values, and the gradients, whose tapes find child pairs in a memo
of the recorded pairs. The value alone is also the gradient's value, bit for bit.

The operands: compatible circuits over random vtrees (shared sub-circuits, zero weights and
probabilities, every leaf class), mixtures, the transport tests' shuffled circuits, sums over
leaves of different variables (pairs across scopes, for the transport), and small region graphs
and latent trees (bench/structures.py), the shapes where a node meets only the nodes of its own
scope. Run this file as a script to write the expected results anew (only ever
from a build whose results are known to be right)."""
import pathlib
import pickle
import sys

import numpy as np
import pytest

from circuits import Ids, compatible_circuit, compatible_pair, mixture, plain, propagated, random_probs
from morvo._graph import CompiledCircuit
from morvo.nodes import CategoricalInputNode, ProductNode, SumNode
from morvo.queries import expectation as E
from morvo.queries import otd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import structures  # noqa: E402

EXPECTED = pathlib.Path(__file__).with_name("compiled_results.bin")
EXP_QUERIES = {"exp": (E.exp_query, E.exp_query_and_grad), "log": (E.log_exp_query, E.log_exp_query_and_grad)}
OTD_METRICS = {"p1": {}, "p2": dict(metric_p=2.0, scale_factor=0.5)}


def same_structure(make, **kw):
    """Two circuits of one structure, other parameters and ids."""
    return tuple(make(**kw, seed=1, param_seed=s, first_id=i) for s, i in ((1, 0), (2, 10**5)))


def mixed_scopes(seed, start):
    """A sum of products of sums, each inner sum over leaves of different variables."""
    rng, ids = np.random.default_rng(seed), Ids(start)

    def inner(variables):
        return SumNode(ids(), [CategoricalInputNode(ids(), v, random_probs(rng, 3)) for v in variables],
                       random_probs(rng, len(variables)))

    products = [ProductNode(ids(), [inner([0, 1]), inner([2, 3, 4])]) for _ in range(3)]
    return propagated(SumNode(ids(), products, random_probs(rng, 3)))


def operand_pairs():
    """Name -> (root 1, root 2, the queries that couple them: "exp" and/or "otd")."""
    out = {}
    for seed in range(6):
        for name, kw in (("small", dict(n_vars=5)),
                         ("zeros", dict(n_vars=8, max_states=3, zeros=0.3, leaf_kinds=["categorical"])),
                         ("unshared", dict(n_vars=6, max_children=4, shared=False))):
            p, q, _ = compatible_pair(np.random.default_rng(seed), **kw)  # unnormalised weights
            out[f"pair-{name}-{seed}"] = (p, q, {"exp"})
        out[f"shuffled-{seed}"] = (compatible_circuit(seed, n_vars=6, depth=3),
                                   compatible_circuit(seed + 50, 1000, n_vars=6, depth=3, shuffle=True), {"otd"})
        # Sums over leaves of several variables: the transport couples leaves of different
        # variables, pairs that no block of the memo holds.
        out[f"mixed-scopes-{seed}"] = (*(mixed_scopes(seed + k, 100 * k) for k in (0, 1)), {"otd"})
    both = {"exp", "otd"}
    out["mixture"] = (mixture(4, 5, 1), mixture(4, 5, 2, first_id=1000), both)
    out["region-graph"] = (*same_structure(structures.region_graph, n_vars=16, depth=3, k=3), both)
    out["latent-tree"] = (*same_structure(structures.latent_tree, n_vars=10, k=3, n_states=3), both)
    return out


def results():
    """(query, operands) -> the value alone and the gradient's result, as plain data."""
    out = {}
    for name, (p, q, queries) in operand_pairs().items():
        g = CompiledCircuit(p), CompiledCircuit(q)
        if "exp" in queries:
            for space, (value, with_grad) in EXP_QUERIES.items():
                out[space, name] = (value(*g), plain(with_grad(*g)))
        if "otd" in queries:
            for metric, kw in OTD_METRICS.items():
                out[f"otd-{metric}", name] = (otd.otd_distance(*g, **kw),
                                              plain(otd.otd_distance_and_grad(*g, **kw)))
    return out


@pytest.fixture(scope="module")
def computed():
    return results()


def test_results_are_those_of_the_tapes_with_child_matrices(computed):
    expected = pickle.loads(EXPECTED.read_bytes())
    assert computed.keys() == expected.keys()
    differ = [key for key in expected if pickle.dumps(computed[key]) != pickle.dumps(expected[key])]
    assert differ == []


def test_the_value_alone_is_the_gradients_value(computed):
    differ = [key for key, (value, (grad_value, *_)) in computed.items()
              if np.float64(value).tobytes() != np.float64(grad_value).tobytes()]
    assert differ == []


if __name__ == "__main__":
    EXPECTED.write_bytes(pickle.dumps(results()))
    print(f"{len(results())} results, {len(EXPECTED.read_bytes())} bytes", file=sys.stderr)
