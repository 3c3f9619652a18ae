"""Pipeline storage and the metadata read back from final estimators."""

import contextlib
import gzip
import logging
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import threading
import tracemalloc

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from varnex_ts_libs.sklearn.kaptovin import VarnexTSPipeline
from varnex_ts_libs.utils import score
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils.score import Score
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import VESKTimeSeriesEstimator


class Est:
    """A final estimator with the given attributes."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def __eq__(self, other):
        return type(other) is type(self) and vars(other) == vars(self)


class Raising(Est):
    @property
    def is_exogenous_pipeline_(self):
        raise ValueError("not known")


WINDOWED = dict(target_columns=[0], feature_columns=[0, 1], lookback_window=7, prediction_horizon=3,
                short_name="SVR", is_exogenous_pipeline_=True)
VESK = dict(target_columns=[1], feature_columns=[0, 1], look_ahead_fcolumns=[1, 2], lookback_win=5, pred_win=4)
TREND = dict(target_columns=[2], feature_columns=[2], lookback_win="auto", prediction_win=6)
STAT = dict(target_column_indices=-1, feature_column_indices=-1, lookback_win=1, prediction_horizon=1,
            lookback_window=99, target_columns=[5])


@pytest.mark.parametrize(
    "attrs, target, features, lookback, horizon",
    [
        (WINDOWED, [0], [0, 1], 7, 3),
        (VESK, [1], [0, 1, 1, 2], 5, 4),
        (TREND, [2], [2], "auto", 6),
        (STAT, -1, -1, 1, 1),
        (dict(lookback_window=2, target_columns=[0]), [0], [], 2, 1),
    ],
)
def test_getters_by_family(attrs, target, features, lookback, horizon):
    est = Est(**attrs)
    for obj in (est, Pipeline([("scale", StandardScaler()), ("est", est)])):
        assert Score.get_target_columns(obj) == target
        assert Score.get_feature_columns(obj) == features
        assert Score.get_lookback_win(obj) == lookback
        assert Score.get_prediction_win(obj) == horizon


def test_feature_columns_lists():
    base = dict(feature_columns=[0, 1])
    same = Est(look_ahead_fcolumns=None, **base)
    assert Score.get_feature_columns(same) is same.feature_columns
    empty_ahead = Est(look_ahead_fcolumns=[], **base)
    got = Score.get_feature_columns(empty_ahead)
    assert got == [0, 1] and got is not empty_ahead.feature_columns
    bare = Est()
    assert Score.get_feature_columns(bare) == [] and Score.get_feature_columns(bare) is not Score.get_feature_columns(bare)


@pytest.mark.parametrize("features, ahead", [
    (np.array([0, 1]), np.array([2, 3])),
    ([0, 1], np.array([2, 3])),
    ((0, 1), [2, 3]),
])
def test_feature_columns_join_arrays_and_tuples_of_positions(features, ahead):
    """Mended: NumPy arrays of positions were added element by element (a feature column lost),
    and a tuple could not be joined with a list."""
    est = VESKTimeSeriesEstimator(steps=[("est", LinearRegression())], feature_columns=features, target_columns=[0],
                                  look_ahead_fcolumns=ahead)
    assert list(Score.get_feature_columns(est)) == [0, 1, 2, 3]


def test_getters_without_required_names_raise():
    with pytest.raises(AttributeError, match="target_columns"):
        Score.get_target_columns(Est())
    with pytest.raises(AttributeError, match="lookback_window"):
        Score.get_lookback_win(Est())


def test_get_estimator_descends_pipelines():
    m = LinearRegression()
    inner = Pipeline([("scale", StandardScaler()), ("est", m)])
    assert Score.get_estimator(m) is m
    assert Score.get_estimator(Pipeline([("p", StandardScaler()), ("inner", inner)])) is m
    windowed = Est(**WINDOWED)
    v = VarnexTSPipeline([("scale", StandardScaler()), ("windowedttr", windowed)])
    assert Score.get_estimator(v) is v
    w = VarnexTSPipeline([("scale", StandardScaler()), ("inner", v)])
    assert Score.get_estimator(w) is v
    assert Score.get_estimator(Pipeline([("scale", StandardScaler()), ("v", v)])) is v
    # a VarnexTSPipeline is read through its last step
    assert Score.get_lookback_win(w) == 7 and Score.get_prediction_win(v) == 3
    assert Score.get_target_columns(v) == [0] and Score.get_feature_columns(v) == [0, 1]


_SELF_HOLDING_PIPELINE = """
import sys
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from varnex_ts_libs.utils.score import Score

if sys.argv[1] == "itself":
    pipeline = Pipeline([("est", LinearRegression())])
    pipeline.steps[-1] = ("itself", pipeline)
else:
    pipeline = LinearRegression()
    for _ in range(100_000):
        pipeline = Pipeline([("inner", pipeline)])
try:
    Score.get_prediction_win(pipeline)
except RecursionError:
    print("RecursionError")
"""


@pytest.mark.parametrize("nesting", ["itself", "deep"])
def test_get_estimator_of_a_pipeline_that_holds_itself_raises_recursion_error(nesting):
    # compiled, the descent had no recursion limit: the process died of a stack overflow
    import subprocess
    import sys

    child = subprocess.run([sys.executable, "-c", _SELF_HOLDING_PIPELINE, nesting], capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["RecursionError"]
    m = LinearRegression()
    nested = m
    for _ in range(500):
        nested = Pipeline([("inner", nested)])
    assert Score.get_estimator(nested) is m


@pytest.mark.parametrize(
    "obj, expected",
    [
        (Est(**TREND), "non-exogenous"),
        (Est(algorithm="arimax", is_exogenous_pipeline_=True), "exogenous"),
        (VarnexTSPipeline([("windowedttr", Est(short_name="SVR", is_exogenous_pipeline_=True))]), "exogenous"),
        (VarnexTSPipeline([("windowedttr", Est(short_name="RandomForestRegressor",
                                               is_exogenous_pipeline_=False))]), "non-exogenous"),
        (VarnexTSPipeline([("windowedttr", Est(short_name="Ridge", is_exogenous_pipeline_=True))]), "non-exogenous"),
        (Raising(), "non-exogenous"),
    ],
)
def test_get_model_type(obj, expected):
    assert Score.get_model_type(obj) == expected


def test_prediction_type_constants():
    assert (Score.PREDICT_SLIDING_WINDOW, Score.PREDICT_FORECAST) == ("sliding_window", "forecast")


# --- storage -------------------------------------------------------------------------------------

def test_save_and_load_round_trip(tmp_path, capsys):
    obj = Pipeline([("scale", StandardScaler()), ("est", Est(**VESK))])
    path = tmp_path / "model.gz"
    assert Score.save(obj, str(path), verbose=True) is True
    assert capsys.readouterr().out == "Saved model  " + str(obj) + "  to file  " + str(path) + "\n"
    with gzip.open(path, "rb") as stream:
        assert pickle.load(stream)[-1] == obj[-1]
    loaded = Score.load(path, verbose=True)
    assert loaded[-1] == obj[-1] and loaded is not obj
    assert capsys.readouterr().out == "Loading Model(s) from location  " + str(path) + "\n"
    assert os.listdir(tmp_path) == ["model.gz"]


def test_failed_save_keeps_the_stored_pipeline(tmp_path, caplog, capsys):
    path = tmp_path / "model.gz"
    assert Score.save({"kept": 1}, path)
    os.chmod(path, 0o640)
    with caplog.at_level(logging.WARNING, logger="varnex_ts_libs.utils.score"):
        assert Score.save(threading.Lock(), path, verbose=True) is False
    assert [r.getMessage() for r in caplog.records] == ["Could not save pipeline"]
    assert capsys.readouterr().out == ""
    assert Score.load(path) == {"kept": 1}
    assert os.listdir(tmp_path) == ["model.gz"]
    assert Score.save({"new": 2}, path) and Score.load(path) == {"new": 2}
    assert os.stat(path).st_mode & 0o777 == 0o640


# Saves a small pipeline (given a second name with "link"), then a larger one over it under a file
# size limit smaller than the larger one: the second save fails part way.
_SAVE_OVER_THE_SIZE_LIMIT = """
import os, resource, signal, sys
import numpy as np
from varnex_ts_libs.utils.score import Score
folder, names = sys.argv[1:]
path = os.path.join(folder, "model.gz")
Score.save({"kept": 1}, path)
if names == "link":
    os.link(path, os.path.join(folder, "other-name"))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails with EFBIG instead of ending the process
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
print(Score.save({"new": np.random.default_rng(0).random(4096)}, path))
print(Score.load(path), sorted(os.listdir(folder)))
"""


@pytest.mark.parametrize("names, listed", [("one", ["model.gz"]), ("link", ["model.gz", "other-name"])],
                         ids=["one-name", "two-names"])
def test_save_over_the_file_size_limit_keeps_the_stored_pipeline(tmp_path, names, listed):
    """Mended: a file with a second name, written into in place, was emptied first and held the part
    of the new pipeline written before the failure."""
    child = subprocess.run([sys.executable, "-c", _SAVE_OVER_THE_SIZE_LIMIT, str(tmp_path), names],
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == ["False", "{'kept': 1} %s" % listed]
    assert "Could not save pipeline" in child.stderr


def test_save_of_a_smaller_pipeline_into_a_file_with_two_names(tmp_path):
    path, other = tmp_path / "model.gz", tmp_path / "other-name"
    assert Score.save({"old": np.arange(10000)}, path)
    os.link(path, other)
    assert Score.save({"new": 2}, path)
    assert os.path.samefile(path, other) and sorted(os.listdir(tmp_path)) == ["model.gz", "other-name"]
    with gzip.open(other, "rb") as stream:  # nothing of the old pipeline after the new one
        assert pickle.load(stream) == {"new": 2} and stream.read() == b""


@pytest.mark.parametrize("folder_mode, file_mode, saved", [
    (0o700, 0o444, False),
    (0o500, 0o666, True),
    (0o1777, 0o666, True),
], ids=["read-only-file", "read-only-folder", "sticky-folder"])
def test_save_over_a_stored_file_follows_the_file_s_own_permission(bound_by_file_modes, folder_mode, file_mode,
                                                                    saved):
    """Mended: a read-only file was replaced by the new file beside it, and a file that the caller
    may write was not saved to when it could not be replaced (its folder took no new file, or had
    the sticky bit and another owner); opening the file for writing fails in the first case and
    succeeds in the others."""
    sticky = bool(folder_mode & 0o1000)
    if sticky and os.geteuid() != 0:
        pytest.skip("needs a file of another user, which only root can make")
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "model.gz")
    try:
        assert Score.save({"kept": 1}, path)
        os.chmod(path, file_mode)
        if os.geteuid() == 0 and not sticky:
            os.chown(folder, 65534, 65534)
        os.chmod(folder, folder_mode)
        save = [sys.executable, "-c", "import sys; from varnex_ts_libs.utils.score import Score; "
                "print(Score.save({'new': 2}, sys.argv[1]))", path]
        done = subprocess.run(bound_by_file_modes(save), cwd="/", capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        assert done.stdout == str(saved) + "\n"
        assert ("Could not save pipeline" in done.stderr) is not saved
        assert Score.load(path) == ({"new": 2} if saved else {"kept": 1})
        assert os.listdir(folder) == ["model.gz"] and os.stat(path).st_mode & 0o777 == file_mode
    finally:
        os.chmod(folder, 0o700)
        shutil.rmtree(folder)


# A save that fails part way (a pipeline that cannot be pickled after 64 KiB of it, or a file size
# limit below the pickle) over a file that the caller may write in a folder that takes no new file.
_FAILING_SAVE = """
import os, resource, signal, sys, threading
import numpy as np
from varnex_ts_libs.utils.score import Score
path, failure = sys.argv[1:]
new = {"new": np.random.default_rng(0).random(1 << 14)}
if failure == "unpicklable":
    new["lock"] = threading.Lock()
else:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
print(Score.save(new, path))
"""


@contextlib.contextmanager
def _kept_in_a_folder_that_takes_no_new_file():
    """(folder, path) of the stored pipeline {"kept": 1}, a file that any user may write, in a
    folder of its own that takes no new file (its owner, nobody under root, may only read it)."""
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "model.gz")
    try:
        assert Score.save({"kept": 1}, path)
        os.chmod(path, 0o666)
        if os.geteuid() == 0:
            os.chown(folder, 65534, 65534)
        os.chmod(folder, 0o500)
        yield folder, path
    finally:
        os.chmod(folder, 0o700)
        shutil.rmtree(folder)


@pytest.mark.parametrize("failure", ["unpicklable", "size-limit"])
def test_failed_save_into_a_file_whose_folder_takes_no_new_file_keeps_it(bound_by_file_modes, failure):
    """Mended: the file was emptied and written into as the pipeline was pickled, and held the part
    written before the failure."""
    with _kept_in_a_folder_that_takes_no_new_file() as (folder, path):
        done = subprocess.run(bound_by_file_modes([sys.executable, "-c", _FAILING_SAVE, path, failure]), cwd="/",
                              env=dict(os.environ, TMPDIR="/tmp"), capture_output=True, text=True, timeout=600)
        assert done.returncode == 0 and done.stdout == "False\n", done.stdout + done.stderr
        assert Score.load(path) == {"kept": 1} and os.listdir(folder) == ["model.gz"]


# A save over a file that the caller may write in a folder that takes no new file, with a temporary
# folder that has room for 64 KiB only (as a small memory file system), on the file system of
# `where`.
_SAVE_WITH_A_SMALL_TEMPORARY_FOLDER = """
import errno, os, sys, tempfile
import numpy as np
from varnex_ts_libs.utils import score
path, where = sys.argv[1:]


class NoRoomAfter64KiB:
    def __init__(self, raw):
        self._raw = raw

    def write(self, data):
        if self._raw.tell() + len(data) > 1 << 16:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return self._raw.write(data)

    def __getattr__(self, name):
        return getattr(self._raw, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._raw.close()


made = tempfile.TemporaryFile
score.tempfile.TemporaryFile = lambda: NoRoomAfter64KiB(made(dir=where))
print(score.Score.save({"new": np.random.default_rng(0).random(1 << 15)}, path))
"""


@pytest.mark.parametrize("elsewhere", [True, False], ids=["other-file-system", "same-file-system"])
def test_save_into_a_file_whose_folder_takes_no_new_file_with_a_small_temporary_folder(bound_by_file_modes,
                                                                                        elsewhere):
    """A temporary folder on another file system without room for the pickle failed the save, which
    the file's own file system had room for; on the file's own file system no room is a full disk,
    which leaves the file as it was."""
    if elsewhere and not (os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(tempfile.gettempdir()).st_dev):
        pytest.skip("needs a temporary folder on another file system")
    beside = tempfile.mkdtemp()  # on the file system of the stored file
    os.chmod(beside, 0o777)
    where = "/dev/shm" if elsewhere else beside
    try:
        with _kept_in_a_folder_that_takes_no_new_file() as (folder, path):
            done = subprocess.run(
                bound_by_file_modes([sys.executable, "-c", _SAVE_WITH_A_SMALL_TEMPORARY_FOLDER, path, where]),
                cwd="/", capture_output=True, text=True, timeout=600)
            assert done.returncode == 0 and done.stdout == ("True\n" if elsewhere else "False\n"), \
                done.stdout + done.stderr
            stored = Score.load(path)
            if elsewhere:
                np.testing.assert_array_equal(stored["new"], np.random.default_rng(0).random(1 << 15))
            else:
                assert stored == {"kept": 1}
            assert os.listdir(folder) == ["model.gz"]
    finally:
        shutil.rmtree(beside)


def test_save_over_a_stored_file_keeps_its_other_names_owner_and_group(stored_file_case):
    """Mended: the new file put in the path's place took the path's name alone and was the
    saver's: a hard link kept the old pipeline, and the file of another user became the saver's."""
    case, prepare = stored_file_case
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "model.gz")
    try:
        assert Score.save({"kept": 1}, path)
        save = prepare(path, [sys.executable, "-c", "import sys; from varnex_ts_libs.utils.score import Score; "
                              "print(Score.save({'new': 2}, sys.argv[1]))", path])
        before = os.stat(path)
        done = subprocess.run(save, cwd="/", capture_output=True, text=True, timeout=600)
        assert done.returncode == 0 and done.stdout == "True\n", done.stdout + done.stderr
        after = os.stat(path)
        assert (after.st_uid, after.st_gid, after.st_mode) == (before.st_uid, before.st_gid, before.st_mode)
        assert (after.st_ino == before.st_ino) is (case != "root-over-another-user-s-file")
        assert {name: Score.load(os.path.join(folder, name)) for name in os.listdir(folder)} == dict.fromkeys(
            ["model.gz", "other-name"] if case == "hard-link" else ["model.gz"], {"new": 2})
    finally:
        shutil.rmtree(folder)


def test_save_over_a_file_mounted_over_writes_into_it(file_mounted_over):
    """Mended: the file could not be replaced, and the save returned False."""
    source, target = file_mounted_over
    assert Score.save({"new": 2}, target) is True
    assert Score.load(source) == {"new": 2} and Score.load(target) == {"new": 2}
    assert sorted(os.listdir(target.parent)) == ["source", "target"]


@pytest.mark.parametrize("name", [
    "a" * 255, "é" * 127, "😀" * 63 + "abc", "中文" * 42 + "a", "model\udcff.gz", "é中😀\u0301\u05d0 .gz", " ", "1.0", "nan",
], ids=["255-ascii", "254-bytes-two-byte", "255-bytes-four-byte", "253-bytes-three-byte", "undecodable-byte",
        "mixed-scripts", "blank", "number", "nan"])
def test_save_and_load_under_any_file_name_the_system_takes(tmp_path, name):
    # Names of more than 233 bytes were refused: the temporary file beside the target took the
    # whole name and 22 bytes more, beyond the 255 bytes a file name may have.
    path = tmp_path / name
    assert Score.save({"kept": name}, path) is True
    assert Score.load(path) == {"kept": name}
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("where", ["missing/model.gz", "."])
def test_save_to_unusable_path_returns_false(tmp_path, where):
    assert Score.save({"a": 1}, tmp_path / where) is False
    assert os.listdir(tmp_path) == []


def test_save_into_a_fifo_writes_to_it(tmp_path):
    """Mended: a device or FIFO at the path was replaced by a regular file (as root, saving to
    /dev/null replaced the system's null device)."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert Score.save({"a": 1}, fifo) is True
        assert os.path.exists(fifo) and not os.path.isfile(fifo)
        received = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert pickle.loads(gzip.decompress(received)) == {"a": 1}


def _plain_pickle(path):
    path.write_bytes(pickle.dumps({"a": 1}))


def _stored_none(path):
    with gzip.open(path, "wb") as stream:
        pickle.dump(None, stream)


def _truncated(path):
    Score.save(list(range(1000)), path)
    path.write_bytes(path.read_bytes()[:-20])


def _cut_before_trailer(path):
    """The pickle ends before the gzip stream does: unpickling alone would not notice."""
    Score.save({"a": 1}, path)
    path.write_bytes(path.read_bytes()[:-8])


def _trailing_bytes(path):
    Score.save({"a": 1}, path)
    path.write_bytes(path.read_bytes() + b"\x00\x00garbage")


def _wrong_checksum(path):
    Score.save({"a": 1}, path)
    data = bytearray(path.read_bytes())
    data[-8] ^= 0xFF
    path.write_bytes(bytes(data))


@pytest.mark.parametrize(
    "prepare, message_id",
    [(_plain_pickle, "VARNEXTSLIBS0001E"), (_truncated, "VARNEXTSLIBS0001E"), (_stored_none, "VARNEXTSLIBS0002E"),
     (None, "VARNEXTSLIBS0003E"), (_cut_before_trailer, "VARNEXTSLIBS0001E"), (_trailing_bytes, "VARNEXTSLIBS0001E"),
     (_wrong_checksum, "VARNEXTSLIBS0001E")],
    ids=["plain-pickle", "truncated", "stored-none", "missing", "cut-before-trailer", "trailing-bytes",
         "wrong-checksum"],
)
def test_load_errors(tmp_path, caplog, prepare, message_id):
    path = tmp_path / "model.gz"
    if prepare is not None:
        prepare(path)
    with caplog.at_level(logging.ERROR, logger="varnex_ts_libs.utils.score"):
        with pytest.raises(Exception) as info:
            Score.load(str(path))
    text = Messages.get_message(str(path), message_id=message_id)
    assert type(info.value) is Exception and info.value.args == (text,)
    assert [r.getMessage() for r in caplog.records] == [text]


@pytest.mark.parametrize("members", [2, 40])
def test_load_reads_a_file_of_several_gzip_members(tmp_path, members):
    """Mended: a file of gzip members one after another (as a block compressor writes a stored
    pipeline again) was refused as bytes after the compressed stream, though gzip reads it."""
    content = pickle.dumps({"rows": list(range(5000)), "name": "pipeline"}, protocol=2)
    size = -(-len(content) // members)
    path = tmp_path / "model.gz"
    path.write_bytes(b"".join(gzip.compress(content[i:i + size]) for i in range(0, len(content), size)))
    with gzip.open(path, "rb") as stream:
        expected = pickle.load(stream)
    assert Score.load(str(path)) == expected
    data = path.read_bytes()
    for damaged in (data[:-3], data + data[:5]):  # the last member cut short
        path.write_bytes(damaged)
        with pytest.raises(Exception) as info:
            Score.load(str(path))
        assert info.value.args == (Messages.get_message(str(path), message_id="VARNEXTSLIBS0001E"),)


@pytest.mark.parametrize("padding", [
    lambda a, b: a + bytes(16),  # after the last member
    lambda a, b: a + bytes(3) + b,  # between two members
    lambda a, b: a + bytes((1 << 16) + 5) + b + bytes(7),  # longer than one read, and after the last
], ids=["after", "between", "long"])
def test_load_skips_zero_bytes_that_pad_a_member(tmp_path, padding):
    """Mended: zero bytes after a member, which gzip skips, made the file refused as damaged."""
    first, second = {"a": list(range(300))}, {"b": 2}
    path = tmp_path / "model.gz"
    path.write_bytes(padding(gzip.compress(pickle.dumps(first)), gzip.compress(pickle.dumps(second))))
    with gzip.open(path, "rb") as stream:
        expected = pickle.load(stream)
    assert Score.load(str(path)) == expected == first
    path.write_bytes(path.read_bytes() + b"garbage")  # anything but zeros still starts no member
    with pytest.raises(Exception) as info:
        Score.load(str(path))
    assert info.value.args == (Messages.get_message(str(path), message_id="VARNEXTSLIBS0001E"),)


def test_load_holds_no_copy_of_the_whole_content(tmp_path):
    """Mended: the whole decompressed content was read into memory before unpickling, so a small
    damaged file that expands to more than the memory holds brought the process down."""
    path = tmp_path / "expands.gz"
    with gzip.open(path, "wb") as stream:
        zeros = bytes(1 << 20)
        for _ in range(64):
            stream.write(zeros)
    tracemalloc.start()
    try:
        with pytest.raises(Exception) as info:
            Score.load(str(path))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert info.value.args == (Messages.get_message(str(path), message_id="VARNEXTSLIBS0001E"),)
    assert peak < 8 << 20


@pytest.mark.parametrize("content", [np.random.default_rng(5).bytes(300_000), bytes(65_536)], ids=["random", "zeros"])
@pytest.mark.parametrize("damage, loads", [(None, True), (lambda b: b[:-4], False), (lambda b: b + b"x", False)],
                         ids=["whole", "cut", "appended"])
def test_load_of_content_longer_than_one_read(tmp_path, content, damage, loads):
    path = tmp_path / "model.gz"
    assert Score.save({"content": content}, path)
    if damage is not None:
        path.write_bytes(damage(path.read_bytes()))
    if loads:
        assert Score.load(path) == {"content": content}
    else:
        with pytest.raises(Exception, match="could not be read"):
            Score.load(path)


@pytest.mark.parametrize("layout", ["C", "F"])
def test_save_and_load_hold_no_second_copy_of_a_large_array(tmp_path, layout):
    # Random values hardly compress: handed to the compressor whole, the array came out as a second
    # copy of itself and more (about 2.9 times its size at save), and read back whole beside the
    # array being loaded (twice its size at load).
    values = np.asarray(np.random.default_rng(3).normal(size=(1000, 1000)), order=layout)
    path = tmp_path / "model.gz"
    tracemalloc.start()
    try:
        assert Score.save({"values": values}, path)
        saved = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        loaded = Score.load(path)
        load_peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(loaded["values"], values)
    assert saved < values.nbytes // 8
    assert load_peak < values.nbytes + values.nbytes // 8


def test_stored_content_is_the_pickle_of_the_object(tmp_path):
    # Written a chunk at a time, the file still holds exactly the pickle of the object.
    obj = {"c": np.arange(300_000.0), "f": np.asfortranarray(np.arange(60_000.0).reshape(300, 200)),
           "text": "t" * 100_000, "bytes": b"q" * 200_000}
    path = tmp_path / "model.gz"
    assert Score.save(obj, path)
    with gzip.open(path, "rb") as stream:
        assert stream.read() == pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    loaded = Score.load(path)
    assert loaded["text"] == obj["text"] and loaded["bytes"] == obj["bytes"]
    np.testing.assert_array_equal(loaded["f"], obj["f"])
    assert loaded["f"].flags.f_contiguous


def test_load_of_a_directory_is_refused(tmp_path):
    with pytest.raises(Exception) as info:
        Score.load(str(tmp_path))
    assert info.value.args == (Messages.get_message(str(tmp_path), message_id="VARNEXTSLIBS0003E"),)


def test_load_docstring_warns_about_untrusted_files():
    assert "trust" in Score.load.__doc__


def test_module_is_compiled():
    assert not score.__file__.endswith(".py")
    assert logging.getLogger("varnex_ts_libs.utils.score").level == logging.WARNING
