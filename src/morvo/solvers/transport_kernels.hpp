// The transportation problem with dual potentials: an exact network simplex on the complete
// bipartite graph of rows (supplies a) and columns (demands b). Free of Python.h: bad input is
// handed back as a Status, and only std::bad_alloc may escape.
//
// Method. Rows and columns of zero mass are set aside, so every node of the simplex moves mass.
// The arcs (i, j) stay implicit (cost C[i*m + j]). The first basis is the northwest-corner tree
// rooted at row 0, a tie joined by the zero arc (i, j+1); every row's arc towards the root then
// carries positive flow, so the tree is strongly feasible, and the leaving-arc rule (the last
// blocking arc of the cycle, walked from its apex) keeps it so: degenerate pivots cannot cycle.
// The entering arc is the most negative reduced cost of a block of about sqrt(arcs) arcs, the
// blocks taken in turn round the matrix. The tree is kept as parent, preorder thread, subtree
// size and last descendant per node; a pivot re-hangs the cut subtree by splicing thread
// segments. At the end the potentials are recomputed along the tree and all arcs priced once
// more, so the rounding of the running updates cannot end the search early.
//
// Results. The plan holds the tree's flows, 0 elsewhere. u_i + v_j <= C_ij everywhere (up to
// the pricing tolerance, 1e-13 of the largest |C|) with equality on every arc of the final tree.
// A zero row gets u_i = min_j (C_ij - v_j), a zero column v_j = min over positive rows of
// (C_ij - u_i) (0 without positive rows): the tightest potentials that stay feasible. The duals
// are normalised so that v_0 = 0.
//
// Totals that differ by at most 1e-9 relative are reconciled by scaling b by sum(a) / sum(b):
// the plan's row sums are a, its column sums b times that ratio (up to rounding).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace morvo::transport {

// Relative difference of the two totals that is still reconciled.
inline constexpr double kBalanceTol = 1e-9;

enum class Fault { none, row_mass, column_mass, cost, unbalanced };

// What was wrong with the input: the first bad row mass, column mass or cost (index into a, b or
// C, and the value), or the two totals (value = sum(a), other = sum(b)).
struct Status {
    Fault fault = Fault::none;
    std::size_t index = 0;
    double value = 0.0;
    double other = 0.0;
};

namespace detail {

inline bool bad_mass(double x) { return !(x >= 0.0 && x <= 1.7976931348623157e308); }

// Masses finite and >= 0, costs finite, totals balanced; cmax := the largest |C|, sa and sb :=
// the totals of a and b (0 when n or m is 0).
inline Status check_inputs(const double* C, const double* a, const double* b, std::size_t n,
                           std::size_t m, double& cmax, double& sa, double& sb) {
    for (std::size_t i = 0; i < n; ++i)
        if (bad_mass(a[i])) return {Fault::row_mass, i, a[i]};
    for (std::size_t j = 0; j < m; ++j)
        if (bad_mass(b[j])) return {Fault::column_mass, j, b[j]};
    cmax = 0.0;
    for (std::size_t k = 0; k < n * m; ++k) {
        if (!std::isfinite(C[k])) return {Fault::cost, k, C[k]};
        cmax = std::max(cmax, std::fabs(C[k]));
    }
    sa = sb = 0.0;
    if (n == 0 || m == 0) return {};
    for (std::size_t i = 0; i < n; ++i) sa += a[i];
    for (std::size_t j = 0; j < m; ++j) sb += b[j];
    if (!(std::fabs(sa - sb) <= kBalanceTol * std::max(sa, sb)))
        return {Fault::unbalanced, 0, sa, sb};
    return {};
}

// Network simplex on nr positive rows and mc positive columns (C row-major, nr x mc).
// Nodes: rows 0..nr-1, columns nr..nr+mc-1; every arc runs from a row to a column. A node's
// potential is pot; the reduced cost of (i, j) is C_ij - pot[i] + pot[nr + j]. flow[x] is the
// flow on the tree arc between x and its parent. One object serves problem after problem: its
// arrays keep their memory, so a solve no larger than an earlier one allocates nothing.
class Simplex {
public:
    // Takes up a new problem (C stays the caller's).
    void reset(const double* C, std::size_t nr, std::size_t mc, double tol) {
        C_ = C;
        nr_ = nr;
        mc_ = mc;
        N_ = static_cast<int>(nr + mc);
        tol_ = tol;
        const double arcs = static_cast<double>(nr) * static_cast<double>(mc);
        block_ = std::max<std::size_t>(static_cast<std::size_t>(std::sqrt(arcs)), 16);
        next_i_ = next_j_ = 0;
        for (auto* x : {&parent_, &thread_, &rev_, &succ_, &last_, &order_, &pos_}) x->assign(N_, 0);
        flow_.assign(N_, 0.0);
        pot_.assign(N_, 0.0);
    }

    void solve(const double* a, const double* b) {
        northwest_tree(a, b);
        for (;;) {
            while (pivot()) {
            }
            potentials_from_tree();
            if (!pivot()) return;  // also optimal against exact potentials
        }
    }

    // Row-major flows of the tree arcs into plan (nr x mc, zero elsewhere by the caller's fill),
    // through the index maps of the positive rows and columns (of an n x m plan with m columns).
    void write_plan(double* plan, std::size_t m, const std::size_t* row_of,
                    const std::size_t* col_of) const {
        for (int x = 0; x < N_; ++x) {
            const int p = parent_[x];
            if (p < 0) continue;
            const int r = is_row(x) ? x : p, c = is_row(x) ? p : x;
            plan[row_of[r] * m + col_of[c - nr_]] = flow_[x];
        }
    }
    double row_potential(std::size_t i) const { return pot_[i]; }
    double column_potential(std::size_t j) const { return -pot_[nr_ + j]; }

private:
    bool is_row(int x) const { return x < static_cast<int>(nr_); }
    double cost(int r, int c) const { return C_[static_cast<std::size_t>(r) * mc_ + (c - nr_)]; }

    // The northwest-corner tree; nodes are threaded in the order they join, which is a preorder:
    // each joins the most recent node or that node's parent.
    void northwest_tree(const double* a, const double* b) {
        int joined = 0;
        auto join = [&](int x, int par) {
            parent_[x] = par;
            flow_[x] = 0.0;
            order_[joined++] = x;
        };
        join(0, -1);
        join(nr_, 0);
        std::size_t i = 0, j = 0;
        double ra = a[0], rb = b[0];
        int cur = nr_;  // the node whose tree arc is entry (i, j)
        bool row_moved = false;
        for (;;) {
            const bool last_row = i + 1 == nr_, last_col = j + 1 == mc_;
            if (last_row && last_col) {
                flow_[cur] = row_moved ? ra : rb;  // the side read last absorbs the rounding
                break;
            }
            if (last_col || (!last_row && ra < rb)) {  // row i runs out
                flow_[cur] = ra;
                rb -= ra;
                ra = a[++i];
                cur = static_cast<int>(i);
                join(cur, static_cast<int>(nr_ + j));
                row_moved = true;
            } else if (last_row || rb < ra) {  // column j runs out
                flow_[cur] = rb;
                ra -= rb;
                rb = b[++j];
                cur = static_cast<int>(nr_ + j);
                join(cur, static_cast<int>(i));
                row_moved = false;
            } else {  // a tie: (i, j+1) joins with no flow, row i+1 hangs below column j+1
                flow_[cur] = ra;
                ++j;
                join(static_cast<int>(nr_ + j), static_cast<int>(i));
                ra = a[++i];
                rb = b[j];
                cur = static_cast<int>(i);
                join(cur, static_cast<int>(nr_ + j));
                row_moved = true;
            }
        }
        for (int t = 0; t < N_; ++t) {
            const int x = order_[t], next = order_[(t + 1) % N_];
            thread_[x] = next;
            rev_[next] = x;
            pos_[x] = t;
            succ_[x] = 1;
        }
        for (int t = N_ - 1; t > 0; --t) succ_[parent_[order_[t]]] += succ_[order_[t]];
        for (int x = 0; x < N_; ++x) last_[x] = order_[pos_[x] + succ_[x] - 1];
        potentials_from_tree();
    }

    // Potentials along the thread from the root: every tree arc's reduced cost is 0.
    void potentials_from_tree() {
        pot_[0] = 0.0;
        for (int x = thread_[0]; x != 0; x = thread_[x]) {
            const int p = parent_[x];
            pot_[x] = is_row(x) ? cost(x, p) + pot_[p] : pot_[p] - cost(p, x);
        }
    }

    // Block search: the most negative reduced cost of the first block (in turn round the matrix)
    // that has one below -tol. False when no arc has.
    bool find_entering(int& ei, int& ej, double& erc) {
        const std::size_t total = nr_ * mc_;
        const double* pc = pot_.data() + nr_;
        double best = -tol_;
        std::size_t scanned = 0, in_block = 0;
        std::size_t bi = 0, bj0 = 0, bj1 = 0;
        bool found = false;
        while (scanned < total) {
            const std::size_t len = std::min(mc_ - next_j_, block_ - in_block);
            const double* c = C_ + next_i_ * mc_;
            const double pr = pot_[next_i_];
            double low = best;
            for (std::size_t j = next_j_; j < next_j_ + len; ++j) {
                const double r = c[j] - pr + pc[j];
                low = r < low ? r : low;
            }
            if (low < best) {
                best = low;
                bi = next_i_;
                bj0 = next_j_;
                bj1 = next_j_ + len;
                found = true;
            }
            scanned += len;
            in_block += len;
            next_j_ += len;
            if (next_j_ == mc_) {
                next_j_ = 0;
                if (++next_i_ == nr_) next_i_ = 0;
            }
            if (in_block >= block_) {
                if (found) break;
                in_block = 0;
            }
        }
        if (!found) return false;
        const double* c = C_ + bi * mc_;
        const double pr = pot_[bi];
        for (std::size_t j = bj0; j < bj1; ++j)
            if (c[j] - pr + pc[j] == best) {
                ei = static_cast<int>(bi);
                ej = static_cast<int>(nr_ + j);
                erc = best;
                return true;
            }
        return false;  // not reached: the same expression gave best in this segment
    }

    int find_join(int x, int y) const {
        while (x != y) {
            if (succ_[x] < succ_[y])
                x = parent_[x];
            else
                y = parent_[y];
        }
        return x;
    }

    bool is_tree_arc(int r, int c) const { return parent_[r] == c || parent_[c] == r; }

    bool pivot() {
        int r, c;
        double rc;
        if (!find_entering(r, c, rc)) return false;
        if (is_tree_arc(r, c)) {  // drifted potentials: restore them and search again
            potentials_from_tree();
            if (!find_entering(r, c, rc) || is_tree_arc(r, c)) return false;  // within rounding
        }
        exchange(r, c, rc);
        return true;
    }

    // Flow enters on (r, c) and runs back from c to the apex and down to r. On r's side the rows'
    // arcs (towards the root) lose flow, on c's side the columns' arcs (away from it). The
    // leaving arc is the last blocking one walked from the apex: the nearest to r on r's side,
    // else the nearest to the apex on c's side. r's own arc or c's own arc always blocks, so one
    // is found.
    void exchange(int r, int c, double rc) {
        const int join = find_join(r, c);
        double delta = HUGE_VAL;
        int out = r;
        bool out_on_row_side = true;
        for (int x = r; x != join; x = parent_[x])
            if (is_row(x) && flow_[x] < delta) {
                delta = flow_[x];
                out = x;
            }
        for (int x = c; x != join; x = parent_[x])
            if (!is_row(x) && flow_[x] <= delta) {
                delta = flow_[x];
                out = x;
                out_on_row_side = false;
            }
        if (delta > 0.0) {
            for (int x = r; x != join; x = parent_[x]) flow_[x] += is_row(x) ? -delta : delta;
            for (int x = c; x != join; x = parent_[x]) flow_[x] += is_row(x) ? delta : -delta;
        }
        // The subtree below the leaving arc hangs from the entering arc from now on; its
        // potentials shift so that the entering arc's reduced cost becomes 0.
        if (out_on_row_side)
            rehang(r, c, out, join, delta, rc);
        else
            rehang(c, r, out, join, delta, -rc);
    }

    // Re-roots the subtree of `out` at `in` (in that subtree), hangs it below `to` by the arc
    // (in, to) carrying `flow`, and adds `shift` to its potentials. `join` is the apex.
    void rehang(int in, int to, int out, int join, double flow, double shift) {
        path_.clear();
        for (int x = in;; x = parent_[x]) {
            path_.push_back(x);
            if (x == out) break;
        }
        const int size = succ_[out];
        const int old_last = last_[out];
        const int before = rev_[out], after = thread_[old_last];
        for (int x = parent_[out]; x != join; x = parent_[x]) succ_[x] -= size;
        for (int x = to; x != join; x = parent_[x]) succ_[x] += size;

        // The new preorder of the subtree: x0's own subtree, then for each next x_t on the path
        // x_t with its children before x_{t-1}, then those after x_{t-1}'s subtree.
        segs_.clear();
        segs_.emplace_back(path_[0], last_[path_[0]]);
        for (std::size_t t = 1; t < path_.size(); ++t) {
            const int prev = path_[t - 1], x = path_[t];
            segs_.emplace_back(x, rev_[prev]);
            if (last_[prev] != last_[x]) segs_.emplace_back(thread_[last_[prev]], last_[x]);
        }
        for (std::size_t s = 1; s < segs_.size(); ++s) link(segs_[s - 1].second, segs_[s].first);
        const int new_last = segs_.back().second;

        // Unthread the old subtree, then thread the new one in right after `to`.
        link(before, after);
        for (int x = parent_[out]; x >= 0 && last_[x] == old_last; x = parent_[x]) last_[x] = before;
        link(new_last, thread_[to]);
        link(to, in);
        for (int x = to; x >= 0 && last_[x] == to; x = parent_[x]) last_[x] = new_last;

        // Reverse the path: x_t hangs below x_{t-1} by the arc (and flow) x_{t-1} had; its
        // subtree is the whole one less x_{t-1}'s old subtree.
        int new_parent = to, below = 0;
        double f = flow;
        for (const int x : path_) {
            const int old_succ = succ_[x];
            const double old_flow = flow_[x];
            parent_[x] = new_parent;
            flow_[x] = f;
            succ_[x] = size - below;
            last_[x] = new_last;
            new_parent = x;
            f = old_flow;
            below = old_succ;
        }
        int x = in;
        for (int k = 0; k < size; ++k, x = thread_[x]) pot_[x] += shift;
    }

    void link(int x, int y) {
        thread_[x] = y;
        rev_[y] = x;
    }

    const double* C_ = nullptr;
    std::size_t nr_ = 0, mc_ = 0;
    int N_ = 0;
    double tol_ = 0.0;
    std::size_t block_ = 0;
    std::size_t next_i_ = 0, next_j_ = 0;
    std::vector<int> parent_, thread_, rev_, succ_, last_;
    std::vector<double> flow_, pot_;
    std::vector<int> order_, pos_;  // the northwest tree's joining order and each node's place
    std::vector<int> path_;
    std::vector<std::pair<int, int>> segs_;
};

// Potentials of the rows and columns of zero mass (flags in row_pos, col_pos), given those of
// the others: the tightest that keep u_i + v_j <= C_ij.
inline void zero_mass_duals(const double* C, std::size_t n, std::size_t m,
                            const std::vector<char>& row_pos, const std::vector<char>& col_pos,
                            bool any_row, double* u, double* v) {
    for (std::size_t j = 0; j < m; ++j) {
        if (col_pos[j]) continue;
        double low = any_row ? HUGE_VAL : 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (row_pos[i]) low = std::min(low, C[i * m + j] - u[i]);
        v[j] = low;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (row_pos[i]) continue;
        double low = HUGE_VAL;
        for (std::size_t j = 0; j < m; ++j) low = std::min(low, C[i * m + j] - v[j]);
        u[i] = low;
    }
}

}  // namespace detail

// Memory of transport_solve kept from one call to the next (one per thread: a solve writes it).
struct Workspace {
    std::vector<std::size_t> rows, cols;  // the rows and columns of positive mass
    std::vector<double> ar, br;           // their masses
    std::vector<double> compact;          // their costs, when some row or column is left out
    std::vector<char> row_pos, col_pos;   // which rows and columns have positive mass
    detail::Simplex simplex;

    // A compacted cost matrix larger than this is released after the solve, not kept.
    static constexpr std::size_t kKeptCosts = std::size_t{1} << 16;
};

// The minimum-cost plan moving a (n) onto b (m) at costs C (n x m, row-major) into plan (n*m
// values), with the duals u (n) and v (m); the header above gives the method and conventions.
// All scratch memory comes from ws. A fault leaves the outputs unspecified.
inline Status transport_solve(const double* C, const double* a, const double* b, std::size_t n,
                              std::size_t m, double* plan, double* u, double* v, Workspace& ws) {
    double cmax = 0.0, sa = 0.0, sb = 0.0;
    const Status status = detail::check_inputs(C, a, b, n, m, cmax, sa, sb);
    if (status.fault != Fault::none) return status;
    std::fill(plan, plan + n * m, 0.0);
    std::fill(u, u + n, 0.0);
    std::fill(v, v + m, 0.0);
    if (n == 0 || m == 0) return status;

    const double scale = sb > 0.0 ? sa / sb : 1.0;
    ws.rows.clear();
    ws.cols.clear();
    ws.ar.clear();
    ws.br.clear();
    ws.row_pos.assign(n, 0);
    ws.col_pos.assign(m, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] > 0.0) {
            ws.rows.push_back(i);
            ws.ar.push_back(a[i]);
            ws.row_pos[i] = 1;
        }
    for (std::size_t j = 0; j < m; ++j)
        if (b[j] * scale > 0.0) {
            ws.cols.push_back(j);
            ws.br.push_back(b[j] * scale);
            ws.col_pos[j] = 1;
        }
    const std::size_t nr = ws.rows.size(), mc = ws.cols.size();
    if (nr > 0 && mc > 0) {
        const double* Cr = C;
        if (nr < n || mc < m) {
            ws.compact.resize(nr * mc);
            for (std::size_t r = 0; r < nr; ++r)
                for (std::size_t c = 0; c < mc; ++c)
                    ws.compact[r * mc + c] = C[ws.rows[r] * m + ws.cols[c]];
            Cr = ws.compact.data();
        }
        detail::Simplex& simplex = ws.simplex;
        simplex.reset(Cr, nr, mc, 1e-13 * cmax);
        simplex.solve(ws.ar.data(), ws.br.data());
        simplex.write_plan(plan, m, ws.rows.data(), ws.cols.data());
        for (std::size_t r = 0; r < nr; ++r) u[ws.rows[r]] = simplex.row_potential(r);
        for (std::size_t c = 0; c < mc; ++c) v[ws.cols[c]] = simplex.column_potential(c);
        if (ws.compact.capacity() > Workspace::kKeptCosts) std::vector<double>().swap(ws.compact);
    }
    detail::zero_mass_duals(C, n, m, ws.row_pos, ws.col_pos, nr > 0, u, v);
    const double shift = v[0];
    for (std::size_t i = 0; i < n; ++i) u[i] += shift;
    for (std::size_t j = 0; j < m; ++j) v[j] -= shift;
    return status;
}

// transport_solve with scratch memory of its own, for a single problem.
inline Status transport_solve(const double* C, const double* a, const double* b, std::size_t n,
                              std::size_t m, double* plan, double* u, double* v) {
    Workspace ws;
    return transport_solve(C, a, b, n, m, plan, u, v, ws);
}

}  // namespace morvo::transport
