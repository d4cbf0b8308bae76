"""Ctrl-C during a long query: the call itself ends with KeyboardInterrupt soon after SIGINT,
rather than running its work to the end first, and the same query answers correctly afterwards
in the same process.

Each case runs in a child process (this file run as a script with the case's name): the child
computes a small query's answer, prints "started" and begins a long query (several seconds
uninterrupted); the parent sends SIGINT once the child has spent a fifth of a second in it, and
the child reports how the call ended and how much CPU time it had spent by then, against what it
had spent when the signal was sent. Both count the child's own progress in CPU time, whatever the
load on the machine. The child then runs the small query again, after whatever the interrupted
call left behind (contexts, reused buffers, the circuits themselves).
"""
import gc
import signal
import sys
import time

import numpy as np
import pytest

from circuits import child_process, cpu_seconds, mixture, reports_of, run_child
from morvo._graph import CompiledCircuit
from morvo.eval import log_likelihood
from morvo.grad import compiled_mean_log_likelihood_and_grad, mean_log_likelihood_and_grad
from morvo.nodes import CategoricalInputNode, ProductNode, SumNode
from morvo.queries.expectation import exp_query, exp_query_and_grad
from morvo.queries.otd import otd_distance, otd_distance_and_grad
from morvo.queries.tnv import expected_squared_distance_and_grad
from morvo.queries.xotd import xotd_crossterm, xotd_crossterm_and_grad
from morvo.solvers.assignment import solve_assignment

SIGNAL_DELAY = 0.2  # seconds of CPU time between "started" and SIGINT (the long queries take 1-30)
ANSWER_BOUND = 5.0  # seconds of CPU time from SIGINT to the call's end (typically well under one)
CHILD_CPU = 120.0  # seconds of CPU time a child may spend (a query that ignores SIGINT)


# ---- the child ---------------------------------------------------------------------------------

def rows(n, n_vars, seed=1, n_states=2):
    return np.random.default_rng(seed).integers(0, n_states, (n, n_vars)).astype(np.int32)


def rows_query(fn, n_rows):
    """A mixture of 100 products of 100 leaves (10,101 nodes) on n_rows rows, then on 20."""
    root = mixture(100, 100, 0)
    return fn, (root, rows(n_rows, 100)), (root, rows(20, 100))


def compiled_grad_query():
    """A mixture of 300 products of 100 four-state leaves on 150,000 rows (about ten seconds
    uninterrupted), then on 20 rows; the kernel runs without the lock in groups of row blocks."""
    g = CompiledCircuit(mixture(300, 100, 0, n_states=4))
    return (compiled_mean_log_likelihood_and_grad, (g, rows(150_000, 100, n_states=4)),
            (g, rows(20, 100, n_states=4)))


def tnv_query():
    """Leaves of 250 states: each costs the sweeps 250 x 250 distances (and the query caches
    them per leaf, about 2 GB for the long one uninterrupted)."""
    fn = expected_squared_distance_and_grad
    return fn, (mixture(40, 100, 0, n_states=250),), (mixture(4, 5, 0, n_states=250),)


def pair(n_products, n_leaves, compiled):
    """Two compatible mixtures with disjoint node ids, as CompiledCircuits when `compiled`."""
    a, b = mixture(n_products, n_leaves, 0), mixture(n_products, n_leaves, 1, first_id=10**6)
    return (CompiledCircuit(a), CompiledCircuit(b)) if compiled else (a, b)


def pair_query(fn, big, compiled=False):
    """Two mixtures of `big` = (products, leaves), then two of 3 products of 4 leaves."""
    return fn, pair(*big, compiled), pair(3, 4, compiled)


def assignment_query():
    """Integer costs 0..99, the search's worst case (ties): 1500 x 1500, then 40 x 40."""
    def costs(n):
        return np.random.default_rng(n).integers(0, 100, (n, n)).astype(np.float64)
    return solve_assignment, (costs(1500),), (costs(40),)


def wide_sums(n_sums, n_leaves):
    """A sum of n_sums sums that share the same n_leaves leaves: n_sums * n_leaves edges."""
    leaves = [CategoricalInputNode(i, 0, [0.25, 0.75]) for i in range(n_leaves)]
    sums = [SumNode(n_leaves + k, leaves, [1.0 / n_leaves] * n_leaves) for k in range(n_sums)]
    return SumNode(n_leaves + n_sums, sums, [1.0 / n_sums] * n_sums)


def compile_query():
    """Compiling 15 million edges, then 100. The query is the class's __new__: a builtin, which
    the profiler reports (a call of the class itself it does not)."""
    return CompiledCircuit.__new__, (CompiledCircuit, wide_sums(15000, 1000)), (CompiledCircuit, wide_sums(10, 10))


# The compiled expectation's value alone (a memo of pair values, no tape) needs a larger pair to
# run for seconds.
EXP_SIZE, EXP_VALUE_SIZE, XOTD_SIZE = (200, 100), (400, 200), (60, 60)

CASES = {  # name: () -> (query, long operands, short operands)
    "eval log_likelihood": lambda: rows_query(log_likelihood, 6000),
    "grad mean_log_likelihood_and_grad": lambda: rows_query(mean_log_likelihood_and_grad, 1500),
    "grad compiled_mean_log_likelihood_and_grad": compiled_grad_query,
    "tnv expected_squared_distance_and_grad": tnv_query,
    "expectation exp_query": lambda: pair_query(exp_query, EXP_SIZE),
    "expectation exp_query_and_grad": lambda: pair_query(exp_query_and_grad, EXP_SIZE),
    "expectation exp_query compiled": lambda: pair_query(exp_query, EXP_VALUE_SIZE, compiled=True),
    "otd otd_distance": lambda: pair_query(otd_distance, EXP_SIZE),
    "otd otd_distance_and_grad": lambda: pair_query(otd_distance_and_grad, EXP_SIZE),
    "otd otd_distance compiled": lambda: pair_query(otd_distance, EXP_SIZE, compiled=True),
    "xotd xotd_crossterm": lambda: pair_query(xotd_crossterm, XOTD_SIZE),
    "xotd xotd_crossterm_and_grad": lambda: pair_query(xotd_crossterm_and_grad, XOTD_SIZE),
    "xotd xotd_crossterm compiled": lambda: pair_query(xotd_crossterm, XOTD_SIZE, compiled=True),
    "assignment solve_assignment": assignment_query,
    "graph CompiledCircuit": compile_query,
}

COMPILED_ARRAYS = ("kind", "child_ptr", "children", "weights", "log_weights", "var", "num_states",
                   "prob_ptr", "probs", "node_id")


def same(a, b):
    """Exactly equal results: floats, arrays, gradient bundles and tuples of them."""
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, CompiledCircuit):
        return a.nodes == b.nodes and all(same(getattr(a, k), getattr(b, k)) for k in COMPILED_ARRAYS)
    if hasattr(a, "sum_grads"):
        return (a.value == b.value and same_dicts(a.sum_grads, b.sum_grads)
                and same_dicts(a.cat_grads, b.cat_grads))
    return np.array_equal(a, b)


def same_dicts(a, b):
    return a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)


def outcome_of(fn, args):
    """How fn(*args) ended: "interrupted" when fn itself raised KeyboardInterrupt, "returned
    first" when it returned and the signal's handler ran only after it, "completed" when no
    KeyboardInterrupt came (the profiler's events tell fn's own exit from what follows it)."""
    exits = []

    def profile(frame, event, arg):
        if arg is fn and event in ("c_return", "c_exception"):
            exits.append(event)

    sys.setprofile(profile)
    try:
        fn(*args)
    except KeyboardInterrupt:
        return "interrupted" if exits == ["c_exception"] else "returned first"
    finally:
        sys.setprofile(None)
    return "completed"


def child(name):
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where SIGINT came ignored
    fn, long_args, short_args = CASES[name]()
    expected = fn(*short_args)
    print("started", flush=True)
    print(outcome_of(fn, long_args), time.process_time(), flush=True)
    print("same" if same(fn(*short_args), expected) else "differs", flush=True)


# ---- the parent --------------------------------------------------------------------------------

def cpu_after(proc, seconds):
    """Waits until the child has spent `seconds` more of CPU time: then its CPU time, None if it
    ended first."""
    until = cpu_seconds(proc.pid) + seconds
    while proc.poll() is None:
        spent = cpu_seconds(proc.pid)
        if spent >= until:
            return spent
        time.sleep(0.01)
    return None


def interrupt(name):
    """Runs the case in a child; what it reported and how much CPU time it took to answer
    SIGINT."""
    with child_process([__file__, name], CHILD_CPU) as proc:
        started = proc.stdout.readline().strip()
        sent = cpu_after(proc, SIGNAL_DELAY)
        proc.send_signal(signal.SIGINT)
        outcome, _, ended = proc.stdout.readline().strip().partition(" ")
        rerun = proc.stdout.readline().strip()
        errors = proc.stderr.read() + (proc.killed or "")
        proc.wait()
    answer = float(ended) - sent if ended and sent is not None else None
    return dict(started=started, outcome=outcome, answer=answer, returncode=proc.returncode,
                rerun=rerun, stderr=errors)


@pytest.fixture(scope="module")
def reports():
    """Every case's report; the children run a few at a time."""
    return reports_of(CASES, interrupt)


@pytest.mark.parametrize("name", CASES)
def test_sigint_interrupts_the_call_and_leaves_the_query_usable(reports, name):
    report = reports[name]
    assert report["started"] == "started", report["stderr"]
    assert report["outcome"] == "interrupted", report["stderr"]
    assert report["answer"] < ANSWER_BOUND, report
    assert report["returncode"] == 0, report["stderr"]
    assert report["rerun"] == "same", report["stderr"]


def test_signal_checks_start_no_collection_inside_a_query():
    """The checks run the signal handlers only: a cycle collection there would walk the
    thousands of tape entries the query holds, which all die with it, in vain."""
    a, b = pair(20, 20, compiled=False)
    inside, collections = [False], []

    def profile(frame, event, arg):
        if arg is xotd_crossterm_and_grad:
            inside[0] = event == "c_call"

    def count(phase, info):
        if phase == "start" and inside[0]:
            collections.append(info["generation"])

    gc.collect()
    gc.callbacks.append(count)
    sys.setprofile(profile)
    try:
        xotd_crossterm_and_grad(a, b)
    finally:
        sys.setprofile(None)
        gc.callbacks.remove(count)
    assert collections == []


# ---- what a handler sets on the collector --------------------------------------------------------

COLLECTOR_ACTIONS = {"enable": gc.enable, "disable": gc.disable, "nothing": lambda: None}


def collector_child(before, action):
    """A long query with the collector `before` ("enable" or "disable"), during which a SIGPROF
    handler does `action` to it. Prints the state the handler found, whether it ran inside the
    query, and the state after the query."""
    root, data = mixture(100, 100, 0), rows(1000, 100)
    inside, seen = [False], {}

    def handler(signum, frame):
        seen.update(found=gc.isenabled(), inside=inside[0])
        COLLECTOR_ACTIONS[action]()

    signal.signal(signal.SIGPROF, handler)
    COLLECTOR_ACTIONS[before]()
    signal.setitimer(signal.ITIMER_PROF, 0.1)  # CPU time: inside the query, however busy the machine
    inside[0] = True
    log_likelihood(root, data)
    inside[0] = False
    print(seen["found"], seen["inside"], gc.isenabled())


@pytest.mark.parametrize("before, action, after", [
    ("enable", "disable", False),
    ("disable", "enable", True),
    ("enable", "nothing", True),
    ("disable", "nothing", False),
])
def test_a_signal_handler_inside_a_query_keeps_what_it_sets_on_the_collector(before, action, after):
    """The handler finds the collector as the program set it, and what it sets outlives the
    query's signal check."""
    returncode, out, err = run_child([__file__, "collector", before, action], CHILD_CPU)
    assert returncode == 0, err
    assert out.split() == [str(before == "enable"), "True", str(after)], err


if __name__ == "__main__":
    if sys.argv[1] == "collector":
        collector_child(*sys.argv[2:])
    else:
        child(sys.argv[1])
