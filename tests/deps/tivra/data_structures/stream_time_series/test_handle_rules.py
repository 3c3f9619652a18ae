"""What the stream handles hand to the engine: proxies and conversions, argument orders, time
references of the results, the time-reference conversion and the argument checks (recorded on a
stand-in context)."""

import datetime

import pytest

from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.Mervolant import Mervolant
from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.SegmentMervolant import SegmentMervolant
from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.Movakrin import Movakrin
from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.SegmentMovakrin import SegmentMovakrin

FACTORIES = "tsc.lenvatri.java_implementations."


class CallLookupFails:
    """An object whose ``__call__`` look-up raises something other than an attribute error."""

    def __getattribute__(self, name):
        if name == "__call__":
            raise RuntimeError("no look-ups here")
        return object.__getattribute__(self, name)


def handle(cls, recording, values=None, trs=None):
    tsc, log = recording(values)
    return cls(tsc, tsc.stream, trs), log


@pytest.mark.parametrize("cls", [Movakrin, Mervolant])
@pytest.mark.parametrize("op,keeps", [
    (lambda s: s.map(len), "same"), (lambda s: s.filter(len), "same"), (lambda s: s.lisvorn(len), "same"),
    (lambda s: s.fillna(len), "same"), (lambda s: s.resample(2, len), "same"),
    (lambda s: s.interval_join(s, len, 1, 2), "same"), (lambda s: s.segment(3), "same"),
    (lambda s: s.segment_by_time(3), "same"), (lambda s: s.segment_by_anchor(len, 1, 2), "same"),
    (lambda s: s.segment_by_auto_clock_time([1], 2), "same"),
    (lambda s: s.inner_join(s), "none"), (lambda s: s.left_join(s), "none"), (lambda s: s.full_join(s), "none"),
    (lambda s: s.add_sink(object()), "none"), (lambda s: s.with_trs(), "new"),
])
def test_time_reference_of_the_results(cls, op, keeps, recording):
    trs = object()
    stream, _ = handle(cls, recording, trs=trs)
    result = op(stream)
    assert type(result) in (cls, SegmentMovakrin, SegmentMervolant)
    if keeps == "same":
        assert result._trs is trs
    elif keeps == "none":
        assert result._trs is None
    else:
        assert result._trs is not trs and result._trs.granularity == datetime.timedelta(milliseconds=1)
    assert stream._trs is trs


@pytest.mark.parametrize("cls", [Movakrin, Mervolant])
def test_interpolators_and_filters(cls, recording):
    stream, log = handle(cls, recording)
    engine_interpolator, odd = object(), CallLookupFails()
    stream.fillna(engine_interpolator)
    stream.resample(5, odd)
    stream.full_join(stream, None, None, len)
    stream.interval_join(stream, odd, 1, 2)
    calls = [c for c in log if not c[0].startswith(FACTORIES + "BinaryMapFunction")]
    assert calls[0] == ("tsc.stream.fillna", (engine_interpolator, None))
    assert calls[1] == ("tsc.stream.resample", (5, odd))
    assert calls[2] == (FACTORIES + "Interpolator", (len,))
    assert calls[3][0] == "tsc.stream.fullJoin" and calls[3][1][2] is None
    assert calls[4] == ("tsc.packages.time_series.transforms.utils.python.Expressions.toFilterFunction", (odd,))
    assert calls[5][0] == "tsc.stream.intervalJoin" and calls[5][1][2:] == (1, 2)


@pytest.mark.parametrize("cls", [Movakrin, Mervolant])
def test_default_join_and_interpolation_functions(cls, recording):
    stream, log = handle(cls, recording)
    stream.left_join(stream)
    stream.left_join(stream)
    stream.full_join(stream)
    interps = [args[0] for name, args in log if name == FACTORIES + "Interpolator"]
    joins = [args[0] for name, args in log if name == FACTORIES + "BinaryMapFunction"]
    assert interps[0] is interps[1] and interps[2] is not interps[3]
    assert interps[0](h=1, f=2, ts=3) is None
    assert joins[0] is not joins[1]
    joins[0](l=1, r=2)
    assert log[-1] == ("tsc.lenvatri.convert_to_java_list", ([1, 2],))
    other, other_log = handle(Movakrin if cls is Mervolant else Mervolant, recording)
    other.left_join(other)
    assert [a[0] for n, a in other_log if n == FACTORIES + "Interpolator"][0] is not interps[0]
    with pytest.raises(TypeError):
        stream.inner_join(stream, None, len)


def test_segment_arguments(recording):
    connector = "tsc.packages.time_series.streaming.utils.PythonConnector."
    stream, log = handle(Movakrin, recording)
    stream.segment(5)
    stream.segment_by_time(100)
    stream.segment_by_time(100, 0)
    stream.segment_by_anchor(len, 2, 3)
    stream.segment_by_auto_clock_time([1, 2], 7)
    assert log[0] == ("tsc.stream.segment", (5, 1))
    assert log[1][0] == connector + "segmentByTime" and log[1][1][1:] == (100, 100)
    assert log[2][1][1:] == (100, 0)
    assert log[3][1][1:] == (len, 2, 3)  # the single-series anchor goes to the engine as it is
    assert log[4] == ("tsc.lenvatri.convert_to_java_set", ([1, 2],))
    assert log[5][1][1] == 2 and log[5][1][3] == 7

    keyed, log = handle(Mervolant, recording)
    keyed.segment_by_anchor(func=len, left_delta=1, right_delta=2)
    assert log[0] == (FACTORIES + "FilterFunction", (len,))
    with pytest.raises(TypeError):
        keyed.segment_by_anchor(anchor_op=len, left_delta=1, right_delta=2)


@pytest.mark.parametrize("granularity,millis", [
    (datetime.timedelta(milliseconds=1.5), 1), (datetime.timedelta(milliseconds=1001), 1001),
    (datetime.timedelta(days=1), 86400000), (datetime.timedelta(microseconds=999), 0),
    (datetime.timedelta(milliseconds=-1.5), -1), (datetime.timedelta(0), 0),
])
def test_granularity_in_whole_milliseconds(granularity, millis, recording):
    # truncated toward zero and handed on; whether it makes a time reference is the engine's call
    stream, log = handle(Movakrin, recording)
    stream.with_trs(granularity)
    assert log[0] == ("tsc.packages.java.time.Duration.ofMillis", (millis,))


@pytest.mark.parametrize("start,text", [
    (datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc), "1970-01-01T00:00:00.000000+0000"),
    (datetime.datetime(2020, 5, 1, 12), "2020-05-01T12:00:00.000000+0000"),
    (datetime.datetime(2020, 5, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30))),
     "2020-05-01T12:00:00.000000+0530"),
])
def test_start_time_text(start, text, recording):
    stream, log = handle(Mervolant, recording)
    result = stream.with_trs(start_time=start)
    parsed = [args for name, args in log if name == "tsc.packages.java.time.ZonedDateTime.parse"]
    assert parsed[0][0] == text
    assert result._trs.start_time.utcoffset() is not None
    assert result._trs.start_time.replace(tzinfo=None) == start.replace(tzinfo=None)


@pytest.mark.parametrize("count,interval,engine_args", [
    (-1, 1000, (8, 1000)), (-1.0, 1000, (8, 1000)), (4, 250, (4, 250)), (1, 0, (1, 0)),
    (0, 1000, (0, 1000)), (-2, 1000, (-2, 1000)), (3, -1, (3, -1)),
])
def test_partition_arguments(count, interval, engine_args, recording):
    # only -1 is replaced (by the processor count); every other value is the engine's to judge
    stream, log = handle(Mervolant, recording, {"tsc.packages.java.lang.Runtime.getRuntime().availableProcessors": 8},
                         trs=object())
    result = stream.partition(count, interval)
    assert ("tsc.stream.partition", engine_args) in log
    assert any("availableProcessors" in name for name, _ in log) == (count == -1)
    assert result._trs is None


def test_pulling_calls(recording):
    stream, log = handle(Movakrin, recording, trs=object())
    stream.poll()
    stream.__next__()
    stream.poll(250)
    assert [args for name, args in log if name == "tsc.stream.poll"] == [(-1,), (), (250,)]
    keyed, log = handle(Mervolant, recording, trs=object())
    assert keyed.poll()._j_mts is not None and [a for n, a in log if n == "tsc.stream.poll"] == [(-1,)]
