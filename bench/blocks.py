"""A circuit of the structures users build, read back as a program of blocks, as the layer-wise
peers (NumPy, PyTorch) compute it.

A block is a list of nodes whose log values for all rows form one (size, rows) array; the program
lists the blocks children first, each an op on earlier blocks:
- leaves: K products of one categorical leaf per variable of `vars`, parameters probs (K, v, s);
- outer: every node of block a times every node of block b, a-major (a region's K x K products);
- hadamard: nodes of equal position in several blocks multiplied (a latent variable's products);
- concat: several blocks one after the other (the root's products over the repetitions);
- sum: sums over the nodes of one block, parameters weights (K_out, K_in).
The last block is the root. Reading it back from the node objects (rather than rebuilding it
from the generators' arguments) asserts the structure the peers assume.

`save` and `load` carry a program to the PyTorch peer's own interpreter, which has NumPy but not
morvo; so this module needs nothing else.
"""
import json

import numpy as np


class Program:
    def __init__(self):
        self.ops = []     # dicts: {"op": ..., "in": [block indices]} (leaves: "vars" instead)
        self.params = {}  # block index -> probs (leaves) or weights (sum), linear
        self.ids = {}     # block index -> node ids of the parameters' owners, same leading shape

    def emit(self, op, params=None, ids=None):
        self.ops.append(op)
        i = len(self.ops) - 1
        if params is not None:
            self.params[i], self.ids[i] = np.asarray(params, dtype=np.float64), np.asarray(ids)
        return i


def _ids(nodes):
    return [n.id for n in nodes]


def _column(nodes, i):
    return [n.children[i] for n in nodes]


def _outer_chunks(products):
    """Products of two children as runs that pair every left node with every right one,
    a-major: [(lefts, rights)], or None where the products are not laid out so."""
    chunks, start = [], 0
    while start < len(products):
        first = products[start].children[0].id
        width = 1
        while (start + width < len(products)
               and products[start + width].children[0].id == first):
            width += 1
        rights = _ids(_column(products[start:start + width], 1))
        lefts, end = [], start
        while (end + width <= len(products)
               and _ids(_column(products[end:end + width], 1)) == rights
               and len(set(_ids(_column(products[end:end + width], 0)))) == 1):
            lefts.append(products[end].children[0])
            end += width
        if len(lefts) < 2 and width < 2:
            return None
        chunks.append((lefts, _column(products[start:start + width], 1)))
        start = end
    return chunks


def layered(root):
    """The program of the circuit at `root` (a region graph, latent tree or mixture)."""
    program, memo = Program(), {}

    def block(nodes):
        key = tuple(_ids(nodes))
        if key not in memo:
            memo[key] = build(nodes)
        return memo[key]

    def build(nodes):
        kinds = {n.kind for n in nodes}
        assert len(kinds) == 1, "a block mixes node kinds"
        kind = kinds.pop()
        if kind == 0:
            below = nodes[0].children
            assert all(_ids(n.children) == _ids(below) for n in nodes), "sums of a block differ"
            return program.emit({"op": "sum", "in": [block(below)]},
                                [n.weights for n in nodes], _ids(nodes))
        if kind == 2:  # one leaf per product: a block of one variable
            return leaves([[n] for n in nodes])
        return products(nodes)

    def leaves(rows):
        variables = [leaf.var for leaf in rows[0]]
        assert all([leaf.var for leaf in row] == variables for row in rows), "leaf order differs"
        return program.emit({"op": "leaves", "vars": variables},
                            [[leaf.probs for leaf in row] for row in rows],
                            [_ids(row) for row in rows])

    def products(nodes):
        if all(c.kind == 2 for n in nodes for c in n.children):
            return leaves([n.children for n in nodes])
        arity = len(nodes[0].children)
        assert all(len(n.children) == arity for n in nodes), "products of a block differ in arity"
        columns = [_column(nodes, i) for i in range(arity)]
        if all(len(set(_ids(col))) == len(col) for col in columns):
            return program.emit({"op": "hadamard", "in": [block(col) for col in columns]})
        chunks = _outer_chunks(nodes)
        assert chunks is not None and arity == 2, "products neither outer nor element-wise"
        outer = [program.emit({"op": "outer", "in": [block(a), block(b)]}) for a, b in chunks]
        return outer[0] if len(outer) == 1 else program.emit({"op": "concat", "in": outer})

    block([root])
    return program


def save(path, program, data):
    np.savez(path, ops=np.array(json.dumps(program.ops)), data=data,
             **{f"param{i}": p for i, p in program.params.items()})


def load(path):
    """(ops, params by block index, data) of a saved program."""
    with np.load(path) as case:
        ops = json.loads(str(case["ops"]))
        params = {i: case[f"param{i}"] for i in range(len(ops)) if f"param{i}" in case.files}
        return ops, params, case["data"]
