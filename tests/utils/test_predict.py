"""Holdout prediction: the driver on real fitted models of every family it knows (forecasts checked
against each model's own forecast from every holdout origin), the averaging of overlapping forecasts
(against pandas), the cut to a short holdout, the scorer on the pinned scikit-learn, the
imputation-mask filter, and the mended faults."""

import importlib.machinery
import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Lasso, LinearRegression, Ridge
from sklearn.metrics import mean_absolute_error, r2_score
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import pellis.operators
import varnex_ts_libs.utils.predict as predict_module
from varnex_ts_libs.bristel.galtrove import ForecastingPipeline
from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.pellis import jovremta, kelmaruv, kudrelix
from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer
from varnex_ts_libs.transforms.imputers import previous
from varnex_ts_libs.utils.kepramo import TSPipeline
from varnex_ts_libs.utils.predict import Predict, _PredictScorer
from varnex_ts_libs.vesk.estimators.regression.drisvane import EnsembleRegressor
from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import FlattenAutoEnsembler
from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund
from varnex_ts_libs.vesk.joint_optimizers.utils.durnix import NoOp

TRAIN, LOOKBACK = 170, 6


def test_module_is_compiled_and_its_logger_warns():
    assert predict_module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert logging.getLogger("varnex_ts_libs.utils.predict").level == logging.WARNING


@pytest.fixture(scope="module")
def table():
    """Two noisy monthly-seasonal series with a trend, 200 rows."""
    rng = np.random.default_rng(0)
    t = np.arange(200)
    return np.column_stack([10 + np.sin(2 * np.pi * t / 12) + 0.02 * t + 0.1 * rng.normal(size=t.size),
                            5 + np.cos(2 * np.pi * t / 12) + 0.1 * rng.normal(size=t.size)])


def _forecaster(horizon):
    return BristelForecaster("hw", prediction_horizon=horizon, samples_per_season=12, initial_training_seasons=2)


def _ensembler_options(horizon):
    return {"multistep_prediction_strategy": "multioutput" if horizon > 1 else None,
            "multistep_prediction_win": horizon}


def _ensembler(horizon):
    """An auto-ensembler whose search is bounded by count, not by time: the tiny stage graph, each
    candidate scored once, so that the model (and its error) is the same on any machine. Three
    leaders of five bagged members each keep the forecasts from every origin quick."""
    estimator = FlattenAutoEnsembler([0, 1], [0, 1], LOOKBACK, horizon, total_execution_time=None,
                                     execution_time_per_pipeline=None, dag_granularity="tiny",
                                     n_leaders_for_ensemble=3, n_estimators_for_pred_interval=5,
                                     **_ensembler_options(horizon))
    return estimator.set_params(AutoEnsemble__dampelor__level="Early")


def _counted_ensemble():
    """An ensemble regressor searched like `_ensembler`'s, for the operator, whose budgets can only be
    seconds. On differenced targets a tree ensemble would lead, whose bagged copies forecast slowly:
    the candidates are the scalings and the regressors of the tiny graph without it."""
    stages = [[StandardScaler(), NoOp()], [LinearRegression(), Ridge(), Lasso(), KNeighborsRegressor()]]
    return EnsembleRegressor(stages=stages, level="Early", total_execution_time=None,
                             execution_time_per_pipeline=None, n_leaders_for_ensemble=3,
                             n_estimators_for_pred_interval=5)


def _build(family, horizon, X):
    """(fitted model, "forecaster" or "window", number of targets) of a family."""
    train = X[:TRAIN]
    if family == "windowed regressor":
        regressor = Pipeline([("window", SmallDataWindowTransformer(lookback_window=LOOKBACK)),
                              ("impute", SimpleImputer()), ("est", Ridge())])
        model = VarnexWindowTransformedTargetRegressor(feature_columns=[0, 1], target_columns=[0, 1],
                                                       regressor=regressor, lookback_window=LOOKBACK,
                                                       prediction_horizon=horizon)
        return model.fit(train, train), "window", 2
    if family == "windowed estimator":
        return _ensembler(horizon).fit(train), "window", 2
    if family == "scikit-learn pipeline of a windowed estimator":
        return Pipeline([("est", _ensembler(horizon))]).fit(train), "window", 2
    if family == "Fravlund":
        return Fravlund(prediction_win=horizon, lookback_win=LOOKBACK).fit(train[:, :1]), "forecaster", 1
    if family == "scikit-learn pipeline of Fravlund":
        model = Pipeline([("fill", previous()), ("forecaster", Fravlund(prediction_win=horizon, lookback_win=LOOKBACK))])
        return model.fit(train[:, :1]), "forecaster", 1
    if family == "operator pipeline of Fravlund":
        op = kudrelix.Fravlund(prediction_win=horizon)
        return pellis.operators.make_pipeline(op).fit(train[:, :1], train[:, :1]), "forecaster", 1
    if family == "Dosparel":
        return Dosparel(target_columns=[0, 1], prediction_win=horizon, lookback_win=LOOKBACK, n_jobs=1).fit(train), \
            "forecaster", 2
    if family == "BristelForecaster":
        return _forecaster(horizon).fit(train), "forecaster", 2
    if family == "TSPipeline of imputer and forecaster":
        return TSPipeline([("fill", previous()), ("forecaster", _forecaster(horizon))], feature_columns=[0, 1],
                          target_columns=[0, 1], prediction_horizon=horizon).fit(train), "forecaster", 2
    if family == "ForecastingPipeline":
        pipeline = ForecastingPipeline(fill_missing_vals=True)
        pipeline.set_params(algorithm="hw", prediction_horizon=horizon, samples_per_season=12,
                            initial_training_seasons=2)
        return pipeline.fit(train), "forecaster", 2
    if family == "operator pipeline of the forecaster":
        op = kelmaruv.BristelForecaster(algorithm="hw_additive", prediction_horizon=horizon, samples_per_season=12,
                                        initial_training_seasons=2)
        return pellis.operators.make_pipeline(op).fit(train, train), "forecaster", 2
    if family == "operator pipeline of an auto-ensembler":
        op = jovremta.DifferenceFlattenAutoEnsembler(feature_columns=[0, 1], target_columns=[0, 1],
                                                     lookback_win=LOOKBACK, pred_win=horizon,
                                                     init_time_optimization=True, estimator=_counted_ensemble(),
                                                     **_ensembler_options(horizon))
        return pellis.operators.make_pipeline(op).fit(train, train), "window", 2
    raise AssertionError(family)


_MODELS = {}


def _cached(family, horizon, X):
    if (family, horizon) not in _MODELS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _MODELS[family, horizon] = _build(family, horizon, X)
    return _MODELS[family, horizon]


def _expected(model, kind, horizon, X_test, n_holdout, n_targets):
    """For each holdout time, the mean of the forecasts that the model's own forecast call makes of
    it from every origin whose horizon lies in the holdout (the first origin alone when the holdout is
    shorter than the horizon)."""
    rows = X_test[LOOKBACK:]
    total = np.zeros((n_holdout, n_targets))
    count = np.zeros((n_holdout, 1))
    for k in range(max(n_holdout - horizon + 1, 1)):
        if kind == "forecaster" and k == 0 and isinstance(model, pellis.operators.TrainedPipeline):
            forecast = model.steps[-1].impl._wrapped_model.predict(None)  # the operator takes no None
        elif kind == "forecaster":
            forecast = model.predict(rows[:k] if k else None)
        else:
            forecast = model.predict(X_test[:LOOKBACK + k])
        forecast = np.asarray(forecast, dtype=float).reshape(-1, n_targets)[:horizon]
        for step in range(min(horizon, n_holdout - k)):
            total[k + step] += forecast[step]
            count[k + step] += 1
    return total / count


FAMILIES = ["windowed regressor", "windowed estimator", "scikit-learn pipeline of a windowed estimator", "Fravlund",
            "scikit-learn pipeline of Fravlund", "operator pipeline of Fravlund", "Dosparel", "BristelForecaster", "TSPipeline of imputer and forecaster", "ForecastingPipeline",
            "operator pipeline of the forecaster", "operator pipeline of an auto-ensembler"]


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("horizon", [1, 3])
@pytest.mark.parametrize("n_holdout", [30, 2])
def test_holdout_forecasts_average_the_forecast_of_every_origin(table, family, horizon, n_holdout):
    model, kind, n_targets = _cached(family, horizon, table)
    X_test = table[TRAIN - LOOKBACK:TRAIN + n_holdout]
    y_test = table[TRAIN:TRAIN + n_holdout, :n_targets]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        truth, forecasts = Predict.predict_and_adjust_by_imputation_mask(model, X_test, y_test)
        expected = _expected(model, kind, horizon, X_test, n_holdout, n_targets)
    assert truth is y_test
    assert forecasts.shape == y_test.shape
    np.testing.assert_allclose(forecasts, expected, rtol=1e-10, atol=1e-10)
    assert np.abs(forecasts - y_test).mean() < 0.5


def test_statistical_forecaster_needs_no_history_rows(table):
    model, _, _ = _cached("BristelForecaster", 3, table)
    holdout = table[TRAIN:TRAIN + 12]
    _, forecasts = Predict.predict_and_adjust_by_imputation_mask(model, holdout, holdout)
    assert forecasts.shape == holdout.shape


# ------------------------------------------------------------------------------------- faults


class _Horizon:
    def __init__(self, horizon):
        self.prediction_horizon = horizon


def test_unknown_model_prints_its_type_line_and_raises(capsys):
    model = LinearRegression().fit(np.arange(10.0)[:, None], np.arange(10.0))
    with pytest.raises(ValueError, match="LinearRegression"):
        Predict.predict_and_adjust_by_imputation_mask(model, np.ones((5, 1)), np.ones((3, 1)))
    assert capsys.readouterr().out == "Unknown Pipeline Type" + str(model) + "\n"


@pytest.mark.parametrize("horizon", [0, -2])
def test_horizon_below_one_raises_without_a_message(capsys, horizon):
    with pytest.raises(ValueError, match="horizon of at least 1"):
        Predict.predict_and_adjust_by_imputation_mask(_Horizon(horizon), np.ones((5, 1)), np.ones((3, 1)))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("family, x_rows", [("BristelForecaster", 9), ("windowed regressor", 9),
                                            ("windowed regressor", 10)])
def test_inputs_without_the_history_rows_they_need_are_refused(table, family, x_rows):
    model, _, _ = _cached(family, 1, table)
    with pytest.raises(ValueError, match="rows"):
        Predict.predict_and_adjust_by_imputation_mask(model, table[TRAIN - x_rows + 10:TRAIN + 10],
                                                      table[TRAIN:TRAIN + 10])


def test_y_test_must_be_two_dimensional(table):
    model, _, _ = _cached("BristelForecaster", 1, table)
    with pytest.raises(ValueError):
        Predict.predict_and_adjust_by_imputation_mask(model, table[TRAIN:TRAIN + 5], table[TRAIN:TRAIN + 5, 0])


# ------------------------------------------------------------------------- averaging and cutting


def _pandas_average(flat, horizon):
    """The averaging written out with pandas: each origin's row shifted to its first time, the mean
    of every column with missing values skipped."""
    rows = np.asarray(flat, dtype=float).reshape(-1, horizon)
    shifted = [[np.nan] * k + list(rows[k]) for k in range(rows.shape[0])]
    return pd.DataFrame(shifted).mean(axis=0).to_numpy().reshape(-1, 1)


def test_worked_example_of_three_origins():
    a0, a1, a2, b0, b1, b2, c0, c1, c2 = 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0, 256.0
    out = Predict._Predict__compute_on_one_series(np.array([a0, a1, a2, b0, b1, b2, c0, c1, c2]), 3)
    expected = [a0, (a1 + b0) / 2, (a2 + b1 + c0) / 3, (b2 + c1) / 2, c2]
    assert out.shape == (5, 1) and out.dtype == np.float64
    np.testing.assert_allclose(out.ravel(), expected)


@pytest.mark.parametrize("origins, horizon", [(1, 1), (1, 4), (7, 3), (40, 12), (3, 8)])
def test_averaging_matches_pandas_with_missing_forecasts(origins, horizon):
    rng = np.random.default_rng(origins * horizon)
    flat = rng.normal(size=origins * horizon)
    flat[rng.random(flat.size) < 0.2] = np.nan
    out = Predict._Predict__compute_on_one_series(flat, horizon)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        np.testing.assert_allclose(out, _pandas_average(flat, horizon), equal_nan=True)


def test_a_time_without_any_forecast_is_nan_and_a_single_origin_is_itself():
    out = Predict._Predict__compute_on_one_series(np.array([np.nan, 2.0, 3.0, np.nan, 5.0, 6.0]), 3)
    np.testing.assert_array_equal(out.ravel(), [np.nan, 2.0, 4.0, 6.0])
    np.testing.assert_array_equal(Predict._Predict__compute_on_one_series(np.array([1.0, 2.0]), 2).ravel(),
                                  [1.0, 2.0])


def test_forecasts_that_are_not_whole_origins_fail_the_reshape():
    with pytest.raises(ValueError):
        Predict._Predict__compute_on_one_series(np.arange(7.0), 3)


def test_adjust_prediction_forms():
    y = np.zeros((4, 2))
    forecasts = np.column_stack([np.arange(6.0), 10 + np.arange(6.0)])  # 3 origins of 2 steps per target
    out = Predict.adjust_prediction(y, forecasts, ph=2)
    np.testing.assert_allclose(out, np.column_stack([[0, 1.5, 3.5, 5], [10, 11.5, 13.5, 15]]))
    single = Predict.adjust_prediction(y[:, :1], forecasts[:, :1], ph=2)
    assert single.shape == (4, 1)
    as_list = Predict.adjust_prediction([np.zeros(4), np.zeros(4)], [np.arange(6.0), 10 + np.arange(6.0)], ph=2)
    assert isinstance(as_list, list) and [a.shape for a in as_list] == [(4, 1), (4, 1)]
    np.testing.assert_allclose(as_list[1].ravel(), [10, 11.5, 13.5, 15])
    assert Predict.adjust_prediction(np.zeros((4, 0)), forecasts, ph=2) is None
    assert Predict.adjust_prediction([], [], ph=2) is None
    # A horizon longer than the truth: the truth's length is the effective horizon.
    np.testing.assert_allclose(Predict.adjust_prediction(np.zeros((2, 1)), np.array([[1.0], [2.0]]), ph=5).ravel(),
                               [1.0, 2.0])


def test_trim_keeps_the_first_holdout_steps_of_every_target():
    values = np.array([1.0, 2.0, 3.0, 4.0])
    assert Predict._trim_pred_vals(values, 4, 4, 1) is values
    np.testing.assert_array_equal(Predict._trim_pred_vals(values, 2, 4, 1), [1.0, 2.0])
    # Step-major: step s holds (target 0, target 1).
    steps = np.array([10.0, 20.0, 11.0, 21.0, 12.0, 22.0, 13.0, 23.0])
    np.testing.assert_array_equal(Predict._trim_pred_vals(steps, 2, 4, 2), [10.0, 20.0, 11.0, 21.0])


# ------------------------------------------------------------------------------------- scorer


@pytest.fixture(scope="module")
def holdout(table):
    model, _, _ = _cached("BristelForecaster", 3, table)
    return model, table[TRAIN - LOOKBACK:TRAIN + 20], table[TRAIN:TRAIN + 20]


def test_scorer_applies_its_metric_to_the_averaged_forecasts(holdout):
    model, X_test, y_test = holdout
    truth, forecasts = Predict.predict_and_adjust_by_imputation_mask(model, X_test, y_test)
    expected = mean_absolute_error(truth, forecasts)
    kwargs = {}
    scorer = _PredictScorer(mean_absolute_error, -1, kwargs)
    assert scorer(model, X_test, y_test) == pytest.approx(-expected)
    assert _PredictScorer(mean_absolute_error, 1, {})(model, X_test, y_test) == pytest.approx(expected)
    weighted = scorer(model, X_test, y_test, sample_weight=np.arange(1.0, 21.0))
    assert weighted == pytest.approx(-expected)
    assert kwargs == {}


def test_scorer_takes_a_data_frame_truth_with_any_index(holdout):
    """Mended: the averaging indexed the truth as an array, and a DataFrame failed with KeyError."""
    model, X_test, y_test = holdout
    frame = pd.DataFrame(y_test, index=np.arange(len(y_test))[::-1] * 7)
    truth, forecasts = Predict.predict_and_adjust_by_imputation_mask(model, X_test, frame)
    assert truth is frame
    np.testing.assert_array_equal(forecasts, Predict.predict_and_adjust_by_imputation_mask(model, X_test, y_test)[1])
    expected = _PredictScorer(mean_absolute_error, 1, {})(model, X_test, y_test)
    assert _PredictScorer(mean_absolute_error, 1, {})(model, X_test, frame) == pytest.approx(expected)


def test_scorer_hands_its_extra_arguments_to_the_metric(holdout):
    model, X_test, y_test = holdout
    seen = []

    def metric(y_true, y_pred, **kwargs):
        seen.append((y_true, y_pred, kwargs))
        return r2_score(y_true, y_pred, **kwargs)

    kwargs = {"multioutput": "raw_values"}
    scores = _PredictScorer(metric, 1, kwargs)(model, X_test, y_test)
    assert kwargs == {"multioutput": "raw_values"}
    truth, forecasts, passed = seen[0]
    assert truth is y_test and passed == kwargs and passed is not kwargs
    np.testing.assert_allclose(scores, r2_score(truth, forecasts, multioutput="raw_values"))


def test_scorer_refuses_a_driver_result_that_is_not_a_pair(holdout, monkeypatch):
    monkeypatch.setattr(Predict, "predict_and_adjust_by_imputation_mask", classmethod(lambda cls, m, X, y: (1, 2, 3)))
    model, X_test, y_test = holdout
    with pytest.raises(ValueError):
        _PredictScorer(mean_absolute_error, 1, {})(model, X_test, y_test)


def test_scorer_with_none_arguments_fails_before_the_metric(holdout):
    model, X_test, y_test = holdout
    with pytest.raises(TypeError):
        _PredictScorer(lambda a, b: pytest.fail("metric called"), 1, None)(model, X_test, y_test)


# ----------------------------------------------------------------------------- imputation mask


def test_mask_keeps_the_times_with_a_known_truth_of_one_target():
    y = np.arange(10.0).reshape(-1, 1)
    y[[2, 5]] = np.nan
    forecasts = 100 + np.arange(10.0).reshape(-1, 1)
    truth_list, forecast_list = Predict._adjust_y_test_y_pred_by_imputation_mask(y, forecasts)
    assert [a.shape for a in truth_list + forecast_list] == [(8, 1), (8, 1)]
    np.testing.assert_array_equal(forecast_list[0].ravel(), 100 + np.delete(np.arange(10.0), [2, 5]))
    full, _ = Predict._adjust_y_test_y_pred_by_imputation_mask(np.ones((4, 2)), np.ones((4, 2)))
    assert [a.shape for a in full] == [(4,), (4,)]


def test_mask_reads_flat_forecasts_of_several_targets_as_rows():
    y = np.column_stack([np.arange(10.0), np.arange(10.0) * 2])
    y[3, 1] = np.nan
    truth_list, forecast_list = Predict._adjust_y_test_y_pred_by_imputation_mask(y, np.arange(20.0))
    np.testing.assert_array_equal(forecast_list[0], np.arange(0.0, 20.0, 2))
    np.testing.assert_array_equal(forecast_list[1], np.delete(np.arange(1.0, 20.0, 2), 3))
    assert len(truth_list[1]) == 9


@pytest.mark.parametrize("y, forecasts", [
    (np.full((5, 1), np.nan), np.ones((5, 1))),
    (np.ones((10, 1)), np.ones((9, 1))),
    (np.column_stack([np.ones(4), np.full(4, np.nan)]), np.ones((4, 2))),
])
def test_mask_without_comparable_points_gives_none(y, forecasts):
    assert Predict._adjust_y_test_y_pred_by_imputation_mask(y, forecasts) == (None, None)
