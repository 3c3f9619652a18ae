"""Series, keyed-collection and stream operations of the engine compared with pandas and numpy on
seeded random inputs: irregular and repeated ticks, NaN, none or one value, ticks at the ends of
the 64-bit range and near 0, long gaps, windows of one value and of the whole series, and streams
whose batches end anywhere (inside runs of a repeated tick, between a gap and its neighbours)."""

import numpy as np
import pandas as pd
import pytest

from varnex_ts_libs.deps import tivra
from varnex_ts_libs.deps.tivra.functions import expressions as e
from varnex_ts_libs.deps.tivra.functions import interpolators, pemrodix, reducers, transformers

NAN = float("nan")
EXAMPLES = 25  # inputs per operation
LAST = np.iinfo(np.int64).max


def _ticks(rng, n):
    kind = rng.integers(0, 7)
    if kind == 0:
        return np.arange(n, dtype=np.int64) * int(rng.integers(1, 4))
    if kind == 1:
        return np.cumsum(rng.integers(1, 10, size=n)).astype(np.int64)
    if kind == 2:  # repeated ticks
        return np.sort(rng.integers(0, max(2, n // 2), size=n)).astype(np.int64)
    if kind == 3:  # the last ticks of the range
        return LAST - np.sort(rng.choice(3 * n + 5, size=n, replace=False))[::-1].astype(np.int64)
    if kind == 4:  # the first ticks of the range
        return np.iinfo(np.int64).min + np.sort(rng.choice(3 * n + 5, size=n, replace=False)).astype(np.int64)
    if kind == 5:  # around 0
        return np.sort(rng.choice(np.arange(-2 * n - 3, 2 * n + 3), size=n, replace=False)).astype(np.int64)
    return np.sort(np.cumsum(rng.choice([0, 0, 1, 50, 1000], size=n))).astype(np.int64)  # repeats and gaps


def _series(rng, nan=True):
    n = int(rng.choice([0, 1, 2, 3, 5, 8, 20]))
    ticks = _ticks(rng, n)
    values = (rng.normal(size=n) * 10).round(1)
    if nan and n:
        values[rng.random(n) < rng.choice([0.1, 0.5, 0.9])] = NAN
    return ticks, values


def _inputs(seed, nan=True, keys=3):
    for i in range(EXAMPLES):
        rng = np.random.default_rng([seed, i])
        yield rng, {"k%d" % k: _series(rng, nan) for k in range(int(rng.integers(1, keys + 1)))}


def _view(data):
    return tivra.lendrova({k: tivra.observations(t, v) for k, (t, v) in data.items()}).materialize()


def _same(got, ticks, values):
    got_ticks, got_values = (np.asarray(a) for a in got.to_numpy())
    np.testing.assert_array_equal(got_ticks, np.asarray(ticks, dtype=np.int64))
    np.testing.assert_allclose(np.asarray(got_values, dtype=float), np.asarray(values, dtype=float), rtol=1e-12, atol=1e-12)


def _interpolated(ticks, values, rule, default):
    """The gaps of a series filled by position, as pandas fills (ffill, bfill) and interpolates by tick."""
    s = pd.Series(values)
    if rule == "prev":
        return s.ffill().fillna(default).to_numpy()
    if rule == "next":
        return s.bfill().fillna(default).to_numpy()
    out = s.to_numpy().copy()
    known = np.flatnonzero(~s.isna().to_numpy())
    for i in np.flatnonzero(s.isna().to_numpy()):
        before, after = known[known < i], known[known > i]
        if not len(before) or not len(after):
            out[i] = values[before[-1]] if len(before) else values[after[0]] if len(after) else NAN
            continue
        p, q = before[-1], after[0]
        since, span = int(ticks[i]) - int(ticks[p]), int(ticks[q]) - int(ticks[p])
        if rule == "nearest":
            out[i] = values[p] if since <= int(ticks[q]) - int(ticks[i]) else values[q]
        else:
            out[i] = values[p] if span == 0 else values[p] + (values[q] - values[p]) * (since / span)
    return out


RULES = {"prev": lambda d: interpolators.prev(d), "next": lambda d: interpolators.next(d),
         "linear": lambda d: interpolators.linear(), "nearest": lambda d: interpolators.nearest()}


@pytest.mark.parametrize("rule", sorted(RULES))
def test_fillna_of_series_and_keyed_collections(rule):
    for rng, data in _inputs(1):
        default = float(rng.choice([0.0, -7.5]))
        filled = _view(data).fillna(RULES[rule](default), NAN)
        for key, (ticks, values) in data.items():
            expected = _interpolated(ticks, values, rule, default)
            _same(filled[key], ticks, expected)
            series = tivra.observations(ticks, values).to_time_series().fillna(RULES[rule](default), NAN)
            _same(series.materialize(), ticks, expected)


REPEATED_TICK_GAPS = [
    [(0, NAN), (1, NAN), (1, 2.0), (2, 5.0)],               # a gap before a known value of its tick
    [(0, 1.0), (1, NAN), (1, 2.0), (1, NAN), (3, 5.0)],     # gaps on both sides of it
    [(5, NAN), (5, 4.0), (5, NAN), (5, -1.0)],              # one tick only
]


@pytest.mark.parametrize("road", ["series", "keyed", "stream_one_by_one", "stream_in_batches"])
@pytest.mark.parametrize("rule", ["prev", "next"])
@pytest.mark.parametrize("items", REPEATED_TICK_GAPS, ids=["gap_first", "gaps_around", "one_tick"])
def test_fillna_at_a_repeated_tick_follows_the_order_of_the_observations(items, rule, road, chunked_stream, drain):
    # The keyed collections and the streams placed every known value of a gap's tick before the
    # gap: "next" skipped the known value that follows the gap at its tick and "prev" took it,
    # unlike the series' fillna and pandas.
    ticks = np.array([t for t, _ in items], dtype=np.int64)
    values = np.array([v for _, v in items])
    expected = _interpolated(ticks, values, rule, -1.5)
    interpolator = RULES[rule](-1.5)
    if road == "series":
        got = tivra.observations(ticks, values).to_time_series().fillna(interpolator, NAN).materialize().to_numpy()[1]
    elif road == "keyed":
        got = _view({"k": (ticks, values)}).fillna(interpolator, NAN)["k"].to_numpy()[1]
    else:
        sizes = [1] if road == "stream_one_by_one" else [2, 1]
        got = [v for _, v in drain(chunked_stream(items, sizes, 1).fillna(interpolator, NAN))[None]]
    np.testing.assert_array_equal(np.asarray(got, dtype=float), expected)


@pytest.mark.parametrize("rule", sorted(RULES))
def test_fillna_with_another_null_value_follows_the_order_of_the_observations(rule, chunked_stream, drain):
    # With a null value other than NaN (an integer marker, or a float one beside NaN values of the
    # series' own, which stay and are no neighbours) the keyed collections and the streams placed
    # every known value of a gap's tick before the gap, unlike the series' fillna and pandas.
    for rng, _ in _inputs(8):
        n = int(rng.choice([1, 2, 3, 5, 8]))
        ticks = np.sort(rng.integers(0, max(2, n // 2), size=n)).astype(np.int64)
        if rng.random() < 0.5:
            values, marker = rng.integers(-5, 6, size=n).astype(np.int64), -999
        else:
            values, marker = (rng.normal(size=n) * 10).round(1), -999.0
            values[rng.random(n) < 0.2] = NAN
        values[rng.random(n) < 0.4] = marker
        default = float(rng.choice([0.0, -7.5]))
        kept = ~np.isnan(values.astype(float))
        expected = values.astype(float)
        expected[kept] = _interpolated(ticks[kept], np.where(values[kept] == marker, NAN, expected[kept]), rule, default)
        interpolator = RULES[rule](default)
        keyed = [o.value for o in _view({"k": (ticks, values)}).fillna(interpolator, marker)["k"]]
        np.testing.assert_allclose(np.asarray(keyed, dtype=float), expected, rtol=1e-12, atol=1e-12)
        items = list(zip(ticks.tolist(), values.tolist()))
        for cut in range(1, n + 1):
            got = [v for _, v in drain(chunked_stream(items, [cut, n]).fillna(interpolator, marker))[None]]
            np.testing.assert_allclose(np.asarray(got, dtype=float), expected, rtol=1e-9, atol=1e-9)


def test_resample_lag_shift_and_difference():
    for rng, data in _inputs(2, nan=False):
        view = _view(data)
        period, n = int(rng.choice([1, 2, 7])), int(rng.choice([0, 1, 3, 25, -2]))
        resampled, shifted = view.resample(period, interpolators.linear()), view.shift(n, 0.5)
        lagged = view.lag(n) if n >= 0 else None
        differenced = view.transform(transformers.difference())
        for key, (ticks, values) in data.items():
            s = pd.Series(values)
            _same(shifted[key], ticks, s.shift(n, fill_value=0.5))
            if lagged is not None:
                _same(lagged[key], ticks[n:], values[:max(0, len(values) - n)])
            _same(differenced[key], ticks[1:], s.diff().iloc[1:])
            if len(ticks) and int(ticks[-1]) - int(ticks[0]) < 10 ** 5:
                # A grid tick between two ticks lies between the last observation of the earlier
                # one and the first of the later one; a grid tick with observations keeps the first.
                offsets = ticks - ticks[0]  # pandas interpolates over float ticks: exact near 0 only
                grid = np.arange(0, int(offsets[-1]) + 1, period)
                first = s.groupby(offsets).first()
                after = np.searchsorted(offsets, grid)
                p, q = np.maximum(after - 1, 0), np.minimum(after, len(offsets) - 1)
                width = np.where(offsets[q] > offsets[p], offsets[q] - offsets[p], 1)
                between = values[p] + (values[q] - values[p]) * ((grid - offsets[p]) / width)
                expected = first.reindex(grid).fillna(pd.Series(between, index=grid))
                _same(resampled[key], grid + ticks[0], expected)


def _filled_by(rule, ticks, values, t, default):
    """The value of a gap rule at tick t from the observations before and after it (none at t)."""
    before, after = np.flatnonzero(ticks < t), np.flatnonzero(ticks > t)
    if rule == "fill":
        return default
    if rule == "nearest" and not len(before) and not len(after):
        return NAN
    if rule == "prev" or (rule == "nearest" and not len(after)):
        return values[before[-1]] if len(before) else default
    if rule == "next" or (rule == "nearest" and not len(before)):
        return values[after[0]] if len(after) else default
    p, q = before[-1], after[0]
    return values[p] if int(t) - int(ticks[p]) <= int(ticks[q]) - int(t) else values[q]


GAP_RULES = {"prev": interpolators.prev, "next": interpolators.next, "nearest": lambda d: interpolators.nearest(),
             "fill": interpolators.fill}


@pytest.mark.parametrize("rule", sorted(GAP_RULES))
def test_resample_and_joins_fill_absent_ticks_by_the_rule(rule):
    # A grid tick with observations keeps the first; runs of a repeated tick pair position by
    # position, the longer run's rest with the other run's last observation.
    kinds = {"inner_join": (0, 0, 1), "left_join": (1, 0, 1), "right_join": (0, 1, 1), "left_outer_join": (1, 0, 0),
             "right_outer_join": (0, 1, 0), "full_join": (1, 1, 1)}
    for rng, left in _inputs(10, nan=False):
        period = int(rng.choice([1, 2, 3, 7]))
        resampled = _view(left).resample(period, GAP_RULES[rule](-3.25))
        for key, (ticks, values) in left.items():
            if len(ticks) and int(ticks[-1]) - int(ticks[0]) < 10 ** 5:
                grid = [int(ticks[0]) + k for k in range(0, int(ticks[-1]) - int(ticks[0]) + 1, period)]
                at = [np.flatnonzero(ticks == g) for g in grid]
                expected = [values[a[0]] if len(a) else _filled_by(rule, ticks, values, g, -3.25) for g, a in zip(grid, at)]
                _same(resampled[key], grid, expected)
        right = {}
        for key, (ticks, _) in list(left.items())[:2]:
            t = np.sort(np.concatenate([_series(rng, nan=False)[0][:4], rng.choice(ticks, size=min(len(ticks), 4))]))
            right[key] = (t.astype(np.int64), (rng.normal(size=len(t)) * 10).round(1))
        lv, rv = _view(left), _view(right)
        for how, (own_left, own_right, both) in kinds.items():
            if how == "inner_join":
                joined = lv.inner_join(rv)
            elif how == "full_join":
                joined = lv.full_join(rv, None, GAP_RULES[rule](1.5), GAP_RULES[rule](2.5))
            else:
                joined = getattr(lv, how)(rv, None, GAP_RULES[rule](1.5 if how.startswith("right") else 2.5))
            for key, (rt, rv_) in right.items():
                lt, lv_ = left[key]
                rows, i, j = [], 0, 0
                while i < len(lt) or j < len(rt):
                    if j == len(rt) or (i < len(lt) and lt[i] < rt[j]):
                        if own_left:
                            rows.append((lt[i], lv_[i], _filled_by(rule, rt, rv_, lt[i], 2.5)))
                        i += 1
                    elif i == len(lt) or rt[j] < lt[i]:
                        if own_right:
                            rows.append((rt[j], _filled_by(rule, lt, lv_, rt[j], 1.5), rv_[j]))
                        j += 1
                    else:
                        ie, je = i + int((lt[i:] == lt[i]).sum()), j + int((rt[j:] == rt[j]).sum())
                        for k in range(max(ie - i, je - j) if both else 0):
                            rows.append((lt[i], lv_[min(i + k, ie - 1)], rv_[min(j + k, je - 1)]))
                        i, j = ie, je
                got = [(o.time_tick, list(o.value)) for o in joined[key]]
                assert [t for t, _ in got] == [int(t) for t, _, _ in rows], (how, key)
                np.testing.assert_array_equal(np.array([v for _, v in got], dtype=float).reshape(-1, 2),
                                              np.array([[a, b] for _, a, b in rows], dtype=float).reshape(-1, 2))


def test_windows_reduced_as_numpy_rolls_them():
    # Count windows annotated with the engine reducers (NaN skipped), the series statistics, the
    # per-tick aggregate of the keys in key order, flat maps and the flattening of segments.
    for rng, data in _inputs(11):
        view, w = _view(data), int(rng.choice([1, 2, 3, 5]))
        segments = view.segment(w, 1).add_segment_annotation("avg", reducers.average())
        segments = segments.add_segment_annotation("sd", reducers.standard_deviation())
        flat = view.segment(2, 1).flatten()
        spread = view.lisvorn(lambda x: [] if x != x else [x, -x] if x > 0 else [x])
        for key, (ticks, values) in data.items():
            got = [(o.time_tick, o.value.getAnnotations().get("avg"), o.value.getAnnotations().get("sd")) for o in segments[key]]
            windows = np.lib.stride_tricks.sliding_window_view(values, w) if len(values) >= w else np.empty((0, w))
            assert [t for t, _, _ in got] == ticks[:len(windows)].tolist()
            for (_, avg, sd), x in zip(got, windows):
                x = x[~np.isnan(x)]
                assert (avg is None) == (sd is None) == (len(x) == 0)
                if len(x):
                    np.testing.assert_allclose([avg, sd], [x.mean(), x.std()], rtol=1e-12, atol=1e-12)
            pairs = [(i, i + 1) for i in range(len(ticks) - 1)]
            _same(flat[key], [ticks[i] for p in pairs for i in p], [values[i] for p in pairs for i in p])
            kept = [(t, y) for t, x in zip(ticks, values) if x == x for y in ([x, -x] if x > 0 else [x])]
            _same(spread[key], [t for t, _ in kept], [y for _, y in kept])
            if len(ticks):
                stats, counts = tivra.observations(ticks, values).to_time_series().describe(), pd.Series(values).value_counts(dropna=False)
                assert (stats.count, stats.unique, stats.frequency) == (len(values), len(counts), int(counts.max()))
                assert (stats.first.time_tick, stats.last.time_tick) == (int(ticks[0]), int(ticks[-1]))
                if len(ticks) > 1:
                    gaps = [int(b) - int(a) for a, b in zip(ticks[:-1], ticks[1:])]
                    assert (stats.min_inter_arrival_time, stats.max_inter_arrival_time) == (min(gaps), max(gaps))
                    np.testing.assert_allclose(stats.mean_inter_arrival_time, sum(gaps) / len(gaps), rtol=1e-12)
        frames = [pd.DataFrame({"tick": t, "v": v, "key": k, "pos": np.arange(len(t))}) for k, (t, v) in enumerate(data.values())]
        grouped = pd.concat(frames).sort_values(["tick", "key", "pos"], kind="stable").groupby("tick", sort=True)["v"]
        aggregated = tivra.lendrova({k: tivra.observations(t, v) for k, (t, v) in data.items()}).aggregate_series(
            lambda vs: [float(x) for x in vs]).materialize()
        got = [(o.time_tick, [x for x in o.value]) for o in aggregated]
        assert [t for t, _ in got] == [int(t) for t, _ in grouped]
        for (_, vs), (_, g) in zip(got, grouped):
            np.testing.assert_array_equal(np.asarray(vs, dtype=float), g.to_numpy())


def test_windows_at_the_ends_of_the_tick_range():
    # Time windows, anchor windows (their bounds held within the range) and lags of ticks at both
    # ends of the 64-bit range and spread over all of it.
    first = int(np.iinfo(np.int64).min)
    for i in range(EXAMPLES * 4):
        rng = np.random.default_rng([12, i])
        n = int(rng.choice([1, 2, 3, 5, 8]))
        ticks = sorted(int(x) for x in [
            first + rng.integers(0, 40, size=n), LAST - rng.integers(0, 40, size=n),
            rng.choice([first, first + 1, -1, 0, 1, LAST - 1, LAST], size=n),
            rng.integers(first, LAST, size=n, endpoint=True)][i % 4])
        values = (rng.normal(size=n) * 10).round(1)
        view = _view({"k": (np.array(ticks, dtype=np.int64), values)})
        window, step = int(rng.choice([1, 2, 5, 20])), int(rng.choice([1, 3, 7]))
        starts = set()
        for t in ticks:  # the window starts ticks[0] + k * step (up to the last tick) that hold t
            lo = max(0, -(-(t - window + 1 - ticks[0]) // step))
            starts.update(ticks[0] + k * step for k in range(lo, (t - ticks[0]) // step + 1) if ticks[0] + k * step <= ticks[-1])
        expected = [(s, sum(s <= t <= min(s + window - 1, LAST) for t in ticks)) for s in sorted(starts)]
        assert [(o.value.getStart(), o.value.getObservations().size()) for o in view.segment_by_time(window, step)["k"]] == expected
        before, after = int(rng.choice([0, 1, 5, LAST])), int(rng.choice([0, 2, LAST]))
        expected = [(max(first, t - before), min(LAST, t + after)) for t, v in zip(ticks, values) if v > 0]
        expected = [(s, e_, sum(s <= t <= e_ for t in ticks)) for s, e_ in expected]
        anchored = view.segment_by_anchor(lambda v: v > 0, before, after)["k"]
        assert [(o.value.getStart(), o.value.getEnd(), o.value.getObservations().size()) for o in anchored] == expected
        lag = int(rng.choice([0, 1, 2, 7]))
        _same(view.lag(lag)["k"], ticks[lag:], values[:max(0, n - lag)])


def test_frames_of_observations_in_and_out():
    # Keys in sorted order, each key's rows in time order (equal ticks in frame order), integer,
    # small-integer and text keys, ticks anywhere in the 64-bit range; and back to a frame.
    for i in range(EXAMPLES * 4):
        rng = np.random.default_rng([13, i])
        n = int(rng.choice([0, 1, 2, 5, 13, 40]))
        keys = [rng.integers(-2, 3, size=n), np.array(["k%d" % x for x in rng.integers(0, 3, size=n)], dtype=object),
                rng.integers(0, 3, size=n).astype(np.uint8), rng.integers(0, 2, size=n).astype(np.int32)][i % 4]
        ticks = [rng.integers(0, max(1, n // 2), size=n), rng.integers(np.iinfo(np.int64).min, LAST, size=n, endpoint=True),
                 rng.choice([np.iinfo(np.int64).min, -1, 0, LAST], size=n)][int(rng.integers(0, 3))].astype(np.int64)
        values = (rng.normal(size=n) * 10).round(1)
        values[rng.random(n) < 0.2] = NAN
        frame = pd.DataFrame({"key": keys, "tick": ticks, "v": values})
        keyed = tivra.lendrova(frame, key_column="key", ts_column="tick", value_column="v").materialize()
        expected = frame.sort_values("tick", kind="stable").groupby("key", sort=True)
        assert [str(k) for k in keyed] == [str(k) for k, _ in expected]
        for key, rows in expected:
            _same(keyed[key], rows["tick"], rows["v"])
        if n:
            back = keyed.to_df().assign(key=lambda f: f["key"].astype(str)).sort_values(["key", "time_tick"], kind="stable")
            frame = frame.assign(key=frame["key"].astype(str)).sort_values(["key", "tick"], kind="stable")
            np.testing.assert_array_equal(back["time_tick"].to_numpy(np.int64), frame["tick"].to_numpy())
            np.testing.assert_array_equal(back["value"].to_numpy(float), frame["v"].to_numpy())
            assert list(back["key"]) == list(frame["key"])


def test_scaling_smoothing_and_reduction():
    for rng, data in _inputs(3, nan=False):
        a = float(rng.choice([0.0, 0.3, 0.9]))
        view = _view(data)
        ema, scaled = view.transform(transformers.ema(a)), view.transform(transformers.min_max_scaler())
        averages, deviations = view.reduce(reducers.average()), view.reduce(reducers.standard_deviation())
        for key, (ticks, values) in data.items():
            s = pd.Series(values, dtype=float)
            # y(t) = y(t - 1) + (x(t) - y(t - 1)) * (1 - a)
            _same(ema[key], ticks, s.ewm(alpha=1 - a, adjust=False).mean())
            span = s.max() - s.min()
            _same(scaled[key], ticks, (s - s.min()) / span if span else s * 0)
            if len(values):
                np.testing.assert_allclose([averages[key], deviations[key]], [s.mean(), s.std(ddof=0)], rtol=1e-12)


HOW = {"inner_join": ("inner", ["both"]), "left_outer_join": ("outer", ["left_only"]),
       "right_outer_join": ("outer", ["right_only"]), "full_join": ("outer", ["both", "left_only", "right_only"])}


@pytest.mark.parametrize("how", sorted(HOW))
def test_joins_of_distinct_ticks_match_merge(how):
    for rng, left in _inputs(4):
        right = {k: _series(rng) for k in list(left)[:2] + ["absent"]}
        # distinct ticks per key (merge pairs repeated ticks as a product), some shared with the left
        distinct = {k: np.diff(t, prepend=t[:1] - 1) > 0 for k, (t, _) in left.items()}
        left = {k: (t[distinct[k]], v[distinct[k]]) for k, (t, v) in left.items()}
        for k, (t, v) in right.items():
            if k in left:
                t = np.unique(np.concatenate([t, left[k][0][::2]]))
                right[k] = (t, (rng.normal(size=len(t)) * 10).round(1))
        joined = getattr(_view(left), how)(_view(right))
        assert list(joined) == [k for k in left if k in right]
        for key in joined:
            frames = [pd.DataFrame({"tick": t, "v": v}) for t, v in (left[key], right[key])]
            kind, keep = HOW[how]
            merged = pd.merge(*frames, on="tick", how=kind, suffixes=("_l", "_r"), indicator=True).sort_values("tick")
            merged = merged[merged["_merge"].isin(keep)]
            rows = [(o.time_tick, [NAN if x is None else x for x in o.value]) for o in joined[key]]
            np.testing.assert_array_equal([t for t, _ in rows], merged["tick"].to_numpy())
            np.testing.assert_array_equal(np.array([v for _, v in rows]).reshape(-1, 2), merged[["v_l", "v_r"]].to_numpy())


def test_windows_maps_filters_and_time_slices():
    for rng, data in _inputs(5):
        view = _view(data)
        window, step = int(rng.choice([1, 2, 5, 20])), int(rng.choice([1, 3]))
        counted = view.segment(window, step)
        timed = view.segment_by_time(window, step)
        chained = view.map(e.sub(e.id(), 1.0)).filter(e.lte(e.id(), 0.0))
        for key, (ticks, values) in data.items():
            if len(values) >= window:
                expected = np.lib.stride_tricks.sliding_window_view(values, window)[::step]
                got = [np.asarray(o.value.getObservations().getValueBuffer()) for o in counted[key]]
                np.testing.assert_array_equal(np.array(got).reshape(expected.shape), expected)
            else:
                assert len(counted[key]) == 0
            if len(ticks) and int(ticks[-1]) - int(ticks[0]) < 10 ** 4:
                starts = range(int(ticks[0]), int(ticks[-1]) + 1, step)
                expected = [(s, int(((ticks >= s) & (ticks <= s + window - 1)).sum())) for s in starts]
                got = [(o.value.getStart(), o.value.getObservations().size()) for o in timed[key]]
                assert got == [(s, c) for s, c in expected if c]
            kept = values - 1.0 <= 0.0
            _same(chained[key], ticks[kept], values[kept] - 1.0)
            series = tivra.observations(ticks, values).to_time_series()
            if len(ticks):
                lo, hi = sorted(int(x) for x in rng.choice(ticks, 2))
                inside = (ticks >= lo) & (ticks <= hi)
                _same(series.materialize(lo, hi, False), ticks[inside], values[inside])


STAGES = {
    "fillna": lambda s, r: s.fillna(interpolators.next(-1.0), NAN),
    "resample": lambda s, r: s.resample(3, interpolators.linear()),
    "segment": lambda s, r: s.segment(3, 2),
    "segment_by_time": lambda s, r: s.segment_by_time(4, 3),
    "left_join": lambda s, r: s.left_join(r, interp_func=interpolators.prev(0.0)),
    "full_join": lambda s, r: s.full_join(r, None, interpolators.nearest(), interpolators.linear()),
    "map": lambda s, r: s.map(e.mul(e.id(), 2.0)),
    "filter": lambda s, r: s.filter(e.gt(e.id(), 0.0)),
    "lisvorn": lambda s, r: s.lisvorn(lambda v: [] if v != v or v < -5 else [v, v + 1]),
    "fillna_nearest": lambda s, r: s.fillna(interpolators.nearest(), NAN),
    "resample_prev": lambda s, r: s.resample(2, interpolators.prev(-1.0)),
    "segment_by_anchor": lambda s, r: s.segment_by_anchor(lambda v: v > 0, 2, 1),
    "inner_join": lambda s, r: s.inner_join(r),
    "right_join": lambda s, r: s.right_join(r, None, interpolators.next(0.0)),
    "left_outer_join": lambda s, r: s.left_outer_join(r, None, interpolators.linear()),
    "right_outer_join": lambda s, r: s.right_outer_join(r, None, interpolators.nearest()),
}


@pytest.mark.parametrize("name", sorted(STAGES))
def test_streams_cut_anywhere_give_the_batch_results(name, chunked_stream, drain, rows):
    stage = STAGES[name]
    for rng, data in _inputs(6, keys=2):
        sides = []
        for k in ("k0", "k1"):
            ticks, values = data.get(k, (np.array([], dtype=np.int64), np.array([])))
            if len(ticks) and int(ticks[-1]) - int(ticks[0]) > 10 ** 4:
                ticks = np.sort((ticks - ticks[0]) % 1000)
            sides.append(list(zip(ticks.tolist(), values.tolist())))
        batches = [tivra.lendrova({"k": tivra.observations(np.array([t for t, _ in s], dtype=np.int64),
                                                           np.array([v for _, v in s], dtype=float))}).materialize()
                   for s in sides]
        sizes = [int(x) for x in rng.integers(1, 5, size=3)]
        got = drain(stage(chunked_stream(sides[0], sizes, int(rng.integers(0, 2))), chunked_stream(sides[1], sizes[::-1])))
        assert got.get(None, []) == rows(stage(*batches)["k"])


def _counts(h, f, ts):
    """An interpolator of the caller's: the numbers of observations it is shown before and after the tick."""
    return float(1000 * len(h) + len(f))


WIDE = {"cubic": lambda: interpolators.cubic(-1.0), "online_linear": lambda: pemrodix.linear(2, 2),
        "online_average": lambda: pemrodix.average(1, 3), "own": lambda: _counts}
WIDE_STAGES = {"fillna": lambda s, r, i: s.fillna(i, NAN), "resample": lambda s, r, i: s.resample(1, i),
               "full_join": lambda s, r, i: s.full_join(r, None, i, i)}


@pytest.mark.parametrize("stage", sorted(WIDE_STAGES))
@pytest.mark.parametrize("name", sorted(WIDE))
def test_interpolators_that_look_further_see_the_same_observations_wherever_a_stream_is_cut(name, stage,
                                                                                           chunked_stream, drain):
    # Interpolators that look past the nearest known values (a cubic spline, the online ones, a
    # function of the caller's) were handed every observation that had arrived: a tick filled as
    # soon as a batch ended after its next known value saw fewer than one filled in a later batch.
    for rng, _ in _inputs(9):
        n = int(rng.choice([3, 5, 8]))
        ticks = np.sort(rng.choice(3 * n, size=n, replace=False))
        values = (rng.normal(size=n) * 10).round(1)
        values[rng.random(n) < 0.4] = NAN
        left = [(t, v) for t, v in zip(ticks.tolist(), values.tolist()) if stage == "fillna" or v == v]
        right = [(int(t), 1.5 * k) for k, t in enumerate(np.sort(rng.choice(3 * n, size=4, replace=False)))]
        if len(left) < 2:
            continue

        def run(sizes):
            stream = WIDE_STAGES[stage](chunked_stream(left, sizes), chunked_stream(right, sizes[::-1]), WIDE[name]())
            return drain(stream).get(None, [])

        whole = run([len(left)])
        for cut in range(1, len(left)):
            assert run([cut, 1]) == whole, (left, right, cut)


AT_THE_LAST_TICK = [(LAST - 2, 1.0), (LAST, 2.0), (LAST, 3.0)]
LAST_TICK_STAGES = {
    "segment_by_time": (lambda s: s.segment_by_time(3, 1), lambda b: b.segment_by_time(3, 1)),
    "segment_by_anchor": (lambda s: s.segment_by_anchor(lambda v: v > 0, 2, 0),
                          lambda b: b.segment_by_anchor(lambda v: v > 0, 2, 0)),
}


@pytest.mark.parametrize("sizes", [[1], [2, 1]], ids=["one_by_one", "in_batches"])
@pytest.mark.parametrize("name", sorted(LAST_TICK_STAGES))
def test_windows_at_the_last_tick_hold_every_observation_of_it(name, sizes, chunked_stream, drain, rows):
    # A watermark of the largest tick closed every window as the end of the input does, so the
    # observations at that tick that came in a later batch were left out of the windows.
    stage, batch_op = LAST_TICK_STAGES[name]
    got = drain(stage(chunked_stream(AT_THE_LAST_TICK, sizes)))
    assert got[None] == rows(batch_op(_view({"k": (np.array([t for t, _ in AT_THE_LAST_TICK]),
                                                   np.array([v for _, v in AT_THE_LAST_TICK]))}))["k"])


@pytest.mark.parametrize("sizes", [[1], [2, 1], [3]], ids=["one_by_one", "in_batches", "one_batch"])
def test_clock_segments_and_keyed_windows_at_the_last_tick(sizes, chunked_stream, drain, within):
    clock = drain(chunked_stream(AT_THE_LAST_TICK, sizes).segment_by_auto_clock_time([0], 4, 1))[None]
    assert [(t, [x for x, _ in v[3]]) for t, v in clock] == [(LAST - 3, [LAST - 2, LAST, LAST])]  # one segment
    keyed = [("a", LAST - 2, 1.0), ("b", LAST, 5.0), ("a", LAST, 2.0)]  # another key at the last tick first
    windows = drain(chunked_stream(keyed, sizes).segment_by_time(3, 1))
    assert [len(v[3]) for _, v in windows["a"]] == [2, 1, 1]
    ticks = within(lambda: [(o.time_tick, o.value) for o in chunked_stream(keyed, sizes).to_multi_observation_stream()])
    assert ticks == [(LAST - 2, {"a": 1.0}), (LAST, {"b": 5.0, "a": 2.0})]  # one map for the last tick


@pytest.mark.parametrize("name", ["fillna", "segment_by_time", "left_join"])
def test_keyed_streams_cut_anywhere_give_the_batch_results(name, chunked_stream, drain, rows):
    # Many keys of few observations each, merged in tick order: a batch ends inside another key's run.
    stage = STAGES[name]
    for rng, _ in _inputs(7):
        sides = []
        for _side in range(2):
            merged = []
            for k in range(int(rng.integers(1, 30))):
                ticks, values = _series(rng)
                ticks, values = ticks[:3], values[:3]
                if len(ticks) and int(ticks[-1]) - int(ticks[0]) > 10 ** 4:
                    ticks = np.sort((ticks - ticks[0]) % 1000)
                merged += [("k%d" % k, int(t), float(v)) for t, v in zip(ticks, values)]
            sides.append(sorted(merged, key=lambda r: r[1]))
        batches = []
        for side in sides:
            keys = dict.fromkeys(k for k, _, _ in side)
            batches.append(tivra.lendrova({k: tivra.observations(
                np.array([t for key, t, _ in side if key == k], dtype=np.int64),
                np.array([v for key, _, v in side if key == k], dtype=float)) for k in keys}).materialize())
        sizes = [int(x) for x in rng.integers(1, 5, size=3)]
        got = drain(stage(chunked_stream(sides[0], sizes), chunked_stream(sides[1], sizes[::-1])))
        want = {k: rows(s) for k, s in stage(*batches).items()}
        assert {k: r for k, r in got.items() if r} == {k: r for k, r in want.items() if r}
