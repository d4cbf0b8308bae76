"""Running a PyTorch peer script. torch is no dependency of the package: a peer runs by subprocess
in .venv-torch (CPython 3.11 and torch, made by `make torch-peer`), on arrays handed over in an
.npz, times itself in its own process and writes its results to another .npz.
"""
import subprocess
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
TORCH_PYTHON = HERE.parent / ".venv-torch" / "bin" / "python"


def run(script, write_case, *args):
    """The results (a dict of arrays) of bench/`script` CASE OUT *args in .venv-torch, on the case
    that write_case(CASE) saves; or why there are none (a string)."""
    if not TORCH_PYTHON.exists():
        return "skipped: no .venv-torch (make torch-peer makes it with CPython 3.11 and torch)"
    with tempfile.TemporaryDirectory() as tmp:
        case, out = Path(tmp) / "case.npz", Path(tmp) / "out.npz"
        write_case(case)
        done = subprocess.run([str(TORCH_PYTHON), str(HERE / script), str(case), str(out),
                               *map(str, args)], capture_output=True, text=True)
        if done.returncode != 0:
            lines = done.stderr.strip().splitlines() or ["no output"]
            return f"skipped: {script} failed ({lines[-1]})"
        with np.load(out) as result:
            return {k: result[k][()] for k in result.files}
