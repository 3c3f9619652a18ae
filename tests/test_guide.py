"""The worked examples of docs/GUIDE.md run as pasted, against the installed package, each in its own
interpreter started in an empty folder (which sees the repository's `examples/` folder, for the
example that runs the alert application from the repository root)."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
GUIDE = (ROOT / "docs" / "GUIDE.md").read_text()
JOBS = "abcdefgh"


def _examples():
    """(job letter, code) of every python block, the letter taken from the section it stands in."""
    found = []
    for section in re.split(r"^## ", GUIDE, flags=re.M)[1:]:
        job = re.match(r"\((\w)\)", section)
        for code in re.findall(r"^```python\n(.*?)^```", section, flags=re.S | re.M):
            found.append((job.group(1) if job else "?", code))
    return found


EXAMPLES = _examples()


def test_every_job_has_one_example():
    assert [job for job, _ in EXAMPLES] == list(JOBS)


@pytest.mark.parametrize("job,code", EXAMPLES, ids=[job for job, _ in EXAMPLES])
def test_guide_example_runs(job, code, tmp_path):
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    # The limit only catches a hang: the alert application trains and searches for minutes on a loaded machine.
    timeout = 1800 if job == "h" else 600
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=timeout)
    assert run.returncode == 0, run.stderr[-3000:]
    out = run.stdout
    assert out.strip(), "every example prints its result"
    assert "Traceback" not in out and "not in the same dimension" not in out + run.stderr
    checks = {
        "a": ["hw:", "bats:", "autoforecaster:", "95 % interval"],
        "b": ["sales", "visits", "MAE", "SMAPE"],
        "c": ["after the linear imputer: 0 missing", "best:"],
        "d": ["time_tick", "key"],
        "e": ["batch: [(3, 30.0)"],
        "f": ["top discord starts at 120", "cluster"],
        "g": ["operator forecast", "scikit-learn forecast", "ValidationError"],
        "h": ["=== runner", "incident "],
    }
    for text in checks[job]:
        assert text in out, (text, out[-2000:])
    if job == "b":  # the holdout forecasts and the accuracy report fit together: a good R2 per target
        r2 = [float(v) for v in re.findall(r"R2\s+(\S+)", out)]
        assert len(r2) == 2 and min(r2) > 0.8, out

