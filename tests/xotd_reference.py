"""The cross term written in plain Python, independently of the native module.

Sum pairs solve their transportation problem as an exact LP (scipy's HiGHS), product pairs their
matching with scipy's linear_sum_assignment; leaf pairs use the northwest-corner plan. `dist1`
and `dist2` map (var, K) to the K x K ground distances of each side.
"""
import numpy as np
from scipy.optimize import linear_sum_assignment, linprog


def northwest(p, q):
    """Northwest-corner plan between p and q: a list of (row, col, mass)."""
    plan, i, j = [], 0, 0
    ra, rb = p[0], q[0]
    while i < len(p) and j < len(q):
        mass = min(ra, rb)
        plan.append((i, j, mass))
        ra, rb = ra - mass, rb - mass
        if ra <= rb:
            i += 1
            ra = p[i] if i < len(p) else 0.0
        else:
            j += 1
            rb = q[j] if j < len(q) else 0.0
    return plan


def transport_lp(V, a, b):
    """The plan maximising sum(plan * V) with row sums a and column sums b."""
    n, m = V.shape
    A = np.zeros((n + m, n * m))
    for i in range(n):
        A[i, i * m:(i + 1) * m] = 1.0
    for j in range(m):
        A[n + j, j::m] = 1.0
    res = linprog(-V.ravel(), A_eq=A, b_eq=np.concatenate([a, b]), bounds=(0, None), method="highs")
    assert res.status == 0
    return res.x.reshape(n, m)


class Reference:
    def __init__(self, dist1, dist2):
        self.dist = (dist1, dist2)
        self.ed = ({}, {})
        self.memo = {}
        self.winners = set()  # which branch won at sum-against-product pairs

    def leaf_data(self, leaf, side):
        p = np.array(leaf.probs, dtype=float)
        return p, np.asarray(self.dist[side](leaf.var, len(p)), dtype=float)

    def expected_distance(self, node, side):
        memo = self.ed[side]
        if id(node) not in memo:
            if node.kind == 2:
                p, D = self.leaf_data(node, side)
                value = float(p @ D @ p)
            elif node.kind == 0:
                value = sum(w * self.expected_distance(c, side) for w, c in zip(node.weights, node.children))
            else:
                value = sum(self.expected_distance(c, side) for c in node.children)
            memo[id(node)] = value
        return memo[id(node)]

    def value(self, P, Q, sP, sQ):
        key = (id(P), id(Q)) if sP == 0 else (id(Q), id(P))
        if key not in self.memo:
            self.memo[key] = self.compute(P, Q, sP, sQ)
        return self.memo[key]

    def compute(self, P, Q, sP, sQ):
        kinds = (P.kind, Q.kind)
        if kinds == (2, 2):
            return self.leaf(P, Q, sP, sQ)
        if kinds == (0, 0):
            return self.sum_sum(P, Q, sP, sQ)
        if kinds == (1, 1):
            if len(P.children) < len(Q.children):
                return self.prod_prod(Q, P, sQ, sP)
            return self.prod_prod(P, Q, sP, sQ)
        if kinds == (1, 0):
            return self.max_sum_prod(Q, P, sQ, sP)
        if kinds == (0, 1):
            return self.max_sum_prod(P, Q, sP, sQ)
        if P.kind == 0:
            return self.sum_other(P, Q, sP, sQ)
        if Q.kind == 0:
            return self.sum_other(Q, P, sQ, sP)
        if Q.kind == 1:
            return self.prod_other(Q, P, sQ, sP)
        return self.prod_other(P, Q, sP, sQ)

    def leaf(self, P, Q, sP, sQ):
        p, DP = self.leaf_data(P, sP)
        q, DQ = self.leaf_data(Q, sQ)
        plan = northwest(p, q)
        return sum(vk * vl * DP[rk, rl] * DQ[ck, cl] for rk, ck, vk in plan for rl, cl, vl in plan)

    def sum_sum(self, P, Q, sP, sQ):
        V = np.array([[self.value(a, b, sP, sQ) for b in Q.children] for a in P.children])
        plan = transport_lp(V, np.array(P.weights), np.array(Q.weights))
        return float((plan * V).sum())

    def prod_prod(self, P, Q, sP, sQ):
        dP = [self.expected_distance(c, sP) for c in P.children]
        dQ = [self.expected_distance(c, sQ) for c in Q.children]
        G = np.array([[self.value(a, b, sP, sQ) - dP[i] * dQ[j] for j, b in enumerate(Q.children)]
                      for i, a in enumerate(P.children)])
        rows, cols = linear_sum_assignment(G, maximize=True)
        return sum(dP) * sum(dQ) + float(G[rows, cols].sum())

    def sum_other(self, S, O, sS, sO):
        return sum(w * self.value(c, O, sS, sO) for w, c in zip(S.weights, S.children))

    def prod_other(self, R, O, sR, sO):
        dO = self.expected_distance(O, sO)
        G = [self.value(c, O, sR, sO) for c in R.children]
        d = [self.expected_distance(c, sR) for c in R.children]
        scores = [g - dO * di for g, di in zip(G, d)]
        best = scores.index(max(scores))
        return G[best] + sum(dO * di for i, di in enumerate(d) if i != best)

    def max_sum_prod(self, S, R, sS, sR):
        so = self.sum_other(S, R, sS, sR)
        po = self.prod_other(R, S, sR, sS)
        self.winners.add(0 if so >= po else 1)
        return max(so, po)

    def crossterm(self, root1, root2):
        return self.value(root1, root2, 0, 1)
