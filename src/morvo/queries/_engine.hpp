// morvo.queries._engine: the pairwise coupling engine the pairwise queries subclass. A
// CoupleContext holds the memo of a recursion over node pairs (the first node from side 0), an
// optional tape of recorded pair steps, the reverse sweep over that tape and the per-side
// gradient dicts; a TapeEntry is one recorded step whose `backward` each query supplies.
//
// Pairs are keyed by (id of the first node << 32) | id of the second; a node id at or above
// 2**32 cannot form a key and is a ValueError wherever a pair is looked up or stored.
#pragma once
#include "morvo/ext/python.hpp"
#include "morvo/nodes.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvo {

struct CoupleContext;
struct TapeEntry;

// A context's running mark (on while a query runs on it), shared by the context and the tape
// entries it recorded. The shares are counted plainly: they change only with the interpreter
// lock held, once per entry made or freed.
class RunningMark {
public:
    RunningMark() = default;
    RunningMark(const RunningMark& o) noexcept : s_(o.s_) {
        if (s_) ++s_->shares;
    }
    RunningMark& operator=(RunningMark o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~RunningMark() {
        if (s_ && --s_->shares == 0) delete s_;
    }

    static RunningMark make(bool on) {
        RunningMark m;
        m.s_ = new State{on, 1};
        return m;
    }
    explicit operator bool() const noexcept { return s_ != nullptr; }
    bool on() const noexcept { return s_ && s_->on; }
    void set(bool on) noexcept { s_->on = on; }

private:
    struct State {
        bool on;
        size_t shares;
    };
    State* s_ = nullptr;
};

struct TapeEntryVTable {
    // Adds adj's contribution into ctx's tape adjoints (child pairs) and gradient rows; failure
    // leaves an exception pending.
    void (*backward)(TapeEntry* self, CoupleContext* ctx, double adj);
};

struct TapeEntry {
    PyObject_HEAD
    TapeEntryVTable* vtab;
    int side_P;
    int side_Q;
    PyObject* P;  // the pair's nodes (None until set)
    PyObject* Q;
    // Working state, never pickled; while either says so, __setstate__ refuses (a reverse rule
    // reads the entry's fields across calls that may run Python). The running mark of the
    // context that recorded it, and the reverse rules running on it now.
    RunningMark recorded_in;
    int in_backward;
};

// Operations in table order. P and Q are CircuitNode objects; -1 / null / false-with-exception
// report failure as marked.
struct CoupleContextVTable {
    // 1 and *out = the stored value, 0 when the pair has none, -1 with an exception set.
    int (*memo_lookup)(CoupleContext* self, PyObject* P, PyObject* Q, double* out);
    int (*memo_store)(CoupleContext* self, PyObject* P, PyObject* Q, double value);  // 0 / -1
    // The pair's tape index since the last reset, NO_TAPE_IDX when it has none. Cannot fail.
    size_t (*tape_index)(CoupleContext* self, PyObject* P, PyObject* Q);
    // Appends entry e for the pair (adjoint 0.0); 0 / -1.
    int (*record_entry)(CoupleContext* self, PyObject* e, PyObject* P, PyObject* Q);
    // The side's float64 gradient array of `node` (n zeros on first request, the same array
    // afterwards; always C-contiguous with exactly n entries). New reference; null on failure.
    PyObject* (*sum_grad_row)(CoupleContext* self, int side, PyObject* node, size_t n);
    PyObject* (*cat_grad_row)(CoupleContext* self, int side, PyObject* node, size_t n);
    // backward of every entry from the last to the first, each with its adjoint as the sweep
    // reaches it (0.0 included); stops at the first failure. 0 / -1.
    int (*run_backward)(CoupleContext* self);
    // Empties the memo, the tape and its maps, and gives each side empty gradient dicts; refused
    // (RuntimeError) while a query runs on the context. 0 / -1.
    int (*reset)(CoupleContext* self);
};

// A memoised pair value with the nodes it was computed for: two distinct nodes of one circuit
// under one id would otherwise share memo entries silently. Restored entries know no nodes.
struct MemoEntry {
    double value;
    PyObject* P;  // borrowed, compared by identity only
    PyObject* Q;
};

struct CoupleContext {
    PyObject_HEAD
    CoupleContextVTable* vtab;
    std::unordered_map<uint64_t, MemoEntry> couple_memo;  // pickled as {key: value}
    bool recording;
    bool busy;  // while a query runs on it (engine::Running); never pickled. It fills padding:
                // every offset is as before it
    PyObject* tape;                     // list of TapeEntry, in recording order
    std::vector<double> tape_adjoints;  // adjoint of tape entry (or flat record) i
    std::unordered_map<uint64_t, size_t> pair_to_tape;
    PyObject* sum_grads0;  // dicts per side: node id -> float64 array
    PyObject* cat_grads0;
    PyObject* sum_grads1;
    PyObject* cat_grads1;
    // On while busy, shared with the entries it records; made on first use
    // (engine::running_mark), never pickled.
    RunningMark running;
};

namespace engine {

// The pair's key; false when an id does not fit in 32 bits.
inline bool pair_key(size_t id0, size_t id1, uint64_t& key) {
    if ((id0 | id1) >> 32) return false;
    key = (static_cast<uint64_t>(id0) << 32) | id1;
    return true;
}

using match_prod_children_fn = void(ProductNode* P, ProductNode* Q, std::vector<int>& row_ind,
                                    std::vector<int>& col_ind, PyObject* label);

inline constexpr const char* kNoTapeIdxType = "size_t";
inline constexpr const char* kMatchProdChildrenSig =
    "void (struct __pyx_obj_5morvo_5nodes_ProductNode *, struct __pyx_obj_5morvo_5nodes_ProductNode *, "
    "std::vector<int>  &, std::vector<int>  &, PyObject *)";

}  // namespace engine
}  // namespace morvo
