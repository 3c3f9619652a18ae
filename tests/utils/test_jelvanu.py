"""Accuracy report of holdout forecasts, its averaging kernel, and estimator display names."""

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import mean_absolute_error, mean_squared_error, r2_score
from sklearn.pipeline import Pipeline

from varnex_ts_libs._kernels import average_overlapping_forecasts
from varnex_ts_libs.utils import jelvanu
from varnex_ts_libs.utils.jelvanu import Jelvanu, compute_prediction_accuracy, prepare_ground_truth
from varnex_ts_libs.utils.messages.messages import Messages


def padded_table_means(forecasts, ph):
    """The averaging as a padded table of one row per origin, averaged column by column."""
    rows = []
    for r, row in enumerate(np.asarray(forecasts).reshape(-1, ph)):
        rows.append([np.nan] * r + list(row))
    return pd.DataFrame(rows).mean(axis=0, skipna=True).to_numpy().reshape(-1, 1)


# --- averaging kernel ---------------------------------------------------------------------------

@pytest.mark.parametrize("origins, ph", [(1, 1), (1, 6), (9, 1), (30, 7), (200, 24)])
def test_kernel_matches_padded_table(origins, ph):
    rng = np.random.default_rng(origins * 100 + ph)
    forecasts = rng.normal(scale=50, size=origins * ph)
    forecasts[rng.random(forecasts.size) < 0.1] = np.nan
    forecasts[:ph] = np.nan  # the first origin gives nothing
    got = average_overlapping_forecasts(forecasts.reshape(-1, ph))
    np.testing.assert_allclose(got.reshape(-1, 1), padded_table_means(forecasts, ph), rtol=1e-12, equal_nan=True)
    assert got.dtype == np.float64


@pytest.mark.parametrize(
    "bad, error",
    [(np.ones(4), ValueError), (np.ones((2, 0)), ValueError), (np.ones((2, 2, 2)), ValueError), ([["a"]], TypeError), (None, ValueError)],
)
def test_kernel_refuses_bad_tables(bad, error):
    with pytest.raises(error):
        average_overlapping_forecasts(bad)


def test_kernel_empty_and_infinite():
    assert average_overlapping_forecasts(np.ones((0, 5))).shape == (0,)
    out = average_overlapping_forecasts(np.array([[1.0, np.inf], [-np.inf, 2.0]]))
    np.testing.assert_array_equal(out, [1.0, np.nan, 2.0])


# --- ground-truth windows -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "a, stepsize, ph, expected",
    [
        (np.arange(1, 6).reshape(5, 1), 1, 2, [[1, 2], [2, 3], [3, 4], [4, 5]]),
        (np.arange(1, 6).reshape(5, 1), 2, 2, [[1, 2], [3, 4]]),
        (np.arange(1, 5), 1, 2, [1, 2, 3, 2, 3, 4]),
        (np.arange(1, 5).reshape(4, 1), 1, 4, [[1, 2, 3, 4]]),
        (np.arange(1, 5).reshape(4, 1), 1, 1, [[1], [2], [3], [4]]),
    ],
)
def test_prepare_ground_truth(a, stepsize, ph, expected):
    np.testing.assert_array_equal(prepare_ground_truth(a, stepsize=stepsize, prediction_horizon=ph), expected)


@pytest.mark.parametrize("stepsize, ph, error, text", [
    (1, 2 ** 62, ValueError, "a prediction_horizon of 4611686018427387904 leaves no window in 5 rows"),
    (1, 6, ValueError, "a prediction_horizon of 6 leaves no window in 5 rows"),
    (1, 0, ValueError, "prediction_horizon must be at least 1, got 0"),
    (-1, 2, ValueError, "stepsize must be at least 1, got -1"),
    (0, 2, ValueError, "stepsize must be at least 1, got 0"),
    (1.5, 2, TypeError, "stepsize must be an integer, not float"),
    (1, 2.0, TypeError, "prediction_horizon must be an integer, not float"),
], ids=["huge-horizon", "horizon-beyond-rows", "zero-horizon", "negative-step", "zero-step", "float-step",
        "float-horizon"])
def test_prepare_ground_truth_refuses_windows_no_row_can_hold(stepsize, ph, error, text):
    """Refused before any work: a horizon of 2**62 would otherwise slice for ever."""
    with pytest.raises(error) as info:
        prepare_ground_truth(np.arange(5.0), stepsize, ph)
    assert str(info.value) == text


# --- accuracy report ----------------------------------------------------------------------------

TRUTH = np.array([[1.0], [2.0], [4.0], [5.0]])
FORECASTS = np.arange(1, 7.0).reshape(-1, 1)


def test_average_mode_one_target(capsys):
    mae, mse, r2, smape, y_avg, mts = compute_prediction_accuracy(TRUTH, FORECASTS, 2, verbose=True)
    np.testing.assert_array_equal(y_avg, [[1.0], [2.5], [4.5], [6.0]])
    avg = y_avg.ravel()
    assert mae == pytest.approx(mean_absolute_error(TRUTH.ravel(), avg))
    assert mse == pytest.approx(mean_squared_error(TRUTH.ravel(), avg))
    assert r2 == pytest.approx(r2_score(TRUTH.ravel(), avg))
    assert smape == pytest.approx(100 * np.mean(2 * np.abs(TRUTH.ravel() - avg) / (TRUTH.ravel() + avg)))
    assert mts == {}
    assert capsys.readouterr().out.split("\n") == [
        "", "== y.shape, y_pred.shape:  (4, 1) (6, 1)",
        "", "== ppy:  average",
        "", "== y1D.shape, y_pred1D.shape:  (4, 1) (6, 1)",
        "0 [1.0, 2.0]", "1 [nan, 3.0, 4.0]", "2 [nan, nan, 5.0, 6.0]", "",
    ]


def test_original_mode_scores_every_forecast():
    mae, mse, r2, smape, y_avg, mts = compute_prediction_accuracy(TRUTH, FORECASTS, 2, ppy="original")
    expanded = np.array([1, 2, 2, 4, 4, 5.0])
    assert mae == pytest.approx(mean_absolute_error(expanded, FORECASTS.ravel()))
    assert r2 == pytest.approx(r2_score(expanded, FORECASTS.ravel()))
    np.testing.assert_array_equal(y_avg, FORECASTS)


def test_two_targets_array_form_against_sklearn():
    rng = np.random.default_rng(1)
    n, ph = 30, 4
    y = rng.normal(size=(n, 2)).cumsum(axis=0)
    origins = n - ph + 1
    windows = np.stack([prepare_ground_truth(y[:, [i]], 1, ph) for i in range(2)], axis=2)  # origins x ph x 2
    y_pred = (windows + rng.normal(scale=0.5, size=windows.shape)).reshape(origins * ph, 2)
    mae, mse, r2, smape, y_avg, mts = compute_prediction_accuracy(y, y_pred, ph)
    assert y_avg.shape == (n, 2)
    for i in range(2):
        want = padded_table_means(y_pred[:, i], ph).ravel()
        np.testing.assert_allclose(y_avg[:, i], want, rtol=1e-12)
        assert mae[i] == pytest.approx(mean_absolute_error(y[:, i], want))
        assert mse[i] == pytest.approx(mean_squared_error(y[:, i], want))
        assert r2[i] == pytest.approx(r2_score(y[:, i], want))
    assert list(mts) == ["maes", "mses", "r2s", "smapes", "y_truth", "y_pred", "prediction_horizon", "stepsize"]
    assert mts["maes"] is mae and mts["y_truth"] is y and mts["y_pred"] is y_avg
    assert mts["prediction_horizon"] == ph and mts["stepsize"] == 1


def test_list_form_with_own_effective_horizons():
    y = [np.array([1.0, 2.0, 3.0]), np.arange(1, 7.0)]
    # first target: 3 truth values, so one origin of horizon 3; second: two origins of horizon 5
    y_pred = [np.array([1.0, 2.0, 3.5]), np.r_[np.arange(1, 6.0), np.arange(3, 8.0)]]
    mae, mse, r2, smape, y_avg, mts = compute_prediction_accuracy(y, y_pred, 5)
    assert mae[0] == pytest.approx(0.5 / 3)
    np.testing.assert_array_equal(y_avg[0].ravel(), [1.0, 2.0, 3.5])
    np.testing.assert_array_equal(y_avg[1].ravel(), [1.0, 2.5, 3.5, 4.5, 5.5, 7.0])
    assert mae[1] == pytest.approx(mean_absolute_error(y[1], y_avg[1].ravel()))
    assert len(y_avg) == 2 and mts["prediction_horizon"] == 5


def test_incomplete_forecasts_give_none_values():
    mae, mse, r2, smape, y_avg, mts = compute_prediction_accuracy(TRUTH, np.arange(1, 5.0).reshape(-1, 1), 2)
    assert (mae, mse, r2, smape) == (None, None, None, None)
    assert y_avg.shape == (3, 1)


def test_forecasts_not_a_multiple_of_the_horizon():
    with pytest.raises(ValueError):
        compute_prediction_accuracy(TRUTH, np.arange(5.0).reshape(-1, 1), 2)


@pytest.mark.parametrize("ppy", ["Average", None])
def test_unknown_mode(capsys, ppy):
    with pytest.raises(Exception) as info:
        compute_prediction_accuracy(TRUTH, FORECASTS, 2, ppy=ppy, verbose=True)
    assert info.value.args == (Messages.get_message(message_id="VARNEXTS0072E"),)
    assert "== ppy: " in capsys.readouterr().out


@pytest.mark.parametrize("y, y_pred", [([], []), (np.empty((5, 0)), np.empty((5, 0)))])
def test_no_targets_is_a_clear_error(y, y_pred):
    with pytest.raises(Exception) as info:
        compute_prediction_accuracy(y, y_pred, 2)
    assert type(info.value) is Exception
    assert info.value.args == (Messages.get_message(message_id="VARNEXTSLIBS0028E"),)


# --- display names ------------------------------------------------------------------------------

class Est:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def windowed_pipeline(est, exogenous):
    regressor = Pipeline([("est", est)])
    return Pipeline([("windowedttr", Est(regressor=regressor, is_exogenous_pipeline_=exogenous))])


@pytest.mark.parametrize(
    "name, exogenous, expected",
    [
        ("RandomForestRegressor", True, ("ExogenousRandomForestRegressor", "RandomForest")),
        ("RandomForestRegressor", False, ("RandomForestRegressor", "RandomForest")),
        ("LinearSVR", False, ("SVM", "SVM")),
        ("SVMachine", True, ("ExogenousSVM", "SVM")),
        ("SVR+RandomForest", False, ("RandomForestRegressor", "RandomForest")),
        ("Ridge", True, ("", "")),
        ("", False, ("", "")),
    ],
)
def test_names_from_varnex_estimator(name, exogenous, expected):
    assert Jelvanu.get_names_from_varnex_estimator(Est(short_name=name, is_exogenous_pipeline_=exogenous)) == expected
    wrapped = Est(regressor=Est(_name=name))
    assert Jelvanu.get_names_from_varnex_estimator(windowed_pipeline(wrapped, exogenous)) == expected
    assert Jelvanu.get_names_from_varnex_estimator(windowed_pipeline(Est(_name=name), exogenous)) == expected


def test_names_from_varnex_estimator_missing_steps():
    with pytest.raises(KeyError):
        Jelvanu.get_names_from_varnex_estimator(Pipeline([("est", RandomForestRegressor())]))


def _vesk(class_name, exogenous):
    return type(class_name, (), {"is_exogenous_pipeline_": exogenous})()


@pytest.mark.parametrize(
    "class_name, exogenous, expected",
    [
        ("DifferenceFlattenAutoEnsembler", False, "DifferenceFlattenEnsembler"),
        ("LocalizedFlattenAutoEnsembler", True, "ExogenousLocalizedFlattenEnsembler"),
        ("FlattenAutoEnsembler", False, "FlattenEnsembler"),
        ("Dosparel", True, "ExogenousDosparel"),
        ("VESKTimeSeriesEstimator", True, ""),
    ],
)
def test_names_from_vesk_estimator(class_name, exogenous, expected):
    assert Jelvanu.get_names_from_vesk_estimator(_vesk(class_name, exogenous)) == expected


def test_names_from_vesk_estimator_needs_the_flag():
    with pytest.raises(AttributeError):
        Jelvanu.get_names_from_vesk_estimator(Est())


@pytest.mark.parametrize(
    "algorithm, algorithm_type, expected",
    [
        ("hw", "additive", "HoltWinterAdditive"),
        ("hw", "multiplicative", "HoltWinterMultiplicative"),
        ("hw", "other", ""),
        ("arima", "additive", "ARIMA"),
        ("bats", None, "Bats"),
        ("arimax_dmlr", None, "ARIMAX_DMLR"),
        ("arimax", None, "ARIMAX"),
        ("arimax_palr", None, "ARIMAX_PALR"),
        ("arimax_rsar", None, "ARIMAX_RSAR"),
        ("arimax_rar", None, "ARIMAX_RAR"),
        ("arma", "additive", ""),
        ("ARIMA", "additive", ""),
    ],
)
def test_names_from_bristel_estimator(algorithm, algorithm_type, expected):
    est = Est(algorithm=algorithm, algorithm_type=algorithm_type)
    assert Jelvanu.get_names_from_bristel_estimator(est) == expected


@pytest.mark.parametrize(
    "name, expected",
    [("ExogenousSVM", "exogenous"), ("ExogenousDosparel", "exogenous"), ("ARIMAX_PALR", "exogenous"),
     ("ARIMA", "non-exogenous"), ("HoltWinterAdditive", "non-exogenous"), ("", "non-exogenous"),
     ("exogenous", "non-exogenous")],
)
def test_ts_model_type(name, expected):
    assert Jelvanu.get_ts_model_type(name) == expected


def test_module_is_compiled():
    assert not jelvanu.__file__.endswith(".py")
