"""The stream runtime from Python: back-pressure under a slow consumer, engine threads that end with
their last handle or with the interpreter (also while a callback runs), and blocking calls that let
signals through."""

import gc
import inspect
import queue
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from varnex_ts_libs import _engine
from varnex_ts_libs.deps import tivra
from varnex_ts_libs.deps.tivra import stream_time_series


@pytest.fixture
def small_outputs():
    before = _engine.stream_capacity()
    _engine.set_stream_capacity(1000)
    yield
    _engine.set_stream_capacity(before)


def wait_for(condition, timeout=60):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.01)


def test_a_slow_consumer_holds_the_reader_back(small_outputs, within):
    q = queue.Queue()
    stream = stream_time_series.queue(q).map(lambda v: v + 1)
    stream.peek()  # driven, and buffering, from now on
    total = 100000
    for start in range(0, total, 500):
        for t in range(start, start + 500):
            q.put_nowait(tivra.observation(t, float(t)))
        time.sleep(0.001)
    time.sleep(0.2)
    assert q.qsize() > total // 2  # the reader stopped while nobody consumed
    q.put_nowait(stream_time_series.END)

    def consume():
        ticks = []
        for series in stream:
            ticks.extend(t for t, _ in series._j_ts.materialize().pairIterator())
        return ticks

    assert within(consume, 120) == list(range(total))


@pytest.mark.parametrize("dropped", ["s.map(lambda v: v)", "s.to_observation_stream()"])
def test_a_dropped_consumer_holds_the_others_back_no_more(dropped):
    # A derived stream or an observation stream read once and dropped: its output, which nothing can
    # read any more, used to fill up and stop the pipeline for every other consumer for good.
    child = run_child("""
        import gc, queue
        from varnex_ts_libs import _engine
        from varnex_ts_libs.deps import tivra
        from varnex_ts_libs.deps.tivra import stream_time_series

        _engine.set_stream_capacity(5)
        q = queue.Queue()
        s = stream_time_series.queue(q)
        dropped = %s
        dropped.peek()
        s.peek()  # both outputs attached before the data comes, the dropped one first
        for t in range(100):
            q.put_nowait(tivra.observation(t, float(t)))
        q.put_nowait(stream_time_series.END)
        dropped.poll()
        del dropped
        gc.collect()
        print(sum(len(series.materialize()) for series in s))
    """ % dropped)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["100"]


@pytest.mark.parametrize("last, stage", [
    # Windows of 10^12 ticks, one every tick, over observations at 0 and 10^12: every window from
    # the second on holds the later one. They used to be built into one batch, which no memory holds.
    (10 ** 12, "segment_by_time(10 ** 12, 1)"),
    # The 10^8 - 1 ticks of the gap, interpolated or null: about 20 GB when they were made at once.
    (10 ** 8, "resample(1, interpolators.linear())"),
    (10 ** 8, "resample(1, None)"),
])
def test_a_gap_that_makes_many_windows_or_ticks_hands_them_on_in_parts(last, stage):
    # The child's address space is capped, so that this fails instead of filling the machine.
    child = run_child("""
        import itertools, queue, resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        from varnex_ts_libs import _engine
        from varnex_ts_libs.deps import tivra
        from varnex_ts_libs.deps.tivra import stream_time_series
        from varnex_ts_libs.deps.tivra.functions import interpolators

        _engine.set_stream_capacity(1000)
        q = queue.Queue()
        for t in (0, %d):
            q.put_nowait(tivra.observation(t, 1.0))
        q.put_nowait(stream_time_series.END)
        starts = []
        for batch in stream_time_series.queue(q).%s:
            starts.extend(t for t, _ in batch._j_ts.materialize().pairIterator())
            if len(starts) >= 3000:
                break
        print(starts[:3000] == list(range(3000)))
    """ % (last, stage))
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["True"]


@pytest.mark.parametrize("n, stage, consume, printed", [
    # 99,001 windows of 1000 observations, 10^8 values: one reader batch made them all at once,
    # and a buffer of 65,536 of them held 6.5 * 10^7 values, more than the child may have.
    (10 ** 5, "segment(1000, 1)", "run", "ran"),
    (10 ** 5, "segment(1000, 1)", "iterate", "99001"),
    # Every window from each tick to the largest: 2 * 10^8 values, built into one batch.
    (2 * 10 ** 4, "segment_by_time(2 ** 63 - 1, 1)", "iterate", "20000"),
    # 1000 ticks around each of 10^5 anchors that a Python function finds: the parts are handed on
    # without the interpreter's lock, which the consumer needs to take them.
    (10 ** 5, "segment_by_anchor(lambda v: True, 500, 499)", "run", "ran"),
    (10 ** 5, "segment_by_anchor(lambda v: True, 500, 499)", "iterate", "100000"),
    # Each left observation with the right ones of the 1000 ticks around it.
    (10 ** 5, "interval_join(stream_time_series.queue(right), lambda v: True, 500, 499)", "run", "ran"),
    (10 ** 5, "interval_join(stream_time_series.queue(right), lambda v: True, 500, 499)", "iterate", "100000"),
])
def test_long_overlapping_segments_are_handed_on_in_parts(n, stage, consume, printed):
    # The consumer keeps nothing, so the stream's own memory is all that counts.
    child = run_child("""
        import queue, resource
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        from varnex_ts_libs.deps import tivra
        from varnex_ts_libs.deps.tivra import stream_time_series

        q, right = queue.Queue(), queue.Queue()
        for t in range(%d):
            q.put_nowait(tivra.observation(t, t))
            right.put_nowait(tivra.observation(t, t))
        q.put_nowait(stream_time_series.END)
        right.put_nowait(stream_time_series.END)
        stream = stream_time_series.queue(q).%s
        if %r == "run":
            stream.run()
            print("ran")
        else:
            print(sum(len(batch.materialize()) for batch in stream))
    """ % (n, stage, consume))
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == [printed]


def test_threads_end_with_the_last_handle(within):
    q = queue.Queue()
    stream = stream_time_series.queue(q).map(lambda v: v)
    q.put_nowait(tivra.observation(1, 1.0))
    within(stream.poll)
    assert _engine.stream_threads() >= 1
    del stream
    gc.collect()
    wait_for(lambda: _engine.stream_threads() == 0)


def run_child(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout)


def test_engine_threads_do_not_outlive_the_interpreter():
    child = run_child("""
        import queue, threading
        from varnex_ts_libs.deps import tivra
        from varnex_ts_libs.deps.tivra import stream_time_series

        q = queue.Queue()
        stream = stream_time_series.queue(q).map(lambda v: v * 2)
        q.put_nowait(tivra.observation(0, 1.0))
        print(list(stream.poll().materialize()._raw_iter()))

        def endless():
            try:
                while True:
                    stream.poll()
            except StopIteration:
                print("consumer ended")

        threading.Thread(target=endless, daemon=True).start()
    """)
    assert child.returncode == 0, child.stderr
    assert "[(0, 2.0)]" in child.stdout
    assert "Fatal" not in child.stderr


EXIT_WHILE_CALLER_CODE_RUNS = """
    import queue, sys, threading, time
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import stream_time_series
    from varnex_ts_libs.deps.tivra.data_structures.io.DataSink import DataSink

    entered = threading.Event()

    def busy(v):
        entered.set()
        while True:
            pass

    def sleeping(v):
        entered.set()
        time.sleep(2)
        return v

    class Blocked(DataSink):
        def dump(self, observations):
            entered.set()
            threading.Event().wait()

    q = queue.Queue()
    for t in range(20):
        q.put_nowait(tivra.observation(t, float(t)))
    stream = stream_time_series.queue(q)
    stream = {"busy": lambda: stream.map(busy), "sleeping": lambda: stream.map(sleeping),
              "blocked_sink": lambda: stream.add_sink(Blocked())}[MODE]()
    stream.peek()
    assert entered.wait(60)
    print("leaving", flush=True)
    sys.exit(3)
"""


@pytest.mark.parametrize("mode", ["busy", "sleeping", "blocked_sink"])
def test_the_interpreter_exits_while_a_callback_runs(mode):
    # A callback that never returns stays behind as a daemon thread would: the interpreter exits
    # past it, with the script's exit code.
    child = run_child(EXIT_WHILE_CALLER_CODE_RUNS.replace("MODE", repr(mode)))
    assert "leaving" in child.stdout
    assert child.returncode == 3, child.stderr
    assert "FATAL" not in child.stderr and "Fatal" not in child.stderr


def test_the_interpreter_exits_while_a_thread_keeps_starting_streams():
    # A callback that never returns keeps the exit waiting, with the GIL given up, while another
    # thread starts and drains new streams. A stream started once every pipeline was halted used
    # to run: its poll waited with the GIL held (the interpreter was exiting) for engine threads that
    # needed the GIL to read, and the exit hung.
    child = run_child("""
        import queue, sys, threading
        from varnex_ts_libs.deps import tivra
        from varnex_ts_libs.deps.tivra import stream_time_series
        from varnex_ts_libs.deps.tivra.exceptions import EndOfStream

        entered = threading.Event()

        def stuck(v):
            entered.set()
            threading.Event().wait()

        def wait_for_ever():
            try:
                held.poll()
            except EndOfStream:
                pass

        q = queue.Queue()
        q.put_nowait(tivra.observation(0, 0.0))
        held = stream_time_series.queue(q).map(stuck)
        threading.Thread(target=wait_for_ever, daemon=True).start()
        assert entered.wait(60)

        def start_streams():
            while True:
                source = queue.Queue()
                source.put_nowait(tivra.observation(0, 1.0))
                source.put_nowait(stream_time_series.END)
                for _ in stream_time_series.queue(source).map(lambda v: v):
                    pass

        threading.Thread(target=start_streams, daemon=True).start()
        print("leaving", flush=True)
        sys.exit(3)
    """)
    assert "leaving" in child.stdout
    assert child.returncode == 3, child.stderr[-2000:]


READERS = {
    # a poll that gives a generator, which the engine runs to take the batch
    "generator": """
        class Reader(PullMovakrinReader):
            def poll(self):
                def batch():
                    hold()
                    yield (0, 1.0)
                return batch()
    """,
    # a parse that gives an object whose engine observation is a property
    "observation-property": """
        class Parsed:
            @property
            def _j_observation(self):
                hold()

        class Reader(PullMovakrinReader):
            def poll(self):
                return [0]

            def parse(self, message):
                return Parsed()
    """,
}


@pytest.mark.parametrize("reader", sorted(READERS))
def test_the_interpreter_exits_while_a_reader_runs_python_code(reader):
    # The engine runs a reader's Python code on its own thread, which the interpreter ends when that
    # code takes the GIL back; the thread used to unwind through Python objects without the GIL,
    # and the process crashed.
    child = run_child("""
        import sys, threading, time
        from varnex_ts_libs.deps import tivra
        from varnex_ts_libs.deps.tivra.data_structures.io.PullMovakrinReader import PullMovakrinReader
        from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.Movakrin import Movakrin

        entered = threading.Event()

        def hold():
            entered.set()
            while True:
                time.sleep(0.0005)
    """ + READERS[reader] + """
        tsc = tivra._get_context()
        proxy = tsc.lenvatri.java_implementations.JavaPullMovakrinReader(Reader())
        stream = Movakrin(tsc, tsc.packages.time_series.streaming.StreamTimeSeries.fromReader(proxy, None))
        stream.peek()
        assert entered.wait(60)
        print("leaving", flush=True)
        sys.exit(3)
    """)
    assert "leaving" in child.stdout, child.stderr[-2000:]
    assert child.returncode == 3, child.stderr[-2000:]


def test_the_interpreter_exits_while_a_gap_is_drained():
    # A run drains the parts of a long gap without waiting for room below, so the stage used to go
    # on to the last part (10^12 windows) after the pipeline had stopped, and the exit waited for it.
    # The sink has seen both observations, so the gap is handed on from then on.
    child = run_child("""
        import queue, sys, threading
        from varnex_ts_libs.deps import tivra
        from varnex_ts_libs.deps.tivra import stream_time_series

        entered = threading.Event()

        class Seen:
            def dump(self, observations):
                entered.set()

        q = queue.Queue()
        for t in (0, 10 ** 12):
            q.put_nowait(tivra.observation(t, 1.0))
        q.put_nowait(stream_time_series.END)
        stream = stream_time_series.queue(q).add_sink(Seen()).segment_by_time(10 ** 12, 1)
        threading.Thread(target=stream.run, daemon=True).start()
        assert entered.wait(60)
        print("leaving", flush=True)
        sys.exit(3)
    """)
    assert "leaving" in child.stdout
    assert child.returncode == 3, child.stderr[-2000:]


def test_a_stopped_pipeline_calls_nothing_after_the_running_call():
    q = queue.Queue()
    for t in range(5):
        q.put_nowait(tivra.observation(t, float(t)))
    entered, release = threading.Event(), threading.Event()
    calls = []

    def held(v):
        calls.append(v)
        entered.set()
        release.wait(60)
        return v

    stream = stream_time_series.queue(q).map(held)
    stream.peek()
    assert entered.wait(30)
    del stream  # the last handle: the pipeline stops while the first call runs
    gc.collect()
    release.set()
    wait_for(lambda: _engine.stream_threads() == 0)
    assert calls == [0.0]


class _Watched(queue.Queue):
    """A queue that tells when the engine's reader first asks it, which a poll's start brings about."""

    def __init__(self):
        super().__init__()
        self.polled = threading.Event()

    def qsize(self):
        self.polled.set()
        return super().qsize()


def test_a_blocking_poll_lets_an_interrupt_through():
    child = run_child("import queue, threading\n" + inspect.getsource(_Watched) + textwrap.dedent("""
        import os, signal
        from varnex_ts_libs.deps.tivra import stream_time_series

        q = _Watched()

        def interrupt():  # only once the main thread waits inside the poll, however slow the machine
            q.polled.wait()
            os.kill(os.getpid(), signal.SIGINT)

        stream = stream_time_series.queue(q)
        threading.Thread(target=interrupt, daemon=True).start()
        try:
            stream.poll()
        except KeyboardInterrupt:
            print("interrupted")
    """))
    assert child.returncode == 0, child.stderr
    assert "interrupted" in child.stdout


def test_other_python_threads_run_while_a_poll_waits(within):
    q = _Watched()
    stream = stream_time_series.queue(q)
    counted = []

    def count_then_produce():  # Python work, which needs the interpreter lock, while the poll waits
        q.polled.wait()
        n = 0
        while n < 200000:
            n += 1
        counted.append(n)
        q.put_nowait(tivra.observation(5, 5.0))

    threading.Thread(target=count_then_produce).start()
    series = within(stream.poll)
    assert list(series.materialize()._raw_iter()) == [(5, 5.0)]
    assert counted == [200000]


def test_a_callback_that_waits_for_its_own_stream_is_refused(within):
    # The callback runs on the stream's own thread, so the results it would wait for never come: a
    # blocking poll or run from there used to hang for ever. A look that does not wait still works.
    q = queue.Queue()
    for t in range(3):
        q.put(tivra.observation(t, float(t)))
    q.put(stream_time_series.END)
    streams, seen = [], []

    def f(v):
        seen.append(streams[0].peek())
        streams[0].poll(1)
        return v

    streams.append(stream_time_series.queue(q).map(f))
    with pytest.raises(_engine.EngineError, match="cannot wait for the stream's own results"):
        within(lambda: list(streams[0]))
    assert seen == [None]


FORKED_WHILE_A_STREAM_RUNS = """
    import os, queue, signal, sys
    from varnex_ts_libs import _engine
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import stream_time_series

    q = queue.Queue()
    live = stream_time_series.queue(q).map(lambda v: v * 2)
    q.put_nowait(tivra.observation(0, 1.0))
    print(list(live.poll().materialize()._raw_iter()), flush=True)  # its engine threads run from now on
    pid = os.fork()
    if pid == 0:
        signal.alarm(120)  # a hang ends the child, not the test's run
        q.put_nowait(tivra.observation(1, 2.0))  # no engine thread of the child reads it
        try:
            live.poll()
        except BaseException as e:
            print("inherited poll:", type(e).__name__, flush=True)
        source = queue.Queue()
        for t in range(3):
            source.put_nowait(tivra.observation(t, float(t)))
        source.put_nowait(stream_time_series.END)
        print("new stream:", sum(len(s.materialize()) for s in stream_time_series.queue(source).map(abs)), flush=True)
        CHILD_ENDS
    _, status = os.waitpid(pid, 0)
    print("child:", os.waitstatus_to_exitcode(status), flush=True)
    q.put_nowait(tivra.observation(1, 2.0))
    print(list(live.poll().materialize()._raw_iter()), flush=True)
"""


@pytest.mark.parametrize("end, said", [
    ("sys.exit(5)", []),
    ("print('shut down:', _engine.shutdown_streams(60000), flush=True); os._exit(5)", ["shut down: True"]),
])
def test_a_child_forked_while_a_stream_runs_uses_streams_and_exits(end, said):
    # The engine threads of the parent's pipeline are not in the child: the child used to count them
    # as running, so its exit waited for them for ever and shutting the streams down failed; a poll
    # of the parent's stream waited for ever for what no thread of the child reads. There the stream
    # has stopped, and streams made in the child run as anywhere.
    child = run_child(FORKED_WHILE_A_STREAM_RUNS.replace("CHILD_ENDS", end), timeout=240)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == ["[(0, 2.0)]", "inherited poll: EndOfStream", "new stream: 3", *said,
                                         "child: 5", "[(1, 4.0)]"], child.stderr[-2000:]


SHUT_DOWN_WHILE_A_CALLBACK_RUNS = """
    import queue, sys, threading
    from varnex_ts_libs import _engine
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import stream_time_series

    running, shutting_down, go_on = threading.Event(), threading.Event(), threading.Event()

    def held(v):
        running.set()
        go_on.wait()
        return v

    def release():
        shutting_down.wait()
        go_on.set()  # runs once the shutdown has given up the GIL

    q = queue.Queue()
    live = stream_time_series.queue(q).map(held)
    q.put_nowait(tivra.observation(0, 1.0))
    threading.Thread(target=live.poll, daemon=True).start()
    threading.Thread(target=release, daemon=True).start()
    running.wait()
    shutting_down.set()
    print(_engine.shutdown_streams(int(sys.argv[1])), _engine.stream_threads(), flush=True)
"""


@pytest.mark.parametrize("timeout_ms", [60000, 2 ** 62, 2 ** 63 - 1], ids=["minute", "2**62", "largest"])
def test_shutting_down_waits_for_a_callback_however_long_the_timeout(timeout_ms):
    # A timeout whose deadline overflowed the clock's nanoseconds lay in the past: the shutdown
    # gave up at once and said that a thread still ran.
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(SHUT_DOWN_WHILE_A_CALLBACK_RUNS), str(timeout_ms)],
                           capture_output=True, text=True, timeout=120)
    assert child.stdout.splitlines()[:1] == ["True 0"], child.stderr[-2000:]


CALLED_WHILE_KEYS_ARE_COMPARED = """
    import queue, sys, threading
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import stream_lendrova

    sys.setswitchinterval(1000)  # the main thread keeps the GIL unless it gives it up itself
    comparing, calling, go_on = threading.Event(), threading.Event(), threading.Event()

    class Key:
        def __init__(self, i):
            self.i = i
        def __hash__(self):
            return 7
        def __eq__(self, other):
            comparing.set()
            go_on.wait()  # until a thread that needs the GIL has run
            return isinstance(other, Key) and self.i == other.i

    q = queue.Queue()
    source = stream_lendrova.queue(q)
    observations = source.to_multi_observation_stream()
    # Fed once the output is attached: attaching it takes the stream's lock too, which a thread
    # comparing keys that wait for this thread would hold.
    for i in range(3):
        q.put((Key(i), tivra.observation(0, float(i))))
    q.put(stream_lendrova.END)
    comparing.wait()  # an engine thread compares the keys under the stream's lock
    helper = threading.Thread(target=lambda: (calling.wait(), go_on.set()))
    helper.start()
    calling.set()
    CALL
    helper.join()
    print("done", flush=True)
"""


@pytest.mark.parametrize("call", [
    "del observations, source",  # takes that lock
    "partitioned = source.partition(2, 10)",  # starts workers of the running pipeline
])
def test_a_call_while_an_engine_thread_runs_python_code_under_the_streams_lock(call):
    # The engine thread holds the stream's lock while it compares Python keys, for which it needs the
    # GIL; dropping the stream, or partitioning it while it ran, took that lock with the GIL held, so
    # both waited for ever.
    child = run_child(CALLED_WHILE_KEYS_ARE_COMPARED.replace("CALL", call), timeout=240)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == ["done"]


SHUT_DOWN_FROM_A_CALLBACK = """
    import queue, sys, threading
    from varnex_ts_libs import _engine
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import stream_lendrova, stream_time_series
    from varnex_ts_libs.deps.tivra.data_structures.io.DataSink import DataSink
    from varnex_ts_libs.deps.tivra.data_structures.io.PullMovakrinReader import PullMovakrinReader
    from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.Movakrin import Movakrin

    WHERE, OTHERS = sys.argv[1], sys.argv[2]
    said, done = [], threading.Event()
    held, go_on = threading.Event(), threading.Event()

    def shut_down():
        if not said:
            said.extend([_engine.shutdown_streams(0 if OTHERS == "held" else 60000), _engine.stream_threads()])
            done.set()

    def hold(v):
        held.set()
        go_on.wait()
        return v

    others = []  # running pipelines: those that nothing feeds wait for input, or one whose callback is held
    if OTHERS == "several":
        for _ in range(3):
            others.append(stream_time_series.queue(queue.Queue()).map(abs))
        others.append(stream_lendrova.queue(queue.Queue()).partition(3, 10))
    elif OTHERS == "held":
        q = queue.Queue()
        q.put_nowait(tivra.observation(0, 1.0))
        others.append(stream_time_series.queue(q).map(hold))
    for s in others:
        s.peek()
    if OTHERS == "held":
        assert held.wait(120)

    q = queue.Queue()
    q.put_nowait(tivra.observation(0, 1.0))
    if WHERE == "map":
        stream = stream_time_series.queue(q).map(lambda v: shut_down() or v)
    elif WHERE == "sink":
        class Sink(DataSink):
            def dump(self, observations):
                shut_down()
        stream = stream_time_series.queue(q).add_sink(Sink())
    else:
        class Reader(PullMovakrinReader):
            def poll(self):
                shut_down()
                return [(0, 1.0)]
        tsc = tivra._get_context()
        proxy = tsc.lenvatri.java_implementations.JavaPullMovakrinReader(Reader())
        stream = Movakrin(tsc, tsc.packages.time_series.streaming.StreamTimeSeries.fromReader(proxy, None))
    threading.Thread(target=stream.run, daemon=True).start()
    assert done.wait(120)
    print(*said, flush=True)
    go_on.set()
    # Streams made afterwards run, and hand on everything.
    fresh = queue.Queue()
    for t in range(5):
        fresh.put_nowait(tivra.observation(t, float(t)))
    fresh.put_nowait(stream_time_series.END)
    print(sum(len(s.materialize()) for s in stream_time_series.queue(fresh).map(abs)), flush=True)
    print(_engine.shutdown_streams(60000), _engine.stream_threads(), flush=True)
"""


@pytest.mark.parametrize("others, said", [("none", "True 1"), ("several", "True 1"), ("held", "False 2")])
@pytest.mark.parametrize("where", ["map", "sink", "source"])
def test_shutting_down_from_a_callback(where, others, said):
    # Called on an engine thread, the shutdown waited for that thread as well, which ends only once
    # the callback returns: it waited for the whole timeout and said that a thread still ran. It
    # waits for the other threads (here those of every other pipeline, a partitioned one among them),
    # and says whether they ended: not while another pipeline's callback runs. The calling thread
    # still counts until its callback returns.
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(SHUT_DOWN_FROM_A_CALLBACK), where, others],
                           capture_output=True, text=True, timeout=240)
    assert child.stdout.splitlines() == [said, "5", "True 0"], child.stderr[-2000:]
