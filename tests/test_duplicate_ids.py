"""Two distinct nodes of one circuit under one id: every object-graph query that memoises by id
raises ValueError naming the id, instead of serving one node the other's value."""
import numpy as np
import pytest

from circuits import propagated
from morvo.eval import likelihood, log_likelihood
from morvo.grad import mean_log_likelihood_and_grad
from morvo.nodes import BernoulliInputNode, CategoricalInputNode, ProductNode, SumNode
from morvo.queries.expectation import exp_query, log_exp_query_and_grad
from morvo.queries.otd import otd_distance_and_grad
from morvo.queries.tnv import expected_squared_distance, expected_squared_distance_and_grad
from morvo.queries.xotd import xotd_coupling_circuit, xotd_crossterm_and_grad


def twin_leaves():
    # likelihood at [0, 1] would be 0.7 * 0.7 = 0.49 instead of 0.7 * 0.9 = 0.63
    return propagated(SumNode(0, [ProductNode(1, [CategoricalInputNode(2, 0, [.7, .2, .1]),
                                                  BernoulliInputNode(2, 1, .9)])], [1.0]))


QUERIES = {
    "likelihood": lambda r: likelihood(r, np.array([0, 1])),
    "log_likelihood": lambda r: log_likelihood(r, np.array([[0, 1], [1, 0]])),
    "mean_log_likelihood_and_grad": lambda r: mean_log_likelihood_and_grad(r, np.array([[0, 1]])),
    "expected_squared_distance": expected_squared_distance,
    "expected_squared_distance_and_grad": expected_squared_distance_and_grad,
    "exp_query": lambda r: exp_query(r, r),
    "log_exp_query_and_grad": lambda r: log_exp_query_and_grad(r, r),
    "otd_distance_and_grad": lambda r: otd_distance_and_grad(r, r),
    "xotd_crossterm_and_grad": lambda r: xotd_crossterm_and_grad(r, r),
    "xotd_coupling_circuit": lambda r: xotd_coupling_circuit(r, r),
}


@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
def test_shared_id_is_an_error(query):
    with pytest.raises(ValueError, match="node id 2 is used by more than one node"):
        query(twin_leaves())


def test_a_shared_child_is_not_a_duplicate():
    leaf = CategoricalInputNode(2, 0, [0.7, 0.3])
    root = propagated(SumNode(0, [ProductNode(1, [leaf]), ProductNode(3, [leaf])], [0.5, 0.5]))
    assert likelihood(root, np.array([0])) == pytest.approx(0.7)
    assert exp_query(root, root) == pytest.approx(0.58)
