"""How far apart two paths' results are: the figure the benchmarks' cross-checks report."""
import numpy as np

# How close a gradient peer's results must be to ours (relative) before its ratio is shown.
VALUE_TOL, GRAD_TOL = 1e-12, 1e-10


def rel_diff(ours, theirs):
    """Largest relative difference of `ours` from `theirs`, element by element."""
    ours, theirs = np.asarray(ours, dtype=np.float64), np.asarray(theirs, dtype=np.float64)
    return float(np.max(np.abs(ours - theirs) / np.maximum(np.abs(theirs), 1e-300), initial=0.0))


def bundle_rel_diff(ours, theirs):
    """Largest relative difference over the gradient arrays both GradBundles hold."""
    return max((rel_diff(mine[key], other[key])
                for mine, other in ((ours.sum_grads, theirs.sum_grads),
                                    (ours.cat_grads, theirs.cat_grads))
                for key in mine.keys() & other.keys()), default=0.0)


def paths_agreement(ours, theirs):
    """How far one path's result is from another's: a value, or (value, GradBundle)."""
    if not isinstance(ours, tuple):
        return f"values differ by {rel_diff(ours, theirs):.1e} (rel)"
    return (f"values differ by {rel_diff(ours[0], theirs[0]):.1e} (rel), gradients by at most "
            f"{bundle_rel_diff(ours[1], theirs[1]):.1e}")
