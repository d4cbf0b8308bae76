"""Every Python snippet of the README runs as written, in order, in one namespace (as a reader
pastes them into one session)."""
import re
from pathlib import Path

README = Path(__file__).resolve().parents[1] / "README.md"


def test_readme_snippets_run():
    snippets = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    assert snippets
    namespace = {}
    for code in snippets:
        exec(compile(code, str(README), "exec"), namespace)
