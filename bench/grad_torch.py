"""The mean log-likelihood and its gradient with PyTorch's autograd: the benchmark's torch peer.

    python grad_torch.py CASE.npz OUT.npz REPEATS

Runs in a venv of its own (.venv-torch, made by `make bench`), as torch is no dependency of the
package. CASE holds a CompiledCircuit's flat arrays (kind, child_ptr, children, weights, probs,
var, prob_ptr, root) and the data; the forward pass is what a torch user would write, node-major
like bench/grad_numpy.py: for each node in topological order its log values for all rows (leaves
gather log p, products add their children, sums take the log-sum-exp of log w + child), from the
linear weights and probabilities as leaf tensors, so that backward() gives the gradient with
respect to them. OUT gets the value, the gradients (per edge, per leaf probability) and the
median seconds of one call with one thread and with torch's default thread count.
"""
import functools
import sys

import numpy as np
import torch

from timing import alternating_medians


def structure(case):
    """The circuit as Python lists: one (kind, children or leaf offset, edge slice, var) per node."""
    kind, cp, ch = case["kind"].tolist(), case["child_ptr"].tolist(), case["children"].tolist()
    var, pp = case["var"].tolist(), case["prob_ptr"].tolist()
    return [(kind[j], ch[cp[j]:cp[j + 1]], slice(cp[j], cp[j + 1]), var[j], pp[j])
            for j in range(len(kind))]


def mean_log_likelihood(nodes, root, w, p, data):
    log_w, log_p = torch.log(w), torch.log(p)
    values = []
    for kind, kids, edges, var, offset in nodes:
        if kind == 2:
            values.append(log_p[offset + data[:, var]])
        elif kind == 1:
            values.append(functools.reduce(torch.add, (values[c] for c in kids)))
        else:
            terms = torch.stack([values[c] for c in kids]) + log_w[edges, None]
            values.append(torch.logsumexp(terms, dim=0))
    return values[root].mean()


def main(case_path, out_path, repeats):
    case = np.load(case_path)
    nodes, root = structure(case), int(case["root"])
    data = torch.from_numpy(case["data"].astype(np.int64))
    w = torch.tensor(case["weights"], dtype=torch.float64, requires_grad=True)
    p = torch.tensor(case["probs"], dtype=torch.float64, requires_grad=True)

    def step():
        w.grad = p.grad = None
        value = mean_log_likelihood(nodes, root, w, p, data)
        value.backward()
        return value

    default_threads = torch.get_num_threads()
    seconds = {}
    for threads in (1, default_threads):
        torch.set_num_threads(threads)
        step()  # warm-up
        seconds[threads] = alternating_medians([step], repeats, number=1)[0]
    value = step()
    np.savez(out_path, value=value.item(), edge_grad=w.grad.numpy(), leaf_grad=p.grad.numpy(),
             seconds_one=seconds[1], seconds_default=seconds[default_threads],
             default_threads=default_threads, version=torch.__version__)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
