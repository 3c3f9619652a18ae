"""The multi-series factory."""

import datetime
import logging
import struct
import sys

import numpy as np
import pandas as pd
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra import lendrova as lendrova_module
from varnex_ts_libs.deps.tivra.data_structures import MultiTimeSeries, Observation
from varnex_ts_libs.deps.tivra.data_structures.lendrova.MultiTimeSeries import MultiTimeSeries as MTSModuleClass
from varnex_ts_libs.deps.tivra.functions import reducers
from varnex_ts_libs.deps.tivra.lendrova import _dict, lendrova

FRAME = pd.DataFrame({"letters": ["a", "b", "a"], "timestamp": [1, 2, 3], "v": [1.0, 2.0, 3.0]})


@pytest.mark.parametrize("call,keys", [
    (lambda: lendrova(FRAME, "letters"), ["a", "b"]),
    (lambda: lendrova(FRAME, key_column="letters", ts_column="timestamp"), ["a", "b"]),
    (lambda: lendrova(FRAME), ["letters", "timestamp", "v"]),
    (lambda: lendrova(FRAME, ts_column="timestamp"), ["letters", "v"]),
    (lambda: lendrova(np.ones((3, 2)), 5), [0, 1, 2]),
    (lambda: lendrova({"x": tivra.time_series([1.0]), 7: tivra.time_series([2.0])}), ["x", 7]),
    (lambda: lendrova({}), []),
])
def test_dispatch_by_first_argument(call, keys):
    mts = call()
    assert isinstance(mts, MultiTimeSeries) and MultiTimeSeries is MTSModuleClass
    assert mts.keys == keys


def test_argument_errors(caplog):
    with caplog.at_level(logging.ERROR, logger=lendrova_module.__name__):
        with pytest.raises(ValueError, match="Argument errors: invalid arguments"):
            lendrova(FRAME, "letters", "timestamp")
    assert "Argument errors: invalid arguments" in caplog.text
    caplog.clear()
    with pytest.raises(ValueError, match="Argument error: invalid arguments"):
        lendrova((1, 2))
    assert caplog.text == ""
    with pytest.raises(TypeError):
        lendrova(FRAME, "letters", key_column="letters")
    with pytest.raises(IndexError):
        lendrova()


def test_dict_rebases_series_and_takes_collections(tsc):
    on_ms = tivra.time_series(np.array([1.0, 2.0]), datetime.timedelta(milliseconds=1))
    bare = tivra.time_series(np.array([3.0]))
    collection = tivra.observations(np.array([5000]), np.array([4.0]))
    mts = _dict(tsc, {"ms": on_ms, "c": collection}, datetime.timedelta(seconds=1), None)
    bound = mts.materialize()
    assert bound["ms"].to_numpy()[0].tolist() == [0, 0]  # 0 ms and 1 ms fall in second 0
    assert bound["c"].to_numpy()[0].tolist() == [5000]  # a collection without reference keeps its ticks
    for key in ("ms", "c"):
        assert bound[key]._j_observations.getTRS().getGranularityMillis() == 1000
    with pytest.raises(AttributeError, match="to_time_series"):  # no reference system, and no fallback
        _dict(tsc, {"bare": bare}, datetime.timedelta(seconds=1))
    assert _dict(tsc, {"bare": bare}).keys == ["bare"]


def test_list_of_pairs_groups_by_key(tsc):
    pairs = [("b", Observation(tsc, 5, 1.0)), ["a", Observation(tsc, 1, 2.0)], ("b", Observation(tsc, 2, 3.0))]
    bound = lendrova(pairs).materialize()
    assert list(bound) == ["b", "a"]
    ticks, values = bound["b"].to_numpy()
    assert ticks.tolist() == [2, 5] and values.tolist() == [3.0, 1.0]


def test_nan_keys_group_as_one_key(tsc):
    payload = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]
    keys = [float("nan"), -float("nan"), payload]
    bound = lendrova([(k, Observation(tsc, t, float(t))) for t, k in enumerate(keys)]).materialize()
    assert len(bound) == 1
    ticks, values = bound[float("nan")].to_numpy()  # found by any NaN
    assert ticks.tolist() == [0, 1, 2] and values.tolist() == [0.0, 1.0, 2.0]


@pytest.mark.parametrize("lookup", [
    lambda mts: mts._j_mts.get(-float("nan")).materialize().size(),
    lambda mts: mts.materialize().add_annotation("n", reducers.average())._j_bound_mts.getAnnotations(
        -float("nan")).get("n"),
], ids=["multi_series_get", "annotations"])
def test_engine_handles_find_a_nan_key_by_any_nan(tsc, lookup):
    mts = lendrova([(float("nan"), Observation(tsc, 1, 1.0)), ("a", Observation(tsc, 1, 2.0))])
    assert lookup(mts) == 1


class _Converters:
    def __init__(self, log):
        self._log = log

    def __getattr__(self, name):
        return lambda *args: self._log.append((name, args)) or name


@pytest.fixture
def fake_context(monkeypatch):
    log = []
    ctx = type("Ctx", (), {})()
    ctx.lenvatri = type("Bridge", (), {})()
    ctx.lenvatri.converters = _Converters(log)
    monkeypatch.setattr(sys.modules["varnex_ts_libs.deps.tivra.lendrova"], "_get_context", lambda: ctx)
    return log


ARRAY = np.ones((2, 2))


@pytest.mark.parametrize("args,kwargs,call", [
    ((FRAME, "letters"), {}, ("from_df_observations_to_mts", (FRAME, "letters", None, None, None, None))),
    ((FRAME,), dict(key_column=None), ("from_df_observations_to_mts", (FRAME, None, None, None, None, None))),
    ((FRAME,), dict(ts_column="timestamp"), ("from_df_instants_to_mts", (FRAME, None, "timestamp", None, None))),
    ((ARRAY, 5), dict(granularity=1), ("from_numpy_to_mts", (ARRAY, 1, None))),
])
def test_dispatch_table(fake_context, args, kwargs, call):
    lendrova(*args, **kwargs)
    assert len(fake_context) == 1
    name, got = fake_context[0]
    assert name == call[0] and len(got) == len(call[1])
    assert all(a is b or a == b for a, b in zip(got[1:], call[1][1:])) and got[0] is call[1][0]


class _SeriesWithCollection:
    """A value that has an engine series (failing as `j_ts` says) and also offers `to_time_series`."""

    def __init__(self, j_ts, collection):
        self._j_ts = j_ts
        self._collection = collection

    def to_time_series(self, **kwargs):
        return self._collection.to_time_series(**kwargs)


class _RefusingSeries:
    @staticmethod
    def getTRS():
        raise RuntimeError("engine refused")


@pytest.mark.parametrize("j_ts", [
    tivra.time_series(np.array([3.0]))._j_ts,  # no reference system
    _RefusingSeries(),  # the engine's own error
], ids=["no_trs", "engine_error"])
def test_series_that_cannot_be_rebased_falls_back_to_to_time_series(tsc, j_ts):
    value = _SeriesWithCollection(j_ts, tivra.observations(np.array([5000]), np.array([4.0])))
    bound = _dict(tsc, {"k": value}, datetime.timedelta(seconds=1)).materialize()
    assert bound["k"].to_numpy()[0].tolist() == [5000]
    assert bound["k"]._j_observations.getTRS().getGranularityMillis() == 1000
    with pytest.raises(AttributeError, match="to_time_series"):
        _dict(tsc, {"k": type("Bare", (), {"_j_ts": j_ts})()}, start_time=datetime.datetime(2020, 1, 1))
