"""Keyed operations on the engine, compared with pandas and numpy on the same data, and with the same
operation on a collection of each key alone."""

import re
import statistics
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs import _engine
from varnex_ts_libs.deps.tivra.functions import reducers

KEYS = ["a", "b", "c"]
NAN = float("nan")


def _frame(seed, n):
    rng = np.random.default_rng(seed)
    parts = []
    for k in KEYS:
        ticks = np.sort(rng.choice(200, size=n, replace=False))
        parts.append(pd.DataFrame({"key": k, "tick": ticks, "v": rng.normal(size=n).round(3)}))
    return pd.concat(parts, ignore_index=True)


def _view(frame):
    return tivra.lendrova({k: tivra.observations(g["tick"].to_numpy(), g["v"].to_numpy())
                           for k, g in frame.groupby("key", sort=False)}).materialize()


def _rows(view):
    """(key, tick, value) rows of a keyed collection."""
    return [(k, o.time_tick, o.value) for k, s in view.items() for o in s]


@pytest.fixture(scope="module")
def frames():
    return _frame(1, 40), _frame(2, 50)


def _prev(history, future, tick):
    return history.last().value if len(history) else None


def _next(history, future, tick):
    return future.first().value if len(future) else None


@pytest.mark.parametrize("interp,direction", [(_prev, "backward"), (_next, "forward")])
def test_left_join_matches_merge_asof(frames, interp, direction):
    left, right = frames
    got = _rows(_view(left).left_join(_view(right), interp_func=interp))
    expected = pd.merge_asof(left.sort_values("tick"), right.sort_values("tick"), on="tick", by="key",
                             direction=direction, suffixes=("_l", "_r")).sort_values(["key", "tick"])
    assert [(k, t) for k, t, _ in got] == list(zip(expected["key"], expected["tick"]))
    pairs = np.array([[v[0], np.nan if v[1] is None else v[1]] for _, _, v in got])
    np.testing.assert_array_equal(pairs, expected[["v_l", "v_r"]].to_numpy())


@pytest.mark.parametrize("how", ["inner_join", "full_join", "left_outer_join", "right_outer_join"])
def test_joins_match_merge(frames, how):
    left, right = frames
    got = _rows(getattr(_view(left), how)(_view(right)))
    merged = pd.merge(left, right, on=["key", "tick"], how="outer" if how != "inner_join" else "inner",
                      suffixes=("_l", "_r"), indicator=True)
    keep = {"inner_join": ["both"], "full_join": ["both", "left_only", "right_only"],
            "left_outer_join": ["left_only"], "right_outer_join": ["right_only"]}[how]
    expected = merged[merged["_merge"].isin(keep)].sort_values(["key", "tick"])
    assert [(k, t) for k, t, _ in got] == list(zip(expected["key"], expected["tick"]))
    values = np.array([[np.nan if x is None else x for x in v] for _, _, v in got]).reshape(-1, 2)
    np.testing.assert_array_equal(values, expected[["v_l", "v_r"]].to_numpy())


def test_resample_matches_reindex_and_interpolate(frames):
    left, _ = frames

    def linear(history, future, tick):
        t0, v0, t1, v1 = history.last().time_tick, history.last().value, future.first().time_tick, future.first().value
        return v0 + (v1 - v0) * (tick - t0) / (t1 - t0)

    got = _view(left).resample(3, linear)
    for key, g in left.groupby("key"):
        s = pd.Series(g["v"].to_numpy(), index=g["tick"].to_numpy())
        grid = np.arange(s.index[0], s.index[-1] + 1, 3)
        expected = s.reindex(s.index.union(grid)).interpolate(method="index").reindex(grid)
        ticks, values = got[key].to_numpy()
        np.testing.assert_array_equal(ticks, grid)
        np.testing.assert_allclose(values, expected.to_numpy(), rtol=1e-12)


def test_reduce_matches_groupby_on_any_thread_count(frames):
    left, _ = frames
    view = _view(left)
    mean = left.groupby("key")["v"].mean()
    std = left.groupby("key")["v"].std(ddof=0)
    before = _engine.thread_count()
    try:
        for threads in (1, 3):
            _engine.set_thread_count(threads)
            averages = view.reduce(reducers.average())
            assert list(averages) == KEYS
            np.testing.assert_allclose([averages[k] for k in KEYS], mean[KEYS], rtol=1e-12)
            deviations = view.reduce(reducers.standard_deviation())
            np.testing.assert_allclose([deviations[k] for k in KEYS], std[KEYS], rtol=1e-12)
            assert view.reduce(len) == {k: 40 for k in KEYS}
    finally:
        _engine.set_thread_count(before)


@pytest.mark.parametrize("values", [[1e308, 1e308, -5e307], [1e200, 1e200, 3e200], [-1.5e308, 1e308],
                                    [3e-310, 5e-324, 1e-309]])
def test_reduce_keeps_values_at_the_ends_of_the_range(values):
    # Sums and squares were taken as they stood: the mean of two values near 1e308 and the deviation of
    # values near 1e200 came out infinite, those of subnormal values lost their digits.
    x = np.asarray(values)
    view = tivra.lendrova({"a": tivra.observations(np.arange(len(x)), x).to_time_series()})
    e = int(np.frexp(np.abs(x).max())[1])
    unit = np.ldexp(x, -e)  # exact: numpy's sums and squares of the values themselves overflow or underflow
    assert view.reduce(reducers.average())["a"] == pytest.approx(np.ldexp(np.mean(unit), e), rel=1e-12, abs=0)
    assert view.reduce(reducers.standard_deviation())["a"] == pytest.approx(np.ldexp(np.std(unit), e), rel=1e-12, abs=0)


def test_reduce_of_extreme_magnitudes():
    # Sums that overflow (1e308), squares that overflow or underflow (1e200, 1e-200) and large terms
    # that cancel (1e16); the statistics module computes their moments exactly.
    rows = [[1e308, 1e308, 1e308], [1e200, -1e200, 3e200], [1e-200, -1e-200, 3e-200], [1e16, 1.0, -1e16, np.nan]]
    view = tivra.lendrova({k: tivra.observations(np.arange(len(v)), np.array(v)) for k, v in enumerate(rows)})
    numbers = [[x for x in v if not np.isnan(x)] for v in rows]
    averages, deviations = view.reduce(reducers.average()), view.reduce(reducers.standard_deviation())
    assert [averages[k] for k in range(4)] == pytest.approx([statistics.mean(v) for v in numbers], rel=1e-14)
    assert [deviations[k] for k in range(4)] == pytest.approx([statistics.pstdev(v) for v in numbers], rel=1e-14)


def test_describe_matches_object_describe():
    values = np.array([3.0, 1.0, 3.0, 2.0, 1.0, 3.0])
    ticks = np.array([0, 2, 3, 7, 8, 20])
    stats = tivra.observations(ticks, values).to_time_series().describe()
    expected = pd.Series(values.astype(object)).describe()
    assert (stats.count, stats.unique, stats.top, stats.frequency) == (
        expected["count"], expected["unique"], expected["top"], expected["freq"])
    gaps = np.diff(ticks)
    assert (stats.min_inter_arrival_time, stats.max_inter_arrival_time) == (gaps.min(), gaps.max())
    assert stats.mean_inter_arrival_time == pytest.approx(gaps.mean())
    assert (stats.first.time_tick, stats.first.value, stats.last.time_tick) == (0, 3.0, 20)
    assert "count: 6" in str(stats)


@pytest.mark.parametrize("values", [[np.nan, np.nan, np.nan, 1.0], [np.nan, 2.0, -np.nan, 2.0, 2.0, 5.0]])
def test_describe_counts_every_nan_as_one_element(values):
    stats = tivra.observations(np.arange(len(values)), np.array(values)).to_time_series().describe()
    expected = pd.Series(values, dtype=object).value_counts(dropna=False)
    assert stats.unique == len(expected) and stats.frequency == expected.iloc[0]
    assert stats.top == expected.index[0] or (np.isnan(stats.top) and np.isnan(expected.index[0]))


def _counted_by_value(values):
    """(unique, top, frequency) by counting values in order of first appearance: equal numbers are
    one element (0.0 and -0.0 too), every NaN is one, and the top is the element of the largest
    count that appears first, as it appears first."""
    first, counts = {}, {}
    for v in values:
        key = "nan" if np.isnan(v) else v + 0.0
        first.setdefault(key, v)
        counts[key] = counts.get(key, 0) + 1
    top = max(counts, key=lambda k: counts[k])  # max keeps the first of equal counts
    return len(counts), first[top], counts[top]


@pytest.mark.parametrize("values", [
    [-0.0, 1.0, 0.0, 1.0, np.nan, np.nan],                      # ties: the first to appear wins
    [2.0, np.nan, -np.inf, np.nan, np.inf, -np.inf, np.nan, 0.0],
    [5.0],
    np.round(np.random.default_rng(2).normal(size=5000), 1),   # many ties among few values
    np.random.default_rng(3).choice([np.nan, -0.0, 0.0, 1.5, -2.5, np.inf], 3000),
])
def test_describe_counts_numbers_by_value(values):
    values = np.asarray(values, dtype=float)
    stats = tivra.observations(np.arange(len(values)), values).to_time_series().describe()
    unique, top, frequency = _counted_by_value(values.tolist())
    assert (stats.unique, stats.frequency) == (unique, frequency)
    assert np.isnan(stats.top) if np.isnan(top) else (stats.top == top and np.signbit(stats.top) == np.signbit(top))


@pytest.mark.parametrize("ticks", [
    1_700_000_000 * 10**9 + np.array([0, 1, 2, 4, 5, 9, 10]),  # instants in nanoseconds
    np.array([-(2**63), 0, 2**63 - 1]),
])
def test_describe_mean_inter_arrival_time_of_ticks_beyond_2_to_the_53(ticks):
    stats = tivra.observations(ticks, np.zeros(len(ticks))).to_time_series().describe()
    assert stats.mean_inter_arrival_time == float(int(ticks[-1]) - int(ticks[0])) / (len(ticks) - 1)


@pytest.mark.parametrize("window,step", [(4, 1), (5, 3), (40, 7)])
def test_count_windows_match_sliding_window_view(frames, window, step):
    left, _ = frames
    segments = _view(left).segment(window, step)
    for key, g in left.groupby("key"):
        expected = np.lib.stride_tricks.sliding_window_view(g["v"].to_numpy(), window)[::step]
        got = np.array([np.asarray(s.value.getObservations().getValueBuffer()) for s in segments[key]]).reshape(-1, window)
        np.testing.assert_array_equal(got, expected)
    short = _view(left).segment(30, 20, False)["a"]
    assert [o.value.getObservations().size() for o in short] == [30, 20]  # the short tail is kept


def test_segments_by_time_anchor_marker_and_change_point():
    view = tivra.lendrova({"k": tivra.observations(np.array([0, 1, 2, 5, 6, 9]),
                                                   np.array([1.0, 1.0, 2.0, 2.0, 0.0, 0.0]))}).materialize()

    def spans(seg):
        return [(o.value.getStart(), o.value.getObservations().size()) for o in seg["k"]]

    assert spans(view.segment_by_time(4, 4)) == [(0, 3), (4, 2), (8, 1)]
    # A window starts at every step; those running past the end are cut short there and
    # kept only without enforce_size.
    assert spans(view.segment(4, 1, False)) == [(0, 4), (1, 4), (2, 4), (5, 3), (6, 2), (9, 1)]
    assert spans(view.segment(4, 1)) == [(0, 4), (1, 4), (2, 4)]
    assert spans(view.segment(4, 3, False)) == [(0, 4), (5, 3)]
    assert spans(view.segment_by_anchor(lambda v: v == 2.0, 1, 1)) == [(1, 2), (4, 2)]
    assert spans(view.segment_by_changepoint()) == [(0, 2), (2, 2), (6, 2)]
    assert spans(view.segment_by_marker(lambda v: v == 0.0)) == [(6, 2), (9, 1)]
    assert spans(view.segment_by_marker(lambda v: v == 1.0, lambda v: v == 2.0)) == [(1, 2)]
    flat = view.segment(2, 2).filter(lambda s: len(s) == 2 and s.first().value > 0).flatten()
    assert [o.time_tick for o in flat["k"]] == [0, 1, 2, 5]


@pytest.mark.parametrize("window,step", [(1, 1), (1000, 1), (7, 3)])
def test_time_windows_across_a_long_gap_are_those_that_hold_observations(window, step):
    # Ticks 10^15 apart: only windows that hold an observation are made, none for the gap.
    ticks = np.array([0, 5, 10 ** 15])
    view = tivra.lendrova({"k": tivra.observations(ticks, np.array([1.0, 2.0, 3.0]))}).materialize()
    starts = [o.value.getStart() for o in view.segment_by_time(window, step)["k"]]
    expected = sorted({s for t in ticks for s in range(t - window + 1, t + 1) if s >= 0 and s % step == 0})
    assert starts == expected
    with pytest.raises(ValueError, match="10\\^8 windows"):
        view.segment_by_time(10 ** 9, 1)  # 10^9 windows would hold an observation


def test_segment_by_keeps_a_run_of_nan_keys_in_one_segment():
    view = tivra.lendrova({"a": tivra.observations(np.arange(6), np.array([1.0, 1.2, NAN, -NAN, NAN, 2.5]))}).materialize()
    segments = view.segment_by(lambda v: v if v != v else int(v))  # NaN values are their own key
    assert [(o.value.getStart(), o.value.getEnd()) for o in segments["a"]] == [(0, 1), (2, 4), (5, 5)]



@pytest.mark.parametrize("values", [[1.0, NAN, NAN, 2.0, 2.0], [NAN, -NAN, 1.0, NAN], [NAN]])
def test_change_points_leave_a_run_of_nan_values_in_one_segment(values):
    view = tivra.lendrova({"a": tivra.observations(np.arange(len(values)), np.array(values))}).materialize()
    s = pd.Series(values)
    starts = s.ne(s.shift()) & ~(s.isna() & s.shift().isna())  # a change, NaN to NaN none
    expected = s.groupby(starts.cumsum()).size().tolist()
    assert [o.value.getObservations().size() for o in view.segment_by_changepoint()["a"]] == expected

def test_series_functions_get_library_views_and_errors_pass_unchanged():
    view = tivra.lendrova({"a": tivra.observations(np.array([0, 1, 2]), np.array([1.0, 2.0, 3.0])),
                           "b": tivra.observations(np.array([2, 10]), np.array([4.0, 1.0]))}).materialize()

    def plus_one(series):
        return tivra.observations(series.to_numpy()[0], series.to_numpy()[1] + 1)

    mapped = view.map_series(plus_one)
    assert _rows(mapped) == [("a", 0, 2.0), ("a", 1, 3.0), ("a", 2, 4.0), ("b", 2, 5.0), ("b", 10, 2.0)]
    assert list(view.filter_series(lambda s: s.last().value != 1.0)) == ["a"]
    assert list(view.map_series_key(str.upper)) == ["A", "B"]
    with pytest.raises(ValueError, match="maps two keys to x"):
        view.map_series_key(lambda key: "x")  # two series under one key: one would be lost
    seen = []
    view.map_series_with_key(lambda k, s: seen.append((k, len(s))) or s)
    assert sorted(seen) == [("a", 3), ("b", 2)]

    class Marker(Exception):
        pass

    def fail(_):
        raise Marker("stop")

    with pytest.raises(Marker, match="stop"):
        view.map(fail)
    with pytest.raises(KeyError):
        view["absent"]
    empty = tivra.lendrova({}).materialize().to_df()
    assert list(empty.columns) == ["time_tick", "key"] and len(empty) == 0


def test_multi_series_operations():
    mts = tivra.lendrova({0: tivra.observations(np.array([0, 1]), np.array([1.0, 2.0])),
                          1: tivra.observations(np.array([1, 2]), np.array([10.0, 20.0]))})
    seen = []
    total = mts.aggregate_series(lambda vs: seen.append(list(vs)) or sum(vs))
    assert seen == [[1.0], [2.0, 10.0], [20.0]]  # in key order
    assert list(total.materialize().to_numpy()[1]) == [1.0, 12.0, 20.0]
    assert mts.reduce(reducers.average()) == {0: 1.5, 1: 15.0}
    swapped = mts.map_series_with_key(lambda k, s: tivra.observations(s.to_numpy()[0], s.to_numpy()[1] * (k + 1)))
    assert swapped.materialize()[1].to_numpy()[1].tolist() == [20.0, 40.0]
    mts.cache()
    assert mts.keys == [0, 1]


def test_aggregate_series_gathers_every_tick_in_key_order():
    rng = np.random.default_rng(7)
    series = {}
    for key in ["z", 3, "a", 0]:  # key order is the order of insertion, not of sorting
        ticks = np.sort(rng.integers(0, 30, size=rng.integers(0, 12)))  # repeated ticks, one key maybe empty
        series[key] = (ticks, rng.normal(size=len(ticks)).round(3))
    seen = []
    tivra.lendrova({k: tivra.observations(t, v) for k, (t, v) in series.items()}).aggregate_series(
        lambda vs: seen.append(list(vs)) or 0.0)
    expected = []
    for tick in sorted({int(t) for ticks, _ in series.values() for t in ticks}):
        expected.append([float(v) for ticks, values in series.values() for t, v in zip(ticks, values) if t == tick])
    assert seen == expected


MANY_KEYS_AGGREGATE = textwrap.dedent("""
    import numpy as np
    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.data_structures import Observation

    tsc = tivra._get_context()
    n = 200000
    mts = tivra.lendrova([(k, Observation(tsc, k, float(k))) for k in range(n)])
    total = mts.aggregate_series(lambda vs: sum(vs)).materialize().to_numpy()
    print(len(total[0]), int(total[1].sum()))
""")


def test_aggregate_series_of_many_keys_with_one_observation_each_finishes():
    # Every tick used to scan every key: 200000 keys of one observation took hours (a child
    # interpreter, whose limit only catches that).
    run = subprocess.run([sys.executable, "-c", MANY_KEYS_AGGREGATE], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["200000", str(sum(range(200000)))]


def test_flatten_refuses_a_key_function_that_merges_two_series():
    segments = tivra.lendrova({"a": tivra.observations(np.array([0, 1]), np.array([1.0, 2.0])),
                               "b": tivra.observations(np.array([0]), np.array([3.0]))}).materialize().segment(1)
    with pytest.raises(ValueError, match="maps two keys to x"):
        segments.flatten(lambda key: "x")  # one of the two series would be lost
    assert _rows(segments.flatten(str.upper)) == [("A", 0, 1.0), ("A", 1, 2.0), ("B", 0, 3.0)]


# Keys the engine keeps apart that a Python dictionary takes as one.
DICTIONARY_EQUAL_KEYS = [(2**70, float(2**70)), (1 + 0j, 1)]


@pytest.mark.parametrize("first,second", DICTIONARY_EQUAL_KEYS)
def test_reduce_refuses_two_keys_that_a_dictionary_holds_as_one(first, second):
    view = tivra.lendrova({"a": tivra.observations(np.array([0, 1]), np.array([1.0, 2.0])),
                           "b": tivra.observations(np.array([0]), np.array([3.0]))}).materialize()
    apart = view.map_series_key(lambda key: first if key == "a" else second)
    with pytest.raises(ValueError, match="the keys %s and %s are distinct" % (re.escape(repr(first)),
                                                                               re.escape(repr(second)))):
        apart.reduce(reducers.average())  # the dictionary would keep one of the two averages
    with pytest.raises(ValueError, match="distinct in the engine but one key in a Python dictionary"):
        apart.to_numpy()  # likewise one of the two series
    assert view.map_series_key(lambda key: first if key == "a" else "b").reduce(len) == {first: 2, "b": 1}


def test_annotations_reach_the_value_functions(frames):
    left, _ = frames
    centred = _view(left).add_annotation("mean", reducers.average()).map_with_annotation(lambda v, notes: v - notes.get("mean"))
    for key, g in left.groupby("key"):
        np.testing.assert_allclose([o.value for o in centred[key]], g["v"] - g["v"].mean(), atol=1e-12)
    segments = _view(left).segment(10, 10).add_segment_annotation("sd", reducers.standard_deviation())
    expected = left[left["key"] == "a"]["v"].to_numpy().reshape(-1, 10).std(axis=1)
    np.testing.assert_allclose([o.value.getAnnotations().get("sd") for o in segments["a"]], expected, rtol=1e-12)
    with pytest.raises(TypeError):
        _view(left).add_annotation("k", len)  # a Python function reaches the engine unwrapped


@pytest.mark.parametrize("make,direction", [("prev", "backward"), ("next", "forward")])
def test_engine_interpolators_in_joins_match_merge_asof(frames, make, direction):
    from varnex_ts_libs.deps.tivra.functions import interpolators

    left, right = frames
    got = _view(left).left_join(_view(right), interp_func=getattr(interpolators, make)(float("nan")))
    expected = pd.merge_asof(left.sort_values("tick"), right.sort_values("tick"), on="tick", by="key",
                             direction=direction, suffixes=("_l", "_r")).sort_values(["key", "tick"])
    values = np.array([list(v) for _, _, v in _rows(got)])
    np.testing.assert_array_equal(values, expected[["v_l", "v_r"]].to_numpy())


def test_documented_outer_joins_and_engine_resampling(frames):
    from varnex_ts_libs.deps.tivra.functions import interpolators

    left = tivra.lendrova({"x": tivra.observations(np.array([1, 3, 4]), np.array([1.0, 3.0, 4.0]))}).materialize()
    right = tivra.lendrova({"x": tivra.observations(np.array([2, 3, 4, 5]), np.array([1.0, 2.0, 3.0, 4.0]))}).materialize()
    assert [(t, list(v)) for _, t, v in _rows(left.left_outer_join(right, interp_func=interpolators.next()))] == [(1, [1, 1])]
    assert [(t, list(v)) for _, t, v in _rows(left.right_outer_join(right, interp_func=interpolators.prev()))] == [
        (2, [1, 1]), (5, [4, 4])]
    frame, _ = frames
    got = _view(frame).resample(3, interpolators.linear())
    for key, g in frame.groupby("key"):
        s = pd.Series(g["v"].to_numpy(), index=g["tick"].to_numpy())
        grid = np.arange(s.index[0], s.index[-1] + 1, 3)
        expected = s.reindex(s.index.union(grid)).interpolate(method="index").reindex(grid)
        np.testing.assert_allclose(got[key].to_numpy()[1], expected.to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("values", [np.array([2**60 + 1, -(2**53) - 1, 7], dtype=np.int64),
                                    np.array([True, False, True])], ids=["int64", "bool"])
def test_joins_and_resampling_keep_integer_and_boolean_values(values):
    from varnex_ts_libs.deps.tivra.functions import interpolators

    ticks = np.array([0, 2, 4])
    left = tivra.lendrova({"a": tivra.observations(ticks, values)}).materialize()
    right = tivra.lendrova({"a": tivra.observations(ticks[1:], values[1:])}).materialize()
    frame = pd.DataFrame({"tick": ticks, "v": values})
    merged = pd.merge(frame, frame.iloc[1:], on="tick", suffixes=("_l", "_r"))
    got = [(t, list(v)) for _, t, v in _rows(left.inner_join(right))]
    assert got == [(t, [a, b]) for t, a, b in merged.itertuples(index=False)]
    assert [type(x) for _, pair in got for x in pair] == [type(x) for x in merged[["v_l", "v_r"]].to_numpy().ravel().tolist()]
    # a grid on the series' own ticks gives the series back, value for value
    resampled = [(t, v) for _, t, v in _rows(left.resample(2, interpolators.linear()))]
    assert resampled == list(zip(ticks.tolist(), values.tolist()))
    assert [type(v) for _, v in resampled] == [type(v) for v in values.tolist()]


def _many_keys():
    """Forty keys: three with one, two and three observations, some starting late, NaN values."""
    rng = np.random.default_rng(5)
    series = {}
    for i in range(40):
        n = i + 1 if i < 3 else int(rng.integers(4, 30))
        start = int(rng.integers(50, 150)) if i % 4 == 3 else 0
        ticks = start + np.sort(rng.choice(120, size=n, replace=False))
        values = rng.normal(size=n).round(3)
        if n > 3:
            values[rng.integers(0, n)] = NAN
        series["k%d" % i] = (ticks, values)
    return series


def _per_key_operations():
    from varnex_ts_libs.deps.tivra.functions import interpolators as i
    from varnex_ts_libs.deps.tivra.functions import transformers as t

    return {
        "lag": lambda c: c.lag(2),
        "shift": lambda c: c.shift(-1, 0.0),
        "fillna_linear": lambda c: c.fillna(i.linear()),
        "fillna_cubic": lambda c: c.fillna(i.cubic()),
        "fillna_python": lambda c: c.fillna(_prev),
        "resample_nearest": lambda c: c.resample(2, i.nearest()),
        "resample_next": lambda c: c.resample(3, i.next()),
        "map": lambda c: c.map(lambda v: 2 * v + 1),
        "filter": lambda c: c.filter(lambda v: v == v and v > 0),
        "lisvorn": lambda c: c.lisvorn(lambda v: [v, -v]),
        "z_score": lambda c: c.transform(t.z_score()),
        "difference": lambda c: c.transform(t.difference()),
        "ema": lambda c: c.transform(t.ema(0.3)),
        "min_max": lambda c: c.transform(t.min_max_scaler()),
        "peaks": lambda c: c.transform(t.moving_avg_peak_trough(3, 1.0, 0.5)),
        "segment": lambda c: c.segment(3, 2),
        "segment_by_time": lambda c: c.segment_by_time(5, 3),
        "segment_by_anchor": lambda c: c.segment_by_anchor(lambda v: v == v and v > 1.0, 2, 2),
        "segment_by_changepoint": lambda c: c.segment_by_changepoint(),
        "segments_transformed": lambda c: c.segment(4, 2).transform_segments(t.difference()),
        "self_join": lambda c: c.full_join(c.shift(1), None, i.prev(), i.next()),
    }


def _collection(series, keys):
    return tivra.lendrova({k: tivra.observations(*series[k]) for k in keys}).materialize()


@pytest.mark.parametrize("name", sorted(_per_key_operations()))
def test_each_key_gets_what_the_operation_gives_that_key_alone(name):
    series = _many_keys()
    operation = _per_key_operations()[name]

    def rows(view, key):
        return [(o.time_tick, repr(o.value)) for o in view[key]]

    whole = operation(_collection(series, series))
    assert sorted(k for k, _ in whole.items()) == sorted(series)
    for key in series:
        assert rows(whole, key) == rows(operation(_collection(series, [key])), key), key


@pytest.mark.parametrize("reducer", [reducers.average, reducers.standard_deviation, lambda: lambda s: float(len(s))],
                         ids=["average", "standard_deviation", "python"])
def test_each_key_reduces_to_what_that_key_alone_reduces_to(reducer):
    series = _many_keys()
    whole = _collection(series, series).reduce(reducer())
    assert {k: repr(v) for k, v in whole.items()} == {
        k: repr(_collection(series, [k]).reduce(reducer())[k]) for k in series}
