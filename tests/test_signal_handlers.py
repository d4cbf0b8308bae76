"""A Python signal handler that meddles with everything it can reach, run hundreds of times
inside long calls of every family, on the object graph and on compiled circuits: the call
crashes nothing, and once the timer stops the same call gives the answer it gave before.

Each case runs in a child process (this file run as a script with the case's name). The child
computes the answer, timing the call, then runs the call three times on fresh operands (a
compiled circuit builds some tables on first use) under a SIGALRM timer. Its handler meddles once
the call has spent its share of CPU time since the handler's last meddling ended: the call's time
over CALLS_PER_RUN. So the call always gets on between two handler runs, however slow the handler,
and the handler runs about as often inside it on a fast machine or a slow one, in the sanitized
build or on a busy machine. It does, in turn:

- the same query on the same operands, nested in the running one (twice a run);
- `__init__` on the operands (Circuits, CompiledCircuits) with another circuit, and back;
- `propagate_scope` on the roots;
- `__setstate__` on a batch of the morvo objects the collector knows (contexts, tape entries,
  compiled circuits, metrics, nodes): garbage states until one is taken, else the object's own
  state from `__reduce__` (objects without a state are initialised again instead);
- the lists and dicts the collector finds inside the running contexts (and the operands, in the
  runs that raise): emptied, reversed, grown, or filled with other nodes or None;
- keys in the running contexts' dicts that hash as node ids and compare in Python, so that the
  handler also runs inside the rules that look rows up (once there, it restores every entry of a
  sum pair);
- a collection.

A node gets its own state back at the next handler call, as does every altered list or dict;
other objects keep a garbage state until the run ends (a tape entry dies with its query). The
first two runs raise from the handler at a given call, which the call may raise in turn. With
the timer stopped and every object restored, the child computes the answer again on the
meddled operands and reports as a JSON line.
"""
import gc
import json
import pickle
import signal
import sys
import time

import numpy as np
import pytest

from circuits import mixture, plain, reports_of, run_child
from morvo._graph import CompiledCircuit
from morvo.circuit import Circuit
from morvo.eval import likelihood, log_likelihood, sample
from morvo.grad import compiled_mean_log_likelihood_and_grad, mean_log_likelihood_and_grad
from morvo.metrics import GroundMetric
from morvo.nodes import CircuitNode
from morvo.queries.expectation import exp_query, exp_query_and_grad, log_exp_query, log_exp_query_and_grad
from morvo.queries.otd import otd_distance, otd_distance_and_grad
from morvo.queries.tnv import expected_squared_distance, expected_squared_distance_and_grad
from morvo.queries.xotd import xotd_coupling_circuit, xotd_crossterm, xotd_crossterm_and_grad
from morvo.solvers.assignment import solve_assignment

FIRST = 0.0005  # seconds of CPU time in a call before the handler's first meddling
POLL = 0.001  # seconds between two SIGALRMs
CALLS_PER_RUN = 200  # handler runs aimed at in a call (nested queries add theirs)
RAISE_AT = [1, 40, None]  # the handler call that raises, in each run under the timer
MIN_CALLS = 20  # handler calls the run that does not raise must see inside the call
LOCK_FREE = {"grad compiled_mean_log_likelihood_and_grad"}  # the handler runs around the kernel
CHILD_CPU = 300.0  # seconds of CPU time a child may spend (the slowest spends about 15)


# ---- the cases ---------------------------------------------------------------------------------

class Case:
    """fn(*operands, *extra): `operands(roots)` makes the operands, afresh for the runs under the
    timer (a compiled circuit builds some tables on first use); the Circuits and CompiledCircuits
    among them are re-initialised by the handler."""

    def __init__(self, fn, roots, operands=list, extra=(), **kwargs):
        self.fn, self.roots, self.make, self.extra, self.kwargs = fn, roots, operands, extra, kwargs
        self.fresh()

    def fresh(self):
        self.operands = self.make(self.roots)
        self.circuits = [o for o in self.operands if isinstance(o, (Circuit, CompiledCircuit))]

    def __call__(self):
        return self.fn(*self.operands, *self.extra, **self.kwargs)


def compiled(roots):
    return [CompiledCircuit(r) for r in roots]


def circuits(roots):
    return [Circuit(r) for r in roots]


def data(n_rows, n_vars=100):
    return np.random.default_rng(1).integers(0, 2, (n_rows, n_vars)).astype(np.int32)


def rows_case(fn, n_rows, road=list):
    return Case(fn, [mixture(100, 100, 0)], road, (data(n_rows),))


class Distance(GroundMetric):
    """|s - t| in Python: the handler also runs inside the metric calls (which the compiled tnv
    sweep makes with the lock, the rest of it running without)."""

    def dist_matrix(self, var, k):
        return self.cross_dist_matrix(var, var, k, k)

    def cross_dist_matrix(self, var_a, var_b, n, m):
        return np.abs(np.arange(n, dtype=float)[:, None] - np.arange(m)[None, :])


def tnv_case(fn, road):
    return Case(fn, [mixture(100, 100, 0, n_states=40)], road, metric=Distance())


def pair_case(fn, size, road, **kwargs):
    return Case(fn, [mixture(*size, 0), mixture(*size, 1, first_id=10**6)], road, **kwargs)


def assignment_case():
    costs = np.random.default_rng(2).integers(0, 100, (1000, 1000)).astype(float)
    return Case(solve_assignment, [costs])


ROADS = {"": circuits, " compiled": compiled}

CASES = {  # name: () -> Case
    "eval likelihood": lambda: rows_case(likelihood, 400),
    "eval log_likelihood": lambda: rows_case(log_likelihood, 400),
    "eval sample": lambda: Case(sample, [mixture(100, 100, 0)], extra=(100_000, 7)),
    "grad mean_log_likelihood_and_grad": lambda: rows_case(mean_log_likelihood_and_grad, 120),
    "grad compiled_mean_log_likelihood_and_grad":
        lambda: rows_case(compiled_mean_log_likelihood_and_grad, 2000, compiled),
    **{f"tnv {fn.__name__}{road}": (lambda fn=fn, road=road: tnv_case(fn, ROADS[road]))
       for fn in (expected_squared_distance, expected_squared_distance_and_grad) for road in ROADS},
    **{f"expectation {fn.__name__}{road}":
       (lambda fn=fn, road=road: pair_case(fn, (100, 100) if road else (70, 70), ROADS[road]))
       for fn in (exp_query, log_exp_query, exp_query_and_grad, log_exp_query_and_grad)
       for road in ROADS},
    **{f"otd {fn.__name__}{road}":
       (lambda fn=fn, road=road: pair_case(fn, (35, 35), ROADS[road], metric=Distance()))
       for fn in (otd_distance, otd_distance_and_grad) for road in ROADS},
    **{f"xotd {fn.__name__}{road}":
       (lambda fn=fn, road=road: pair_case(fn, (25, 25), ROADS[road], metric1=Distance()))
       for fn in (xotd_crossterm, xotd_crossterm_and_grad) for road in ROADS},
    "xotd xotd_coupling_circuit":
        lambda: pair_case(xotd_coupling_circuit, (25, 25), circuits, metric1=Distance()),
    "assignment solve_assignment": assignment_case,
    "graph CompiledCircuit": lambda: Case(CompiledCircuit, [mixture(300, 300, 0)]),
}


# ---- the child ---------------------------------------------------------------------------------

class Meddle(Exception):
    """What the handler raises."""


def morvo_types():
    """Every class the package defines (Python and native), subclasses included."""
    found, todo = set(), [CircuitNode, Circuit, CompiledCircuit]
    for module in list(sys.modules.values()):
        if getattr(module, "__name__", "").startswith("morvo"):
            todo += [v for v in vars(module).values() if isinstance(v, type)
                     and v.__module__.startswith("morvo")]
    while todo:
        t = todo.pop()
        if t not in found:
            found.add(t)
            todo += t.__subclasses__()
    return found


JUNK = [None, -1, 2**31, 2**63 - 1, 2**64 - 1, 10**7, [], float("nan"), "x", (0,) * 3]


def junk_fields(field, k):
    """Wrong values for one field of a state, from its own value."""
    yield JUNK[k % len(JUNK)]
    if isinstance(field, int) and not isinstance(field, bool):
        yield from (field + 1, -field - 1, field * 2**32 + 1)
    if isinstance(field, list) and field:
        yield from (field[:-1], field + field[-1:], [JUNK[k % 6]] * len(field), field[::-1])
    if isinstance(field, dict) and field:
        yield from ({}, {None: None}, dict.fromkeys(field, JUNK[k % 6]))


def garbage_states(state, k):
    """Wrong states derived from `state`, different for every k."""
    yield from ([None, (), 42, "x"][k % 4], (state,))
    if isinstance(state, tuple) and state:
        i = k % len(state)
        junks = junk_fields(state[i], k // len(state))
        yield from (state[:i] + (junk,) + state[i + 1:] for junk in junks)
        yield from (state[:-1], state + (0,))


class Twin:
    """A key hashed as `key` that equals nothing but itself: a lookup of `key` that meets it
    runs Python, where the handler may run."""

    def __init__(self, key):
        self.hash = hash(key)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        return self is other


class Hostile:
    """The handler and what it works on."""

    BATCH = 20  # objects restored per handler call, contexts apart
    CONTEXT_CALLS = (4, 32)  # the handler calls of a run that restore contexts: with garbage,
    # then with their own state the first time only (it holds a memo or a tape, slow to make)
    REFRESH = 25  # handler calls between two looks at the collector's objects
    NESTED = 2  # nested queries in each run

    def __init__(self, case, period):
        self.case, self.period, self.due = case, period, 0.0
        self.other = mixture(2, 3, 5)
        self.types = morvo_types()
        self.ids = [int(i) for r in case.roots if isinstance(r, CircuitNode) for i in CompiledCircuit(r).node_id]
        self.objects, self.contexts, self.calls, self.total, self.raise_at = [], [], 0, 0, None
        self.running = False
        self.busy, self.nesting, self.altered, self.swept, self.twinned = False, 0, [], False, {}
        self.errors, self.dirty, self.left, self.restored = {}, [], [], 0

    def handler(self, signum, frame):
        if self.busy or not self.running or time.process_time() < self.due:
            return
        self.busy = True
        try:
            self.calls += 1
            self.total += 1
            if self.calls == self.raise_at:
                raise Meddle(f"handler call {self.calls}")
            self.clean(self.dirty)
            if frame and frame.f_code is Twin.__eq__.__code__ and self.raise_at is None and not self.swept:
                self.sweep()
            else:
                self.ACTIONS[self.total % len(self.ACTIONS)](self)
        finally:
            self.busy = False
            self.due = time.process_time() + self.period  # the handler's own work takes no share

    def note(self, where, error):
        key = f"{where}: {type(error).__name__}"
        self.errors[key] = self.errors.get(key, 0) + 1

    def nested(self):
        """The same query, meddled with in turn (but not nested once more)."""
        if self.nesting or not self.nested_left:
            return
        self.nested_left -= 1
        self.nesting += 1
        self.busy = False
        try:
            self.case()
        except Meddle:
            raise
        except Exception as e:
            self.note("nested", e)
        finally:
            self.busy = True
            self.nesting -= 1

    def reinit(self):
        for operand, root in zip(self.case.circuits, self.case.roots):
            try:
                operand.__init__(self.other)
            except Exception as e:
                self.note("reinit", e)
            operand.__init__(root)

    def scopes(self):
        for root in self.case.roots:
            if isinstance(root, CircuitNode):
                root.propagate_scope()

    def restore(self):
        if not self.objects or self.total % self.REFRESH == 0:
            self.look()
        if self.calls in self.CONTEXT_CALLS:
            for ctx in self.contexts:
                self.restore_one(ctx, reduce_it=self.calls == self.CONTEXT_CALLS[0])
        n = len(self.objects)
        start = self.total * self.BATCH * 7919 % max(n, 1)
        for i in range(min(self.BATCH, n)):
            self.restore_one(self.objects[(start + i) % n])

    def look(self):
        """The morvo objects the collector knows, contexts apart."""
        found = [o for o in gc.get_objects() if type(o) in self.types]
        self.contexts = [o for o in found if "Context" in type(o).__name__]
        self.objects = [o for o in found if "Context" not in type(o).__name__]

    def sweep(self):
        """Inside a rule (a twin key's lookup), once in the run that does not raise: every tape
        entry the collector knows of the pairs whose rules take gradient rows, leaf pairs apart
        (the many): the one the rule reads among them."""
        self.swept = True
        for obj in gc.get_objects():
            name = type(obj).__name__
            if type(obj) in self.types and "Sum" in name and "Context" not in name:
                self.restore_one(obj)

    def restore_one(self, obj, reduce_it=True):
        """Garbage states until one is taken (a node's until the next handler call, any other's
        until the run ends), else the object's own state; objects without a state are
        initialised again instead, with garbage and with their own arguments."""
        try:
            reduced = (obj if reduce_it else type(obj)()).__reduce_ex__(2)
        except Exception as e:
            self.note("reduce", e)
            return
        own = reduced[2] if len(reduced) > 2 else None
        if own is None:
            for args in ((None,), reduced[1]):
                self.attempt("init", obj.__init__, *args)
            return
        self.restored += 1
        for state in garbage_states(own, self.restored):
            if self.attempt("setstate", obj.__setstate__, state):
                self.note("taken", obj)
                dirty = self.dirty if isinstance(obj, (CircuitNode, Circuit)) else self.left
                dirty.append((obj, own))
                return
        self.attempt("setstate", obj.__setstate__, own)

    def attempt(self, what, fn, *args):
        try:
            fn(*args)
            return True
        except Exception as e:
            self.note(what, e)
            return False

    def clean(self, dirty):
        """Every object left with a garbage state gets its own back, every altered list or dict
        its items."""
        while dirty:
            obj, own = dirty.pop()
            self.attempt("clean", obj.__setstate__, own)
        while self.altered:
            c, items = self.altered.pop()
            c.clear()
            c.update(items) if isinstance(c, dict) else c.extend(items)

    def alter(self):
        """The lists and dicts the collector finds inside the operands and the contexts: emptied,
        reversed, grown, or filled with another circuit's nodes or with None, until the next
        handler call. The operands' only in the runs that raise anyway: the compiled cross term refuses
        such a circuit at once."""
        how = self.total // len(self.ACTIONS) % 5
        owners = list(self.contexts)
        if self.raise_at is not None:
            owners += self.case.operands
        for c in {id(c): c for o in owners for c in gc.get_referents(o)
                  if type(c) in (list, dict)}.values():
            self.altered.append((c, c.copy()))
            if how == 0:
                c.clear()
            elif how == 1 and isinstance(c, list):
                c.reverse()
            elif how == 2:
                c.update(dict.fromkeys(range(64))) if isinstance(c, dict) else c.extend(c)
            elif how >= 3:
                for key in list(c)[:64] if isinstance(c, dict) else range(min(len(c), 64)):
                    c[key] = self.other if how == 3 else None

    def twin(self):
        """Twins of the node ids in the running contexts' dicts, for good: a lookup of an id the
        dict does not hold yet (a gradient row made on first use) runs Python, where the handler
        may run inside a rule."""
        for c in gc.get_referents(*self.contexts):
            if type(c) is dict and id(c) not in self.twinned:
                self.twinned[id(c)] = c
                c.update(dict.fromkeys(map(Twin, self.ids)))

    def collect(self):
        """A collection while the query holds its contexts and entries half built: of all
        objects the first time in a run, of the youngest after."""
        gc.collect(0 if self.collected else 2)
        self.collected = True

    ACTIONS = [nested, reinit, restore, twin, scopes, alter, restore, collect, twin, reinit, restore]

    def run(self, raise_at):
        """The call under the timer: how it ended and how often the handler ran."""
        self.calls, self.raise_at, self.nested_left, self.collected = 0, raise_at, self.NESTED, False
        self.running, self.due = True, time.process_time() + FIRST
        try:  # the timer starts inside: a handler that raises at once still finds it stopped
            signal.setitimer(signal.ITIMER_REAL, POLL, POLL)
            self.case()
            outcome = "returned"
        except Meddle:
            outcome = "raised Meddle"
        except Exception as e:
            outcome = f"raised {type(e).__name__}: {e}"
        finally:
            self.running = False  # a signal still pending finds the handler idle
            signal.setitimer(signal.ITIMER_REAL, 0)
            self.clean(self.dirty)
            self.clean(self.left)
            self.twinned.clear()
        return dict(outcome=outcome, calls=self.calls)


def comparable(result):
    if isinstance(result, CompiledCircuit):
        return [getattr(result, a).tolist() for a in ("kind", "children", "weights", "probs", "node_id")]
    return pickle.dumps(result) if isinstance(result, Circuit) else plain(result)


def child(name):
    case = CASES[name]()
    started = time.process_time()
    answer = case()
    period = (time.process_time() - started) / CALLS_PER_RUN
    expected = comparable(answer)
    case.fresh()
    hostile = Hostile(case, period)
    signal.signal(signal.SIGALRM, hostile.handler)
    runs = [hostile.run(raise_at) for raise_at in RAISE_AT]
    hostile.objects, hostile.contexts = [], []
    after = "same" if comparable(case()) == expected else "differs"
    print(json.dumps(dict(runs=runs, after=after, errors=hostile.errors)), flush=True)


# ---- the parent --------------------------------------------------------------------------------

def report_of(name):
    returncode, out, err = run_child([__file__, name], CHILD_CPU)
    report = json.loads(out) if out.strip() else {}
    return dict(report, returncode=returncode, stderr=err[-3000:])


@pytest.fixture(scope="module")
def reports():
    return reports_of(CASES, report_of)


@pytest.mark.parametrize("name", CASES)
def test_a_meddling_signal_handler_crashes_nothing_and_changes_no_answer(reports, name):
    report = reports[name]
    assert report["returncode"] == 0, report
    assert report["after"] == "same", report
    assert report["runs"][-1]["calls"] >= (1 if name in LOCK_FREE else MIN_CALLS), report


if __name__ == "__main__":
    child(sys.argv[1])
