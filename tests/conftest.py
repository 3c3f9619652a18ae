import os
import pathlib
import random
import resource
import shutil
import subprocess
import sys

import numpy as np
import pytest

import varnex_ts_libs

_SOURCE_TREE = pathlib.Path(__file__).resolve().parent.parent / "varnex_ts_libs"

if pathlib.Path(varnex_ts_libs.__file__).resolve().parent == _SOURCE_TREE:
    raise RuntimeError(
        "the tests import varnex_ts_libs from the source tree; run them against the installed package"
    )

# Keep numeric libraries from oversubscribing the machine when tests run joblib workers.
os.environ.setdefault("OMP_NUM_THREADS", "2")


def _seed_global_generators():
    """Put the process-wide random generators in a fixed state. Estimators that draw from them
    (bagging without a random_state, for one) then give the same result in every run, whichever
    tests ran before in the same worker."""
    random.seed(0)
    np.random.seed(0)
    torch = sys.modules.get("torch")
    if torch is not None:
        torch.manual_seed(0)


@pytest.hookimpl(tryfirst=True)
def pytest_fixture_setup(fixturedef, request):
    # a fixture shared by a module is built by whichever of its tests runs first on a worker
    _seed_global_generators()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_call(item):
    _seed_global_generators()


@pytest.fixture
def address_space_cap():
    """Cap the process's address space 2 GiB above its present size for one test, so that a
    size check that fails shows as a MemoryError instead of filling the machine's memory."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    cap = size + (2 << 30)
    if hard != resource.RLIM_INFINITY:
        cap = min(cap, hard)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    try:
        yield cap
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


@pytest.fixture
def bound_by_file_modes():
    """A function that turns a command into one run by a user that file modes bind: under root,
    which they do not bind, the command runs as nobody through setpriv (the test is skipped
    without it)."""
    if os.geteuid() != 0:
        return lambda command: command
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("root needs setpriv to run a command that file modes bind")
    return lambda command: [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"] + list(command)


@pytest.fixture(params=["hard-link", "root-over-another-user-s-file", "group-writable-file-of-root"])
def stored_file_case(request, bound_by_file_modes):
    """The case's name and a function (path, command) that gives the stored file at `path` a
    second name ("other-name" beside it), another user's owner and group, or root's owner with a
    group through which the user that `command` then runs as may write it and a folder it may
    write in, and returns `command` to write over it. The last two need root (the test is skipped
    otherwise)."""
    case = request.param

    def prepare(path, command):
        if os.geteuid() != 0 and case != "hard-link":
            pytest.skip("needs a file of another user, which only root can make")
        if case == "hard-link":
            os.link(path, os.path.join(os.path.dirname(path), "other-name"))
        elif case == "root-over-another-user-s-file":
            os.chown(path, 65534, 65534)
            os.chmod(path, 0o640)
        else:
            os.chown(path, 0, 65534)
            os.chmod(path, 0o664)
            os.chown(os.path.dirname(path), 65534, 65534)
            command = bound_by_file_modes(command)
        return command

    return case, prepare


@pytest.fixture
def file_mounted_over(tmp_path):
    """Two empty files, tmp_path / "source" mounted over tmp_path / "target": the target can be
    written to but not replaced (the test is skipped where mounting is not possible)."""
    source, target = tmp_path / "source", tmp_path / "target"
    source.write_bytes(b"")
    target.write_bytes(b"")
    mount = shutil.which("mount")
    if os.geteuid() != 0 or mount is None:
        pytest.skip("mounting a file needs root and mount")
    done = subprocess.run([mount, "--bind", str(source), str(target)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("mounting a file is not possible here: " + done.stderr.strip())
    try:
        yield source, target
    finally:
        subprocess.run(["umount", str(target)], check=True)
