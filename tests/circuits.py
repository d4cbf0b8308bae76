"""Small random circuits, brute-force references and the helpers shared by the tests.

The references walk the node objects in plain Python, independently of the native code.
"""
import itertools
import math

import numpy as np

from morvo.nodes import (BernoulliInputNode, CategoricalInputNode, ProductNode, SumNode)

LOG_ZERO = -1e300  # log 0 as the native code writes it
SCOPE_MSG = "root scope is empty; call propagate_scope() on the circuit first"


def cat(node_id, var, probs):
    """A categorical leaf over len(probs) states."""
    return CategoricalInputNode(node_id, var, list(probs))


def propagated(node):
    """The node, once its scopes are propagated."""
    node.propagate_scope()
    return node


class Ids:
    """Hands out fresh node ids."""

    def __init__(self, start=0):
        self.next = start

    def __call__(self):
        self.next += 1
        return self.next - 1


def random_probs(rng, k):
    p = rng.random(k) + 0.05
    return list(p / p.sum())


def random_leaf(rng, ids, var, n_states):
    if n_states[var] == 2 and rng.random() < 0.3:
        return BernoulliInputNode(ids(), var, float(rng.uniform(0.05, 0.95)))
    return CategoricalInputNode(ids(), var, random_probs(rng, n_states[var]))


def random_circuit(rng, n_vars=4, max_states=3, depth=3, n_children=2, shared=True):
    """A smooth, decomposable circuit over variables 0..n_vars-1 with propagated scopes.

    With `shared`, sub-circuits over the same variables are reused by several parents.
    Returns (root, n_states) where n_states[v] is the state count of variable v.
    """
    n_states = [int(rng.integers(2, max_states + 1)) for _ in range(n_vars)]
    ids = Ids()
    cache = {}

    def build(variables, d):
        key = (tuple(variables), d)
        if shared and key in cache and rng.random() < 0.5:
            return cache[key]
        if len(variables) == 1:
            leaves = [random_leaf(rng, ids, variables[0], n_states) for _ in range(n_children)]
            node = SumNode(ids(), leaves, random_probs(rng, n_children)) if d > 0 else leaves[0]
        elif d == 0 or rng.random() < 0.5:
            cut = int(rng.integers(1, len(variables)))
            node = ProductNode(ids(), [build(variables[:cut], d), build(variables[cut:], d)])
        else:
            kids = [build(variables, d - 1) for _ in range(n_children)]
            node = SumNode(ids(), kids, random_probs(rng, n_children))
        cache[key] = node
        return node

    root = build(list(range(n_vars)), depth)
    root.propagate_scope()
    return root, n_states


def compatible_circuit(seed, start=0, n_vars=4, depth=2, shuffle=False):
    """A circuit over variables 0..n_vars-1, structurally compatible with every other one of the
    same n_vars and depth (for the transport queries): products split the variables at the
    middle (their children in either order with `shuffle`), the children of a sum node are all
    alike; sum arities, state counts and parameters are random; sub-circuits are shared.
    Node ids count up from `start`."""
    rng = np.random.default_rng(seed)
    ids = Ids(start)
    cache = {}

    def build(variables, d):
        key = (tuple(variables), d)
        if key in cache and rng.random() < 0.5:
            return cache[key]
        if len(variables) == 1:
            k = int(rng.integers(2, 5))
            node = CategoricalInputNode(ids(), variables[0], random_probs(rng, k))
        elif d == 0:
            mid = len(variables) // 2
            kids = [build(variables[:mid], d), build(variables[mid:], d)]
            if shuffle and rng.random() < 0.5:
                kids.reverse()
            node = ProductNode(ids(), kids)
        else:
            n = int(rng.integers(2, 4))
            node = SumNode(ids(), [build(variables, d - 1) for _ in range(n)], random_probs(rng, n))
        cache[key] = node
        return node

    root = build(list(range(n_vars)), depth)
    root.propagate_scope()
    return root


def all_assignments(n_states):
    """Every joint state, one row each (int32)."""
    return np.array(list(itertools.product(*[range(k) for k in n_states])), dtype=np.int32)


def brute_likelihood(node, x):
    """P(x) under the sub-circuit at `node`, by plain recursion over the node objects."""
    if node.kind == 2:
        s = int(x[node.var])
        return float(node.probs[s]) if s < len(node.probs) else 0.0
    vals = [brute_likelihood(c, x) for c in node.children]
    if node.kind == 1:
        return math.prod(vals)
    return sum(w * v for w, v in zip(node.weights, vals))


def nodes_of(root):
    """Every node reachable from root, each once."""
    seen, out, stack = set(), [], [root]
    while stack:
        n = stack.pop()
        if id(n) in seen:
            continue
        seen.add(id(n))
        out.append(n)
        if n.kind != 2:
            stack.extend(n.children)
    return out
