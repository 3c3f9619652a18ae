"""Window feature transformers: the batched path against the per-window road, the features of
one window, target layouts, refused input, random windows and random feature sets."""

import multiprocessing
import random
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from varnex_ts_libs import _kernels
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.transformers.feature_engineering.timeseries import bexalor
from varnex_ts_libs.vesk.transformers.preprocessing import cadrimo
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import (
    AdvancedSummaryStatistics, FFTFeatures, HigherOrderStatistics, RandomTimeSeriesFeatures,
    RandomTimeTensorTransformer, SummaryStatistics, TimeSeriesFeatureUnion, TimeTensorTransformer,
    WaveletFeatures, customTimeSeriesFeatures)

FIXED = [WaveletFeatures, FFTFeatures, SummaryStatistics, AdvancedSummaryStatistics, HigherOrderStatistics,
         TimeSeriesFeatureUnion]


def msg(message_id, *args):
    return Messages.get_message(*[str(a) for a in args], message_id=message_id)


def table(rows=40, cols=3, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(rows, cols)).cumsum(axis=0) + 10.0


# --- batched path = per-window road ----------------------------------------------------------------

@pytest.mark.parametrize("cls", FIXED, ids=lambda c: c.__name__)
@pytest.mark.parametrize("case", [
    dict(features=[0], targets=[0], lookback=4, pred=1),
    dict(features=[0, 2, 1], targets=[1, 2], lookback=16, pred=3),
    dict(features=[1, 0], targets=[0], lookback=[9, 5], pred=2, frame=True),
    dict(features=[0, 1], targets=[2], lookback=7, pred=1, ints=True),
    dict(features=[0, 1], targets=[2], lookback=5, pred=1, flat=True),
    dict(features=[0, 2], targets=[1], lookback=6, pred=2, tiny=True),
    dict(features=[0, 2], targets=[1], lookback=6, pred=1, spikes=True),
    dict(features=[0, 2], targets=[1], lookback=8, pred=1, narrow=np.float32),
    dict(features=[1, 0], targets=[0], lookback=[9, 6], pred=2, narrow=np.float16, frame=True),
    dict(features=[0, 2], targets=[1], lookback=300, pred=1, rows=420, flat=True),
], ids=["one-column", "three-columns", "list-lookback-frame", "integer-table", "constant-windows",
        "tiny-spread", "spikes-passing", "float32-table", "float16-frame", "long-windows"])
def test_batched_rows_equal_the_per_window_road(cls, case):
    X = table(rows=case.get("rows", 40))
    if case.get("ints"):
        X = np.round(X * 10).astype(np.int64)
    if case.get("flat"):  # runs of equal values: constant windows, ties for the order statistics
        X = np.repeat(np.round(X[::5], 1), 5, axis=0)
    if case.get("tiny"):  # spreads whose moments pandas treats as rounding noise
        X = X * 1e-6
    if case.get("spikes"):  # outliers that pass through the windows and leave calm windows behind
        X[[10, 12], 0] = [3e9, -2e8]
        X[[15, 16], 2] = [1e40, 4e38]
    if case.get("narrow"):  # pandas sums such windows in their own precision
        X = X.astype(case["narrow"])
    if case.get("frame"):
        X = pd.DataFrame(X, columns=["a", "b", "c"])
    t = cls(case["features"], case["targets"], lookback_win=case["lookback"], pred_win=case["pred"], n_jobs=1)
    t.fit(X)
    got, got_y = t.transform(X)
    got_dim = t._output_data_dim
    want, want_y = cadrimo._reference_transform(t, X)
    assert got.shape == want.shape and got.dtype == want.dtype == np.float64
    scale = 1e-6 if case.get("tiny") else 1.0
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12 * scale)
    np.testing.assert_array_equal(got_y, want_y)
    assert got_dim == t._output_data_dim == (None, want.shape[1] * len(case["features"]))


def test_summary_statistics_against_pandas():
    X = table(rows=12, cols=2)
    t = SummaryStatistics([0, 1], [0], lookback_win=4, pred_win=1, n_jobs=1).fit(X)
    features, targets = t.transform(X)
    assert features.shape == (8, 14) and targets.shape == (8, 1)
    for w in (0, 7):
        window = pd.DataFrame(X[w:w + 4])
        want = [window[c].agg(s) for c in (0, 1) for s in ["mean", "max", "min", "median", "sum", "std", "var"]]
        np.testing.assert_allclose(features[w], want, rtol=1e-12)
    np.testing.assert_array_equal(targets[:, 0], X[4:, 0])


def test_higher_order_and_union_layout():
    X = table(rows=30, cols=2)
    hos = HigherOrderStatistics([0], [0], lookback_win=10, n_jobs=1).fit(X).transform(X)[0]
    window = pd.Series(X[:10, 0])
    np.testing.assert_allclose(hos[0], [window.quantile(0.25), window.quantile(0.75),
                                        window.quantile(0.75) - window.quantile(0.25),
                                        window.sum(), window.skew(), window.kurt()], rtol=1e-9)
    union = TimeSeriesFeatureUnion([0, 1], [0], lookback_win=8, n_jobs=1).fit(X)
    rows = union.transform(X)[0]
    per_column = rows.shape[1] // 2
    pandas_block = rows[:, per_column - 10:per_column]
    np.testing.assert_array_equal(pandas_block[:, 4], pandas_block[:, 7])  # the sum, twice


def test_replaced_registry_entry_is_called(monkeypatch):
    X = table()
    t = AdvancedSummaryStatistics([0, 1], [0], lookback_win=5, n_jobs=1).fit(X)
    monkeypatch.setitem(bexalor.MAPPING, "abs_energy", lambda s: 42.0)
    rows = t.transform(X)[0]
    position = cadrimo.FUNC_LIST_ASS.index("abs_energy")
    assert np.all(rows[:, position] == 42.0) and np.all(rows[:, 13 + position] == 42.0)
    np.testing.assert_allclose(rows, cadrimo._reference_transform(t, X)[0], rtol=1e-9)
    # A replaced entry sees the window column in the table's own element type.
    X = np.round(X * 10).astype(np.int64)
    monkeypatch.setitem(bexalor.MAPPING, "abs_energy", lambda s: float(s.dtype.kind == "i"))
    rows = t.fit(X).transform(X)[0]
    assert np.all(rows[:, position] == 1.0)
    np.testing.assert_allclose(rows, cadrimo._reference_transform(t, X)[0], rtol=1e-9)


def test_parallel_road_gives_the_same_rows():
    X = table(rows=25)
    one = SummaryStatistics([0, 1], [2], lookback_win=4, n_jobs=1).fit(X)
    two = SummaryStatistics([0, 1], [2], lookback_win=4, n_jobs=2).fit(X)
    np.testing.assert_array_equal(cadrimo._reference_transform(one, X)[0], cadrimo._reference_transform(two, X)[0])


# --- targets, construction, window checks ---------------------------------------------------------

@pytest.mark.parametrize("random_features", [False, True], ids=["summary", "random-feature-set"])
@pytest.mark.parametrize("targets,pred,shape", [([0], 1, (1,)), ([0, 1], 1, (2,)), ([0], 3, (3,)), ([0, 1], 2, (4,)),
                                                 ([], 1, (0,)), ([], 3, (0,))])
def test_target_layouts(targets, pred, shape, random_features):
    X = np.arange(60, dtype=float).reshape(20, 3)
    if random_features:
        t = RandomTimeSeriesFeatures([2], targets, lookback_win=4, pred_win=pred, n_jobs=1)
        t.pd_func_list = list(cadrimo.PD_FUNC_LIST_SS)
        features, y = t.fit(X).predict_transform(X, y=np.zeros(3))
    else:
        t = SummaryStatistics([2], targets, lookback_win=4, pred_win=pred, n_jobs=1).fit(X)
        features, y = t.transform(X, y=np.zeros(3))
    n_windows = 20 - 4 - pred + 1
    assert y.shape == (n_windows,) + shape and features.shape == (n_windows, 7)
    # Window 0 ends at row 4: each step's targets together, steps in time order.
    want = [X[4 + step, c] for step in range(pred) for c in targets]
    np.testing.assert_array_equal(y[0], want)


@pytest.mark.parametrize("cls", FIXED + [RandomTimeSeriesFeatures], ids=lambda c: c.__name__)
def test_constructor_bounds_and_workers(cls):
    default = cls([0, 1, 2], [0])
    assert default.n_jobs == max(multiprocessing.cpu_count() - 1, 1)
    assert (default.lookback_win_min, default.pred_win_min, default._input_data_dim) == (3, 0, (None, 3))
    for given, stored in [(0, 1), (-1, 1), (-5, 1), (3, 3)]:
        assert cls([0], [0], n_jobs=given).n_jobs == stored


@pytest.mark.parametrize("kwargs,message", [
    (dict(), msg("VARNEXTSLIBS0030E", 3)),
    (dict(lookback_win=3), msg("VARNEXTSLIBS0030E", 3)),
    (dict(lookback_win=4, pred_win=0), msg("VARNEXTSLIBS0031E", 0)),
])
def test_window_checks(kwargs, message):
    X = table(rows=10)
    t = SummaryStatistics([0], [0], **kwargs)
    with pytest.raises(Exception) as info:
        t.fit(X)
    assert str(info.value) == message
    t.set_params(lookback_win=4, pred_win=1).fit(X)
    t.set_params(**{"lookback_win": 1, **kwargs})
    with pytest.raises(Exception) as info:
        t.transform(X)
    assert str(info.value) == message


# --- features of one window ---------------------------------------------------------------------------

def test_apply_transformer_func_names_and_order(monkeypatch):
    t = TimeTensorTransformer([0, 1], [0])
    df = pd.DataFrame({0: [1.0, 2.0, 4.0], 1: [0.5, 0.5, 2.0]})
    out = t._apply_transformer_func(df, func_list=["abs_energy"], pd_func_list=["mean", "std"])
    assert list(out.columns) == ["c0_abs_energy", "c0_mean", "c0_std", "c1_abs_energy", "c1_mean", "c1_std"]
    assert list(out.index) == [0]
    np.testing.assert_allclose(out.values[0], [21.0, 7 / 3, df[0].std(), 4.5, 1.0, df[1].std()])
    monkeypatch.setitem(bexalor.MAPPING, "three", lambda s: np.array([1.0, 2.0, 3.0]))
    monkeypatch.setitem(bexalor.MAPPING, "three_list", lambda s: [1.0, 2.0, 3.0])
    monkeypatch.setitem(bexalor.MAPPING, "none", lambda s: [])
    out = t._apply_transformer_func(df[[0]], func_list=["three", "none", "three_list"])
    assert list(out.columns) == ["c0_three_0", "c0_three_1", "c0_three_2",
                                 "c0_three_list_0", "c0_three_list_1", "c0_three_list_2"]
    assert list(t._apply_custom_transformer_func(["three"], df[0]).columns) == ["three_0", "three_1", "three_2"]
    assert t._apply_transformer_func(df) is None
    assert t._apply_transformer_func(df, func_list=[]).shape == (1, 0)
    assert list(t._apply_transformer_func(df.rename(columns={0: "x"})[["x"]], pd_func_list=["max"]).columns) == ["cx_max"]
    with pytest.raises(TypeError):
        t._apply_transformer_func(df, func_list=["mean"])
    with pytest.raises(KeyError):
        t._apply_transformer_func(df, func_list=["no_such_feature"])


def test_custom_features_of_wide_windows_are_numpys_column_by_column():
    # Windows of a few hundred columns: every window's row holds, column after column, the
    # registry feature and the pandas aggregations of that column, under the column's names.
    rng = np.random.default_rng(11)
    X = rng.normal(size=(9, 300))
    t = customTimeSeriesFeatures(list(range(300)), [0], func_list=["abs_energy"], pd_func_list=["mean", "max"],
                                 lookback_win=6, pred_win=1, n_jobs=1).fit(X)
    features, _ = t.transform(X)
    windows = np.stack([X[i:i + 6] for i in range(3)])
    want = np.stack([(windows ** 2).sum(axis=1), windows.mean(axis=1), windows.max(axis=1)], axis=2).reshape(3, -1)
    np.testing.assert_allclose(features, want, rtol=1e-12)
    frame = t._apply_transformer_func(pd.DataFrame(X[:6]), func_list=["abs_energy"], pd_func_list=["mean", "max"])
    assert list(frame.columns) == ["c%d_%s" % (c, name) for c in range(300) for name in ("abs_energy", "mean", "max")]
    assert list(frame.index) == [0]


# --- custom features ---------------------------------------------------------------------------------

def test_custom_features():
    X = table(rows=20, cols=2)
    t = customTimeSeriesFeatures([0, 1], [0], ["abs_energy"], ["mean", "max"], lookback_win=4, n_jobs=1).fit(X)
    rows, _ = t.transform(X)
    assert rows.shape == (16, 6) and t._output_data_dim == (None, 12)
    w = X[:4]
    np.testing.assert_allclose(rows[0], [w[:, 0] @ w[:, 0], w[:, 0].mean(), w[:, 0].max(),
                                         w[:, 1] @ w[:, 1], w[:, 1].mean(), w[:, 1].max()])
    t.func_list = None
    assert t.transform(X)[0].shape == (16, 4)
    t.func_list = ["mean"]
    with pytest.raises(TypeError):
        t.transform(X)


def test_custom_features_need_a_feature_list():
    # The constructor only stores the lists; a transform without any feature is refused.
    t = customTimeSeriesFeatures([0], [0], None, None, lookback_win=4).fit(table())
    assert t.func_list is None and t.pd_func_list is None
    with pytest.raises(ValueError, match="both None"):
        t.transform(table())
    t = customTimeSeriesFeatures([0], [0], None, ["mean"], lookback_win=4).fit(table())
    t.set_params(pd_func_list=None)
    with pytest.raises(ValueError, match="both None"):
        t.transform(table())


def test_one_window_starts_no_worker_processes():
    # A single window is not split over workers: its features come from the calling process, the
    # same as with n_jobs=1; a pool of n_jobs worker processes took seconds to start for it. The
    # child counts its own child processes; joblib keeps the workers of a pool alive after a call,
    # as the last two-task pool shows.
    child = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import glob
        import os
        import random
        import numpy as np
        from joblib import Parallel, delayed
        from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import (
            RandomTimeSeriesFeatures, customTimeSeriesFeatures)

        def children():
            count = 0
            for path in glob.glob("/proc/[0-9]*/stat"):
                try:
                    with open(path) as stat:  # the parent's pid follows the name and the state
                        count += int(stat.read().rsplit(")", 1)[1].split()[1]) == os.getpid()
                except OSError:  # the process has ended
                    pass
            return count

        X = np.random.default_rng(0).normal(size=(5, 2)).cumsum(axis=0)
        rows = {}
        for n_jobs in (4, 1):
            custom = customTimeSeriesFeatures([0, 1], [0], ["abs_energy"], ["mean"], lookback_win=4, n_jobs=n_jobs)
            drawn = RandomTimeSeriesFeatures([0, 1], [0], lookback_win=4, random_state=0, n_jobs=n_jobs)
            random.seed(0)  # the feature set is drawn from the process-wide generator
            rows[n_jobs] = (custom.fit(X).transform(X)[0], drawn.fit(X).predict_transform(X)[0])
        print(children(), rows[4][0].shape, len(rows[4][1]),
              all(np.array_equal(a, b, equal_nan=True) for a, b in zip(rows[4], rows[1])))
        Parallel(n_jobs=2)(delayed(abs)(i) for i in range(2))
        print(children() > 0)
    """)], capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split("\n")[:2] == ["0 (1, 4) 1 True", "True"]


# --- random windows ------------------------------------------------------------------------------------

@pytest.mark.parametrize("n_intervals,count", [("sqrt", 10), ("log", 4), (0.25, 25), (1.0, 100), (np.float32(0.5), 50)])
def test_random_window_counts_and_content(n_intervals, count):
    X = np.arange(300, dtype=float).reshape(100, 3)
    t = RandomTimeTensorTransformer([2, 0], [1], lookback_win=5, pred_win=3, n_intervals=n_intervals,
                                    random_state=0).fit(X)
    windows, targets = t.transform(X)
    assert windows.shape == (count, 5, 2) and targets.shape == (count, 3, 1)
    ends = windows[:, -1, 1] / 3 + 1  # column 0 holds 3 * row
    assert np.all(np.diff(ends) >= 0) and ends.min() >= 5 and ends.max() <= 97
    for w, e in zip(windows, ends.astype(int)):
        np.testing.assert_array_equal(w, X[e - 5:e][:, [2, 0]])
    np.testing.assert_array_equal(t.transform(X)[0], windows)  # seeded: same draw again
    want_ends = np.sort(np.random.RandomState(0).randint(5, 100 - 3 + 1, size=count))
    np.testing.assert_array_equal(ends, want_ends)
    full = t.predict_transform(X)
    assert len(full) == 3 and full[0].shape == (100 - 5 - 3 + 1, 5, 2)


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(n_intervals=5), ValueError, msg("VARNEXTSLIBS0034E", 5)),
    (dict(n_intervals=0.0), ValueError, msg("VARNEXTSLIBS0034E", 0.0)),
    (dict(n_intervals=1.5), ValueError, msg("VARNEXTSLIBS0034E", 1.5)),
    (dict(lookback_win=0, n_intervals=5), Exception, msg("VARNEXTSLIBS0033E", 0)),
    # a negative horizon took targets from inside the windows (-1: the row before the window end)
    (dict(pred_win=-1), IndexError, "pred_win -1 puts the target rows before the window ends"),
])
def test_random_window_refusals(kwargs, error, message):
    X = table(rows=20)
    t = RandomTimeTensorTransformer([0], [1], **{"lookback_win": 2, **kwargs})
    t.n_features_ = 3
    with pytest.raises(error) as info:
        t.transform(X)
    assert str(info.value) == message


@pytest.mark.parametrize("columns", [([1.5], [0]), ([0], [0.5]), ([np.float64(1.0)], [0])], ids=str)
def test_random_windows_refuse_fractional_columns_as_the_sliding_cut_does(columns):
    X = table(rows=20)
    t = RandomTimeTensorTransformer(*columns, lookback_win=2, random_state=0).fit(X)
    with pytest.raises(TypeError):
        t.predict_transform(X)
    with pytest.raises(TypeError):
        t.transform(X)


def test_random_window_generators():
    X = np.arange(200, dtype=float).reshape(100, 2)

    def ends(t):
        return (t.transform(X)[0][:, -1, 0] / 2 + 1).astype(int)

    def drawn(rng):
        return np.sort(rng.randint(4, 100, size=10))

    process_wide = RandomTimeTensorTransformer([0], [1], lookback_win=4).fit(X)
    np.random.seed(7)
    np.testing.assert_array_equal(ends(process_wide), drawn(np.random.RandomState(7)))
    shared = np.random.RandomState(3)
    given = RandomTimeTensorTransformer([0], [1], lookback_win=4, random_state=shared).fit(X)
    reference = np.random.RandomState(3)
    np.testing.assert_array_equal(ends(given), drawn(reference))
    np.testing.assert_array_equal(ends(given), drawn(reference))  # the object given is advanced


def test_random_window_edge_cases():
    X = table(rows=6)
    t = RandomTimeTensorTransformer([0], [1], lookback_win=5, pred_win=1, n_intervals="sqrt").fit(X)
    windows, targets = t.transform(X)
    assert windows.shape == (2, 5, 1) and np.array_equal(windows[0], windows[1])
    assert targets.shape == (2, 1)
    tiny = RandomTimeTensorTransformer([0], [1], lookback_win=1, n_intervals="log").fit(X[:2])
    assert tiny.transform(X[:2])[0].shape == (1, 1, 1)


# --- random feature sets ----------------------------------------------------------------------------

def test_random_feature_set_draw():
    X = table(rows=100)
    random.seed(3)
    t = RandomTimeSeriesFeatures([0, 1], [2], lookback_win=6, random_state=1, n_jobs=1).fit(X)
    assert t.func_list.count("identity") == 1
    # The draw is the process-wide `random` generator's sample of the registry keys.
    random.seed(3)
    sample = random.sample(list(bexalor.MAPPING), 3)
    pandas_names = [n for n in sample if bexalor.MAPPING[n] == n]
    function_names = [n for n in sample if bexalor.MAPPING[n] != n]
    assert t.pd_func_list == (pandas_names or None)
    assert t.func_list == function_names + ([] if "identity" in function_names else ["identity"])
    drawn = (list(t.func_list), None if t.pd_func_list is None else list(t.pd_func_list))
    t.fit(table(rows=50, seed=9))
    assert (t.func_list, t.pd_func_list) == drawn
    features, targets = t.transform(X)
    assert features.shape[0] == 10 and targets.shape == (10, 1)
    assert t.predict_transform(X)[0].shape[0] == 100 - 6
    with pytest.raises(Exception, match=r"Not Supported\.\.\."):
        t._transform(X, mode="test")


def test_random_feature_set_baseline_rules():
    X = table(rows=30)
    t = RandomTimeSeriesFeatures([0], [0], lookback_win=4, n_random_features=0).fit(X)
    assert t.pd_func_list is None and t.func_list == ["identity"]
    t = RandomTimeSeriesFeatures([0], [0], lookback_win=4, n_random_features=0, baseline_feature=None).fit(X)
    assert t.pd_func_list is None and t.func_list is None
    t = RandomTimeSeriesFeatures([0], [0], lookback_win=4)
    t.func_list = ["abs_energy"]
    t.fit(X)
    assert t.func_list == ["abs_energy"]
    too_many = RandomTimeSeriesFeatures([0], [0], lookback_win=4, n_random_features=len(bexalor.MAPPING) + 1)
    with pytest.raises(ValueError):
        too_many.fit(X)
    assert not hasattr(too_many, "n_features_") and too_many.func_list is None
    short = RandomTimeSeriesFeatures([0], [0], lookback_win=3).fit(X)
    with pytest.raises(Exception) as info:
        short.transform(X)
    assert str(info.value) == msg("VARNEXTSLIBS0030E", 3)


# --- the native sweep over sliding windows ---------------------------------------------------------

ROLLING = ["mean", "std", "var", "min", "max", "median", "skew", "kurt", "sum"]


def _series_cases():
    rng = np.random.default_rng(7)
    walk = rng.normal(size=(6000, 2)).cumsum(axis=0)
    spikes = rng.normal(size=(700, 1))
    spikes[200], spikes[420] = 1e9, -1e12
    runs = np.repeat(np.round(rng.normal(size=(60, 1)), 1), 10, axis=0)
    return {"walk-past-restarts": (walk, 64), "spikes": (spikes, 20), "constant-runs": (runs, 8),
            "tiny": (walk[:500] * 1e-8, 16)}


@pytest.mark.parametrize("name", list(_series_cases()))
def test_sliding_statistics_against_pandas_rolling_and_the_two_pass_road(name):
    series, length = _series_cases()[name]
    names = ROLLING + ["quantile_25", "quantile_75"]
    got = _kernels.sliding_window_statistics(series, length, names)
    two_pass = _kernels.sliding_window_statistics(series, length, names, incremental=False)
    scale = np.abs(series).max()
    for c in range(series.shape[1]):
        roll = pd.Series(series[:, c]).rolling(length)
        want = np.column_stack([getattr(roll, s)() for s in ROLLING] + [roll.quantile(0.25), roll.quantile(0.75)])
        want = want[length - 1:]
        block = got[:, c * len(names):(c + 1) * len(names)]
        ref = two_pass[:, c * len(names):(c + 1) * len(names)]
        # Scale of each statistic: the values for location and sum, their square for var,
        # 1 for skewness and kurtosis.
        sizes = np.array([scale, scale, scale ** 2, scale, scale, scale, 1.0, 1.0, scale * length, scale, scale])
        assert np.all(np.abs(block - ref) <= 1e-10 * np.maximum(np.abs(ref), sizes))
        order = [3, 4, 5, 9, 10]  # order statistics: pandas' values up to the last bit of the interpolation
        np.testing.assert_allclose(block[:, order], want[:, order], rtol=1e-14, atol=1e-14 * scale)
        if name == "walk-past-restarts":  # elsewhere pandas' own running sums drift or call the spread noise
            assert np.all(np.abs(block - want) <= 1e-7 * (np.abs(want) + sizes))  # pandas drifts in kurt


@pytest.mark.parametrize("scale", [1e-300, 1e-310, 1e200, 1e300])
def test_correlation_with_time_does_not_depend_on_the_scale_of_the_values(scale):
    # The squared deviations of values near 1e-300 vanished and those of values near 1e300
    # overflowed: the correlation came out -inf or inf, or 0.
    series = np.random.default_rng(3).normal(size=(60, 2)) + np.linspace(0, 1, 60)[:, None]
    length = 20
    got = [_kernels.sliding_window_statistics(series * scale, length, ["corr_coefficient"], incremental=road)
           for road in (True, False)]
    for c in range(2):
        windows = np.lib.stride_tricks.sliding_window_view(series[:, c], length)
        want = [stats.pearsonr(np.arange(length), w)[0] for w in windows]
        for block in got:
            np.testing.assert_allclose(block[:, c], want, rtol=1e-9)
        np.testing.assert_allclose([bexalor.mapper("corr_coefficient")(w * scale) for w in windows[:3]],
                                   want[:3], rtol=1e-9)


ORDER = ["median", "quantile_25", "quantile_75", "quantile_range", "min", "max"]


def _order_series(kind, rows, rng):
    x = rng.normal(size=(rows, 2))
    if kind == "walk":
        return x.cumsum(axis=0)
    if kind == "ties":  # a few levels, zeros of both signs among them
        return np.round(x * 2.0) / 2.0 * rng.choice([-1.0, 1.0], size=x.shape)
    return np.where(rng.random(x.shape) < 0.5, -0.0, 0.0) + np.round(np.abs(x)) * (rng.random(x.shape) < 0.1)


@pytest.mark.parametrize("kind", ["walk", "ties", "zeros"])
@pytest.mark.parametrize("length", [1, 2, 3, 64, 255, 256, 257, 1000, 1499, 1500])
def test_sliding_order_statistics_equal_numpy_per_window(kind, length):
    # Short windows keep the sorted window, long ones a ranked window: both give numpy's
    # median and quantiles of every window exactly, as the two-pass road does.
    rng = np.random.default_rng(length)
    series = _order_series(kind, 1500, rng)
    got = _kernels.sliding_window_statistics(series, length, ORDER)
    assert got.shape == (1500 - length + 1, 2 * len(ORDER))
    np.testing.assert_array_equal(got, _kernels.sliding_window_statistics(series, length, ORDER, incremental=False))
    for c in range(2):
        windows = np.lib.stride_tricks.sliding_window_view(series[:, c], length)
        q25, q75 = np.quantile(windows, 0.25, axis=1), np.quantile(windows, 0.75, axis=1)
        want = np.column_stack([np.median(windows, axis=1), q25, q75, q75 - q25, windows.min(axis=1),
                                windows.max(axis=1)])
        np.testing.assert_array_equal(got[:, c * len(ORDER):(c + 1) * len(ORDER)], want)


@pytest.mark.parametrize("kind", ["walk", "ties", "zeros"])
@pytest.mark.parametrize("length", [1, 2, 5, 300])
def test_sliding_maximum_locations_and_rate_of_change_equal_numpy_per_window(kind, length):
    # Queues of rows give the first and the last maximum of every window (equal maxima
    # included), the end rows the rate of change, as the two-pass road and numpy do.
    series = _order_series(kind, 1200, np.random.default_rng(length + 1))
    names = ["first_location_of_maximum", "last_location_of_maximum", "rate_of_change"]
    with np.errstate(divide="ignore", invalid="ignore"):
        got = _kernels.sliding_window_statistics(series, length, names)
        np.testing.assert_array_equal(got, _kernels.sliding_window_statistics(series, length, names,
                                                                              incremental=False))
        for c in range(2):
            windows = np.lib.stride_tricks.sliding_window_view(series[:, c], length)
            first = windows.argmax(axis=1)
            last = length - 1 - windows[:, ::-1].argmax(axis=1)
            want = np.column_stack([first / length, 1.0 - (length - 1 - last) / length,
                                    (windows[:, -1] - windows[:, 0]) / windows[:, 0]])
            np.testing.assert_array_equal(got[:, c * 3:(c + 1) * 3], want)


@pytest.mark.parametrize("length", [3, 300, 2000, 2001])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_sliding_order_statistics_refuse_values_that_are_not_finite(length, bad):
    series = np.random.default_rng(3).normal(size=(2000, 1))
    series[1234, 0] = bad
    if length > 2000:  # no window: nothing is read
        assert _kernels.sliding_window_statistics(series, length, ["median", "quantile_25"]).shape == (0, 2)
    else:
        with pytest.raises(ValueError):
            _kernels.sliding_window_statistics(series, length, ["median", "quantile_25"])
    clean = _kernels.sliding_window_statistics(series[:1234], length, ["median"])
    assert clean.shape == (max(1234 - length + 1, 0), 1) and np.isfinite(clean).all()


@pytest.mark.parametrize("spike", [1e5, 1e8, 1e12, 1e30, 1e60])
def test_sliding_statistics_after_spikes_have_left_the_window(spike):
    # Running sums that held several spikes at once keep, after the spikes have left, the rounding
    # of the values added beside them; the windows between the spikes must not show it.
    rng = np.random.default_rng(11)
    series = rng.normal(size=(3000, 1))
    spiky = rng.random(series.shape[0]) < 0.02
    series[spiky, 0] *= spike
    names = ["mean", "sum", "var", "std", "skew", "kurt"]
    got = _kernels.sliding_window_statistics(series, 9, names)
    two_pass = _kernels.sliding_window_statistics(series, 9, names, incremental=False)
    calm = ~np.lib.stride_tricks.sliding_window_view(spiky, 9).any(axis=1)
    assert calm.sum() > 1000
    windows = np.lib.stride_tricks.sliding_window_view(series[:, 0], 9)[calm]
    want = np.column_stack([windows.mean(axis=1), windows.sum(axis=1), windows.var(axis=1, ddof=1),
                            windows.std(axis=1, ddof=1), stats.skew(windows, axis=1, bias=False),
                            stats.kurtosis(windows, axis=1, bias=False)])
    np.testing.assert_allclose(got[calm], two_pass[calm], rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(got[calm], want, rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("length", [128, 100, 5])
def test_wavelet_features_against_pywavelets(length):
    pywt = pytest.importorskip("pywt")
    X = table(rows=length + 30, cols=2)
    t = WaveletFeatures([1, 0], [0], lookback_win=length, n_jobs=1).fit(X)
    got, _ = t.transform(X)
    windows = np.lib.stride_tricks.sliding_window_view(X[:-1], length, axis=0)  # (W, 2, L)
    for k, column in enumerate([1, 0]):
        bands = pywt.wavedec(windows[:, column, :], "haar", mode="periodization", axis=1)
        want = np.column_stack([np.einsum("ij,ij->i", b, b) for b in bands])
        np.testing.assert_allclose(got[:, k * want.shape[1]:(k + 1) * want.shape[1]], want, rtol=1e-10)


@pytest.mark.parametrize("length", [4, 7, 16])
def test_fourier_features_against_numpy_fft(length):
    X = table(rows=length + 20, cols=2)
    t = FFTFeatures([1, 0], [0], lookback_win=length, pred_win=2, n_jobs=1).fit(X)
    got, _ = t.transform(X)
    windows = np.lib.stride_tricks.sliding_window_view(X[:-2], length, axis=0)  # (W, 2, L)
    want = np.hstack([np.fft.rfft(windows[:, column, :], axis=1).real for column in (1, 0)])
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-10)
    assert t._output_data_dim == (None, 2 * want.shape[1])
