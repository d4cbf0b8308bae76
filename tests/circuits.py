"""Small random circuits, brute-force references and the helpers shared by the tests.

The references walk the node objects in plain Python, independently of the native code.
"""
import contextlib
import ctypes
import gc
import itertools
import math
import os
import re
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from morvo.metrics import GroundMetric
from morvo.nodes import (BernoulliInputNode, CategoricalInputNode, IndicatorInputNode,
                         LiteralInputNode, ProductNode, SumNode)
from morvo.queries._engine import CoupleContext
from native_abi import vtable_fn

LOG_ZERO = -1e300  # log 0 as the native code writes it
SCOPE_MSG = "root scope is empty; call propagate_scope() on the circuit first"
# A context's refusal while a query runs on it, with the class's dotted name.
BUSY_MSG = "{} is running a query; its state cannot be replaced or reset until the query returns"
# What `from morvo.circuit import Circuit` raises once the module has no such name.
CIRCUIT_IMPORT_MSG = r"^cannot import name 'Circuit' from 'morvo\.circuit' \(.*circuit\.py\)$"

# Under AddressSanitizer (`make asan`) freed memory sits in quarantine, so the RSS says nothing
# there (its leak checker covers native memory instead), and its allocator cannot run under an
# address-space cap.
with open("/proc/self/maps") as _maps:
    SANITIZED = "libasan" in _maps.read()


def missing_column_msg(var):
    """The KeyError text of a variable that var_to_col does not map."""
    return f"variable {var} has no column in var_to_col; map every variable of the circuit to a data column"


def cat(node_id, var, probs):
    """A categorical leaf over len(probs) states."""
    return CategoricalInputNode(node_id, var, list(probs))


def propagated(node):
    """The node, once its scopes are propagated."""
    node.propagate_scope()
    return node


def cyclic():
    """outer -> inner -> outer, closed after the scopes were filled. Propagation refuses cycles,
    so the inner node is given its scope by hand, apart from the leaf's (outer's children share no
    variable): the pair recursion then really goes round."""
    inner = ProductNode.__new__(ProductNode)
    outer = propagated(ProductNode(2, [CategoricalInputNode(0, 0, [0.5, 0.5]), inner]))
    inner.__init__(1, [outer])
    inner.__setstate__(([1], None))
    return outer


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


def mixture(n_products, n_leaves, seed, n_states=2, first_id=0):
    """A sum of n_products products of n_leaves categorical leaves (variables 0..n_leaves-1)."""
    rng = np.random.default_rng(seed)
    ids = iter(range(first_id, first_id + n_products * (n_leaves + 1) + 1))

    def probs(k):
        p = rng.random(k) + 0.1
        return list(p / p.sum())

    products = [ProductNode(next(ids), [CategoricalInputNode(next(ids), v, probs(n_states))
                                        for v in range(n_leaves)])
                for _ in range(n_products)]
    root = SumNode(next(ids), products, probs(n_products))
    root.propagate_scope()
    return root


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


def random_vtree(rng, variables, p_sum=0.7):
    """A split of the variables into a binary tree; each part says whether circuits built over it
    put a sum layer there (shared by every circuit built over the tree, so they stay compatible).
    Nodes are (variable, summed) or ((left, right), summed)."""
    summed = bool(rng.random() < p_sum)
    if len(variables) == 1:
        return (variables[0], summed)
    cut = int(rng.integers(1, len(variables)))
    return ((random_vtree(rng, variables[:cut], p_sum), random_vtree(rng, variables[cut:], p_sum)), summed)


def circuit_over(rng, vtree, n_states, max_children=3, shared=True, leaf_kinds=None, zeros=0.0):
    """A circuit over `vtree`: a sum node (1..max_children children, unnormalised weights) where
    the tree says so, then a product of the parts (children in random order) or a leaf of a
    random class. With `shared`, a part's sub-circuit may be reused by several parents. Each sum
    weight and categorical probability is 0 at the rate `zeros`."""
    ids, cache = Ids(), {}
    leaf_kinds = leaf_kinds or ["categorical", "bernoulli", "indicator", "literal"]

    def some_zero(values):
        return [0.0 if rng.random() < zeros else v for v in values] if zeros else list(values)

    def leaf(var):
        k = n_states[var]
        kinds = [c for c in leaf_kinds if k == 2 or c in ("categorical", "indicator")]
        kind = kinds[int(rng.integers(len(kinds)))]
        if kind == "bernoulli":
            return BernoulliInputNode(ids(), var, float(rng.uniform(0.05, 0.95)))
        if kind == "literal":
            return LiteralInputNode(ids(), var, bool(rng.random() < 0.5))
        if kind == "indicator":
            return IndicatorInputNode(ids(), var, int(rng.integers(k)), k)
        return CategoricalInputNode(ids(), var, some_zero(rng.uniform(0.0, 1.0, k)))

    def unit(tree):
        part, _ = tree
        if not isinstance(part, tuple):
            return leaf(part)
        kids = [node(t) for t in part]
        rng.shuffle(kids)
        return ProductNode(ids(), kids)

    def node(tree):
        if shared and id(tree) in cache and rng.random() < 0.5:
            return cache[id(tree)]
        if tree[1]:
            k = int(rng.integers(1, max_children + 1))
            made = SumNode(ids(), [unit(tree) for _ in range(k)], some_zero(rng.uniform(0.1, 2.0, k)))
        else:
            made = unit(tree)
        cache[id(tree)] = made
        return made

    root = node(vtree)
    root.propagate_scope()
    return root


def compatible_pair(rng, n_vars=4, max_states=3, **kw):
    """Two circuits over one random vtree (so the pair recursion can couple them), built with
    different parameters, sum sizes, leaf classes and sharing; and the state counts."""
    n_states = [int(rng.integers(2, max_states + 1)) for _ in range(n_vars)]
    tree = random_vtree(rng, list(range(n_vars)))
    return circuit_over(rng, tree, n_states, **kw), circuit_over(rng, tree, n_states, **kw), n_states


def brute_expectation(p, q, n_states):
    """The sum over all joint states x of P(x) Q(x)."""
    return sum(brute_likelihood(p, x) * brute_likelihood(q, x) for x in all_assignments(n_states))


def rebuild(root, target, moves):
    """A propagated copy with the same ids, leaves as categorical leaves, and `moves` {index: step}
    added to the weights or probabilities of node `target`."""
    made = {}

    def moved(values, n):
        values = list(values)
        if n.id == target:
            for i, step in moves.items():
                values[i] += step
        return values

    def go(n):
        if id(n) not in made:
            if n.kind == 2:
                made[id(n)] = CategoricalInputNode(n.id, n.var, moved(n.probs, n))
            elif n.kind == 0:
                made[id(n)] = SumNode(n.id, [go(c) for c in n.children], moved(n.weights, n))
            else:
                made[id(n)] = ProductNode(n.id, [go(c) for c in n.children])
        return made[id(n)]

    out = go(root)
    out.propagate_scope()
    return out


def mirrored_products(start=0):
    """Two products over variables 0 and 1, alike but for the order of their children, with
    their scopes not propagated: only scopes pair the children right."""
    p = ProductNode(start, [cat(start + 1, 0, [0.5, 0.5]), cat(start + 2, 1, [0.2, 0.8])])
    q = ProductNode(start + 3, [cat(start + 4, 1, [0.2, 0.8]), cat(start + 5, 0, [0.5, 0.5])])
    return p, q


def with_scopes_propagated(call, p, q):
    """call(p, q) raises the scope error until the scopes of both circuits are propagated; then
    its result."""
    for node in (None, p):  # neither side, then only the first
        if node:
            node.propagate_scope()
        with pytest.raises(ValueError, match=f"^{re.escape(SCOPE_MSG)}$"):
            call(p, q)
    q.propagate_scope()
    return call(p, q)


def plain(result):
    """A query result as nested tuples, lists, floats and dicts, for exact comparison."""
    if isinstance(result, tuple):
        return tuple(plain(r) for r in result)
    if isinstance(result, np.ndarray):
        return result.tolist()
    if hasattr(result, "sum_grads"):
        return (result.value, plain(result.sum_grads), plain(result.cat_grads))
    if isinstance(result, dict):
        return {k: plain(v) for k, v in result.items()}
    return result


_engine_reset = vtable_fn(CoupleContext, 7, ctypes.c_int, ctypes.py_object)


class Meddling(GroundMetric):
    """Costs |i - j|. With `how` "setstate" or "reset", every call first tries to rebuild the
    contexts that hold this metric (the running query's, found through the garbage collector):
    restoring each one's own state, or calling the engine's reset through its table. What the
    attempts raise is kept in `refused` and the query goes on."""

    def __init__(self, how=None):
        self.how, self.contexts, self.refused = how, [], []

    def meddle(self):
        if not self.how:
            return
        self.contexts = self.contexts or [o for o in gc.get_referrers(self) if isinstance(o, CoupleContext)]
        for ctx in self.contexts:
            try:
                if self.how == "setstate":
                    ctx.__setstate__(ctx.__reduce__()[2])
                else:
                    _engine_reset(ctx)
            except (RuntimeError, TypeError) as e:
                self.refused.append(f"{type(e).__name__}: {e}")

    def dist_matrix(self, var, k):
        return self.cross_dist_matrix(var, var, k, k)

    def cross_dist_matrix(self, var_a, var_b, n, m):
        self.meddle()
        return np.abs(np.arange(n, dtype=float)[:, None] - np.arange(m)[None, :])


# ---- restoring tape entries while their query runs -------------------------------------------------

def tape_and_dicts(ctx):
    """The tape list and the dicts (the gradient dicts among them) of a context, as the garbage
    collector sees them: the engine's fields come first, the tape leading."""
    refs = gc.get_referents(ctx)
    assert type(refs[0]) is list
    return refs[0], [o for o in refs if type(o) is dict]


class Restorations:
    """What attempts to restore running tape entries (each with a fresh entry's state: counts 0,
    arrays empty) came to: the refusals' messages, and the classes of the entries that let
    themselves be restored."""

    def __init__(self):
        self.refused, self.restored = set(), []

    def attempt(self, tape):
        for entry in list(tape):
            try:
                entry.__setstate__(type(entry)().__reduce__()[1][2])
                self.restored.append(type(entry).__name__)
            except RuntimeError as e:
                self.refused.add(str(e))


class RestoringKey:
    """A dict key hashed like a node id and equal to nothing. Planted in a query's gradient dict,
    it is compared whenever a reverse rule asks that dict for the node's row, inside the rule,
    and each comparison first tries to restore every entry of `tape`."""

    def __init__(self, node_id, tape, log):
        self.node_id, self.tape, self.log = node_id, tape, log

    def __hash__(self):
        return self.node_id

    def __eq__(self, other):
        self.log.attempt(self.tape)
        return False


def plant_restoring_keys(ctx, node_ids, log):
    tape, dicts = tape_and_dicts(ctx)
    for d in dicts:
        for i in set(node_ids):  # two keys of one hash would compare while planted
            d[RestoringKey(i, tape, log)] = None


def node_rows(grads):
    """A gradient dict without what was planted in it: the rows under node ids."""
    return {k: v for k, v in grads.items() if isinstance(k, int)}


class Restoring(GroundMetric):
    """Costs |i - j|. Every call tries to restore each tape entry of the running query (the
    contexts holding this metric, found through the garbage collector), and the first also
    plants a RestoringKey under each of `node_ids` in the query's dicts, so that the reverse
    rules' row lookups try again. What came of it is in `log`."""

    def __init__(self, node_ids):
        self.node_ids, self.log, self.contexts = node_ids, Restorations(), None

    def dist_matrix(self, var, k):
        return self.cross_dist_matrix(var, var, k, k)

    def cross_dist_matrix(self, var_a, var_b, n, m):
        if self.contexts is None:
            self.contexts = [o for o in gc.get_referrers(self) if isinstance(o, CoupleContext)]
            for ctx in self.contexts:
                plant_restoring_keys(ctx, self.node_ids, self.log)
        for ctx in self.contexts:
            self.log.attempt(tape_and_dicts(ctx)[0])
        return np.abs(np.arange(n, dtype=float)[:, None] - np.arange(m)[None, :])


# ---- tests that run their cases in child processes ---------------------------------------------
# A child's limits count its own CPU time, never the wall clock: a loaded machine gives a child a
# smaller share of a core, not more work to do, so load changes neither what it does nor whether
# it passes. The sanitized build runs the same work several times slower.
SLOWDOWN = 4 if SANITIZED else 1
STALL = 120.0  # seconds of wall time in which a child spends no CPU time at all: blocked for good


def cpu_seconds(pid):
    """The CPU time (user and system) process `pid` has spent so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()  # the command name may hold spaces
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def watch(proc, cpu_limit, done):
    """Kills the child once it has spent `cpu_limit` seconds of CPU time, or none for STALL
    seconds; `proc.killed` says which."""
    spent, moved = 0.0, time.monotonic()
    while not done.wait(1.0):
        try:
            now = cpu_seconds(proc.pid)
        except OSError:  # reaped already
            return
        if now > spent:
            spent, moved = now, time.monotonic()
        stalled = time.monotonic() - moved >= STALL
        if now > cpu_limit or stalled:
            proc.killed = f"killed after {now:.0f} s of CPU time" + (", stalled" if stalled else "")
            proc.kill()
            return


@contextlib.contextmanager
def child_process(args, cpu_limit):
    """`python *args` with its output piped back, killed if it spends more than `cpu_limit`
    seconds of CPU time (SLOWDOWN times that under the sanitizers) or stalls (see `watch`): a
    runaway or hung child fails its case instead of the suite."""
    proc = subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    proc.killed = None
    done = threading.Event()
    watcher = threading.Thread(target=watch, args=(proc, cpu_limit * SLOWDOWN, done), daemon=True)
    watcher.start()
    try:
        yield proc
    finally:
        done.set()
        watcher.join()
        proc.kill()


def run_child(args, cpu_limit):
    """`python *args` to its end under child_process's limits: (returncode, stdout, stderr)."""
    with child_process(args, cpu_limit) as proc:
        out, err = proc.communicate()
    return proc.returncode, out, err + (proc.killed or "")


def reports_of(cases, report):
    """report(name) for every case, the children running four at a time."""
    with ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(cases, pool.map(report, list(cases))))
