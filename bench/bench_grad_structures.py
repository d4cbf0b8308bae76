"""The gradient of the mean log-likelihood on the structures users build, against layer-wise peers.

ours: morvo.grad.compiled_mean_log_likelihood_and_grad on the CompiledCircuit of a region graph,
a latent tree or a many-state mixture (bench/structures.py). The peers compute the same from the
circuit read back as a program of blocks (bench/blocks.py), one array op per region, variable or
mixture rather than per node, with the weights and probabilities in linear space:
- PyTorch's autograd, float64, on one thread (bench/grad_torch_blocks.py, run by subprocess in
  .venv-torch: bench/torch_venv.py), timed in its own process;
- NumPy with a hand-written reverse pass (grad_numpy.blocks_mean_log_likelihood_and_grad), timed
  on the default BLAS threads and on one (bench/blas.py): on a loaded machine the default
  threads' matrix products can take many times longer than one thread's, so its figure is the
  better of the two (the notes give both).
A peer's ratio (ours / peer time) is given only where its value agrees with ours to 1e-12 and its
gradients to 1e-10 (relative). ours and NumPy run alternately, REPEATS times each after a warm-up;
figures are median milliseconds of one call. The one-row rows time a call on the data's first
row (its fixed cost) against a budget of ONE_ROW_BUDGET ms; their notes give the peers' one-row
calls and the object graph's (mean_log_likelihood_and_grad, checked against ours).

    python bench/run.py grad_structures      # the rows into bench/results.md
    python bench/bench_grad_structures.py    # the table only
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import blas  # noqa: E402
import blocks  # noqa: E402
import grad_numpy  # noqa: E402
import torch_venv  # noqa: E402
from agreement import GRAD_TOL, VALUE_TOL, bundle_rel_diff, rel_diff  # noqa: E402
from run import TARGETS  # noqa: E402
from structures import latent_tree, many_state_mixture, region_graph, sample_rows  # noqa: E402
from table import print_cells, verdict  # noqa: E402
from timing import alternating_medians  # noqa: E402

from morvo._graph import CompiledCircuit  # noqa: E402
from morvo.grad import (compiled_mean_log_likelihood_and_grad,  # noqa: E402
                        mean_log_likelihood_and_grad)

REPEATS = 5
ONE_ROW_BUDGET = 1.0  # ms
DATA_SEED = 1

# (what, circuit, variables, states per variable, row counts)
STRUCTURES = [
    ("region graph: 64 binary vars, depth 3, 16 sums a region, 2 repetitions",
     lambda: region_graph(64, 3, 16, 2), 64, 2, [1_000, 5_000]),
    ("region graph: 64 binary vars, depth 5, 8 sums a region, 4 repetitions",
     lambda: region_graph(64, 5, 8, 4), 64, 2, [1_000]),
    ("region graph: 64 binary vars, depth 4, 4 sums a region, 8 repetitions",
     lambda: region_graph(64, 4, 4, 8), 64, 2, [1_000, 5_000]),
    ("latent tree: 100 binary vars, 16 latent states",
     lambda: latent_tree(100, 16), 100, 2, [1_000]),
    ("latent tree: 400 binary vars, 8 latent states",
     lambda: latent_tree(400, 8), 400, 2, [1_000, 5_000]),
    ("mixture: 32 products of 64 vars, 256 states",
     lambda: many_state_mixture(32, 64), 64, 256, [1_000, 5_000]),
    ("mixture: 16 products of 196 vars, 256 states",
     lambda: many_state_mixture(16, 196), 196, 256, [1_000, 5_000]),
]

TORCH = "grad.compiled_mean_log_likelihood_and_grad vs PyTorch layers, 1 thread"
NUMPY = "grad.compiled_mean_log_likelihood_and_grad vs NumPy layers"
ONE_ROW = "grad.compiled_mean_log_likelihood_and_grad, one row"
UNIT = f"ms, median of {REPEATS}"


def program_rel_diff(bundle, program, grads):
    """Largest relative difference between the compiled gradients and a peer's, by block."""
    worst = 0.0
    for i, ids in program.ids.items():
        ours = bundle.sum_grads if program.ops[i]["op"] == "sum" else bundle.cat_grads
        for at in np.ndindex(ids.shape):
            worst = max(worst, rel_diff(ours[int(ids[at])], grads[i][at]))
    return worst


def agreement(ours, program, value, grads):
    """(whether a peer's value and gradients agree with `ours`, the notes saying how far)."""
    v_diff, g_diff = rel_diff(ours[0], value), program_rel_diff(ours[1], program, grads)
    agrees = v_diff <= VALUE_TOL and g_diff <= GRAD_TOL
    return agrees, (f"values differ by {v_diff:.1e} (rel), gradients by at most {g_diff:.1e}"
                    + ("" if agrees else "; results disagree: no ratio"))


def torch_case(torch, program, ours, n):
    """(ms, whether it agrees, notes) of the torch peer on n rows; ms None where it was skipped."""
    if isinstance(torch, str):
        return None, False, torch
    grads = {i: torch[f"grad{i}_{n}"] for i in program.params}
    agrees, notes = agreement(ours, program, torch[f"value_{n}"], grads)
    return torch[f"seconds_{n}"] * 1e3, agrees, f"torch {torch['version']}; " + notes


def compared(g, program, data, torch):
    """ours, NumPy (default and one BLAS thread) and the torch peer on `data`."""
    def numpy_run():
        return grad_numpy.blocks_mean_log_likelihood_and_grad(program, data)

    ours = compiled_mean_log_likelihood_and_grad(g, data)
    numpy_agrees, numpy_notes = agreement(ours, program, *numpy_run())
    fns = [lambda: compiled_mean_log_likelihood_and_grad(g, data), numpy_run]
    single = blas.on_threads(1, numpy_run)
    times = [t * 1e3 for t in alternating_medians(fns + ([single] if single else []), REPEATS)]
    torch_ms, torch_agrees, torch_notes = torch_case(torch, program, ours, len(data))
    return dict(rows=len(data), ours=times[0], numpy_default=times[1],
                numpy_one=times[2] if single else None, numpy=min(times[1:]),
                numpy_agrees=numpy_agrees, numpy_notes=numpy_notes, torch=torch_ms,
                torch_agrees=torch_agrees, torch_notes=torch_notes)


def one_row(root, g, program, data, torch):
    """The one-row call of ours, NumPy, the torch peer and the object graph."""
    row = data[:1]
    ours = compiled_mean_log_likelihood_and_grad(g, row)
    objects = mean_log_likelihood_and_grad(root, row)
    t_ours, t_numpy, t_objects = (t * 1e3 for t in alternating_medians(
        [lambda: compiled_mean_log_likelihood_and_grad(g, row),
         lambda: grad_numpy.blocks_mean_log_likelihood_and_grad(program, row),
         lambda: mean_log_likelihood_and_grad(root, row)], REPEATS))
    torch_ms = torch_case(torch, program, ours, 1)[0]
    torch_text = "-" if torch_ms is None else f"{torch_ms:.2f}"
    notes = (f"one call, ms: torch {torch_text}, NumPy {t_numpy:.2f}, object graph "
             f"{t_objects:.2f} (its values differ by {rel_diff(ours[0], objects[0]):.1e} (rel), "
             f"gradients by at most {bundle_rel_diff(ours[1], objects[1]):.1e})")
    return t_ours, notes


def ratio(ours, peer, agrees):
    return ours / peer if peer and agrees else None


def structure_rows(what, build, n_vars, n_states, counts):
    """The rows of one structure, and the lines of the module's own table."""
    root = build()
    g, program = CompiledCircuit(root), blocks.layered(root)
    shape = f"{what} ({g.n_nodes} nodes, {len(g.children)} edges)"
    data = sample_rows(max(counts), n_vars, n_states, seed=DATA_SEED)
    torch = torch_venv.run("grad_torch_blocks.py", lambda case: blocks.save(case, program, data),
                           REPEATS, 1, *counts)
    cases = [compared(g, program, data[:n], torch) for n in counts]
    t_one, one_notes = one_row(root, g, program, data, torch)
    threads = blas.threads()
    rows, lines = [], []
    for c in cases:
        case = f"{shape}, {c['rows']} rows"
        torch_ratio = ratio(c["ours"], c["torch"], c["torch_agrees"])
        numpy_ratio = ratio(c["ours"], c["numpy"], c["numpy_agrees"])
        single = "" if c["numpy_one"] is None else f", on 1 thread {c['numpy_one']:.1f} ms"
        rows += [
            dict(benchmark=TORCH, case=case, ours=c["ours"], peer=c["torch"], ratio=torch_ratio,
                 unit=UNIT, notes="ratio = ours / torch time; 1 thread; " + c["torch_notes"]),
            dict(benchmark=NUMPY, case=case, ours=c["ours"], peer=c["numpy"], ratio=numpy_ratio,
                 unit=UNIT, notes=f"ratio = ours / NumPy's better time: on {threads} BLAS threads "
                                  f"{c['numpy_default']:.1f} ms{single}; " + c["numpy_notes"]),
        ]
        lines.append([shape, str(c["rows"]), f"{c['ours']:.1f}", figure(c["torch"], 1),
                      figure(torch_ratio, 3), f"{c['numpy_default']:.1f}", figure(c["numpy_one"], 1),
                      figure(numpy_ratio, 3), f"{t_one:.2f}"])
    rows.append(dict(benchmark=ONE_ROW, case=f"{shape}, 1 row", ours=t_one, unit=UNIT,
                     target=verdict(t_one, "<=", ONE_ROW_BUDGET), notes=one_notes))
    return rows, lines


def figure(value, places):
    return "-" if value is None else f"{value:.{places}f}"


def main():
    rows, lines = [], []
    for structure in STRUCTURES:
        more_rows, more_lines = structure_rows(*structure)
        rows += more_rows
        lines += more_lines
        print(f"{structure[0]}: done", flush=True)
    print_cells(["structure", "rows", "ours ms", "torch 1t ms", "ours/torch", "NumPy ms",
                 "NumPy 1t ms", "ours/NumPy", "1-row ms"], lines, right=range(1, 9))
    goals = ", ".join(f"ours/{peer} {' '.join(map(str, TARGETS[name]))}"
                      for peer, name in (("torch", TORCH), ("NumPy", NUMPY)))
    print(f"targets: {goals}, one row <= {ONE_ROW_BUDGET:g} ms")
    return rows


if __name__ == "__main__":
    main()
