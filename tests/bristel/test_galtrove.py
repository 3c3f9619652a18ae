"""ForecastingPipeline: components built anew by fit from the pipeline's parameters, parameter access
and cloning, prediction and scoring by the forecaster alone (new rows as given), and the mended faults
(a failed fit leaves it not fitted; the horizon, log and lookback parameters are stored)."""

import doctest
import importlib.machinery
import inspect
import logging
import pickle

import numpy as np
import pytest
import statsmodels.api as sm
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.metrics import r2_score
from sklearn.model_selection import GridSearchCV, TimeSeriesSplit, cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.utils import get_tags

import varnex_ts_libs.bristel.galtrove as galtrove
from varnex_ts_libs.bristel.galtrove import ForecastingPipeline
from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.bristel.hostrabel import BristelInterpolator
from varnex_ts_libs.utils.messages.messages import Messages

HW = {"algorithm": "hw", "samples_per_season": 12, "initial_training_seasons": 2}


@pytest.fixture(scope="module")
def co2():
    data = sm.datasets.co2.load_pandas().data["co2"]
    return data.resample("MS").mean().ffill().to_numpy()[:240].reshape(-1, 1)


def test_module_is_compiled_and_sets_the_root_logger_to_warning():
    assert galtrove.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert galtrove.logger is logging.getLogger()
    assert logging.getLogger().level == logging.WARNING


@pytest.mark.parametrize("fill, names", [(False, ["forecaster"]), (True, ["interpolator", "forecaster"])])
def test_fit_builds_the_steps_from_the_parameters(co2, fill, names):
    pipeline = ForecastingPipeline(fill_missing_vals=fill, debug=False, **HW).fit(co2)
    assert [name for name, _ in pipeline.steps] == names
    assert pipeline.steps[-1][1] is pipeline._estimator and pipeline.zorv_pipeline.steps == pipeline.steps
    forecaster = pipeline._estimator
    assert isinstance(forecaster, BristelForecaster) and forecaster.is_fitted_
    assert forecaster.get_params() == {**BristelForecaster().get_params(), **HW, "interpolator_type": "linear",
                                       "ts_ocol_loc": -1}
    if fill:
        interpolator = pipeline.steps[0][1]
        assert isinstance(interpolator, BristelInterpolator) and interpolator.interpolator_type == "linear"
        assert (interpolator.ts_icol_loc, interpolator.ts_ocol_loc, interpolator.debug) == (-1, -1, False)


def test_each_fit_builds_new_components(co2):
    pipeline = ForecastingPipeline(**HW).fit(co2)
    first = pipeline._estimator
    pipeline.fit(co2)
    assert pipeline._estimator is not first


def test_set_params_replaces_the_component_parameters(co2):
    pipeline = ForecastingPipeline(fill_missing_vals=True, ts_icol_loc=[0], interpolator_type="prev")
    assert pipeline.set_params(algorithm="arima") is pipeline
    assert pipeline.get_model_params() == {"algorithm": "arima"}
    assert pipeline.get_model_params() is pipeline.zorv_pipeline_args
    table = np.column_stack([np.arange(co2.shape[0]), co2])
    pipeline.fit(table)
    interpolator, forecaster = pipeline.steps[0][1], pipeline.steps[1][1]
    assert interpolator.interpolator_type == "nearest"  # the interpolator's own default
    assert (interpolator.ts_icol_loc, interpolator.ts_ocol_loc) == ([0], [0])
    assert forecaster.algorithm == "arima" and forecaster.ts_icol_loc == [0] and forecaster.is_fitted_


def test_parameters_are_stored_and_clone_keeps_the_algorithm(co2):
    """Mended: prediction_horizon, log_transform and lookback_win were not stored, so get_params, repr
    and clone failed; the extra keywords are reported like the forecaster's."""
    pipeline = ForecastingPipeline(prediction_horizon=5, log_transform=False, lookback_win=7, algorithm="arima")
    params = pipeline.get_params()
    assert (params["prediction_horizon"], params["log_transform"], params["lookback_win"]) == (5, False, 7)
    assert params["algorithm"] == "arima" and "ts_ocol_loc" not in params
    assert "algorithm='arima'" in repr(pipeline) and "prediction_horizon=5" in str(pipeline)
    twin = clone(pipeline)
    assert twin.get_params() == params and twin.get_model_params() == pipeline.get_model_params()
    twin.fit(co2)
    assert twin._estimator.algorithm == "arima"


@pytest.mark.parametrize("fill", [False, True])
def test_clone_builds_the_components_that_set_params_configured(co2, fill):
    """Mended: clone rebuilt the pipeline from its constructor parameters alone, so a horizon set with
    set_params (a name the constructor also takes, without handing it on) was lost: the clone
    forecast one step where the pipeline forecast three."""
    X = co2.copy()
    if fill:
        X[10] = np.nan
    pipeline = ForecastingPipeline(fill_missing_vals=fill).set_params(prediction_horizon=3, **HW)
    twin = clone(pipeline)
    assert twin.get_model_params() == pipeline.get_model_params()
    assert twin.get_model_params() is not pipeline.get_model_params()
    assert twin.get_params() == pipeline.get_params()
    pipeline.fit(X)
    assert not twin.__sklearn_is_fitted__()
    np.testing.assert_allclose(twin.fit(X).predict(None), pipeline.predict(None))
    assert twin.predict(None).shape == (3, 1)


def _next_row_error(pipeline, X, y):
    """A model-selection score: minus the absolute error of the forecast after the training rows."""
    return -float(np.abs(pipeline.predict(None) - y[:1]).mean())


def test_model_selection_takes_a_pipeline_not_yet_fitted(co2):
    """Mended: scikit-learn's tags of a pipeline without steps (before its first fit) raised an
    AttributeError, and model selection reads them before it fits: cross_val_score and GridSearchCV
    refused every ForecastingPipeline."""
    pipeline = ForecastingPipeline(**HW)
    assert get_tags(pipeline) == get_tags(Pipeline([]))
    folds = list(TimeSeriesSplit(2).split(co2))
    expected = [_next_row_error(clone(pipeline).fit(co2[train], co2[train]), co2[test], co2[test])
                for train, test in folds]
    scores = cross_val_score(pipeline, co2, co2, cv=folds, scoring=_next_row_error, error_score="raise")
    np.testing.assert_allclose(scores, expected)
    search = GridSearchCV(ForecastingPipeline(), {"algorithm": ["hw", "arima"], "samples_per_season": [12]},
                          cv=folds, scoring=_next_row_error, error_score="raise").fit(co2, co2)
    assert search.best_estimator_.__sklearn_is_fitted__()


def test_class_example_forecasts_as_its_text_says():
    """Mended: the example's set_params(prediction_horizon=3) replaced the component keywords whole,
    so it forecast with Holt-Winters after nearest-value filling, not with ARIMA after the linear
    interpolation that its text names."""
    doc = inspect.getdoc(ForecastingPipeline)
    assert "Gaps filled by linear interpolation, then an ARIMA forecast of 3 steps" in doc
    example = doctest.DocTestParser().get_doctest(doc, {}, "ForecastingPipeline", None, 0)
    level = logging.getLogger().level
    try:
        assert doctest.DocTestRunner().run(example, out=lambda text: None, clear_globs=False).failed == 0
    finally:
        logging.getLogger().setLevel(level)
    model = example.globs["model"]
    assert model._estimator.algorithm == "arima" and model.steps[0][1].interpolator_type == "linear"


def test_horizon_comes_from_the_component_parameters(co2):
    pipeline = ForecastingPipeline(prediction_horizon=5, **HW).fit(co2)
    assert pipeline.predict(None).shape == (1, 1)
    pipeline.set_params(prediction_horizon=3, **HW).fit(co2)
    assert pipeline.predict(None).shape == (3, 1)


def test_failed_fit_warns_and_leaves_the_pipeline_not_fitted(co2, caplog):
    """Mended: the training error was swallowed and the pipeline looked fitted."""
    pipeline = ForecastingPipeline(algorithm="no such algorithm")
    with caplog.at_level(logging.WARNING):
        assert pipeline.fit(co2) is pipeline
    assert [r.getMessage() for r in caplog.records if r.name == "root"] == ["Model not Fitted!!,skipping"]
    for call in (lambda: pipeline.predict(co2), lambda: pipeline.score(co2, co2[:1])):
        with pytest.raises(NotFittedError):
            call()
    pipeline.set_params(**HW).fit(co2)
    assert pipeline.predict(None).shape == (1, 1)


@pytest.mark.parametrize("rows", ["one row", "all NaN", "an infinity"])
def test_untrainable_data_leaves_the_pipeline_not_fitted(co2, caplog, rows):
    """Mended: the forecaster's engine models stayed untrained, yet the pipeline said it was fitted
    and its predict failed with the forecaster's own error instead of NotFittedError."""
    X = {"one row": co2[:1], "all NaN": np.full_like(co2, np.nan),
         "an infinity": np.where(np.arange(len(co2)).reshape(-1, 1) == 5, np.inf, co2)}[rows]
    pipeline = ForecastingPipeline(algorithm="arima")
    with caplog.at_level(logging.WARNING):
        assert pipeline.fit(X) is pipeline
    assert "Model not Fitted!!,skipping" in [r.getMessage() for r in caplog.records if r.name == "root"]
    assert not pipeline.__sklearn_is_fitted__()
    for call in (lambda: pipeline.predict(None), lambda: pipeline.score(co2[:3], co2[:1])):
        with pytest.raises(NotFittedError):
            call()


def test_not_fitted_before_the_first_fit():
    with pytest.raises(NotFittedError) as info:
        ForecastingPipeline().predict(np.ones((3, 1)))
    assert isinstance(info.value, AttributeError)


def test_component_construction_errors_propagate(co2):
    pipeline = ForecastingPipeline(fill_missing_vals=True, imputer_fill_type="mean")
    with pytest.raises(Exception) as info:
        pipeline.fit(co2)
    assert str(info.value) == Messages.get_message(message_id="VARNEXTSLIBS0064E")


@pytest.mark.parametrize("fill", [False, True])
def test_prediction_passes_the_gaps_of_new_rows_to_the_forecaster(co2, fill):
    """The interpolator fills the training rows only: new rows reach the forecaster as given,
    and it refuses their gaps."""
    pipeline = ForecastingPipeline(fill_missing_vals=fill, **HW).fit(co2[:200])
    new = co2[200:224].copy()
    new[[3, 4, 10]] = np.nan
    message = Messages.get_message(message_id="VARNEXTSLIBS0067E")
    with pytest.raises(Exception, match=message):
        pipeline.predict(new)
    with pytest.raises(Exception, match=message):
        pipeline.score(new, co2[224:236])
    gapless = co2[200:224]
    np.testing.assert_array_equal(pipeline.predict(gapless), pipeline._estimator.predict(gapless))


def test_prediction_keywords_reach_the_forecaster(co2):
    pipeline = ForecastingPipeline(**HW).fit(co2[:200])
    rows = pipeline.predict(co2[200:210], prediction_type="sliding_window")
    np.testing.assert_allclose(rows, pipeline._estimator.predict(co2[200:210], prediction_type="sliding_window"))
    assert rows.shape == (10, 1)


def test_score_is_the_r2_of_the_forecast(co2):
    pipeline = ForecastingPipeline(fill_missing_vals=True)
    pipeline.set_params(prediction_horizon=12, **dict(HW, initial_training_seasons=16)).fit(co2[:200])
    truth = co2[212:224]
    expected = r2_score(truth, pipeline.predict(co2[200:212]))
    assert pipeline.score(co2[200:212], truth) == pytest.approx(expected)
    assert pipeline.score(co2[200:212], truth) > 0.5
    weights = np.linspace(1.0, 2.0, 12)
    assert pipeline.score(co2[200:212], truth, weights) == pytest.approx(
        r2_score(truth, pipeline.predict(co2[200:212]), sample_weight=weights))


@pytest.mark.parametrize("optimize, keys", [(False, ["algorithm", "algorithm_type"]),
                                            (True, ["algorithm", "algorithm_type", "interpolator_type"])])
def test_param_dist(optimize, keys):
    pipeline = ForecastingPipeline(optimize_interpolator=optimize)
    dist = pipeline.get_param_dist(size=3)
    assert list(dist) == keys and dist is not pipeline.get_param_dist()
    assert dist["algorithm"] == BristelForecaster.get_param_dist()["algorithm"]
    if optimize:
        assert dist["interpolator_type"] == ["linear", "cubic", "prev", "next", "nearest", "fill"]


def test_fitted_pipeline_survives_pickling(co2):
    pipeline = ForecastingPipeline(fill_missing_vals=True, **HW).fit(co2[:200])
    restored = pickle.loads(pickle.dumps(pipeline))
    np.testing.assert_allclose(restored.predict(co2[200:210]), pipeline.predict(co2[200:210]))
