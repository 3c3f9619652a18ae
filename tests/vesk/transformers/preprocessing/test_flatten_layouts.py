"""Window cutting and every flatten layout, checked against a plain per-window oracle."""

import pickle
import threading

import numpy as np
import pandas as pd
import pytest

from varnex_ts_libs.vesk.transformers.preprocessing import cadrimo
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import (
    DifferenceFlatten, DifferenceFlattenX, DifferenceNormalizedFlatten, Flatten, LocalizedFlatten,
    LocalizedFlattenX, NormalizedFlatten, NormalizedFlattenX, TimeTensorTransformer)


def _longest(lookback):
    if not isinstance(lookback, list):
        return lookback
    return max([max(e) + 1 if isinstance(e, list) else e for e in lookback], default=-1)


def _table(n, m, dtype=float, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.integers(-50, 50, size=(n, m))).astype(dtype)


def oracle_cut(X, feat, targ, look, lookback, p, s):
    """The windows, targets and look-ahead rows, one window end at a time."""
    X = np.asarray(X)
    L = _longest(lookback)
    if L <= -1:
        flat = X[s:][:, feat].ravel()
        return flat, flat.copy(), np.array([])
    xs, ys, ls = [], [], []
    for i in range(L + s, len(X) - p + 1):
        xs.append(X[i - L:i][:, feat])
        ys.append(X[i:i + p][:, targ] if p > 1 else X[i + p - 1][targ])
        if look:
            ls.append(X[i:i + p][:, look])
    return np.array(xs), np.array(ys), (np.array(ls) if look else np.array([]))


def _by_width(a, steps, cols):
    if cols == 0:
        return a.reshape(len(a), 0)
    if steps == 1:
        return a.reshape(-1, cols) if cols >= 2 else a.reshape(-1, 1)
    return a.reshape(-1, steps) if cols == 1 else a.reshape(-1, steps * cols)


def oracle_flatten(X, feat, targ, look, lookback, p, s):
    xs, ys, ls = oracle_cut(X, feat, targ, look, lookback, p, s)
    L = _longest(lookback)
    if L <= -1:
        return xs.reshape(-1, 1), _by_width(ys, p, len(targ))
    rows = []
    for w, window in enumerate(xs):
        if isinstance(lookback, list):
            parts = []
            for k, entry in enumerate(lookback):
                if isinstance(entry, list):
                    parts.append([window[L - j, k] for j in entry])
                else:
                    parts.append(window[-entry:, k])  # an entry of 0 takes the whole window
            row = np.concatenate([np.asarray(q, dtype=float) for q in parts])
        else:
            row = window.ravel()
        if look:
            row = np.concatenate([row, ls[w].ravel()])
        rows.append(row)
    return np.array(rows), _by_width(ys, p, len(targ))


def oracle_per_column(X, cols, lookback, p, s):
    """Rows (window, column) of the column's window, and its horizon values."""
    xs, ys, _ = oracle_cut(X, cols, cols, [], lookback, p, s)
    rows, targets = [], []
    for w in range(len(xs)):
        for c in range(len(cols)):
            rows.append(xs[w][:, c])
            targets.append(ys[w][:, c] if p > 1 else [ys[w][c]])
    return np.array(rows), np.array(targets)


# (n rows, feature columns, target columns, look-ahead columns, lookback, horizon, skip)
LAYOUT_CASES = {
    "int-lookback": (12, [0, 1], [2], [], 3, 1, 0),
    "int-lookback-skip-horizon": (10, [0, 1], [2], [], 3, 2, 1),
    "reordered-repeated-columns": (11, [2, 0, 2], [1, 0], [], 2, 3, 0),
    "negative-column-position": (9, [-1, 0], [-1], [], 2, 1, 0),
    "horizon-0": (9, [0], [1, 2], [], 3, 0, 0),
    "per-feature-lengths": (14, [0, 1, 2], [0], [], [2, 5, 1], 1, 0),
    "per-feature-length-0-whole-window": (12, [0, 1], [2], [], [0, 3], 1, 0),
    "lag-lists": (14, [0, 1], [1], [], [2, [1, 3]], 2, 2),
    "lag-order-and-repeats": (12, [0, 1], [0, 1], [], [[3, 1], [2, 2]], 1, 0),
    "look-ahead-horizon-1": (10, [0, 1], [0], [2], 2, 1, 0),
    "look-ahead-horizon-3": (13, [0], [0, 1], [2, 1], 4, 3, 1),
    "look-ahead-lags": (13, [0, 1], [1], [2], [[1, 4], 2], 2, 0),
    "exact-length": (6, [0, 1], [2], [1], 3, 3, 0),
    "whole-series": (7, [2, 0], [1], [], -1, 1, 2),
    "no-target-columns": (10, [0, 1], [], [], 3, 1, 0),
    "no-target-columns-horizon-2": (10, [0, 1], [], [2], 3, 2, 0),
}


@pytest.mark.parametrize("dtype", [float, np.int64, np.float32, object])
@pytest.mark.parametrize("case", LAYOUT_CASES.values(), ids=LAYOUT_CASES.keys())
def test_layouts_match_the_per_window_oracle(case, dtype):
    n, feat, targ, look, lookback, p, s = case
    X = _table(n, 3, dtype=dtype)
    want_x, want_y, want_l = oracle_cut(X.astype(float), feat, targ, look, lookback, p, s)

    cutter = TimeTensorTransformer(feat, targ, look_ahead_fcol_index=look, lookback_win=lookback,
                                   pred_win=p, skip_observation=s).fit(X)
    got = cutter.transform(X)
    for g, w in zip(got, (want_x, want_y, want_l)):
        assert g.shape == w.shape
        np.testing.assert_array_equal(g, w)
    # Numbers keep their element type; object tables come out as floats.
    expected_dtype = np.float64 if dtype is object else np.dtype(dtype)
    assert got[0].dtype == expected_dtype and got[1].dtype == expected_dtype
    if _longest(lookback) <= -1:
        assert not np.shares_memory(got[0], got[1])
    # A data frame gives the same windows as its values.
    for g, w in zip(cutter.transform(pd.DataFrame(X)), got):
        np.testing.assert_array_equal(g, w)
    if dtype is float:
        # Data at an odd byte offset (not aligned for their element type) give the same windows.
        odd = np.ndarray(X.shape, X.dtype, buffer=np.zeros(X.nbytes + 1, np.uint8), offset=1)
        odd[...] = X
        assert not odd.flags.aligned
        for g, w in zip(cutter.transform(odd), got):
            np.testing.assert_array_equal(g, w)

    flat = Flatten(feat, targ, look_ahead_fcol_index=look, lookback_win=lookback, pred_win=p,
                   skip_observation=s).fit(X)
    if p == 0:
        with pytest.raises(ValueError):
            flat.transform(X)
    else:
        rows, targets = flat.transform(X)
        want_rows, want_targets = oracle_flatten(X.astype(float), feat, targ, look, lookback, p, s)
        assert rows.shape == want_rows.shape and targets.shape == want_targets.shape
        np.testing.assert_array_equal(rows, want_rows)
        np.testing.assert_array_equal(targets, want_targets)

    if feat == targ and not look and p >= 1 and _longest(lookback) > 0:
        rows, targets = LocalizedFlatten(feat, targ, lookback_win=lookback, pred_win=p,
                                         skip_observation=s).fit(X).transform(X)
        want_rows, want_targets = oracle_per_column(X.astype(float), feat, lookback, p, s)
        np.testing.assert_array_equal(rows, want_rows)
        np.testing.assert_array_equal(targets, want_targets)


def _true_future(X, targets, lookback, p, first_end):
    """Horizon values of every (window, target) row, window by window."""
    rows = []
    for i in range(first_end, len(X) - p + 1):
        for t in targets:
            rows.append(X[i:i + p, t])
    return np.array(rows)


# (transformer, lookback, horizon); tables have 4 columns, targets are columns 0 and 2.
INVERSE_CASES = {
    "normalized-h1": (lambda lw, p: NormalizedFlatten([0, 2], [0, 2], lookback_win=lw, pred_win=p), 4, 1),
    "normalized-h3": (lambda lw, p: NormalizedFlatten([0, 2], [0, 2], lookback_win=lw, pred_win=p), 4, 3),
    "normalized-one-column": (lambda lw, p: NormalizedFlatten([2], [2], lookback_win=lw, pred_win=p), 3, 2),
    "difference-h1": (lambda lw, p: DifferenceFlatten([0, 2], [0, 2], lookback_win=lw, pred_win=p), 3, 1),
    "difference-h2-list": (lambda lw, p: DifferenceFlatten([0, 2], [0, 2], lookback_win=lw, pred_win=p),
                           [2, 4], 2),
    "difference-normalized": (lambda lw, p: DifferenceNormalizedFlatten([0, 2], [0, 2], lookback_win=lw,
                                                                        pred_win=p), 5, 3),
    "localized": (lambda lw, p: LocalizedFlatten([0, 2], [0, 2], lookback_win=lw, pred_win=p), 3, 2),
    "difference-x": (lambda lw, p: DifferenceFlattenX([0, 1, 2, 3], [0, 2], lookback_win=lw, pred_win=p),
                     [3, 2, 4, 5], 2),
    "difference-x-look-ahead": (lambda lw, p: DifferenceFlattenX([0, 1, 2], [0, 2], look_ahead_fcol_index=[3],
                                                                 lookback_win=lw, pred_win=p), 3, 3),
    "localized-x": (lambda lw, p: LocalizedFlattenX([0, 1, 2], [2, 0], lookback_win=lw, pred_win=p), 4, 1),
    "normalized-x": (lambda lw, p: NormalizedFlattenX([1, 0, 2], [0, 2], lookback_win=lw, pred_win=p),
                     [2, 6, 4], 2),
}


@pytest.mark.parametrize("case", INVERSE_CASES.values(), ids=INVERSE_CASES.keys())
def test_inverse_restores_the_true_future(case):
    make, lookback, p = case
    X = _table(40, 4, seed=3) + np.linspace(0, 200, 40)[:, None]
    transformer = make(lookback, p).fit(X)
    _, y = transformer.transform(X)
    targets = transformer.target_col_index
    want = _true_future(X, targets, lookback, p, _longest(lookback))
    np.testing.assert_allclose(transformer.inverse_transform(y), want, rtol=1e-12, atol=1e-9)
    # Flat predictions in row order are read the same way.
    np.testing.assert_allclose(transformer.inverse_transform(np.ravel(y)), want, rtol=1e-12, atol=1e-9)
    # The inverse follows the latest transform: a second table replaces the statistics.
    X2 = X[5:] * 3.0 - 7.0
    _, y2 = transformer.transform(X2)
    np.testing.assert_allclose(transformer.inverse_transform(y2),
                               _true_future(X2, targets, lookback, p, _longest(lookback)), rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("make", [DifferenceFlatten, NormalizedFlatten, DifferenceNormalizedFlatten,
                                  lambda f, t, **k: NormalizedFlattenX([0, 1], t, **k)])
def test_the_inverse_reads_the_transform_of_its_own_thread(make):
    X = _table(30, 2, seed=3)
    flatten = make([0], [0], lookback_win=4, pred_win=2).fit(X)
    _, targets = flatten.transform(X)
    # another thread transforms other data with the same transformer between the two calls
    worker = threading.Thread(target=flatten.transform, args=(X * 3.0 + 100.0,))
    worker.start()
    worker.join()
    _, future = oracle_per_column(X, [0], 4, 2, 0)
    np.testing.assert_allclose(flatten.inverse_transform(targets), future, rtol=1e-12)


def test_worked_examples_of_the_target_transforms():
    series = np.array([[1.0], [2.0], [4.0], [7.0], [11.0]])
    diff = DifferenceFlatten([0], [0], lookback_win=3).fit(series)
    rows, y = diff.transform(series)
    np.testing.assert_array_equal(rows, [[1, 2], [2, 3]])
    np.testing.assert_array_equal(diff._x_last, [[4], [7]])
    np.testing.assert_array_equal(y, [[3], [4]])

    dnf = DifferenceNormalizedFlatten([0], [0], lookback_win=3).fit(series[:4])
    rows, y = dnf.transform(series[:4])
    np.testing.assert_allclose(rows, [[-1, 1]])
    np.testing.assert_allclose(y, [[3]])
    np.testing.assert_allclose(dnf.inverse_transform([3]), [[7]])

    norm = NormalizedFlatten([0], [0], lookback_win=2).fit(np.array([[1.0], [3.0], [5.0]]))
    rows, y = norm.transform(np.array([[1.0], [3.0], [5.0]]))
    np.testing.assert_allclose(rows, [[-1, 1]])  # population deviation 1, not 1.414
    np.testing.assert_allclose(y, [[3]])
    constant = NormalizedFlatten([0], [0], lookback_win=3).fit(np.array([[4.0], [4.0], [4.0], [6.0]]))
    rows, y = constant.transform(np.array([[4.0], [4.0], [4.0], [6.0]]))
    np.testing.assert_array_equal(rows, [[0, 0, 0]])
    np.testing.assert_array_equal(y, [[2]])

    # A straight line differences to a constant row: deviation 1.0, the target only shifted by the mean.
    line = np.array([[1.0], [3.0], [5.0], [7.0]])
    dnf = DifferenceNormalizedFlatten([0], [0], lookback_win=3).fit(line)
    rows, y = dnf.transform(line)
    np.testing.assert_array_equal(rows, [[0, 0]])
    np.testing.assert_array_equal(y, [[0]])
    np.testing.assert_array_equal(dnf.inverse_transform([0.5]), [[7.5]])

    # A repeated column yields two equal rows per window.
    rows, y = LocalizedFlatten([1, 1], [1, 1], lookback_win=2).fit(line @ [[1.0, 2.0]]).transform(line @ [[1.0, 2.0]])
    np.testing.assert_array_equal(rows, [[2, 6], [2, 6], [6, 10], [6, 10]])
    np.testing.assert_array_equal(y, [[10], [10], [14], [14]])


@pytest.mark.parametrize("make", [
    lambda: NormalizedFlatten([0], [0], lookback_win=3),
    lambda: NormalizedFlattenX([0, 1], [0], lookback_win=3),
], ids=["normalized", "normalized-augmented"])
@pytest.mark.parametrize("value", [0.1, 1e-13], ids=["tenth", "tiny"])
def test_constant_window_whose_mean_rounds_is_still_constant(make, value):
    # Three equal values whose mean rounds off them: a spread of ~1e-17 relative, not a deviation
    # to divide by (the target would come out some 1e16 times too large).
    table = np.column_stack([[value, value, value, 2 * value], [1.0, 2.0, 3.0, 4.0]])
    transformer = make().fit(table)
    rows, y = transformer.transform(table)
    np.testing.assert_array_equal(rows[:, :3], [[0, 0, 0]])
    np.testing.assert_allclose(y, [[value]], rtol=1e-12)
    np.testing.assert_allclose(transformer.inverse_transform(y), [[2 * value]], rtol=1e-12)


@pytest.mark.parametrize("make", [
    lambda: NormalizedFlatten([0, 1], [0, 1], lookback_win=5),
    lambda: DifferenceNormalizedFlatten([0, 1], [0, 1], lookback_win=5),
], ids=["normalized", "difference-normalized"])
@pytest.mark.parametrize("scale", [1e160, 1e300, 1e-200, 1e-310])
def test_windows_of_huge_or_tiny_values_are_scaled_as_windows_of_ordinary_ones(make, scale):
    # The squared deviations of the huge windows overflowed: every row and target was scaled to 0 and
    # the inverse gave NaN. Those of the tiny windows vanished: their spread of 0 left them unscaled.
    table = np.random.default_rng(0).normal(size=(30, 2)) + np.arange(30)[:, None] * 0.1
    plain = make().fit(table)
    rows_plain, y_plain = plain.transform(table)
    transformer = make().fit(table * scale)
    rows, y = transformer.transform(table * scale)
    np.testing.assert_allclose(rows, rows_plain, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(y, y_plain, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(transformer.inverse_transform(y) / scale, plain.inverse_transform(y_plain),
                               rtol=1e-9)


@pytest.mark.parametrize("make", [
    lambda: DifferenceFlatten([0, 1], [0, 1]),
    lambda: DifferenceFlatten([0, 1], [0, 1], lookback_win=[1, 1], pred_win=2),
    lambda: DifferenceFlattenX([0, 1, 2], [0, 1], lookback_win=[1, 1, 3]),
], ids=["default-lookback", "list-lookback-two-steps", "augmented-target-lookback"])
def test_difference_of_a_one_row_window_is_an_empty_row(make):
    # The default lookback of 1: no difference in a window, the targets still relative to its value.
    X = np.arange(24, dtype=float).reshape(8, 3) ** 2
    t = make().fit(X)
    rows, y = t.transform(X)
    inner = getattr(t, "tmp_difference_flatten_", t)
    p, offset = inner.pred_win, cadrimo.get_max_lookback(t.lookback_win) - 1
    n_windows = 8 - p - offset
    last = X[offset:offset + n_windows, :2].reshape(-1, 1)
    future = np.stack([X[offset + 1 + s:offset + 1 + s + n_windows, :2].reshape(-1) for s in range(p)], axis=1)
    assert rows.shape == (2 * n_windows, 0 if t is inner else 3)
    np.testing.assert_array_equal(inner._x_last, last)
    np.testing.assert_array_equal(y, future - last)
    np.testing.assert_array_equal(t.inverse_transform(y), future)


@pytest.mark.parametrize("column", [
    np.array([5, 3, 8, 1, 9, 2, 7], dtype=np.uint8),
    np.array([100, -100, 120, -120, 90, -90, 50], dtype=np.int8),
    np.array([1, -1, 1, -1, 1, -1, 1], dtype=np.int64) * np.int64(2 ** 62),
    np.array([1, 0, 1, 1, 0, 0, 1], dtype=bool),
], ids=["uint8", "int8", "int64", "bool"])
@pytest.mark.parametrize("make", [
    lambda: DifferenceFlatten([0], [0], lookback_win=3),
    lambda: DifferenceNormalizedFlatten([0], [0], lookback_win=3),
    lambda: DifferenceFlattenX([0, 1], [0], lookback_win=3),
], ids=["difference", "difference-normalized", "difference-x"])
def test_differences_of_integer_and_flag_tables_do_not_wrap(make, column):
    X = column.reshape(-1, 1).repeat(2, axis=1)
    got = make().fit(X).transform(X)
    want = make().fit(X.astype(float)).transform(X.astype(float))
    for g, w in zip(got, want):
        assert g.dtype.kind == "f"
        np.testing.assert_array_equal(g, w)


def test_feature_augmented_layout():
    X = _table(20, 3, seed=5)
    t = DifferenceFlattenX([0, 1], [0], lookback_win=3, pred_win=1).fit(X)
    rows, y = t.transform(X)
    for w, i in enumerate(range(3, 20)):
        np.testing.assert_array_equal(rows[w], np.r_[np.diff(X[i - 3:i, 0]), X[i - 3:i, 1]])
        assert y[w, 0] == X[i, 0] - X[i - 1, 0]
    # Two targets: each window's feature block stands beside both target rows.
    t = LocalizedFlattenX([0, 1, 2], [2, 0], lookback_win=2, pred_win=2).fit(X)
    rows, y = t.transform(X)
    assert rows.shape == (2 * 17, 2 + 2) and y.shape == (34, 2)
    np.testing.assert_array_equal(rows[0], np.r_[X[0:2, 2], X[0:2, 1]])
    np.testing.assert_array_equal(rows[1], np.r_[X[0:2, 0], X[0:2, 1]])
    # With look-ahead columns the feature block holds the look-ahead values alone.
    t = DifferenceFlattenX([0, 1], [0], look_ahead_fcol_index=[2], lookback_win=3, pred_win=2).fit(X)
    rows, y = t.transform(X)
    assert rows.shape == (16, 2 + 2)
    np.testing.assert_array_equal(rows[0], np.r_[np.diff(X[0:3, 0]), X[3:5, 2]])


def test_look_ahead_with_longest_lookback_on_a_feature_column():
    # The longest entry (5) belongs to column 1, not a target: both inner transformers
    # must cut the windows that end at rows 5 .. n - p.
    X = _table(18, 3, seed=7)
    for cls in (DifferenceFlattenX, LocalizedFlattenX):
        t = cls([0, 1], [0], look_ahead_fcol_index=[2], lookback_win=[2, 5], pred_win=2).fit(X)
        rows, y = t.transform(X)
        ends = range(5, 18 - 2 + 1)
        assert rows.shape[0] == y.shape[0] == len(ends)
        for w, i in enumerate(ends):
            target_block = X[i - 2:i, 0]
            if cls is DifferenceFlattenX:
                target_block = np.diff(target_block)
            np.testing.assert_array_equal(rows[w], np.r_[target_block, X[i:i + 2, 2]])
        np.testing.assert_array_equal(t.inverse_transform(y), [X[i:i + 2, 0] for i in ends])


def test_pre_fit_splits_columns_and_lookbacks():
    X = _table(20, 4)
    t = DifferenceFlattenX([0, 1, 2], [1], lookback_win=[3, 5, 2]).fit(X)
    assert t.flatten_features_ == [0, 2] and t.diff_lookback_win_ == [5] and t.flatten_lookback_win_ == [3, 2]
    assert t.tmp_difference_flatten_.skip_observation == 0 and t.tmp_flatten_.skip_observation == 2
    t = NormalizedFlattenX([0, 1, 2], [0], lookback_win=[2, 6, 4]).fit(X)
    assert t.tmp_localized_flatten_.skip_observation == 4 and t.tmp_flatten_.skip_observation == 0
    assert isinstance(t.tmp_localized_flatten_, NormalizedFlatten)
    # The outer skip_observation does not move the windows.
    a = LocalizedFlattenX([0, 1], [0], lookback_win=3, skip_observation=2).fit(X).transform(X)
    b = LocalizedFlattenX([0, 1], [0], lookback_win=3).fit(X).transform(X)
    np.testing.assert_array_equal(a[0], b[0])


# (class, features, targets, look-ahead, lookback) ->
# (flatten_features_, diff_lookback_win_, flatten_lookback_win_, target offset, Flatten offset)
PRE_FIT_CASES = {
    "integer-lookback": ((DifferenceFlattenX, [0, 1, 2], [0], [], 4), ([1, 2], 4, 4, 0, 0)),
    "per-feature-lookback": ((DifferenceFlattenX, [0, 1, 2], [1], [], [3, 5, 2]), ([0, 2], [5], [3, 2], 0, 2)),
    "look-ahead-drops-features": ((LocalizedFlattenX, [0, 1, 2], [1], [3], [3, 5, 2]), ([], [5], 5, 0, 0)),
    "lag-list-target": ((DifferenceFlattenX, [0, 1], [0], [], [[1, 7], 3]), ([1], [[1, 7]], [3], 0, 5)),
    "normalized": ((NormalizedFlattenX, [0, 1, 2], [0], [], [2, 6, 4]), ([1, 2], [2], [6, 4], 4, 0)),
    "look-ahead-longest-on-feature": ((DifferenceFlattenX, [0, 1], [0], [2], [2, 5]), ([], [2], 2, 3, 3)),
    "look-ahead-targets-only": ((LocalizedFlattenX, [0, 1], [1, 0], [2], 3), ([], 3, 3, 0, 0)),
}


@pytest.mark.parametrize("case", PRE_FIT_CASES.values(), ids=PRE_FIT_CASES.keys())
def test_pre_fit_cuts_the_same_windows_in_both_inner_transformers(case):
    (cls, feat, targ, look, lookback), (features, diff_lb, flat_lb, target_skip, flatten_skip) = case
    kwargs = {"look_ahead_fcol_index": look} if look else {}
    X = _table(24, 4, seed=2)
    t = cls(feat, targ, lookback_win=lookback, pred_win=2, **kwargs).fit(X)
    inner = t.tmp_difference_flatten_ if cls is DifferenceFlattenX else t.tmp_localized_flatten_
    assert (t.flatten_features_, t.diff_lookback_win_, t.flatten_lookback_win_) == (features, diff_lb, flat_lb)
    # the same split read under the plain names
    assert (t.flatten_features, t.diff_lookback_win, t.flatten_lookback_win) == (features, diff_lb, flat_lb)
    assert (inner.skip_observation, t.tmp_flatten_.skip_observation) == (target_skip, flatten_skip)
    assert inner.feature_col_index == inner.target_col_index == targ
    # Both inner transformers start at the longest lookback: one feature row per window.
    n_windows = 24 - 2 - _longest(lookback) + 1
    assert len(inner.transform(X)[0]) == n_windows * len(targ)
    assert len(t.tmp_flatten_.transform(X)[0]) == n_windows
    assert len(t.transform(X)[0]) == n_windows * len(targ)


def test_a_second_fit_replaces_the_split():
    X = _table(20, 4)
    t = DifferenceFlattenX([0, 1, 2], [0], lookback_win=[2, 3, 4]).fit(X)
    first_target, first_flatten = t.tmp_difference_flatten_, t.tmp_flatten_
    t.set_params(feature_col_index=[0, 2], lookback_win=[3, 2]).fit(X)
    assert (t.flatten_features_, t.diff_lookback_win_, t.flatten_lookback_win_) == ([2], [3], [2])
    assert t.tmp_difference_flatten_ is not first_target and t.tmp_flatten_ is not first_flatten
    assert t.tmp_flatten_.feature_col_index == [2] and t.tmp_flatten_.skip_observation == 1


def test_restored_old_instances_and_adjusted_indices():
    X = _table(12, 5)
    t = Flatten([0, 1], [2], look_ahead_fcol_index=[3], lookback_win=3, skip_observation=2).fit(X)
    restored = pickle.loads(pickle.dumps(t))
    np.testing.assert_array_equal(restored.transform(X)[0], t.transform(X)[0])
    state = dict(t.__dict__)
    del state["skip_observation"], state["look_ahead_fcol_index"]
    old = Flatten.__new__(Flatten)
    old.__setstate__(state)
    np.testing.assert_array_equal(old.transform(X)[0], Flatten([0, 1], [2], lookback_win=3).fit(X).transform(X)[0])

    # An instance without skip_observation cuts with the older cutter: integer window, no look-ahead.
    bare = Flatten([0, 1], [2], lookback_win=3, pred_win=2).fit(X)
    del bare.__dict__["skip_observation"]
    rows, targets = bare.transform(X)
    want_rows, want_targets = oracle_flatten(X, [0, 1], [2], [], 3, 2, 0)
    np.testing.assert_array_equal(rows, want_rows)
    np.testing.assert_array_equal(targets, want_targets)
    windows, outputs = TimeTensorTransformer.transform(bare, X)
    assert windows.shape == (8, 3, 2) and outputs.shape == (8, 2, 1)

    t = TimeTensorTransformer([0, 1], [2], lookback_win=2).fit(X)
    t._adjust_indices(target_columns=[4], feature_columns=[0, 4])
    windows, targets, _ = t.transform(X)
    np.testing.assert_array_equal(windows[0], X[0:2][:, [0, 4]])
    np.testing.assert_array_equal(targets[0], X[2, [4]])


def test_transform_keeps_the_fit_transform_pair():
    X = _table(10, 2)
    rows, targets = Flatten([0, 1], [1], lookback_win=2).fit_transform(X)
    assert rows.shape == (8, 4) and targets.shape == (8, 1)
    assert issubclass(DifferenceFlatten, cadrimo.TargetTransformer)
    assert not issubclass(Flatten, cadrimo.TargetTransformer)


SUBSYSTEM_CLASSES = {
    "TimeTensorTransformer": ("DataTransformer",),
    "Flatten": ("TimeTensorTransformer",),
    "NormalizedFlatten": ("TimeTensorTransformer", "TargetTransformer"),
    "DifferenceFlatten": ("TimeTensorTransformer", "TargetTransformer"),
    "DifferenceFlattenX": ("TimeTensorTransformer", "TargetTransformer"),
    "DifferenceNormalizedFlatten": ("DifferenceFlatten",),
    "LocalizedFlatten": ("TimeTensorTransformer", "TargetTransformer"),
    "LocalizedFlattenX": ("TimeTensorTransformer", "TargetTransformer"),
    "NormalizedFlattenX": ("TimeTensorTransformer", "TargetTransformer"),
}


def test_module_offers_the_classes_tables_and_bound_names():
    for name, bases in SUBSYSTEM_CLASSES.items():
        cls = getattr(cadrimo, name)
        assert tuple(b.__name__ for b in cls.__bases__) == bases
        assert (cls.__module__, cls.__qualname__) == ("varnex_ts_libs.vesk.transformers.preprocessing.cadrimo", name)
    for name in ("PD_FUNC_LIST_SS", "FUNC_LIST_ASS", "FUNC_LIST_WT", "FUNC_LIST_FFT", "FUNC_LIST_HOF",
                 "PD_FUNC_LIST_HOF", "FUNC_LIST_UNION", "PD_FUNC_LIST_UNION"):
        assert isinstance(getattr(cadrimo, name), list)
    for name in ("DataTransformer", "TargetTransformer", "mapper", "check_array", "check_is_fitted", "np", "pd",
                 "cpu_count", "Parallel", "delayed", "check_random_state", "Messages", "get_max_lookback", "List"):
        assert hasattr(cadrimo, name), name
    # Each class that takes look-ahead columns has its own empty default list.
    defaults = [cls.__init__.__defaults__[0] for cls in (TimeTensorTransformer, Flatten, DifferenceFlattenX,
                                                         LocalizedFlattenX)]
    assert all(d == [] for d in defaults) and len({id(d) for d in defaults}) == 4
