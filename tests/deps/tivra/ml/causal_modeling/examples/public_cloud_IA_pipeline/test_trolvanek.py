"""Sequence model and its self-check, each in a child interpreter.

Importing the model imports tflearn, which changes TensorFlow for the whole process (version-1
behaviour), so the model's checks (``model_checks.py``) and the self-check run in child interpreters.
"""

import pathlib
import sys

from .conftest import PKG, run

_HERE = pathlib.Path(__file__).resolve().parent


def test_model_checks_in_child_interpreter():
    proc = run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(_HERE / "model_checks.py")],
               cwd=str(_HERE.parents[5]))
    assert proc.returncode == 0, proc.stdout[-6000:]


def test_self_check_passes(tmp_path):
    # The child records the random names it draws, so that the check of the folders it removes
    # looks at its own folders only (other processes on the machine may make folders of such
    # names under /tmp at the same time).
    script = ("import atexit, sys, uuid\n"
              "drawn, draw = [], uuid.uuid4\n"
              "uuid.uuid4 = lambda: drawn.append(draw()) or drawn[-1]\n"
              "atexit.register(lambda: print('drawn:', *drawn))\n"
              "import unittest, {pkg}.wendurok as w\n"
              "unittest.main(module=w, argv=['wendurok'], exit=True)\n").format(pkg=PKG)
    proc = run([sys.executable, "-c", script], cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert "Ran 3 tests" in proc.stderr and "OK" in proc.stderr
    drawn = [line.split()[1:] for line in proc.stdout.splitlines() if line.startswith("drawn:")]
    assert len(drawn) == 1 and len(drawn[0]) >= 2, proc.stdout[-2000:]
    # The training checks remove their checkpoint folders.
    assert not [name for name in drawn[0] if (pathlib.Path("/tmp") / name).exists()]
