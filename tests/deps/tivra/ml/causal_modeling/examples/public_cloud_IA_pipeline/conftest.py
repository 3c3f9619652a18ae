"""Shared fixtures of the incident-alert example: the synthetic alert sets and tool runs."""

import contextlib
import importlib.util
import os
import pathlib
import subprocess
import sys
import threading

import pytest

_REPO = pathlib.Path(__file__).resolve().parents[7]
PKG = "varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline"
WEXLOTIM = str(pathlib.Path(sys.executable).with_name("wexlotim"))


# A file name that the locale's encoding cannot read, and the locale: Latin-1 bytes under a UTF-8
# locale, UTF-8 bytes under an ASCII one (the interpreter's UTF-8 mode off).
UNREADABLE_NAMES = pytest.mark.parametrize("locale_env,stem", [
    ({"LC_ALL": "C.UTF-8"}, b"f\xe9a"),
    ({"LC_ALL": "C", "PYTHONUTF8": "0"}, "f\u00e9a".encode()),
], ids=["undecodable", "ascii_locale"])


def _generator():
    spec = importlib.util.spec_from_file_location("make_synthetic_alerts", _REPO / "examples" / "make_synthetic_alerts.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run(cmd, cwd, env=None, timeout=1200):
    """Run ``cmd`` in ``cwd`` with the quiet TensorFlow logging; return the finished process. The limit
    only catches a hang: some runs take minutes on a loaded machine."""
    full_env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2", **(env or {}))
    return subprocess.run(cmd, cwd=cwd, env=full_env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="session")
def alert_sets(tmp_path_factory):
    """Files of files of the synthetic set: {"v1": time texts, "v2": epoch-time objects}."""
    root = tmp_path_factory.mktemp("alerts")
    gen = _generator()
    return {fmt: gen.write_alert_set(str(root / fmt), fmt) for fmt in ("v1", "v2")}


@pytest.fixture(scope="session")
def v4_feature_file(alert_sets, tmp_path_factory):
    """A feature file extracted with format v4, windows of 4 steps, one-minute grid."""
    out = tmp_path_factory.mktemp("feat") / "feat_v4.h5"
    proc = run([WEXLOTIM, "-i", alert_sets["v2"], "-o", str(out), "-t", "60", "-win", "4", "-v", "v4", "-s"],
               cwd=str(out.parent))
    assert proc.returncode == 0, proc.stderr[-3000:]
    return out


@contextlib.contextmanager
def fifo(path):
    """A FIFO at ``path`` for tests of its refusal: a reader that blocks on it (the fault) is released
    with an end of file while the block runs, so that such a test fails instead of hanging."""
    os.mkfifo(path)
    done = threading.Event()

    def release():
        while not done.wait(5):
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:  # no reader yet
                pass

    watchdog = threading.Thread(target=release, daemon=True)
    watchdog.start()
    try:
        yield str(path)
    finally:
        done.set()
        watchdog.join()
