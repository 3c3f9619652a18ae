"""Bad input at the engine binding raises a Python exception; shared arrays stay safe to hold."""

import ast
import gc
import json
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from varnex_ts_libs.deps.tivra.data_structures.cross_language.PythonObservationCollection import (
    PythonObservationCollection as Collection,
)


class _Opaque:
    pass


def _self_containing_list():
    items = []
    items.append(items)
    return items


def _deeply_nested_list(depth=100000):
    items = []
    for _ in range(depth):
        items = [items]
    return items


def _objects(*items):
    """A 1-D object array holding exactly `items` (numpy does not look inside them)."""
    out = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        out[i] = item
    return out


# (time ticks, values, iat) handed to the engine's collection constructor.
BAD_COLLECTIONS = [
    pytest.param([[0, 1], [2]], [1.0, 2.0], None, ValueError, id="ragged-ticks"),
    pytest.param([0, 1], [[1.0, 2.0], [3.0]], None, ValueError, id="ragged-values"),
    pytest.param(np.arange(4).reshape(2, 2), [1.0, 2.0], None, ValueError, id="2d-ticks"),
    pytest.param([0, 1], np.zeros((2, 2, 2)), None, ValueError, id="3d-values"),
    pytest.param([0, 1], np.zeros((2, 0)), None, ValueError, id="empty-vectors"),
    pytest.param([0, 1], np.float64(1.0), None, ValueError, id="scalar-values"),
    pytest.param([0.0, np.nan], [1.0, 2.0], None, ValueError, id="nan-tick"),
    pytest.param([0.0, np.inf], [1.0, 2.0], None, ValueError, id="infinite-tick"),
    pytest.param([0.0, 0.5], [1.0, 2.0], None, ValueError, id="fractional-tick"),
    pytest.param(np.array([0, None], dtype=object), [1.0, 2.0], None, ValueError, id="none-tick"),
    pytest.param(np.array([0, "a"], dtype=object), [1.0, 2.0], None, TypeError, id="text-tick"),
    pytest.param(np.array(["a", "b"]), [1.0, 2.0], None, TypeError, id="str-ticks"),
    pytest.param(np.array([True, False]), [1.0, 2.0], None, TypeError, id="bool-ticks"),
    pytest.param(np.array(["2020-01-01"], dtype="datetime64[ns]"), [1.0], None, TypeError, id="datetime-ticks"),
    pytest.param(np.array([2 ** 63], dtype=np.uint64), [1.0], None, ValueError, id="uint64-tick"),
    pytest.param([2 ** 70, 2 ** 71], [1.0, 2.0], None, ValueError, id="huge-int-ticks"),
    pytest.param([0, 1], np.array([2 ** 64 - 1, 1], dtype=np.uint64), None, ValueError, id="uint64-values"),
    pytest.param([0, 1], np.array([2 ** 70, 1], dtype=object), None, TypeError, id="huge-int-values"),
    pytest.param([0, 1], np.array([_Opaque(), 1], dtype=object), None, TypeError, id="object-values"),
    pytest.param([0, 1], np.array([1 + 2j, 3j]), None, TypeError, id="complex-values"),
    pytest.param([0, 1], np.array([b"a", b"b"]), None, TypeError, id="bytes-values"),
    pytest.param([0, 1], np.array(["2020-01-01", "2020-01-02"], dtype="datetime64[ns]"), None, TypeError,
                 id="datetime-values"),
    pytest.param([0, 1], np.array([pd.NA, 1.0], dtype=object), None, TypeError, id="pandas-na-values"),
    pytest.param([0, 1], _objects(_self_containing_list(), 1), None, ValueError, id="self-containing-value"),
    pytest.param([0], _objects(_deeply_nested_list()), None, ValueError, id="deep-value"),
    pytest.param([0, 1, 2], [1.0, 2.0], None, ValueError, id="length-mismatch"),
    pytest.param([0, 1], {"a": [1.0, 2.0], "b": [1.0]}, None, ValueError, id="short-keyed-column"),
    pytest.param([], [1.0], None, ValueError, id="empty-ticks"),
    pytest.param([2, 1], [1.0, 2.0], (1, 1), ValueError, id="unsorted-claimed-sorted"),
    pytest.param([0, 1], [1.0, 2.0], 5, TypeError, id="iat-not-a-pair"),
    pytest.param([0, 1], [1.0, 2.0], (1, 2, 3), TypeError, id="iat-triple"),
    pytest.param("ticks", [1.0], None, ValueError, id="text-as-ticks"),
    pytest.param(None, [1.0], None, ValueError, id="none-ticks"),
    pytest.param(_Opaque(), [1.0], None, ValueError, id="object-ticks"),
]


@pytest.mark.parametrize("ticks,values,iat,error", BAD_COLLECTIONS)
def test_bad_collections_raise_python_exceptions(tsc, ticks, values, iat, error):
    timeseries = tsc.packages.time_series.core.timeseries
    with pytest.raises(error):
        timeseries.BoundTimeSeries(Collection((ticks, values), iat=iat))
    with pytest.raises(error):
        timeseries.TimeSeries.fromObservations(Collection((ticks, values), iat=iat), False, None)


@pytest.mark.parametrize("ticks,values,iat,want_ticks", [
    pytest.param([], [], None, [], id="empty"),
    pytest.param(np.array([], dtype=np.int64), np.zeros((0, 3)), (None, None), [], id="empty-vectors"),
    pytest.param([3, 1, 2], [1.0, 2.0, 3.0], None, [1, 2, 3], id="unsorted-without-claim"),
    pytest.param([3.0, 1.0], ["a", "b"], (None, None), [1, 3], id="whole-float-ticks"),
    pytest.param([-(2 ** 63), 2 ** 63 - 1], [1, 2], None, [-(2 ** 63), 2 ** 63 - 1], id="extreme-ticks"),
    # Integers of an object array are ticks as they are: a float64 copy made 2^53 + 3 and 2^53 + 5 one tick.
    pytest.param(np.array([2 ** 53 + 1, 2 ** 53 + 3, 2 ** 53 + 5], dtype=object), [1.0, 2.0, 3.0], None,
                 [2 ** 53 + 1, 2 ** 53 + 3, 2 ** 53 + 5], id="object-ticks-beyond-2**53"),
    pytest.param(_objects(np.int64(2 ** 60 + 1), np.uint64(2 ** 60 + 3)), [1.0, 2.0], None, [2 ** 60 + 1, 2 ** 60 + 3],
                 id="numpy-integer-objects"),
    pytest.param(pd.Series([2 ** 53 + 5, 2 ** 53 + 3], dtype=object), [1.0, 2.0], None, [2 ** 53 + 3, 2 ** 53 + 5],
                 id="object-column-beyond-2**53"),
])
def test_edge_collections_are_accepted(tsc, ticks, values, iat, want_ticks):
    bts = tsc.packages.time_series.core.timeseries.BoundTimeSeries(Collection((ticks, values), iat=iat))
    assert np.asarray(bts.getTimeTickBuffer()).tolist() == want_ticks


def _hostile_text(change):
    doc = {"format": "varnex-engine", "version": 1,
           "type": "com.norvell.research.time_series.core.timeseries.BoundTimeSeries",
           "state": {"ticks": [1], "keyed": False, "buffer_backed": False, "trs": None,
                     "columns": [{"key": None, "vector_length": 0, "type": "value", "data": [1.0]}]}}
    change(doc)
    return json.dumps(doc)


BAD_CALLS = [
    pytest.param(lambda t, j: t.core.observation.Observation(2 ** 63, 1.0), ValueError, id="observation-huge-tick"),
    pytest.param(lambda t, j: t.core.observation.Observation(1.5, 1.0), TypeError, id="observation-float-tick"),
    pytest.param(lambda t, j: t.core.observation.Observation(1, _self_containing_list()), ValueError,
                 id="observation-self-containing-value"),
    pytest.param(lambda t, j: j.util.ArrayList(_deeply_nested_list()), ValueError, id="list-too-deep"),
    pytest.param(lambda t, j: j.util.HashMap().put(_self_containing_list(), 1), ValueError,
                 id="map-self-containing-key"),
    pytest.param(lambda t, j: t.core.utils.Pair(1, _self_containing_list()), ValueError, id="pair-self-containing"),
    pytest.param(lambda t, j: t.core.timeseries.MultiTimeSeries({"a": 1}), TypeError, id="mts-python-dict"),
    pytest.param(lambda t, j: t.core.timeseries.MultiTimeSeries(_put(j.util.HashMap(), "a", 1)), TypeError,
                 id="mts-value-not-series"),
    pytest.param(lambda t, j: t.core.timeseries.MultiTimeSeries.fromObservations([1]), TypeError,
                 id="mts-python-list"),
    pytest.param(lambda t, j: t.core.timeseries.MultiTimeSeries.fromObservations(j.util.ArrayList([1, 2])), TypeError,
                 id="mts-not-pairs"),
    pytest.param(lambda t, j: t.core.timeseries.TimeSeries.fromObservations([1, 2], False, None), TypeError,
                 id="fromobservations-list"),
    pytest.param(lambda t, j: t.core.timeseries.TimeSeries.fromObservations(_series(t), False, "trs"), TypeError,
                 id="fromobservations-bad-trs"),
    pytest.param(lambda t, j: _series(t).getValue(5), IndexError, id="getvalue-out-of-range"),
    pytest.param(lambda t, j: _series(t).getValue(-1), IndexError, id="getvalue-negative"),
    pytest.param(lambda t, j: _series(t).getTimeTick(2 ** 70), TypeError, id="gettimetick-huge"),
    pytest.param(lambda t, j: _series(t).getValueBuffer("k"), KeyError, id="buffer-absent-key"),
    pytest.param(lambda t, j: _series(t).materialize("a", 1, False), TypeError, id="materialize-text-bound"),
    pytest.param(lambda t, j: _empty(t).first(), IndexError, id="first-of-empty"),
    pytest.param(lambda t, j: j.util.ArrayList([1]).get(5), IndexError, id="list-get-out-of-range"),
    pytest.param(lambda t, j: j.util.ArrayList([1])[-2], IndexError, id="list-negative-index"),
    pytest.param(lambda t, j: t.core.utils.TRS.of(j.time.Duration.ofMillis(0), _start(j)), ValueError,
                 id="trs-zero-granularity"),
    pytest.param(lambda t, j: j.time.Duration.ofMillis(2 ** 64), TypeError, id="duration-huge"),
    pytest.param(lambda t, j: j.time.ZonedDateTime.parse("1970-13-01T00:00:00", _fmt(j)), ValueError,
                 id="datetime-bad-month"),
    pytest.param(lambda t, j: j.time.ZonedDateTime.parse("", _fmt(j)), ValueError, id="datetime-empty"),
    pytest.param(lambda t, j: j.time.format.DateTimeFormatter.ofPattern("HH:mm"), ValueError, id="pattern-unknown"),
    pytest.param(lambda t, j: _ts(t).withTRS(None), TypeError, id="withtrs-none"),
    pytest.param(lambda t, j: _ts(t).withTRS(t.core.utils.TRS.of(j.time.Duration.ofMillis(1), _start(j))),
                 ValueError, id="withtrs-without-reference"),
    pytest.param(lambda t, j: _ts(t).map(lambda v: v), TypeError, id="map-bare-function"),
    pytest.param(lambda t, j: t.core.timeseries.BoundTimeSeries.deserialize("\x00" * 10), ValueError,
                 id="text-binary"),
    pytest.param(lambda t, j: t.core.timeseries.BoundTimeSeries.deserialize(
        _hostile_text(lambda d: d["state"].update(ticks=[2 ** 64 - 1]))), ValueError, id="text-huge-tick"),
    pytest.param(lambda t, j: t.core.timeseries.BoundTimeSeries.deserialize(
        _hostile_text(lambda d: d["state"].update(trs={"granularity_ms": 0, "start_epoch_micros": 0,
                                                       "offset_seconds": 0}))), ValueError, id="text-zero-granularity"),
    pytest.param(lambda t, j: t.core.timeseries.BoundTimeSeries.deserialize(
        _hostile_text(lambda d: d["state"].update(trs={"granularity_ms": 1, "start_epoch_micros": 2 ** 63 - 1,
                                                       "offset_seconds": 3600}))), ValueError, id="text-far-start"),
    pytest.param(lambda t, j: t.core.timeseries.BoundTimeSeries.deserialize(
        _hostile_text(lambda d: None).replace("[1.0]", "[" * 200000 + "]" * 200000)), ValueError,
        id="text-deeply-nested-value"),
]


def _put(j_map, key, value):
    j_map.put(key, value)
    return j_map


def _series(t):
    return t.core.timeseries.BoundTimeSeries(Collection(([0, 1], [1.0, 2.0])))


def _empty(t):
    return t.core.timeseries.BoundTimeSeries(Collection(([], [])))


def _ts(t):
    return t.core.timeseries.TimeSeries.fromObservations(_series(t), False, None)


def _fmt(j):
    return j.time.format.DateTimeFormatter.ofPattern("yyyy-MM-dd'T'HH:mm:ss.SSSSSS[XXX][X]")


def _start(j):
    return j.time.ZonedDateTime.parse("1970-01-01T00:00:00.000000+0000", _fmt(j))


@pytest.mark.parametrize("call,error", BAD_CALLS)
def test_bad_engine_calls_raise_python_exceptions(tsc, call, error):
    with pytest.raises(error):
        call(tsc.packages.time_series, tsc.packages.java)


def _mts(t, j):
    return t.core.timeseries.MultiTimeSeries(_put(j.util.HashMap(), "a", _ts(t)))


@pytest.mark.parametrize("read", [
    pytest.param(lambda t, j, tick: t.core.observation.Observation(tick, 1.0), id="observation"),
    pytest.param(lambda t, j, tick: _series(t).materialize(0, tick, True), id="collection-window-end"),
    pytest.param(lambda t, j, tick: _ts(t).materialize(tick, 1, False), id="series-window-start"),
    pytest.param(lambda t, j, tick: _ts(t).materialize(0, tick, True), id="series-window-end"),
    pytest.param(lambda t, j, tick: _mts(t, j).materialize(tick, 1, True), id="multi-series-window-start"),
])
@pytest.mark.parametrize("tick", [2 ** 63, -2 ** 63 - 1, np.uint64(2 ** 63)], ids=["above", "below", "uint64"])
def test_single_ticks_beyond_64_bits_are_refused_as_values_out_of_range(tsc, read, tick):
    with pytest.raises(ValueError, match="outside the 64-bit range"):
        read(tsc.packages.time_series, tsc.packages.java, tick)


def test_window_bounds_at_the_ends_of_the_64_bit_range_are_read(tsc):
    t = tsc.packages.time_series
    assert [o.getTimeTick() for o in _ts(t).materialize(-2 ** 63, 2 ** 63 - 1, True)] == [0, 1]
    assert [o.getTimeTick() for o in _series(t).materialize(np.int64(1), np.int64(1), True)] == [1]


def _on_a_small_stack(read):
    """What ``read()`` returns, run on a thread with a stack of 512 KiB."""
    import threading

    out = []
    old = threading.stack_size(512 * 1024)
    try:
        thread = threading.Thread(target=lambda: out.append(read()))
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join()
    return out[0]


def _derived_stream(limit):
    import queue

    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import stream_time_series

    q = queue.Queue()
    stream = stream_time_series.queue(q)
    for _ in range(limit - 1):  # reading the stream is the last stage
        stream = stream.map(lambda v: v + 1)
    for t in range(3):
        q.put_nowait(tivra.observation(t, float(t)))
    q.put_nowait(stream_time_series.END)
    deepest = _on_a_small_stack(lambda: [v for s in stream for _, v in s.materialize()._raw_iter()])
    assert deepest == [t + limit - 1.0 for t in range(3)]
    stream = stream.map(lambda v: v)
    return lambda: stream.map(lambda v: v)


# A stream's batches are handed down its stages one native call inside another, and about 25,000
# stages overflowed the stack; a stream at the limit must fit in a small thread stack.
def test_a_stream_of_more_than_a_thousand_stages_is_refused():
    one_more = _derived_stream(1_000)
    with pytest.raises(ValueError, match="a stream can have at most 1000 stages"):
        one_more()


# A series mapped, filtered or re-referenced from a series, and so on, used to be evaluated one native
# call inside another and freed one destructor inside another: some 25,000 levels overflowed the
# main thread's stack and ended the process, so such chains were refused beyond 1,000. They are
# evaluated and freed in a loop now; transforms, which read their input as they please, still
# nest one call inside another and stay bounded.
_LONG_CHAIN = """
    import datetime, resource, threading
    import numpy as np
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries import TimeSeries
    from varnex_ts_libs.deps.tivra.functions import expressions, transformers

    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    bts = tivra.observations(np.array([1, 4, 7]), np.array([1.0, 2.0, 3.0]))
    series = bts.to_time_series(granularity=datetime.timedelta(milliseconds=1))
    j_trs = series.trs._j_trs
    for level in range(100_000):
        series = series.map(expressions.id()) if level % 2 else series.map(lambda v: v + 1)
        if level % 1000 == 0:
            series = TimeSeries(series._tsc, series._j_ts.withTRS(j_trs), series.trs)
    out = []

    def read():
        out.append(series.materialize().to_numpy()[1].tolist())
        out.append(series.materialize(2, 5, inclusive_bounds=True).to_numpy()[1].tolist())
        out.append(len(repr(series)))

    threading.stack_size(512 * 1024)
    thread = threading.Thread(target=read)
    thread.start()
    thread.join()
    del series  # freed on the main thread
    transformed = tivra.time_series(np.arange(5.0))._j_ts
    for _ in range(1000):
        transformed = transformed.transform(transformers.difference())
    transformed.materialize()
    try:
        transformed.transform(transformers.difference())
    except ValueError as error:
        out.append(str(error))
    print(out)
"""


def test_a_long_chain_of_maps_evaluates_prints_and_frees_on_a_small_stack():
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(_LONG_CHAIN)], capture_output=True, text=True,
                           timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    values, window, printed, refusal = ast.literal_eval(child.stdout.strip().splitlines()[-1])
    assert values == window == [50_001.0, 50_002.0, 50_003.0]
    assert printed > 0
    assert refusal.startswith("a series can be transformed at most 1000 times over")


def test_engine_values_that_contain_themselves_cannot_be_printed_but_do_not_crash(tsc):
    items = tsc.packages.java.util.ArrayList([1])
    items.add(items)
    with pytest.raises(ValueError, match="contains itself"):
        str(items)
    with pytest.raises(ValueError):
        tsc.packages.java.util.HashMap().put(items, 1)


# Objects whose engine form (`_j_trs`, `_j_observation`) is the object itself, or the start of a
# chain of such forms far longer than any library object makes: they used to be unwrapped one native
# call inside another, without end, and the process died of a stack overflow.
_SELF_WRAPPING = """
    import queue, sys
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import stream_time_series

    class Wrapper:
        def __init__(self, inner=None):
            self.inner = self if inner is None else inner

        @property
        def _j_trs(self):
            return self.inner

        _j_observation = _j_trs

    kind, chain = sys.argv[1], sys.argv[2]
    wrapper = Wrapper()
    if chain == "long":
        wrapper = Wrapper(tivra.observation(1, 1.0)._j_observation) if kind == "observation" else Wrapper(1)
        for _ in range(100_000):
            wrapper = Wrapper(wrapper)

    class Observations:
        data = ([1, 2], [1.0, 2.0])
        iat = None
        trs = wrapper

    try:
        if kind == "trs":
            tivra._get_context().packages.time_series.core.timeseries.BoundTimeSeries(Observations())
        else:
            q = queue.Queue()
            q.put_nowait(wrapper)
            q.put_nowait(stream_time_series.END)
            list(stream_time_series.queue(q))
    except ValueError as e:
        print(e)
"""


@pytest.mark.parametrize("chain", ["itself", "long"])
@pytest.mark.parametrize("kind", ["trs", "observation"])
def test_an_object_whose_engine_form_leads_back_to_itself_is_refused(kind, chain):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(_SELF_WRAPPING), kind, chain],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert "nested more than 256 levels deep or contains itself" in child.stdout


@pytest.mark.parametrize("make", [
    pytest.param(lambda: np.arange(6.0), id="own-array"),
    pytest.param(lambda: np.arange(12.0).reshape(2, 6)[1], id="row-of-a-larger-array"),
])
def test_shared_arrays_cannot_be_resized_while_the_engine_holds_them(tsc, make):
    """A read-only array is viewed, not copied, and pinned while the engine holds it."""
    values = make()
    owner = values if values.base is None else values.base
    owner.flags.writeable = values.flags.writeable = False
    ticks = np.arange(len(values))
    ticks.flags.writeable = False
    bts = tsc.packages.time_series.core.timeseries.BoundTimeSeries(Collection((ticks, values), iat=(1, 1)))
    assert np.shares_memory(np.asarray(bts.getValueBuffer()), values)
    for array in (owner, ticks):
        for refcheck in (True, False):
            with pytest.raises(ValueError):
                array.resize(10 ** 6, refcheck=refcheck)
    del bts, values
    gc.collect()
    owner.flags.writeable = True
    owner.resize(owner.size + 1, refcheck=False)  # released with the engine's last reference


@pytest.mark.parametrize("make", [
    pytest.param(lambda: np.arange(6.0), id="own-array"),
    pytest.param(lambda: np.arange(12.0).reshape(2, 6)[1], id="row-of-a-larger-array"),
    pytest.param(lambda: np.arange(12.0).reshape(2, 6)[1][::-1].copy()[::-1], id="reversed-view"),
    pytest.param(lambda: np.arange(6), id="integers"),
    pytest.param(lambda: np.arange(12.0).reshape(2, 6)[1].view(), id="read-only-view-of-a-writable-array"),
    pytest.param(lambda: np.random.default_rng(0).random(3_000_001), id="large-array-copied-on-threads"),
])
def test_a_series_owns_the_values_of_a_writable_array(tsc, make):
    """Writing into the caller's arrays after building leaves the series as built, also when
    the caller's array is a read-only view of an array that can still be written."""
    values = make()
    writable = values.base if values.base is not None else values
    if values.base is not None and values.base.base is None and values.flags.writeable:
        values.flags.writeable = False  # read-only view, writable base
    ticks = np.arange(len(values))
    expected = np.array(values, dtype=np.float64)
    bts = tsc.packages.time_series.core.timeseries.BoundTimeSeries(Collection((ticks, values), iat=(1, 1)))
    writable[...] = 99
    ticks[...] = 0
    assert np.asarray(bts.getValueBuffer()).tolist() == expected.tolist()
    assert np.asarray(bts.getTimeTickBuffer()).tolist() == list(range(len(values)))


def _over_a_bytearray(read_only_view):
    raw = bytearray(np.arange(6.0).tobytes())
    values = np.frombuffer(memoryview(raw).toreadonly() if read_only_view else raw)
    values.flags.writeable = False
    return raw, values


@pytest.mark.parametrize("make", [
    pytest.param(lambda: _over_a_bytearray(False), id="read-only-array-over-a-bytearray"),
    pytest.param(lambda: _over_a_bytearray(True), id="array-over-a-read-only-view-of-a-bytearray"),
])
def test_a_series_owns_the_values_of_an_array_over_a_writable_buffer(tsc, make):
    """A read-only array whose memory another object can still write is copied as well."""
    raw, values = make()
    ticks = np.arange(len(values))
    ticks.flags.writeable = False
    bts = tsc.packages.time_series.core.timeseries.BoundTimeSeries(Collection((ticks, values), iat=(1, 1)))
    raw[:] = np.full(6, 99.0).tobytes()
    assert np.asarray(bts.getValueBuffer()).tolist() == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]


def test_a_read_only_array_over_bytes_is_viewed(tsc):
    values = np.frombuffer(np.arange(6.0).tobytes())
    ticks = np.arange(6)
    bts = tsc.packages.time_series.core.timeseries.BoundTimeSeries(Collection((ticks, values), iat=(1, 1)))
    assert np.shares_memory(np.asarray(bts.getValueBuffer()), values)


@pytest.mark.parametrize("ticks", [
    range(5), range(0), range(3, 3_000_003), range(10, 0, -2), range(2**63 - 3, 2**63),
    range(-2**63, 2**63 - 1, 2**62), range(7, -8, -5),
])
def test_range_ticks_are_written_by_the_engine(tsc, ticks):
    values = np.arange(float(len(ticks)))
    bts = tsc.packages.time_series.core.timeseries.BoundTimeSeries(Collection((ticks, values)))
    order = np.argsort(np.array(list(ticks), dtype=np.int64), kind="stable")
    np.testing.assert_array_equal(np.asarray(bts.getTimeTickBuffer()), np.array(list(ticks), dtype=np.int64)[order])
    np.testing.assert_array_equal(np.asarray(bts.getValueBuffer()), values[order])


@pytest.mark.parametrize("ticks", [range(2**63 - 1, 2**63 + 1), range(-2**63 - 1, 0, 2**62)])
def test_range_ticks_beyond_64_bits_are_refused(tsc, ticks):
    with pytest.raises(ValueError, match="64-bit"):
        tsc.packages.time_series.core.timeseries.BoundTimeSeries(Collection((ticks, np.zeros(len(ticks)))))


def test_series_from_groups_view_their_stretches_and_refuse_bad_offsets(tsc):
    from_groups = tsc.packages.time_series.core.timeseries.TimeSeries.fromGroups
    values = np.arange(6.0)
    values.flags.writeable = False
    ticks = np.array([3, 1, 2, 0, 5, 4])
    ticks.flags.writeable = False
    first, empty, last = from_groups(ticks, values, np.array([0, 2, 2, 6]), None)
    assert first.materialize().getValue(0) == 1.0 and empty.materialize().size() == 0
    np.testing.assert_array_equal(np.asarray(last.materialize().getTimeTickBuffer()), [0, 2, 4, 5])
    counted = from_groups(None, {"v": values}, np.array([1, 4]), None)[0].materialize()
    np.testing.assert_array_equal(np.asarray(counted.getTimeTickBuffer()), [0, 1, 2])
    for offsets in ([0, 7], [3, 2], [-1, 2], [], [[0, 1]]):
        with pytest.raises(ValueError):
            from_groups(ticks, values, np.array(offsets, dtype=np.int64), None)
    with pytest.raises(ValueError):
        from_groups(ticks[:5], values, np.array([0, 5]), None)


def test_shared_arrays_and_views_outlive_their_other_owners(tsc):
    values = np.arange(5.0)
    bts = tsc.packages.time_series.core.timeseries.BoundTimeSeries(Collection((np.arange(5), values), iat=(1, 1)))
    view = np.asarray(bts.getValueBuffer())
    del values
    gc.collect()
    assert bts.getValue(4) == 4.0 and view.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    del bts
    gc.collect()
    assert view.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0] and not view.flags.writeable


@pytest.mark.parametrize("ticks", [
    range(5, 50, 3), range(0, 7), range(0), range(2**63 - 4, 2**63), range(-2**63, -2**63 + 40, 7),
    range(-2**63, 2**63 - 1, 2**62),
])
def test_counted_ticks_read_and_window_as_ticks_in_a_buffer(tsc, ticks):
    """A range that counts up is kept as its rule; every window (bounds inside, between, before and
    after the ticks, at the 64-bit ends; with and without the neighbours) and a window of a window
    hold what the same ticks held in an array give."""
    core = tsc.packages.time_series.core.timeseries
    values = np.arange(len(ticks), dtype=float) * 1.5

    def series(t):
        return core.TimeSeries.fromObservations(core.BoundTimeSeries(Collection((t, values), iat=(1, 1))), False, None)

    counted, buffered = series(ticks), series(np.array(list(ticks), dtype=np.int64))
    lo, hi = -2**63, 2**63 - 1
    probes = {lo, hi, 0}
    for t in list(ticks[:2]) + list(ticks[-2:]) + list(ticks[len(ticks) // 2:len(ticks) // 2 + 1]):
        probes.update(p for p in (t - 1, t, t + 1) if lo <= p <= hi)

    def same(a, b):
        np.testing.assert_array_equal(np.asarray(a.getTimeTickBuffer()), np.asarray(b.getTimeTickBuffer()))
        np.testing.assert_array_equal(np.asarray(a.getValueBuffer()), np.asarray(b.getValueBuffer()))

    same(counted.materialize(), buffered.materialize())
    for start in sorted(probes):
        for end in sorted(probes):
            for inclusive in (False, True):
                a, b = counted.materialize(start, end, inclusive), buffered.materialize(start, end, inclusive)
                same(a, b)
                if a.size() > 2:
                    inner = [core.TimeSeries.fromObservations(c, False, None) for c in (a, b)]
                    first, last = (int(t) for t in np.asarray(a.getTimeTickBuffer())[[1, -1]])
                    same(inner[0].materialize(first, last, inclusive), inner[1].materialize(first, last, inclusive))


def _texts_of_every_kind(tsc):
    """Engine texts the package writes, by the reader that reads them back."""
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import forecasters
    from varnex_ts_libs.deps.tivra.ml.clustering import pivunak

    model = forecasters.arima(force_model=True, min_training_data=20, p_max=0, q_max=0, d=1)
    model.update_model(list(range(30)), list(np.cumsum(np.random.default_rng(1).normal(size=30))))
    rows = np.random.default_rng(2).normal(size=(6, 8))
    clusters = pivunak.fit(tivra.lendrova({str(i): tivra.observations(np.arange(8), r).to_time_series()
                                           for i, r in enumerate(rows)}), 2, 1)
    tsc_packages = tsc.packages.time_series
    return {
        "model": model.__getstate__()["j_fm"],
        "point-wise": forecasters.updatable_anomaly_detector(model, 0.9).__getstate__()["j_anomaly_detector"],
        "knn": forecasters.windowed_knn_anomaly_detector(0.9, 1, 2, 1, 2, 4).__getstate__()["j_anomaly_detector"],
        "residual": forecasters.windowed_residual_anomaly_detector(
            1, 3, None, model, forecasters.anomaly_detector(0.99)).__getstate__()["j_anomaly_detector"],
        "exogenous": forecasters.arimax().__getstate__()["j_algorithm"],
        "k-shape": tsc_packages.ml.clustering.PythonConnector.serializeNubrosta(clusters._j_model),
        "collection": tivra.observations(np.array([1, 2]), np.array([0.5, 1.5]))._j_observations.serialize(),
    }


def _readers(tsc):
    engine = tsc.packages.time_series
    detectors = engine.transforms.forecastors.PythonConnector
    return {
        "model": detectors.deserializeForecastingModel,
        "point-wise": detectors.deserializeNirbesko,
        "knn": detectors.deserializeWindowedPelquine,
        "residual": detectors.deserializeWindowedPelquine,
        "exogenous": engine.forecasting.algorithms.arimax.PythonConnector.deserializeAlgorithm,
        "k-shape": engine.ml.clustering.PythonConnector.deserializeNubrosta,
        "collection": engine.core.timeseries.BoundTimeSeries.deserialize,
    }


def _state_kind(kind):
    def change(text):
        doc = json.loads(text)
        if kind is None:
            del doc["state"]["kind"]
        else:
            doc["state"]["kind"] = kind
        return json.dumps(doc)
    return change


def test_every_engine_text_reader_reads_its_own_kind_and_refuses_every_other(tsc):
    texts, readers = _texts_of_every_kind(tsc), _readers(tsc)
    for kind, text in texts.items():
        readers[kind](text)
        for other, read in readers.items():
            if read is readers[kind]:
                continue
            with pytest.raises(ValueError, match="malformed engine text"):
                read(text)


# The windowed detectors' texts name their kind twice, in the envelope and in the state; the reader
# took the envelope's word alone and read a state of another kind, or of none, as its own.
@pytest.mark.parametrize("kind,change", [
    ("residual", _state_kind("knn")), ("residual", _state_kind(None)), ("residual", _state_kind(1)),
    ("knn", _state_kind("residual")), ("knn", _state_kind(None)),
])
def test_a_windowed_detector_text_whose_state_is_of_another_kind_is_refused(tsc, kind, change):
    text = _texts_of_every_kind(tsc)[kind]
    with pytest.raises(ValueError, match="malformed engine text"):
        _readers(tsc)[kind](change(text))
