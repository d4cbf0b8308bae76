"""The user-facing circuit: a root node and the operations on the whole graph."""
from morvo.nodes import CircuitNode

__all__ = ["Circuit"]


class Circuit:
    """Circuit(root): a probabilistic circuit given by its root `CircuitNode`.

    Building a Circuit does not propagate scopes; call `propagate_scope()` once the graph is
    complete (the queries need the root's scope).
    """

    __slots__ = ("_root",)

    def __init__(self, root):
        if not isinstance(root, CircuitNode):
            raise TypeError(f"Circuit root must be a CircuitNode, got {type(root).__name__}")
        self._root = root

    @property
    def root(self):
        """The root node."""
        return self._root

    def propagate_scope(self):
        """Fill the scope of every node of the circuit; returns the circuit."""
        self._root.propagate_scope()
        return self

    def __getstate__(self):
        return self._root

    def __setstate__(self, root):
        self.__init__(root)

    def __repr__(self):
        return f"Circuit(root={type(self._root).__name__} id={self._root.id})"
