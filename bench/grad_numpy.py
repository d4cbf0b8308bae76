"""The mean log-likelihood and its gradient in plain NumPy, vectorised over rows.

What a user without the native path would write: one forward pass over the nodes in topological
order, each node's log values for all rows at once, then one reverse pass pushing adjoints down,
with the same guards at log zero as the native sweep.
"""
import numpy as np

LOG_ZERO = -1e300


def flatten(root):
    """Flat arrays of the circuit at `root`, children before parents (as the compiled form)."""
    order, index, stack = [], {}, [(root, False)]
    while stack:
        node, expanded = stack.pop()
        if id(node) in index:
            continue
        if expanded or node.kind == 2:
            index[id(node)] = len(order)
            order.append(node)
            continue
        stack.append((node, True))
        stack.extend((c, False) for c in reversed(node.children) if id(c) not in index)
    kind, child_ptr, children, log_weights = [], [0], [], []
    var, is_cat, prob_ptr, probs = [], [], [0], []
    for node in order:
        kind.append(node.kind)
        if node.kind == 2:
            var.append(node.var)
            is_cat.append(type(node).__name__ in ("CategoricalInputNode", "BernoulliInputNode"))
            probs.extend(node.probs)
        else:
            var.append(-1)
            is_cat.append(False)
            children.extend(index[id(c)] for c in node.children)
            if node.kind == 0:
                with np.errstate(divide="ignore"):
                    lw = np.log(np.asarray(node.weights, dtype=np.float64))
                log_weights.extend(np.where(np.asarray(node.weights) > 0, lw, LOG_ZERO))
            else:
                log_weights.extend([0.0] * len(node.children))
        child_ptr.append(len(children))
        prob_ptr.append(len(probs))
    as_int = lambda xs: np.asarray(xs, dtype=np.int64)
    return dict(kind=as_int(kind), child_ptr=as_int(child_ptr), children=as_int(children),
                log_weights=np.asarray(log_weights, dtype=np.float64), var=as_int(var),
                is_cat=np.asarray(is_cat, dtype=bool), prob_ptr=as_int(prob_ptr),
                probs=np.asarray(probs, dtype=np.float64),
                node_id=as_int([n.id for n in order]), root=len(order) - 1)


def _safe_log(x):
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(x > 0, np.log(np.where(x > 0, x, 1.0)), LOG_ZERO)


def forward(f, data):
    """Log value of every node for every row, node-major (N, n)."""
    kind, cp, ch, lw = f["kind"], f["child_ptr"], f["children"], f["log_weights"]
    nv = np.empty((len(kind), data.shape[0]))
    for j in range(len(kind)):
        kids = ch[cp[j]:cp[j + 1]]
        if kind[j] == 2:
            nv[j] = _safe_log(f["probs"][f["prob_ptr"][j] + data[:, f["var"][j]]])
        elif kind[j] == 1:
            nv[j] = nv[kids].sum(axis=0)
        else:
            terms = nv[kids] + lw[cp[j]:cp[j + 1], None]
            m = terms.max(axis=0)
            live = terms > LOG_ZERO
            with np.errstate(invalid="ignore", over="ignore"):
                s = np.where(live, np.exp(terms - m), 0.0).sum(axis=0)
                nv[j] = np.where((s > 0) & (m > LOG_ZERO), m + np.log(np.where(s > 0, s, 1.0)),
                                 LOG_ZERO)
    return nv


def _scatter_add(adj, kids, values):
    if len(set(kids.tolist())) == len(kids):
        adj[kids] += values
    else:  # a child listed twice
        np.add.at(adj, kids, values)


def mean_log_likelihood_and_grad(f, data):
    """(mean log-likelihood, gradient per edge, gradient per leaf probability)."""
    kind, cp, ch, lw = f["kind"], f["child_ptr"], f["children"], f["log_weights"]
    n = data.shape[0]
    nv = forward(f, data)
    root_values = nv[f["root"]]
    adj = np.zeros_like(nv)
    adj[f["root"]] = np.where(root_values > LOG_ZERO, 1.0 / n, 0.0)
    edge_grad = np.zeros(len(ch))
    leaf_grad = np.zeros(len(f["probs"]))
    for j in range(len(kind) - 1, -1, -1):
        a = adj[j]
        if not a.any():
            continue
        edges = slice(cp[j], cp[j + 1])
        kids = ch[edges]
        if kind[j] == 1:
            _scatter_add(adj, kids, a)
        elif kind[j] == 2 and f["is_cat"][j]:
            states = data[:, f["var"][j]]
            lo, hi = f["prob_ptr"][j], f["prob_ptr"][j + 1]
            p = f["probs"][lo + states]
            g = np.where(p > 0, a / np.where(p > 0, p, 1.0), 0.0)
            leaf_grad[lo:hi] += np.bincount(states, weights=g, minlength=hi - lo)
        elif kind[j] == 0:
            lv, lc, lwe = nv[j], nv[kids], lw[edges, None]
            live = (lc > LOG_ZERO) & (lv != LOG_ZERO) & (a != 0)
            with np.errstate(over="ignore", invalid="ignore"):
                edge_grad[edges] += np.where(live, np.exp(lc - lv) * a, 0.0).sum(axis=1)
                _scatter_add(adj, kids, np.where(live & (lwe > LOG_ZERO),
                                                 np.exp(lc + lwe - lv) * a, 0.0))
    return root_values.sum() / n, edge_grad, leaf_grad


# ---- mixtures of fully factorised products --------------------------------------------------

def mixture_mean_log_likelihood_and_grad(weights, probs, data):
    """The same quantity for a root sum over k products of v categorical leaves, the way a user
    would write it for that shape: `weights` (k,), `probs` (k, v, s) with product i's leaf over
    variable j at probs[i, j], `data` (n, v). Per product the leaves' log-probabilities gathered
    by the data are summed, the root is their log-sum-exp, and the posteriors of the products
    give the weight gradients (mean of c_i / S) and the leaf gradients (per state, the mean
    posterior over the rows in that state, over p). Returns (mean log-likelihood, weight
    gradients (k,), leaf gradients (k, v, s)); every weight and probability positive."""
    n, (k, v, s) = data.shape[0], probs.shape
    log_p = np.log(probs)
    products = np.zeros((k, n))
    for j in range(v):
        products += log_p[:, j, :][:, data[:, j]]
    terms = products + np.log(weights)[:, None]
    top = terms.max(axis=0)
    root = top + np.log(np.exp(terms - top).sum(axis=0))
    ratio = np.exp(products - root)  # c_i / S per row: the posterior over w_i
    weight_grad = ratio.sum(axis=1) / n
    posterior = ratio * weights[:, None]
    leaf_grad = np.empty((k, v, s))
    states = np.arange(s)
    for j in range(v):
        leaf_grad[:, j, :] = posterior @ (data[:, j, None] == states)
    return root.mean(), weight_grad, leaf_grad / (n * probs)


# ---- programs of blocks (bench/blocks.py) ----------------------------------------------------

def blocks_mean_log_likelihood_and_grad(program, data):
    """The same quantity for a program of blocks, one array op per block, the way a user would
    write it for a region graph, a latent tree or a mixture: leaves gather their log-probabilities,
    products add log values (outer or element-wise), sums take the exp-matmul-log with the
    children's maximum per row shifted out. The reverse pass pushes each block's adjoints (K, n)
    down. Returns (mean log-likelihood, gradients by block index: (K_out, K_in) per sum block,
    (K, v, s) per leaves block); every weight and probability positive."""
    ops, params, n = program.ops, program.params, data.shape[0]
    values, saved = [], {}
    for i, op in enumerate(ops):
        kind, inputs = op["op"], [values[j] for j in op.get("in", [])]
        if kind == "leaves":
            k, v, s = params[i].shape
            columns = data[:, op["vars"]] + np.arange(v) * s  # in probs flattened to (k, v * s)
            log_p = np.log(params[i]).reshape(k, v * s)
            values.append(np.take(log_p, columns, axis=1).sum(axis=2))
        elif kind == "outer":
            values.append((inputs[0][:, None] + inputs[1][None]).reshape(-1, n))
        elif kind == "hadamard":
            values.append(np.sum(inputs, axis=0))
        elif kind == "concat":
            values.append(np.concatenate(inputs))
        else:
            top = inputs[0].max(axis=0)
            shifted = np.exp(inputs[0] - top)
            total = params[i] @ shifted
            saved[i] = shifted, total
            values.append(np.log(total) + top)

    adj, grads = {len(ops) - 1: np.full((1, n), 1.0 / n)}, {}

    def push(j, a):
        adj[j] = adj[j] + a if j in adj else a

    for i in range(len(ops) - 1, -1, -1):
        op, a = ops[i], adj.pop(i)
        kind, inputs = op["op"], op.get("in", [])
        if kind == "leaves":
            k, v, s = params[i].shape
            states, rows = data[:, op["vars"]], np.arange(k)[:, None] * s
            grad = np.empty((k, v, s))
            for j in range(v):
                grad[:, j] = np.bincount((rows + states[:, j]).ravel(), weights=a.ravel(),
                                         minlength=k * s).reshape(k, s)
            grads[i] = grad / params[i]
        elif kind == "outer":
            a = a.reshape(len(values[inputs[0]]), len(values[inputs[1]]), n)
            push(inputs[0], a.sum(axis=1))
            push(inputs[1], a.sum(axis=0))
        elif kind == "hadamard":
            for j in inputs:
                push(j, a)
        elif kind == "concat":
            bounds = np.cumsum([len(values[j]) for j in inputs])[:-1]
            for j, part in zip(inputs, np.split(a, bounds)):
                push(j, part)
        else:
            shifted, total = saved[i]
            q = a / total
            grads[i] = q @ shifted.T
            push(inputs[0], shifted * (params[i].T @ q))
    return values[-1][0].mean(), grads
