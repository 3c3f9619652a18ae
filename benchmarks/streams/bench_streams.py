"""Streams of the engine against a Python generator pipeline of the same stages on the same data.

1,000,000 irregular observations (ticks 1 or 2 apart) handed over by a pull reader in batches of
10,000 go through map (v * 2 + 1) -> filter (v > -1.5) -> resample onto every 2nd tick with linear
interpolation -> inner join with a second stream (one observation per tick) -> count segmentation
(windows of 100 every 100). The engine runs the stages as engine expressions and interpolators; the
peer is a chain of Python generators doing the same per observation. Both count the segments and the
first segments are checked equal. Also measured:
* the same pipeline fed from a ``queue.Queue`` (``stream_time_series.queue`` with its reader) against
  the generators draining the same queue;
* a Python callback in every stage (functions for map, filter, interpolation and join);
* keyed: 100 keys, every stage per key, partitioned over one worker (``partition(1)``) and over one
  worker per processor (``partition()``), against per-key generator state.
Observations per second are printed with their ratio engine / Python (Python time / engine time) and each contender's peak
resident-memory growth.

    python benchmarks/streams/bench_streams.py [--n N] [--repeat N]
"""

import argparse
import collections
import pathlib
import queue
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import measure_forked, one_thread_per_numeric_library

one_thread_per_numeric_library()
import numpy as np  # noqa: E402

WINDOW = 100
PERIOD = 2


def data(n, seed=0, keys=0):
    """Two streams of n observations each (ticks 1 or 2 apart): (tick, value) items; keyed: n // keys
    ticks, every key at each of them, as (key, (tick, value)) items."""
    rng = np.random.default_rng(seed)
    sides = []
    for _ in range(2):
        ticks = np.cumsum(rng.integers(1, 3, size=n // max(keys, 1)))
        if keys:
            ticks = np.repeat(ticks, keys)
        values = rng.normal(size=len(ticks)).round(6)
        items = [(int(t), float(v)) for t, v in zip(ticks, values)]
        if keys:
            items = [("k%d" % (i % keys), item) for i, item in enumerate(items)]
        sides.append(items)
    return sides[0], sides[1]


# --- the Python peer --------------------------------------------------------------------------

def p_map(it, f=lambda v: v * 2 + 1):
    for t, v in it:
        yield t, f(v)


def p_filter(it, f=lambda v: v > -1.5):
    for t, v in it:
        if f(v):
            yield t, v


def p_resample(it, interpolate=None):
    previous = None
    grid = None
    for t, v in it:
        if grid is None:
            grid = t
        while grid < t:
            t0, v0 = previous
            yield grid, (interpolate(previous, (t, v), grid) if interpolate else v0 + (v - v0) * (grid - t0) / (t - t0))
            grid += PERIOD
        if grid == t:
            yield t, v
            grid += PERIOD
        previous = (t, v)


def p_join(left, right, f=lambda a, b: [a, b]):
    right = iter(right)
    r = next(right, None)
    for t, v in left:
        while r is not None and r[0] < t:
            r = next(right, None)
        if r is not None and r[0] == t:
            yield t, f(v, r[1])


def p_segment(it, window=WINDOW, step=WINDOW):
    buffer = collections.deque(maxlen=window)
    seen = 0
    for t, v in it:
        buffer.append((t, v))
        seen += 1
        if seen >= window and (seen - window) % step == 0:
            yield buffer[0][0], list(buffer)


def python_pipeline(left, right, callbacks=False):
    if callbacks:
        stages = p_map(left, lambda v: v * 2 + 1)
        stages = p_filter(stages, lambda v: v > -1.5)
        stages = p_resample(stages, lambda a, b, g: a[1] + (b[1] - a[1]) * (g - a[0]) / (b[0] - a[0]))
        stages = p_join(stages, right, lambda a, b: [a, b])
    else:
        stages = p_join(p_resample(p_filter(p_map(left))), right)
    return list(p_segment(stages))


def python_keyed(left, right):
    by_key_left, by_key_right = collections.defaultdict(list), collections.defaultdict(list)
    for k, item in left:
        by_key_left[k].append(item)
    for k, item in right:
        by_key_right[k].append(item)
    return sum(len(python_pipeline(by_key_left[k], by_key_right[k])) for k in by_key_left)


def drain_queue(q):
    while True:
        item = q.get()
        if item is None:
            return
        yield item


# --- the engine -------------------------------------------------------------------------------

def reader_class(keyed):
    from varnex_ts_libs.deps.tivra import stream_time_series
    from varnex_ts_libs.deps.tivra.data_structures.io.PullMervolantReader import PullMervolantReader
    from varnex_ts_libs.deps.tivra.data_structures.io.PullMovakrinReader import PullMovakrinReader

    class ListReader(PullMervolantReader if keyed else PullMovakrinReader):
        """Hands over a list of (tick, value) or (key, (tick, value)) items in batches of 10,000."""

        def __init__(self, items):
            super().__init__()
            self.items = items
            self.at = 0

        def poll(self):
            if self.at >= len(self.items):
                return [stream_time_series.END._j_observation]
            batch = self.items[self.at:self.at + 10000]
            self.at += len(batch)
            return batch

    return ListReader


def stream_over(items, keyed=False):
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.Mervolant import Mervolant
    from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.Movakrin import Movakrin

    tsc = tivra._get_context()
    factories = tsc.lenvatri.java_implementations
    engine = tsc.packages.time_series.streaming.StreamTimeSeries
    if keyed:
        return Mervolant(tsc, engine.fromKeyedReader(factories.JavaPullMervolantReader(reader_class(True)(items))))
    return Movakrin(tsc, engine.fromReader(factories.JavaPullMovakrinReader(reader_class(False)(items))))


def engine_stages(left, right, callbacks=False):
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra.functions import expressions as e
    from varnex_ts_libs.deps.tivra.functions import interpolators

    if callbacks:
        def interpolate(h, f, g):
            a, b = h.last(), f.first()
            return a.value + (b.value - a.value) * (g - a.time_tick) / (b.time_tick - a.time_tick)

        return (left.map(lambda v: v * 2 + 1).filter(lambda v: v > -1.5).resample(PERIOD, interpolate)
                .inner_join(right, lambda a, b: [a, b]).segment(WINDOW, WINDOW))
    join = tivra._get_context().packages.time_series.core.utils.PythonConnector.defaultJoinFunction()
    return (left.map(e.add(e.mul(e.id(), 2), 1)).filter(e.gt(e.id(), -1.5)).resample(PERIOD, interpolators.linear())
            .inner_join(right, join).segment(WINDOW, WINDOW))


def count_segments(stream):
    """The number of segments, and the first one as (tick, [(tick, (left, right)), ...])."""
    first, total = None, 0
    for result in stream:
        if hasattr(result, "_j_mts"):
            total += sum(len(obs) for _, obs in result.materialize().items())
            continue
        obs = result.materialize()
        if first is None and len(obs):
            o = obs.first()
            first = (o.time_tick, [(t, (x.get(0), x.get(1))) for t, x in o.value.getObservations().pairIterator()])
        total += len(obs)
    return total, first


def engine_pipeline(left, right, callbacks=False):
    return count_segments(engine_stages(stream_over(left), stream_over(right), callbacks))


def engine_keyed(left, right, partitions):
    l, r = stream_over(left, True), stream_over(right, True)
    if partitions is not None:
        l, r = l.partition(*partitions), r.partition(*partitions)
    return count_segments(engine_stages(l, r))[0]


def filled_queues(left, right, engine):
    """Queues holding the two streams, as a producer would fill them: library observations and the
    end marker for the engine, (tick, value) tuples and None for the generators."""
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import stream_time_series

    qs = []
    for items in (left, right):
        q = queue.Queue()
        for t, v in items:
            q.put_nowait(tivra.observation(t, v) if engine else (t, v))
        q.put_nowait(stream_time_series.END if engine else None)
        qs.append(q)
    return qs


def engine_from_queue(qs):
    from varnex_ts_libs.deps.tivra import stream_time_series

    return count_segments(engine_stages(stream_time_series.queue(qs[0]), stream_time_series.queue(qs[1])))


def python_from_queue(qs):
    return python_pipeline(drain_queue(qs[0]), drain_queue(qs[1]))


def report(name, n, engine, python, repeat):
    t_py, m_py, r_py = measure_forked(python, repeat)
    t_en, m_en, r_en = measure_forked(engine, repeat)
    print(f"{name}: engine {n / t_en:12,.0f} obs/s ({t_en:6.3f} s, peak +{m_en:6.1f} MiB); "
          f"Python generators {n / t_py:12,.0f} obs/s ({t_py:6.3f} s, peak +{m_py:6.1f} MiB); "
          f"ratio of obs/s engine/Python {t_py / t_en:5.2f}")
    return r_en, r_py


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    n = args.n
    left, right = data(n)
    # Imports and first-use costs are paid here, before the contenders are forked.
    wl, wr = data(2000)
    engine_pipeline(wl, wr)
    engine_pipeline(wl, wr, True)
    kwl, kwr = data(2000, keys=10)
    engine_keyed(kwl, kwr, (1,))

    (count, first), segments = report("expressions and interpolators", n, lambda: engine_pipeline(left, right),
                                      lambda: python_pipeline(left, right), args.repeat)
    assert count == len(segments), (count, len(segments))
    assert first[0] == segments[0][0]
    assert [(t, round(a, 9), b) for t, (a, b) in first[1]] == [(t, round(a, 9), b) for t, (a, b) in segments[0][1]]

    # The queues are filled before the contenders are forked; each drains its own copy once.
    engine_queues, python_queues = filled_queues(left, right, True), filled_queues(left, right, False)
    (count, _), segments = report("fed from a queue (filled beforehand)", n, lambda: engine_from_queue(engine_queues),
                                  lambda: python_from_queue(python_queues), 1)
    assert count == len(segments)
    engine_queues = python_queues = None  # drained: let the filled queues go

    small = n // 10
    sl, sr = left[:small], right[:small]
    (count, _), segments = report(f"a Python callback in every stage ({small:,} observations)", small,
                                  lambda: engine_pipeline(sl, sr, True), lambda: python_pipeline(sl, sr, True), 1)
    assert count == len(segments)

    kl, kr = data(n, keys=100)
    for label, parts in (("keyed, partition(1)", (1,)), ("keyed, partition()", ())):
        count, want = report(label, n, lambda p=parts: engine_keyed(kl, kr, p), lambda: python_keyed(kl, kr), args.repeat)
        assert count == want, (count, want)


if __name__ == "__main__":
    main()
