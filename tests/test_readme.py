"""The README's quick-start examples run as pasted, against the installed package, each in its own
interpreter started in an empty folder."""

import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)


def test_readme_starts_with_the_two_commands():
    head = README.read_text().split("```")[1]
    assert [line.split()[:2] for line in head.strip().splitlines()] == [["./dev.sh", "run"], ["./dev.sh", "test"]]
    assert len(BLOCKS) >= 3


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs(code, tmp_path):
    assert len(code.splitlines()) <= 15, "a quick-start example stays short"
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip(), "every example prints its result"
