"""Loaders that take a path read regular files only: a FIFO, a device or a directory is refused
at once instead of blocking the caller or being read without end; a path with a NUL character is
refused before native code reads it cut short; a folder in a folder that every user may write to
is the caller's own before it is written into; a write by path that fails leaves no half-written
file behind."""

import contextlib
import errno
import os
import resource
import signal
import threading

import numpy as np
import pytest

from varnex_ts_libs.utils.regular_file import (checked_path, claim_folder, open_regular_file, refuse_special_files,
                                               written_file)


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "input.json"
    os.mkfifo(path)
    return str(path)


def test_regular_files_open_for_reading(tmp_path):
    path = tmp_path / "a.txt"
    path.write_text("héllo\n", encoding="utf-8")
    with open_regular_file(str(path), "rt", encoding="utf-8") as fh:
        assert fh.read() == "héllo\n"
    with open_regular_file(path) as fh:
        assert fh.read() == "héllo\n".encode()
    with pytest.raises(ValueError, match="reading only"):
        open_regular_file(str(path), "r+")
    with pytest.raises(FileNotFoundError):
        open_regular_file(str(tmp_path / "missing"))


@pytest.mark.parametrize("target", ["fifo", "directory", "/dev/zero", "/dev/null"])
def test_other_files_are_refused_without_blocking(tmp_path, fifo, target):
    path = {"fifo": fifo, "directory": str(tmp_path)}.get(target, target)
    if not os.path.exists(path):
        pytest.skip(path + " does not exist here")
    before = set(os.listdir("/proc/self/fd"))
    with pytest.raises(ValueError, match="not a regular file"):
        open_regular_file(path)
    assert set(os.listdir("/proc/self/fd")) <= before  # no descriptor left open


def _score_load(path):
    from varnex_ts_libs.utils.score import Score
    Score.load(path)


def _model_load(path):
    from varnex_ts_libs.deps.tivra import forecasters
    forecasters.load(path)


def _pca_load(path):
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sentrava import staticPCAEmbedder
    staticPCAEmbedder(4, 2, verbose=False).load(path)


def _json_lines(path):
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import datasets
    datasets._read_json_lines(path)


def _bz2_pickle(path):
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import ropalund
    ropalund._load_bz2_pickle(os.path.dirname(path), os.path.basename(path))


def _encoder_dicts(path):
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.trezvilan import (
        appAdapterOstrelFeatures)
    appAdapterOstrelFeatures(verbose=False).load(path)


def _alert_file(path):
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.wexlotim import (
        read_alert_file)
    read_alert_file(path)


@pytest.mark.parametrize("load", [_score_load, _model_load, _pca_load, _json_lines, _bz2_pickle, _encoder_dicts,
                                  _alert_file])
def test_loaders_refuse_a_fifo_at_once(fifo, load):
    # A writer that never comes: a plain open would block for ever; the watchdog ends such a test.
    watchdog = threading.Timer(30, lambda: os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)))
    watchdog.start()
    try:
        with pytest.raises(Exception, match="not a regular file"):
            load(fifo)
    finally:
        watchdog.cancel()


def test_paths_with_a_nul_character_are_refused(tmp_path):
    assert checked_path(tmp_path / "a") == str(tmp_path / "a")
    assert checked_path(b"/tmp/a") == b"/tmp/a"
    for path in ("/tmp/a\0b", b"/tmp/a\0b"):
        with pytest.raises(ValueError, match="NUL"):
            checked_path(path)


def test_files_opened_by_name_elsewhere_must_not_be_special(tmp_path, fifo):
    (tmp_path / "a.index").write_text("x")
    refuse_special_files([str(tmp_path / "a.index"), str(tmp_path), str(tmp_path / "missing")])
    with pytest.raises(ValueError, match="not a regular file"):
        refuse_special_files([str(tmp_path / "a.index"), fifo])


def test_hdf5_datasets_that_keep_their_values_in_a_fifo_are_refused(tmp_path, fifo):
    import h5py
    import numpy as np

    from varnex_ts_libs.utils.regular_file import open_regular_h5_file

    values = tmp_path / "values.bin"
    values.write_bytes(bytes(range(8)))
    path = str(tmp_path / "features.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("X_train", shape=(8,), dtype="u1", external=[(str(values), 0, 8)])
    with open_regular_h5_file(path) as f:  # values in a regular file are read as before
        np.testing.assert_array_equal(f["X_train"][()], np.arange(8))
    with h5py.File(path, "w") as f:
        f.create_group("g").create_dataset("X_dev", shape=(8,), dtype="u1",
                                           external=[(str(values), 0, 4), (fifo, 0, 4)])
    watchdog = threading.Timer(30, lambda: os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)))
    watchdog.start()
    try:
        with pytest.raises(ValueError, match="not a regular file"):
            with open_regular_h5_file(path) as f:
                f["g/X_dev"][()]
    finally:
        watchdog.cancel()


@pytest.fixture
def shared(tmp_path):
    """A folder that every user may write to, with the sticky bit, as /tmp is."""
    folder = tmp_path / "shared"
    folder.mkdir()
    folder.chmod(0o1777)
    return folder


@pytest.mark.parametrize("planted", ["link", "file", "other-user"])
def test_claim_folder_refuses_what_another_user_may_have_planted(shared, tmp_path, planted):
    # The log folder of the sequence models (/tmp/tensorboard_log by default) was written into
    # whatever stood at that name: a link took the logs elsewhere, another user's folder kept them.
    path = shared / "tensorboard_log"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    if planted == "link":
        os.symlink(elsewhere, path)
    elif planted == "file":
        path.write_text("")
    else:
        if os.geteuid() != 0:
            pytest.skip("needs a folder of another user, which only root can make")
        path.mkdir()
        os.chown(path, 65534, 65534)
    with pytest.raises(PermissionError, match="not a folder of this user's own"):
        claim_folder(str(path) + "/")
    with pytest.raises(PermissionError):
        claim_folder(path / "run-1")
    assert os.listdir(elsewhere) == []


def test_claim_folder_makes_the_missing_folder_private_and_leaves_others_alone(shared, tmp_path):
    claim_folder(str(shared / "logs" / "run-1"))
    made = os.lstat(shared / "logs")
    assert made.st_uid == os.geteuid() and made.st_mode & 0o7777 == 0o700
    assert os.listdir(shared / "logs") == []  # below the private folder the writer makes what it needs
    claim_folder(shared / "logs")  # the caller's own folder is taken as it is
    (shared / "open").mkdir(mode=0o755)
    claim_folder(shared / "open")
    assert os.stat(shared / "open").st_mode & 0o777 == 0o755
    claim_folder(tmp_path / "private" / "logs")  # in no shared folder: nothing is made
    claim_folder("/dev/null")
    assert not (tmp_path / "private").exists()


@contextlib.contextmanager
def _file_size_limit(size):
    """Writes past `size` bytes fail with EFBIG (the signal the system sends then is ignored)."""
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, handler)


def _pca_saver():
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sentrava import staticPCAEmbedder
    embedder = staticPCAEmbedder(50, 20, verbose=False)
    embedder.fit(np.random.default_rng(0).normal(size=(400, 50)))
    return embedder.save


def _encoder_dicts_saver():
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.trezvilan import (
        appAdapterOstrelFeatures)
    dicts = {"field%d" % i: {"value%d" % j: j for j in range(300)} for i in range(5)}
    return appAdapterOstrelFeatures(verbose=False, encoder_dicts=dicts).save


@pytest.mark.parametrize("saver", [_pca_saver, _encoder_dicts_saver])
@pytest.mark.parametrize("existing", [False, True])
def test_writers_leave_no_half_written_file_at_the_file_size_limit(tmp_path, saver, existing):
    save = saver()
    path = tmp_path / "stored"
    if existing:
        path.write_bytes(b"old")
    with _file_size_limit(4096), pytest.raises(OSError) as info:
        save(str(path))
    assert info.value.errno == errno.EFBIG
    assert os.listdir(tmp_path) == []
    save(str(path))  # the same object writes the whole file once there is room
    assert path.stat().st_size > 4096


def test_written_file_removes_only_the_regular_file_it_opened(tmp_path):
    kept = tmp_path / "kept"
    with written_file(kept, "wt") as handle:
        handle.write("whole")
    assert kept.read_text() == "whole"
    for interrupt in (KeyboardInterrupt, ValueError):
        with pytest.raises(interrupt), written_file(tmp_path / "failed") as handle:
            handle.write(b"part")
            raise interrupt
        assert not (tmp_path / "failed").exists()
    sink = tmp_path / "sink"
    sink.symlink_to(os.devnull)
    with pytest.raises(ValueError), written_file(sink) as handle:
        raise ValueError
    assert sink.is_symlink() and os.path.exists(os.devnull)
    with pytest.raises(ValueError), written_file(tmp_path / "swapped") as handle:
        (tmp_path / "other").write_text("another's")
        os.replace(tmp_path / "other", tmp_path / "swapped")
        raise ValueError
    assert (tmp_path / "swapped").read_text() == "another's"
    (tmp_path / "linked").symlink_to(tmp_path / "target")
    with pytest.raises(ValueError), written_file(tmp_path / "linked") as handle:
        raise ValueError
    assert (tmp_path / "linked").is_symlink() and not (tmp_path / "target").exists()
    os.link(kept, tmp_path / "second-name")
    with pytest.raises(ValueError), written_file(kept, "wt") as handle:
        handle.write("part")
        raise ValueError
    assert kept.read_text() == (tmp_path / "second-name").read_text() == "part"
