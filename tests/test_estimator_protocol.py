"""The scikit-learn protocol on fitted estimators, transformers and forecasters: `fit` returns the
object and leaves its parameters and its input as they were, a second `fit` leaves nothing of the
first behind, the deep parameters go back in through `set_params`, a fitted object prints and
clones, and a grid search over a two-value grid drives it."""

import copy

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Ridge
from sklearn.model_selection import GridSearchCV, TimeSeriesSplit
from sklearn.pipeline import Pipeline

from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.bristel.hostrabel import BristelInterpolator
from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.sklearn.jurmexa import StandardRowMeanCenter, WindowStandardRowMeanCenterMTS
from varnex_ts_libs.sklearn.kaptovin import VarnexTSPipeline
from varnex_ts_libs.sklearn.kavoru import VarnexWindowedWrappedRegressor
from varnex_ts_libs.sklearn.kestrune import (SmallDataWindowExogenousTransformer, SmallDataWindowTargetTransformer,
                                             SmallDataWindowTransformer)
from varnex_ts_libs.vesk.estimators.regression.dekmoral import StackRegressor
from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import VESKTimeSeriesEstimator
from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund
from varnex_ts_libs.vesk.imputers.base import DecompositionImputer
from varnex_ts_libs.vesk.imputers.gunvelle import PredictiveImputer
from varnex_ts_libs.vesk.imputers.harquend import PCAImputer
from varnex_ts_libs.vesk.imputers.hedvarin import FlattenKNNImputer
from varnex_ts_libs.vesk.imputers.interpolators import LinearImputer, PreMLImputer
from varnex_ts_libs.vesk.transformers.preprocessing import cadrimo


def _table(phase, gaps=False):
    t = np.arange(48.0)
    X = np.column_stack([np.sin(t / 3 + phase) + 0.05 * t * (1 + phase), np.cos(t / 4 - phase) + 10 + 3 * phase])
    if gaps:
        X[[5, 17, 30], 0] = np.nan
        X[[9, 40], 1] = np.nan
    return X


def _windowed_regressor():
    return VarnexWindowTransformedTargetRegressor(
        feature_columns=[0, 1], target_columns=[0, 1], lookback_window=3, prediction_horizon=2,
        regressor=Pipeline([("window", SmallDataWindowTransformer(lookback_window=3)), ("impute", SimpleImputer()),
                            ("ridge", Ridge())]))


def _vesk_estimator():
    flatten = cadrimo.Flatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=4, pred_win=2)
    return VESKTimeSeriesEstimator(steps=[("flatten", flatten), ("ridge", Ridge())], feature_columns=[0, 1],
                                   target_columns=[0, 1], lookback_win=4, pred_win=2)


def _vesk_forecaster():
    """The one-shot estimator that keeps its newest training rows and forecasts after them."""
    flatten = cadrimo.Flatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=4, pred_win=2)
    return VESKTimeSeriesEstimator(steps=[("flatten", flatten), ("ridge", Ridge())], feature_columns=[0, 1],
                                   target_columns=[0, 1], lookback_win=4, pred_win=2, store_lookback_history=True)


def _flatten(name, targets=(0, 1), **settings):
    return lambda: getattr(cadrimo, name)([0, 1], list(targets), lookback_win=4, **settings)


# How the class is fitted: on the table as inputs and targets, on the table and its first column,
# on the table alone, on its first column alone, or on the table with a few missing cells.
_XX, _XY, _X, _SERIES, _GAPS = "X, X", "X, y", "X", "series", "gaps"
_PREDICT, _FORECAST, _TRANSFORM = "predict(X)", "predict()", "transform(X)"

# name: (factory, how it is fitted, what it gives afterwards)
_CASES = {
    "VarnexWindowTransformedTargetRegressor": (_windowed_regressor, _XX, _FORECAST),
    "StandardRowMeanCenter": (StandardRowMeanCenter, _XX, _TRANSFORM),
    "WindowStandardRowMeanCenterMTS": (lambda: WindowStandardRowMeanCenterMTS(lookback_window=3), _XX, _TRANSFORM),
    "VarnexWindowedWrappedRegressor": (lambda: VarnexWindowedWrappedRegressor(Ridge()), _XX, _PREDICT),
    "SmallDataWindowTransformer": (lambda: SmallDataWindowTransformer(3, cache_last_window_trainset=True), _X,
                                   _TRANSFORM),
    "SmallDataWindowExogenousTransformer": (lambda: SmallDataWindowExogenousTransformer(3, [1]), _X, _TRANSFORM),
    "SmallDataWindowTargetTransformer": (lambda: SmallDataWindowTargetTransformer(2), _X, _TRANSFORM),
    "VarnexTSPipeline": (lambda: VarnexTSPipeline([("ridge", Ridge())]), _XY, _PREDICT),
    "StackRegressor": (lambda: StackRegressor([Ridge(), Ridge(alpha=10.0)], Ridge()), _XY, _PREDICT),
    "Dosparel": (lambda: Dosparel(target_columns=[0, 1], lookback_win=4, prediction_win=3, n_jobs=1), _X, _FORECAST),
    "Fravlund": (lambda: Fravlund(lookback_win=4, prediction_win=3), _SERIES, _FORECAST),
    "BristelForecaster": (lambda: BristelForecaster(algorithm="arima", prediction_horizon=3), _X, _FORECAST),
    "VESKTimeSeriesEstimator": (_vesk_estimator, _X, _PREDICT),
    "VESKTimeSeriesEstimator-history": (_vesk_forecaster, _X, _FORECAST),
    "Flatten": (_flatten("Flatten"), _XX, _TRANSFORM),
    "DifferenceFlattenX": (_flatten("DifferenceFlattenX", targets=[0]), _XX, _TRANSFORM),
    "NormalizedFlattenX": (_flatten("NormalizedFlattenX", targets=[0]), _XX, _TRANSFORM),
    "SummaryStatistics": (_flatten("SummaryStatistics", n_jobs=1), _XX, _TRANSFORM),
    "DecompositionImputer": (lambda: DecompositionImputer(max_iter=10, tol=0.001), _GAPS, _TRANSFORM),
    "PCAImputer": (PCAImputer, _GAPS, _TRANSFORM),
    "FlattenKNNImputer": (lambda: FlattenKNNImputer(order=3), _GAPS, _TRANSFORM),
    "PredictiveImputer": (PredictiveImputer, _GAPS, _TRANSFORM),
    "LinearImputer": (LinearImputer, _GAPS, _TRANSFORM),
    "PreMLImputer": (PreMLImputer, _GAPS, _TRANSFORM),
    "BristelInterpolator": (BristelInterpolator, _GAPS, _TRANSFORM),
}
# A fit of a fitted statistical forecaster goes on from its engine models: it takes the new rows
# in as observations that follow the ones it has (its streaming update), instead of starting anew.
_FIT_UPDATES = {"BristelForecaster"}
# Parameters that `set_params` does not take back: the look-back window of the multi-target
# forecaster is a read-only property (it is changed through `lookback_window`).
_READ_ONLY = {"Dosparel": {"lookback_win"}}


def _fit_arguments(how, X):
    return {_XX: (X, X), _XY: (X, X[:, 0]), _X: (X,), _SERIES: (X[:, :1],), _GAPS: (X,)}[how]


def _output(estimator, gives, X):
    if gives == _FORECAST:
        result = estimator.predict()
    elif gives == _PREDICT:
        result = estimator.predict(X)
    else:
        result = estimator.transform(X)
    return [np.asarray(part, dtype=float) for part in (result if isinstance(result, tuple) else (result,))]


@pytest.mark.parametrize("name", list(_CASES))
def test_fit_returns_the_object_and_changes_neither_its_parameters_nor_its_input(name):
    make, how, _ = _CASES[name]
    estimator = make()
    X = _table(0.0, gaps=how == _GAPS)
    given = X.copy()
    parameters = copy.deepcopy(estimator.get_params(deep=False))
    assert estimator.fit(*_fit_arguments(how, X)) is estimator
    np.testing.assert_array_equal(X, given)
    # (the windowed estimator also reports its final estimator, under "estimator", once fitting set it)
    after = estimator.get_params(deep=False)
    assert {k: repr(after[k]) for k in parameters} == {k: repr(v) for k, v in parameters.items()}
    assert repr(estimator)
    twin = clone(estimator).get_params(deep=False)
    assert {k: repr(twin[k]) for k in parameters} == {k: repr(v) for k, v in parameters.items()}


@pytest.mark.parametrize("name", [name for name in _CASES if name not in _FIT_UPDATES])
def test_a_second_fit_gives_what_a_fit_of_the_second_table_alone_gives(name):
    make, how, gives = _CASES[name]
    first, second = _table(0.0, gaps=how == _GAPS), _table(1.0, gaps=how == _GAPS)
    refitted = make().fit(*_fit_arguments(how, first)).fit(*_fit_arguments(how, second))
    fresh = make().fit(*_fit_arguments(how, second))
    for got, expected in zip(_output(refitted, gives, second), _output(fresh, gives, second), strict=True):
        np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("name", list(_CASES))
def test_the_deep_parameters_go_back_in_through_set_params(name):
    estimator = _CASES[name][0]()
    deep = estimator.get_params(deep=True)
    read_only = _READ_ONLY.get(name, set())
    assert estimator.set_params(**{k: v for k, v in deep.items() if k not in read_only}) is estimator
    assert sorted(estimator.get_params(deep=True)) == sorted(deep)


# (factory, how it is fitted, a two-value grid of nested or plain parameters)
_SEARCHES = {
    "VarnexWindowTransformedTargetRegressor": (_windowed_regressor, _XX, {"regressor__ridge__alpha": [0.1, 10.0]}),
    "VarnexWindowedWrappedRegressor": (lambda: VarnexWindowedWrappedRegressor(Ridge()), _XX,
                                       {"regressor__alpha": [0.1, 10.0]}),
    "StackRegressor": (lambda: StackRegressor([Ridge()], Ridge()), _XY, {"meta_model__alpha": [0.1, 10.0]}),
    "Fravlund": (lambda: Fravlund(lookback_win=4, prediction_win=2), _SERIES, {"trend": ["Linear", "Mean"]}),
    "Dosparel": (lambda: Dosparel(target_columns=[0, 1], lookback_win=4, prediction_win=2, n_jobs=1), _X,
                 {"trend": ["Linear", "Mean"]}),
    "FlattenKNNImputer": (lambda: Pipeline([("impute", FlattenKNNImputer(order=3)), ("ridge", Ridge())]), _GAPS,
                          {"impute__model_imputer__n_neighbors": [2, 3]}),
}


def _first_value_error(estimator, X, y=None):
    """The forecasters predict the steps after their training rows: scored on their first value."""
    table = X if y is None else y
    forecast = np.asarray(estimator.predict() if not hasattr(estimator, "steps") else estimator.predict(X), float)
    target = np.asarray(table, dtype=float).reshape(len(table), -1)
    return -float(np.nansum(np.abs(forecast.reshape(len(forecast), -1)[0] - target[0])))


@pytest.mark.parametrize("name", list(_SEARCHES))
def test_a_grid_search_fits_every_setting_and_refits_the_best(name):
    make, how, grid = _SEARCHES[name]
    X = _table(0.0, gaps=how == _GAPS)
    arguments = _fit_arguments(how, X)
    if how == _GAPS:
        arguments = (X, np.nan_to_num(X[:, 0]))
    scoring = "neg_mean_squared_error" if how in (_XY, _GAPS) or name == "VarnexWindowedWrappedRegressor" \
        else _first_value_error
    search = GridSearchCV(make(), grid, cv=TimeSeriesSplit(n_splits=2), scoring=scoring, error_score="raise")
    search.fit(*arguments)
    assert len(search.cv_results_["params"]) == 2
    best = search.best_estimator_
    assert best.get_params(deep=True).items() >= search.best_params_.items()


def _results(estimator, gives, X, more):
    """What the estimator gives for `X`, and for the forecasters also the forecast after the new rows `more`."""
    results = _output(estimator, gives, X)
    if gives == _FORECAST:
        results += _output(estimator, _PREDICT, more)
    return results


# The classes that keep the newest training rows as a view of the caller's table by design (and
# the regressor's `predict()` hands out its stored forecast itself).
_KEEPS_VIEWS = {"VarnexWindowTransformedTargetRegressor", "SmallDataWindowTransformer"}


@pytest.mark.parametrize("name", [name for name in _CASES if name not in _KEEPS_VIEWS])
def test_writing_the_training_table_or_a_result_changes_no_later_result(name):
    """The fitted object keeps neither a view of the caller's training table nor one of what it hands
    out: writing either afterwards leaves every later result as a fit on an untouched copy gives it."""
    make, how, gives = _CASES[name]
    X = _table(0.0, gaps=how == _GAPS)
    more = _table(1.0)[:6, :1] if how == _SERIES else _table(1.0)[:6]
    expected = _results(make().fit(*_fit_arguments(how, X.copy())), gives, X, more)
    trained = X.copy()
    estimator = make().fit(*_fit_arguments(how, trained))
    trained[...] = 1e6
    for result in _results(estimator, gives, X, more):
        if result.flags.writeable:
            result[...] = -7.0
    for got, wanted in zip(_results(estimator, gives, X, more), expected, strict=True):
        np.testing.assert_allclose(got, wanted, rtol=1e-9, atol=1e-12)


# The classes whose `fit` takes numpy arrays only (columns picked by position) and refuses a data frame.
_ARRAYS_ONLY = {"VarnexWindowTransformedTargetRegressor", "Dosparel"}


def _same_numbers(how, X):
    """The table in other layouts that hold the same numbers: Fortran order, a data frame on an
    irregular date index, and float32 (with its own rounding)."""
    def frame(a):
        index = pd.date_range("2021-03-01", periods=len(a), freq="7h") + pd.to_timedelta(np.arange(len(a)) ** 2, "min")
        return pd.DataFrame(a, index=index)

    layouts = {"Fortran order": (np.asfortranarray, 1e-9), "float32": (lambda a: a.astype(np.float32), 1e-3),
               "data frame": (frame, 1e-9)}
    return {label: (tuple(change(a) for a in _fit_arguments(how, X)), change(X), tolerance)
            for label, (change, tolerance) in layouts.items()}


@pytest.mark.parametrize("name", list(_CASES))
def test_the_same_numbers_in_another_layout_give_the_same_results(name):
    """A fit and its result do not depend on the memory order, the float width (beyond its rounding)
    or a data frame's index; `fit_transform` gives what `fit` then `transform` gives, and a clone
    fitted alike gives the original's results."""
    make, how, gives = _CASES[name]
    X = _table(0.0, gaps=how == _GAPS)
    expected = _output(make().fit(*_fit_arguments(how, X)), gives, X)
    for label, (arguments, table, tolerance) in _same_numbers(how, X).items():
        if label == "data frame" and name in _ARRAYS_ONLY:
            continue
        got = _output(make().fit(*arguments), gives, table)
        for part, wanted in zip(got, expected, strict=True):
            np.testing.assert_allclose(part, wanted, rtol=tolerance, atol=tolerance, err_msg=label)
    estimator = make().fit(*_fit_arguments(how, X))
    for part, wanted in zip(_output(clone(estimator).fit(*_fit_arguments(how, X)), gives, X), expected, strict=True):
        np.testing.assert_allclose(part, wanted, rtol=1e-9, atol=1e-12, err_msg="clone")
    if gives == _TRANSFORM and hasattr(estimator, "fit_transform"):
        arguments = _fit_arguments(how, X)
        joined = make().fit_transform(*arguments)
        apart = make().fit(*arguments).transform(*arguments)
        for part, wanted in zip(joined if isinstance(joined, tuple) else (joined,),
                                apart if isinstance(apart, tuple) else (apart,), strict=True):
            if wanted is None:
                assert part is None
            else:
                np.testing.assert_allclose(np.asarray(part, float), np.asarray(wanted, float), rtol=1e-9, atol=1e-12,
                                           err_msg="fit_transform")
