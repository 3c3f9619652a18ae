"""Sequence model and its self-check, each in a child interpreter.

Importing the model imports tflearn, which changes TensorFlow for the whole process (version-1
behaviour), so the model's checks (``model_checks.py``) and the self-check run in child interpreters.
"""

import pathlib
import re
import sys

from .conftest import PKG, run

_HERE = pathlib.Path(__file__).resolve().parent


def test_model_checks_in_child_interpreter():
    proc = run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(_HERE / "model_checks.py")],
               cwd=str(_HERE.parents[5]))
    assert proc.returncode == 0, proc.stdout[-6000:]


def test_self_check_passes(tmp_path):
    script = ("import unittest, {pkg}.wendurok as w\n"
              "unittest.main(module=w, argv=['wendurok'], exit=True)\n").format(pkg=PKG)
    uuid_dirs = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")

    def checkpoint_dirs():
        # Folders named like the self-check's that hold its checkpoints (other processes may make
        # folders with such names too).
        found = set()
        for p in pathlib.Path("/tmp").iterdir():
            try:
                if uuid_dirs.match(p.name) and any(c.name.startswith("checkpoints") for c in p.iterdir()):
                    found.add(p.name)
            except OSError:
                pass
        return found

    before = checkpoint_dirs()
    proc = run([sys.executable, "-c", script], cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert "Ran 3 tests" in proc.stderr and "OK" in proc.stderr
    # The training checks remove their checkpoint folders.
    assert checkpoint_dirs() <= before
