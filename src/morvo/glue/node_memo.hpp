// Memo entries of the object-graph recursions, keyed by node id, that remember which node they
// were computed for: two distinct nodes of one circuit under one id would otherwise read each
// other's values and the query would return wrong numbers without a word. The node pointer is
// compared by identity only, never dereferenced (restored entries have none).
#pragma once
#include "morvo/ext/errors.hpp"
#include "morvo/ext/klass.hpp"

#include <cstddef>
#include <unordered_map>

namespace morvo {

template <class V>
struct NodeMemo {
    V value;
    const void* node;
};

template <class V>
using NodeMemoMap = std::unordered_map<size_t, NodeMemo<V>>;

// The value memoised under the node's id, or null; a ValueError when another node holds the id.
template <class V>
const V* memo_find(const NodeMemoMap<V>& memo, const void* node, size_t id) {
    auto found = memo.find(id);
    if (found == memo.end()) return nullptr;
    if (found->second.node && found->second.node != node)
        ext::raise(PyExc_ValueError, "node id %zu is used by more than one node", id);
    return &found->second.value;
}

template <class V>
void memo_put(NodeMemoMap<V>& memo, const void* node, size_t id, const V& value) {
    memo[id] = NodeMemo<V>{value, node};
}

// A pickled memo holds the values alone (found by argument-dependent lookup from ext's converters).
inline ext::Ref to_python(const NodeMemo<double>& e) { return ext::to_python(e.value); }
inline void from_python(PyObject* o, NodeMemo<double>& out) {
    ext::from_python(o, out.value);
    out.node = nullptr;
}

}  // namespace morvo
