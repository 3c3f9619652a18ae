"""Feature-file merger (runs on import): appended windows, shifted window indexes, refusals."""

import importlib.util
import io
import json
import os
import pathlib
import pickle
import subprocess
import sys

import h5py
import numpy as np
import pytest
from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.trezvilan import \
    PlainDataUnpickler

_spec = importlib.util.spec_from_file_location(
    "hostile_pickles", pathlib.Path(__file__).parents[2] / "hostile_pickles.py")
hostile_pickles = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hostile_pickles)

from .conftest import UNREADABLE_NAMES, fifo  # noqa: E402

MODULE = "varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.wunkoral"


def _feature_file(path, ntr, ndev, nte, tag, with_test=True, info_obj=None, window=(3, 2)):
    with h5py.File(path, "w") as h5f:
        for name, n in (("train", ntr), ("dev", ndev), ("test", nte)):
            if name == "test" and not with_test:
                continue
            x = np.full((n,) + window, tag, dtype=np.int64)
            h5f.create_dataset("X_" + name, data=x)
            h5f.create_dataset("Y_" + name, data=x)
            ids = np.array(["%s-%s-%d" % (tag, name, k) for k in range(n)])
            blob = pickle.dumps(info_obj if info_obj is not None else ids, protocol=4)
            h5f.create_dataset(name + "set_info", data=np.frombuffer(blob, dtype=np.uint8))
        simids = np.arange(ntr + ndev + nte)
        h5f.create_dataset("trainset_simid", data=simids[:ntr])
        h5f.create_dataset("devset_simid", data=simids[ntr:ntr + ndev])
        h5f.create_dataset("testset_simid", data=simids[ntr + ndev:])
        h5f.create_dataset("X_train_descr", data=json.dumps([["discrete", tag + 2]]))


def _merge(tmp_path, files, out=None):
    fof = tmp_path / "list.txt"
    fof.write_text("\n".join(" %s " % f for f in files))
    out = tmp_path / "pool.h5" if out is None else out
    code = "import sys; sys.argv = ['wunkoral', '-i', %r, '-o', %r]; import %s" % (str(fof), str(out), MODULE)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    return proc, out


def _info(h5f, key):
    return PlainDataUnpickler(io.BytesIO(h5f[key][()].tobytes())).load()


def test_merges_windows_info_and_shifts_simids_by_earlier_inputs(tmp_path):
    a, b, c = (str(tmp_path / n) for n in ("a.h5", "b.h5", "c.h5"))
    _feature_file(a, 5, 2, 1, 1)
    _feature_file(b, 3, 1, 2, 2)
    _feature_file(c, 4, 1, 1, 3, with_test=False)
    proc, out = _merge(tmp_path, [a, c, b])
    assert proc.returncode == 0, proc.stderr
    assert "WARN: Skipping %s due to missing key X_test" % c in proc.stdout
    assert "INFO: Created a pool file with X_train shape=(8, 3, 2)" in proc.stdout
    with h5py.File(out, "r") as h5f:
        assert h5f["X_train"][:, 0, 0].tolist() == [1] * 5 + [2] * 3
        assert h5f["Y_test"].shape == (3, 3, 2)
        assert h5f["X_train"].maxshape == (None, 3, 2)
        assert _info(h5f, "trainset_info").tolist()[4:6] == ["1-train-4", "2-train-0"]
        assert h5f["trainset_simid"][()].tolist() == [0, 1, 2, 3, 4, 8, 9, 10]
        assert h5f["devset_simid"][()].tolist() == [5, 6, 11]
        assert h5f["testset_simid"][()].tolist() == [7, 12, 13]
        assert json.loads(h5f["X_train_descr"][()]) == [["discrete", 3]]


@UNREADABLE_NAMES
def test_the_list_names_files_whose_names_the_locale_cannot_read(tmp_path, locale_env, stem):
    # The list was read in the locale's encoding, strictly: a UnicodeDecodeError before anything
    # was merged, although the named file exists.
    folder, name = os.fsencode(tmp_path), stem + b".h5"
    _feature_file(os.path.join(folder, name), 5, 2, 1, 1)
    with open(os.path.join(folder, b"list.txt"), "wb") as fh:
        fh.write(os.path.join(folder, name) + b"\n")
    code = "import sys; sys.argv = ['wunkoral', '-i', 'list.txt', '-o', 'pool.h5']; import %s" % MODULE
    proc = subprocess.run([sys.executable, "-c", code], cwd=folder, capture_output=True, timeout=120,
                          env=dict(os.environ, **locale_env))
    assert proc.returncode == 0, proc.stderr[-3000:]
    with h5py.File(tmp_path / "pool.h5", "r") as h5f:
        assert h5f["X_train"][:, 0, 0].tolist() == [1] * 5


@pytest.mark.parametrize("window", [(1, 2), (3, 1), (4, 2)])
def test_a_later_input_of_another_window_shape_ends_the_run(tmp_path, window):
    # before, windows of one time step (or of one field) were broadcast over the pool's steps (fields)
    # and the run reported a pool file of silently repeated windows
    a, b = str(tmp_path / "a.h5"), str(tmp_path / "b.h5")
    _feature_file(a, 5, 2, 1, 1)
    _feature_file(b, 3, 1, 2, 2, window=window)
    proc, out = _merge(tmp_path, [a, b])
    assert proc.returncode != 0
    assert proc.stderr.strip().splitlines()[-1] == (
        "TypeError: ERROR: %s holds X_train windows of shape %s, the pool file's are (3, 2); not merged"
        % (b, window))
    assert "INFO: Created a pool file" not in proc.stdout
    with h5py.File(out, "r") as h5f:
        assert h5f["X_train"].shape == (5, 3, 2) and h5f["Y_test"].shape == (1, 3, 2)


# The merge on a disk that fills up while the pool file is written: creating a dataset ("create")
# makes it at its full shape and then fails to write its values, as the HDF5 library leaves it; or
# the rows appended for a later input ("append") fail to be written.
_MERGE_ON_A_FULL_DISK = """
import errno, os, sys
import h5py
how, listing, pool = sys.argv[1:]
def full():
    return OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
class File(h5py.File):
    def create_dataset(self, name, shape=None, dtype=None, data=None, **kwargs):
        if how == "create" and name == "Y_dev":
            super().create_dataset(name, shape=data.shape, dtype=data.dtype)
            raise full()
        return super().create_dataset(name, shape=shape, dtype=dtype, data=data, **kwargs)
write = h5py.Dataset.__setitem__
def append(dataset, rows, values):
    if how == "append" and dataset.file.filename == pool:
        raise full()
    write(dataset, rows, values)
h5py.File, h5py.Dataset.__setitem__ = File, append
sys.argv = ["wunkoral", "-i", listing, "-o", pool]
import %s
""" % MODULE


@pytest.mark.parametrize("how, shapes", [("create", {"X_train": 5, "X_dev": 2}), ("append", {"X_train": 5})],
                         ids=["create", "append"])
def test_a_dataset_or_rows_that_failed_to_be_written_are_not_left_in_the_pool_file(tmp_path, how, shapes):
    # The pool file kept the dataset at its full shape, or the appended rows, holding zeros in place
    # of the windows, and read back as merged windows.
    a, b = str(tmp_path / "a.h5"), str(tmp_path / "b.h5")
    _feature_file(a, 5, 2, 1, 1)
    _feature_file(b, 3, 1, 2, 2)
    (tmp_path / "list.txt").write_text(a + "\n" + b)
    out = tmp_path / "pool.h5"
    proc = subprocess.run([sys.executable, "-c", _MERGE_ON_A_FULL_DISK, how, str(tmp_path / "list.txt"), str(out)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode != 0 and "No space left on device" in proc.stderr.strip().splitlines()[-1]
    with h5py.File(out, "r") as h5f:
        assert "Y_dev" not in h5f if how == "create" else h5f["Y_train"].shape == (5, 3, 2)
        for key, rows in shapes.items():
            assert h5f[key].shape[0] == rows
            np.testing.assert_array_equal(h5f[key][()], 1)


def test_lines_follow_the_list_and_a_blank_last_line_ends_the_run_after_the_earlier_inputs(tmp_path):
    a, b, c = (str(tmp_path / n) for n in ("a.h5", "b.h5", "c.h5"))
    _feature_file(a, 5, 2, 1, 1)
    _feature_file(b, 3, 1, 2, 2)
    _feature_file(c, 4, 1, 1, 3, with_test=False)
    proc, out = _merge(tmp_path, [a, c, b, ""])
    assert proc.returncode != 0 and "Created a pool file" not in proc.stdout
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith(("INFO: Processing", "WARN: Skipping"))]
    assert lines == ["INFO: Processing input file %s" % a, "WARN: Skipping %s due to missing key X_test" % c,
                     "INFO: Processing input file %s" % b]
    with h5py.File(out, "r") as h5f:
        assert h5f["X_train"][:, 0, 0].tolist() == [1] * 5 + [2] * 3


def test_nothing_merged_is_an_error_and_writes_no_pool_file(tmp_path):
    a = str(tmp_path / "a.h5")
    _feature_file(a, 2, 1, 1, 1, with_test=False)
    proc, out = _merge(tmp_path, [a])
    assert proc.returncode != 0 and "no input file could be merged" in proc.stderr
    assert not out.exists()


def test_pool_file_naming_an_input_is_refused_and_the_input_kept(tmp_path):
    a, b = (str(tmp_path / n) for n in ("a.h5", "b.h5"))
    _feature_file(a, 5, 2, 1, 1)
    _feature_file(b, 3, 1, 2, 2)
    before = pathlib.Path(b).read_bytes()
    proc, _ = _merge(tmp_path, [a, b], out=tmp_path / "." / "b.h5")
    assert proc.returncode != 0 and "is the input file" in proc.stderr
    assert pathlib.Path(b).read_bytes() == before


def test_pool_file_naming_the_list_file_is_refused_and_the_list_kept(tmp_path):
    a = str(tmp_path / "a.h5")
    _feature_file(a, 5, 2, 1, 1)
    proc, _ = _merge(tmp_path, [a], out=tmp_path / "list.txt")
    assert proc.returncode != 0 and "is the input file" in proc.stderr
    assert (tmp_path / "list.txt").read_text() == " %s " % a


def test_list_file_must_be_a_regular_file(tmp_path):
    fifo = tmp_path / "list.fifo"
    os.mkfifo(fifo)
    code = "import sys; sys.argv = ['wunkoral', '-i', %r, '-o', %r]; import %s" % (
        str(fifo), str(tmp_path / "pool.h5"), MODULE)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1 and "not a regular file" in proc.stderr, proc.stderr[-500:]
    assert not (tmp_path / "pool.h5").exists()


def test_info_dataset_with_code_is_refused(tmp_path):
    a = str(tmp_path / "a.h5")
    _feature_file(a, 2, 1, 1, 1, info_obj=subprocess.Popen)
    proc, _ = _merge(tmp_path, [a])
    assert proc.returncode != 0 and "UnpicklingError" in proc.stderr


def test_import_without_options_ends_with_usage_error():
    proc = subprocess.run([sys.executable, "-c", "import " + MODULE], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 2 and "usage" in proc.stderr



def test_info_dataset_of_objects_over_raw_bytes_is_refused(tmp_path):
    a = str(tmp_path / "a.h5")
    _feature_file(a, 2, 1, 1, 1, info_obj=hostile_pickles.PAYLOADS["frombuffer-object-dtype"])
    proc, out = _merge(tmp_path, [a])
    assert proc.returncode == 1 and "UnpicklingError" in proc.stderr, (proc.returncode, proc.stderr[-500:])


def test_an_input_that_is_not_a_regular_file_ends_the_run(tmp_path):
    # before, the HDF5 library opened a FIFO by name and the merger waited for a writer for ever
    a = str(tmp_path / "a.h5")
    _feature_file(a, 5, 2, 1, 1)
    with fifo(tmp_path / "b.h5") as b:
        proc, out = _merge(tmp_path, [a, b])
    assert proc.returncode != 0
    assert proc.stderr.strip().splitlines()[-1] == "ValueError: %r is not a regular file" % b
    with h5py.File(out, "r") as h5f:
        assert h5f["X_train"].shape == (5, 3, 2)
