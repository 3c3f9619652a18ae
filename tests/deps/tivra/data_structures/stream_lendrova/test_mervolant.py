"""Keyed streams on the engine: stages over a finite queue, partitioned or not, give what the batch
operations give; keyed observation streams and keyed sinks."""

import math
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from varnex_ts_libs.deps import tivra
from varnex_ts_libs.deps.tivra import _get_context, stream_lendrova
from varnex_ts_libs.deps.tivra.data_structures.io.PullMervolantReader import PullMervolantReader
from varnex_ts_libs.deps.tivra.data_structures.io.Lurivask import Lurivask
from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.Lotravin import Lotravin
from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.Mervolant import Mervolant
from varnex_ts_libs.deps.tivra.exceptions import EndOfStream
from varnex_ts_libs.deps.tivra.functions import expressions as e
from varnex_ts_libs.deps.tivra.functions import interpolators

NAN = float("nan")


def keyed_items(seed, keys=6, length=40):
    rng = np.random.default_rng(seed)
    items = []
    for k in range(keys):
        ticks = np.sort(rng.choice(np.arange(3 * length), size=length, replace=False))
        values = rng.normal(size=length).round(3)
        values[rng.random(length) < 0.1] = NAN
        items += [("key%d" % k, int(t), float(v)) for t, v in zip(ticks, values)]
    items.sort(key=lambda item: item[1])
    return items


def batch(items):
    by_key = {}
    for key, t, v in items:
        by_key.setdefault(key, ([], []))
        by_key[key][0].append(t)
        by_key[key][1].append(v)
    return tivra.lendrova({k: tivra.observations(np.array(t), np.array(v)).to_time_series()
                           for k, (t, v) in by_key.items()}).materialize()


CASES = {
    "map_constant": (lambda s, r: s.map(5), lambda b, r: b.map(5)),
    "map_expression": (lambda s, r: s.map(e.abs(e.id())), lambda b, r: b.map(e.abs(e.id()))),
    "filter_expression": (lambda s, r: s.filter(e.gt(e.id(), 0.5)), lambda b, r: b.filter(e.gt(e.id(), 0.5))),
    "fillna": (lambda s, r: s.fillna(interpolators.nearest()), lambda b, r: b.fillna(interpolators.nearest())),
    "resample": (lambda s, r: s.resample(2, interpolators.linear()), lambda b, r: b.resample(2, interpolators.linear())),
    "segment": (lambda s, r: s.segment(4, 3), lambda b, r: b.segment(4, 3)),
    "segment_by_anchor": (lambda s, r: s.segment_by_anchor(e.gt(e.id(), 1.0), 3, 2),
                          lambda b, r: b.segment_by_anchor(e.gt(e.id(), 1.0), 3, 2)),
    "inner_join": (lambda s, r: s.inner_join(r), lambda b, r: b.inner_join(r)),
    "left_join": (lambda s, r: s.left_join(r, interp_func=interpolators.linear()),
                  lambda b, r: b.left_join(r, interp_func=interpolators.linear())),
    "full_join": (lambda s, r: s.full_join(r, lambda a, c: [c, a], interpolators.prev(), interpolators.next()),
                  lambda b, r: b.full_join(r, lambda a, c: [c, a], interpolators.prev(), interpolators.next())),
}
PARTITIONS = {"unpartitioned": None, "one": (1,), "per_processor": (), "three": (3, 0)}


@pytest.mark.parametrize("partitions", sorted(PARTITIONS))
@pytest.mark.parametrize("name", sorted(CASES))
def test_stages_equal_the_batch_operations(name, partitions, finite_queue, drain, rows):
    left_items, right_items = keyed_items(1), keyed_items(2, keys=5)
    left = stream_lendrova.queue(finite_queue(left_items))
    right = stream_lendrova.queue(finite_queue(right_items))
    if PARTITIONS[partitions] is not None:
        left = left.partition(*PARTITIONS[partitions])
        right = right.partition(*PARTITIONS[partitions])
    stage, batch_op = CASES[name]
    got = drain(stage(left, right))
    want = batch_op(batch(left_items), batch(right_items))
    assert got == {k: rows(obs) for k, obs in want.items() if len(obs)}


@pytest.mark.parametrize("sizes,gaps", [([1], 0), ([7, 1, 30, 2], 2)], ids=["one_at_a_time", "uneven"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_results_do_not_depend_on_how_the_source_arrives(name, sizes, gaps, chunked_stream, drain, rows):
    left_items, right_items = keyed_items(1), keyed_items(2, keys=5)
    stage, batch_op = CASES[name]
    got = drain(stage(chunked_stream(left_items, sizes, gaps), chunked_stream(right_items, sizes[::-1])))
    want = batch_op(batch(left_items), batch(right_items))
    assert got == {k: rows(obs) for k, obs in want.items() if len(obs)}


@pytest.mark.parametrize("item,error", [("not a pair", ValueError), (("a", 2.0), AttributeError), (None, TypeError)])
def test_a_queued_item_that_is_no_keyed_observation_stops_the_stream(item, error, within):
    import queue

    q = queue.Queue()
    for queued in (("a", tivra.observation(1, 1.0)), item, ("a", tivra.observation(2, 2.0)), stream_lendrova.END):
        q.put(queued)
    with pytest.raises(error):
        within(lambda: list(stream_lendrova.queue(q)))


def test_map_with_key(finite_queue, drain):
    stream = stream_lendrova.queue(finite_queue([("a", 1, 1.0), ("b", 1, 2.0), ("a", 2, 3.0)]))
    assert drain(stream.map_with_key(lambda k, v: "%s:%s" % (k, v))) == {"a": [(1, "a:1.0"), (2, "a:3.0")],
                                                                          "b": [(1, "b:2.0")]}


def test_keyed_observations_per_tick(finite_queue, within):
    stream = stream_lendrova.queue(finite_queue([("a", 1, 1.0), ("b", 1, 2.0), ("a", 2, 3.0), ("b", 4, 4.0)]))
    observations = stream.to_multi_observation_stream()
    assert isinstance(observations, Lotravin) and observations._tsc is stream._tsc
    got = within(lambda: [(o.time_tick, o.value) for o in observations])
    assert got == [(1, {"a": 1.0, "b": 2.0}), (2, {"a": 3.0}), (4, {"b": 4.0})]
    with pytest.raises(EndOfStream):
        within(observations.poll)


def test_keyed_sink_gets_a_dictionary_by_key(finite_queue, within):
    dumps = []

    class Sink(Lurivask):
        def dump(self, observations_dict):
            super().dump(observations_dict)
            dumps.append({k: list(v._raw_iter()) for k, v in observations_dict.items()})

    stream = stream_lendrova.queue(finite_queue([("a", 1, 1.0), ("b", 1, 2.0), ("a", 2, 3.0)]))
    stream.add_sink(Sink())
    within(stream.run)
    merged = {}
    for d in dumps:
        for k, v in d.items():
            merged.setdefault(k, []).extend(v)
    assert merged == {"a": [(1, 1.0), (2, 3.0)], "b": [(1, 2.0)]}


@pytest.mark.parametrize("first,second", [(2**70, float(2**70)), (1 + 0j, 1)])
def test_keyed_sink_refuses_two_keys_that_a_dictionary_holds_as_one(finite_queue, within, first, second):
    dumps = []

    class Sink(Lurivask):
        def dump(self, observations_dict):
            dumps.append({k: list(v._raw_iter()) for k, v in observations_dict.items()})

    stream = stream_lendrova.queue(finite_queue([(first, 1, 1.0), (second, 1, 2.0), (first, 2, 3.0)]))
    stream.add_sink(Sink())
    with pytest.raises(ValueError, match="are distinct in the engine but one key in a Python dictionary"):
        within(stream.run)  # the dictionary would hold one of the two series
    assert dumps == []


PARTITIONED_SINK = textwrap.dedent(r"""
    import queue
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import stream_lendrova

    counts = []

    class Sink:
        def dump(self, observations_by_key):
            counts.append(sum(len(list(v._raw_iter())) for v in observations_by_key.values()))

    q = queue.Queue()
    for t in range(2000):
        q.put((t % 8, tivra.observation(t, float(t))))
    q.put(stream_lendrova.END)
    stream_lendrova.queue(q).partition(8, 1).add_sink(Sink()).run()
    print(sum(counts))
""")


def test_lanes_that_reach_a_python_sink_at_once_in_a_new_process_finish():
    # The lanes of a partitioned stream make their first views of series for the sink at the same
    # time; the first one imports the view's class, which lets the others run: they used to wait
    # for it holding the GIL, and the import waited for the GIL (a child interpreter, whose limit
    # only catches that hang).
    run = subprocess.run([sys.executable, "-c", PARTITIONED_SINK], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["2000"]


# NaN keys of every sign and payload.
NAN_KEYS = [NAN, -NAN, struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]]


def nan_label(key):
    return "nan" if isinstance(key, float) and math.isnan(key) else key


@pytest.mark.parametrize("partitions", [None, (3, 0)])
def test_nan_keys_are_one_key(partitions, finite_queue, within, rows):
    items = [(NAN_KEYS[0], 0, 0.0), ("a", 1, 1.0), (NAN_KEYS[1], 2, 2.0), (NAN_KEYS[2], 4, 4.0), (NAN_KEYS[0], 4, 5.0)]

    def stream():
        s = stream_lendrova.queue(finite_queue(items))
        return s if partitions is None else s.partition(*partitions)

    results = within(lambda: [list(result.materialize().items()) for result in stream().resample(1, interpolators.linear())])
    got = {}
    for pairs in results:
        assert len({nan_label(k) for k, _ in pairs}) == len(pairs)  # one NaN key in each result
        for key, observations in pairs:
            got.setdefault(nan_label(key), []).extend(rows(observations))
    assert got == {"nan": [(0, 0.0), (1, 1.0), (2, 2.0), (3, 3.0), (4, 4.0)], "a": [(1, 1.0)]}
    observations = within(lambda: [(o.time_tick, [(nan_label(k), v) for k, v in o.value.items()])
                                   for o in stream().to_multi_observation_stream()])
    assert observations == [(0, [("nan", 0.0)]), (1, [("a", 1.0)]), (2, [("nan", 2.0)]), (4, [("nan", 5.0)])]


class Engine:
    """A stand-in keyed observation stream: observations given as (tick, {key: value})."""

    def __init__(self, observations):
        self.observations = list(observations)
        self.calls = []

    def _take(self):
        tick, values = self.observations.pop(0)
        return type("J", (), {"getTimeTick": lambda s: tick, "getValue": lambda s: type(
            "M", (), {"items": lambda m: list(values.items())})()})()

    def poll(self, *args):
        self.calls.append(("poll", args))
        return self._take()

    def peek(self):
        self.calls.append(("peek", ()))
        present = bool(self.observations)
        engine = self
        return type("O", (), {"isPresent": lambda s: present, "get": lambda s: engine._peeked()})()

    def _peeked(self):
        tick, values = self.observations[0]
        self.observations.insert(0, (tick, values))
        return self._take()

    def iterator(self):
        self.calls.append(("iterator", ()))
        engine = self

        class It:
            def next(self):
                if not engine.observations:
                    raise EndOfStream()
                return engine._take()

        return It()


def test_keyed_observation_conversion():
    hints = []

    class Bridge:
        def cast_to_py_if_necessary(self, value, hint):
            hints.append(hint)
            return value * 10, "hint%d" % len(hints)

    tsc = type("T", (), {"lenvatri": Bridge()})()
    tsc.packages = __import__("varnex_ts_libs.deps.tivra", fromlist=["x"])._get_context().packages
    engine = Engine([(1, {"a": 1, "b": 2}), (2, {}), (3, {"a": 3})])
    stream = Lotravin(tsc, engine)
    assert stream.peek().value == {"a": 10, "b": 20}
    assert hints == [None, "hint1"]
    assert stream.poll().value == {"a": 10, "b": 20}
    assert hints[2] == "hint2"  # one hint, carried from conversion to conversion
    iterator = iter(stream)
    assert engine.calls[-1] == ("poll", (1000,))
    assert [o.time_tick for o in iterator] == [2, 3]  # ends with the source
    assert ("iterator", ()) in engine.calls
    assert stream.peek() is None


class OneAtATime(PullMervolantReader):
    """Hands the engine one (key, tick, value) item per poll, then the end of the stream."""

    def __init__(self, items):
        super().__init__()
        self._items = list(items)

    def poll(self):
        if not self._items:
            return []
        key, tick, value = self._items.pop(0)
        batch = [(key, tivra.observation(tick, value)._j_observation)]
        return batch + [stream_lendrova.END._j_observation] if not self._items else batch


def one_at_a_time(items):
    tsc = _get_context()
    reader = tsc.lenvatri.java_implementations.JavaPullMervolantReader(OneAtATime(items))
    return Mervolant(tsc, tsc.packages.time_series.streaming.StreamTimeSeries.fromKeyedReader(reader, None))


# A known value, then more unknown values than a stream keeps as history, then a known value.
NAN_RUN = [("a", 0, 1.0)] + [("a", t, NAN) for t in range(1, 41)] + [("a", 100, 5.0)]


@pytest.mark.parametrize("operation", [
    lambda s, r: s.resample(50, interpolators.prev()),
    lambda s, r: s.resample(50, interpolators.linear()),
    lambda s, r: r.left_join(s, interp_func=interpolators.prev()),
    lambda s, r: s.right_join(r, interp_func=interpolators.linear()),
], ids=["resample_prev", "resample_linear", "left_join_prev", "right_join_linear"])
def test_known_values_behind_a_long_run_of_nan_reach_the_interpolator(operation, finite_queue, drain, rows):
    other = [("a", 60, 2.0)]
    want = {k: rows(obs) for k, obs in operation(batch(NAN_RUN), batch(other)).items()}
    assert drain(operation(stream_lendrova.queue(finite_queue(NAN_RUN)), stream_lendrova.queue(finite_queue(other)))) == want
    # one observation per poll: the stream keeps a short history, which held only NaN values
    assert drain(operation(one_at_a_time(NAN_RUN), stream_lendrova.queue(finite_queue(other)))) == want


@pytest.mark.parametrize("items,interpolator", [
    ([("a", 1, 0.0), ("a", 3, NAN), ("a", 7, 2.0)], interpolators.linear()),
    ([("a", 0, 1.0)] + [("a", t, NAN) for t in range(1, 41)] + [("a", 41, 0.0), ("a", 100, 5.0)], interpolators.prev()),
], ids=["nan_after_the_gap", "nan_run_before_the_gap"])
def test_fillna_of_another_null_value_passes_over_nan_as_the_batch_does(items, interpolator, finite_queue, drain, rows):
    # With 0.0 as the null value a NaN is kept as it is, and the interpolator passes over it.
    want = {k: rows(obs) for k, obs in batch(items).fillna(interpolator, 0.0).items()}
    assert drain(stream_lendrova.queue(finite_queue(items)).fillna(interpolator, 0.0)) == want
    assert drain(one_at_a_time(items).fillna(interpolator, 0.0)) == want


@pytest.mark.parametrize("count,interval,message", [
    (0, 1000, "number of partitions"), (-2, 1000, "number of partitions"), (3, -1, "polling interval"),
])
def test_partition_arguments_the_engine_refuses(count, interval, message):
    import queue

    with pytest.raises(ValueError, match=message):
        stream_lendrova.queue(queue.Queue()).partition(count, interval)
