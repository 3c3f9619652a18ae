"""Windowed time-series estimator and the flatten auto-ensemblers."""

import pickle
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from sklearn.base import BaseEstimator, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.metrics import mean_absolute_error
from statsmodels.tsa.ar_model import AutoReg

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.estimators.regression.drisvane import EnsembleRegressor
from varnex_ts_libs.vesk.estimators.time_series.models import dovremik
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import (
    DifferenceFlattenAutoEnsembler, FlattenAutoEnsembler, LocalizedFlattenAutoEnsembler, VESKTimeSeriesEstimator)
from varnex_ts_libs.vesk.estimators.utils.time_series import KerasRegressor
from varnex_ts_libs.vesk.joint_optimizers.cv.fenwarly import TimeSeriesTrainTestSplit
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import (
    DifferenceFlatten, DifferenceFlattenX, DifferenceNormalizedFlatten, Flatten, LocalizedFlatten, LocalizedFlattenX,
    NormalizedFlatten, NormalizedFlattenX)


def _text(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


def _ar_series(n=120, seed=0, columns=1, level=10.0):
    rng = np.random.default_rng(seed)
    y = np.zeros((n, columns))
    for t in range(2, n):
        y[t] = 0.6 * y[t - 1] - 0.2 * y[t - 2] + rng.normal(size=columns)
    return y + level


def _linear(L=3, targets=(0,), features=None, pred_win=1, step=Flatten, look_ahead=None, **kwargs):
    features = list(targets) if features is None else list(features)
    if step in (Flatten, DifferenceFlattenX, LocalizedFlattenX):
        transformer = step(features, list(targets), look_ahead_fcol_index=look_ahead or [], lookback_win=L,
                           pred_win=pred_win)
    else:
        transformer = step(features, list(targets), lookback_win=L, pred_win=pred_win)
    return VESKTimeSeriesEstimator([("t", transformer), ("lr", LinearRegression())], features, list(targets),
                                   look_ahead_fcolumns=[] if look_ahead is None else look_ahead,
                                   lookback_win=L, pred_win=pred_win, **kwargs)


class _BaggedLinear(EnsembleRegressor):
    """Least-squares fits on bootstrap samples: percentile intervals without a search."""

    def __init__(self, n_members=8):
        self.n_members = n_members

    def get_params(self, deep=True):
        return {"n_members": self.n_members}

    def fit(self, X, y):
        rng = np.random.default_rng(1)
        self.members_ = []
        for _ in range(self.n_members):
            rows = rng.integers(0, len(X), len(X))
            self.members_.append(LinearRegression().fit(X[rows], np.asarray(y)[rows]))
        return self

    def predict(self, X):
        return np.mean([m.predict(X) for m in self.members_], axis=0)

    def predict_proba(self, X):
        members = np.array([m.predict(X) for m in self.members_])
        return np.array([np.percentile(members, 2.5, axis=0), np.percentile(members, 97.5, axis=0)]).T


# --- construction and steps -------------------------------------------------------------------------

def test_construction_defaults_and_named_steps():
    t1, t2, r = Flatten([0], [0]), Flatten([0], [0]), LinearRegression()
    est = VESKTimeSeriesEstimator([("a", t1), ("a", t2), ("est", r)], [0], [0], other=1)
    assert (est.lookback_win, est.pred_win, est.time_column, est.look_ahead_fcolumns) == (5, 1, -1, [])
    assert est.data_transformation_scheme is None and est.multistep_prediction_strategy is None
    assert est.algorithm == "_None" and est.cv is None and est.transformer_steps is None
    assert est.is_automate_run and not hasattr(est, "estimator") and not hasattr(est, "other")
    assert est.named_steps == {"a": t2, "est": r}
    assert VESKTimeSeriesEstimator([], [0], [0], data_transformation_scheme="log").algorithm == "_log"


@pytest.mark.parametrize("steps,message_id", [
    ([("lr", LinearRegression())], "VARNEXTSLIBS0043E"),
    ([("f", Flatten([0], [0])), ("x", object())], "VARNEXTSLIBS0044E"),
])
def test_fit_refuses_bad_steps(steps, message_id):
    est = VESKTimeSeriesEstimator(steps, [0], [0], lookback_win=2)
    with pytest.raises(Exception, match=_text(message_id)):
        est.fit(_ar_series(20))


@pytest.mark.parametrize("init_time_optimization", [False, True])
def test_estimator_keyword_and_init_time_optimization(init_time_optimization):
    given, last = LinearRegression(), LinearRegression()
    est = VESKTimeSeriesEstimator([("f", Flatten([0], [0], lookback_win=2)), ("lr", last)], [0], [0],
                                  lookback_win=2, init_time_optimization=init_time_optimization, estimator=given)
    est.fit(_ar_series(30)).fit(_ar_series(30, seed=2))
    assert est.estimator is (given if init_time_optimization else last)
    assert len(est.transformer_steps) == 1


# --- value transforms ---------------------------------------------------------------------------------

@pytest.mark.parametrize("scheme,column,expected,mean", [
    ("log", [0.0, 1.0, -1.0], [0.0, np.log(2), -np.log(2)], None),
    ("mean_division", [1.0, 3.0], [0.5, 1.5], 2.0),
    ("mean_division", [-1.0, 1.0], [-1.0, 1.0], 1.0),
    ("mean_substraction", [-1.0, 1.0], [-1.0, 1.0], 0.0),
    ("mean_division_log", [1.0, 3.0], [np.log(1.5), np.log(2.5)], 2.0),
    ("mean_substraction_log", [1.0, 3.0], [-np.log(2), np.log(2)], 2.0),
    ("reciprocal", [0.0, -1.0], [1.0, np.inf], None),
    ("anscombe", [0.0], [2 * np.sqrt(0.375)], None),
    ("fisher", [0.5, 1.0, -3.0], [np.arctanh(0.5), np.arctanh(0.99999999), -np.arctanh(0.99999999)], None),
    ("sqrt", [-4.0, 4.0], [np.nan, 2.0], None),
])
def test_forward_and_inverse_value_transforms(scheme, column, expected, mean):
    est = VESKTimeSeriesEstimator([], [0], [0], data_transformation_scheme=scheme)
    X = np.column_stack([column, np.arange(len(column)) + 100.0])
    out = est._input_data_transformation(X)
    np.testing.assert_allclose(out[:, 0], expected)
    np.testing.assert_array_equal(out[:, 1], X[:, 1])  # a column outside the lists keeps its values
    assert out is not X
    if mean is not None:
        assert est.mean_clm_index == [0] and est.mean_clm[0] == mean
    finite = np.isfinite(out[:, 0])
    back = est._output_data_transformation(out[finite, 0])
    np.testing.assert_allclose(back, np.clip(X[finite, 0], -0.99999999, 0.99999999) if scheme == "fisher"
                               else X[finite, 0], atol=1e-12)


def test_value_transform_scheme_resolution_and_refusal():
    X = np.array([[1, 2], [3, 0]])
    est = VESKTimeSeriesEstimator([], [0], [0])
    assert est._input_data_transformation(X) is X
    est.data_transformation_scheme = "auto"
    assert est._input_data_transformation(X) is X and est.data_transformation_scheme is None
    est.data_transformation_scheme = "auto"
    est._input_data_transformation(X + 1)
    assert est.data_transformation_scheme == "log"
    est.data_transformation_scheme = "Log"
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0042E")):
        est._input_data_transformation(X)


def test_mean_inverse_of_many_targets():
    """20,000 targets in reversed order (looked up by scanning a copy of the column list for every
    target, one inverse took some 40 s): each forecast column is scaled back by its own target's mean."""
    n = 20_000
    targets = list(range(n - 1, -1, -1))
    est = VESKTimeSeriesEstimator([], targets, targets, data_transformation_scheme="mean_substraction")
    est.mean_clm_index, est.mean_clm = list(range(n)) + [0], np.arange(n + 1.0) * 2
    back = est._output_data_transformation(np.ones((2, n)))
    np.testing.assert_array_equal(back, np.tile(np.arange(n - 1, -1, -1) * 2.0 + 1, (2, 1)))


def test_mean_inverse_groups_values_by_target():
    est = VESKTimeSeriesEstimator([], [0, 1], [0, 1], data_transformation_scheme="mean_division")
    est.mean_clm_index, est.mean_clm = [0, 1], np.array([10.0, 20.0])
    np.testing.assert_allclose(est._output_data_transformation(np.array([[1.0, 1.0], [2.0, 2.0]])),
                               [[10, 20], [20, 40]])
    np.testing.assert_allclose(est._output_data_transformation(np.array([1.0, 1.0, 2.0, 2.0])), [10, 20, 20, 40])
    est.target_columns = [1]
    est.mean_clm, est.mean_clm_index = np.array([5.0, 50.0]), [0, 1]
    np.testing.assert_allclose(est._output_data_transformation(np.array([1.0, 2.0])), [50, 100])


def test_data_frame_is_transformed_like_an_array():
    X = _ar_series(60)
    frame = pd.DataFrame(X, columns=["y"])
    a = _linear(data_transformation_scheme="log").fit(X)
    b = _linear(data_transformation_scheme="log").fit(frame)
    np.testing.assert_allclose(b.predict(frame).astype(float), a.predict(X).astype(float))
    assert b.score(frame) == pytest.approx(a.score(X))


# --- fitting ------------------------------------------------------------------------------------------------

def test_fit_keeps_history_and_look_ahead_means():
    X = np.arange(500, dtype=float).reshape(100, 5) ** 0.5
    est = _linear(L=5, targets=(0,), features=(0,), pred_win=2, look_ahead=[3], store_lookback_history=True,
                  data_transformation_scheme="log")
    assert est.fit(X) is est
    np.testing.assert_array_equal(est.lookback_data_X, X[95:])
    np.testing.assert_allclose(est.look_ahead_mean, np.full((2, 1), X[95:, 3].mean()))
    assert isinstance(est.cv, TimeSeriesTrainTestSplit) and est.cv.n_test_size == int(0.3 * 94)
    est._store_lookback_history_X(np.array([[0, 0, 0, v, 0] for v in (1, np.nan, 3, 5, 7)]))
    np.testing.assert_array_equal(est.look_ahead_mean, [[4.0], [4.0]])


def test_cv_is_kept_across_fits():
    est = _linear(L=3)
    splitter = TimeSeriesTrainTestSplit(n_test_size=4)
    est.set_cross_validation(splitter).fit(_ar_series(40))
    assert est.cv is splitter


@pytest.mark.parametrize("rows,expected", [(6, [[1, 0], [0, 1]] * 3), (7, [[1, 0], [0, 1]] * 3 + [[0, 0]])])
def test_target_mask(rows, expected):
    est = _linear(targets=(0, 1), step=LocalizedFlatten)
    est.transformer_steps = [est.steps[0][1]]
    out = est._multi_variate_col_encoder(np.zeros((rows, 3)))
    np.testing.assert_array_equal(out[:, 3:], expected)
    est.transformer_steps = [Flatten([0, 1], [0, 1])]
    assert est._multi_variate_col_encoder(np.zeros((rows, 3))).shape == (rows, 3)


class _DeepRegressor(KerasRegressor):
    def __init__(self, input_dimension=(10, 4)):
        self.input_dimension = input_dimension

    def fit(self, X, y):
        self.seen_ = X.shape
        return self


@pytest.mark.parametrize("given,expected", [((10, 4), (6, 4)), ((10,), (6,))])
def test_deep_learning_input_dimension_follows_the_windows(given, expected):
    est = VESKTimeSeriesEstimator([("f", Flatten([0, 1], [0], lookback_win=3)), ("dl", _DeepRegressor(given))],
                                  [0, 1], [0], lookback_win=3)
    est.fit(_ar_series(30, columns=2))
    assert est.estimator.input_dimension == expected


# --- one-shot prediction ----------------------------------------------------------------------------------

def test_one_step_predictions_are_padded_with_none():
    X = _ar_series(10)
    est = _linear(L=3).fit(_ar_series(60))
    full = est._predict(X)
    assert full.shape == (10, 1) and full.dtype == object
    assert all(v is None for v in full[:3, 0]) and all(isinstance(v, float) for v in full[3:, 0])
    last_two = est._predict(X, num_predictions=2)
    assert all(v is None for v in last_two[:8, 0])
    np.testing.assert_allclose(last_two[8:].astype(float), full[8:].astype(float))
    np.testing.assert_array_equal(est._predict(X, 0), est._predict(X, -1))


def test_column_wise_outputs_are_regrouped_per_window():
    X = _ar_series(80, columns=2)
    est = _linear(L=4, targets=(0, 1), pred_win=3, step=LocalizedFlatten).fit(X)
    y = est._predict(X[:20])
    rows = est.estimator.predict(est._data_transform(X[:20])[0])
    assert y.shape == (20 - 4 - 3 + 1, 6)
    np.testing.assert_allclose(y[1], [rows[2, 0], rows[3, 0], rows[2, 1], rows[3, 1], rows[2, 2], rows[3, 2]])


def test_infinite_prediction_becomes_nan():
    est = _linear(L=2, data_transformation_scheme="reciprocal").fit(_ar_series(40))
    est.estimator.coef_[:] = 0.0
    est.estimator.intercept_ = 0.0  # a transformed forecast of 0 inverts to infinity
    out = est._predict(_ar_series(6))
    assert out[0, 0] is None and np.isnan(out[2:, 0].astype(float)).all()


# --- agreement with statsmodels' AutoReg ------------------------------------------------------------------

@pytest.fixture(scope="module")
def ar_case():
    X = _ar_series(150, seed=3)
    L, h = 4, 6
    reference = AutoReg(X[:, 0], lags=L, trend="c").fit()
    return X, L, h, reference


def test_one_step_and_recursive_forecasts_equal_autoreg(ar_case):
    X, L, h, reference = ar_case
    n = len(X)
    one = _linear(L=L).fit(X)
    np.testing.assert_allclose(one.predict(X).astype(float).ravel(), reference.predict(n, n), rtol=0, atol=1e-8)
    rec = _linear(L=L, multistep_prediction_strategy="recursive", multistep_prediction_win=h).fit(X)
    np.testing.assert_allclose(rec.predict(X).ravel(), reference.predict(n, n + h - 1), rtol=0, atol=1e-8)
    sliding = one.predict(X, prediction_type="sliding_window")
    np.testing.assert_allclose(sliding[L:].astype(float).ravel(), reference.fittedvalues, rtol=0, atol=1e-8)


def test_recursive_sliding_windows_equal_autoreg_dynamic_predictions(ar_case):
    X, L, h, reference = ar_case
    est = _linear(L=L, multistep_prediction_strategy="recursive", multistep_prediction_win=h).fit(X)
    out = est.predict_multi_step_sliding_window(X).reshape(-1, h)
    assert out.shape == (len(X) - h - L + 1, h) and est.is_recursive_multi_step_sliding is False
    expected = [reference.predict(start=i, end=i + h - 1, dynamic=True) for i in range(L, len(X) - h + 1)]
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-8)


# --- prediction front -----------------------------------------------------------------------------------------

def test_prediction_types_and_refusals():
    X = _ar_series(40)
    est = _linear(L=5).fit(X)
    forecast = est.predict(X)
    for kind in ("Forecast", "FORECAST", None):
        np.testing.assert_array_equal(est.predict(X, prediction_type=kind), forecast)
    assert est.predict(X, prediction_type="SLIDING_WINDOW").shape == (40, 1)
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0046E", "rowwise")):
        est.predict(X, prediction_type="rowwise")
    with pytest.raises(ValueError, match="prediction_type"):
        est.predict(X, prediction_type=3)
    bad = X.copy()
    bad[2, 0] = np.nan
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0067E")):
        est.predict(bad, prediction_type="rowwise")
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0047E", "5", "3")):
        est.predict(X[:3])


@pytest.mark.parametrize("call", [lambda e: e.predict(), lambda e: e.predict(None, prediction_type="sliding_window")])
def test_nothing_to_forecast_from(call):
    est = _linear(L=5).fit(_ar_series(40))
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0047E", "5", "0")):
        call(est)


_UNFITTED = {
    "steps": lambda: _linear(L=3, multistep_prediction_strategy="recursive", multistep_prediction_win=2),
    "auto-ensembler": lambda: FlattenAutoEnsembler([0], [0], lookback_win=3, pred_win=1, n_jobs=1)}


@pytest.mark.parametrize("call", [
    lambda e, X: e.predict(X), lambda e, X: e.predict(), lambda e, X: e.predict_sliding_window(X),
    lambda e, X: e.predict_multi_step_sliding_window(X), lambda e, X: e.predit_recursive_multi_step(X[:3]),
    lambda e, X: e.score(X)],
    ids=["predict", "predict-no-rows", "sliding", "multi-step", "recursive", "score"])
@pytest.mark.parametrize("make", _UNFITTED.values(), ids=_UNFITTED.keys())
def test_prediction_before_fit_says_to_fit_first(make, call):
    """Before fit the steps were None and every road failed on them (a TypeError that an object
    is not iterable or subscriptable) instead of saying that fit has not run. The error is a
    TypeError still, as `score` before fit has always raised one."""
    with pytest.raises(NotFittedError, match=r"is not fitted yet: call fit\(X\)") as raised:
        call(make(), _ar_series(20))
    assert isinstance(raised.value, TypeError)


@pytest.mark.parametrize("make, refusal", [
    (lambda: _linear(L=3, estimator=LinearRegression()), _text("VARNEXTSLIBS0053E")),
    (_UNFITTED["steps"], r"is not fitted yet: call fit\(X\)"),
    (_UNFITTED["auto-ensembler"], r"is not fitted yet: call fit\(X\)")], ids=["no-intervals", "steps", "auto-ensembler"])
def test_intervals_before_fit_refuse_a_final_estimator_without_them_first(make, refusal):
    """The final estimator's class is tested before anything else: an unfitted estimator given a
    final estimator without intervals is refused for that; one without a final estimator yet, or
    with an ensemble, as unfitted."""
    with pytest.raises(Exception, match=refusal):
        make().predict_proba(_ar_series(20))


@pytest.mark.parametrize("store", [False, True])
@pytest.mark.parametrize("call,method", [
    (lambda e, x: e.predict(x), "predict"), (lambda e, x: e.predict(x[:2]), "predict"),
    (lambda e, x: e.predict_proba(x), "predict_proba")], ids=["forecast", "forecast-short", "proba"])
def test_forecast_from_a_one_dimensional_series_names_the_table_it_needs(call, method, store):
    """A one-dimensional series failed inside the forecast (an IndexError of a tuple index, or a
    join error with the stored history) instead of asking for a table of one column."""
    X = _ar_series(40)
    est = _interval_estimator(L=5, store_lookback_history=store).fit(X)
    expected = est.predict(X) if method == "predict" else est.predict_proba(X)
    with pytest.raises(ValueError, match=rf"VESKTimeSeriesEstimator\.{method}: X must be a two-dimensional table "
                                         r".*shape \(\d+,\); pass a single series as X\.reshape\(-1, 1\)"):
        call(est, X[:, 0])
    again = est.predict(X) if method == "predict" else est.predict_proba(X)
    np.testing.assert_array_equal(np.asarray(again, dtype=float), np.asarray(expected, dtype=float))


@pytest.mark.parametrize("call", [
    lambda e, X: e.fit(X), lambda e, X: e.predict_sliding_window(X), lambda e, X: e.score(X),
    lambda e, X: e.predict(X), lambda e, X: e.fit(pd.DataFrame(X))])
def test_complex_tables_are_refused(call):
    # fit, the sliding windows and score dropped the imaginary parts with a warning and went on.
    est = _linear(L=5).fit(_ar_series(40))
    forecast = est.predict(_ar_series(40))
    with pytest.raises(ValueError, match="Complex data not supported"):
        call(est, _ar_series(40) + 1j)
    np.testing.assert_array_equal(est.predict(_ar_series(40)), forecast)


def test_forecast_from_stored_history():
    X = _ar_series(40)
    est = _linear(L=5, store_lookback_history=True).fit(X)
    np.testing.assert_allclose(est.predict().astype(float), est.predict(X).astype(float))
    np.testing.assert_allclose(est.predict(X[-2:] + 1).astype(float),
                               est.predict(np.vstack([X, X[-2:] + 1])).astype(float))


@pytest.mark.parametrize("strategy,steps", [
    (None, 1), ("multioutput", 1), ("multioutput", 2), ("multioutput", 4), ("recursive", 1)])
def test_horizon_forecast_equals_direct_least_squares(strategy, steps):
    """A model of horizon 4 forecasts the 4 steps after the newest row, whatever the multi-step
    settings: each step is statsmodels' least-squares fit of that step on the window."""
    X = _ar_series(120, seed=5)
    L, h = 5, 4
    est = _linear(L=L, pred_win=h, multistep_prediction_strategy=strategy, multistep_prediction_win=steps,
                  store_lookback_history=True).fit(X)
    lags = sm.add_constant(np.array([X[i - L:i, 0] for i in range(L, len(X) - h + 1)]))
    newest = np.concatenate([[1.0], X[-L:, 0]])
    expected = [newest @ sm.OLS(X[L + s:len(X) - h + 1 + s, 0], lags).fit().params for s in range(h)]
    forecast = est.predict(X)
    assert forecast.shape == (h, 1)
    np.testing.assert_allclose(forecast.ravel(), expected, rtol=0, atol=1e-8)
    np.testing.assert_array_equal(est.predict(), forecast)


def test_horizon_forecast_with_look_ahead_values():
    X = _ar_series(80, columns=2)
    L, h = 3, 3
    est = _linear(L=L, targets=(0,), features=(0,), look_ahead=[1], pred_win=h, store_lookback_history=True).fit(X)
    future = np.array([[11.0], [9.0], [12.0]])
    forecast = est.predict(X, supporting_features=future)
    manual = np.vstack([X[-L:], np.column_stack([np.zeros(h), future[:, 0]])])
    assert forecast.shape == (h, 1)
    np.testing.assert_allclose(forecast, est._predict(manual).reshape(h, 1))
    np.testing.assert_array_equal(est.predict(None, future), forecast)


@pytest.mark.parametrize("settings,error", [
    (dict(look_ahead_fcolumns=None, lookback_win=[2, 3]), "lookback_win"),
    (dict(multistep_prediction_strategy="recursive", multistep_prediction_win=0), "multistep_prediction_win"),
    (dict(multistep_prediction_strategy="multioutput", multistep_prediction_win=-1), "multistep_prediction_win"),
    (dict(target_columns=[]), "target_columns"),
    (dict(lookback_win=-2), "lookback_win"),
])
def test_settled_refusals_name_the_parameter(settings, error):
    X = _ar_series(40)
    est = _linear(L=3).fit(X)
    for key, value in settings.items():
        setattr(est, key, value)
    with pytest.raises(ValueError, match=error):
        est.predict(X)


def test_negative_lookback_is_refused_by_fit():
    with pytest.raises(ValueError, match="lookback_win"):
        _linear(L=3, store_lookback_history=True).set_params(lookback_win=-2).fit(_ar_series(40))


@pytest.mark.parametrize("strategy", ["recursive", "multioutput"])
def test_step_counts_beyond_memory_are_refused_before_any_work(address_space_cap, strategy):
    X = _ar_series(40)
    est = _linear(L=3, multistep_prediction_strategy=strategy).fit(X)
    est.multistep_prediction_win = 2 ** 40
    calls = [lambda: est.predict(X)]
    if strategy == "recursive":
        calls += [lambda: est.predit_recursive_multi_step(X[-3:]), lambda: est.predict_multi_step_sliding_window(X)]
    for call in calls:
        with pytest.raises(ValueError, match="multistep_prediction_win=1099511627776 asks for"):
            call()
    est.multistep_prediction_win = 2.0
    with pytest.raises(TypeError, match="multistep_prediction_win"):
        est.predict(X)


def test_look_ahead_values_enter_the_future_row():
    X = _ar_series(60, columns=2)
    est = _linear(L=3, targets=(0,), features=(0,), look_ahead=[1], store_lookback_history=True).fit(X)
    given = est.predict(X, supporting_features=np.array([12.0]))
    manual = np.vstack([X[-3:], [[0.0, 12.0]]])
    np.testing.assert_allclose(given.astype(float), est.predict_sliding_window(manual)[3:].astype(float))
    assert not np.allclose(given.astype(float), est.predict(X, supporting_features=[30.0]).astype(float))
    from_means = est.predict(X)
    np.testing.assert_allclose(from_means.astype(float),
                               est.predict(X, supporting_features=np.matrix(est.look_ahead_mean)).astype(float))


@pytest.mark.parametrize("future, zeros", [
    ([np.nan], [0.0]),
    (np.array([[11.0], [np.nan]]), np.array([[11.0], [0.0]])),
    ([[None], [9.0]], [[0.0], [9.0]]),
])
def test_missing_look_ahead_values_become_zero_in_the_future_rows(future, zeros):
    # every NaN of the assembled future rows is set to 0.0, the given look-ahead values included
    X = _ar_series(60, columns=2)
    pred_win = np.shape(future)[0]
    est = _linear(L=3, targets=(0,), features=(0,), look_ahead=[1], pred_win=pred_win,
                  store_lookback_history=True).fit(X)
    got = est.predict(X, supporting_features=future)
    assert got.shape == (pred_win, 1)
    np.testing.assert_array_equal(got, est.predict(X, supporting_features=zeros))


@pytest.mark.parametrize("exogenous,message", [
    (np.ones((3, 1)), "number of rows in exogenous cols should match with pred win."),
    (np.ones(2), "exogenous cols not in proper format."),
])
def test_exogenous_shape_checks_survive_optimisation(exogenous, message):
    est = VESKTimeSeriesEstimator([], [0], [0], look_ahead_fcolumns=[3, 1], pred_win=2)
    with pytest.raises(AssertionError, match=message):
        est._add_exogenous_to_X(np.zeros((4, 6)), exogenous)
    out = est._add_exogenous_to_X(np.zeros((4, 6)), np.array([[1.0, 2.0], [3.0, 4.0]]))
    np.testing.assert_array_equal(out[4:, [3, 1]], [[1, 2], [3, 4]])
    assert np.isnan(out[4:, [0, 2, 4, 5]]).all()


def test_lookback_history_assembly():
    est = _linear(L=5, store_lookback_history=True).fit(_ar_series(30))
    history = est._add_lookback_history_to_X(None)
    history[:] = 0
    assert est.lookback_data_X.any()
    assert est._add_lookback_history_to_X(np.ones((2, 1))).shape == (7, 1)
    with pytest.raises(Exception, match="The prediction failed"):
        est._add_lookback_history_to_X(np.ones((2, 2)))
    est.store_lookback_history = False
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0045E")):
        est._add_lookback_history_to_X(None)


# --- recursive multi-step prediction -----------------------------------------------------------------------------

def test_recursive_forecast_refuses_columns_it_would_zero():
    X = _ar_series(60, columns=2)
    est = _linear(L=3, targets=(0,), features=(0, 1), multistep_prediction_strategy="recursive",
                  multistep_prediction_win=3).fit(X)
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0050E")):
        est.predict(X)
    est.multistep_prediction_win = 1
    assert est.predict(X).shape == (1, 1)


def test_recursive_forecast_feeds_targets_in_their_columns():
    X = _ar_series(60, columns=3)
    est = _linear(L=3, targets=(2, 0), features=(2, 0), multistep_prediction_strategy="recursive",
                  multistep_prediction_win=3).fit(X)
    out = est.predict(X)
    assert out.shape == (3, 2)
    window = X[-3:].copy()
    for step in range(3):
        one_step = est.predict_sliding_window(np.vstack([window, np.zeros((1, 3))]))[3].astype(float)
        np.testing.assert_allclose(out[step], one_step)
        window = np.vstack([window[1:], [[out[step, 1], 0.0, out[step, 0]]]])


def test_predit_recursive_multi_step_checks_and_flag():
    X = _ar_series(60, columns=2)
    est = _linear(L=4, targets=(0, 1), multistep_prediction_strategy="recursive", multistep_prediction_win=3).fit(X)
    window = X[-4:].copy()
    out = est.predit_recursive_multi_step(window).astype(float)
    # Called directly, each forecast of the window is all three steps: the first step's values
    # are fed back, and every forecast is kept.
    assert out.shape == (9, 2) and not hasattr(est, "is_recursive_multi_step_sliding")
    fed = window.copy()
    for step in range(3):
        forecast = est.predict(fed).astype(float)
        np.testing.assert_allclose(out[3 * step:3 * step + 3], forecast)
        fed = np.vstack([fed[1:], forecast[:1]])
    np.testing.assert_array_equal(window, X[-4:])
    est.is_recursive_multi_step_sliding = False
    np.testing.assert_allclose(est.predit_recursive_multi_step(window).astype(float), out)
    del est.is_recursive_multi_step_sliding
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0048E", "4", "5")):
        est.predit_recursive_multi_step(X[-5:])
    est.feature_columns = [1, 0]
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0050E")):
        est.predit_recursive_multi_step(window)
    assert not hasattr(est, "is_recursive_multi_step_sliding")
    est.pred_win = 2
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0049E")):
        est.predit_recursive_multi_step(window)


# --- sliding-window prediction -----------------------------------------------------------------------------------

@pytest.mark.parametrize("rows,n_out", [(10, 12), (5, 2), (4, 0)])
def test_recursive_sliding_window_shapes(rows, n_out):
    est = _linear(L=3, multistep_prediction_strategy="recursive", multistep_prediction_win=2).fit(_ar_series(40))
    assert est.predict_multi_step_sliding_window(_ar_series(rows)).shape == (n_out, 1)


def test_sliding_window_refusals_clear_the_flag():
    X = _ar_series(40)
    est = _linear(L=3).fit(X)
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0051E")):
        est.predict_multi_step_sliding_window(X)
    est.multistep_prediction_strategy = "recursive"
    est.pred_win = 2
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0049E")):
        est.predict_multi_step_sliding_window(X)
    assert est.is_recursive_multi_step_sliding is False
    est.multistep_prediction_strategy = "multioutput"
    est.pred_win = 1
    np.testing.assert_array_equal(est.predict_multi_step_sliding_window(X), est.predict_sliding_window(X))


@pytest.mark.parametrize("strategy,lookback", [(None, 3), ("Recursive", 3), ("recursive", 0)])
@pytest.mark.parametrize("X", [np.ones((6, 1)), np.ones((6, 0)), "not a table"])
def test_multi_step_sliding_window_refuses_the_strategy_whatever_the_input(strategy, lookback, X):
    est = _linear(L=3, multistep_prediction_strategy=strategy, multistep_prediction_win=2).fit(_ar_series(40))
    est.lookback_win = lookback
    est.look_ahead_fcolumns = None
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0051E")):
        est.predict_multi_step_sliding_window(X)
    assert not hasattr(est, "is_recursive_multi_step_sliding")


@pytest.mark.parametrize("targets,step,settings", [
    ((0,), Flatten, dict(data_transformation_scheme="log")),
    ((0, 1), LocalizedFlatten, dict(multivariate_column_encoding=True)),
    ((0, 1), Flatten, dict(look_ahead_fcolumns=None)),
    ((0, 1), DifferenceFlatten, dict(data_transformation_scheme="sqrt")),
])
def test_batched_road_agrees_with_the_per_window_road(targets, step, settings):
    X = _ar_series(60, columns=len(targets))
    est = _linear(L=4, targets=targets, step=step, multistep_prediction_strategy="recursive",
                  multistep_prediction_win=3)
    for key, value in settings.items():
        setattr(est, key, value)
    est.fit(X)
    sample = X[:16]
    n_windows = 16 - 3 - 4 + 1
    batched = est._recursive_windows_batched(sample, 4, n_windows)
    reference = est._recursive_windows_per_window(sample, 4, n_windows)
    assert batched.shape == (n_windows, 3 * len(targets))
    assert (est._window_cell_map(4, len(targets)) is None) == (step is DifferenceFlatten)
    np.testing.assert_allclose(batched, reference, rtol=1e-10)
    np.testing.assert_allclose(est.predict_multi_step_sliding_window(sample), batched.reshape(-1, len(targets)))


def test_per_window_road_runs_on_one_cpu(monkeypatch):
    X = _ar_series(40)
    est = _linear(L=3, data_transformation_scheme="mean_substraction", multistep_prediction_strategy="recursive",
                  multistep_prediction_win=2).fit(X)
    monkeypatch.setattr(dovremik, "cpu_count", lambda: 1)
    out = est.predict_multi_step_sliding_window(X[:9])
    assert out.shape == (2 * 5, 1) and np.isfinite(out).all()


def test_mean_scheme_takes_the_per_window_road():
    X = _ar_series(60)
    est = _linear(L=4, data_transformation_scheme="mean_division", multistep_prediction_strategy="recursive",
                  multistep_prediction_win=2).fit(X)
    sample = X[:10]
    expected = np.vstack([dovremik._recursive_window_of_sliding_prediction(est, sample[i - 4:i])
                          for i in range(4, 9)]).astype(float)
    np.testing.assert_allclose(est.predict_multi_step_sliding_window(sample), expected)
    assert not np.allclose(expected.ravel(), est._recursive_windows_batched(sample, 4, 5).ravel())


MEAN_SCHEMES = ["mean_division", "mean_substraction", "mean_division_log", "mean_substraction_log"]


@pytest.mark.parametrize("scheme", MEAN_SCHEMES)
@pytest.mark.parametrize("strategy,steps,pred_win", [(None, 1, 1), ("recursive", 3, 1), ("multioutput", 2, 2)])
def test_mean_schemes_forecast_a_constant_series_as_constant(scheme, strategy, steps, pred_win):
    # The rows of zeros that stand for the future rows of a forecast counted in its means: a
    # series of tens was forecast as 7.5 or 8.57.
    X = np.full((60, 1), 10.0)
    est = _linear(L=6, pred_win=pred_win, data_transformation_scheme=scheme, multistep_prediction_strategy=strategy,
                  multistep_prediction_win=steps).fit(X)
    np.testing.assert_allclose(est.predict(X).astype(float), 10.0, rtol=1e-9)
    if strategy == "recursive":
        np.testing.assert_allclose(est.predit_recursive_multi_step(X[-6:]).astype(float), 10.0, rtol=1e-9)


@pytest.mark.parametrize("scheme", ["mean_division", "mean_substraction_log"])
def test_mean_scheme_forecasts_on_many_threads_match_the_serial_ones(scheme):
    # The means of one call's transform were read back by its inverse from the estimator, where
    # another thread's call could have replaced them in between.
    X = _ar_series(160, level=5.0)
    est = _linear(L=4, data_transformation_scheme=scheme, multistep_prediction_strategy="recursive",
                  multistep_prediction_win=3).fit(X[:100])
    inputs = [X[100 + i:120 + i] * (1.0 + 0.1 * i) for i in range(16)]

    def both(x):
        return est.predict(x).astype(float), est.predict(x, prediction_type="sliding_window").astype(float)

    serial = [both(x) for x in inputs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        threaded = list(pool.map(both, inputs * 8))
    for k, (forecast, sliding) in enumerate(threaded):
        np.testing.assert_array_equal(forecast, serial[k % 16][0])
        np.testing.assert_array_equal(sliding, serial[k % 16][1])



@pytest.mark.parametrize("scheme", ["mean_division", "mean_substraction_log"])
def test_a_mean_scheme_score_inverts_its_targets_with_the_means_of_its_own_transform(scheme):
    # score read the means back from the estimator to bring its targets to the series' scale;
    # another thread's call on the same estimator had replaced them in between.
    X = _ar_series(160, level=5.0)
    est = _linear(L=4, data_transformation_scheme=scheme).fit(X[:100])
    mine, other = X[100:140], X[120:160] * 3.0
    expected = est.score(mine)
    step = est.transformer_steps[0]
    transform = step.transform

    def transform_after_another_score(*args, **kwargs):
        del step.transform  # only once
        worker = threading.Thread(target=est.score, args=(other,))
        worker.start()
        worker.join()
        return transform(*args, **kwargs)

    step.transform = transform_after_another_score
    assert est.score(mine) == expected
    assert "transform" not in vars(step)



class _CallingBackBaggedLinear(_BaggedLinear):
    """Runs `call_back` (once) at the start of its next prediction or interval."""

    call_back = None

    def _call_back(self):
        call_back, self.call_back = self.call_back, None
        if call_back is not None:
            call_back()

    def predict(self, X):
        self._call_back()
        return super().predict(X)

    def predict_proba(self, X):
        self._call_back()
        return super().predict_proba(X)


@pytest.mark.parametrize("step, features", [(DifferenceFlatten, [0]), (NormalizedFlatten, [0]),
                                            (DifferenceNormalizedFlatten, [0]), (DifferenceFlattenX, [0, 1])])
@pytest.mark.parametrize("call", ["forecast", "sliding", "intervals"])
def test_a_call_made_from_inside_the_models_prediction_leaves_the_enclosing_calls_inverse(step, features, call):
    # A prediction of the same estimator made from within its model's prediction (on the same
    # thread) transformed other data with the same flatten, and the enclosing call inverted its
    # own predictions with that data's scaling: other numbers, or shapes that do not broadcast.
    X = _ar_series(160, columns=2, level=5.0)
    est = _linear(L=4, features=features, step=step)
    est.steps[-1] = ("bagged", _CallingBackBaggedLinear())
    est.fit(X[:100])
    run = {"forecast": lambda x: est.predict(x), "sliding": lambda x: est.predict(x, prediction_type="sliding_window"),
           "intervals": lambda x: est.predict_proba(x)}[call]
    mine, other = X[100:130], X[110:160] * 4.0 + 30.0
    expected = np.asarray(run(mine), dtype=float)
    est.estimator.call_back = lambda: run(other)
    got = np.asarray(run(mine), dtype=float)
    assert est.estimator.call_back is None
    np.testing.assert_array_equal(got, expected)



_CALLS = {"forecast": lambda est, x: est.predict(x),
          "sliding": lambda est, x: est.predict(x, prediction_type="sliding_window"),
          "score": lambda est, x: est.score(x),
          "intervals": lambda est, x: est.predict_proba(x),
          "recursive": lambda est, x: est.predit_recursive_multi_step(x[-4:])}


@pytest.mark.parametrize("step, scheme, strategy, pred_win, outer, inner", [
    (Flatten, "mean_division", "multioutput", 3, "forecast", "sliding"),
    (Flatten, "mean_division", "multioutput", 3, "forecast", "score"),
    (Flatten, "mean_division", "recursive", 1, "intervals", "sliding"),
    (Flatten, None, "recursive", 1, "recursive", "forecast"),
    (Flatten, None, "recursive", 1, "intervals", "intervals"),
    (NormalizedFlatten, None, "multioutput", 3, "forecast", "score"),
])
def test_a_call_made_from_inside_the_model_starts_afresh(step, scheme, strategy, pred_win, outer, inner):
    # What a call holds on its thread for the calls made inside it (the placeholder rows that its
    # means leave out, that it is a recursion from windows, the steps its recursive intervals have
    # left) reached a call of the same estimator made from within its model: a one-step forecast
    # taken for a step of the recursion, intervals of the wrong length, means without the newest
    # rows; and a score made there left its own flatten scaling to the enclosing call's inverse.
    X = _ar_series(160, level=5.0)
    est = _linear(L=4, step=step, pred_win=pred_win, data_transformation_scheme=scheme, multistep_prediction_strategy=strategy,
                  multistep_prediction_win=3)
    est.steps[-1] = ("bagged", _CallingBackBaggedLinear())
    est.fit(X[:100])
    mine, other = X[100:130], X[110:160] * 4.0 + 30.0
    expected_outer = np.asarray(_CALLS[outer](est, mine), dtype=float)
    expected_inner = np.asarray(_CALLS[inner](est, other), dtype=float)
    inside = []
    est.estimator.call_back = lambda: inside.append(_CALLS[inner](est, other))
    got = np.asarray(_CALLS[outer](est, mine), dtype=float)
    assert len(inside) == 1
    np.testing.assert_array_equal(np.asarray(inside[0], dtype=float), expected_inner)
    np.testing.assert_array_equal(got, expected_outer)


class _GatedBaggedLinear(_CallingBackBaggedLinear):
    """Holds the first prediction made on `thread` until `release` is set, once `inside` is set."""

    def gate(self, thread):
        self.thread, self.inside, self.release = thread, threading.Event(), threading.Event()

    def _call_back(self):
        if threading.current_thread() is getattr(self, "thread", None) and not self.inside.is_set():
            self.inside.set()
            self.release.wait(timeout=120)


@pytest.mark.parametrize("call", ["sliding_windows", "intervals"])
def test_a_recursive_call_on_another_thread_leaves_this_threads_forecasts(call):
    # The recursive sliding-window forecast and the recursive intervals marked the estimator while
    # they ran: a forecast on another thread in the meantime took the one-step road (one step instead
    # of three), and intervals took the inner road of a running recursion.
    X = _ar_series(60)
    est = _linear(L=3, multistep_prediction_strategy="recursive", multistep_prediction_win=3)
    est.steps[-1] = ("ens", _GatedBaggedLinear())
    est.fit(X)
    newest = X[-3:]
    forecast, bounds = est.predict(newest), est.predict_proba(newest)
    run = {"sliding_windows": lambda: est.predict_multi_step_sliding_window(X[:20]),
           "intervals": lambda: est.predict_proba(newest)}[call]
    expected = run()
    results = []
    worker = threading.Thread(target=lambda: results.append(run()))
    est.estimator.gate(worker)
    worker.start()
    assert est.estimator.inside.wait(timeout=120)
    try:
        meanwhile = est.predict(newest), est.predict_proba(newest)
    finally:
        est.estimator.release.set()
        worker.join()
    np.testing.assert_array_equal(meanwhile[0], forecast)
    np.testing.assert_array_equal(meanwhile[1], bounds)
    np.testing.assert_array_equal(results[0], expected)


# --- prediction intervals ----------------------------------------------------------------------------------------

def test_intervals_need_an_ensemble():
    est = _linear(L=3, multistep_prediction_strategy="recursive").fit(_ar_series(30))
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0053E")):
        est.predict_proba(_ar_series(10))
    assert not hasattr(est, "recursive_cnt")


def _interval_estimator(L=3, targets=(0,), step=Flatten, **kwargs):
    est = _linear(L=L, targets=targets, step=step, **kwargs)
    est.steps[-1] = ("ens", _BaggedLinear())
    return est


def test_direct_intervals_cover_every_window():
    X = _ar_series(60)
    est = _interval_estimator(L=3, multistep_prediction_win=3).fit(X)
    bounds = est.predict_proba(X[:10])
    assert bounds.shape == (1, 10 - 3 + 3, 2)
    assert np.all(bounds[..., 0] <= bounds[..., 1])


@pytest.mark.parametrize("rows", [3, 20])
def test_recursive_intervals_from_the_newest_window(rows):
    X = _ar_series(60)
    est = _interval_estimator(L=3, multistep_prediction_strategy="recursive", multistep_prediction_win=3).fit(X)
    bounds = est.predict_proba(X[-rows:])
    assert bounds.shape == (3, 1, 2) and not hasattr(est, "recursive_cnt")
    point = est.predict(X[-rows:]).ravel()
    np.testing.assert_allclose(bounds[0, 0], est.predict_proba(X[-3:])[0, 0])
    assert np.all((bounds[:, 0, 0] <= point + 1e-9) & (point - 1e-9 <= bounds[:, 0, 1]))


@pytest.mark.parametrize("scheme", MEAN_SCHEMES)
@pytest.mark.parametrize("strategy", [None, "recursive"])
def test_mean_scheme_intervals_of_a_constant_series(scheme, strategy):
    X = np.full((60, 1), 10.0)
    est = _interval_estimator(L=3, data_transformation_scheme=scheme, multistep_prediction_strategy=strategy,
                              multistep_prediction_win=3).fit(X)
    np.testing.assert_allclose(est.predict_proba(X[-3:]), 10.0, rtol=1e-9)


@pytest.mark.parametrize("scheme, level", [("reciprocal", 3.0), ("mean_division", -10.0)])
def test_each_bound_is_the_inverse_of_the_ensembles_bound_of_its_side(scheme, level):
    """The lower bound is the inverse value transform of the ensemble's lower bound, the upper one
    of its upper bound: under a decreasing inverse (the reciprocal, a division by a negative mean)
    the first exceeds the second. Each pair was reordered, so the two sides traded places."""
    X = _ar_series(60, level=level)
    est = _interval_estimator(L=3, data_transformation_scheme=scheme).fit(X)
    asked = []
    ensemble_bounds = est.estimator.predict_proba
    est.estimator.predict_proba = lambda Xt: asked.append(ensemble_bounds(Xt)) or asked[-1]
    rows = X[:12]
    bounds = est.predict_proba(rows)
    lower, upper = np.asarray(asked[0]).T  # (windows, 1) each
    assert np.all(lower < upper)
    est._input_data_transformation(rows)  # the means of the rows, which a mean scheme's inverse reads
    np.testing.assert_allclose(bounds[..., 0].T, est._output_data_transformation(lower), rtol=1e-12)
    np.testing.assert_allclose(bounds[..., 1].T, est._output_data_transformation(upper), rtol=1e-12)
    assert np.all(bounds[..., 0] > bounds[..., 1])


@pytest.mark.parametrize("step", [LocalizedFlatten, DifferenceFlatten])
def test_multi_step_bounds_are_regrouped_like_points(step):
    X = _ar_series(80, columns=3)
    est = _interval_estimator(L=4, targets=(0, 1), step=step, pred_win=3).fit(X)
    est.multistep_prediction_win = 0
    bounds = est.predict_proba(X[:20])
    points = est._predict(X[:20])
    assert bounds.shape == (6, points.shape[0], 2)
    assert np.all(bounds[..., 0] <= bounds[..., 1])


class _PointBounds(EnsembleRegressor):
    """One least-squares fit whose lower and upper bounds are both its prediction."""

    def __init__(self):
        pass

    def get_params(self, deep=True):
        return {}

    def fit(self, X, y):
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return self.model_.predict(X)

    def predict_proba(self, X):
        point = self.model_.predict(X)
        return np.array([point, point]).T


@pytest.mark.parametrize("step", [LocalizedFlattenX, DifferenceFlattenX])
def test_multi_step_bounds_of_the_flattens_with_features_keep_one_row_per_window_and_target(step):
    # Bounds of the flattens with extra features keep the layout of their inverse transform: one
    # row per (window, target), the horizon steps as columns; point forecasts are regrouped to one
    # row per window. They were regrouped like the points.
    X = _ar_series(80, columns=3)
    est = _linear(L=4, targets=(0, 1), features=(0, 1, 2), step=step, pred_win=3)
    est.steps[-1] = ("ens", _PointBounds())
    est.fit(X)
    est.multistep_prediction_win = 0
    bounds = est.predict_proba(X[:20])
    points = est._predict(X[:20])
    windows, k = points.shape[0], 2
    assert bounds.shape == (3, windows * k, 2)
    np.testing.assert_array_equal(bounds[..., 0], bounds[..., 1])
    for s in range(3):
        for w in range(windows):
            for t in range(k):
                assert bounds[s, w * k + t, 0] == pytest.approx(points[w, s * k + t], rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("step", [LocalizedFlatten, DifferenceFlatten])
def test_intervals_and_score_of_a_model_fitted_with_the_target_mask(step):
    # The final estimator learnt the windows with the one-hot target mask appended; its bounds and
    # its score are asked for the same columns. Without the mask every interval call failed (0052E)
    # and every score failed on the column count.
    X = _ar_series(80, columns=2)
    est = _linear(L=4, targets=(0, 1), step=step, multivariate_column_encoding=True)
    est.steps[-1] = ("ens", _PointBounds())
    est.fit(X)
    bounds = est.predict_proba(X[:20])
    points = est._predict(np.concatenate((X[:20], np.zeros((1, 2)))))
    windows = bounds.shape[1]
    assert bounds.shape == (2, 20 - 4 + 1, 2)
    np.testing.assert_allclose(bounds[..., 0].T, points[-windows:].astype(float), rtol=1e-12)
    np.testing.assert_array_equal(bounds[..., 0], bounds[..., 1])
    Xt, yt = est._data_transform(X[:30])
    masked = est._multi_variate_col_encoder(Xt)
    assert masked.shape[1] == Xt.shape[1] + 2
    expected = -mean_absolute_error(yt, est.estimator.predict(masked))
    assert est.score(X[:30]) == pytest.approx(expected, rel=1e-12)


def test_interval_failures_become_0052e():
    est = _interval_estimator(L=3).fit(_ar_series(30))
    est.estimator.members_ = []
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0052E")):
        est.predict_proba(_ar_series(10))


def test_transformer_helper_regroups_rows():
    est = VESKTimeSeriesEstimator([], [0, 1], [0, 1])
    y = np.arange(14.0).reshape(7, 2)
    out = est._transformer_helper(y)
    assert out.shape == (3, 4)
    np.testing.assert_array_equal(out[1], [y[2, 0], y[3, 0], y[2, 1], y[3, 1]])
    assert est._transformer_helper(y[:1]).shape == (0, 4)


# --- parameters, scoring, display, pickles -------------------------------------------------------------------------

def test_params_without_estimator_and_clone():
    est = _linear(L=3)
    assert "estimator" not in est.get_params()
    twin = clone(est)
    assert twin.lookback_win == 3 and "VESKTimeSeriesEstimator" in repr(est)
    est.fit(_ar_series(30))
    assert est.get_params()["estimator"] is est.estimator
    assert "estimator" not in str(est) and str(est).endswith("time_column=-1)")


def test_set_params_routes_and_copies():
    est = _linear(L=3)
    value = [7]
    est.set_params(lookback_win=7, t__pred_win=2, lr__fit_intercept=False, custom=value)
    assert est.lookback_win == 7 and est.steps[0][1].lookback_win == 7 and est.steps[0][1].pred_win == 2
    assert est.pred_win == 1 and est.steps[1][1].fit_intercept is False
    value.append(8)
    assert est.custom == [7]
    est.set_params(t__lookback_win=4)
    assert est.steps[0][1].lookback_win == 4 and est.lookback_win == 7
    with pytest.raises(AttributeError):
        est.set_params(is_exogenous_pipeline_=True)


def test_score_and_display_transformations():
    X = _ar_series(50)
    est = _linear(L=3, data_transformation_scheme="log").fit(X)
    Xt, yt = est._data_transform(est._input_data_transformation(X))
    expected = -np.mean(np.abs(np.expm1(yt).ravel() - est.estimator.predict(Xt)))
    assert est.score(X) == pytest.approx(expected)
    shown = est._display_transformations(X[:20])
    assert shown[0].shape == (17, 3)


def test_pickle_round_trip_and_older_state():
    est = _linear(L=3).fit(_ar_series(40))
    restored = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(restored.predict(_ar_series(10)), est.predict(_ar_series(10)))
    state = est.__getstate__()
    del state["look_ahead_fcolumns"]
    older = VESKTimeSeriesEstimator.__new__(VESKTimeSeriesEstimator)
    older.__setstate__(state)
    assert older.look_ahead_fcolumns is None
    assert not older.is_exogenous_pipeline_


# --- exogenous-pipeline protocol ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("look_ahead,features,targets,exogenous,future", [
    (None, [0, 1, 2], [0], False, False),
    ([], [0, 1], [1, 0], False, False),
    ([], [0, 1, 2], [1, 0], True, False),
    ([], [], [], True, False),
    ([2], [0], [0], True, True),
])
def test_exogenous_properties(look_ahead, features, targets, exogenous, future):
    est = VESKTimeSeriesEstimator([], features, targets, look_ahead_fcolumns=look_ahead)
    assert est.is_exogenous_pipeline_ is exogenous and est.is_future_exogenous_pipeline_ is future


def test_adjust_indices():
    est = VESKTimeSeriesEstimator([("f", Flatten([0], [0], lookback_win=2)), ("lr", LinearRegression())], [0], [0],
                                  lookback_win=2).fit(_ar_series(20))
    est._adjust_indices(target_columns=[3], feature_columns=[3])
    assert est.steps[0][1].target_col_index == [3] and est.feature_columns == [3]
    est._adjust_indices()
    with pytest.raises(RuntimeError, match="Should not call adjust_indices on an exogenous pipeline"):
        est._adjust_indices()
    ens = DifferenceFlattenAutoEnsembler([0], [0], 3, 1)
    ens.transformer_steps = [ens.steps[0][1]]
    ens._adjust_indices(target_columns=[3], feature_columns=[3, 4])
    assert ens.feature_columns == [3, 4] and ens.steps[0][1].feature_col_index == [3]


def test_reset_feature_columns_and_lookback():
    est = VESKTimeSeriesEstimator([], [0], [0])
    assert est._reset_fc_cols_and_lookback([0, 1, 2], [0], [5, -1, 3], 1) == ([0, 2], [5, 3], [1])
    assert est._reset_fc_cols_and_lookback([0, 1, 2], [0], 5, 1) == ([0, 1, 2], 5, [])
    with pytest.raises(AssertionError, match="feature col should not be part of target col."):
        est._reset_fc_cols_and_lookback([0, 1], [0], [-1, 2], 1)


# --- flatten auto-ensemblers -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls,n_jobs,targets,pred_win,expected", [
    (FlattenAutoEnsembler, 4, [0, 1, 2], 1, 3),
    (DifferenceFlattenAutoEnsembler, 4, [0, 1, 2], 1, 1),
    (LocalizedFlattenAutoEnsembler, 0, [0], 3, 1),
    (FlattenAutoEnsembler, 2, [0], 5, 2),
])
def test_auto_ensembler_job_count(cls, n_jobs, targets, pred_win, expected):
    assert cls(targets, targets, 3, pred_win, n_jobs=n_jobs).n_jobs == expected


@pytest.mark.parametrize("n_targets,pred_win,passed", [(20, 100, (4, 2)), (19, 100, (2, 1)), (20, 99, (2, 1))])
def test_budget_rule_doubles_only_what_the_search_gets(n_targets, pred_win, passed):
    columns = list(range(n_targets))
    est = FlattenAutoEnsembler(columns, columns, 3, pred_win)
    regressor = est.steps[1][1]
    assert (regressor.total_execution_time, regressor.execution_time_per_pipeline) == passed
    assert (est.total_execution_time, est.execution_time_per_pipeline) == (2, 1)
    twin = clone(est)
    assert (twin.steps[1][1].total_execution_time, twin.total_execution_time) == (passed[0], 2)
    assert DifferenceFlattenAutoEnsembler(columns, columns, 3, pred_win).steps[1][1].total_execution_time == 2


@pytest.mark.parametrize("features,targets,look_ahead,expected", [
    ([0, 1], [0, 1], [], DifferenceFlatten),
    ([0, 1], [0, 1], [2], DifferenceFlattenX),
    ([0, 1, 2], [0, 1], [], DifferenceFlattenX),
    ([0, 0, 1], [0, 1], [], DifferenceFlattenX),
    ([0, 1], [0, 1], None, DifferenceFlatten),
])
def test_variant_rule(features, targets, look_ahead, expected):
    est = DifferenceFlattenAutoEnsembler(features, targets, 3, 1, look_ahead_fcolumns=look_ahead)
    assert est.steps[0][0] == "DifferenceFlatten" and type(est.steps[0][1]) is expected
    local = LocalizedFlattenAutoEnsembler(features, targets, 3, 1, look_ahead_fcolumns=look_ahead)
    assert local.steps[0][0] == "LocalizedFlatten"


@pytest.mark.parametrize("cls", [FlattenAutoEnsembler, DifferenceFlattenAutoEnsembler, LocalizedFlattenAutoEnsembler])
def test_auto_ensemblers_refuse_no_leaders(cls):
    with pytest.raises(ValueError, match="n_leaders_for_ensemble"):
        cls([0], [0], 3, 1, n_leaders_for_ensemble=0)


@pytest.mark.parametrize("build,message_id", [
    (lambda: DifferenceFlattenAutoEnsembler([0, 1], [1, 0], 3, 1), "VARNEXTSLIBS0035E"),
    (lambda: FlattenAutoEnsembler([0], [0], 3, 1, dag_granularity="huge"), "VARNEXTSLIBS0037E"),
])
def test_auto_ensembler_construction_failures(build, message_id):
    with pytest.raises(Exception, match=_text(message_id)):
        build()
    with pytest.raises(TypeError):
        LocalizedFlattenAutoEnsembler([0], [0], 3, 1, steps=[])


def test_auto_ensembler_names_and_set_params():
    est = FlattenAutoEnsembler([0, 1], [0, 1], 10, 1, multivariate_column_encoding=True)
    assert est.name() == "FlattenAutoEnsembler" and est.multivariate_column_encoding is True
    assert pickle.loads(pickle.dumps(est)).name() == "FlattenAutoEnsembler"
    assert LocalizedFlattenAutoEnsembler([0], [0], 3, 1).name() == "LocalizedFlattenAutoEnsembler"
    assert est.set_params(total_execution_time=10) is est
    assert est.total_execution_time == 10 and est.steps[1][1].total_execution_time == 2
    est.set_params(AutoEnsemble__total_execution_time=10)
    assert est.steps[1][1].total_execution_time == 10
    assert isinstance(est, BaseEstimator) and isinstance(est.steps[1][1], EnsembleRegressor)


@pytest.fixture(scope="module")
def macro():
    data = sm.datasets.macrodata.load_pandas().data
    return np.log(data[["realgdp", "realcons", "realinv"]].to_numpy())


@pytest.mark.parametrize("cls", [FlattenAutoEnsembler, DifferenceFlattenAutoEnsembler, LocalizedFlattenAutoEnsembler])
def test_auto_ensemblers_forecast_macrodata_with_intervals(cls, macro):
    train = macro[:-8]
    # the search bounded by count, not by seconds: every candidate of the tiny graph scored once
    est = cls([0, 1, 2], [0, 1, 2], 6, 1, total_execution_time=None, execution_time_per_pipeline=None,
              dag_granularity="tiny", n_leaders_for_ensemble=2, n_estimators_for_pred_interval=4,
              store_lookback_history=True, n_jobs=1)
    est.set_params(AutoEnsemble__dampelor__level="Early").fit(train)
    forecast = est.predict().astype(float)
    assert forecast.shape == (1, 3)
    np.testing.assert_allclose(forecast, macro[-8:-7], rtol=0.02)
    bounds = est.predict_proba(train[-10:])
    assert bounds.shape[0] == 3 and bounds.shape[-1] == 2
    assert np.all(bounds[..., 0] <= bounds[..., 1])
    assert "estimator" in est.get_params() and dovremik.__file__.endswith(".so")
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(est)).predict(), est.predict())


@pytest.fixture(scope="module")
def two_sines():
    t = np.arange(160.0)
    return np.column_stack([np.sin(t / 5), np.cos(t / 7)])


@pytest.mark.parametrize("strategy", [None, "multioutput", "recursive"])
@pytest.mark.parametrize("cls", [FlattenAutoEnsembler, DifferenceFlattenAutoEnsembler, LocalizedFlattenAutoEnsembler])
def test_auto_ensemblers_forecast_their_horizon(cls, strategy, two_sines):
    """With the default multi-step window of 1, a horizon of 4 gives the 4 steps after the newest
    row, one row per step; a noiseless pair of sines is followed closely."""
    train, truth = two_sines[:-4], two_sines[-4:]
    est = cls([0, 1], [0, 1], 12, 4, total_execution_time=None, execution_time_per_pipeline=None,
              dag_granularity="tiny", n_leaders_for_ensemble=2, n_estimators_for_pred_interval=4,
              multistep_prediction_strategy=strategy, store_lookback_history=True, n_jobs=1)
    est.set_params(AutoEnsemble__dampelor__level="Early").fit(train, train)
    forecast = est.predict(train)
    assert forecast.shape == (4, 2) and np.isfinite(forecast.astype(float)).all()
    np.testing.assert_allclose(forecast.astype(float), truth, atol=0.01)
    np.testing.assert_array_equal(est.predict(), forecast)


def _model_only_score(estimator, X, y):
    """A score that depends on the fitted model alone: its predictions for a fixed input."""
    return float(np.sum(estimator.predict(np.ones((1, X.shape[1])))))


def _poisoned_holdout(series, lookback, pred_win, n_targets):
    """The series with every value of the search's held-out horizons (the last 30 % of the
    windows, one row per window and target) of its first column set to 1e4."""
    n_rows = (len(series) - lookback - pred_win + 1) * n_targets
    first_test_step = (n_rows - int(0.3 * n_rows)) // n_targets
    poisoned = series.copy()
    poisoned[first_test_step + lookback:, 0] = 1e4
    return poisoned


def _leaderboard(est, data):
    """The (pipeline, score) board of the tiny search behind `est` fitted on `data`, scored by
    the fitted models alone."""
    est.steps[-1][1].dampelor.set_params(level="Early", cv=None, scoring=_model_only_score)
    search = est.fit(data).steps[-1][1].dampelor
    return [(search._get_sklearn_str_repr(pipeline), score) for score, pipeline in search._leaderboard]


_TINY_SEARCH = dict(dag_granularity="tiny", total_execution_time=None, execution_time_per_pipeline=None,
                    n_leaders_for_ensemble=1, n_estimators_for_pred_interval=1, n_jobs=1)


@pytest.mark.parametrize("cls,n_targets,pred_win", [
    (FlattenAutoEnsembler, 1, 1), (FlattenAutoEnsembler, 1, 3), (LocalizedFlattenAutoEnsembler, 1, 3),
    (DifferenceFlattenAutoEnsembler, 2, 1), (DifferenceFlattenAutoEnsembler, 2, 3)])
def test_search_folds_never_train_on_the_holdout_horizon(cls, n_targets, pred_win):
    # The search scores each candidate on the last 30 % of the windows. Windows whose horizon
    # reaches into the held-out time steps trained the candidates: a holdout value changed the fit.
    lookback, n = 4, 120
    columns = list(range(n_targets))
    series = _ar_series(n, columns=n_targets)

    def board(data):
        return _leaderboard(cls(columns, columns, lookback, pred_win, **_TINY_SEARCH), data)

    clean = board(series)
    assert len(clean) == 5 + 3  # five regressors after the first scaling, the best three after the other
    assert board(_poisoned_holdout(series, lookback, pred_win, n_targets)) == clean


def test_search_folds_of_the_normalised_flatten_with_features_keep_each_target_row_apart():
    # The normalised flatten with extra features gives one row per window and target like the
    # other column-wise flattens; its folds kept a gap of one row a step, so the last training
    # windows of two targets held the first held-out values.
    lookback, pred_win = 4, 3
    series = _ar_series(120, columns=3)

    def board(data):
        est = LocalizedFlattenAutoEnsembler([0, 1, 2], [0, 1], lookback, pred_win, **_TINY_SEARCH)
        est.steps[0] = ("t", NormalizedFlattenX([0, 1, 2], [0, 1], lookback_win=lookback, pred_win=pred_win))
        return _leaderboard(est, data)

    clean = board(series)
    assert len(clean) == 5 + 3
    assert board(_poisoned_holdout(series, lookback, pred_win, 2)) == clean


@pytest.mark.parametrize("cls,n_targets,n,lookback,pred_win", [
    (FlattenAutoEnsembler, 1, 25, 5, 10), (FlattenAutoEnsembler, 1, 10, 2, 4),
    (LocalizedFlattenAutoEnsembler, 1, 25, 5, 10), (DifferenceFlattenAutoEnsembler, 2, 14, 3, 6)])
def test_auto_ensemblers_fit_series_shorter_than_the_fold_gap(cls, n_targets, n, lookback, pred_win):
    # A horizon longer than the training rows of every search fold leaves no fold with a training
    # window whose targets end before its test rows: the search still runs on narrower gaps.
    columns = list(range(n_targets))
    est = cls(columns, columns, lookback, pred_win, dag_granularity="tiny", total_execution_time=None,
              execution_time_per_pipeline=None, n_leaders_for_ensemble=1, n_estimators_for_pred_interval=1,
              n_jobs=1, store_lookback_history=True)
    forecast = est.fit(_ar_series(n, columns=n_targets)).predict()
    assert forecast.shape == (pred_win, n_targets) and np.isfinite(forecast.astype(float)).all()


class _ReshapedLinear(BaseEstimator):
    """A least-squares fit whose predictions come back changed by `kind`."""

    def __init__(self, kind=None):
        self.kind = kind

    def fit(self, X, y):
        self.coef_ = np.linalg.lstsq(np.column_stack((X, np.ones(len(X)))), y, rcond=None)[0]
        return self

    def predict(self, X):
        y = np.column_stack((X, np.ones(len(X)))) @ self.coef_
        y2 = y.reshape(len(y), -1)
        return {None: y, "a-row-short": y[:-1], "a-row-more": np.concatenate((y, y[:1])), "a-number": y.ravel()[0],
                "none": None, "a-column-more": np.hstack((y2, y2)), "no-column": y2[:, :0]}[self.kind]


@pytest.mark.parametrize("kind", ["a-row-short", "a-row-more", "a-number", "none", "a-column-more", "no-column"])
@pytest.mark.parametrize("pred_win,strategy,step", [
    (2, "multioutput", Flatten), (2, "multioutput", NormalizedFlatten), (1, "recursive", Flatten),
    (1, None, Flatten),
], ids=["multioutput", "multioutput-normalized", "recursive", "one-step"])
def test_final_estimator_predictions_of_another_shape_are_refused(kind, pred_win, strategy, step):
    """The predictions were reshaped as they came: a row short or a column short gave a forecast of no
    rows, a row more or a column more one of twice the rows, a number or None one row of it, or the
    recursion failed later on with "Input contains NaN"."""
    X = _ar_series(60)
    est = _linear(L=4, pred_win=pred_win, step=step, multistep_prediction_strategy=strategy,
                  multistep_prediction_win=2 if strategy else 1)
    est.steps[-1] = ("odd", _ReshapedLinear())
    est.fit(X)
    expected = est.predict(X)
    est.estimator.set_params(kind=kind)
    with pytest.raises(ValueError, match=r"the final estimator predicted an array of shape .* windows; expected "
                                         r"\d+ rows, one per window, of \d+ values each"):
        est.predict(X)
    est.estimator.set_params(kind=None)
    np.testing.assert_array_equal(est.predict(X), expected)


class _LockedLinear(LinearRegression):
    """A linear regression that holds a lock once fitted, so that it cannot be pickled."""

    def fit(self, X, y, sample_weight=None):
        self.lock_ = threading.Lock()
        return super().fit(X, y, sample_weight)


def test_recursive_sliding_windows_of_an_estimator_that_cannot_be_pickled_name_it():
    """The per-window road sends the estimator to worker processes: one that cannot be pickled failed
    with joblib's "Could not pickle the task to send it to the workers." alone."""
    X = _ar_series(40)
    est = _linear(L=3, multistep_prediction_strategy="recursive", multistep_prediction_win=2,
                  data_transformation_scheme="mean_division")
    est.steps[-1] = ("lr", _LockedLinear())
    est.fit(X)
    with pytest.raises(pickle.PicklingError, match=r"sends the estimator to \d+ worker processes, which needs it "
                                                   r"pickled: its final estimator \(_LockedLinear\) cannot be "
                                                   r"pickled: TypeError: cannot pickle '_thread.lock' object"):
        est.predict_multi_step_sliding_window(X)
    assert est.is_recursive_multi_step_sliding is False
