"""Trend-to-residual forecaster: components, fitting, forecasts, intervals, sliding windows, updates."""

import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy import stats
from sklearn.base import BaseEstimator, clone
from sklearn.linear_model import LinearRegression
from statsmodels.tsa.ar_model import AutoReg

from varnex_ts_libs.utils import capacity
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.estimators.time_series.models.base import VESKTimeSeriesForecaster
from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import (
    FourierTermEstimator, Fravlund, GeneralizedDifferenceRegressor, GeneralizedMeanRegressor, MeanEstimator,
    PolyEstimator, TrendEstimator)


def _series(n=150, period=12, seed=0):
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    return 5 + 0.03 * t + np.sin(2 * np.pi * t / period) + rng.normal(0, 0.3, n)


def _column(values):
    """A series as the one-column table that the default columns select from."""
    return np.asarray(values, dtype=float).reshape(-1, 1)


@pytest.fixture
def history():
    """150 training values followed by 20 new ones."""
    y = _series(170)
    return y[:150], y[150:]


def _ar_peer(y_train, y_all, L):
    """numpy line + statsmodels AutoReg on its residuals, over the whole series y_all."""
    n = len(y_train)
    line = np.poly1d(np.polyfit(np.arange(n), y_train, 1))
    residual = y_train - line(np.arange(n))
    params = AutoReg(residual, lags=L, trend="c").fit().params
    extended = AutoReg(y_all - line(np.arange(len(y_all))), lags=L, trend="c")
    return line, residual, params, extended


# ---------------------------------------------------------------- components

def test_trend_estimators_worked_examples():
    assert MeanEstimator().fit(np.zeros((4, 1)), np.array([1, 2, 3, 6])).z == 3.0
    np.testing.assert_array_equal(MeanEstimator().fit(None, [1, 2, 3, 6]).predict(np.ones((5, 1))), [3.0] * 5)
    assert MeanEstimator().fit(None, [1.0]).predict(np.zeros((0, 1))).shape == (0,)
    poly = PolyEstimator().fit(np.array([[0], [1], [2]]), np.array([1, 2, 5]))
    np.testing.assert_allclose(poly.predict(np.array([[0], [1], [2]])), [1, 2, 5], atol=1e-12)
    np.testing.assert_allclose(poly.predict(np.array([[3]])), [10], atol=1e-12)
    t = np.arange(10).reshape(-1, 1)
    assert TrendEstimator().fit(t, 2 * t.ravel() + 1).predict(np.array([[10]]))[0] == pytest.approx(21)


@pytest.mark.parametrize("cls,attr", [(TrendEstimator, "base_model"), (GeneralizedDifferenceRegressor, "model"),
                                      (GeneralizedMeanRegressor, "model")])
def test_default_models_are_not_shared(cls, attr):
    a, b = cls(), cls()
    assert getattr(a, attr) is not getattr(b, attr)
    given = LinearRegression()
    assert getattr(cls(**{attr: given}), attr) is given
    x = np.random.default_rng(1).normal(size=(30, 3))
    a.fit(x, x[:, 0] * 2)
    b.fit(x, x[:, 1] * -3)
    assert not np.allclose(a.predict(x), b.predict(x))


def test_component_estimators_derive_from_the_scikit_learn_base_alone():
    for cls in (MeanEstimator, PolyEstimator, TrendEstimator, FourierTermEstimator, GeneralizedDifferenceRegressor,
                GeneralizedMeanRegressor):
        assert cls.__bases__ == (BaseEstimator,)
    for cls in (GeneralizedDifferenceRegressor, GeneralizedMeanRegressor):
        assert sorted(cls().get_params(deep=False)) == ["feature_columns", "model", "target_columns", "time_column"]
        assert clone(cls(model=LinearRegression(fit_intercept=False))).model.fit_intercept is False


def test_difference_regressor_on_a_ramp():
    t = np.arange(2, 21)
    rows = np.column_stack([t, t - 1, t - 2]).astype(float)
    model = GeneralizedDifferenceRegressor().fit(rows, t + 1.0)
    new = np.array([[100.0, 99.0, 98.0], [5.0, 4.0, 3.0]])
    np.testing.assert_allclose(model.predict(new), [101.0, 6.0])
    np.testing.assert_array_equal(rows[:, 0], t)  # the caller's rows are unchanged
    assert model.model.n_features_in_ == 2


def test_mean_regressor_equals_a_plain_linear_regression():
    x = np.random.default_rng(2).normal(size=(40, 3))
    y = x @ [1.0, -2.0, 0.5] + 3
    ours = GeneralizedMeanRegressor().fit(x, y)
    assert ours.model.n_features_in_ == 4
    np.testing.assert_allclose(ours.predict(x), LinearRegression().fit(x, y).predict(x), atol=1e-9)


@pytest.mark.parametrize("period,terms,p,names", [
    (12, 3, [1 / 12, 1 / 6, 1 / 4], ["Four_S12-0", "Four_C12-0", "Four_S12-1", "Four_C12-1", "Four_S12-2", "Four_C12-2"]),
    (4, 5, [0.25, 0.5, 0.75, 1.0], None),
    (2.5, 3, [0.4, 0.8, 1.2], ["Four_S2.5-0", "Four_C2.5-0", "Four_S2.5-1", "Four_C2.5-1", "Four_S2.5-2", "Four_C2.5-2"]),
    (5, 0, [], []),
])
def test_fourier_terms(period, terms, p, names):
    est = FourierTermEstimator(period, terms=terms)
    assert est.fit() is est
    np.testing.assert_allclose(est.p_, p)
    assert est.total_dims_ == 2 * len(p) and est.terms == min(terms, period)
    assert clone(est).terms == est.terms
    if names is not None:
        assert est.feature_names_ == names


def test_fourier_features():
    est = FourierTermEstimator(4, terms=1).fit()
    np.testing.assert_allclose(est.predict(np.arange(4)), [[0, 1], [1, 0], [0, -1], [-1, 0]], atol=1e-12)
    assert FourierTermEstimator(5, terms=0).fit().predict(np.arange(3)).shape == (0,)
    assert np.isnan(est.predict(np.array([np.nan]))).all()


# ---------------------------------------------------------------- construction

def test_construction_and_parameters():
    f = Fravlund()
    assert isinstance(f, VESKTimeSeriesForecaster)
    assert (f.time_column, f.feature_columns, f.target_columns, f.trend, f.residual, f.lookback_win,
            f.prediction_win, f.i_lookback_win) == (-1, [0], [0], "Linear", "Linear", "auto", 12, "auto")
    cols = [0, 1]
    f = Fravlund(3, cols, [0], "Poly", "Difference", 7, 4)
    assert f.get_params() == Fravlund(time_column=3, feature_columns=cols, target_columns=[0], trend="Poly",
                                      residual="Difference", lookback_win=7, prediction_win=4).get_params()
    assert f.get_params()["feature_columns"] is cols and f.i_lookback_win == 7
    assert Fravlund(lookback_win="Auto").i_lookback_win == "Auto"


@pytest.mark.parametrize("trend,residual,trend_type,residual_type", [
    ("Linear", "Linear", TrendEstimator, LinearRegression),
    ("Poly", "Difference", PolyEstimator, GeneralizedDifferenceRegressor),
    ("Mean", "GeneralizedMean", MeanEstimator, GeneralizedMeanRegressor),
])
def test_components_by_name(trend, residual, trend_type, residual_type):
    f = Fravlund(trend=trend, residual=residual, lookback_win=3).fit(_column(_series(60)))
    assert type(f.trend_model) is trend_type and type(f.residual_model) is residual_type
    if trend == "Poly":
        assert f.trend_model.degree == 2


@pytest.mark.parametrize("trend,residual,message_id,trend_replaced", [
    ("linear", "Linear", "VARNEXTSLIBS0038E", False),
    ("Ridge", "Ridge", "VARNEXTSLIBS0038E", False),
    ("Mean", "Ridge", "VARNEXTSLIBS0039E", True),
])
def test_unknown_component_names(trend, residual, message_id, trend_replaced):
    f = Fravlund(lookback_win=3).fit(_column(_series(60)))
    old_trend, old_residual = f.trend_model, f.residual_model
    f.set_params(trend=trend, residual=residual)
    with pytest.raises(Exception) as info:
        f.fit(_column(_series(60)))
    assert info.value.args == (Messages.get_message(message_id=message_id),)
    assert f.residual_model is old_residual
    assert (type(f.trend_model) is MeanEstimator) if trend_replaced else (f.trend_model is old_trend)


def test_old_pickles_load_with_the_missing_parameters_filled():
    f = Fravlund(lookback_win=3).fit(_column(_series(60)))
    state = dict(f.__getstate__())
    for name in ("feature_columns", "target_columns", "time_column"):
        del state[name]
    old = Fravlund.__new__(Fravlund)
    old.__setstate__(state)
    assert (old.feature_columns, old.target_columns, old.time_column) == (None, None, -1)
    np.testing.assert_allclose(old.predict(), f.predict())
    kept = Fravlund.__new__(Fravlund)
    kept.__setstate__(dict(f.__getstate__(), feature_columns=None))
    assert kept.feature_columns is None and kept.target_columns == [0]


def test_pickled_forecaster_forecasts_the_same(history):
    train, new = history
    f = Fravlund(lookback_win=4, feature_columns=None).fit(train)
    restored = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(restored.predict(new), f.predict(new))


def test_season_module_loads_only_for_an_automatic_window():
    code = (
        "import sys, numpy as np\n"
        "from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund\n"
        "name = 'varnex_ts_libs.vesk.estimators.time_series.models.felvosk'\n"
        "assert name not in sys.modules\n"
        "Fravlund(lookback_win=3).fit((np.arange(30.0) % 4).reshape(-1, 1))\n"
        "assert name not in sys.modules\n"
        "Fravlund().fit((np.arange(30.0) % 4).reshape(-1, 1))\n"
        "assert name in sys.modules\n")
    subprocess.run([sys.executable, "-c", code], check=True, cwd="/")


# ---------------------------------------------------------------- fitting

def test_fit_state():
    y = _series(100)
    f = Fravlund(lookback_win=3).fit(y.reshape(-1, 1))
    assert list(f.X.columns) == ["Singal"] and list(f.X.index) == list(range(100))
    assert (f.data_shape, f.maxT, f.minT, f.deltaT) == ((100, 1), 99, 0, 1)
    assert f.X_col == ["Trend_Res", "Trend_Res_1", "Trend_Res_2"]
    line = np.poly1d(np.polyfit(np.arange(100), y, 1))
    residual = y - line(np.arange(100))
    np.testing.assert_allclose(f.predict_lookup, residual[::-1][:3], atol=1e-10)
    assert f.trend_res_stdev == pytest.approx(np.sqrt(np.sum(residual ** 2) / 98))
    assert f.exo_cols == [] and not hasattr(f, "exo_mean") and f.eX_.shape == (100, 0)


def test_automatic_window_is_guessed_at_every_fit():
    f = Fravlund()
    f.fit(_column(_series(240, period=12)))
    assert f.i_lookback_win == 12 and f.lookback_win == "auto"
    f.fit(_column(_series(240, period=7)))
    assert f.i_lookback_win == 7
    f.set_params(lookback_win=4).fit(_column(_series(240, period=7)))
    assert f.i_lookback_win == 4
    f = Fravlund().fit(_column(np.arange(60.0) * 2 + 1))  # no season: window 5
    assert f.i_lookback_win == 5 and len(f.predict_lookup) == 5 and f.X_col[-1] == "Trend_Res_4"


def test_automatic_window_refuses_a_gap():
    y = _series(120)
    y[40] = np.nan
    with pytest.raises(ValueError):
        Fravlund().fit(_column(y))


@pytest.mark.parametrize("L,n", [(5, 6), (1, 1), (0, 1), (12, 13), (3, 4)])
def test_short_histories_are_refused_with_the_rows_needed(L, n):
    with pytest.raises(ValueError, match=str(max(L, 1) + 3)):
        Fravlund(lookback_win=L).fit(_column(_series(n)))


@pytest.mark.parametrize("L", [5, 1, 0, 3, "auto"])
def test_a_history_of_two_rows_divides_by_zero_at_the_trend_spread(L):
    """The spread of the trend residuals divides by the rows less 2, before any lag is laid out."""
    f = Fravlund(lookback_win=L)
    with pytest.raises(ZeroDivisionError, match="float division"):
        f.fit(_column(_series(2)))
    assert not hasattr(f, "X_col")


@pytest.mark.parametrize("L", [5, 1, 0, 12])
def test_two_training_rows_fit_the_residual_model_then_divide_by_zero(L):
    """A history of L + 2 rows leaves 2 training rows: the residual model is fitted, and the
    spread of its errors, over the rows less 2, divides by zero."""
    f = Fravlund(lookback_win=L)
    with pytest.raises(ZeroDivisionError, match="float division"):
        f.fit(_column(_series(max(L, 1) + 2)))
    assert f.residual_model.coef_.shape == (max(L, 1),)


@pytest.mark.parametrize("settings,width,setting", [
    ({"lookback_win": -1}, 1, "lookback_win"), ({"lookback_win": -12}, 2, "lookback_win"),
])
def test_settings_without_meaning_are_refused_by_fit(settings, width, setting):
    X = np.column_stack([_series(60)] * width)
    with pytest.raises(ValueError, match=setting):
        Fravlund(feature_columns=list(range(width)), **settings).fit(X)


@pytest.mark.parametrize("time_column,width", [(1, 1), (-2, 2), (None, 1), (1.0, 2), (7, 2)])
def test_time_column_is_stored_only(time_column, width):
    # no operation reads it: the time axis is the row number, whatever columns X has
    X = np.column_stack([_series(60)] * width)
    f = Fravlund(feature_columns=list(range(width)), time_column=time_column, lookback_win=3).fit(X)
    plain = Fravlund(feature_columns=list(range(width)), lookback_win=3).fit(X)
    assert f.time_column is time_column
    np.testing.assert_array_equal(f.predict(), plain.predict())


def test_horizons_beyond_memory_are_refused_before_any_work(address_space_cap, history):
    train, new = history
    with pytest.raises(ValueError, match="prediction_win=1099511627776 asks for"):
        Fravlund(lookback_win=3, prediction_win=2 ** 40).fit(_column(train))
    f = Fravlund(lookback_win=3).fit(_column(train))
    for call in (lambda: f.predict(prediction_win=2 ** 40), lambda: f.predict_interval(prediction_win=2 ** 40),
                 lambda: f.predict_multi_step_sliding_window(_column(new), 2 ** 40)):
        with pytest.raises(ValueError, match="=1099511627776 asks for"):
            call()


def test_lag_tables_beyond_memory_are_refused_before_they_are_built(address_space_cap, monkeypatch):
    # Built lag by lag, they filled the machine's memory before failing. The usable memory is
    # fixed at 1 GiB, so the outcome does not depend on what the process has mapped so far.
    monkeypatch.setattr(capacity, "usable_memory_bytes", lambda: 1 << 30)
    with pytest.raises(ValueError, match="lookback_win=20000 over 20003 rows asks for"):
        Fravlund(lookback_win=20000).fit(_column(_series(20003)))
    f = Fravlund(lookback_win=2000).fit(_column(_series(2003)))
    with pytest.raises(ValueError, match="lookback_win=2000 over 102003 rows asks for"):
        f.predict_sliding_window(_column(_series(100000)))
    assert len(f.X) == 2003 and f.predict().shape == (12,)


@pytest.mark.parametrize("L,n", [(5, 8), (1, 4), (0, 4)])
def test_shortest_accepted_histories_give_finite_spreads(L, n):
    f = Fravlund(lookback_win=L).fit(_column(_series(n)))
    assert np.isfinite(f.trend_res_stdev) and np.isfinite(f.res_res_stdev)


@pytest.mark.parametrize("scale", [1e200, 1e300, 1e-200, 1e-300])
@pytest.mark.parametrize("trend, residual", [("Linear", "Difference"), ("Mean", "Difference"), ("Poly", "Linear")])
def test_spreads_and_intervals_of_huge_or_tiny_values_scale_with_them(scale, trend, residual):
    """Squares of residuals beyond about 1e154 overflowed (infinite spreads, infinite bounds) and
    below about 1e-154 vanished (a trend spread of 0). A training table of residuals below 1e-10
    is replaced by 1e-10 before the residual model is fitted, so that model's spread and the
    intervals scale only upwards."""
    y = _series(100)
    plain = Fravlund(trend=trend, residual=residual, lookback_win=3, prediction_win=4).fit(_column(y))
    scaled = Fravlund(trend=trend, residual=residual, lookback_win=3, prediction_win=4).fit(_column(y * scale))
    assert scaled.trend_res_stdev == pytest.approx(plain.trend_res_stdev * scale, rel=1e-9, abs=0)
    if scale > 1:
        assert scaled.res_res_stdev == pytest.approx(plain.res_res_stdev * scale, rel=1e-9, abs=0)
        np.testing.assert_allclose(scaled.predict_interval(), plain.predict_interval() * scale, rtol=1e-9)


@pytest.mark.parametrize("scale", [1e200, 1e300])
def test_the_spread_of_huge_residuals_warns_of_no_overflow(scale):
    # The spread squared the residuals first and summed them in a larger unit after the overflow,
    # which numpy had reported to the caller as "overflow encountered in square".
    from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import _spread

    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        spread = _spread(0.5, [3.0 * scale, -4.0 * scale])
    assert spread == pytest.approx(np.sqrt(12.5) * scale, rel=1e-12)


def test_exogenous_layout_and_means():
    rng = np.random.default_rng(4)
    X = np.column_stack([_series(80), rng.normal(size=80), rng.normal(size=80)])
    X[78, 1] = np.nan
    f = Fravlund(feature_columns=[0, 2, 1], target_columns=[0], lookback_win=3, prediction_win=6).fit(X)
    assert f.exo_cols == [1, 2] and f.eX_name_ == ["e_1", "e_2"] and f.mdl_eX_name_ == ["e_1_xy", "e_2_xy"]
    assert f.residual_model.n_features_in_ == 5
    assert f.exo_mean.shape == (6, 2)
    np.testing.assert_allclose(f.exo_mean[3], [np.nanmean(X[-3:, 1]), np.mean(X[-3:, 2])])


def test_constant_target_with_a_mean_trend():
    f = Fravlund(trend="Mean", lookback_win=3).fit(_column(np.full(30, 5.0)))
    assert f.predict_lookup == [0.0, 0.0, 0.0]  # the guards change the training table only
    np.testing.assert_allclose(f.predict(), 5.0, atol=1e-9)
    assert np.isfinite(f.res_res_stdev)



@pytest.mark.parametrize("scale", [1e-12, 1e-14, 1e3])
def test_forecasts_of_a_scaled_series_are_scaled(history, scale):
    # Residuals of a series in small units are all below 1e-10: they are still its data.
    train, _ = history
    f = Fravlund(feature_columns=None, lookback_win=3, prediction_win=6).fit(train)
    scaled = Fravlund(feature_columns=None, lookback_win=3, prediction_win=6).fit(scale * train)
    np.testing.assert_allclose(scaled.predict() / scale, f.predict(), rtol=1e-8)
    np.testing.assert_allclose(scaled.predict_interval() / scale, f.predict_interval(), rtol=1e-8)
    constant = Fravlund(trend="Mean", lookback_win=3).fit(_column(np.full(30, 5.0 * scale)))
    np.testing.assert_allclose(constant.predict() / scale, 5.0, rtol=1e-9)


# ---------------------------------------------------------------- peers

@pytest.mark.parametrize("L", [1, 3, 12])
def test_forecasts_equal_a_line_plus_autoreg(history, L):
    train, new = history
    y_all = np.r_[train, new]
    n, m = len(train), len(new)
    line, residual, params, extended = _ar_peer(train, y_all, L)
    f = Fravlund(feature_columns=None, lookback_win=L, prediction_win=10).fit(train)

    peer = line(np.arange(n, n + 10)) + AutoReg(residual, lags=L, trend="c").fit().predict(start=n, end=n + 9)
    np.testing.assert_allclose(f.predict(), peer, rtol=1e-8)
    np.testing.assert_allclose(f.predict_interval().mean(axis=1), peer, rtol=1e-8)

    one_step = line(np.arange(n, n + m)) + extended.predict(params, start=n, end=n + m - 1)
    np.testing.assert_allclose(f.predict_sliding_window(new), one_step, rtol=1e-8)

    h = 4
    windows = [line(np.arange(t, t + h)) + extended.predict(params, start=t, end=t + h - 1, dynamic=True)
               for t in range(n, n + m - h + 1)]
    np.testing.assert_allclose(f.predict_multi_step_sliding_window(new, h), np.array(windows), rtol=1e-8)


def test_forecast_after_new_data_equals_autoreg_on_the_extended_residuals(history):
    train, new = history
    L = 4
    n, m = len(train), len(new)
    line, _, params, extended = _ar_peer(train, np.r_[train, new], L)
    f = Fravlund(feature_columns=None, lookback_win=L, prediction_win=5).fit(train)
    peer = line(np.arange(n + m, n + m + 5)) + extended.predict(params, start=n + m, end=n + m + 4)
    np.testing.assert_allclose(f.predict(new), peer, rtol=1e-8)


# ---------------------------------------------------------------- forecasting

def test_forecasting_leaves_the_forecaster_unchanged(history):
    train, new = history
    f = Fravlund(lookback_win=4).fit(_column(train))
    lookup, maxT, X = list(f.predict_lookup), f.maxT, f.X.copy()
    first = f.predict(new.reshape(-1, 1))
    np.testing.assert_array_equal(f.predict(new.reshape(-1, 1)), first)
    f.predict_interval(new.reshape(-1, 1))
    f.predict_multi_step_sliding_window(new.reshape(-1, 1), 3)
    assert f.predict_lookup == lookup and f.maxT == maxT and f.X.equals(X)
    np.testing.assert_allclose(f.predict(np.empty((0, 1))), f.predict())
    assert f.predict(prediction_win=0).shape == (0,) and f.predict(prediction_win=3).shape == (3,)


@pytest.mark.parametrize("call,missing", [
    (lambda f: f.predict(), "predict_lookup"), (lambda f: f.predict(_column([1.0])), "'X'"),
    (lambda f: f.predict_interval(), "res_res_stdev")])
def test_an_unfitted_forecaster_names_the_first_state_it_reads(call, missing):
    with pytest.raises(AttributeError, match=missing):
        call(Fravlund())


def test_default_columns_forecast_as_the_plain_mode(history):
    train, new = history
    plain = Fravlund(feature_columns=None, lookback_win=5).fit(train)
    default = Fravlund(lookback_win=5).fit(train.reshape(-1, 1))
    np.testing.assert_allclose(default.predict(supporting_features=np.ones((12, 3))), plain.predict())
    np.testing.assert_allclose(default.predict_sliding_window(new.reshape(-1, 1)), plain.predict_sliding_window(new))
    np.testing.assert_allclose(default.predict_multi_step_sliding_window(new.reshape(-1, 1), 3),
                               plain.predict_multi_step_sliding_window(new, 3))


def test_a_given_lookback_of_zero_takes_one_lag_in_new_data(history):
    train, new = history
    f = Fravlund(feature_columns=None, lookback_win=0).fit(train)
    one = Fravlund(feature_columns=None, lookback_win=1).fit(train)
    np.testing.assert_allclose(f.predict(new), one.predict(new))
    np.testing.assert_allclose(f.predict(np.array([])), f.predict())


def _exogenous_history(n=170, seed=3):
    rng = np.random.default_rng(seed)
    exo = rng.normal(size=n)
    y = _series(n) + 0.8 * np.r_[0.0, exo[:-1]] + 0.5 * exo
    return np.column_stack([y, exo])


def test_exogenous_forecasts_use_future_values_or_the_stored_means():
    data = _exogenous_history()
    f = Fravlund(feature_columns=[0, 1], lookback_win=3, prediction_win=4).fit(data[:150])
    future = data[150:154, [1]]
    np.testing.assert_allclose(f.predict(supporting_features=np.vstack([future, [[9.0]]])),
                               f.predict(supporting_features=future))
    np.testing.assert_allclose(f.predict(), f.predict(supporting_features=f.exo_mean))
    assert not np.allclose(f.predict(), f.predict(supporting_features=future))


@pytest.mark.parametrize("shape_of, error", [
    (lambda future: future[:2], IndexError),            # fewer rows than steps: at the first step without a row
    (lambda future: future.ravel(), IndexError),        # no [row, column] positions
    (lambda future: future.tolist(), TypeError),        # a list of lists cannot be indexed by [row, column]
    (lambda future: np.c_[future, future], ValueError),  # rows of other than k values: the residual model's error
])
def test_future_exogenous_values_of_the_wrong_shape_fail_at_their_step(shape_of, error):
    data = _exogenous_history()
    f = Fravlund(feature_columns=[0, 1], lookback_win=3, prediction_win=4).fit(data[:150])
    future = data[150:154, [1]]
    before = f.predict(supporting_features=future)
    with pytest.raises(error):
        f.predict(supporting_features=shape_of(future))
    np.testing.assert_array_equal(f.predict(supporting_features=future), before)


def test_exogenous_sliding_windows_start_at_the_last_history_value():
    """Each row needs the next exogenous values, which the last new row lacks: the one-step
    forecasts are those of the last history value and of every new value but the last."""
    data = _exogenous_history()
    train, new = data[:150], data[150:]
    f = Fravlund(feature_columns=[0, 1], lookback_win=3).fit(train)
    sliding = f.predict_sliding_window(new)
    assert sliding.shape == (len(new),)
    residual = train[:, 0] - f.trend_model.predict(np.arange(150).reshape(-1, 1))
    row = np.r_[residual[-2:-5:-1], train[-1, 1]].reshape(1, -1)
    last_history = f.residual_model.predict(row)[0] + f.trend_model.predict([[149]])[0]
    assert sliding[0] == pytest.approx(last_history, rel=1e-10)
    for j in range(1, len(new)):
        expected = f.predict(new[:j - 1], supporting_features=new[j - 1:j, [1]], prediction_win=1)[0]
        assert sliding[j] == pytest.approx(expected, rel=1e-10)
    windows = f.predict_multi_step_sliding_window(new, 3)
    assert windows.shape == (len(new) - 2, 3)
    np.testing.assert_allclose(windows[:, 0], sliding[:len(new) - 2], rtol=1e-12)
    np.testing.assert_array_equal(f.predict(new, prediction_type="sliding", prediction_win=3), windows)
    assert f.predict(new, prediction_type="sliding_window").shape == (12,)


def test_exogenous_intervals_complete_the_row_with_the_stored_means():
    data = _exogenous_history()
    f = Fravlund(feature_columns=[0, 1], lookback_win=3, prediction_win=5).fit(data[:150])
    np.testing.assert_allclose(f.predict_interval().mean(axis=1), f.predict(), rtol=1e-10)
    np.testing.assert_allclose(f.predict_interval(data[150:]).mean(axis=1), f.predict(data[150:]), rtol=1e-10)


# ---------------------------------------------------------------- intervals

def test_interval_band(history):
    train, _ = history
    f = Fravlund(lookback_win=3).fit(_column(train))
    band = f.predict_interval()
    assert band.shape == (12, 2)
    width = 2 * stats.norm.ppf(0.975) * (f.res_res_stdev + f.trend_res_stdev)
    np.testing.assert_allclose(band[:, 1] - band[:, 0], width)
    flat = f.predict_interval(percentile=0)
    np.testing.assert_allclose(flat[:, 0], flat[:, 1])
    np.testing.assert_allclose(flat[:, 0], f.predict())
    assert f.predict_interval(prediction_win=0).shape == (0,)
    assert np.isinf(f.predict_interval(percentile=100)).all()


@pytest.mark.parametrize("percentile", [100.5, 150, np.nan])
def test_percentiles_above_100_give_nan_bounds(history, percentile):
    f = Fravlund(lookback_win=3).fit(_column(history[0]))
    band = f.predict_interval(percentile=percentile)
    assert band.shape == (12, 2) and np.isnan(band).all()


def test_a_negative_percentile_puts_the_first_bound_above_the_second(history):
    f = Fravlund(lookback_win=3).fit(_column(history[0]))
    band, ninety = f.predict_interval(percentile=-90), f.predict_interval(percentile=90)
    assert (band[:, 0] > band[:, 1]).all()
    np.testing.assert_allclose(band[:, 0] - band[:, 1], ninety[:, 1] - ninety[:, 0])


# ---------------------------------------------------------------- sliding windows and updates

@pytest.mark.parametrize("m,h,shape", [(5, 3, (3, 3)), (5, 1, (5,)), (2, 3, (0, 3)), (3, 3, (1, 3)), (0, 1, (0,)),
                                       (0, 4, (0, 4))])
def test_sliding_window_shapes(history, m, h, shape):
    train, new = history
    f = Fravlund(feature_columns=None, lookback_win=4).fit(train)
    assert f.predict_multi_step_sliding_window(new[:m], h).shape == shape


@pytest.mark.parametrize("feature_columns", [None, [0]])
@pytest.mark.parametrize("h", [0, -1])
def test_sliding_windows_of_no_step_are_refused(history, feature_columns, h):
    # They came back as the one-step forecasts of every window.
    train, new = history
    f = Fravlund(feature_columns=feature_columns, lookback_win=4).fit(_column(train))
    with pytest.raises(ValueError, match="pred_horizon of at least 1"):
        f.predict_multi_step_sliding_window(_column(new), h)


@pytest.mark.parametrize("feature_columns", [None, [0]])
@pytest.mark.parametrize("method", ["predict", "predict_interval", "predict_sliding_window"])
def test_complex_new_values_are_refused_as_in_fit(history, feature_columns, method):
    # Their imaginary parts were dropped with a warning and the real parts forecast from.
    train, new = history
    f = Fravlund(feature_columns=feature_columns, lookback_win=4).fit(_column(train))
    with pytest.raises(ValueError, match="Complex data not supported"):
        getattr(f, method)(_column(new) + 1j)


@pytest.mark.parametrize("value", [[5.0 + 1j], np.array([[5.0 + 0j]])])
def test_a_complex_single_observation_is_refused_and_changes_nothing(history, value):
    # It was appended to the history, and its real part alone led the lag row.
    f = Fravlund(lookback_win=4).fit(_column(history[0]))
    before = (f.predict_lookup.copy(), f.maxT, f.predict())
    with pytest.raises(ValueError, match="Complex data not supported"):
        f.update_single_observation(value)
    assert (f.predict_lookup, f.maxT, len(f.X)) == (before[0], before[1], 150) and f.X["Singal"].dtype == float
    np.testing.assert_array_equal(f.predict(), before[2])


def test_one_step_multi_step_and_single_step_agree(history):
    train, new = history
    f = Fravlund(feature_columns=None, lookback_win=4).fit(train)
    np.testing.assert_array_equal(f.predict_multi_step_sliding_window(new, 1), f.predict_sliding_window(new))
    windows = f.predict_multi_step_sliding_window(new, 3)
    for r in (0, 5, len(windows) - 1):
        np.testing.assert_allclose(windows[r], f.predict(new[:r], prediction_win=3), rtol=1e-10)


@pytest.mark.parametrize("feature_columns,shape", [(None, (1,)), ([0], (1, 1))])
def test_update_single_observation_continues_the_history(history, feature_columns, shape):
    train, new = history
    f = Fravlund(feature_columns=feature_columns, lookback_win=4).fit(train.reshape(-1, 1))
    for value in new[:3]:
        expected = f.predict(np.array([value]).reshape(shape))
        f.update_single_observation(np.array([value]).reshape(shape) if shape == (1, 1) else [value])
        np.testing.assert_allclose(f.predict(), expected, rtol=1e-10)
    assert f.maxT == 152 and len(f.X) == 153 and f.X["Singal"].iloc[-1] == new[2]
    np.testing.assert_allclose(f.predict(_column(new[3:])), Fravlund(feature_columns=feature_columns, lookback_win=4)
                               .fit(train.reshape(-1, 1)).predict(new.reshape(-1, 1)), rtol=1e-10)


@pytest.mark.parametrize("feature_columns", [None, [0]])
@pytest.mark.parametrize("h", [1, 3])
def test_sliding_windows_after_single_updates_are_those_of_the_whole_history(history, feature_columns, h):
    # The default columns (no exogenous one) failed with a broadcast error once a value was added.
    train, new = history
    whole = Fravlund(feature_columns=feature_columns, lookback_win=4).fit(_column(train))
    stepped = Fravlund(feature_columns=feature_columns, lookback_win=4).fit(_column(train))
    for value in new[:5]:
        stepped.update_single_observation([value])
    got = stepped.predict_multi_step_sliding_window(_column(new[5:]), h)
    np.testing.assert_allclose(got, whole.predict_multi_step_sliding_window(_column(new), h)[5:], rtol=1e-12)


def test_update_single_observation_refuses_other_than_one_value(history):
    f = Fravlund(lookback_win=3).fit(_column(history[0]))
    with pytest.raises(Exception) as info:
        f.update_single_observation(np.array([[1.0], [2.0]]))
    assert info.value.args == (Messages.get_message(message_id="VARNEXTSLIBS0041E"),)
    assert len(f.X) == 150 and f.maxT == 149


@pytest.mark.parametrize("features, targets", [
    ([False, True], [True]),  # a list of booleans was a mask of the columns: [True] took none of three
    ([True, False, 2], [False]),
    ([0, np.uint64(1)], [np.uint64(1)]),  # unsigned beside signed: a float index, refused
])
def test_column_positions_of_any_integer_kind_pick_the_columns_of_their_values(features, targets):
    X = np.column_stack([_series(seed=1), _series(seed=2), _series(seed=3)])
    plain = Fravlund(feature_columns=[int(c) for c in features], target_columns=[int(c) for c in targets],
                     lookback_win=4, prediction_win=2).fit(X)
    odd = Fravlund(feature_columns=features, target_columns=targets, lookback_win=4, prediction_win=2).fit(X)
    np.testing.assert_array_equal(odd.predict(X), plain.predict(X))


@pytest.mark.parametrize("features, targets, exogenous", [
    ([0, 1, 2], [-1], [0, 1]),  # the target at -1 was also an exogenous column at 2
    ([0, 1, -1], [2], [0, 1]),
    ([-3, 1, 2], [0], [1, 2]),
])
def test_negative_column_positions_name_the_columns_counted_from_the_start(features, targets, exogenous):
    X = np.column_stack([_series(seed=1), _series(seed=2), _series(seed=3)])
    from_start = Fravlund(feature_columns=[c % 3 for c in features], target_columns=[c % 3 for c in targets],
                          lookback_win=4, prediction_win=3).fit(X[:-5])
    from_end = Fravlund(feature_columns=features, target_columns=targets, lookback_win=4, prediction_win=3).fit(X[:-5])
    assert from_end.exo_cols == from_start.exo_cols == exogenous
    assert from_end.eX_name_ == from_start.eX_name_
    np.testing.assert_array_equal(from_end.predict(X[-5:]), from_start.predict(X[-5:]))
    np.testing.assert_array_equal(from_end.update_multiple_observations(X[-5:], 2),
                                  from_start.update_multiple_observations(X[-5:], 2))
