"""Forecast accuracy metrics and train/test splits of BristelUtils."""

import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import (
    mean_absolute_error,
    mean_absolute_percentage_error,
    mean_squared_error,
    r2_score,
)
from sklearn.model_selection import TimeSeriesSplit

from varnex_ts_libs.bristel import hembrisk
from varnex_ts_libs.bristel.hembrisk import BristelUtils

LOGGER = "varnex_ts_libs.bristel.hembrisk"


def test_module_is_compiled_and_logger_level():
    assert not hembrisk.__file__.endswith(".py")
    assert logging.getLogger(LOGGER).level == logging.WARNING


# --- metrics ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "method, y_true, y_pred, expected",
    [
        ("adjusted_smape", [1, 2, 3], [1, 2, 3], 0.0),
        ("adjusted_smape", [0, 0], [0, 0], 0.0),
        ("adjusted_smape", [1], [3], 100.0),
        ("adjusted_smape", [1, np.nan], [2, 5], 200 / 3),
        ("adjusted_smape", [1, 2, 3], [1, np.inf, 3], 0.0),  # an infinite pair scores NaN and is left out
        ("smape", [1], [3], 100.0),
        ("smape", [[1], [2]], [1, 3], 20.0),
        ("mean_absolute_percentage_error", [100, 200], [90, 220], 10.0),
        ("mean_absolute_percentage_error", [[100], [200]], [90, 220], 10.0),
        ("mean_absolute_percentage_error", [0, 1], [1, 1], np.inf),
    ],
)
@pytest.mark.parametrize("numpy_errors", ["default", "raise"])
def test_metric_values(method, y_true, y_pred, expected, numpy_errors):
    # Under the caller's np.seterr(all="raise") the deliberate divisions raised: MAPE of a zero
    # truth gave None instead of infinity, the adjusted sMAPE of an infinite pair raised.
    old = np.seterr(all="raise") if numpy_errors == "raise" else np.geterr()
    try:
        assert getattr(BristelUtils, method)(y_true, y_pred) == pytest.approx(expected)
    finally:
        np.seterr(**old)


@pytest.mark.parametrize("method", ["smape", "adjusted_smape", "mean_absolute_percentage_error", "compute_metrics"])
@pytest.mark.parametrize("y_true, y_pred", [
    ([5e-324, 0.0, 0.0], [0.0, 0.0, 0.0]),  # a mean below the smallest normal float
    ([1e-320, 2e-320], [3e-320, 0.0]),  # squared differences below the smallest float
    ([1e200, 1e200], [1e-200, 0.0]),  # squared differences above the largest float
    ([1e308, -1e308], [-1e308, 1e308]),  # differences above the largest float
])
def test_metrics_of_extreme_values_ignore_the_caller_s_numpy_error_settings(method, y_true, y_pred):
    # Under np.seterr(all="raise") the adjusted sMAPE of a subnormal mean raised FloatingPointError,
    # and the scikit-learn metrics of compute_metrics failed: (None, None, None, None).
    metric = getattr(BristelUtils, method)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = metric(y_true, y_pred)
    old = np.seterr(all="raise")
    try:
        got = metric(y_true, y_pred)
    finally:
        np.seterr(**old)
    assert None not in np.atleast_1d(expected)
    np.testing.assert_array_equal(np.array(got, dtype=float), np.array(expected, dtype=float))


@pytest.mark.parametrize("method", ["smape", "adjusted_smape", "mean_absolute_percentage_error", "compute_metrics"])
@pytest.mark.parametrize(
    "y_true, y_pred",
    [
        (np.array([1, 2], dtype=np.uint8), np.array([2, 1], dtype=np.uint8)),
        (np.array([-2 ** 62, 2 ** 62]), np.array([2 ** 62, 2 ** 62])),
        (np.array([-2 ** 63, 3]), np.array([2 ** 63 - 1, 1])),
        (np.array([True, False, True, True]), np.array([True, True, True, False])),
    ],
)
def test_integer_and_boolean_values_score_as_their_float_values(method, y_true, y_pred):
    """Mended: sums and differences wrapped around in the integer type (a 100 % sMAPE for equal
    values, a negative one) or were refused for booleans."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        got = getattr(BristelUtils, method)(y_true, y_pred)
        expected = getattr(BristelUtils, method)(y_true.astype(np.float64), y_pred.astype(np.float64))
    assert got == pytest.approx(expected)


@pytest.mark.parametrize("method", ["smape", "adjusted_smape"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("y_true, y_pred", [([1.7, 2.0, -1.5], [1.0, 2.0, 1.5]), ([1.7, 0.5], [1.0, 1e-300])])
def test_smape_of_values_near_the_largest_float(method, dtype, y_true, y_pred):
    """Mended: the sums and doubled differences overflowed to infinity, so a 52 % error between two
    values near the largest float scored 0 (and opposite values were left out of the mean)."""
    big = np.finfo(dtype).max / 2.5
    y_true, y_pred = np.asarray(y_true, dtype=dtype), np.asarray(y_pred, dtype=dtype)
    expected = getattr(BristelUtils, method)(y_true, y_pred)
    assert getattr(BristelUtils, method)(y_true * big, y_pred * big) == pytest.approx(expected, rel=1e-5)


_STAMPED = np.array([["2020-01", 10.0, 3], ["2020-02", 12.5, 4], ["2020-03", np.nan, 5]], dtype=object)


@pytest.mark.parametrize("method", ["smape", "adjusted_smape", "mean_absolute_percentage_error", "compute_metrics"])
@pytest.mark.parametrize(
    "y_true, y_pred",
    [
        (np.array([1.5, 2, 4], dtype=object), np.array([1, 2.5, np.float32(3)], dtype=object)),
        (_STAMPED[:, 1], _STAMPED[:, 2]),  # the number columns of a table with a text time stamp column
        (pd.Series([3, 1.5, 7], dtype=object), [2.0, 2.0, 2.0]),
    ],
)
def test_numbers_held_as_objects_score_as_their_float_values(method, y_true, y_pred):
    """Mended: compute_metrics refused numbers of object dtype (its NaN test takes no objects), so
    the number columns of a table that also holds text could not be scored."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        got = getattr(BristelUtils, method)(y_true, y_pred)
        expected = getattr(BristelUtils, method)(np.asarray(y_true, dtype=np.float64),
                                                 np.asarray(y_pred, dtype=np.float64))
    assert got == pytest.approx(expected, nan_ok=True)


@pytest.mark.parametrize(
    "method, y_true, y_pred",
    [
        ("smape", [0], [0]),
        ("adjusted_smape", [], []),
        ("adjusted_smape", [np.nan, 1], [1, np.nan]),
        ("mean_absolute_percentage_error", [0], [0]),
    ],
)
def test_metric_nan_results(method, y_true, y_pred):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        assert np.isnan(getattr(BristelUtils, method)(y_true, y_pred))


def test_mape_matches_scikit_learn_on_random_input():
    rng = np.random.default_rng(3)
    y_true = rng.uniform(1, 10, size=(50, 1))
    y_pred = y_true.ravel() + rng.normal(size=50)
    assert BristelUtils.mean_absolute_percentage_error(y_true, y_pred) == pytest.approx(
        100 * mean_absolute_percentage_error(y_true.ravel(), y_pred)
    )


@pytest.mark.parametrize(
    "method", ["smape", "mean_absolute_percentage_error"],
)
@pytest.mark.parametrize("y_true, y_pred", [([1, 2], [1, 2, 3]), ([[1, 2], [3, 4]], [1, 2, 3])])
def test_percentage_errors_refuse_different_lengths(method, y_true, y_pred):
    assert getattr(BristelUtils, method)(y_true, y_pred) is None


@pytest.mark.parametrize(
    "method, y_true, y_pred, expected",
    [
        ("smape", [2], [1, 3], 160 / 3),
        ("smape", [1, 3], np.array([[2]]), 160 / 3),
        ("mean_absolute_percentage_error", 2, [1, 3], 50.0),
        ("mean_absolute_percentage_error", [100, 200], [110], 27.5),
    ],
)
def test_percentage_errors_score_a_single_value_against_every_value(method, y_true, y_pred, expected):
    """Mended: an input of one value was refused (None) instead of being compared with every value
    of the other input."""
    assert getattr(BristelUtils, method)(y_true, y_pred) == pytest.approx(expected)


def test_adjusted_smape_length_mismatch_logs_two_errors(caplog):
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert BristelUtils.adjusted_smape([1, 2], [1]) is None
    assert [r.getMessage() for r in caplog.records] == [
        "adjusted_smape computation error",
        "Size of Ground Truth and Predicted Values do not match!, returning None.",
    ]


def test_compute_metrics_matches_scikit_learn():
    rng = np.random.default_rng(0)
    y_true = rng.normal(size=(40, 2))
    y_pred = y_true + rng.normal(scale=0.3, size=(40, 2))
    y_true[3, 1] = np.nan
    y_pred[7, 0] = np.nan
    mae, mse, r2, smape = BristelUtils.compute_metrics(y_true, y_pred)
    t, p = y_true.ravel(), y_pred.ravel()
    keep = ~np.isnan(t) & ~np.isnan(p)
    assert mae == pytest.approx(mean_absolute_error(t[keep], p[keep]))
    assert mse == pytest.approx(mean_squared_error(t[keep], p[keep]))
    assert r2 == pytest.approx(r2_score(t[keep], p[keep]))
    assert smape == pytest.approx(100 * np.mean(2 * np.abs(t - p)[keep] / (np.abs(t) + np.abs(p))[keep]))


@pytest.mark.parametrize(
    "y_true, y_pred, expected",
    [
        ([[1, 2], [3, 4]], [1, 2, 3, 4], (0.0, 0.0, 1.0, 0.0)),
        ([5, 5, 5], [5, 5, 5], (0.0, 0.0, 1.0, 0.0)),
        ([1, np.nan, 3], [1, 2, np.nan], (0.0, 0.0, 1.0, 0.0)),
    ],
)
def test_compute_metrics_perfect_fits(y_true, y_pred, expected):
    assert BristelUtils.compute_metrics(y_true, y_pred) == pytest.approx(expected)


@pytest.mark.parametrize(
    "y_true, y_pred, warning",
    [
        (None, [1], "== Error in computing metrics, y_pred or y_true is None"),
        ([1, 2, 3], [1, 2], "== Error in computing metrics, y_pred and y_true are not in the same dimension"),
    ],
)
def test_compute_metrics_rejects_inputs(caplog, y_true, y_pred, warning):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert BristelUtils.compute_metrics(y_true, y_pred, verbose=True) == (None,) * 4
    assert [r.getMessage() for r in caplog.records] == [warning]


def test_compute_metrics_with_no_pair_left_prints_error(capsys):
    assert BristelUtils.compute_metrics([np.nan], [1], verbose=True) == (None,) * 4
    assert capsys.readouterr().out.startswith("== Error in computing metrics:  ")


@pytest.mark.parametrize("y_true", [["a", "b"], [1, None], np.array(["1.5", 2.0], dtype=object)])
def test_compute_metrics_text_values_raise(y_true):
    with pytest.raises(TypeError):
        BristelUtils.compute_metrics(y_true, [1, 2])


def test_compute_metrics_report(capsys):
    BristelUtils.compute_metrics([1.0, 3.0], [2.5, 1.5], verbose=True)
    lines = capsys.readouterr().out.split("\n")
    assert lines[:3] == ["", "=== Evaluation metrics:", " MAE                  :       1.50"]
    assert [line[:5] for line in lines[3:6]] == [" MSE ", " R2  ", " SMAP"]
    assert all(len(line) == 34 for line in lines[2:6])


# --- splits ------------------------------------------------------------------------------------

def test_ts_train_test_split_positions_and_timestamps():
    X = np.column_stack([np.arange(100, 110), np.arange(10) * 2.0, np.arange(10) * 3.0])
    X_train, X_test, y_train, y_test = BristelUtils.ts_train_test_split(X, "ignored", random_state=5)
    np.testing.assert_array_equal(X_train, X[:8])
    assert X_test == [[8], [9]]
    np.testing.assert_array_equal(y_test, X[8:])
    X_train, X_test, y_train, y_test = BristelUtils.ts_train_test_split(X, None, ts_icol_loc=[0])
    assert X_test == [[108], [109]]
    np.testing.assert_array_equal(y_test, X[8:, 1:])
    np.testing.assert_array_equal(X_train, X[:8])


def _float_labels(data):
    return pd.DataFrame(data, index=100.0 + 0.5 * np.arange(len(data)))


def _descending_labels(data):
    return pd.DataFrame(data, index=np.arange(len(data))[::-1])


@pytest.mark.parametrize("container", [np.asarray, pd.DataFrame, _float_labels, _descending_labels])
def test_ts_train_test_splits_follow_time_series_split(container):
    """Mended (an index of floats): the folds sliced data frames with their own slicing, which goes
    by label for such an index, so every training part and test target came back empty."""
    data = np.arange(24.0).reshape(12, 2)
    X = container(data)
    y = container(data * 10)
    X_train, X_test, y_train, y_test = BristelUtils.ts_train_test_splits(X, y, n_splits=3)
    folds = list(TimeSeriesSplit(n_splits=3).split(data))
    assert len(X_train) == 3
    for (train, test), xtr, xte, ytr, yte in zip(folds, X_train, X_test, y_train, y_test):
        np.testing.assert_array_equal(np.asarray(xtr), data[train])
        np.testing.assert_array_equal(np.asarray(ytr), data[train] * 10)
        np.testing.assert_array_equal(np.asarray(yte), data[test] * 10)
        assert xte == [[p] for p in test]


def test_ts_train_test_splits_with_timestamps_and_debug(capsys, monkeypatch):
    X = np.column_stack([np.arange(50, 56), np.arange(6.0)])
    monkeypatch.setattr(BristelUtils, "debug", True)
    X_train, X_test, y_train, y_test = BristelUtils.ts_train_test_splits(X, ts_icol_loc=[0])
    assert X_test == [[[52], [53]], [[54], [55]]]
    assert y_test == [[[2.0], [3.0]], [[4.0], [5.0]]]
    assert capsys.readouterr().out.splitlines() == ["TRAIN: [0 1] TEST: [2 3]", "TRAIN: [0 1 2 3] TEST: [4 5]"]


def test_ts_train_test_splits_needs_two_folds():
    with pytest.raises(ValueError):
        BristelUtils.ts_train_test_splits(np.arange(6).reshape(6, 1), n_splits=1)


class _FakeSelector:
    def __init__(self, seasons):
        self.seasons = seasons
        self.calls = []

    def get_multi_season_length(self, num_seasons, X):
        self.calls.append((num_seasons, X))
        if isinstance(self.seasons, BaseException):
            raise self.seasons
        return self.seasons


class _FakeContext:
    def __init__(self, seasons):
        self.selector = _FakeSelector(seasons)
        self.deltas = []
        context = self

        class _Forecasters:
            @staticmethod
            def season_selector(delta):
                context.deltas.append(delta)
                return context.selector

        self.forecasters = _Forecasters


def test_season_periodicity_sorts_and_takes_the_longest():
    ctx = _FakeContext([168, 24])
    assert BristelUtils.get_regular_season_periodicity([1.0] * 10, wf_context=ctx) == (168, [24, 168])
    assert ctx.deltas == [0.0] and ctx.selector.calls[0][0] == 2


@pytest.mark.parametrize("seasons, expected_list", [([], []), (RuntimeError("engine"), None)])
def test_season_periodicity_failures_give_minus_one(caplog, seasons, expected_list):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert BristelUtils.get_regular_season_periodicity([1.0], wf_context=_FakeContext(seasons)) == (-1, expected_list)
    assert "Cannot find seasons" in caplog.text


def test_season_periodicity_lets_interrupts_through():
    with pytest.raises(KeyboardInterrupt):
        BristelUtils.get_regular_season_periodicity([1.0], wf_context=_FakeContext(KeyboardInterrupt()))


def test_season_periodicity_through_the_engine():
    t = np.arange(240)
    y = list(10 + 3 * np.sin(2 * np.pi * t / 24))
    per, seasons = BristelUtils.get_regular_season_periodicity(y)
    assert per == 24 and seasons[-1] == 24


@pytest.mark.parametrize("n, upper, lower, seasons, expected", [
    (1000, 300, 10, [], (250, 125, 1000, -1)),
    (20, 300, 10, [], (10, 5, 20, -1)),
    (5000, 300, 10, [], (300, 150, 1000, -1)),
    (100, 200, 8, [], (25, 12, 100, -1)),
    (30, 200, 8, [], (8, 4, 30, -1)),
    (1000, 5, 10, [], (5, 2, 1000, -1)),
    (100, 300, 10, [24], (48, 24, 100, 24)),
    (100, 300, 10, [3], (10, 5, 100, 3)),
    (1000, 300, 10, [500], (1000, 500, 1000, 500)),
    (5, 300, 10, [], (10, 5, 8, -1)),
])
def test_init_samples(n, upper, lower, seasons, expected):
    got = BristelUtils.get_init_samples([1.0] * n, wf_context=_FakeContext(list(seasons)), upper_limit=upper,
                                        lower_limit=lower)
    assert got == expected


@pytest.mark.parametrize("n, seasons, expected", [
    (800, None, 800), (1500, None, 1000), (1500, [12], 1500), (3000, [12], 2200), (5000, [24, 168], 1000),
    (5000, [2000, 3000], 1587), (100000, [24], 2200), (100000, [20000, 40000], 2200),
    (10000000, [1000000], 300000),
    # An empty list is no seasons (it used to fail above 2200 values).
    (800, [], 800), (5000, [], 1000),
])
def test_bats_init_samples(n, seasons, expected):
    assert BristelUtils.get_bats_init_samples(n, seasons) == expected


def test_bats_init_samples_sorts_the_callers_list():
    seasons = [168, 24]
    BristelUtils.get_bats_init_samples(5000, seasons)
    assert seasons == [24, 168]


@pytest.mark.parametrize("data_len, expected", [
    (1000, [1000, 750, 500, 250, -1]),
    (7, [7, 6, 4, 2, -1]),
    (300000, [300000, 225000, 150000, 75000, -1]),
    # Beyond the cap the attempts shrink by quarters of the capped length, never to zero.
    (600000, [300000, 225000, 150000, 75000, -1]),
])
def test_arima_init_size(data_len, expected):
    assert [BristelUtils.get_arima_init_size(i, data_len) for i in range(5)] == expected
