"""morvo.grad: GradBundle, grad_arr and the mean log-likelihood gradient on both paths."""
import copy
import ctypes
import gc
import math
import pickle
import subprocess
import sys
import traceback
from pathlib import Path

import numpy as np
import pytest

import morvo.grad as G
from morvo._graph import CompiledCircuit
from morvo.grad import (GradBundle, _LLGradContext, compiled_mean_log_likelihood_and_grad,
                        mean_log_likelihood_and_grad)
from morvo.nodes import (BernoulliInputNode, CategoricalInputNode, CircuitNode,
                         IndicatorInputNode, ProductNode, SumNode)

from circuits import (LOG_ZERO, SCOPE_MSG, Ids, all_assignments, cat, circuit_over,
                      missing_column_msg, nodes_of, propagated, random_circuit, random_vtree)
from native_abi import Graph, capsule_name, function

NO_ROWS_MSG = "dataset must contain at least one datapoint"


def both_paths(root, data, var_to_col=None):
    """(object-path result, compiled-path result)."""
    return (mean_log_likelihood_and_grad(root, data, var_to_col),
            compiled_mean_log_likelihood_and_grad(CompiledCircuit(root), data, var_to_col))


def zero_circuit(rng):
    """Three components over x0, x2 (3 states) and x1 (2 states), with zeros where they matter:
    rows with x0 = 0 are impossible, the first component cannot produce x1 = 1, the third has
    weight 0 (its mixture over x2 is shared with the first). Returns (root, dead-only ids)."""
    ids = Ids()

    def leaf(v, zero=(), k=3):
        p = rng.random(k) + 0.1
        p[list(zero)] = 0.0
        return cat(ids(), v, p / p.sum())

    def mix(*leaves):
        return SumNode(ids(), list(leaves), list(rng.random(len(leaves)) + 0.1))

    shared = mix(leaf(2), leaf(2))
    p1 = ProductNode(ids(), [mix(leaf(0, [0]), leaf(0, [0])), leaf(1, [1], k=2), shared])
    p2 = ProductNode(ids(), [leaf(0, [0]), mix(BernoulliInputNode(ids(), 1, 0.3),
                                               IndicatorInputNode(ids(), 1, 1, 2)), leaf(2)])
    dead = [leaf(0), mix(leaf(1, k=2), leaf(1, k=2))]
    p3 = ProductNode(ids(), dead + [shared])
    root = propagated(SumNode(ids(), [p1, p2, p3], [0.7, 0.3, 0.0]))
    dead_ids = {n.id for d in dead for n in nodes_of(d)}
    return root, dead_ids


def zero_data(rng):
    rows = all_assignments([3, 2, 3])
    return rows[rng.integers(0, len(rows), size=45)]  # several row blocks, the last one partial


# ---- references -----------------------------------------------------------------------------

def brute_row_likelihoods(root, data, shift=None):
    """Likelihood of each row by plain recursion; shift = (node id, index, delta) moves one weight
    or state probability."""
    def param(node, values):
        values = list(values)
        if shift and shift[0] == node.id:
            values[shift[1]] += shift[2]
        return values

    def lik(node, x, memo):
        if id(node) not in memo:
            if node.kind == 2:
                memo[id(node)] = param(node, node.probs)[x[node.var]]
            else:
                vals = [lik(c, x, memo) for c in node.children]
                memo[id(node)] = (math.prod(vals) if node.kind == 1 else
                                  sum(w * v for w, v in zip(param(node, node.weights), vals)))
        return memo[id(node)]

    return [lik(root, x, {}) for x in data]


def brute_mean_ll(root, data, shift=None):
    return sum(math.log(p) for p in brute_row_likelihoods(root, data, shift)) / len(data)


def one_sided_grad(root, data, node_id, i, h=0.5):
    """d/dθ of the mean log-likelihood by a forward difference of each row's likelihood: exact up
    to rounding, as a decomposable circuit's likelihood is linear in each weight and probability
    (so it also holds at θ = 0, where a central difference would leave the domain)."""
    base = brute_row_likelihoods(root, data)
    moved = brute_row_likelihoods(root, data, (node_id, i, h))
    return sum((m - b) / (h * b) for m, b in zip(moved, base)) / len(data)


def log_add(x, y):
    """log(e^x + e^y), LOG_ZERO standing for 0."""
    if not x > LOG_ZERO:
        return y
    if not y > LOG_ZERO:
        return x
    return max(x, y) + math.log1p(math.exp(-abs(x - y)))


def row_by_row_sweep(cc, data):
    """The compiled reverse sweep, one row at a time in plain Python over the node log values of
    the batch evaluation: (total, edge_grad, leaf_grad). A node of value 0 carries `zero`, the log
    of the derivative with respect to its linear value, instead of an adjoint of its log value."""
    graph = Graph()
    leaf_col = graph.leaf_column_map(cc, None, data.shape[1])
    values, _ = graph.eval_batch(cc, data, leaf_col, True)
    kind, ptr, children = cc.kind.tolist(), cc.child_ptr.tolist(), cc.children.tolist()
    edge_grad, leaf_grad = [0.0] * len(children), [0.0] * len(cc.probs)
    n, total = data.shape[0], 0.0
    for r in range(n):
        lv_root = float(values[cc.root, r])
        total += lv_root
        if not lv_root > LOG_ZERO:
            continue
        adj, zero = [0.0] * cc.n_nodes, [LOG_ZERO] * cc.n_nodes
        adj[cc.root] = 1.0 / n

        def add_zero(c, x):
            if x > LOG_ZERO:
                zero[c] = log_add(zero[c], x)

        for j in range(cc.n_nodes - 1, -1, -1):
            a, z, lv = adj[j], zero[j], float(values[j, r])
            if a == 0.0 and not z > LOG_ZERO:
                continue
            edges = range(ptr[j], ptr[j + 1])
            lcs = [float(values[children[e], r]) for e in edges]
            if kind[j] == 1 and a != 0.0:
                for e in edges:
                    adj[children[e]] += a
            elif kind[j] == 1:
                zeros = [children[e] for e, lc in zip(edges, lcs) if lc <= LOG_ZERO]
                rest = 0.0
                for lc in lcs:
                    if lc > LOG_ZERO:
                        rest = rest + lc
                if len(zeros) == 1:
                    add_zero(zeros[0], z + rest)
            elif kind[j] == 2 and cc.is_cat[j]:
                idx = int(cc.prob_ptr[j] + data[r, leaf_col[j]])
                if a == 0.0:
                    leaf_grad[idx] += math.exp(z)
                elif cc.probs[idx] > 0:
                    leaf_grad[idx] += a / float(cc.probs[idx])
            elif kind[j] == 0 and a == 0.0:
                for e, lc in zip(edges, lcs):
                    lw = float(cc.log_weights[e])
                    if lc > LOG_ZERO:
                        edge_grad[e] += math.exp(z + lc)
                    elif lw > LOG_ZERO:
                        add_zero(children[e], lw + z)
            elif kind[j] == 0 and lv != LOG_ZERO:
                for e, lc in zip(edges, lcs):
                    c, lw = children[e], float(cc.log_weights[e])
                    if lw > LOG_ZERO and lc > LOG_ZERO:
                        adj[c] += math.exp(lc + lw - lv) * a
                    elif lw > LOG_ZERO and a > 0.0:
                        add_zero(c, lw + math.log(a) - lv)
                    if lc > LOG_ZERO:
                        edge_grad[e] += math.exp(lc - lv) * a
    return total, edge_grad, leaf_grad


# ---- values and gradients -------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 1, 2])
def test_gradients_match_finite_differences_on_both_paths(seed):
    rng = np.random.default_rng(seed)
    root, n_states = random_circuit(rng, n_vars=4, max_states=3)
    rows = all_assignments(n_states)
    data = rows[rng.integers(0, len(rows), size=20)]
    (v_obj, b_obj), (v_flat, b_flat) = both_paths(root, data)
    assert v_obj == pytest.approx(brute_mean_ll(root, data), rel=1e-12)
    assert v_flat == pytest.approx(v_obj, rel=1e-12)
    # Every row is possible, so the object path reaches every node the compiled path lists.
    assert b_obj.sum_grads.keys() == b_flat.sum_grads.keys()
    assert b_obj.cat_grads.keys() == b_flat.cat_grads.keys()
    h = 1e-6
    for grads in (b_obj.sum_grads, b_obj.cat_grads, b_flat.sum_grads, b_flat.cat_grads):
        for node_id, arr in grads.items():
            fd = [(brute_mean_ll(root, data, (node_id, i, h)) -
                   brute_mean_ll(root, data, (node_id, i, -h))) / (2 * h) for i in range(len(arr))]
            np.testing.assert_allclose(arr, fd, rtol=1e-6, atol=1e-8)


def test_compiled_sweep_is_the_row_by_row_sweep():
    # Rows are swept in blocks with a vectorised exp (within an ulp of math.exp) that takes
    # w * exp(lc - lv) for exp(lc + lw - lv): the gradients agree to a few ulp. That the blocks
    # add every contribution in row order is checked bit for bit in tests/native.
    rng = np.random.default_rng(3)
    root, _ = zero_circuit(rng)
    cc = CompiledCircuit(root)
    data = zero_data(rng)
    value, bundle = compiled_mean_log_likelihood_and_grad(cc, data)
    total, edge_grad, leaf_grad = row_by_row_sweep(cc, data)
    assert value == total * (1.0 / len(data))
    for i in range(cc.n_nodes):
        key = int(cc.node_id[i])
        if cc.kind[i] == 0:
            expected = edge_grad[cc.child_ptr[i]:cc.child_ptr[i + 1]]
            np.testing.assert_allclose(bundle.sum_grads[key], expected, rtol=1e-14, atol=0)
        elif cc.kind[i] == 2 and cc.is_cat[i]:
            expected = leaf_grad[cc.prob_ptr[i]:cc.prob_ptr[i] + cc.num_states[i]]
            np.testing.assert_allclose(bundle.cat_grads[key], expected, rtol=1e-14, atol=0)


@pytest.mark.parametrize("seed", [4, 5])
def test_paths_agree_with_zeros_and_impossible_rows(seed):
    rng = np.random.default_rng(seed)
    root, dead_ids = zero_circuit(rng)
    data = zero_data(rng)
    assert (data[:, 0] == 0).any()
    (v_obj, b_obj), (v_flat, b_flat) = both_paths(root, data)
    assert v_obj == pytest.approx(v_flat, rel=1e-12)
    assert v_obj < -1e298  # impossible rows count with -1e300 each
    for obj, flat in ((b_obj.sum_grads, b_flat.sum_grads), (b_obj.cat_grads, b_flat.cat_grads)):
        assert obj.keys() <= flat.keys()
        assert not obj.keys() & dead_ids  # reached only through the zero weight
        for key, arr in flat.items():
            assert arr.dtype == np.float64 and arr.ndim == 1
            if key in obj:
                np.testing.assert_allclose(obj[key], arr, rtol=1e-12, atol=0)
            else:
                assert not arr.any()
    assert all(type(k) is int for k in [*b_obj.sum_grads, *b_flat.sum_grads])


# ---- true gradients where a probability, a weight or a node's value is 0 ------------------------

def zeroed(root, rng, frac=0.3):
    """A copy of the circuit (same ids, sharing kept) with about `frac` of the categorical state
    probabilities and of the sum weights set to 0, one entry of each node kept."""
    made = {}

    def zero_some(values):
        values = np.array(values, dtype=float)
        keep = rng.integers(len(values))
        values[(rng.random(len(values)) < frac) & (np.arange(len(values)) != keep)] = 0.0
        return list(values)

    def copy(node):
        if id(node) not in made:
            if isinstance(node, CategoricalInputNode):
                made[id(node)] = cat(node.id, node.var, zero_some(node.probs))
            elif node.kind == 2:
                made[id(node)] = node
            elif node.kind == 1:
                made[id(node)] = ProductNode(node.id, [copy(c) for c in node.children])
            else:
                made[id(node)] = SumNode(node.id, [copy(c) for c in node.children],
                                         zero_some(node.weights))
        return made[id(node)]

    return propagated(copy(root))


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_true_gradients_at_zero_probabilities_weights_and_values(seed):
    rng = np.random.default_rng(seed)
    base, n_states = random_circuit(rng, n_vars=4, max_states=3, n_children=3)
    root = zeroed(base, rng)
    rows = all_assignments(n_states)
    rows = rows[np.array(brute_row_likelihoods(root, rows)) > 0]
    data = rows[rng.integers(0, len(rows), size=30)]
    (_, b_obj), (_, b_flat) = both_paths(root, data)
    by_id = {n.id: n for n in nodes_of(root)}
    moved_off_zero = 0
    for obj, flat in ((b_obj.sum_grads, b_flat.sum_grads), (b_obj.cat_grads, b_flat.cat_grads)):
        assert obj.keys() <= flat.keys()
        for node_id, arr in flat.items():
            expected = [one_sided_grad(root, data, node_id, i) for i in range(len(arr))]
            np.testing.assert_allclose(arr, expected, rtol=1e-10, atol=1e-13)
            # The object path has an array for every node whose gradient is not 0.
            np.testing.assert_allclose(obj.get(node_id, np.zeros(len(arr))), expected,
                                       rtol=1e-10, atol=1e-13)
            node = by_id[node_id]
            params = node.weights if node.kind == 0 else node.probs
            moved_off_zero += sum(p == 0 and g != 0 for p, g in zip(params, expected))
    assert moved_off_zero > 0


def issue_example():
    # 0.5 [0, 1] + 0.5 [0.5, 0.5] at x0 = 0: P = 0.25, and d/dp0 = 0.5 / 0.25 for either leaf.
    root = SumNode(0, [cat(1, 0, [0.0, 1.0]), cat(2, 0, [0.5, 0.5])], [0.5, 0.5])
    return root, [[0]], {0: [0.0, 2.0]}, {1: [2.0, 0.0], 2: [2.0, 0.0]}


def zero_valued_sum():
    # R = 0.5 S(x0) E(x1) + 0.5 F(x0) G(x1) at (0, 0), S = 1.0 A + 0.0 B with A(0) = 0: S is 0 in
    # the row while B, behind the zero weight, is not; R = 0.125.
    s = SumNode(5, [cat(3, 0, [0.0, 1.0]), cat(4, 0, [0.5, 0.5])], [1.0, 0.0])
    p, q = ProductNode(6, [s, cat(7, 1, [0.5, 0.5])]), ProductNode(8, [cat(9, 0, [0.5, 0.5]),
                                                                      cat(10, 1, [0.5, 0.5])])
    root = SumNode(11, [p, q], [0.5, 0.5])
    return root, [[0, 0]], {11: [0.0, 2.0], 5: [0.0, 1.0]}, {3: [2.0, 0.0], 9: [2.0, 0.0],
                                                              10: [2.0, 0.0]}


@pytest.mark.parametrize("make", [issue_example, zero_valued_sum])
def test_gradients_through_zero_values_by_hand(make):
    root, rows, sums, cats = make()
    (_, b_obj), (_, b_flat) = both_paths(propagated(root), np.array(rows))
    # The object path's arrays are those of the nodes a nonzero derivative reaches.
    assert b_obj.sum_grads.keys() == sums.keys() and b_obj.cat_grads.keys() == cats.keys()
    for bundle in (b_obj, b_flat):
        for grads, expected in ((bundle.sum_grads, sums), (bundle.cat_grads, cats)):
            for key, arr in grads.items():
                assert arr.tolist() == pytest.approx(expected.get(key, [0.0] * len(arr)), rel=1e-15)


# ---- true gradients at extreme weights and below the double range -----------------------------

def huge_weight():
    # R = 1e300 S + 1.0 Q at (0, 0), S = 1e-200 T with T = 1e-200 * 0.5 and Q = 0.25: P = 0.25 +
    # 5e-101. The share of S in d log P is 2e-100: exp(lc - lv) a alone (2e-400) underflows.
    t = ProductNode(3, [cat(1, 0, [1e-200, 1.0]), cat(2, 1, [0.5, 0.5])])
    s = SumNode(4, [t], [1e-200])
    q = ProductNode(7, [cat(5, 0, [0.5, 0.5]), cat(6, 1, [0.5, 0.5])])
    share = 1 / (1 + 5e-101 / 0.25)  # Q's part of P
    return (SumNode(8, [s, q], [1e300, 1.0]), [[0, 0]],
            {8: [5e-401 / (0.25 + 5e-101), 0.25 / (0.25 + 5e-101)], 4: [2e100 * share]},
            {1: [2e100 * share, 0.0], 2: [4e-100 * share, 0.0], 5: [2.0 * share, 0.0],
             6: [2.0 * share, 0.0]})


def six_tiny(ids, p=1e-60):
    return ProductNode(ids, [cat(100 * ids + v, v, [p, 1.0 - p]) for v in range(6)])  # 1e-360


def quarter(ids):
    return ProductNode(ids, [cat(100 * ids, 0, [0.25, 0.75])] +
                       [cat(100 * ids + v, v, [1.0, 0.0]) for v in range(1, 6)])  # 0.25


def zero_leaf_below_tiny_sum():
    # R = S + Q, S = 0.5 Z + 0.5 T with Z 0 at the row (its leaf over x0 has p[0] = 0) and T =
    # 1e-360: S's adjoint (2e-360) underflows, yet d log P / d p[0] of Z's leaf is 0.5 / 0.25.
    z = ProductNode(1, [cat(10, 0, [0.0, 1.0])] + [cat(10 + v, v, [1.0, 0.0]) for v in range(1, 6)])
    s = SumNode(3, [z, six_tiny(2)], [0.5, 0.5])
    root = SumNode(5, [s, quarter(4)], [1.0, 1.0])
    return root, [[0] * 6], 10, 0, 2.0


def zero_weight_below_tiny_sum():
    # R = S + Q, S = 1.0 T + 0.0 Q' with T = 1e-360, Q' = Q = 0.25: d log P / d w(Q') = Q' / P = 1.
    s = SumNode(3, [six_tiny(1), quarter(2)], [1.0, 0.0])
    root = SumNode(5, [s, quarter(4)], [1.0, 1.0])
    return root, [[0] * 6], 3, 1, 1.0


@pytest.mark.parametrize("make", [huge_weight])
def test_gradients_at_huge_weights_on_both_paths(make):
    root, rows, sums, cats = make()
    for _, bundle in both_paths(propagated(root), np.array(rows)):
        for grads, expected in ((bundle.sum_grads, sums), (bundle.cat_grads, cats)):
            for key, want in expected.items():
                np.testing.assert_allclose(grads[key], want, rtol=1e-13)


@pytest.mark.parametrize("make", [zero_leaf_below_tiny_sum, zero_weight_below_tiny_sum])
def test_gradients_below_the_double_range_on_both_paths(make):
    root, rows, node_id, index, want = make()
    for _, bundle in both_paths(propagated(root), np.array(rows)):
        grads = bundle.cat_grads if node_id in bundle.cat_grads else bundle.sum_grads
        assert grads[node_id][index] == pytest.approx(want, rel=1e-13)


def log_space_gradient(cc, data):
    """The mean log-likelihood's gradient computed wholly in log space (log 0 = -inf), one row
    at a time on the flat arrays: mu is the log of d log P / d(node value). Returns
    (edge_grad, leaf_grad)."""
    kind, ptr, children = cc.kind.tolist(), cc.child_ptr.tolist(), cc.children.tolist()
    with np.errstate(divide="ignore"):
        lw, lp = np.log(cc.weights).tolist(), np.log(cc.probs).tolist()
    edge_grad, leaf_grad = [0.0] * len(children), [0.0] * len(lp)
    n = len(data)

    def leaf_index(j, row):
        s = int(row[cc.var[j]])
        return int(cc.prob_ptr[j]) + s if s < cc.num_states[j] else None

    for row in np.asarray(data).tolist():
        v = [0.0] * cc.n_nodes
        for i in range(cc.n_nodes):
            edges = range(ptr[i], ptr[i + 1])
            if kind[i] == 2:
                k = leaf_index(i, row)
                v[i] = -math.inf if k is None else lp[k]
            elif kind[i] == 1:
                v[i] = sum(v[children[e]] for e in edges)
            else:
                v[i] = float(np.logaddexp.reduce([lw[e] + v[children[e]] for e in edges]))
        if v[cc.root] == -math.inf:
            continue
        mu = [-math.inf] * cc.n_nodes
        mu[cc.root] = -v[cc.root]
        for j in range(cc.n_nodes - 1, -1, -1):
            if mu[j] == -math.inf:
                continue
            kids = [children[e] for e in range(ptr[j], ptr[j + 1])]
            if kind[j] == 0:
                for e, c in zip(range(ptr[j], ptr[j + 1]), kids):
                    edge_grad[e] += np.exp(mu[j] + v[c]) / n  # inf past the double range
                    mu[c] = np.logaddexp(mu[c], mu[j] + lw[e])
            elif kind[j] == 1:
                zeros = [c for c in kids if v[c] == -math.inf]
                for c in kids if not zeros else zeros if len(zeros) == 1 else []:
                    rest = sum(v[d] for d in kids if d != c) if zeros else v[j] - v[c]
                    mu[c] = np.logaddexp(mu[c], mu[j] + rest)
            elif cc.is_cat[j]:
                leaf_grad[leaf_index(j, row)] += np.exp(mu[j]) / n
    return np.array(edge_grad), np.array(leaf_grad)


def extreme(root, rng):
    """A copy of the circuit (same ids, sharing kept) with weights spread over 10^-150..10^150
    and some categorical probabilities at 10^-150 to 10^-250, so that values fall far below the
    double range while the gradients stay of order 1."""
    made = {}

    def copy(node):
        if id(node) not in made:
            if isinstance(node, CategoricalInputNode):
                p = np.array(node.probs)
                tiny = rng.random(len(p)) < 0.3
                p[tiny] = 10.0 ** -rng.uniform(150, 250, tiny.sum())
                made[id(node)] = cat(node.id, node.var, list(p))
            elif node.kind == 2:
                made[id(node)] = node
            elif node.kind == 1:
                made[id(node)] = ProductNode(node.id, [copy(c) for c in node.children])
            else:
                scale = 10.0 ** rng.uniform(-150, 150, len(node.weights))
                made[id(node)] = SumNode(node.id, [copy(c) for c in node.children],
                                         list(np.array(node.weights) * scale))
        return made[id(node)]

    return propagated(copy(root))


def flat_grads(cc, bundle):
    """A bundle's arrays laid out as the compiled circuit's edges and probabilities (0 where the
    bundle has none)."""
    edges, probs = np.zeros(len(cc.children)), np.zeros(len(cc.probs))
    for i in range(cc.n_nodes):
        arr = (bundle.sum_grads if cc.kind[i] == 0 else bundle.cat_grads).get(int(cc.node_id[i]))
        if arr is not None and cc.kind[i] != 1:
            lo, hi = (cc.child_ptr if cc.kind[i] == 0 else cc.prob_ptr)[i:i + 2]
            (edges if cc.kind[i] == 0 else probs)[lo:hi] = arr
    return edges, probs


@pytest.mark.parametrize("seed", range(12))
def test_both_paths_match_a_log_space_reference_at_extremes(seed):
    rng = np.random.default_rng(seed)
    n_vars = int(rng.integers(2, 7))
    n_states = [int(rng.integers(2, 4)) for _ in range(n_vars)]
    base = circuit_over(rng, random_vtree(rng, list(range(n_vars))), n_states, zeros=0.2)
    root = extreme(base, rng)
    cc = CompiledCircuit(root)
    data = np.array([[rng.integers(k) for k in n_states] for _ in range(int(rng.integers(1, 130)))],
                    dtype=np.int32)
    with np.errstate(over="ignore"):
        want_edges, want_probs = log_space_gradient(cc, data)
    for _, bundle in both_paths(root, data):
        for got, want in zip(flat_grads(cc, bundle), (want_edges, want_probs)):
            # Below about 1e-300 a gradient has no digits left in a double.
            np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-290)


# ---- sums that share their children ----------------------------------------------------------

def shared_sums(rng, variables, k, ids, extreme_rate=0.0):
    """K sums over the K x K products of the two halves' sums, down to leaves (K categorical
    leaves per variable): the region graphs' shape, where the K sums of a region share their
    children. With extreme_rate, that share of weights and probabilities is 0 or very small."""
    def params(n):
        p = rng.random(n) + 0.05
        odd = rng.random(n) < extreme_rate
        p[odd] = rng.choice([0.0, 1e-200, 1e-120], odd.sum())
        return list(p)

    if len(variables) == 1:
        return [cat(ids(), variables[0], params(3)) for _ in range(k)]
    half = len(variables) // 2
    left, right = shared_sums(rng, variables[:half], k, ids, extreme_rate), shared_sums(
        rng, variables[half:], k, ids, extreme_rate)
    products = [ProductNode(ids(), [a, b]) for a in left for b in right]
    return [SumNode(ids(), products, params(len(products))) for _ in range(k)]


@pytest.mark.parametrize("seed, extreme_rate", [(0, 0.0), (1, 0.0), (2, 0.15), (3, 0.3)])
def test_shared_sums_match_the_object_graph_and_a_log_space_reference(seed, extreme_rate):
    rng = np.random.default_rng(seed)
    ids = Ids()
    top = shared_sums(rng, list(range(5)), 3, ids, extreme_rate)
    root = propagated(SumNode(ids(), top, [0.5, 0.3, 0.2]))
    data = rng.integers(0, 3, size=(70, 5)).astype(np.int32)  # three blocks, the last partial
    cc = CompiledCircuit(root)
    with np.errstate(over="ignore"):
        want = log_space_gradient(cc, data)
    (v_obj, b_obj), (v_flat, b_flat) = both_paths(root, data)
    assert v_flat == pytest.approx(v_obj, rel=1e-13)
    for bundle in (b_obj, b_flat):
        for got, expected in zip(flat_grads(cc, bundle), want):
            np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-290)


SAVED = Path(__file__).with_name("grad_structures.pkl")


@pytest.mark.parametrize("case", pickle.loads(SAVED.read_bytes()), ids=lambda c: c["name"])
def test_saved_structures_keep_their_gradients(case):
    """Region graphs, a latent tree and a many-state mixture, with the compiled gradients they
    had before their sums ran as dense products."""
    value, bundle = compiled_mean_log_likelihood_and_grad(CompiledCircuit(case["root"]), case["data"])
    assert value == pytest.approx(case["value"], rel=1e-13)
    for got, saved in ((bundle.sum_grads, case["sum_grads"]), (bundle.cat_grads, case["cat_grads"])):
        assert got.keys() == saved.keys()
        for key, arr in saved.items():
            np.testing.assert_allclose(got[key], arr, rtol=1e-13, atol=0)


def test_a_bad_state_past_the_first_rows_names_its_own_row():
    """The compiled path checks its rows as it copies them, a group at a time: the message is
    the batch validation's, with the row's index in the whole data."""
    root = propagated(ProductNode(2, [cat(0, 0, [0.5, 0.5]), cat(1, 1, [0.2, 0.3, 0.5])]))
    data = np.zeros((9000, 2), dtype=np.int64)
    data[8500, 1] = 3
    with pytest.raises(ValueError, match=r"^state 3 in row 8500, column 1 is outside the 3 states of variable 1$"):
        compiled_mean_log_likelihood_and_grad(CompiledCircuit(root), data)
    data[8500, 1], data[8999, 0] = 2, -1
    with pytest.raises(ValueError, match=r"^outcome value must be non-negative, got -1 \(row 8999, column 0\)$"):
        compiled_mean_log_likelihood_and_grad(CompiledCircuit(root), data)


class Sliced(np.ndarray):
    """Data whose slices are lists: the compiled path must not slice through it."""

    def __getitem__(self, key):
        return [[0, 0]]


def test_an_ndarray_subclass_is_read_as_plain_rows():
    root = propagated(ProductNode(2, [cat(0, 0, [0.5, 0.5]), cat(1, 1, [0.2, 0.8])]))
    data = np.array([[0, 1], [1, 1], [1, 0]], dtype=np.int32)
    want, _ = compiled_mean_log_likelihood_and_grad(CompiledCircuit(root), data)
    got, _ = compiled_mean_log_likelihood_and_grad(CompiledCircuit(root), data.view(Sliced))
    assert got == want


def test_which_nodes_get_arrays():
    # P(x) = 1.0 * A(x0) B(x1) + 0.0 * C(x0) S(x1), S a sum over an indicator leaf.
    a, b, c = cat(0, 0, [0.3, 0.7]), BernoulliInputNode(1, 1, 0.4), cat(4, 0, [0.5, 0.5])
    s = SumNode(5, [IndicatorInputNode(2, 1, 1, 2)], [1.0])
    root = propagated(SumNode(7, [ProductNode(3, [a, b]), ProductNode(6, [c, s])], [1.0, 0.0]))
    data = np.array([[1, 1], [0, 1]])
    (v_obj, b_obj), (v_flat, b_flat) = both_paths(root, data)
    assert v_obj == pytest.approx((math.log(0.28) + math.log(0.12)) / 2, rel=1e-14)
    # The zero weight still gets exp(lc - lv) per row; its child gets no adjoint.
    root_grad = [1.0, (0.5 / 0.28 + 0.5 / 0.12) / 2]
    expected_cat = {0: [0.5 / 0.3, 0.5 / 0.7], 1: [0.0, 1 / 0.4]}
    assert b_obj.sum_grads.keys() == {7} and b_obj.cat_grads.keys() == {0, 1}
    assert b_flat.sum_grads.keys() == {5, 7} and b_flat.cat_grads.keys() == {0, 1, 4}
    for bundle in (b_obj, b_flat):
        np.testing.assert_allclose(bundle.sum_grads[7], root_grad, rtol=1e-14)
        for key, grad in expected_cat.items():
            np.testing.assert_allclose(bundle.cat_grads[key], grad, rtol=1e-14)
    assert b_flat.sum_grads[5].tolist() == [0.0] and b_flat.cat_grads[4].tolist() == [0.0, 0.0]


@pytest.mark.parametrize("rows, value, grad", [
    ([[1]], math.log(0.25), [0.0, 4.0, 0.0]),  # one row: seed 1
    ([[1], [2], [2], [0]], (math.log(0.25) + 2 * math.log(0.75) + LOG_ZERO) / 4, [0.0, 1.0, 2 / 3]),
    ([[0], [0]], LOG_ZERO, None),
])
def test_categorical_root_leaf_and_impossible_rows(rows, value, grad):
    root = propagated(cat(3, 0, [0.0, 0.25, 0.75]))
    for v, bundle in both_paths(root, np.array(rows)):
        assert v == pytest.approx(value, rel=1e-14) and v == bundle.value
        assert bundle.sum_grads == {}
        if grad is None:  # no row is differentiated
            assert not any(arr.any() for arr in bundle.cat_grads.values())
        else:
            np.testing.assert_allclose(bundle.cat_grads[3], grad, rtol=1e-14)


def test_log_zero_products_add_up():
    root = propagated(ProductNode(2, [cat(0, 0, [0.0, 1.0]), cat(1, 1, [0.0, 1.0])]))
    for v, bundle in both_paths(root, np.array([[0, 0]])):
        assert v == -2e300
        assert not any(arr.any() for arr in bundle.cat_grads.values())


def test_var_to_col_on_both_paths():
    rng = np.random.default_rng(8)
    root, n_states = random_circuit(rng, n_vars=3, max_states=3)
    data = all_assignments(n_states)
    reordered = np.ascontiguousarray(data[:, [2, 0, 1]])
    for (v, b), (v_ref, b_ref) in zip(both_paths(root, reordered, {0: 1, 1: 2, 2: 0}),
                                      both_paths(root, data)):
        assert v == v_ref
        for key, arr in b_ref.cat_grads.items():
            assert b.cat_grads[key].tolist() == arr.tolist()


def test_keywords_docstrings_and_module_surface():
    root = propagated(cat(0, 0, [0.5, 0.5]))
    v, _ = mean_log_likelihood_and_grad(dataset=[[0]], root=root, var_to_col=None)
    w, _ = compiled_mean_log_likelihood_and_grad(dataset=[[0]], g=CompiledCircuit(root))
    assert v == w == math.log(0.5)
    assert mean_log_likelihood_and_grad.__doc__ == (
        "mean_log_likelihood_and_grad(CircuitNode root, dataset, var_to_col=None)\n\n"
        "Mean log-likelihood and gradient (object-graph path).")
    assert compiled_mean_log_likelihood_and_grad.__doc__ == (
        "compiled_mean_log_likelihood_and_grad(CompiledCircuit g, dataset, var_to_col=None)\n\n"
        "Mean log-likelihood and gradient (flat nogil path).")
    assert GradBundle.__doc__.startswith(
        "Gradient container returned by query and likelihood routines.\n")
    assert "morvo.optim" in GradBundle.__doc__
    assert _LLGradContext.__doc__ == (
        "Reverse-mode AD over the log-likelihood DAG, accumulated over a dataset.")
    assert "reverse-mode" in G.__doc__ and "pair of" in G.__doc__
    assert G.LOG_ZERO == LOG_ZERO and G.np is np
    assert list(G.__pyx_capi__) == ["grad_arr"]
    assert "__pyx_vtable__" in _LLGradContext.__dict__


# ---- failures -------------------------------------------------------------------------------

def _flat(r):
    return CompiledCircuit(r)


@pytest.mark.parametrize("call, exc, message", [
    (lambda r: mean_log_likelihood_and_grad(r), TypeError,
     "mean_log_likelihood_and_grad() takes at least 2 positional arguments (1 given)"),
    (lambda r: mean_log_likelihood_and_grad(r, [[0]], None, 1), TypeError,
     "mean_log_likelihood_and_grad() takes at most 3 positional arguments (4 given)"),
    (lambda r: mean_log_likelihood_and_grad(None, [[0]]), TypeError,
     "Argument 'root' must not be None"),
    (lambda r: mean_log_likelihood_and_grad(_flat(r), [[0]]), TypeError,
     "Argument 'root' has incorrect type (expected morvo.nodes.CircuitNode, "
     "got morvo._graph.CompiledCircuit)"),
    (lambda r: mean_log_likelihood_and_grad(r, data=[[0]]), TypeError,
     "mean_log_likelihood_and_grad() got an unexpected keyword argument 'data'"),
    (lambda r: compiled_mean_log_likelihood_and_grad(_flat(r)), TypeError,
     "compiled_mean_log_likelihood_and_grad() takes at least 2 positional arguments (1 given)"),
    (lambda r: compiled_mean_log_likelihood_and_grad(_flat(r), [[0]], None, 1), TypeError,
     "compiled_mean_log_likelihood_and_grad() takes at most 3 positional arguments (4 given)"),
    (lambda r: compiled_mean_log_likelihood_and_grad(None, [[0]]), TypeError,
     "Argument 'g' must not be None"),
    (lambda r: compiled_mean_log_likelihood_and_grad(r, [[0]]), TypeError,
     "Argument 'g' has incorrect type (expected morvo._graph.CompiledCircuit, "
     "got morvo.nodes.CategoricalInputNode)"),
    (lambda r: compiled_mean_log_likelihood_and_grad(_flat(r), [[0]], g=1), TypeError,
     "compiled_mean_log_likelihood_and_grad() got multiple values for keyword argument 'g'"),
    (lambda r: mean_log_likelihood_and_grad(r, np.zeros((0, 1), int)), ValueError, NO_ROWS_MSG),
    (lambda r: compiled_mean_log_likelihood_and_grad(_flat(r), np.zeros((0, 1), int)), ValueError,
     NO_ROWS_MSG),
    (lambda r: mean_log_likelihood_and_grad(r, [[-1]]), ValueError,
     "outcome value must be non-negative, got -1"),
    (lambda r: mean_log_likelihood_and_grad(r, [[0]], {0: 3}), ValueError,
     "variable 0 maps to column 3 out of range [0, 1)"),
    (lambda r: mean_log_likelihood_and_grad(r, [[0]], {}), KeyError, missing_column_msg(0)),
    (lambda r: compiled_mean_log_likelihood_and_grad(_flat(r), [[0]], {}), KeyError, missing_column_msg(0)),
])
def test_argument_and_row_errors(call, exc, message):
    root = propagated(cat(0, 0, [0.5, 0.5]))
    with pytest.raises(exc) as info:
        call(root)
    assert str(info.value) == message or str(info.value) == repr(message)


@pytest.mark.parametrize("data, var_to_col", [
    ([0, 1], None),         # one dimension is refused on both paths
    ([[0.5, 1.0]], None),
    ([[0, 5]], None),       # a state beyond the leaf's (compiled: validation)
    ([[0, 1]], {0: 0}),     # a variable the mapping lacks
    ([[0]], None),          # too narrow
])
def test_data_failures_are_those_of_the_data_functions(data, var_to_col):
    root = propagated(ProductNode(2, [cat(0, 0, [0.5, 0.5]), cat(1, 1, [0.5, 0.5])]))
    graph, cc = Graph(), CompiledCircuit(root)
    try:
        arr = graph.coerce(data, 0)
        graph.validate(cc, arr, graph.leaf_column_map(cc, var_to_col, arr.shape[1]))
    except Exception as e:
        expected = e
    with pytest.raises(type(expected)) as info:
        compiled_mean_log_likelihood_and_grad(cc, data, var_to_col)
    assert str(info.value) == str(expected)


def test_scope_and_unsupported_kinds():
    leaf = cat(0, 0, [0.5, 0.5])
    # The scope test comes after the data coercion and before the empty-data test.
    with pytest.raises(ValueError, match="^data must"):
        mean_log_likelihood_and_grad(ProductNode(1, [leaf]), [0])
    with pytest.raises(ValueError, match=rf"^{SCOPE_MSG.replace('(', '[(]').replace(')', '[)]')}$"):
        mean_log_likelihood_and_grad(ProductNode(1, [leaf]), np.zeros((0, 1), int))
    for kind in (3, -1):  # kinds no node class claims (a base-class node cannot take 0 to 2)
        root = propagated(ProductNode(9, [leaf, CircuitNode(7, kind)]))
        with pytest.raises(TypeError, match="^unsupported node type for query: CircuitNode$"):
            mean_log_likelihood_and_grad(root, [[0]])


def test_deep_or_cyclic_graphs_raise_recursion_error():
    node = cat(0, 0, [0.5, 0.5])
    for i in range(1, 50_000):
        node = ProductNode(i, [node])
    with pytest.raises(RecursionError):
        mean_log_likelihood_and_grad(propagated(node), [[0]])
    leaf = cat(0, 0, [0.5, 0.5])
    inner = ProductNode.__new__(ProductNode)  # initialised after the scopes were filled: a cycle
    outer = propagated(ProductNode(2, [leaf, inner]))
    inner.__init__(1, [outer])
    with pytest.raises(RecursionError):
        mean_log_likelihood_and_grad(outer, [[0]])


SANITIZED = "libasan" in open("/proc/self/maps").read()

# In a child whose address space ends 256 MB past what it holds: the gradient over 150,000 rows of
# a 1,051-node mixture, whose node values for all rows would take 1.26 GB.
MEMORY_CHILD = """
import resource, sys
import numpy as np
sys.path.insert(0, {tests!r})
from circuits import Ids, cat
from morvo._graph import CompiledCircuit
from morvo.grad import compiled_mean_log_likelihood_and_grad
from morvo.nodes import ProductNode, SumNode
ids, rng = Ids(), np.random.default_rng(0)
products = [ProductNode(ids(), [cat(ids(), v, list(rng.random(4) + 0.1)) for v in range(20)])
            for _ in range(50)]
root = SumNode(ids(), products, list(rng.random(50) + 0.1))
root.propagate_scope()
g = CompiledCircuit(root)
data = rng.integers(0, 4, size=({rows}, 20)).astype(np.{dtype})
small, _ = compiled_mean_log_likelihood_and_grad(g, data[:1000])
held = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (held + ({headroom_mb} << 20), resource.RLIM_INFINITY))
value, bundle = compiled_mean_log_likelihood_and_grad(g, data)
print(np.isfinite(value) and len(bundle.cat_grads) == 1000)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own mappings fill the address space")
@pytest.mark.parametrize("rows, dtype, headroom_mb", [
    (150_000, "int32", 256),
    (1_000_000, "int64", 48),  # a whole int32 copy of the data alone would take 80 MB
])
def test_compiled_path_memory_does_not_grow_with_the_rows(rows, dtype, headroom_mb):
    script = MEMORY_CHILD.format(tests=str(Path(__file__).parent), rows=rows, dtype=dtype,
                                 headroom_mb=headroom_mb)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"


# ---- module load ----------------------------------------------------------------------------

@pytest.mark.parametrize("capi, exc, message", [
    ("{}", "ImportError", "morvo.eval does not export expected C function _evidence_from_row"),
    ("{'_evidence_from_row': real.__pyx_capi__['likelihood']}", "TypeError",
     "C function morvo.eval._evidence_from_row has wrong signature (expected struct "
     "__pyx_obj_5morvo_5nodes_Evidence *(__Pyx_memviewslice, Py_ssize_t, int, "
     "std::unordered_set<int>  &, PyObject *), got PyObject *(struct "
     "__pyx_obj_5morvo_5nodes_CircuitNode *, PyObject *, int __pyx_skip_dispatch, struct "
     "__pyx_opt_args_5morvo_4eval_likelihood *__pyx_optional_args))"),
])
def test_load_fails_on_a_missing_or_mismatched_binding(capi, exc, message):
    script = (
        "import sys, types\n"
        "import morvo.eval as real\n"
        "fake = types.ModuleType('morvo.eval')\n"
        f"fake.__pyx_capi__ = {capi}\n"
        "sys.modules['morvo.eval'] = fake\n"
        "try:\n"
        "    import morvo.grad\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e, sep=': ')\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == f"{exc}: {message}"


# ---- GradBundle -----------------------------------------------------------------------------

def test_bundle_creation_ignores_arguments():
    a, b = GradBundle(), GradBundle(1, 2, x=3)
    for bundle in (a, b):
        assert type(bundle.value) is float and bundle.value == 0.0
        assert bundle.sum_grads == {} and bundle.cat_grads == {}
        assert bundle.sum_grads is not bundle.cat_grads
    assert a.sum_grads is not b.sum_grads


class Floaty:
    def __float__(self):
        return 2.5


class SubDict(dict):
    pass


@pytest.mark.parametrize("value, expected", [(3, 3.0), (np.float32(0.5), 0.5), (Floaty(), 2.5),
                                             (True, 1.0), (-0.0, -0.0)])
def test_bundle_value_conversions(value, expected):
    bundle = GradBundle()
    bundle.value = value
    assert type(bundle.value) is float and bundle.value == expected


@pytest.mark.parametrize("action, exc, message", [
    (lambda b: setattr(b, "value", "1.0"), TypeError, "must be real number, not str"),
    (lambda b: delattr(b, "value"), NotImplementedError, "__del__"),
    (lambda b: setattr(b, "sum_grads", SubDict()), TypeError, "Expected dict, got SubDict"),
    (lambda b: setattr(b, "cat_grads", [1]), TypeError, "Expected dict, got list"),
    (lambda b: pickle.dumps(b), TypeError, "no default __reduce__ due to non-trivial __cinit__"),
    (lambda b: copy.copy(b), TypeError, "no default __reduce__ due to non-trivial __cinit__"),
    (lambda b: b.__setstate__(()), TypeError, "no default __reduce__ due to non-trivial __cinit__"),
    (lambda b: pickle.dumps(_LLGradContext()), TypeError,
     "no default __reduce__ due to non-trivial __cinit__"),
])
def test_bundle_refusals(action, exc, message):
    bundle = GradBundle()
    with pytest.raises(exc) as info:
        action(bundle)
    assert str(info.value) == message


@pytest.mark.parametrize("field", ["sum_grads", "cat_grads"])
def test_bundle_dict_fields(field):
    bundle, d = GradBundle(), {1: np.zeros(2)}
    setattr(bundle, field, d)
    assert getattr(bundle, field) is d
    setattr(bundle, field, None)
    assert getattr(bundle, field) is None
    setattr(bundle, field, d)
    delattr(bundle, field)
    assert getattr(bundle, field) is None


def test_bundle_cycles_are_collected():
    collected = []

    class Witness:
        def __del__(self):
            collected.append(True)

    bundle = GradBundle()
    bundle.sum_grads = {0: bundle}
    bundle.cat_grads = {0: Witness()}
    assert bundle.sum_grads in gc.get_referents(bundle)
    del bundle
    gc.collect()
    assert collected == [True]


# ---- grad_arr through its capsule -----------------------------------------------------------

@pytest.fixture(scope="module")
def grad_arr():
    P = ctypes.py_object
    return function(G, "grad_arr", P, P, P, ctypes.c_size_t)


def test_grad_arr_capsule_name():
    assert capsule_name(G.__pyx_capi__["grad_arr"]) == "PyObject *(PyObject *, PyObject *, size_t)"


def test_grad_arr_creates_once_then_returns_what_is_stored(grad_arr):
    d = {}
    first = grad_arr(d, 7, 3)
    assert d[7] is first and first.dtype == np.float64 and first.tolist() == [0.0, 0.0, 0.0]
    first[1] = 2.0
    assert grad_arr(d, 7, 5) is first  # the stored array, whatever its length
    d = {7: None, 8: "anything"}
    assert grad_arr(d, 7, 2).tolist() == [0.0, 0.0] and d[7] is not None
    assert grad_arr(d, 8, 2) == "anything"


def test_grad_arr_on_a_mapping_uses_its_get(grad_arr):
    class Mapping(dict):
        def get(self, key):
            return None  # every key counts as missing

    d = Mapping(a=np.ones(1))
    assert grad_arr(d, "a", 2).tolist() == [0.0, 0.0]


@pytest.mark.parametrize("d, key, exc, message", [
    (None, 1, AttributeError, "'NoneType' object has no attribute 'get'"),
    ({}, [1], TypeError, "unhashable type: 'list'"),
    (5, 1, AttributeError, "'int' object has no attribute 'get'"),
])
def test_grad_arr_failures(grad_arr, d, key, exc, message):
    with pytest.raises(exc) as info:
        grad_arr(d, key, 2)
    assert str(info.value) == message
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "morvo.grad.grad_arr"


def test_native_functions_show_in_tracebacks():
    """A failure deep in the object-graph path carries a frame for every native function it passed."""
    bad = propagated(SumNode(0, [ProductNode(2, [cat(1, 0, [0.5, 0.5]), CircuitNode(7, 3)])], [1.0]))
    with pytest.raises(TypeError) as info:
        mean_log_likelihood_and_grad(bad, [[0, 0]])
    names = [f.name.removeprefix("morvo.grad.")
             for f in traceback.extract_tb(info.value.__traceback__) if f.name.startswith("morvo.")]
    assert names == (["mean_log_likelihood_and_grad", "_LLGradContext.solve_dataset"]
                     + ["_LLGradContext.forward", "_LLGradContext.forward_impl"] * 3)
