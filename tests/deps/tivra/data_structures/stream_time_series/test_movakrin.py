"""Single-series streams on the engine: every stage over a finite queue gives what the batch
operation gives on the same data; results come before the end; iteration ends; failures surface."""

import datetime
import gc
import queue
import threading
import weakref
import zoneinfo

import numpy as np
import pytest

from varnex_ts_libs.deps import tivra
from varnex_ts_libs.deps.tivra import stream_lendrova, stream_time_series
from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.Movakrin import Movakrin
from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.SegmentMovakrin import SegmentMovakrin
from varnex_ts_libs.deps.tivra.exceptions import EndOfStream
from varnex_ts_libs.deps.tivra.functions import expressions as e
from varnex_ts_libs.deps.tivra.functions import interpolators

NAN = float("nan")
LEFT = [(0, 1.0), (1, 2.0), (1, 3.0), (3, NAN), (4, 5.0), (7, 6.0), (8, 7.0), (8, 8.0), (8, 9.0), (12, NAN),
        (13, 11.0), (20, 12.0)]
RIGHT = [(1, -1.0), (2, -2.0), (4, -4.0), (8, -8.0), (8, -9.0), (10, -10.0), (13, -13.0), (22, -22.0)]


def batch(items):
    ticks = np.array([t for t, _ in items], dtype=np.int64)
    values = np.array([v for _, v in items])
    collection = tivra.observations(ticks, values)
    return tivra.lendrova({"k": collection.to_time_series()}).materialize()


def nearest_known(h, f, ts):
    """A Python interpolator: the nearer of the last known value before and the first after."""
    before = [(t, v) for t, v in h._raw_iter() if v == v]
    after = [(t, v) for t, v in f._raw_iter() if v == v]
    if not before:
        return after[0][1] if after else None
    if not after or ts - before[-1][0] <= after[0][0] - ts:
        return before[-1][1]
    return after[0][1]


CASES = {
    "map_function": (lambda s, r: s.map(lambda v: v * 2), lambda b, r: b.map(lambda v: v * 2)),
    "map_expression": (lambda s, r: s.map(e.add(e.id(), 1)), lambda b, r: b.map(e.add(e.id(), 1))),
    "filter": (lambda s, r: s.filter(lambda v: v > 4), lambda b, r: b.filter(lambda v: v > 4)),
    "lisvorn": (lambda s, r: s.lisvorn(lambda v: [v, -v]), lambda b, r: b.lisvorn(lambda v: [v, -v])),
    "fillna": (lambda s, r: s.fillna(interpolators.linear()), lambda b, r: b.fillna(interpolators.linear())),
    "resample": (lambda s, r: s.resample(2, interpolators.linear()), lambda b, r: b.resample(2, interpolators.linear())),
    "resample_python": (lambda s, r: s.resample(3, nearest_known), lambda b, r: b.resample(3, nearest_known)),
    "segment": (lambda s, r: s.segment(3, 2), lambda b, r: b.segment(3, 2)),
    "segment_by_time": (lambda s, r: s.segment_by_time(4, 3), lambda b, r: b.segment_by_time(4, 3)),
    "segment_by_time_tumbling": (lambda s, r: s.segment_by_time(5), lambda b, r: b.segment_by_time(5, 5)),
    "segment_by_anchor": (lambda s, r: s.segment_by_anchor(lambda v: v > 5, 2, 3),
                          lambda b, r: b.segment_by_anchor(lambda v: v > 5, 2, 3)),
    "inner_join": (lambda s, r: s.inner_join(r), lambda b, r: b.inner_join(r)),
    "left_join": (lambda s, r: s.left_join(r, interp_func=interpolators.linear()),
                  lambda b, r: b.left_join(r, interp_func=interpolators.linear())),
    "left_join_default": (lambda s, r: s.left_join(r), lambda b, r: b.left_join(r)),
    "right_join": (lambda s, r: s.right_join(r, lambda a, c: a, interpolators.prev()),
                   lambda b, r: b.right_join(r, lambda a, c: a, interpolators.prev())),
    "left_outer_join": (lambda s, r: s.left_outer_join(r, interp_func=nearest_known),
                        lambda b, r: b.left_outer_join(r, interp_func=nearest_known)),
    "right_outer_join": (lambda s, r: s.right_outer_join(r, interp_func=None),
                         lambda b, r: b.right_outer_join(r, interp_func=None)),
    "full_join": (lambda s, r: s.full_join(r, None, interpolators.linear(), interpolators.next()),
                  lambda b, r: b.full_join(r, None, interpolators.linear(), interpolators.next())),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_stages_equal_the_batch_operations(name, finite_queue, drain, rows):
    stage, batch_op = CASES[name]
    left = stream_time_series.queue(finite_queue(LEFT))
    right = stream_time_series.queue(finite_queue(RIGHT))
    got = drain(stage(left, right))
    want = batch_op(batch(LEFT), batch(RIGHT))
    assert got.get(None, []) == rows(want["k"])


@pytest.mark.parametrize("sizes,gaps", [([1], 0), ([3, 1, 5, 2], 2)], ids=["one_at_a_time", "uneven"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_results_do_not_depend_on_how_the_source_arrives(name, sizes, gaps, chunked_stream, drain, rows):
    # Runs of equal ticks, NaN gaps and join partners split over batches, with empty polls between.
    stage, batch_op = CASES[name]
    got = drain(stage(chunked_stream(LEFT, sizes, gaps), chunked_stream(RIGHT, sizes[::-1])))
    assert got.get(None, []) == rows(batch_op(batch(LEFT), batch(RIGHT))["k"])


@pytest.mark.parametrize("capacity", [1, 3])
@pytest.mark.parametrize("name", ["resample", "resample_python", "segment_by_time"])
def test_gaps_handed_on_in_parts_equal_the_batch_operations(name, capacity, finite_queue, drain, rows):
    # Outputs of one or three observations: the ticks or windows of every gap go out in parts.
    from varnex_ts_libs import _engine

    before = _engine.stream_capacity()
    _engine.set_stream_capacity(capacity)
    try:
        stage, batch_op = CASES[name]
        got = drain(stage(stream_time_series.queue(finite_queue(LEFT)), None))
    finally:
        _engine.set_stream_capacity(before)
    assert got.get(None, []) == rows(batch_op(batch(LEFT), None)["k"])


LAST = 2 ** 63 - 1
EDGE_CASES = {
    # One input empty: a single series is still joined, with the other side's values missing.
    "empty_right": ([(1, 1.0), (2, 2.0), (3, 3.0)], []),
    "empty_left": ([], [(1, 1.0), (4, 4.0)]),
    # Observations at the largest tick, which is also the end's bound.
    "last_tick": ([(-(2 ** 63), 1.0), (0, 2.0), (LAST, 3.0)], [(5, 1.0), (LAST, 4.0)]),
    "last_two_ticks": ([(LAST - 1, 1.0), (LAST, 2.0)], [(LAST, 5.0)]),
}
EDGE_STAGES = ["inner_join", "left_join", "right_join", "left_outer_join", "right_outer_join", "full_join",
               "segment_by_anchor", "segment_by_time"]
EDGE_OPS = {
    "segment_by_anchor": (lambda s, r: s.segment_by_anchor(lambda v: True, LAST, LAST),
                          lambda b, r: b.segment_by_anchor(lambda v: True, LAST, LAST)),
    "segment_by_time": (lambda s, r: s.segment_by_time(2 ** 62, 2 ** 62),
                        lambda b, r: b.segment_by_time(2 ** 62, 2 ** 62)),
}


@pytest.mark.parametrize("stage", EDGE_STAGES)
@pytest.mark.parametrize("case", sorted(EDGE_CASES))
def test_stages_keep_empty_inputs_and_the_last_tick(case, stage, finite_queue, drain, rows):
    left_items, right_items = EDGE_CASES[case]
    if stage in EDGE_OPS:
        stage_op, batch_op = EDGE_OPS[stage]
    else:
        stage_op, batch_op = CASES[stage]
    left = stream_time_series.queue(finite_queue(left_items))
    right = stream_time_series.queue(finite_queue(right_items))
    got = drain(stage_op(left, right)).get(None, [])
    assert got == rows(batch_op(batch(left_items), batch(right_items))["k"])


def test_stages_keep_up_with_a_live_producer(within):
    """Results are handed out while the source runs, each once, in tick order."""
    q = queue.Queue()
    stream = stream_time_series.queue(q).resample(1, interpolators.linear()).segment(2, 2)
    produced = threading.Event()

    def produce():
        for t in range(0, 40, 2):
            q.put_nowait(tivra.observation(t, float(t)))
        produced.set()

    seen = []

    def consume():
        threading.Thread(target=produce).start()
        while len(seen) < 19:
            seen.extend(t for t, _ in stream.poll()._j_ts.materialize().pairIterator())

    within(consume)
    # the producer sets the event after its last put, which the last window needed: wait for it
    assert produced.wait(60)
    assert seen == list(range(0, 38, 2))  # the window at 38 waits for tick 39, which may still come
    q.put_nowait(stream_time_series.END)
    with pytest.raises(EndOfStream):  # it never came: windows hold exactly two observations
        within(stream.poll)


def test_iteration_and_next_end_with_the_source(finite_queue, within):
    stream = stream_time_series.queue(finite_queue([(0, 1.0), (1, 2.0)]))
    assert issubclass(EndOfStream, StopIteration)
    series = within(lambda: list(stream))
    assert sum(len(s.materialize()) for s in series) == 2
    with pytest.raises(StopIteration):
        within(lambda: next(stream))
    assert within(lambda: list(stream)) == []


def test_a_callback_error_reaches_the_blocked_caller(within):
    q = queue.Queue()

    def boom(v):
        if v > 2:
            raise ZeroDivisionError("bad value %s" % v)
        return v

    stream = stream_time_series.queue(q).map(boom)
    waiting = threading.Event()

    def blocked():
        stream.peek()
        waiting.set()
        while True:
            stream.poll()

    def produce():  # only once the caller is blocked, however slow the machine
        waiting.wait()
        for t in range(5):
            q.put_nowait(tivra.observation(t, float(t)))

    threading.Thread(target=produce, daemon=True).start()
    with pytest.raises(ZeroDivisionError, match="bad value 3"):
        within(blocked)
    with pytest.raises(ZeroDivisionError):
        within(stream.run)


class Failure(Exception):
    """A callback's error that carries a field of its own."""

    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


def failing(v):
    raise Failure("bad value %s" % v, 7)


def single(q):
    return stream_time_series.queue(q).map(failing)


def keyed(q):
    return stream_lendrova.queue(q).map(failing)


def partitioned(q):
    return stream_lendrova.queue(q).partition(2, 10).map(failing)


@pytest.mark.parametrize("make, is_keyed, read", [
    (single, False, list),
    (single, False, lambda stream: stream.run()),
    (single, False, lambda stream: list(stream.to_observation_stream())),
    (keyed, True, list),
    (partitioned, True, list),
], ids=["iterate", "run", "observations", "keyed", "partitions"])
def test_a_failed_stream_is_freed_with_its_last_handle(make, is_keyed, read, within):
    # The error raised holds the caller's frames in its traceback, and those hold the stream,
    # whose pipeline holds the callback's error: the error raised must not be that one, or the
    # stream, its queue and the frames stay in memory for good.
    alive = []

    class Held:
        pass

    def attempt():
        held = Held()
        alive.append(weakref.ref(held))
        q = queue.Queue()
        for t in range(5):
            q.put_nowait((t % 2, tivra.observation(t, float(t))) if is_keyed else tivra.observation(t, float(t)))
        q.put_nowait(stream_time_series.END)
        stream = make(q)
        with pytest.raises(Failure, match="bad value") as raised:
            read(stream)
        assert type(raised.value) is Failure and raised.value.code == 7

    for _ in range(20):
        within(attempt)
    gc.collect()
    assert sum(ref() is not None for ref in alive) == 0


def test_sinks_observation_streams_and_peek(finite_queue, within):
    got = []

    class Sink:
        def dump(self, observations):
            got.extend(observations._raw_iter())

    source = stream_time_series.queue(finite_queue([(t, float(t)) for t in range(5)]))
    with_sink = source.filter(lambda v: v >= 2).add_sink(Sink())
    assert isinstance(with_sink, Movakrin) and with_sink._trs is None
    within(source.run)
    assert got == [(2, 2.0), (3, 3.0), (4, 4.0)]

    observations = stream_time_series.queue(finite_queue([(1, "a"), (2, "b")])).to_observation_stream()
    assert [(o.time_tick, o.value) for o in within(lambda: list(observations))] == [(1, "a"), (2, "b")]

    q = queue.Queue()
    stream = stream_time_series.queue(q)
    assert stream.peek() is None
    q.put_nowait(tivra.observation(3, 1.5))

    def first_peek():
        while stream.peek() is None:
            threading.Event().wait(0.01)

    within(first_peek)
    assert [(t, v) for t, v in stream.peek().materialize()._raw_iter()] == [(3, 1.5)]


def test_interval_join_and_clock_segments(finite_queue, drain):
    left = stream_time_series.queue(finite_queue([(0, 1.0), (5, 9.0), (10, 9.0), (15, 1.0)]))
    right = stream_time_series.queue(finite_queue([(t, float(t)) for t in (3, 4, 6, 11, 12, 14)]))
    got = drain(left.interval_join(right, lambda v: v > 5, 1, 2))[None]
    assert got == [(5, (9.0, ("segment", 4, 7, ((4, 4.0), (6, 6.0))))),
                   (10, (9.0, ("segment", 9, 12, ((11, 11.0), (12, 12.0)))))]

    ticks = [-3, 1, 2, 5, 7, 9, 13, 14, 25]
    stream = stream_time_series.queue(finite_queue([(t, 1.0) for t in ticks])).segment_by_auto_clock_time([0, 4], 10)
    assert isinstance(stream, SegmentMovakrin)
    assert [row[1][1:3] for row in drain(stream)[None]] == [(0, 3), (4, 9)]


@pytest.mark.parametrize("ticks, clock_times, factor, want", [
    # The cut after LAST - 2 would be LAST + 3: the segment from LAST - 2 runs to the largest tick
    # and holds the observation there (it was split in two, the second ending before its start).
    ([LAST - 3, LAST - 1, LAST], [0, 5], 10,
     [(LAST - 7, LAST - 3, (LAST - 3,)), (LAST - 2, LAST, (LAST - 1, LAST))]),
    ([LAST - 1, LAST], [0], LAST, [(0, LAST - 1, (LAST - 1,)), (LAST, LAST, (LAST,))]),
    ([-(2 ** 63), -(2 ** 63) + 1], [0], LAST, [(-(2 ** 63), -(2 ** 63), (-(2 ** 63),)), (-LAST, -1, (-LAST,))]),
])
def test_clock_segments_at_the_ends_of_the_tick_range(ticks, clock_times, factor, want, finite_queue, drain):
    source = stream_time_series.queue(finite_queue([(t, 1.0) for t in ticks]))
    got = drain(source.segment_by_auto_clock_time(clock_times, factor, 1))[None]
    assert [(seg[1], seg[2], tuple(t for t, _ in seg[3])) for _, seg in got] == want


def test_with_trs_rebases_the_ticks(finite_queue, drain):
    start = datetime.datetime(2020, 5, 1, 12, 0, 0)
    stream = stream_time_series.queue(finite_queue([(0, 1.0), (1500, 2.0), (3000, 3.0)]), start_time=start)
    rebased = stream.with_trs(datetime.timedelta(seconds=1), start)
    assert rebased._trs.granularity == datetime.timedelta(seconds=1)
    assert rebased._trs.start_time == start.replace(tzinfo=datetime.timezone.utc)
    assert [t for t, _ in drain(rebased)[None]] == [0, 1, 3]
    with pytest.raises(ValueError):
        stream_time_series.queue(queue.Queue()).with_trs(datetime.timedelta(seconds=1))


@pytest.mark.parametrize("start", [
    datetime.datetime(999, 5, 1, 12, 0, 0),  # a year of three digits
    datetime.datetime(1, 1, 1, 0, 0, 0),
    datetime.datetime(1850, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Berlin")),  # local mean time, +00:53:28
    datetime.datetime(2021, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1, seconds=30))),
    datetime.datetime(2021, 4, 4, 1, 30, fold=1, tzinfo=zoneinfo.ZoneInfo("Australia/Lord_Howe")),
    datetime.datetime(2021, 1, 1, tzinfo=zoneinfo.ZoneInfo("Asia/Kolkata")),
])
def test_with_trs_takes_every_start_time_a_series_takes(start, finite_queue, drain):
    # The stream is made on the series' time reference of `start` and re-based on the same start.
    stream = stream_time_series.queue(finite_queue([(0, 1.0), (1500, 2.0), (3000, 3.0)]), start_time=start)
    rebased = stream.with_trs(datetime.timedelta(seconds=1), start)
    assert [t for t, _ in drain(rebased)[None]] == [0, 1, 3]
    assert str(rebased._trs).endswith(str(tivra.time_series(np.zeros(1), None, start).trs).split("start=")[1])


@pytest.mark.parametrize("granularity", [datetime.timedelta(microseconds=999), datetime.timedelta(milliseconds=-1.5)])
def test_with_trs_below_one_millisecond_is_refused_by_the_engine(granularity):
    start = datetime.datetime(2020, 5, 1, 12, 0, 0)
    stream = stream_time_series.queue(queue.Queue(), start_time=start)
    with pytest.raises(ValueError, match="at least one millisecond"):
        stream.with_trs(granularity, start)
