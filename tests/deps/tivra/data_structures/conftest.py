import math
import queue
import threading

import pytest


class Within:
    """Runs a call on a daemon thread and fails, instead of hanging, when it takes too long."""

    def __call__(self, fn, timeout=30):
        box = {}

        def run():
            try:
                box["result"] = fn()
            except BaseException as e:  # handed to the test thread
                box["error"] = e

        t = threading.Thread(target=run, daemon=True)
        t.start()
        t.join(timeout)
        assert not t.is_alive(), "the call did not end within %s s" % timeout
        if "error" in box:
            raise box["error"]
        return box.get("result")


@pytest.fixture
def within():
    return Within()


def plain(v):
    """A comparable form of an engine or Python value."""
    if hasattr(v, "getStart") and hasattr(v, "getObservations"):
        obs = v.getObservations()
        return ("segment", v.getStart(), v.getEnd(), tuple((t, plain(x)) for t, x in obs.pairIterator()))
    if hasattr(v, "size") and hasattr(v, "get") and not hasattr(v, "keys"):
        return tuple(plain(v.get(i)) for i in range(v.size()))
    if isinstance(v, float):
        return "nan" if math.isnan(v) else round(v, 9)
    if isinstance(v, int) and not isinstance(v, bool):
        return round(float(v), 9)
    return v


def series_rows(ts):
    """(tick, value) rows of a library series or collection."""
    if hasattr(ts, "materialize"):
        ts = ts.materialize()
    return [(t, plain(v)) for t, v in ts._raw_iter()]


@pytest.fixture
def rows():
    return series_rows


@pytest.fixture
def drain(within):
    """Every result of a stream until its end, one list of rows per key (the key None for series)."""

    def run(stream, timeout=60):
        def collect():
            out = {}
            for result in stream:
                if hasattr(result, "keys") and hasattr(result, "_j_mts"):
                    for key, obs in result.materialize().items():
                        out.setdefault(key, []).extend(series_rows(obs))
                else:
                    out.setdefault(None, []).extend(series_rows(result))
            return out

        return within(collect, timeout)

    return run


@pytest.fixture
def finite_queue():
    """A queue holding the observations (tick, value) or (key, tick, value) and the end marker."""
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import stream_time_series

    def make(items):
        q = queue.Queue()
        for item in items:
            if len(item) == 3:
                q.put_nowait((item[0], tivra.observation(item[1], item[2])))
            else:
                q.put_nowait(tivra.observation(*item))
        q.put_nowait(stream_time_series.END)
        return q

    return make


@pytest.fixture
def chunked_stream():
    """A stream whose reader hands the engine the observations (tick, value) or (key, tick, value)
    in batches of the given sizes, taken in turn, with ``gaps`` empty batches after each, then the
    end marker: a stream of the same data as a finite queue's, arriving in other pieces."""
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import _get_context, stream_time_series
    from varnex_ts_libs.deps.tivra.data_structures.io.PullMervolantReader import PullMervolantReader
    from varnex_ts_libs.deps.tivra.data_structures.io.PullMovakrinReader import PullMovakrinReader
    from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.Mervolant import Mervolant
    from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.Movakrin import Movakrin

    def make(items, sizes, gaps=0):
        keyed = bool(items) and len(items[0]) == 3
        messages = [(i[0], tivra.observation(i[1], i[2])._j_observation) if keyed
                    else tivra.observation(*i)._j_observation for i in items]
        batches, start, turn = [], 0, 0
        while start < len(messages):
            size = sizes[turn % len(sizes)]
            batches += [messages[start:start + size]] + [[] for _ in range(gaps)]
            start, turn = start + size, turn + 1
        batches.append([stream_time_series.END._j_observation])
        lock = threading.Lock()

        class Reader(PullMervolantReader if keyed else PullMovakrinReader):
            def poll(self):
                with lock:
                    return batches.pop(0) if batches else []

        tsc = _get_context()
        factory = tsc.packages.time_series.streaming.StreamTimeSeries
        if keyed:
            proxy = tsc.lenvatri.java_implementations.JavaPullMervolantReader(Reader())
            return Mervolant(tsc, factory.fromKeyedReader(proxy, None))
        proxy = tsc.lenvatri.java_implementations.JavaPullMovakrinReader(Reader())
        return Movakrin(tsc, factory.fromReader(proxy, None))

    return make


class Recorder:
    """A stand-in for the engine context and engine objects: every call through a dotted path is
    logged as (path, args) and gives a new recorder named after the call (or a value set for it)."""

    def __init__(self, log, name, values):
        self._log, self._name, self._values = log, name, values

    def __getattr__(self, attr):
        return Recorder(self._log, self._name + "." + attr, self._values)

    def __call__(self, *args):
        self._log.append((self._name, args))
        if self._name in self._values:
            return self._values[self._name]
        return Recorder(self._log, self._name + "()", self._values)

    def __repr__(self):
        return "<%s>" % self._name


@pytest.fixture
def recording():
    """A recording context ``tsc`` and its log; ``values`` maps a call path to its result."""

    def make(values=None):
        log = []
        return Recorder(log, "tsc", dict(values or {})), log

    return make


def _as_python(value):
    """Engine lists and maps as Python lists and dicts, other values as they are."""
    if callable(getattr(value, "items", None)):
        return {k: _as_python(v) for k, v in value.items()}
    if hasattr(value, "size") and hasattr(value, "get") and not isinstance(value, str):
        return [_as_python(value.get(i)) for i in range(value.size())]
    return value


@pytest.fixture
def as_python():
    return _as_python
