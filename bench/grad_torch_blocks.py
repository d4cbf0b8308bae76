"""The mean log-likelihood and its gradient with PyTorch's autograd on a program of blocks.

    python grad_torch_blocks.py CASE.npz OUT.npz REPEATS ROWS...

Runs in .venv-torch (see torch_venv.py). CASE is a program of bench/blocks.py with its data; the
forward pass is what a torch user writes for these structures (as einsum networks do), one tensor
op per block on float64 (K, rows) log values: leaves gather their log-probabilities, products
add log values (broadcast for a region's K x K products), sums take log(W @ exp(C - max)) + max
with the children's maximum per row shifted out (and kept out of the graph). Weights and
probabilities are leaf tensors in linear space, so backward() gives the gradient with respect to
them. On one thread; for each count in ROWS, on the data's first rows, OUT gets the value, the
gradient of every parameter block and the median seconds of one call.
"""
import functools
import sys

import numpy as np
import torch

from blocks import load
from timing import alternating_medians


def mean_log_likelihood(ops, params, data):
    values = []
    for i, op in enumerate(ops):
        kind, inputs = op["op"], [values[j] for j in op.get("in", [])]
        if kind == "leaves":
            k, v, s = params[i].shape
            columns = (data[:, op["vars"]] + torch.arange(v) * s).reshape(-1)
            log_p = torch.log(params[i]).reshape(k, v * s)
            values.append(torch.index_select(log_p, 1, columns).reshape(k, -1, v).sum(dim=2))
        elif kind == "outer":
            values.append((inputs[0][:, None] + inputs[1][None]).reshape(-1, data.shape[0]))
        elif kind == "hadamard":
            values.append(functools.reduce(torch.add, inputs))
        elif kind == "concat":
            values.append(torch.cat(inputs))
        else:
            top = inputs[0].detach().amax(dim=0)
            values.append(torch.log(params[i] @ torch.exp(inputs[0] - top)) + top)
    return values[-1].mean()


def main(case_path, out_path, repeats, row_counts):
    torch.set_num_threads(1)
    ops, arrays, data = load(case_path)
    params = {i: torch.tensor(p, dtype=torch.float64, requires_grad=True) for i, p in arrays.items()}
    data = torch.from_numpy(data.astype(np.int64))
    out = dict(version=torch.__version__)
    for n in row_counts:
        rows = data[:n]

        def step():
            for p in params.values():
                p.grad = None
            value = mean_log_likelihood(ops, params, rows)
            value.backward()
            return value

        out[f"seconds_{n}"] = alternating_medians([step], repeats)[0]
        out[f"value_{n}"] = step().item()
        out.update({f"grad{i}_{n}": p.grad.numpy() for i, p in params.items()})
    np.savez(out_path, **out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), [int(n) for n in sys.argv[4:]])
