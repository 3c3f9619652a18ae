"""Engine series to data frames: one series, and keyed collections in both layouts."""

import warnings

import numpy as np
import pandas as pd
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.lendrova import lendrova


@pytest.fixture
def conv(tsc):
    return tsc.lenvatri.converters


def _bound(tsc, ticks, values):
    from varnex_ts_libs.deps.tivra.data_structures.cross_language.PythonObservationCollection import (
        PythonObservationCollection,
    )
    from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries

    j = tsc.packages.time_series.core.timeseries.BoundTimeSeries(
        PythonObservationCollection((np.asarray(ticks), values)))
    return BoundTimeSeries(tsc, j)


def _keyed(**series):
    """A keyed view of library series built from {key: (ticks, values)}."""
    tsc = tivra._get_context()
    return lendrova({k: _bound(tsc, t, v).to_time_series() for k, (t, v) in series.items()}).materialize()


@pytest.mark.parametrize("values,expand,columns,cell", [
    (np.array([1.0, 2.0, 3.0]), False, ["time_tick", "value"], 2.0),
    (np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]]), True, ["time_tick", "value.0", "value.1", "value.2"], 4),
    (np.array([[1], [2], [3]]), True, ["time_tick", "value.0"], 2),
    (np.array([[1, 2], [3, 4], [5, 6]]), False, ["time_tick", "value"], [3, 4]),
    ({"a": np.array([1, 2, 3]), "b": np.array([[1, 2], [3, 4], [5, 6]])}, True, ["time_tick", "a", "b.0", "b.1"], 2),
    ({"a": np.array([1, 2, 3]), "b": np.array([[1, 2], [3, 4], [5, 6]])}, False, ["time_tick", "a", "b"], 2),
    ({"time_tick": np.array([7, 8, 9]), "b": np.array([1, 2, 3])}, False, ["time_tick", "b", "time_tick.0"], 2),
])
def test_bound_ts_to_df_layouts(tsc, conv, values, expand, columns, cell):
    frame = conv.bound_ts_to_df(_bound(tsc, [1, 2, 3], values), expand)
    assert list(frame.columns) == columns
    assert list(frame.index) == [0, 1, 2]
    assert frame.iloc[1, 1] == cell
    assert frame[columns[-1] if columns[-1].startswith("time_tick") else "time_tick"].tolist() == [1, 2, 3]


@pytest.mark.parametrize("columns,name,want", [
    (["key", "key.0"], "key", "key.1"), (["a"], "b", "b"), ({"x": 1, "x.0": 2}, "x", "x.1")])
def test_next_unused_column_name(conv, columns, name, want):
    assert conv._determine_next_unused_col_name(columns, name) == want


def test_observations_format_stacks_and_sorts(conv):
    bound = _keyed(x=([1, 3], np.array([1.0, 3.0])), y=([2], np.array([2.0])))
    frame = bound.to_df()
    assert frame["time_tick"].tolist() == [1, 2, 3]
    assert frame["key"].tolist() == ["x", "y", "x"] and list(frame.index) == [0, 1, 2]
    # The same frame from pandas directly.
    want = pd.concat([pd.DataFrame({"time_tick": [1, 3], "value": [1.0, 3.0], "key": "x"}),
                      pd.DataFrame({"time_tick": [2], "value": [2.0], "key": "y"})])
    want = want.sort_values("time_tick").reset_index(drop=True)
    pd.testing.assert_frame_equal(frame, want)
    assert list(bound.to_df("observations", False, "value").columns) == ["time_tick", "value", "value.0"]
    empty = _keyed().to_df()  # an empty collection gives an empty frame, not pandas' refusal
    assert list(empty.columns) == ["time_tick", "key"] and len(empty) == 0


def test_observations_format_puts_every_key_in_one_column(conv):
    # The middle series has a value column named "key": all key texts go to one free column.
    bound = _keyed(a=([1], np.array([1.0])), b=([2], {"key": np.array(["kv"], dtype=object)}),
                   c=([3], np.array([3.0])))
    frame = bound.to_df()
    assert "key.0" in frame.columns
    assert frame["key.0"].tolist() == ["a", "b", "c"]
    assert frame["key"].tolist()[1] == "kv" and frame["key"].isna().tolist() == [True, False, True]


def test_instants_format_aligns_series_on_time_ticks(conv):
    bound = _keyed(a=([1, 2], np.array([1.0, 2.0])), b=([2, 5, 6], np.array([20.0, 50.0, 60.0])),
                   c=([1], np.array(["one"], dtype=object)))
    frame = bound.to_df("instants")
    assert list(frame.columns) == ["time_tick", "a.value", "b.value", "c.value"]
    # The same alignment as pandas' outer merge on the tick.
    want = (pd.DataFrame({"time_tick": [1, 2], "a.value": [1.0, 2.0]})
            .merge(pd.DataFrame({"time_tick": [2, 5, 6], "b.value": [20.0, 50.0, 60.0]}), how="outer")
            .merge(pd.DataFrame({"time_tick": [1], "c.value": ["one"]}), how="outer"))
    pd.testing.assert_frame_equal(frame, want, check_dtype=False)
    assert frame.loc[0, "c.value"] == "one" and type(frame.loc[0, "c.value"]) is str
    # Only the exact text "observations" selects the stacked layout; any other format is side by
    # side, whatever the key column's name.
    for other in ("Observations", "rows", None):
        pd.testing.assert_frame_equal(bound.to_df(other), frame)
        pd.testing.assert_frame_equal(bound.to_df(other, False, "name"), frame)
        assert _keyed().to_df(other).empty
    assert _keyed().to_df("instants").empty


def test_instants_format_keeps_repeated_ticks(conv):
    bound = _keyed(a=([1, 1, 2], np.array([1.0, 1.5, 2.0])), b=([1], np.array([9.0])))
    frame = bound.to_df("instants", True)
    assert frame["time_tick"].tolist() == [1, 1, 2]
    assert frame["a.value"].tolist() == [1.0, 1.5, 2.0]
    assert frame["b.value"].tolist()[0] == 9.0 and frame["b.value"].isna().tolist() == [False, True, True]



def test_instants_format_of_many_keys_is_pandas_pivot_of_their_observations(conv):
    # Several hundred keys of zero to five observations on ticks that mostly differ, some repeated:
    # each key's column holds its own values on the rows of its (tick, occurrence) pairs, as
    # pandas' pivot of the stacked observations gives them, in one frame of few blocks (the frame
    # built by concatenation held a block per key, and pandas warned of its fragmentation).
    rng = np.random.default_rng(7)
    members, rows = {}, []
    for key in range(300):
        ticks = np.sort(rng.integers(0, 2000, rng.integers(0, 6)))
        values = rng.normal(size=len(ticks))
        members[key] = (ticks, values)
        rows += [(key, t, v) for t, v in zip(ticks, values)]
    long = pd.DataFrame(rows, columns=["key", "tick", "value"])
    long["occurrence"] = long.groupby(["key", "tick"]).cumcount()
    want = long.pivot(index=["tick", "occurrence"], columns="key", values="value")
    want = want.reindex(columns=list(members)).sort_index()
    with warnings.catch_warnings():
        warnings.simplefilter("error", pd.errors.PerformanceWarning)
        frame = _keyed_by(members).to_df("instants")
    assert list(frame.columns) == ["time_tick"] + [str(key) + ".value" for key in members]
    np.testing.assert_array_equal(frame["time_tick"].to_numpy(), want.index.get_level_values(0).to_numpy())
    np.testing.assert_array_equal(frame.iloc[:, 1:].to_numpy(), want.to_numpy())
    assert frame["time_tick"].dtype == np.int64 and len(frame._mgr.blocks) <= 2

@pytest.mark.parametrize("empty_first", [False, True])
def test_observations_format_keeps_integers_beside_an_empty_series(empty_first):
    # Series that the engine made (a map), one of them empty: its frame holds no rows, and must
    # not turn the other series' large integer ticks and values into floats.
    big = 2**62 + 1
    full = tivra.time_series(pd.DataFrame({"t": [big, big + 2], "v": [big, big + 2]}), "t", "v").map(lambda v: v)
    empty = tivra.time_series(np.array([], dtype=np.int64)).map(lambda v: v)
    members = {"e": empty, "a": full} if empty_first else {"a": full, "e": empty}
    frame = lendrova(members).materialize().to_df()
    assert list(frame.columns) == ["time_tick", "value", "key"]
    assert frame["time_tick"].dtype == np.int64 and frame["value"].dtype == np.int64
    assert frame["time_tick"].tolist() == [big, big + 2] and frame["value"].tolist() == [big, big + 2]
    assert frame["key"].tolist() == ["a", "a"]
    alone = empty.materialize().to_df()
    assert list(alone.columns) == ["time_tick", "value"] and alone["time_tick"].dtype == np.int64
    only_empty = lendrova({"e": empty}).materialize().to_df()
    assert len(only_empty) == 0 and only_empty["time_tick"].dtype == np.int64


def test_observations_format_keeps_the_columns_of_an_empty_series():
    # A map series without observations still names its columns, empty on every row.
    tsc = tivra._get_context()
    bound = lendrova({"a": _bound(tsc, [1], np.array([1.0])).to_time_series(),
                      "m": _bound(tsc, [], {"x": np.array([], dtype=float)}).to_time_series()}).materialize()
    frame = bound.to_df()
    assert list(frame.columns) == ["time_tick", "value", "key", "x"]
    assert frame["x"].isna().all() and frame["key"].tolist() == ["a"]


def _keyed_by(members):
    """A keyed view of library series built from {key: (ticks, values)}, keys of any type."""
    tsc = tivra._get_context()
    return lendrova({k: _bound(tsc, t, v).to_time_series() for k, (t, v) in members.items()}).materialize()


# Pairs of keys that the engine keeps apart but whose texts are one: the frames name columns (and
# fill the key column) with those texts. Map series take numbers and texts as keys, collections
# any key.
_ONE_TEXT = [(1, "1"), (True, "True"), (float("nan"), "nan")]
_ONE_TEXT_KEYS = _ONE_TEXT + [(None, "None"), ((1, 2), "(1, 2)")]
# Pairs whose texts differ, however alike they look: each keeps a column of its own.
_TWO_TEXTS = [("a", "a\x00"), ("é", "e\u0301"), ("", " "), ("中文", "😀"), (1, "1.0")]


@pytest.mark.parametrize("first,second", _ONE_TEXT)
def test_map_series_frames_refuse_keys_of_one_text(tsc, conv, first, second):
    # The second key's column replaced the first's, whose values were lost.
    series = _bound(tsc, [1, 2], {first: np.array([1.0, 2.0]), second: np.array([3.0, 4.0])})
    with pytest.raises(ValueError, match="would both be the column"):
        conv.bound_ts_to_df(series)


@pytest.mark.parametrize("first,second", _ONE_TEXT_KEYS)
def test_collection_frames_refuse_keys_of_one_text(first, second):
    keyed = _keyed_by({first: ([1, 2], np.array([1.0, 2.0])), second: ([1, 2], np.array([3.0, 4.0]))})
    # Stacked, the two series stood under one key; side by side, as two columns of one name.
    with pytest.raises(ValueError, match="would both be the key column's text"):
        keyed.to_df()
    with pytest.raises(ValueError, match="would both be the column"):
        keyed.to_df("instants")


@pytest.mark.parametrize("first,second", _TWO_TEXTS)
def test_frames_keep_keys_of_two_texts_apart(tsc, conv, first, second):
    frame = conv.bound_ts_to_df(_bound(tsc, [1, 2], {first: np.array([1.0, 2.0]), second: np.array([3.0, 4.0])}))
    assert list(frame.columns) == ["time_tick", str(first), str(second)]
    assert frame[str(first)].tolist() == [1.0, 2.0] and frame[str(second)].tolist() == [3.0, 4.0]
    keyed = _keyed_by({first: ([1, 2], np.array([1.0, 2.0])), second: ([1, 2], np.array([3.0, 4.0]))})
    stacked = keyed.to_df()
    sums = {}
    for key, value in zip(stacked["key"], stacked["value"]):  # pandas groups texts only up to a NUL
        sums[key] = sums.get(key, 0.0) + value
    assert sums == {str(first): 3.0, str(second): 7.0}
    wide = keyed.to_df("instants")
    assert list(wide.columns) == ["time_tick", str(first) + ".value", str(second) + ".value"]
    assert wide[str(second) + ".value"].tolist() == [3.0, 4.0]


def test_instants_format_refuses_key_and_column_names_that_meet():
    # The key "a" with the map key "b.value" and the key "a.b" with its value column both name
    # the column "a.b.value".
    keyed = _keyed_by({"a": ([1], {"b.value": np.array([1.0])}), "a.b": ([1], np.array([2.0]))})
    with pytest.raises(ValueError, match="'a' and 'a.b' would both be the column 'a.b.value'"):
        keyed.to_df("instants")
    assert sorted(keyed.to_df()["key"]) == ["a", "a.b"]


def _stacked_one_frame_at_a_time(keyed):
    """The observations frame built by concatenating every series' frame with its key column."""
    frames = []
    for key, series in keyed.items():
        frame = series.to_df()
        frame.insert(len(frame.columns), "key", str(key))
        frames.append(frame)
    filled = [frame for frame in frames if len(frame) > 0]
    return pd.concat(filled).sort_values(by=["time_tick"], kind="stable").reset_index(drop=True)


def _many_keys(n_keys, n_empty=0):
    """n_keys series of 1-3 observations (integers for the first half of the keys, floats after:
    blocks of one type and of both), then n_empty empty series."""
    tsc = tivra._get_context()
    rng = np.random.default_rng(3)
    members = {}
    for i in range(n_keys):
        count = 1 + i % 3
        values = rng.integers(0, 9, count) if i < n_keys // 2 else rng.random(count)
        members["k%05d" % i] = _bound(tsc, rng.integers(0, 50, count), values).to_time_series()
    for i in range(n_empty):
        members["e%d" % i] = _bound(tsc, np.array([], dtype=np.int64), np.array([])).to_time_series()
    return lendrova(members).materialize()


@pytest.mark.parametrize("n_keys,n_empty", [(700, 0), (600, 3), (512, 0), (40, 2)])
def test_observations_format_of_many_keys_equals_concatenating_every_frame(n_keys, n_empty):
    keyed = _many_keys(n_keys, n_empty)
    pd.testing.assert_frame_equal(keyed.to_df(), _stacked_one_frame_at_a_time(keyed))



@pytest.mark.parametrize("draw", [
    lambda rng, n: rng.integers(-9, 9, n), lambda rng, n: rng.random(n).astype(np.float32),
    lambda rng, n: rng.random(n) < 0.5, lambda rng, n: rng.integers(0, 9, n).astype(np.uint8)])
def test_observations_format_of_many_keys_of_one_value_type(draw):
    # Series of one number type each, some empty, ticks repeated within and across keys: the
    # frame holds the ticks, values and key texts of concatenating every series' frame, in the
    # values' own type.
    tsc = tivra._get_context()
    rng = np.random.default_rng(5)
    members = {}
    for i in range(400):
        count = i % 4
        members[i] = _bound(tsc, np.sort(rng.integers(0, 30, count)), draw(rng, count)).to_time_series()
    keyed = lendrova(members).materialize()
    want = _stacked_one_frame_at_a_time(keyed)
    pd.testing.assert_frame_equal(keyed.to_df(), want)
    renamed = keyed.to_df(key_col="value")  # the key column takes a name no value column has
    assert list(renamed.columns) == ["time_tick", "value", "value.0"]
    assert renamed["value.0"].tolist() == want["key"].tolist()

def test_observations_format_holds_only_a_block_of_series_frames_at_once():
    import tracemalloc

    keyed = _many_keys(3000)
    tracemalloc.start()
    try:
        frames = [series.to_df() for _, series in keyed.items()]
        every_frame = tracemalloc.get_traced_memory()[0]
        del frames
        tracemalloc.reset_peak()
        start = tracemalloc.get_traced_memory()[0]
        keyed.to_df()
        peak = tracemalloc.get_traced_memory()[1] - start
    finally:
        tracemalloc.stop()
    # The stacking held all 3000 small frames at once (and more); now it holds a block of them.
    assert peak < 0.4 * every_frame
