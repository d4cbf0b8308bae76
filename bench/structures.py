"""Circuits of the shapes users build, seeded, for the benchmarks (and saved cases of the tests).

- `region_graph`: random binary splits of the variables to a given depth, repeated; every inner
  region holds K sums over the K x K products of its two halves' distributions, a leaf region K
  products of one categorical leaf per variable, and the root one sum over every repetition's top
  products.
- `latent_tree`: a random tree over the variables, each variable a latent of K states: per
  variable K products (its leaf for that state and its children's sums for that state), and per
  state of its parent one sum over those K products; the root one sum over the top variable's.
- `many_state_mixture`: a root sum over products of one categorical leaf per variable, of many
  states each (the pixel models' shape).

The structure comes from `seed`, the parameters from `param_seed` (default: `seed`): two calls
with one seed and two parameter seeds give two circuits of one structure, as the pairwise queries
need. Ids start at `first_id`; every function returns the root with its scopes propagated.
"""
import numpy as np

from morvo.nodes import CategoricalInputNode, ProductNode, SumNode


class _Builder:
    def __init__(self, param_seed, first_id):
        self.rng = np.random.default_rng(param_seed)
        self.next_id = first_id

    def id(self):
        self.next_id += 1
        return self.next_id - 1

    def probs(self, k):
        p = self.rng.random(k) + 0.05
        return list(p / p.sum())

    def leaf(self, var, n_states):
        return CategoricalInputNode(self.id(), var, self.probs(n_states))

    def product(self, children):
        return ProductNode(self.id(), children)

    def sum(self, children):
        return SumNode(self.id(), children, self.probs(len(children)))


def _splits(rng, variables, depth):
    """The region tree of one repetition: a leaf region is a list of variables, a split a pair."""
    if depth == 0 or len(variables) < 2:
        return list(variables)
    variables = list(rng.permutation(variables))
    half = len(variables) // 2
    return (_splits(rng, variables[:half], depth - 1), _splits(rng, variables[half:], depth - 1))


def region_graph(n_vars, depth, k, repetitions=1, n_states=2, seed=0, param_seed=None, first_id=0):
    rng = np.random.default_rng(seed)
    trees = [_splits(rng, [int(v) for v in rng.permutation(n_vars)], depth) for _ in range(repetitions)]
    b = _Builder(seed if param_seed is None else param_seed, first_id)

    def products(region):
        if isinstance(region, list):
            return [b.product([b.leaf(v, n_states) for v in region]) for _ in range(k)]
        left, right = (distributions(r) for r in region)
        return [b.product([x, y]) for x in left for y in right]

    def distributions(region):  # a leaf region's K products stand as they are
        below = products(region)
        return below if isinstance(region, list) else [b.sum(below) for _ in range(k)]

    top = [p for tree in trees for p in products(tree)]
    root = b.sum(top)
    root.propagate_scope()
    return root


def latent_tree(n_vars, k, n_states=2, seed=0, param_seed=None, first_id=0):
    rng = np.random.default_rng(seed)
    parent = [-1] + [int(rng.integers(0, v)) for v in range(1, n_vars)]
    children = [[] for _ in range(n_vars)]
    for v in range(1, n_vars):
        children[parent[v]].append(v)
    b = _Builder(seed if param_seed is None else param_seed, first_id)
    sums = [None] * n_vars  # per variable: one sum per state of its parent

    for v in reversed(range(n_vars)):  # children have larger indices than their parents
        below = [b.product([b.leaf(v, n_states)] + [sums[c][z] for c in children[v]]) for z in range(k)]
        sums[v] = [b.sum(below) for _ in range(k)] if v else below
    root = b.sum(sums[0])
    root.propagate_scope()
    return root


def many_state_mixture(n_products, n_vars, n_states=256, seed=0, param_seed=None, first_id=0):
    b = _Builder(seed if param_seed is None else param_seed, first_id)
    root = b.sum([b.product([b.leaf(v, n_states) for v in range(n_vars)]) for _ in range(n_products)])
    root.propagate_scope()
    return root


def sample_rows(n_rows, n_vars, n_states, seed=0):
    """Uniform evidence rows, int32, one column per variable."""
    return np.random.default_rng(seed).integers(0, n_states, size=(n_rows, n_vars), dtype=np.int32)
