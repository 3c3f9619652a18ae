"""Converters between numpy/pandas and engine series, through the installed engine."""

import datetime

import numpy as np
import pandas as pd
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.lendrova import lendrova


@pytest.fixture
def conv(tsc):
    return tsc.lenvatri.converters


def _pairs(*series):
    """A keyed view from (key, ticks, values) triples via observation pairs (engine-backed series)."""
    from varnex_ts_libs.deps.tivra.data_structures import Observation

    tsc = tivra._get_context()
    pairs = [(key, Observation(tsc, t, v)) for key, ticks, values in series for t, v in zip(ticks, values)]
    return lendrova(pairs).materialize()


@pytest.mark.parametrize("values", [
    np.array([1.5, -2.0, np.nan]),
    np.array([3, 1, 2], dtype=np.int64),
    np.array([True, False, True]),
    np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
    np.array(["a", "bb", "ccc"], dtype=object),
    np.array(["a", "bb", "ccc"]),
    np.array([1, "x", None], dtype=object),
])
def test_numpy_round_trip(conv, values):
    ts = conv.from_numpy_to_ts(values)
    assert ts._trs is None and ts._j_ts.getTRS() is None
    ticks, back = ts.materialize().to_numpy()
    np.testing.assert_array_equal(ticks, np.arange(len(values)))
    assert back.shape == values.shape
    if values.dtype.kind in "biuf":
        assert back.dtype == (np.int64 if values.dtype.kind in "iu" else values.dtype)
        np.testing.assert_array_equal(back, values)
    else:
        assert back.dtype == object and back.tolist() == values.tolist()


def test_numpy_buffers_reach_numpy_without_copies(conv):
    bts = conv.from_numpy_to_ts(np.arange(100.0)).materialize()
    ticks, values = bts.to_numpy()
    again_ticks, again_values = bts.to_numpy()
    assert np.shares_memory(values, again_values) and np.shares_memory(ticks, again_ticks)
    with pytest.raises(ValueError):
        values[0] = 1.0  # engine storage is read-only


@pytest.mark.parametrize("dtype", [np.float64, np.int64])
def test_series_of_unaligned_read_only_values_hold_an_aligned_copy(conv, dtype):
    """Values that no one can write are kept without a copy, but not when they start at an odd byte
    offset: the engine reads its values as whole elements, so such values are copied."""
    values = np.arange(6, dtype=dtype)
    memory = np.zeros(values.nbytes + 1, np.uint8)
    odd = np.ndarray(values.shape, values.dtype, buffer=memory, offset=1)
    odd[...] = values
    memory.flags.writeable = False
    odd.flags.writeable = False
    assert not odd.flags.aligned
    ticks, back = conv.from_numpy_to_ts(odd).materialize().to_numpy()
    assert back.flags.aligned and not np.shares_memory(back, odd)
    np.testing.assert_array_equal(back, values)
    np.testing.assert_array_equal(ticks, np.arange(6))


@pytest.mark.parametrize("granularity,start,want_ms,want_start", [
    (datetime.timedelta(seconds=2), None, 2000, datetime.datetime(1970, 1, 1)),
    (None, datetime.datetime(2001, 2, 3), 1, datetime.datetime(2001, 2, 3)),
])
def test_numpy_with_a_time_reference(conv, granularity, start, want_ms, want_start):
    ts = conv.from_numpy_to_ts(np.array([1.0, 2.0]), granularity, start)
    assert ts._trs.granularity == datetime.timedelta(milliseconds=want_ms)
    assert ts._trs.start_time == want_start
    assert ts._j_ts.getTRS().getGranularityMillis() == want_ms


def test_numpy_to_mts_keys_rows(conv):
    mts = conv.from_numpy_to_mts(np.arange(6.0).reshape(2, 3))
    assert mts.keys == [0, 1]
    arrays = mts.materialize().to_numpy()
    np.testing.assert_array_equal(arrays[1][1], [3.0, 4.0, 5.0])
    np.testing.assert_array_equal(arrays[1][0], [0, 1, 2])
    assert lendrova(np.empty((0, 3))).keys == []


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # np.matrix
@pytest.mark.parametrize("layout", [np.matrix, lambda a: a.astype(">f8"), lambda a: np.asfortranarray(a)[:, ::-1][:, ::-1],
                                    lambda a: np.broadcast_to(a, a.shape)],
                         ids=["matrix", "big-endian", "fortran-reversed-view", "read-only-view"])
def test_numpy_to_mts_rows_of_other_layouts_are_the_same_series(conv, layout):
    rows = np.arange(6.0).reshape(2, 3)
    arrays = lendrova(layout(rows)).materialize().to_numpy()
    assert sorted(arrays) == [0, 1]
    for key in (0, 1):
        np.testing.assert_array_equal(arrays[key][0], [0, 1, 2])
        np.testing.assert_array_equal(arrays[key][1], rows[key])


def test_df_with_time_column_sorts_and_leaves_the_callers_frame_alone(conv):
    df = pd.DataFrame({"t": pd.to_datetime(["1970-01-01 00:00:03", "1970-01-01 00:00:01"]),
                       "when": pd.to_datetime(["2000-01-01", "2000-01-02"]), "v": [1.0, 2.0]})
    before = df.copy()
    ts = conv.from_df_to_ts(df, "t", None, datetime.timedelta(days=1), datetime.datetime(2020, 1, 1))
    pd.testing.assert_frame_equal(df, before)  # the caller's date-time columns stay date-times
    assert ts._trs.granularity == datetime.timedelta(milliseconds=1)
    assert ts._trs.start_time == datetime.datetime(1970, 1, 1)
    ticks, values = ts.materialize().to_numpy()
    np.testing.assert_array_equal(ticks, [1000, 3000])
    np.testing.assert_array_equal(values["v"], [2.0, 1.0])
    np.testing.assert_array_equal(values["when"], [946771200000.0, 946684800000.0])
    # A date-time value column alone builds no reference system.
    assert conv.from_df_to_ts(df[["when"]].assign(x=1))._trs is None



def test_df_with_ticks_in_order_is_copied_once_and_stays_as_built(conv):
    import tracemalloc

    df = pd.DataFrame({"t": np.arange(0, 400_000, 2), "v": np.random.default_rng(5).random(200_000)})
    want = df["v"].to_numpy().copy()
    tracemalloc.start()
    try:
        ts = conv.from_df_to_ts(df, "t", "v")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 0.25 * df.memory_usage(index=False).sum()  # no sorted copy of the frame
    df.loc[0, "v"] = -1.0  # the series owns its values
    ticks, values = ts.materialize().to_numpy()
    np.testing.assert_array_equal(ticks, df["t"].to_numpy())
    np.testing.assert_array_equal(values, want)


@pytest.mark.parametrize("build", [
    lambda conv, df: conv.from_df_to_ts(df, "t", "v").materialize(),
    lambda conv, df: conv.from_df_instants_to_mts(df, ["v"], "t").materialize()["v"],
], ids=["series", "instants"])
def test_df_rows_of_equal_tick_keep_their_frame_order(conv, build):
    # Enough repeated ticks, in falling order, for an unstable sort to reorder them.
    df = pd.DataFrame({"t": np.repeat(np.arange(20)[::-1], 10), "v": np.arange(200.0)})
    want = df.sort_values("t", kind="stable")
    ticks, values = build(conv, df).to_numpy()
    np.testing.assert_array_equal(ticks, want["t"].to_numpy())
    np.testing.assert_array_equal(values, want["v"].to_numpy())

@pytest.mark.parametrize("value_column,kind", [(None, dict), ("a", np.ndarray), (["a"], dict), (["b", "a"], dict)])
def test_df_value_column_forms(conv, value_column, kind):
    df = pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]})
    ticks, values = conv.from_df_to_ts(df, None, value_column).materialize().to_numpy()
    np.testing.assert_array_equal(ticks, [0, 1])
    assert isinstance(values, kind)
    if kind is dict:
        assert list(values) == (value_column or ["a", "b"])
        assert values.get("b", np.array(["x", "y"], dtype=object)).tolist() == ["x", "y"]


@pytest.mark.parametrize("make,error", [
    (lambda c: c.from_df_to_ts(pd.DataFrame({"t": [0.0, np.nan], "v": [1, 2]}), "t", "v"), ValueError),
    (lambda c: c.from_df_to_ts(pd.DataFrame({"t": [0.0, 1.5], "v": [1, 2]}), "t", "v"), ValueError),
    (lambda c: c.from_df_to_ts(pd.DataFrame({"t": ["a", "b"], "v": [1, 2]}), "t", "v"), TypeError),
    (lambda c: c.from_df_to_ts(pd.DataFrame({"v": [1, 2]}), "missing", "v"), KeyError),
    (lambda c: c.from_df_to_ts(pd.DataFrame({"v": [1, 2]}), None, "missing"), KeyError),
    (lambda c: c.from_df_to_ts(pd.DataFrame({"v": [object(), object()]}), None, "v"), TypeError),
    (lambda c: c.from_df_to_ts(pd.DataFrame({"v": [1 + 2j, 3j]}), None, "v"), TypeError),
    (lambda c: c.from_numpy_to_ts(np.zeros((2, 2, 2))), ValueError),
    (lambda c: c.from_numpy_to_ts(np.zeros((3, 0))), ValueError),
    (lambda c: c.from_numpy_to_ts(np.array(5.0)), TypeError),
    (lambda c: c.from_numpy_to_ts(np.array([1.0]), "1ms"), TypeError),
    (lambda c: c.from_numpy_to_ts(np.array([1.0]), None, "1970-01-01"), TypeError),
    (lambda c: tivra.time_series([[1.0, 2.0], [3.0]]), ValueError),
    (lambda c: c.from_df_observations_to_mts(pd.DataFrame({"v": [1]}), "key"), (KeyError, ValueError)),
    (lambda c: c.from_df_observations_to_mts(pd.DataFrame({"k": [1], "v": [1]}), "k", "t"), ValueError),
])
def test_bad_input_raises_a_python_exception(conv, make, error):
    with pytest.raises(error):
        make(conv)


_I64 = np.iinfo(np.int64)


@pytest.mark.parametrize("ticks,want", [
    # Integers held as objects (a frame column of mixed origin) were read through float64, which
    # rounded those beyond 2**53 to their neighbours: 2**53 + 1 came back as 2**53.
    (pd.Series([2 ** 53 + 1, 2 ** 53], dtype=object), [2 ** 53, 2 ** 53 + 1]),
    (pd.Series([_I64.max, _I64.min, np.int64(-1)], dtype=object), [_I64.min, -1, _I64.max]),
    (pd.Series([2 ** 63, 1], dtype=object), "beyond the 64-bit signed range"),
    (pd.Series([-2 ** 63 - 1], dtype=object), "beyond the 64-bit signed range"),
    (pd.Series([3, 1.0], dtype=object), [1, 3]),
    (pd.Series([True, 0], dtype=object), [0, 1]),
    (pd.Series([1, 1.5], dtype=object), "not a whole number"),
    (pd.Series([1, None], dtype=object), "NaN"),
    # Numeric columns at the ends of the range, repeated and unsorted ticks, one tick.
    (np.array([_I64.max, _I64.min, 0]), [_I64.min, 0, _I64.max]),
    (np.array([2 ** 64 - 1, 0], dtype=np.uint64), "beyond the 64-bit signed range"),
    (np.array([3, 1, 3, 1]), [1, 1, 3, 3]),
    (np.array([7]), [7]),
    (np.array([-2.0 ** 63, 2.0]), [_I64.min, 2]),
    # Whole numbers past the ends were said to be no whole numbers.
    (np.array([2.0 ** 63, 2.0]), "lies beyond the 64-bit signed range"),
    (np.array([1e300, 2.0]), "beyond the 64-bit signed range"),
    (np.array([0, 10 ** 16], dtype=np.int64).view("datetime64[s]"), "lies beyond the 64-bit signed range"),
    (np.array([np.inf, 2.0]), "not a whole number"),
    (np.array([np.nan, 2.0]), "NaN"),
    (np.array([1.5, 2.0]), "not a whole number"),
    # Date-times of a unit other than nanoseconds become milliseconds in their own unit.
    (np.array(["1600-01-01", "2262-04-12"], dtype="datetime64[s]"), [-11676096000000, 9223372800000]),
    (np.array(["1969-12-31T23:59:59.999", "1970-01-01"], dtype="datetime64[ms]"), [-1, 0]),
    (np.array(["2262-04-11", "1677-09-22", "9999-12-31"], dtype="datetime64[D]"),
     [-9223286400000, 9223286400000, 253402214400000]),
    (np.array(["2020-01-01T00:00:00.000500"], dtype="datetime64[us]"), "not a whole number"),
    # fractions of a millisecond that a float of the milliseconds would round away
    (np.array(["2020-01-01T00:00:00.000000001", "2020-01-01"], dtype="datetime64[ns]"), "not a whole number"),
    (np.array([2 ** 62 + 5000], dtype=np.int64).view("datetime64[us]"), "not a whole number"),
    (pd.to_datetime(["2020-01-01", None]), "NaN"),
    # Time zones, periods and durations are no ticks: refused, not read as some number.
    (pd.date_range("2021-03-28", periods=4, freq="h", tz="Europe/Berlin"), TypeError),
    (pd.period_range("2020-01", periods=2, freq="M"), TypeError),
    (pd.to_timedelta([1, 2], unit="s"), TypeError),
])
def test_hostile_time_columns(conv, ticks, want):
    frame = pd.DataFrame({"t": ticks, "v": np.arange(len(ticks), dtype=float)})
    if isinstance(want, type):
        with pytest.raises(want):
            conv.from_df_to_ts(frame, "t", "v")
    elif isinstance(want, str):
        with pytest.raises(ValueError, match=want):
            conv.from_df_to_ts(frame, "t", "v")
    else:
        got, _ = conv.from_df_to_ts(frame, "t", "v").materialize().to_numpy()
        assert got.tolist() == want


@pytest.mark.parametrize("build", [
    lambda conv, df: conv.from_df_to_ts(df, "t", "v"),
    lambda conv, df: conv.from_df_instants_to_mts(df, ["v"], "t"),
    lambda conv, df: conv.from_df_observations_to_mts(df.assign(k=[2, 1, 2, 1, 1]), "k", "t", "v"),
    lambda conv, df: conv.from_df_observations_to_mts(df.assign(k=["b", None, "b", "a", "a"]), "k", "t", "v"),
], ids=["series", "instants", "integer-keys", "text-keys"])
@pytest.mark.parametrize("row,tick,message", [
    (0, 1e19, "time tick 0 (1e+19) lies beyond the 64-bit signed range of ticks"),
    (2, 3.5, "time tick 2 (3.5) is not a whole number of ticks"),
    (4, np.nan, "time tick 4 is NaN"),
    (3, -np.inf, "time tick 3 (-Infinity) is not a whole number of ticks"),
])
def test_bad_tick_of_an_unsorted_frame_is_named_by_its_row(conv, build, row, tick, message):
    # The series are built in tick order and by key, but a refused tick is named by its row in the
    # frame as given (it was named by its position after sorting or grouping).
    ticks = np.array([9.0, 1.0, 5.0, 7.0, 3.0])
    ticks[row] = tick
    df = pd.DataFrame({"t": ticks, "v": np.arange(5.0)})
    with pytest.raises(ValueError) as caught:
        build(conv, df)
    assert str(caught.value) == message


def test_ticks_of_rows_without_a_key_are_not_looked_at(conv):
    df = pd.DataFrame({"k": ["b", None, "a"], "t": [5.0, np.nan, 1.0], "v": [1.0, 2.0, 3.0]})
    series = conv.from_df_observations_to_mts(df, "k", "t", "v").materialize()
    assert [o.time_tick for o in series["a"]] == [1] and [o.time_tick for o in series["b"]] == [5]


@pytest.mark.parametrize("ticks", [
    pd.date_range("2024-01-01", periods=3, freq="D", tz="UTC"),
    pd.date_range("2021-03-28", periods=3, freq="h", tz="Europe/Berlin"),
], ids=["utc", "berlin"])
def test_a_time_column_with_a_time_zone_is_refused_with_what_to_do(conv, ticks):
    frame = pd.DataFrame({"t": ticks, "v": [1.0, 2.0, 3.0]})
    with pytest.raises(TypeError, match="date-times with a time zone.*tz_convert"):
        conv.from_df_to_ts(frame, "t", "v")
    naive = pd.DataFrame({"t": pd.to_datetime(pd.Series(ticks), utc=True).dt.tz_convert(None), "v": [1.0, 2.0, 3.0]})
    got, _ = conv.from_df_to_ts(naive, "t", "v").materialize().to_numpy()
    assert got.tolist() == (pd.to_datetime(pd.Series(ticks), utc=True).astype("int64") // 10 ** 6).tolist()


@pytest.mark.parametrize("codes", [[0, -2, 1], [0, np.iinfo(np.int64).min], [3, 0], np.array([0, 2**64 - 1, 1], dtype=np.uint64)],
                         ids=["minus-two", "min", "too-large", "unsigned-that-wraps-to-minus-one"])
def test_row_grouping_takes_only_minus_one_as_no_key(conv, codes):
    engine = conv._lenvatri._engine()
    order, offsets = engine.group_order(np.array([1, -1, 0, 1]), 2)
    assert order.tolist() == [2, 0, 3] and offsets.tolist() == [0, 1, 3]
    with pytest.raises(ValueError, match="out of range"):
        engine.group_order(np.array(codes), 2)
    with pytest.raises(ValueError, match="out of range"):
        engine.partition_rows(np.array(codes), 2, [np.arange(len(codes))])


def test_engine_refuses_unsorted_ticks_claimed_to_be_in_order(tsc):
    from varnex_ts_libs.deps.tivra.data_structures.cross_language.PythonObservationCollection import (
        PythonObservationCollection,
    )

    make = tsc.packages.time_series.core.timeseries.BoundTimeSeries
    with pytest.raises(ValueError, match="ascending"):
        make(PythonObservationCollection((np.array([2, 1]), np.array([1.0, 2.0])), iat=(1, 1)))
    with pytest.raises(ValueError, match="observations"):
        make(PythonObservationCollection((np.array([1, 2]), {"a": np.array([1.0])})))
    sorted_ = make(PythonObservationCollection((np.array([2, 1, 2]), np.array(["a", "b", "c"], dtype=object))))
    assert str(sorted_) == "[(1, b), (2, a), (2, c)]"


def test_observations_format_groups_by_key(conv):
    df = pd.DataFrame({"k": ["b", "a", "b", "a"], "t": [5, 2, 1, 9], "v": [1.0, 2.0, 3.0, 4.0], "w": [1, 2, 3, 4]})
    mts = conv.from_df_observations_to_mts(df, "k", "t")
    assert mts.keys == ["a", "b"]
    arrays = mts.materialize().to_numpy()
    np.testing.assert_array_equal(arrays["b"][0], [1, 5])
    np.testing.assert_array_equal(arrays["b"][1]["v"], [3.0, 1.0])
    assert list(arrays["a"][1]) == ["v", "w"]
    single = conv.from_df_observations_to_mts(df, "k", "t", "v").materialize().to_numpy()
    np.testing.assert_array_equal(single["a"][1], [2.0, 4.0])


@pytest.mark.parametrize("keys", [
    np.array([3, 1, 2, 1, 3, 3, 2, 1, 1, 2] * 4),
    np.array(["b", "a", None, "c", "a", "b", None, "a", "c", "b"] * 4, dtype=object),
    np.array([2.5, np.nan, 1.0, 2.5, 1.0, np.nan, 7.0, 1.0, 2.5, 7.0] * 4),
], ids=["integers", "texts-with-missing", "floats-with-missing"])
def test_observations_format_matches_pandas_groupby(conv, keys):
    """Every key's series holds what grouping the frame by its key column gives, in time order
    (rows of equal tick in frame order), also for unsorted ticks and rows without a key."""
    rng = np.random.default_rng(4)
    n = len(keys)
    df = pd.DataFrame({"k": keys, "t": rng.integers(0, 12, n), "v": rng.normal(size=n),
                       "w": np.array(list("pqrstuvwxy") * 4, dtype=object)})
    got = conv.from_df_observations_to_mts(df, "k", "t").materialize().to_numpy()
    groups = dict(list(df.groupby("k")))
    assert list(got) == list(groups)
    for key, part in groups.items():
        part = part.sort_values("t", kind="stable")
        ticks, values = got[key]
        np.testing.assert_array_equal(ticks, part["t"])
        np.testing.assert_array_equal(values["v"], part["v"])
        assert values["w"].tolist() == part["w"].tolist()


@pytest.mark.parametrize("keys", [
    ["a", "a\x00", "b", "a"], ["a\x00b", "a\x00c", "b", "b"], ["", "\x00", "b", "b"],
], ids=["text-and-text-with-nul", "texts-alike-before-nul", "empty-and-nul"])
@pytest.mark.parametrize("dtype", [object, "string"])
def test_observations_format_refuses_keys_that_grouping_merges(conv, keys, dtype):
    """pandas groups a column of texts by their part before a NUL character: the rows of two
    distinct keys made one series, under one of the two keys."""
    df = pd.DataFrame({"k": pd.Series(keys, dtype=dtype), "v": [1.0, 2.0, 3.0, 4.0]})
    with pytest.raises(ValueError, match="are distinct but would be grouped as one"):
        conv.from_df_observations_to_mts(df, "k")


@pytest.mark.parametrize("keys", [
    ["a", "a\x00", 1, "a\x00"], ["é", "e\u0301", "中文", "😀"], ["", " ", "\t", " "], ["1", "1.0", "nan", "None"],
    [1, "1", 1.5, "1"], [(1, 2), "(1, 2)", (1, 2), "x"], ["\u05d0\u05d1", "x" * 10**5, "\u05d0\u05d1", "y"],
], ids=["nul-beside-a-number", "scripts", "blanks", "number-texts", "number-and-text", "tuples", "long-rtl"])
def test_observations_format_keeps_every_distinct_key(conv, keys):
    """Keys alike in their text or their look each keep a series of their own, holding exactly
    their rows."""
    df = pd.DataFrame({"k": pd.Series(keys, dtype=object), "v": [1.0, 2.0, 3.0, 4.0]})
    got = conv.from_df_observations_to_mts(df, "k").materialize().to_numpy()
    want = {}
    for key, value in zip(keys, df["v"]):
        want.setdefault(key, []).append(value)
    assert {key: values["v"].tolist() for key, (_, values) in got.items()} == want


@pytest.mark.parametrize("keys", [
    np.tile(np.arange(-3, 40), 300), np.repeat(np.arange(40), 300), np.repeat(np.array([-2**63, 5, 2**63 - 1]), 50_000),
    np.tile(np.array([0, 2**40, -7]), 20), np.tile(np.arange(50, dtype=np.int32), 7), np.tile(np.arange(9, dtype=np.uint16), 5),
], ids=["interleaved", "sorted", "sorted-wide-range", "unsorted-wide-range", "int32", "uint16"])
def test_integer_keys_are_partitioned_as_pandas_groups_them(conv, keys):
    """The engine's partition of integer keys (sorted keys copied whole, others placed row by row)
    gives every key what grouping the frame gives, keys in sorted order, ticks in time order."""
    rng = np.random.default_rng(5)
    n = len(keys)
    df = pd.DataFrame({"k": keys, "t": rng.integers(0, 1000, n), "v": rng.normal(size=n)})
    got = conv.from_df_observations_to_mts(df, "k", "t").materialize().to_numpy()
    groups = dict(list(df.groupby("k")))
    assert list(got) == list(groups) and all(type(k) is int for k in got)
    for key, part in groups.items():
        part = part.sort_values("t", kind="stable")
        ticks, values = got[key]
        np.testing.assert_array_equal(ticks, part["t"])
        np.testing.assert_array_equal(values["v"], part["v"])
    untimed = conv.from_df_observations_to_mts(df, "k", None, "v").materialize().to_numpy()
    for key, part in groups.items():
        np.testing.assert_array_equal(untimed[key][1], part["v"])
        np.testing.assert_array_equal(untimed[key][0], np.arange(len(part)))


@pytest.mark.parametrize("keys", [[2, 1, 2, 1], ["b", "a", "b", "a"]], ids=["integer-keys", "text-keys"])
def test_observations_format_of_an_unpickled_frame(conv, keys):
    """A frame read back from a pickle holds its float64 and int64 columns under dtype objects of
    their own (equal to numpy's, not the same objects): it converts as the frame it was."""
    import pickle

    df = pd.DataFrame({"k": keys, "t": [5, 2, 1, 9], "v": [1.0, 2.0, 3.0, 4.0], "w": [1, 2, 3, 4]})
    back = pickle.loads(pickle.dumps(df))
    assert back["v"].to_numpy().dtype is not np.dtype(np.float64)
    want = conv.from_df_observations_to_mts(df, "k", "t").materialize().to_numpy()
    got = conv.from_df_observations_to_mts(back, "k", "t").materialize().to_numpy()
    assert list(got) == list(want)
    for key, (ticks, values) in want.items():
        np.testing.assert_array_equal(got[key][0], ticks)
        for label in ("v", "w"):
            np.testing.assert_array_equal(got[key][1][label], values[label])
            assert got[key][1][label].dtype == values[label].dtype


@pytest.mark.parametrize("convert", [
    lambda c, df: c.from_df_to_ts(df, "t"),
    lambda c, df: c.from_df_to_ts(df, None, ["v"]),
    lambda c, df: c.from_df_observations_to_mts(df, "k", "t"),
    lambda c, df: c.from_df_instants_to_mts(df, None, "t"),
], ids=["series", "series-value-column", "observations", "instants"])
def test_frames_with_repeated_column_labels_are_refused(conv, convert):
    df = pd.DataFrame([[0, 1, 1.0, 2.0], [1, 1, 3.0, 4.0]], columns=["t", "k", "v", "v"])
    with pytest.raises(ValueError, match="repeated: v"):
        convert(conv, df)


def test_instants_format_one_series_per_column(conv):
    df = pd.DataFrame({"t": [2, 1], "x": [1.0, 2.0], "y": ["p", "q"]})
    mts = conv.from_df_instants_to_mts(df, ["x", "t", "y"], "t", datetime.timedelta(seconds=1))
    assert mts.keys == ["x", "y"]
    bound = mts.materialize()
    ticks, values = bound["y"].to_numpy()
    np.testing.assert_array_equal(ticks, [1, 2])
    assert values.tolist() == ["q", "p"]


@pytest.mark.parametrize("ts_column", [None, "t"])
def test_instants_format_of_a_wide_frame_reads_each_column_once(conv, monkeypatch, ts_column):
    # Every series is made from its own column (and the time column), so the work per series does
    # not grow with the width of the frame; the series are those of the whole frame.
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(6, 300)), columns=["c%d" % i for i in range(300)])
    df["t"] = pd.date_range("2021-03-01", periods=6, freq="min")[::-1]
    df["when"] = pd.date_range("2020-01-01", periods=6, freq="D")
    widths = []
    make = tivra.time_series
    monkeypatch.setattr(tivra, "time_series", lambda frame, *args: (widths.append(frame.shape[1]), make(frame, *args))[1])
    bound = conv.from_df_instants_to_mts(df, None, ts_column).materialize()
    assert max(widths) <= 2 and len(widths) == df.shape[1] - (ts_column is not None)
    monkeypatch.setattr(tivra, "time_series", make)
    for key in ("c0", "c299", "when"):
        ticks, values = bound[key].to_numpy()
        want_ticks, want_values = make(df, ts_column, key).materialize().to_numpy()
        np.testing.assert_array_equal(ticks, want_ticks)
        np.testing.assert_array_equal(values, want_values)
    order = np.argsort(df["t"].to_numpy()) if ts_column else np.arange(6)
    np.testing.assert_array_equal(bound["c7"].to_numpy()[1], df["c7"].to_numpy()[order])


@pytest.mark.parametrize("width", [3, 300])
def test_map_series_of_few_and_many_columns_convert_with_a_nan_label(width):
    # A frame column labelled NaN is a value key like the others; a wide frame converts whole.
    labels = [np.nan] + ["v%d" % i for i in range(1, width)]
    rng = np.random.default_rng(1)
    df = pd.DataFrame(rng.normal(size=(5, width)), columns=labels)
    df.insert(0, "k", ["a", "b", "a", "b", "a"])
    bound = lendrova(df, "k").materialize()
    for key, group in df.groupby("k"):
        ticks, values = bound[key].to_numpy()
        np.testing.assert_array_equal(ticks, np.arange(len(group)))
        assert len(values) == width
        assert sum(isinstance(k, float) and np.isnan(k) for k in values) == 1
        nan_values = next(v for k, v in values.items() if isinstance(k, float))
        np.testing.assert_array_equal(nan_values, group.iloc[:, 1].to_numpy())
        for label in labels[1:]:
            np.testing.assert_array_equal(values[label], group[label].to_numpy())
    frame = bound.to_df()
    assert frame.shape == (5, width + 2)
    last = "v%d" % (width - 1)  # rows by tick: a and b alternate as they do in the frame
    np.testing.assert_array_equal(frame[last].to_numpy(), df[last].to_numpy())


def test_engine_backed_map_values_fill_missing_keys_with_nan(conv):
    bound = _pairs(("s", [1, 2, 3], [{"a": 1.0, "b": 2.0}, {"a": 3.0}, {"b": 4.0, "a": 5.0}]))
    ticks, values = bound["s"].to_numpy()
    np.testing.assert_array_equal(ticks, [1, 2, 3])
    np.testing.assert_array_equal(values["a"], [1.0, 3.0, 5.0])
    np.testing.assert_array_equal(values["b"], [2.0, np.nan, 4.0])
    with pytest.raises(KeyError):
        _pairs(("s", [1, 2], [{"a": 1.0}, {"c": 2.0}]))["s"].to_numpy()


@pytest.mark.parametrize("values,want", [
    ([1.5, 2.5], np.array([1.5, 2.5])),
    (["x", "y"], np.array(["x", "y"])),
    ([[1, 2], [3, 4]], np.array([[1, 2], [3, 4]])),
])
def test_engine_backed_values(values, want):
    ticks, got = _pairs(("k", [4, 7], values))["k"].to_numpy()
    np.testing.assert_array_equal(ticks, [4, 7])
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("values", [
    ["x\x00", "y"], ["\x00", ""], [["a", "b\x00"], ["c", "d"]], ["é\x00\x00", "中文", "😀"],
], ids=["one-text", "nul-alone", "lists", "scripts"])
def test_engine_backed_texts_keep_trailing_nul_characters(values):
    # numpy's text arrays end a text before its trailing NUL characters: "x\x00" came back as "x"
    # and stood for another value (in a frame as well).
    series = _pairs(("k", list(range(len(values))), values))["k"]
    _, got = series.to_numpy()
    assert got.tolist() == values and got.dtype == object
    assert series.to_df()["value"].tolist() == values
    _, plain = _pairs(("k", [0, 1], ["x", "y"]))["k"].to_numpy()
    assert plain.dtype.kind == "U"  # texts without one keep numpy's text type


def test_engine_backed_empty_series_gives_empty_arrays(tsc):
    from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries

    bound = lendrova([]).materialize()
    assert bound.to_numpy() == {}
    empty = tsc.packages.time_series.core.timeseries.MultiTimeSeries.fromObservations(
        tsc.lenvatri.convert_to_java_list([]))
    assert empty.size() == 0
    ticks, values = tsc.lenvatri.converters._to_numpy_java(BoundTimeSeries(tsc, None))
    assert ticks.shape == values.shape == (0,)


def _built(values):
    """A series made by the builder (interpreter-backed) of `values` at ticks 0, 1, ..."""
    builder = tivra.builder()
    for tick, value in enumerate(values):
        builder.add(tick, value)
    return builder.result()


@pytest.mark.parametrize("values,texts", [
    ([{"a": 1.0, "b": 2.0}, {"a": 3.0, "b": 4.0}], ["{a=1.0, b=2.0}", "{a=3.0, b=4.0}"]),
    ([{"a": 1.5}], ["{a=1.5}"]),
    ([{"a": {"x": 1.0}}, {"a": {"x": 2.0}}], ["{a={x=1.0}}", "{a={x=2.0}}"]),
])
def test_interpreter_backed_map_values_keep_their_values(values, texts):
    bound = _built(values)
    ticks, got = bound.to_numpy()
    np.testing.assert_array_equal(ticks, np.arange(len(values)))
    assert got.shape == (len(values),) and [str(v) for v in got] == texts
    for frame in (bound.to_df(), bound.to_df(array_index_to_col=True), bound.to_time_series().to_df()):
        assert frame.shape == (len(values), 2)
        assert [str(v) for v in frame.iloc[:, 1]] == texts


def _plain(value):
    """`value` with the engine's maps and lists (at any depth) as dictionaries and lists."""
    if hasattr(value, "items"):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, list) or type(value).__name__ == "ArrayList":
        return [_plain(v) for v in value]
    return value


def test_maps_inside_list_values_keep_their_values():
    values = np.empty(2, dtype=object)
    values[:] = [[{"a": 1}], [{"b": 2}]]
    python_backed = tivra.observations([0, 1], values)
    engine_backed = python_backed.to_time_series().map(lambda v: v).materialize()
    for bound in (python_backed, engine_backed):
        _, got = bound.to_numpy()
        assert got.shape == (2,) and [_plain(v) for v in got] == [[{"a": 1}], [{"b": 2}]]


@pytest.mark.parametrize("make, want", [
    (lambda v: [v, 2 * v, -v], lambda v: [v, 2 * v, -v]),
    (lambda v: [int(v), "t%d" % v, None, True], lambda v: [int(v), "t%d" % v, None, True]),
    (lambda v: [[v, 1.0], [v, -v]], lambda v: [[v, 1.0], [v, -v]]),
    (lambda v: [{"a": v}], lambda v: [{"a": v}]),
    (lambda v: [], lambda v: []),
], ids=["numbers", "mixed-scalars", "nested-lists", "map-in-list", "empty"])
def test_list_values_of_an_engine_series_convert_as_python_lists_of_their_items(make, want):
    for n in (1, 5, 300):
        bound = tivra.time_series(np.arange(n, dtype=float)).map(make).materialize()
        assert not bound._j_observations.isPythonBacked()
        ticks, got = bound.to_numpy()
        np.testing.assert_array_equal(ticks, np.arange(n))
        assert _plain(got.tolist()) == [want(float(v)) for v in range(n)]


def test_number_list_values_of_an_engine_series_are_rows_of_a_float_array():
    numbers = tivra.time_series(np.arange(4, dtype=float)).map(lambda v: [v, 2 * v]).materialize().to_numpy()[1]
    assert numbers.dtype == np.float64 and numbers.shape == (4, 2)
    np.testing.assert_array_equal(numbers, [[0, 0], [1, 2], [2, 4], [3, 6]])
    for n in (3, 300):  # a list value shorter, and one longer, than the engine converts at once
        one = tivra.time_series([0.0]).map(lambda v, n=n: [float(i) for i in range(n)]).materialize()
        np.testing.assert_array_equal(one.to_numpy()[1], [np.arange(n, dtype=float)])


def test_observations_format_keys_by_date_time_stamps(conv):
    # A date-time key column keys the series by its time stamps (missing ones left out), as
    # grouping the frame gives them; value columns are still converted to milliseconds.
    df = pd.DataFrame({"k": pd.to_datetime(["2020-01-02", "2020-01-01", "2020-01-02", None]),
                       "t": [1, 2, 3, 4], "v": [1.0, 2.0, 3.0, 4.0]})
    want = list(df.groupby("k").groups)
    assert want == [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02")]
    mts = conv.from_df_observations_to_mts(df, "k", "t")
    assert mts.keys == want
    got = mts.materialize().to_numpy()
    np.testing.assert_array_equal(got[want[1]][1]["v"], [1.0, 3.0])
    also = conv.from_df_observations_to_mts(df, "k", "t", ["v", "k"]).materialize().to_numpy()
    np.testing.assert_array_equal(also[want[0]][1]["k"], [1577836800000.0])


@pytest.mark.parametrize("maps", [
    [{"a": 1.0, "b": 2.0}, {"a": 3.0, "b": 4.0}],
    [{"a": 1.0}, [5.0]],
], ids=["maps-of-one-size", "map-beside-a-list"])
def test_map_values_stay_one_value_each(conv, maps):
    # numpy reads an engine map as the sequence of its keys; the values must stay the maps.
    values = np.empty(len(maps), dtype=object)
    values[:] = maps
    for bound in (conv.from_numpy_to_ts(values).materialize(),
                  conv.from_df_to_ts(pd.DataFrame({"v": values}), None, "v").materialize()):
        ticks, back = bound.to_numpy()
        assert back.shape == (len(maps),)
        assert dict(back[0].items()) == maps[0]
        assert dict(bound.to_df()["value"][0].items()) == maps[0]


@pytest.mark.parametrize("keys", [[1, 2, 1], ["a", "b", "a"]], ids=["integer-keys", "text-keys"])
@pytest.mark.parametrize("ts_column", ["t", None])
def test_observations_format_with_no_value_columns(conv, keys, ts_column):
    # An empty list of value columns gives every key its ticks without values, as each group's
    # frame gives them through from_df_to_ts.
    df = pd.DataFrame({"k": keys, "t": [3, 2, 1], "v": [1.0, 2.0, 3.0]})
    got = conv.from_df_observations_to_mts(df, "k", ts_column, []).materialize().to_numpy()
    assert list(got) == sorted(set(keys))
    for key, part in df.groupby("k"):
        want = conv.from_df_to_ts(part, ts_column, []).materialize().to_numpy()
        np.testing.assert_array_equal(got[key][0], want[0])
        assert got[key][1] == want[1] == {}


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_date_time_columns_of_any_unit_become_milliseconds(conv, unit):
    # Counted in the column's own unit, so a seconds column may hold dates outside the
    # nanosecond range (the year 1600).
    early = "1600-01-01" if unit in ("s", "ms") else "1970-01-01T00:00:01"
    stamps = np.array([early, "2020-01-02", "NaT"], dtype="datetime64[%s]" % unit)
    want = (stamps[:2] - np.datetime64("1970-01-01", unit)) / np.timedelta64(1, "ms")
    df = pd.DataFrame({"t": stamps[:2], "w": stamps[[2, 0]], "v": [1.0, 2.0]})
    ticks, values = conv.from_df_to_ts(df, "t").materialize().to_numpy()
    np.testing.assert_array_equal(ticks, want.astype(np.int64))
    np.testing.assert_array_equal(values["w"], [np.nan, want[0]])


@pytest.mark.parametrize("stamps", [
    np.array(["2021-03-28T00:00", "2021-03-28T01:00", "2021-03-28T03:00"], dtype="datetime64[ns]"),
    np.array(["1969-12-31T23:59:59.999", "1970-01-01", "2262-04-11"], dtype="datetime64[ms]"),
    # beyond the nanosecond range of pandas' default unit
    np.array(["1600-01-01", "1677-09-21", "2262-04-12", "9999-12-31T23:59:59"], dtype="datetime64[s]"),
])
def test_date_time_ticks_come_back_as_the_same_date_times(conv, stamps):
    df = pd.DataFrame({"t": stamps, "v": np.arange(len(stamps), dtype=float)})
    dated = conv.from_df_to_ts(df, "t", "v").to_df(convert_dates=True)["timestamp"]
    assert dated.to_numpy().astype("datetime64[ms]").tolist() == stamps.astype("datetime64[ms]").tolist()


_TOP_MILLIS = (2 ** 63 - 1) // 1000  # the last millisecond of the microsecond range after 1970


@pytest.mark.parametrize("ticks, granularity, start", [
    ([0, 2 ** 62], datetime.timedelta(days=1), datetime.datetime(2000, 1, 1)),
    # Offsets within the range from a start that moves the dates past it ended in pandas'
    # "Overflow in int64 addition".
    ([0, _TOP_MILLIS], datetime.timedelta(milliseconds=1), datetime.datetime(2000, 1, 1)),
    ([0, -_TOP_MILLIS], datetime.timedelta(milliseconds=1), datetime.datetime(1000, 1, 1)),
    ([0, _TOP_MILLIS - 10 ** 9], datetime.timedelta(milliseconds=1),
     datetime.datetime(1971, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=5)))),
])
def test_date_time_ticks_beyond_every_date_are_refused(conv, ticks, granularity, start):
    series = conv.from_df_to_ts(pd.DataFrame({"t": ticks, "v": [1.0, 2.0]}), "t", "v", granularity, start)
    with pytest.raises(OverflowError, match="beyond the range of date-times"):
        series.to_df(convert_dates=True)


def test_date_time_ticks_up_to_the_last_microsecond_date(conv):
    series = conv.from_df_to_ts(pd.DataFrame({"t": [0, _TOP_MILLIS], "v": [1.0, 2.0]}), "t", "v",
                                datetime.timedelta(milliseconds=1), datetime.datetime(1970, 1, 1))
    dated = series.to_df(convert_dates=True)["timestamp"]
    assert dated.tolist() == [pd.Timestamp(0, unit="us"), pd.Timestamp(_TOP_MILLIS * 1000, unit="us")]


@pytest.mark.parametrize("counts, unit", [
    ([-2 ** 63 + 1, 0, 2 ** 62 + 1], "ms"),        # floats hold whole numbers exactly up to 2**53 only
    ([10 ** 14 + 1, -(10 ** 14) - 1, 7], "s"),     # some 3 million years away
    ([9223372036854775000, -9223372036854775000, 3000], "us"),
])
def test_date_time_ticks_far_from_1970_are_exact(conv, counts, unit):
    stamps = np.array(counts, dtype=np.int64).view("datetime64[%s]" % unit)
    want = sorted({"s": c * 1000, "ms": c, "us": c // 1000}[unit] for c in counts)
    df = pd.DataFrame({"k": ["a"] * len(counts), "t": stamps, "v": np.arange(len(counts), dtype=float)})
    ticks, _ = conv.from_df_to_ts(df[["t", "v"]], "t", "v").materialize().to_numpy()
    assert ticks.tolist() == want
    keyed = conv.from_df_observations_to_mts(df, "k", "t", "v").materialize()
    assert keyed["a"].to_numpy()[0].tolist() == want
    # listed as a value column too, the time column's values stay float milliseconds
    values = conv.from_df_to_ts(df[["t", "v"]], "t", ["t", "v"]).materialize().to_numpy()[1]
    assert values["t"].dtype == np.float64


def test_time_stamps_of_rows_without_a_key_are_not_looked_at(conv):
    stamps = np.array(["2020-01-01T00:00:00.001", "2020-01-01T00:00:00.000000001", "NaT"], dtype="datetime64[ns]")
    df = pd.DataFrame({"k": ["a", None, np.nan], "t": stamps, "v": [1.0, 2.0, 3.0]})
    keyed = conv.from_df_observations_to_mts(df, "k", "t", "v").materialize()
    assert list(keyed) == ["a"] and keyed["a"].to_numpy()[0].tolist() == [1577836800001]
    with pytest.raises(ValueError, match="not a whole number"):
        conv.from_df_observations_to_mts(df.iloc[:2].fillna({"k": "b"}), "k", "t", "v")
