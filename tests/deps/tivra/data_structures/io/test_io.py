"""Sinks and formats callers implement, the queue-fed reader and the keyed-series writer."""

import errno
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

from varnex_ts_libs.deps import tivra
from varnex_ts_libs.deps.tivra.data_structures.io.Lacomvir import Lacomvir
from varnex_ts_libs.deps.tivra.data_structures.io.Lurivask import Lurivask
from varnex_ts_libs.deps.tivra.data_structures.io.Mavorelin import Mavorelin
from varnex_ts_libs.deps.tivra.data_structures.io.Molvendra import Molvendra
from varnex_ts_libs.deps.tivra.data_structures.io.MultiMolvendra import MultiMolvendra


def test_interfaces_are_abstract():
    with pytest.raises(TypeError):
        Lurivask()
    with pytest.raises(TypeError):
        Molvendra()

    class NoWrite(Molvendra):
        pass

    with pytest.raises(TypeError):
        NoWrite()

    class Format(Molvendra):
        def write(self, observations, encode_value_func, options):
            return super().write(observations, encode_value_func, options)

    assert Format().write([], str, options={}) is None
    with pytest.raises(TypeError):
        Format().write([], str)


class Item:
    def __init__(self, handle):
        self._j_observation = handle


def test_reader_takes_what_was_queued():
    q = queue.Queue()
    reader = Mavorelin(q)
    assert reader._py_queue is q and reader.poll() == []
    for handle in ("h1", "h2", "h3"):
        q.put(Item(handle))
    assert reader.poll() == ["h1", "h2", "h3"] and q.empty()
    message = object()
    assert reader.parse(message) is message


def test_reader_leaves_later_items_for_the_next_poll():
    class Growing(queue.Queue):
        def get(self, block=True, timeout=None):
            item = super().get(block, timeout)
            if item._j_observation == "first":
                self.put(Item("late"))
            return item

    q = Growing()
    q.put(Item("first"))
    reader = Mavorelin(q)
    assert reader.poll() == ["first"]
    assert reader.poll() == ["late"]


def test_reader_refuses_an_item_that_is_no_observation(within):
    q = queue.Queue()
    for item in (Item("h1"), "not an observation", Item("h2")):
        q.put(item)
    with pytest.raises(AttributeError, match="_j_observation"):
        Mavorelin(q).poll()
    assert q.qsize() == 1  # the items after the failing one stay queued

    # A stream fed through the reader stops with that error instead of leaving the item out.
    from varnex_ts_libs.deps.tivra import stream_time_series

    q = queue.Queue()
    for item in (tivra.observation(1, 1.0), "not an observation", tivra.observation(2, 2.0), stream_time_series.END):
        q.put(item)
    with pytest.raises(AttributeError, match="_j_observation"):
        within(lambda: list(stream_time_series.queue(q)))


def test_writer_forwards_in_order(recording):
    tsc, log = recording()
    writer = Lacomvir(tsc, tsc.writer)
    assert writer.encode_value(str).encode_key(repr).option("a", 1).options(b="x", c="y") is writer
    assert writer.options() is writer
    names = [(name.rsplit(".", 1)[-1], args) for name, args in log if name.startswith("tsc.writer")]
    assert [n for n, _ in names] == ["encodeValue", "encodeKey", "option", "option", "option"]
    assert [a for n, a in names if n == "option"] == [("a", 1), ("b", "x"), ("c", "y")]
    assert writer.object_file("/tmp/x") is None
    assert writer.save(object()) is None
    assert log[-2][0] == "tsc.lenvatri.java_implementations.JavaMultiMolvendra"


@pytest.fixture
def multi_series():
    return tivra.lendrova({
        "a": tivra.observations(np.array([1, 2]), np.array([1.5, 2.5])).to_time_series(),
        "b": tivra.observations(np.array([3]), np.array([-1.0])).to_time_series(),
    })


@pytest.mark.parametrize("name", ["séries-中文-😀.json", "series\udcff.json", b"series\xff.json"],
                         ids=["scripts", "undecodable-text", "undecodable-bytes"])
def test_object_file_and_output_stream_under_any_name_the_system_takes(multi_series, tmp_path, name):
    # Names of bytes that are no UTF-8 were refused (a cast error), and a stream opened by them
    # could not be printed.
    path = os.path.join(os.fsencode(tmp_path) if isinstance(name, bytes) else str(tmp_path), name)
    multi_series.write().object_file(path)
    with open(path) as f:
        assert [s["key"] for s in json.load(f)["state"]["series"]] == ["a", "b"]
    stream = tivra._get_context().packages.java.io.FileOutputStream(path)
    assert repr(stream).startswith("FileOutputStream(") and str(stream) == repr(stream)
    stream.write("x")
    stream.close()
    with open(path) as f:
        assert f.read() == "x"


# A stream over a FIFO whose reader is another thread of the process: the pipe is full and the
# stream still holds bytes when the last reference to it goes.
_DROPPED_INTO_A_FULL_FIFO = """
import fcntl, os, sys, threading
from varnex_ts_libs.deps import tivra
path = sys.argv[1]
sys.setswitchinterval(1000)  # the main thread keeps the GIL unless it gives it up itself
opened, go_on = threading.Event(), threading.Event()
read, room = [], []
def reader():
    fd = os.open(path, os.O_RDONLY)
    room.append(fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ))
    opened.set()
    go_on.wait()
    while chunk := os.read(fd, 1 << 16):
        read.append(len(chunk))
    os.close(fd)
thread = threading.Thread(target=reader)
thread.start()
stream = tivra._get_context().packages.java.io.FileOutputStream(path)
opened.wait()
stream.write(b"x" * room[0])  # fills the pipe
stream.write(b"y" * 100)  # held by the stream
go_on.set()
del stream  # closes the stream, which waits for the reader
thread.join()
print(sum(read) - room[0])
"""


def _words_of_a_child_with_a_fifo(tmp_path, script):
    """The words that `script` prints, run in a child interpreter with the path of a new FIFO."""
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    child = subprocess.run([sys.executable, "-c", script, str(fifo)], capture_output=True, text=True, timeout=240)
    assert child.returncode == 0, child.stderr[-2000:]
    return child.stdout.split()


def test_dropping_an_open_output_stream_lets_a_fifo_reader_thread_run(tmp_path):
    # Dropping the stream closed it with the GIL held: the bytes it held waited for room in the
    # pipe, and the thread that reads the pipe waited for the GIL.
    assert _words_of_a_child_with_a_fifo(tmp_path, _DROPPED_INTO_A_FULL_FIFO) == ["100"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full, a device that is always full")
@pytest.mark.parametrize("fail", ["write", "flush", "close"])
def test_output_stream_failures_carry_the_system_s_reason(fail):
    # The errors said only "writing to /dev/full failed", without why.
    stream = tivra._get_context().packages.java.io.FileOutputStream("/dev/full")
    try:
        with pytest.raises(Exception, match=os.strerror(errno.ENOSPC)) as raised:
            if fail == "write":
                stream.write(b"x" * (1 << 20))  # more than the stream holds
            else:
                stream.write(b"x")
                getattr(stream, fail)()
        assert type(raised.value).__name__ == "EngineError"
    finally:
        try:
            stream.close()
        except Exception:
            pass


# A thread writes an object file into a FIFO that the main thread reads. Once the first byte is
# read, the writer is in the middle of a text longer than the pipe holds: its descriptor is open.
_OBJECT_FILE_INTO_A_FIFO = """
import fcntl, os, sys, threading
import numpy as np
from varnex_ts_libs.deps import tivra
path = sys.argv[1]
series = tivra.lendrova({"k%d" % i: tivra.observations(np.arange(5000), np.arange(5000.0)).to_time_series()
                         for i in range(20)})
writer = threading.Thread(target=lambda: series.write().object_file(path))
writer.start()
fd = os.open(path, os.O_RDONLY)
text = [os.read(fd, 1)]
others = [int(n) for n in os.listdir("/proc/self/fd") if int(n) != fd
          and os.path.realpath("/proc/self/fd/" + n) == os.path.realpath(path)]
print(len(others), all(fcntl.fcntl(n, fcntl.F_GETFD) & fcntl.FD_CLOEXEC for n in others))
while chunk := os.read(fd, 1 << 16):
    text.append(chunk)
writer.join()
print(len(b"".join(text)) > 4 * fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ))
"""


def test_object_file_written_into_a_fifo_is_not_inherited_by_started_processes(tmp_path):
    # The FIFO was opened without close-on-exec: a process that another thread started while the
    # text was written kept the FIFO open, and its reader waited for the end of the text.
    assert _words_of_a_child_with_a_fifo(tmp_path, _OBJECT_FILE_INTO_A_FIFO) == ["1", "True", "True"]


def test_object_file_is_engine_text(multi_series, tmp_path):
    path = tmp_path / "series.json"
    multi_series.write().encode_value(lambda v: "%.2f" % v).option("sep", ";").object_file(str(path))
    text = json.loads(path.read_text())
    assert text["format"] == "varnex-engine"
    state = text["state"]
    assert state["options"] == [["sep", ";"]]
    assert state["series"] == [{"key": "a", "ticks": [1, 2], "values": ["1.50", "2.50"]},
                               {"key": "b", "ticks": [3], "values": ["-1.00"]}]

    from varnex_ts_libs.deps.tivra.data_structures.lendrova.MultiTimeSeries import MultiTimeSeries

    mapped = multi_series.materialize().map(lambda v: object())  # values the text cannot hold
    objects = MultiTimeSeries(mapped._tsc, mapped._j_bound_mts.toMultiTimeSeries())
    with pytest.raises(TypeError, match="cannot serialise"):
        objects.write().object_file(str(tmp_path / "objects.json"))


# Writes an object file (given a second name with "link"), then writes another over it under a file
# size limit smaller than the new text: the second write fails part way.
_OBJECT_FILE_OVER_THE_SIZE_LIMIT = """
import os, resource, signal, sys
import numpy as np
from varnex_ts_libs.deps import tivra
folder = sys.argv[1]
path = os.path.join(folder, "series.json")
small = tivra.lendrova({"a": tivra.observations(np.array([1]), np.array([1.0])).to_time_series()})
large = tivra.lendrova({"k%d" % i: tivra.observations(np.arange(500), np.arange(500.0)).to_time_series()
                        for i in range(20)})
small.write().object_file(path)
os.chmod(path, 0o640)
if sys.argv[2] == "link":
    os.link(path, os.path.join(folder, "other-name.json"))
kept = open(path).read()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails with EFBIG instead of ending the process
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    large.write().object_file(path)
except Exception as e:
    print(type(e).__name__, "File too large" in str(e))
print(open(path).read() == kept, sorted(os.listdir(folder)), oct(os.stat(path).st_mode & 0o777))
"""


@pytest.mark.parametrize("names, listed", [("one", "['series.json']"), ("link", "['other-name.json', 'series.json']")],
                         ids=["one-name", "two-names"])
def test_a_failed_object_file_write_leaves_the_existing_file(tmp_path, names, listed):
    """Mended: the file was emptied first and held the part of the new text written before the
    failure; a file with a second name, written into in place, still was."""
    child = subprocess.run([sys.executable, "-c", _OBJECT_FILE_OVER_THE_SIZE_LIMIT, str(tmp_path), names],
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == ["EngineError True", "True %s 0o640" % listed]


def test_a_shorter_object_file_written_into_a_file_with_two_names_leaves_no_old_text(multi_series, tmp_path):
    path, other = tmp_path / "series.json", tmp_path / "other-name.json"
    tivra.lendrova({"k%d" % i: tivra.observations(np.arange(50), np.arange(50.0)).to_time_series()
                    for i in range(5)}).write().object_file(str(path))
    os.link(path, other)
    multi_series.write().object_file(str(path))
    assert os.path.samefile(path, other)
    assert [s["key"] for s in json.loads(other.read_text())["state"]["series"]] == ["a", "b"]


_WRITE_AN_OBJECT_FILE = """
import sys
import numpy as np
from varnex_ts_libs.deps import tivra
series = tivra.lendrova({"a": tivra.observations(np.array([1]), np.array([1.0])).to_time_series()})
try:
    series.write().object_file(sys.argv[1])
except Exception as e:
    print(type(e).__name__, "Permission denied" in str(e))
"""


@pytest.mark.parametrize("folder_mode, file_mode, expected", [
    (0o700, 0o444, "EngineError True\n"),
    (0o500, 0o666, ""),
    (0o1777, 0o666, ""),
], ids=["read-only-file", "read-only-folder", "sticky-folder"])
def test_object_file_over_a_stored_file_follows_the_file_s_own_permission(bound_by_file_modes, folder_mode, file_mode,
                                                                           expected):
    # A read-only file is not replaced; a file that the caller may write but not replace (its
    # folder takes no new file, or has the sticky bit and another owner) is written to.
    root = os.geteuid() == 0
    sticky = bool(folder_mode & 0o1000)
    if sticky and not root:
        pytest.skip("needs a file of another user, which only root can make")
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "series.json")
    try:
        with open(path, "w") as f:
            f.write("kept")
        os.chmod(path, file_mode)
        if root and not sticky:
            os.chown(folder, 65534, 65534)
        os.chmod(folder, folder_mode)
        child = subprocess.run(bound_by_file_modes([sys.executable, "-c", _WRITE_AN_OBJECT_FILE, path]), cwd="/",
                               capture_output=True, text=True, timeout=600)
        assert child.returncode == 0, child.stderr[-2000:]
        assert child.stdout == expected
        with open(path) as f:
            text = f.read()
        assert (text == "kept") is bool(expected)
        assert expected or [s["key"] for s in json.loads(text)["state"]["series"]] == ["a"]
        assert os.listdir(folder) == ["series.json"]
    finally:
        os.chmod(folder, 0o700)
        shutil.rmtree(folder)


def test_object_file_over_a_stored_file_keeps_its_other_names_owner_and_group(stored_file_case):
    # A file put in the path's place took the path's name alone and was the writer's: a hard
    # link kept the old text, and the file of another user became the writer's.
    case, prepare = stored_file_case
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "series.json")
    try:
        with open(path, "w") as f:
            f.write("kept")
        command = prepare(path, [sys.executable, "-c", _WRITE_AN_OBJECT_FILE, path])
        before = os.stat(path)
        child = subprocess.run(command, cwd="/", capture_output=True, text=True, timeout=600)
        assert child.returncode == 0 and child.stdout == "", child.stdout + child.stderr[-2000:]
        after = os.stat(path)
        assert (after.st_uid, after.st_gid, after.st_mode) == (before.st_uid, before.st_gid, before.st_mode)
        # root gives a new file the owner and group; the others write into the file itself
        assert (after.st_ino == before.st_ino) is (case != "root-over-another-user-s-file")
        for name in os.listdir(folder):
            with open(os.path.join(folder, name)) as f:
                assert [s["key"] for s in json.loads(f.read())["state"]["series"]] == ["a"], name
        assert len(os.listdir(folder)) == (2 if case == "hard-link" else 1)
    finally:
        shutil.rmtree(folder)


def test_object_file_over_a_file_mounted_over_writes_into_it(multi_series, file_mounted_over):
    # The file could not be replaced, and the write failed.
    source, target = file_mounted_over
    multi_series.write().object_file(str(target))
    assert [s["key"] for s in json.loads(source.read_text())["state"]["series"]] == ["a", "b"]
    assert sorted(os.listdir(target.parent)) == ["source", "target"]


@pytest.mark.parametrize("kind", ["fifo", "link"])
def test_object_file_through_a_fifo_or_a_symbolic_link(multi_series, tmp_path, kind):
    # Only a regular file is replaced: a FIFO is written to, a link keeps pointing at the file it names.
    path = tmp_path / "out"
    if kind == "fifo":
        os.mkfifo(path)
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            multi_series.write().object_file(str(path))
            text = os.read(reader, 1 << 16).decode()
        finally:
            os.close(reader)
    else:
        (tmp_path / "real.json").write_text("old")
        os.symlink("real.json", path)
        multi_series.write().object_file(str(path))
        assert os.path.islink(path) and sorted(os.listdir(tmp_path)) == ["out", "real.json"]
        text = (tmp_path / "real.json").read_text()
    assert [s["key"] for s in json.loads(text)["state"]["series"]] == ["a", "b"]


def test_object_file_refuses_a_path_with_a_nul_character(multi_series, tmp_path):
    with pytest.raises(ValueError, match="NUL"):
        multi_series.write().object_file(str(tmp_path / "series.json") + "\0.other")
    assert not (tmp_path / "series.json").exists()  # the path up to the NUL


def test_save_calls_the_keyed_format(multi_series):
    calls = []

    class Format(MultiMolvendra):
        def write(self, observations_dict, encode_key_func, encode_value_func, options):
            calls.append(({k: list(v._raw_iter()) for k, v in observations_dict.items()},
                          encode_key_func, encode_value_func, options))

    multi_series.write().option("n", 3).save(Format())
    observations, key_encoder, value_encoder, options = calls[0]
    assert observations == {"a": [(1, 1.5), (2, 2.5)], "b": [(3, -1.0)]}
    assert key_encoder is str and value_encoder is str and options == {"n": 3}

    encoder = lambda v: "<%s>" % v  # noqa: E731
    multi_series.write().encode_value(encoder).save(Format())
    assert calls[1][2] is encoder


def test_an_option_set_while_the_writer_compares_keys(multi_series):
    # A key's __eq__ that sets options of the same writer (its lock lets the thread in again) grew
    # the options under the walk that compared them: the value that replaced the key's went to freed
    # memory and the key kept its first value.
    writer = multi_series.write()
    more = iter([range(50)])

    class Key:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            for i in next(more, ()):
                writer.option("k%d" % i, i)
            return isinstance(other, Key)

    calls = []

    class Format(MultiMolvendra):
        def write(self, observations_dict, encode_key_func, encode_value_func, options):
            calls.append(options)

    key = Key()
    writer.option(key, "first").option(Key(), "second").save(Format())
    assert list(calls[0]) == [key] + ["k%d" % i for i in range(50)]
    assert list(calls[0].values()) == ["second"] + list(range(50))


@pytest.mark.parametrize("first,second", [(2**70, float(2**70)), (1 + 0j, 1)])
def test_save_refuses_two_keys_that_a_dictionary_holds_as_one(multi_series, first, second):
    from varnex_ts_libs.deps.tivra.data_structures.lendrova.MultiTimeSeries import MultiTimeSeries

    class Format(MultiMolvendra):
        def write(self, observations_dict, encode_key_func, encode_value_func, options):
            raise AssertionError("the format got %r" % (observations_dict,))

    mapped = multi_series.materialize().map_series_key(lambda key: first if key == "a" else second)
    apart = MultiTimeSeries(mapped._tsc, mapped._j_bound_mts.toMultiTimeSeries())
    with pytest.raises(ValueError, match="are distinct in the engine but one key in a Python dictionary"):
        apart.write().save(Format())  # one of the two series would not reach the format
