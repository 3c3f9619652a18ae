"""Engine forecasting models through the library: accuracy against statsmodels, state and bad input."""

import json
import math
import os
import pickle
import warnings

import numpy as np
import pytest
from scipy.stats import norm
from statsmodels.tsa.arima.model import ARIMA
from statsmodels.tsa.holtwinters import ExponentialSmoothing
from statsmodels.tsa.stattools import kpss

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra import forecasters
from varnex_ts_libs.deps.tivra.functions import transformers


@pytest.fixture(scope="module")
def seasonal():
    """Trend + season of 12 + noise, positive (multiplicative models accept it)."""
    rng = np.random.default_rng(3)
    t = np.arange(144)
    return 50 + 0.3 * t + 8 * np.sin(2 * np.pi * t / 12) + 3 * np.cos(4 * np.pi * t / 12) + rng.normal(0, 1, t.size)


@pytest.fixture(scope="module")
def arma_series():
    rng = np.random.default_rng(1)
    e = rng.normal(size=260)
    x = np.zeros(260)
    for t in range(2, 260):
        x[t] = 0.6 * x[t - 1] - 0.2 * x[t - 2] + e[t] + 0.4 * e[t - 1]
    return 5 + x[60:]


def _fit(model, y):
    model.update_model(np.arange(len(y)), y)
    return model


def _forecasts(model, start, h):
    return np.array([model.forecast_at(start + k) for k in range(h)])


@pytest.mark.parametrize("algorithm_type, seasonal_kind, damp", [
    ("additive", "add", False), ("multiplicative", "mul", False), ("additive", "add", True)])
def test_holt_winters_forecasts_match_statsmodels(seasonal, algorithm_type, seasonal_kind, damp):
    train, test = seasonal[:120], seasonal[120:]
    model = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=10, algorithm_type=algorithm_type,
                                 damp=damp), train)
    ours = _forecasts(model, 120, 24)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = ExponentialSmoothing(train, trend="add", seasonal=seasonal_kind, seasonal_periods=12,
                                      damped_trend=damp).fit().forecast(24)
    # Same model family, own initialisation and optimiser: forecasts agree closely and are as accurate.
    assert np.max(np.abs(ours - theirs)) < 0.05 * np.mean(np.abs(test))
    assert np.mean(np.abs(ours - test)) <= 1.25 * np.mean(np.abs(theirs - test)) + 0.1


@pytest.mark.parametrize("n, seed", [(36, 0), (48, 1), (120, 1)])
def test_multiplicative_holt_winters_fits_as_closely_as_statsmodels(n, seed):
    """A multiplicative season on a growing level, from three seasons on: the starting level, trend
    and season are fitted with the smoothing parameters over every value (a decomposition of the
    first seasons as the start gave one-step errors 1.3-1.6 times those of statsmodels' fit)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    y = (20 + 0.3 * t) * (1 + 0.3 * np.sin(2 * np.pi * t / 12) + 0.1 * np.cos(4 * np.pi * t / 12)) \
        * np.exp(rng.normal(0, 0.03, n))
    model = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=n // 12,
                                 algorithm_type="multiplicative"), y)
    errors = json.loads(model.__getstate__()["j_fm"])["state"]["model"]["fit"]["errors"]
    assert errors["count"] == n
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = ExponentialSmoothing(y, trend="add", seasonal="mul", seasonal_periods=12).fit()
    # Ours weighs the errors relative to the forecast (the likelihood of a multiplicative error),
    # statsmodels' their plain squares: its mean square is the floor, ours within a few percent.
    assert errors["sum_sq"] / n <= 1.1 * theirs.sse / n


@pytest.mark.parametrize("algorithm_type, seasonal_kind", [("additive", "add"), ("multiplicative", "mul")])
@pytest.mark.parametrize("m, n, seed", [(12, 60, 3), (4, 96, 2)])
def test_holt_winters_of_a_steady_season_fits_as_closely_as_statsmodels(algorithm_type, seasonal_kind, m, n, seed):
    """A fixed season on a line with little noise: statsmodels' fit smooths nothing (every smoothing
    parameter 0). Ours ended at a reactive trend (beta at its bound, alpha near 0.01) or a moving
    season, whose one-step errors had 1.01-1.2 times statsmodels' sum of squares."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    y = 30 + 0.02 * t + 2 * np.sin(2 * np.pi * t / m + 1) + (np.sin(4 * np.pi * t / m) if m > 4 else 0) \
        + rng.normal(0, 0.5, n)
    model = _fit(forecasters.hws(samples_per_season=m, initial_training_seasons=n // m,
                                 algorithm_type=algorithm_type), y)
    fit = json.loads(model.__getstate__()["j_fm"])["state"]["model"]["fit"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = ExponentialSmoothing(y, trend="add", seasonal=seasonal_kind, seasonal_periods=m).fit()
    assert max(theirs.params[k] for k in ("smoothing_level", "smoothing_trend", "smoothing_seasonal")) < 1e-3
    assert fit["errors"]["count"] == n
    assert fit["errors"]["sum_sq"] <= 1.005 * theirs.sse


def test_holt_winters_one_step_updates_equal_a_batch(seasonal):
    batch = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=3), seasonal[:100])
    for t in range(100, 144):
        batch.update_model(t, float(seasonal[t]))
    stepped = forecasters.hws(samples_per_season=12, initial_training_seasons=3)
    stepped.update_model(np.arange(36), seasonal[:36])  # trains at 36 values, then only advances
    for t in range(36, 144):
        stepped.update_model(t, float(seasonal[t]))
    assert stepped.is_initialized() and batch.is_initialized()
    # The one-step fitted value at the last tick is the forecast made before that value came.
    fitted = stepped.forecast_at(143)
    assert abs(fitted - seasonal[143]) < 5
    assert abs(stepped.forecast_at(144) - batch.forecast_at(144)) < 3


def _trained_fit(model):
    return json.loads(model.__getstate__()["j_fm"])["state"]["model"]["fit"]


@pytest.mark.parametrize("d", [0, 1])
def test_arima_updates_filter_as_statsmodels_with_the_fitted_parameters(d):
    rng = np.random.default_rng(1)
    e = rng.normal(size=700)
    x = np.zeros(700)
    for t in range(2, 700):
        x[t] = 0.6 * x[t - 1] - 0.2 * x[t - 2] + e[t] + 0.4 * e[t - 1]
    y = 5 + (0.3 * np.cumsum(x) if d else x)
    model = _fit(forecasters.arima(min_training_data=200, force_model=True, p_max=2, q_max=1, d=d), y[:200])
    fit = _trained_fit(model)
    for t in range(200, 700):
        model.update_model(t, float(y[t]))
    params = [fit["mu"], *fit["phi"], *fit["theta"], fit["sigma2"]]
    theirs = ARIMA(np.diff(y, d), order=(2, 0, 1), trend="c", enforce_stationarity=False,
                   enforce_invertibility=False).filter(params).forecast(6)
    np.testing.assert_allclose(_forecasts(model, 700, 6), y[-1] + np.cumsum(theirs) if d else theirs, rtol=1e-10)


def test_damped_holt_winters_updates_smooth_as_statsmodels_with_the_fitted_parameters():
    rng = np.random.default_rng(2)
    t = np.arange(400)
    amplitude = 8 + np.cumsum(rng.normal(0, 0.6, 400))
    trend = 0.3 * np.cumsum(0.1 + np.cumsum(rng.normal(0, 0.05, 400)))
    y = 50 + trend + amplitude * np.sin(2 * np.pi * t / 12) + rng.normal(0, 0.5, 400)
    model = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=4, damp=True), y[:48])
    fit = _trained_fit(model)
    assert fit["alpha"] > 0.01 and fit["beta"] > 0.01 and fit["phi"] < 1
    for k in range(48, 400):
        model.update_model(k, float(y[k]))
    theirs = ExponentialSmoothing(y[48:], trend="add", seasonal="add", seasonal_periods=12, damped_trend=True,
                                  initialization_method="known", initial_level=fit["level"],
                                  initial_trend=fit["trend"], initial_seasonal=np.roll(fit["season"], -fit["pos"]))
    smoothed = theirs.fit(smoothing_level=fit["alpha"], smoothing_trend=fit["beta"],
                          smoothing_seasonal=fit["gamma"], damping_trend=fit["phi"], optimized=False)
    np.testing.assert_allclose(_forecasts(model, 400, 6), smoothed.forecast(6), rtol=1e-10)


EVERY_KIND = {
    "hw": lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=3),
    "hw-multiplicative-damped": lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=2,
                                                        algorithm_type="multiplicative", damp=True),
    "hw-selected-season": lambda: forecasters.hws(samples_per_season=24, initial_training_seasons=2,
                                                  compute_seasonality=True),
    "hw-sample-count": lambda: forecasters.hws(is_season_length=False, number_of_samples=40),
    "hw-season-length": lambda: forecasters.hws(is_season_length=True, number_of_samples=12),
    "arima": lambda: forecasters.arima(min_training_data=40, p_max=2, q_max=1),
    "arima-automatic": lambda: forecasters.arima(),
    "arma": lambda: forecasters.arma(min_training_data=40, p_max=2, q_max=2),
    "bats": lambda: forecasters.bats(48),
    "auto": lambda: forecasters.auto(40, error_history_length=3),
}


@pytest.mark.parametrize("make", EVERY_KIND.values(), ids=EVERY_KIND.keys())
@pytest.mark.parametrize("batch", [120, 7])
def test_batches_give_the_model_that_single_updates_give(seasonal, make, batch):
    """Mended: a batch trained on every value it held, past the training size that single updates stop at."""
    singles, batches = make(), make()
    for t in range(120):
        singles.update_model(t, float(seasonal[t]))
    for start in range(0, 120, batch):
        end = min(start + batch, 120)
        batches.update_model(np.arange(start, end), seasonal[start:end])
    assert batches.__getstate__() == singles.__getstate__()
    for t in (119, 120, 126, 140):
        got, want = batches.bounds_at(t, 0.9), singles.bounds_at(t, 0.9)
        assert (got.value, got.lower_bound, got.upper_bound) == (want.value, want.lower_bound, want.upper_bound)


def test_holt_winters_of_the_quick_start_in_one_batch():
    values = [10 + 3 * math.sin(2 * math.pi * t / 12) + 0.1 * (t % 5) for t in range(120)]
    for feed in ("singles", "batch"):
        model = forecasters.hws(samples_per_season=12, initial_training_seasons=3)
        if feed == "batch":
            model.update_model(list(range(120)), values)
        else:
            for t in range(120):
                model.update_model(t, values[t])
        p = model.bounds_at(125, 0.95)
        assert (round(p.value, 3), round(p.lower_bound, 3), round(p.upper_bound, 3)) == (11.812, 11.482, 12.142)


@pytest.mark.parametrize("settings", [{"samples_per_season": 12, "initial_training_seasons": 3},
                                      {"samples_per_season": 12, "initial_training_seasons": 3, "damp": True}])
def test_holt_winters_models_of_the_same_settings_are_independent(seasonal, settings):
    """Models built from settings seen before start untrained and apart: training one changes no
    other, and each gives what the first model of those settings gives on the same values."""
    first = _fit(forecasters.hws(**settings), seasonal[:120])
    second, third = forecasters.hws(**settings), forecasters.hws(**settings)
    _fit(second, seasonal[:120])
    assert not third.is_initialized() and third.last_time_updated == -1
    _fit(third, seasonal[24:144])
    np.testing.assert_array_equal(_forecasts(second, 120, 12), _forecasts(first, 120, 12))
    assert second.__getstate__() == first.__getstate__() != third.__getstate__()


@pytest.mark.parametrize("kind, damp", [("additive", False), ("additive", True), ("multiplicative", False)])
def test_holt_winters_answers_from_one_season_and_one_value(seasonal, kind, damp):
    model = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=1, algorithm_type=kind, damp=damp),
                 seasonal[:13])
    assert model.is_initialized()
    ahead = _forecasts(model, 13, 12)
    # The first season's shape carried forward: finite and close to the next season.
    assert np.all(np.isfinite(ahead)) and np.mean(np.abs(ahead - seasonal[13:25])) < 4
    # A selector model whose training size holds one season and one value keeps the season.
    chosen = _fit(forecasters.hws(is_season_length=False, number_of_samples=13, algorithm_type=kind, damp=damp),
                  np.tile(seasonal[:12] - seasonal[:12].mean(), 2)[:13] + 50)
    assert np.all(np.isfinite(_forecasts(chosen, 13, 12)))


def test_holt_winters_with_season_selector(seasonal):
    model = _fit(forecasters.hws(is_season_length=False, number_of_samples=96), seasonal[:120])
    assert "season=12" in str(model._j_fm)
    assert np.mean(np.abs(_forecasts(model, 120, 12) - seasonal[120:132])) < 3


@pytest.mark.parametrize("kind, damp", [("additive", False), ("additive", True), ("multiplicative", False)])
@pytest.mark.parametrize("c", [1e-12, 1e12])
def test_holt_winters_fit_does_not_depend_on_the_unit(seasonal, kind, damp, c):
    def fitted(y):
        model = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=3, algorithm_type=kind,
                                     damp=damp), y)
        bounds = [model.bounds_at(t, 0.95) for t in range(120, 144)]
        return np.array([(b.value, b.upper_bound - b.lower_bound) for b in bounds])

    plain, scaled = fitted(seasonal[:120]), fitted(c * seasonal[:120])
    # Forecasts and interval widths in the caller's units: c times those of the unscaled values.
    np.testing.assert_allclose(scaled / c, plain, rtol=1e-9)


@pytest.mark.parametrize("damp", [False, True])
@pytest.mark.parametrize("level", [1e5, 1e7])
def test_additive_holt_winters_fit_does_not_depend_on_the_level(seasonal, damp, level):
    # Far above its spread, the series' objective in the unit of its magnitude is tiny: the search
    # must still move from its start, and fit the series as it fits the series at level zero.
    def forecasts(y):
        return _forecasts(_fit(forecasters.hws(samples_per_season=12, initial_training_seasons=3, damp=damp), y), 120, 12)

    np.testing.assert_allclose(forecasts(seasonal[:120] + level) - level, forecasts(seasonal[:120]), atol=1e-4)


@pytest.mark.parametrize("damp", [False, True])
@pytest.mark.parametrize("at, times", [(30, 100), (71, 100), (100, -50), (40, 10)])
def test_additive_holt_winters_fit_sets_a_gross_value_aside(seasonal, damp, at, times):
    # One value far off (a hundred times too large, say) is neither fitted into its season phase
    # nor into a trend that makes up for it: forecasts and interval widths stay those of the clean
    # series, and a later update by a gross value still moves the states as usual.
    def fitted(y):
        model = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=10, damp=damp), y)
        bounds = [model.bounds_at(t, 0.95) for t in range(120, 144)]
        return model, np.array([b.value for b in bounds]), np.array([b.upper_bound - b.lower_bound for b in bounds])

    spiked = seasonal[:120].copy()
    spiked[at] *= times
    _, clean, clean_width = fitted(seasonal[:120])
    model, ours, width = fitted(spiked)
    assert np.max(np.abs(ours - clean)) < 1.0
    np.testing.assert_allclose(width, clean_width, rtol=0.25)
    assert np.mean(np.abs(ours - seasonal[120:144])) < 2.0
    before = model.forecast_at(121)
    model.update_model(np.array([120]), np.array([100 * seasonal[120]]))
    assert model.forecast_at(121) != before


@pytest.mark.parametrize("kind", ["add", "damped", "mul"])
@pytest.mark.parametrize("n, m", [(24, 12), (25, 12), (30, 12), (36, 12), (12, 4), (16, 4)])
def test_holt_winters_continues_a_series_without_noise(n, m, kind):
    # A line and a season without noise, all of it training values (two seasons and more): the fit's
    # one-step errors are near zero and the forecasts continue the series, as statsmodels' do. The
    # screen for gross values once set aside both values of one season phase of a damped fit (two
    # seasons), which left that phase's state free: its forecast was 2.4 off.
    t = np.arange(n + m)
    truth = 10 + 0.5 * t + 3 * np.sin(2 * np.pi * t / m)
    if kind == "mul":
        truth = (10 + 0.5 * t) * (1 + 0.2 * np.sin(2 * np.pi * t / m))
    model = _fit(forecasters.hws(samples_per_season=m, initial_training_seasons=n // m, damp=kind == "damped",
                                 algorithm_type="multiplicative" if kind == "mul" else "additive"), truth[:n])
    ours = _forecasts(model, n, m)
    # A damped trend (its factor at most 0.995) falls behind the line by the slope times
    # (1 - 0.995) + ... + (1 - 0.995^h) at step h.
    lag = 0.5 * np.cumsum(1 - 0.995 ** np.arange(1, m + 1)) if kind == "damped" else 0.0
    tol = lag + (0.02 if kind == "damped" else 1e-6)
    assert np.all(np.abs(ours - truth[n:]) <= tol), ours - truth[n:]
    b = model.bounds_at(n, 0.95)
    assert b.upper_bound - b.lower_bound < (0.05 if kind == "damped" else 1e-6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = ExponentialSmoothing(truth[:n], trend="add", seasonal="mul" if kind == "mul" else "add",
                                    seasonal_periods=m, damped_trend=kind == "damped").fit()
    assert peer.sse < 1e-2
    assert np.all(np.abs(ours - peer.forecast(m)) <= 2 * tol + 1e-3), ours - peer.forecast(m)


@pytest.mark.parametrize("metric", ["mae", "mape", "mapes", "mase", "mse", "nrmse", "rmse", "smape"])
def test_every_training_metric_trains(seasonal, metric):
    model = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=2, training_error_metric=metric),
                 seasonal[:48])
    assert np.mean(np.abs(_forecasts(model, 48, 12) - seasonal[48:60])) < 4


def test_forced_arima_equals_statsmodels(arma_series):
    y = arma_series
    model = _fit(forecasters.arima(min_training_data=len(y), force_model=True, p_max=2, q_max=1, d=0), y)
    fit = ARIMA(y, order=(2, 0, 1), trend="c").fit()
    np.testing.assert_allclose(_forecasts(model, len(y), 6), fit.forecast(6), atol=2e-3)
    b = model.bounds_at(len(y) + 2, 0.95)
    np.testing.assert_allclose([b.lower_bound, b.upper_bound], fit.get_forecast(3).conf_int()[-1], atol=5e-3)
    assert b.lower_bound < b.value < b.upper_bound and b.error > 0


@pytest.mark.parametrize("factory", [lambda n: forecasters.arma(min_training_data=n, p_max=2, q_max=2),
                                     lambda n: forecasters.arima(min_training_data=n, p_max=2, q_max=2)])
def test_order_search_picks_the_least_aicc(arma_series, factory):
    y = arma_series
    model = _fit(factory(len(y)), y)
    text = str(model._j_fm)
    p, d, q = (int(v) for v in text[text.index("(", 20) + 1:].split(",")[:3])
    assert d == 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        chosen = ARIMA(y, order=(p, 0, q), trend="c").fit().aicc
        others = [ARIMA(y, order=(a, 0, b), trend="c").fit().aicc for a in range(3) for b in range(3)]
    assert chosen <= min(others) + 1.0


def _sea_temperatures():
    """Sea temperatures by month: AR and MA roots near the yearly cycle nearly cancel."""
    import statsmodels.api as sm

    return sm.datasets.elnino.load_pandas().data.drop(columns="YEAR").to_numpy(dtype=float).ravel()[:700]


def _weekly_cycle():
    """A weekly cycle of three harmonics over a slow trend: the best ARMA has roots close to the
    unit circle."""
    rng = np.random.default_rng(5)
    t = np.arange(136)
    shape = sum(a * np.sin(2 * np.pi * k * t / 7 + rng.uniform(0, 2 * np.pi)) for k, a in ((1, 2.0), (2, 1.0), (3, 0.5)))
    return (30 + 0.02 * t + np.cumsum(rng.normal(0, 0.1, t.size)) + shape + rng.normal(0, 1, t.size))[:126]


@pytest.mark.parametrize("series, p, q", [(_sea_temperatures, 3, 2), (_sea_temperatures, 3, 4),
                                          (_weekly_cycle, 4, 3), (_weekly_cycle, 5, 4)])
def test_arma_fits_of_strong_cycles_reach_the_likelihood_of_statsmodels(series, p, q):
    """Conditional least squares started from zero stops at an AR-like fit far below the best on
    a strong cycle; a likelihood search with many coefficients near the unit circle ends by its
    evaluation budget, and its best point is still the estimate: the order search keeps the order
    (no fall-back to the mean model) at statsmodels' likelihood."""
    y = series()
    model = _fit(forecasters.arima(min_training_data=len(y), p_min=p, p_max=p, q_min=q, q_max=q, d=0), y)
    assert f"({p}, 0, {q}, with constant)" in str(model._j_fm)
    state = json.loads(pickle.loads(pickle.dumps(model)).__getstate__()["j_fm"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = ARIMA(y, order=(p, 0, q), trend="c").fit().llf
    assert state["state"]["model"]["fit"]["loglik"] > theirs - 10


NOISELESS = {
    "ramp": lambda t: 10 + 2 * t,
    "season": lambda t: 50 + 10 * np.sin(2 * np.pi * t / 12),
    "season on a ramp": lambda t: 50 + 10 * np.sin(2 * np.pi * t / 12) + 0.5 * t,
    "sine on a ramp": lambda t: np.sin(t / 3) + 0.05 * t,
    "exponential": lambda t: 10 * 1.03 ** t,
}


def _after_updates(model, start, values, h=5):
    """The forecasts 1..h ahead after each of the updates by `values` (at ticks from `start` on)."""
    out = []
    for k, v in enumerate(values):
        model.update_model([start + k], [float(v)])
        out.append([model.forecast_at(start + k + j) for j in range(1, h + 1)])
    return np.array(out)


@pytest.mark.parametrize("factory", [forecasters.arima, forecasters.arma])
@pytest.mark.parametrize("series", list(NOISELESS))
def test_noiseless_series_are_continued_after_updates_on_and_off_their_path(factory, series):
    """Series without noise follow an autoregression with roots on (or outside) the unit circle.
    The likelihood search, whose roots stay inside it, approached them with spare coefficients
    whose nearly cancelling roots rang after new values off the training path (here the series
    jumps five values ahead) until the forecasts were many times the series' spread away, and on
    the path they drifted from the continuation. Now both paths are continued exactly: the jumped
    one once the jump is a few values old, with forecasts of bounded size in between."""
    n, updates = 48, 10
    t = np.arange(n + updates + 5, dtype=float)
    y = NOISELESS[series](t)
    scale = np.std(y[:n])
    jumped = np.where(t >= n, NOISELESS[series](t + 5), y)
    for target in (y, jumped):
        model = _fit(factory(min_training_data=n), y[:n])
        ahead = _after_updates(model, n, target[n:n + updates])
        truth = np.array([target[n + k + 1:n + k + 6] for k in range(updates)])
        assert np.all(np.abs(ahead - truth) < 100 * scale)
        np.testing.assert_allclose(ahead[-1], truth[-1], atol=1e-6 * scale)
        if target is y:
            np.testing.assert_allclose(ahead, truth, atol=1e-6 * scale)


@pytest.mark.parametrize("factory, order", [(forecasters.arima, (2, 1, 0)), (forecasters.arma, (4, 0, 0))])
def test_updates_of_a_noiseless_sine_on_a_ramp_equal_statsmodels_of_the_same_orders(factory, order):
    """Six new values off the training path, a level step of about -1.5: ARIMA(4, 1, 3) and ARMA(5,
    0, 1) forecast up to 531 and 234 where values near 1 are right. The sine on a ramp is ARIMA(2,
    1, 0) with a drift (ARMA(4, 0, 0)), and its forecasts after the values are statsmodels' of that
    order (its roots free to reach the unit circle) extended by the same values."""
    t = np.arange(48.0)
    y = np.sin(t / 3) + 0.05 * t
    new = np.sin(np.arange(6) / 3 + 1) + 0.1 * np.arange(6)
    model = _fit(factory(min_training_data=48), y)
    p, d, q = order
    assert f"({p}, {d}, {q}, with constant)" in str(model._j_fm)
    ours = _after_updates(model, 48, new, h=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = ARIMA(y, order=order, trend="t" if d else "c", enforce_stationarity=False).fit()
        theirs = []
        for v in new:
            result = result.append([v], refit=False)
            theirs.append(result.forecast(3))
    np.testing.assert_allclose(ours, theirs, atol=1e-2)


@pytest.mark.parametrize("factory", [forecasters.arima, forecasters.arma])
def test_nearly_exact_fits_of_a_smooth_series_settle_after_values_off_its_path(factory):
    """The logarithm of a sine on a ramp (as the statistical forecaster takes it) follows no
    autoregression exactly; its fits of least AICc, ARIMA(4, 1, 3) and ARMA(5, 0, 2), were nearly
    exact with MA roots near the unit circle, and after six values off the path the forecasts
    alternated and grew past 800 (the forecaster's exponential then overflowed). The order search
    leaves such fits: the forecasts return to the new path as it goes on."""
    t = np.arange(48.0)
    y = np.log(2 + np.sin(t / 3) + 0.05 * t)
    i = np.arange(9)
    new = np.log(2 + np.sin(i / 3 + 1) + 0.1 * i)
    model = _fit(factory(min_training_data=48), y)
    ahead = _after_updates(model, 48, new[:6], h=3)
    assert np.isfinite(ahead).all()
    np.testing.assert_allclose(ahead[-1], new[6:], atol=0.05)




@pytest.mark.parametrize("factory", [forecasters.arima, forecasters.arma])
@pytest.mark.parametrize("series", ["season", "season on a ramp", "sine on a ramp", "quadratic", "ramp at 1e9"])
def test_bounds_of_noiseless_series_hold_the_values_on_their_path(factory, series):
    """The exact recurrence's one-step residuals on the training values are their rounding alone; the
    forecasts that continue the series are off by more (the rounding of the coefficients), and
    bounds of the training residuals left out 15 to 90 percent of the values on the path at a
    confidence of 0.99: anomaly detection kept values of the series itself. The bounds are those of
    the residuals that count as exact, and at least of the level's rounding (a quadratic, differenced
    twice, is off by some units of its level's last digit), still far below any noise: a value a
    millionth of the spread off the path is an anomaly. A ramp far above its spread is the ramp's
    recurrence, not the geometric series that the allowance of the level's rounding admitted for it
    (ARMA(1, 0, 0): its errors grew along the path, and nine tenths of the values fell outside)."""
    n, updates = 48, 300
    t = np.arange(n + updates + 1, dtype=float)
    y = {**NOISELESS, "quadratic": lambda t: 3 + 0.01 * t * t, "ramp at 1e9": lambda t: 1e9 + 7 * t}[series](t)
    model = _fit(factory(min_training_data=n), y[:n])
    ticks = np.arange(n, n + updates)
    series_on_path = tivra.observations(ticks, y[n:n + updates]).to_time_series()._j_ts
    detect = transformers.detect_anomalies(model, 0.99, update_model=True)
    assert series_on_path.transform(detect).materialize().size() == 0
    assert model.last_time_updated == n + updates - 1
    bounds = model.bounds_at(n + updates, 0.99)
    assert bounds.lower_bound <= y[-1] <= bounds.upper_bound
    assert bounds.upper_bound - bounds.lower_bound < 1e-6 * np.std(y)

@pytest.mark.parametrize("level, step, jitter", [(1e15, 0, 1), (2.0 ** 60, 10 ** 9, 512)],
                         ids=["walk at 1e15", "nanosecond ticks"])
def test_bounds_of_a_noisy_series_far_above_its_spread_are_those_of_its_noise(level, step, jitter):
    """The floor of the level's rounding under the bounds of a differenced series is for series that
    follow their recurrence exactly: a noisy one keeps the bounds of its noise, however near that
    noise comes to the level's last digits (steps of a few units at 1e15, nanosecond times with a
    jitter of a microsecond), as the same steps from 0 have them; the floor widened the bounds
    four- and six-fold and hid the anomalies. The values are exact at both levels."""
    rng = np.random.default_rng(3)
    steps = step + jitter * rng.integers(-2, 3, 260)
    path = np.cumsum(steps).astype(float)
    widths, found = [], []
    for base in (0.0, level):
        y = base + path
        model = _fit(forecasters.arima(min_training_data=60, d=1), y[:60])
        bounds = model.bounds_at(60, 0.99)
        widths.append(bounds.upper_bound - bounds.lower_bound)
        stored = pickle.loads(pickle.dumps(model)).bounds_at(60, 0.99)  # the text tells the fit is not exact
        assert (stored.lower_bound, stored.upper_bound) == (bounds.lower_bound, bounds.upper_bound)
        off = y[60:].copy()
        off[::20] += 8 * jitter  # an anomaly every twenty values
        on_path = tivra.observations(np.arange(60, 260), off).to_time_series()._j_ts
        found.append(on_path.transform(transformers.detect_anomalies(model, 0.99, update_model=True)).materialize().size())
    assert widths[1] == pytest.approx(widths[0], abs=4 * np.spacing(level))  # the bounds' own rounding
    assert abs(found[1] - found[0]) <= 1 and found[1] >= 10  # one value at the bounds' rounding


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_walk_far_above_its_spread_gets_the_model_of_its_steps(seed):
    """A walk of steps of 1.4 on a level of 1e13 to 1e15 was taken for the exact recurrence of its
    mean (ARMA(0, 0, 0), 13 to 43 off the last value: the allowance for the level's rounding was a
    million times more than the rounding) or, by the digits that the mean's rounding leaves in the
    deviations of the stationarity test, differenced (ARIMA(2, 1, 2) at 1e14, 60 off). At every level
    the model is that of the same values less the level (exact) fitted about 0 (ARIMA: about 1000,
    where the constant stays), and the forecast within some units of the level's last digit; ARMA's
    forecast is statsmodels' of the same order on those values."""
    steps = np.random.default_rng(seed).normal(0, 1.4, 300)
    for level in (1e9, 1e12, 1e13, 1e14, 1e15):
        y = level + np.cumsum(steps)
        z = y - level
        for factory, offset in ((forecasters.arma, 0.0), (forecasters.arima, 1000.0)):
            model, near = _fit(factory(), y), _fit(factory(), z + offset)
            assert str(model) == str(near), (level, str(model))
            assert model.forecast_at(300) - level == pytest.approx(near.forecast_at(300) - offset,
                                                                    abs=4 * np.spacing(level))
        arma = _fit(forecasters.arma(), y)  # fitted on the first 50 values, then updated
        order = tuple(int(v) for v in str(arma).split("ARMA(")[1].split(",")[:3])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            theirs = ARIMA(z[:50], order=order, trend="c").fit().append(z[50:]).forecast(1)[0]
        assert arma.forecast_at(300) - level == pytest.approx(theirs, abs=4 * np.spacing(level) + 2e-3), (level, order)


@pytest.mark.parametrize("orders", [dict(q_min=1), dict(p_min=2, p_max=2, q_min=1, q_max=1)], ids=["search", "fixed"])
def test_a_least_ma_order_keeps_nearly_exact_fits_whose_ma_roots_near_the_circle(orders):
    """A season of small noise has nearly exact fits only with MA roots near the unit circle once the
    least MA order is 1 (statsmodels' ARMA(2, 1): theta near 0.999). Left for fits without them,
    the search took ARIMA(1, 0, 3), ten values ahead 14 off where the spread is 7, and of the orders
    (2, 0, 1) the fit without a constant, a mean of 0 for a season about 50."""
    t = np.arange(110.0)
    y = 50 + 10 * np.sin(2 * np.pi * t / 12) + 1e-3 * np.random.default_rng(0).normal(size=110)
    model = _fit(forecasters.arima(min_training_data=100, **orders), y[:100])
    ours = _forecasts(model, 100, 10)
    np.testing.assert_allclose(ours, y[100:], atol=0.1)
    if "p_max" in orders:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            theirs = ARIMA(y[:100], order=(2, 0, 1), trend="c").fit().forecast(10)
        assert "(2, 0, 1, with constant)" in str(model._j_fm)
        np.testing.assert_allclose(ours, theirs, atol=0.05)

def _smooth_with_noise(shape, noise, seed, size):
    """A smooth series with white noise of `noise` times its spread."""
    t = np.arange(size, dtype=float)
    y = {"two sines": lambda t: 20 + 10 * np.sin(2 * np.pi * t / 17) + 5 * np.sin(2 * np.pi * t / 6.3 + 1),
         "sine on a ramp": lambda t: np.sin(t / 3) + 0.05 * t}[shape](t)
    return y + noise * np.std(y) * np.random.default_rng(seed).normal(size=size)


@pytest.mark.parametrize("factory, shape, noise, seed", [(forecasters.arima, "two sines", 1e-2, 1),
                                                         (forecasters.arma, "two sines", 1e-2, 4),
                                                         (forecasters.arma, "sine on a ramp", 1e-3, 5)])
def test_nearly_exact_fits_of_smooth_series_with_noise_keep_ma_roots_near_the_circle(factory, shape, noise, seed):
    """With real noise the right model of a smooth series has MA roots near its AR roots and a nearly
    exact fit. Left like the ringing fits of series without noise, the search took models off the
    path: over ten updates ARIMA on two sines was up to 2 spreads off, ARMA on them 0.07, ARMA on a
    sine on a ramp 0.14, and 26 after a value off the path. Such a fit is kept when a change of the
    last value moves its forecasts little: on the path they are no further off than statsmodels' of
    the chosen order, and after a value off the path they stay near it."""
    n, updates = 100, 10
    y = _smooth_with_noise(shape, noise, seed, n + updates + 5)
    spread = np.std(y[:n])
    model = _fit(factory(min_training_data=n), y[:n])
    fit = json.loads(model.__getstate__()["j_fm"])["state"]["model"]["fit"]
    assert fit["theta"] and np.max(np.abs(np.roots([1.0, *fit["theta"]]))) > 0.95
    text = str(model._j_fm)
    p, d, q = (int(v) for v in text[text.index("(", 20) + 1:].split(",")[:3])
    ours = _after_updates(model, n, y[n:n + updates])
    truth = np.array([y[n + k + 1:n + k + 6] for k in range(updates)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = ARIMA(y[:n], order=(p, d, q), trend="c" if "with constant" in text else "n").fit()
        theirs = []
        for v in y[n:n + updates]:
            result = result.append([v], refit=False)
            theirs.append(result.forecast(5))
    ours_error, theirs_error = np.max(np.abs(ours - truth)) / spread, np.max(np.abs(np.array(theirs) - truth)) / spread
    assert ours_error < 0.05
    assert ours_error <= theirs_error + 0.02
    jumped = y.copy()
    jumped[n] += 0.2 * np.ptp(y[:n])
    model = _fit(factory(min_training_data=n), y[:n])
    after = _after_updates(model, n, jumped[n:n + updates])
    assert np.max(np.abs(after - np.array([jumped[n + k + 1:n + k + 6] for k in range(updates)]))) < 10 * spread


def _drifting_walk():
    return np.cumsum(0.5 + np.random.default_rng(7).normal(size=150))


@pytest.mark.parametrize("factory, series", [(forecasters.arima, "walk"), (forecasters.arma, "walk"),
                                             (forecasters.arma, "arma")])
@pytest.mark.parametrize("c", [1e-12, 1e12])
def test_arima_and_arma_do_not_depend_on_the_unit(arma_series, factory, series, c):
    """The same series in other units gives the same orders, forecasts and intervals in those units."""
    y = _drifting_walk() if series == "walk" else arma_series

    def fitted(scale):
        model = _fit(factory(min_training_data=len(y)), scale * y)
        b = model.bounds_at(len(y) + 4, 0.9)
        return str(model._j_fm), _forecasts(model, len(y), 10) / scale, (b.upper_bound - b.lower_bound) / scale

    text, ahead, width = fitted(1.0)
    scaled_text, scaled_ahead, scaled_width = fitted(c)
    assert scaled_text == text
    np.testing.assert_allclose(scaled_ahead, ahead, rtol=1e-9)
    assert scaled_width == pytest.approx(width, rel=1e-9)


@pytest.mark.parametrize("series, d", [("walk", 1), ("arma", 0)])
@pytest.mark.parametrize("c", [2.0**700, 2.0**-700, 2.0**-1000, 2.0**1018])
def test_arima_differences_as_at_unit_scale_huge_or_tiny_values(arma_series, series, d, c):
    """The KPSS test is free of the unit: beyond about 1e154 its squares overflowed and below 1e-154
    they vanished (the statistic came out 0: a drifting walk was fitted undifferenced), and near the
    largest double the sum of the values overflowed (a stationary series was differenced)."""
    y = _drifting_walk() if series == "walk" else arma_series

    def fitted(scale):
        model = _fit(forecasters.arima(min_training_data=len(y)), scale * y)
        return str(model._j_fm), _forecasts(model, len(y), 10) / scale

    text, ahead = fitted(1.0)
    assert f", {d}, " in text
    scaled_text, scaled_ahead = fitted(c)
    assert scaled_text == text
    np.testing.assert_allclose(scaled_ahead, ahead, rtol=1e-9)


@pytest.mark.parametrize("make", [lambda: forecasters.arma(), lambda: forecasters.auto(60),
                                  lambda: forecasters.bats(60), lambda: forecasters.bats(60, True)],
                         ids=["arma", "auto", "bats", "bats-box-cox"])
@pytest.mark.parametrize("value", [1e300, 2.0**1000])
def test_bounds_of_a_huge_constant_are_the_constant(make, value):
    """The fit's variance (0, or the floor of a fit in unit scale) times the square of a huge unit,
    itself beyond the largest double, gave NaN or infinite bounds for a constant series."""
    model = _fit(make(), np.full(120, value))
    for h in (1, 5):
        bounds = model.bounds_at(119 + h, 0.9)
        assert model.forecast_at(119 + h) == value
        assert bounds.lower_bound == pytest.approx(value, rel=1e-12)
        assert bounds.upper_bound == pytest.approx(value, rel=1e-12)
        assert bounds.lower_bound <= bounds.upper_bound


@pytest.mark.parametrize("value, training", [(5.0, 60), (1e300, 20)])
def test_box_cox_bats_of_a_constant_forecasts_the_constant_inside_its_bounds(value, training):
    """Every Box-Cox parameter fits a constant alike; the one chosen moved the forecast off the
    value by its round trip while the variance stayed 0, and the bounded detector then judged every
    value of the constant series an anomaly."""
    y = np.full(80, value)
    model = _fit(forecasters.bats(training, True), y)
    for h in (1, 5):
        bounds = model.bounds_at(79 + h, 0.99)
        assert model.forecast_at(79 + h) == value
        assert bounds.lower_bound <= value <= bounds.upper_bound
    detector = forecasters.updatable_anomaly_detector(forecasters.bats(training, True), 0.99)
    assert not any(detector.is_anomaly(t, value) for t in range(80))


def test_arima_differences_a_random_walk_and_forecasts_drift():
    rng = np.random.default_rng(7)
    z = np.cumsum(0.5 + rng.normal(size=150))
    model = _fit(forecasters.arima(min_training_data=150), z)
    assert ", 1, " in str(model._j_fm)
    ahead = _forecasts(model, 150, 10)
    assert 0.2 < (ahead[-1] - ahead[0]) / 9 < 0.8
    b1, b9 = model.bounds_at(150, 0.9), model.bounds_at(159, 0.9)
    assert b9.upper_bound - b9.lower_bound > b1.upper_bound - b1.lower_bound


@pytest.mark.parametrize("make", [lambda: forecasters.arima(min_training_data=200, p_max=0, q_max=0, d=1),
                                  lambda: forecasters.bats(200),
                                  lambda: forecasters.hws(samples_per_season=1, initial_training_seasons=100)],
                         ids=["arima", "bats", "hw"])
def test_bounds_of_a_random_walk_widen_beyond_a_million_steps(make):
    """The error variance summed at most a million weights (Holt-Winters a hundred thousand): every
    interval further ahead was that of the last weight's step. A random walk's interval widens as
    the square root of the steps."""
    model = _fit(make(), np.cumsum(np.random.default_rng(5).normal(size=200)))
    p = model._predictions_at(np.array([199 + 10**6, 199 + 2_250_000]), 0.9)
    assert (p[1, 2] - p[1, 1]) / (p[0, 2] - p[0, 1]) == pytest.approx(1.5, rel=1e-4)


@pytest.mark.parametrize("make", [lambda: forecasters.arima(), lambda: forecasters.arma(), lambda: forecasters.bats(60),
                                  lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=3)],
                         ids=["arima", "arma", "bats", "hw"])
def test_bounds_lie_at_the_normal_quantile_of_every_confidence(seasonal, make):
    """The half-width of the bounds is the two-sided normal quantile of the confidence times the
    forecast's error, as scipy gives it, also for confidences a few units of the last digit below
    1. The quantile was taken at 0.5 + c / 2, which rounds to 1 for c = 1 - 2**-53 (NaN bounds:
    detectAnomalies then kept every value, the bound detector none) and loses the tail's digits
    near 1 (z of 8.126 for 8.161 at 1 - 3 * 2**-53)."""
    model = _fit(make(), seasonal)
    confidences = [0.5, 0.9, 0.95, 0.99, 1 - 1e-9, 1 - 2e-15, 1 - 3 * 2.0**-53, 1 - 2.0**-53]
    for c in confidences:
        b = model.bounds_at(146, c)
        z = norm.isf((1 - c) / 2)
        np.testing.assert_allclose([b.upper_bound - b.value, b.value - b.lower_bound], z * b.error, rtol=1e-12,
                                   err_msg=str(c))
    ticks = np.arange(144, 164)
    values = np.array([model.forecast_at(t) for t in ticks])
    series = tivra.observations(ticks, values).to_time_series()._j_ts
    assert series.transform(transformers.detect_anomalies(model, 1 - 2.0**-53)).materialize().size() == 0
    far = model.bounds_at(144, 0.5)
    assert forecasters.anomaly_detector(1 - 2.0**-53).is_anomaly(model, 144, far.value + 9 * far.error)


def _simulate_multiplicative_holt_winters(fit, steps, paths, seed):
    """Paths of the multiplicative Holt-Winters recursion from a fitted state, with normal errors of
    the model's one-step variance (the squared errors over their count less the quantities fitted)."""
    rng = np.random.default_rng(seed)
    a, b, g, phi = fit["alpha"], fit["beta"], fit["gamma"], fit["phi"]
    sigma = math.sqrt(fit["errors"]["sum_sq"] / (fit["errors"]["count"] - fit["fitted"]))
    level, trend = np.full(paths, fit["level"]), np.full(paths, fit["trend"])
    season, pos = np.tile(np.array(fit["season"]), (paths, 1)), fit["pos"]
    out = np.empty((paths, steps))
    for h in range(steps):
        base, factor = level + phi * trend, season[:, pos].copy()
        y = base * factor + rng.normal(0, sigma, paths)
        new_level = a * y / factor + (1 - a) * base
        trend = b * (new_level - level) + (1 - b) * phi * trend
        season[:, pos] = g * y / base + (1 - g) * factor
        level, pos, out[:, h] = new_level, (pos + 1) % len(fit["season"]), y
    return out


@pytest.mark.parametrize("params", [None, (0.3, 0.3, 0.4, 0.9), (0.6, 0.1, 0.2, 1.0), (0.2, 0.5, 0.05, 0.98)],
                         ids=["fitted", "damped", "plain", "slow"])
def test_multiplicative_holt_winters_bounds_follow_its_own_process(params):
    """The variance of a multiplicative season was that of the additive model: an error's effect
    on a later step was not scaled by the season's factors and the level of the steps, so on a
    strong season the 95 % interval after a trough was a third of the spread of the model's own
    paths, and after a peak twice it (with a lower bound below 0 for a positive series)."""
    t = np.arange(144)
    factors = np.array([0.3, 0.5, 0.8, 1.2, 1.6, 1.9, 1.9, 1.6, 1.2, 0.8, 0.5, 0.3])
    y = 100 * factors[t % 12] / factors.mean() * np.exp(np.cumsum(np.random.default_rng(5).normal(0, 0.03, t.size)))
    model = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=3,
                                 algorithm_type="multiplicative"), y)
    text = json.loads(pickle.loads(pickle.dumps(model)).__getstate__()["j_fm"])
    fit = text["state"]["model"]["fit"]
    if params is not None:
        fit.update(alpha=params[0], beta=params[1], gamma=params[2], phi=params[3], trend=0.5)
        model.__setstate__({"j_fm": json.dumps(text)})
    steps = 30
    p = model._predictions_at(np.arange(144, 144 + steps, dtype=float), 0.95)
    paths = _simulate_multiplicative_holt_winters(fit, steps, 40_000, seed=7)
    spread = paths.std(axis=0)
    np.testing.assert_allclose((p[:, 2] - p[:, 0]) / 1.959963984540054, spread, rtol=0.03)
    inside = ((paths >= p[:, 1]) & (paths <= p[:, 2])).mean(axis=0)
    assert np.all(np.abs(inside - 0.95) < 0.01)
    assert np.all(p[:, 1] > 0)


@pytest.mark.parametrize("m, damp, alpha, beta, gamma, phi", [
    (4, False, 0.3, 0.2, 0.3, 1.0), (4, False, 0.2, 0.4, 0.1, 1.0), (12, False, 0.1, 0.1, 0.6, 1.0),
    (12, True, 0.5, 0.1, 0.2, 0.9), (12, True, 0.9, 0.5, 0.05, 0.8), (4, True, 0.6, 0.05, 0.35, 0.95)])
def test_additive_holt_winters_bounds_widen_as_statsmodels_ets_variance(seasonal, m, damp, alpha, beta, gamma, phi):
    """Two seasons and more ahead, the half-width of the 95 % bounds of a fitted additive model is
    z times its one-step error spread times the root of the relative forecast variance that
    statsmodels' ETS(A,A,A) or ETS(A,Ad,A) gives for the same smoothing parameters; ETS smooths the
    trend by the error, so its trend parameter is alpha times the engine's beta."""
    from statsmodels.tsa.exponential_smoothing.ets import ETSModel

    y = seasonal[:6 * m]
    model = _fit(forecasters.hws(samples_per_season=m, initial_training_seasons=3, damp=damp), y)
    text = json.loads(model.__getstate__()["j_fm"])
    fit = text["state"]["model"]["fit"]
    fit.update(alpha=alpha, beta=beta, gamma=gamma, phi=phi)
    model.__setstate__({"j_fm": json.dumps(text)})
    steps = np.arange(1, 2 * m + 4)
    p = model._predictions_at(len(y) - 1.0 + steps, 0.95)
    sigma = math.sqrt(fit["errors"]["sum_sq"] / (fit["errors"]["count"] - fit["fitted"]))
    ets = ETSModel(y, error="add", trend="add", seasonal="add", seasonal_periods=m, damped_trend=damp)
    params = [alpha, alpha * beta, gamma] + ([phi] if damp else []) + [y[0], 0.0] + [0.0] * m
    relative = ets.smooth(np.array(params))._relative_forecast_variance(steps)
    np.testing.assert_allclose((p[:, 2] - p[:, 1]) / 2, norm.ppf(0.975) * sigma * np.sqrt(relative), rtol=1e-9)


def _additive_holt_winters_paths(m, n, count, seed, alpha=0.3, beta=0.03, gamma=0.1):
    """Paths of the additive Holt-Winters process (unit normal errors) from a level of 50, a trend of
    0.2 and a season of amplitude 6."""
    rng = np.random.default_rng(seed)
    out = np.empty((count, n))
    for p in range(count):
        level, trend = 50.0, 0.2
        season = 6 * np.sin(2 * np.pi * np.arange(m) / m) + 0.3 * rng.standard_normal(m)
        for t in range(n):
            e = rng.standard_normal()
            out[p, t] = level + trend + season[t % m] + e
            level, trend = level + trend + alpha * e, trend + beta * e
            season[t % m] += gamma * e
    return out


@pytest.mark.parametrize("m, least", [(4, {0.8: 0.7, 0.95: 0.86}), (12, {0.8: 0.62, 0.95: 0.8})])
def test_holt_winters_bounds_of_three_training_seasons_cover_the_next_season(m, least):
    """The bounds took the variance of the errors as their mean square over the training values,
    which a fit of the smoothing parameters and of the m + 4 seed states (level, trend, the season
    less its mean) on 3 m values makes far smaller than the process's: over the season after the
    training, the 95 % bounds held 0.68 (m = 4) and 0.72 (m = 12) of 200 paths' values and the 80 %
    bounds 0.49 and 0.53. The errors' squares are now summed over their count less the quantities
    fitted (0.90 and 0.84; 0.75 and 0.66). A text without that count keeps the mean square."""
    y = _additive_holt_winters_paths(m, 4 * m, 200, seed=m)
    ahead = np.arange(3 * m, 4 * m, dtype=float)
    inside = {c: [] for c in least}
    for row in y:
        model = _fit(forecasters.hws(samples_per_season=m, initial_training_seasons=3), row[: 3 * m])
        for c in least:
            p = model._predictions_at(ahead, c)
            inside[c].append((row[3 * m:] >= p[:, 1]) & (row[3 * m:] <= p[:, 2]))
    for c, share in least.items():
        assert np.mean(inside[c]) >= share, c
    text = json.loads(model.__getstate__()["j_fm"])
    fit = text["state"]["model"]["fit"]
    assert fit["fitted"] == m + 4  # alpha, beta, gamma; level, trend and m - 1 season states
    wide = model._predictions_at(ahead, 0.95)
    del fit["fitted"]
    model.__setstate__({"j_fm": json.dumps(text)})
    plain = model._predictions_at(ahead, 0.95)
    np.testing.assert_allclose(plain[:, 0], wide[:, 0], rtol=0, atol=0)
    factor = math.sqrt(fit["errors"]["count"] / (fit["errors"]["count"] - m - 4))
    np.testing.assert_allclose(wide[:, 2] - wide[:, 0], factor * (plain[:, 2] - plain[:, 0]), rtol=1e-12)


def test_damped_holt_winters_text_of_the_longest_season_loads():
    """A damped seasonal fit estimates four parameters and m + 1 seed states, m + 5 quantities: at
    the longest season (10**6 values) its text held one more than its reader took (10**6 + 4), so
    such a model could not be restored from its own text ('fitted' is out of range)."""
    m = 12
    y = 10 + 3 * np.sin(2 * np.pi * np.arange(3 * m) / m) + np.random.default_rng(0).normal(0, 0.2, 3 * m)
    model = _fit(forecasters.hws(samples_per_season=m, initial_training_seasons=2, damp=True), y)
    text = json.loads(model.__getstate__()["j_fm"])
    fit = text["state"]["model"]["fit"]
    assert fit["fitted"] == m + 5
    # The same fit with a season of the longest length, trained on two of its seasons.
    longest = 10 ** 6
    text["state"]["model"]["settings"]["samples_per_season"] = longest
    fit["season"] = np.resize(fit["season"], longest).tolist()
    fit["fitted"] = longest + 5
    fit["errors"]["count"] = float(2 * longest)
    fit["errors"]["sum_sq"] = 0.04 * 2 * longest
    restored = forecasters.ForecastingModel.__new__(forecasters.ForecastingModel)
    restored.__setstate__({"j_fm": json.dumps(text)})
    assert json.loads(restored.__getstate__()["j_fm"])["state"]["model"]["fit"]["fitted"] == longest + 5
    bounds = restored.bounds_at(3 * m, 0.95)
    assert bounds.lower_bound < bounds.value < bounds.upper_bound
    assert bounds.error == pytest.approx(0.2 * math.sqrt(2 * longest / (longest - 5)), rel=1e-12)


@pytest.mark.parametrize("n", [8, 9, 10, 11])
def test_arima_differences_short_trending_series_as_statsforecast(n):
    """At 8-11 values a trend is differenced (as statsforecast's test decides), so the forecast goes on
    rising instead of decaying towards zero."""
    ndiffs = pytest.importorskip("statsforecast.arima").ndiffs
    from statsforecast.models import AutoARIMA

    rng = np.random.default_rng(n)
    for _ in range(4):
        y = 10 + np.arange(n) + rng.normal(0, 0.6, n)
        model = _fit(forecasters.arima(min_training_data=n), y)
        assert f", {ndiffs(y)}, " in str(model._j_fm)
        peer = AutoARIMA(seasonal=False).fit(y).predict(5)["mean"]
        assert _forecasts(model, n, 5) == pytest.approx(peer, rel=0.1)


@pytest.mark.parametrize("n", [50, 200])
def test_kpss_statistic_matches_statsmodels(n):
    rng = np.random.default_rng(n)
    stationary = rng.normal(size=n)
    walk = np.cumsum(rng.normal(size=n))
    lags = int(4 * (n / 100) ** 0.25)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected_d = [0 if kpss(s, regression="c", nlags=lags, result_object=False)[0] <= 0.463 else 1 for s in (stationary, walk)]
    got = []
    for s in (stationary, walk):
        m = _fit(forecasters.arima(min_training_data=n, p_max=0, q_max=0), s)
        got.append(int(str(m._j_fm).split(",")[1]))
    assert got == expected_d


def test_season_selector_finds_seasons():
    t = np.arange(480)
    two = list(10 + 3 * np.sin(2 * np.pi * t / 24) + 2 * np.sin(2 * np.pi * t / 160) + 0.05 * t)
    selector = forecasters.season_selector()
    assert selector.get_season_length(two) == 24
    assert sorted(selector.get_multi_season_length(2, two)) == [24, 160]
    assert forecasters.season_selector(max_season_length=100).get_multi_season_length(3, two) == [24]
    assert selector.get_season_length([1.0] * 7) == -1
    assert selector.get_multi_season_length(2, list(np.random.default_rng(0).normal(size=7))) == []
    with pytest.raises(ValueError):
        selector.get_season_length([1.0] * 10 + [float("nan")])


def _known_season(m, noise, seed, n=None):
    """A random three-harmonic shape of season m on a slow random-walk trend, with noise."""
    rng = np.random.default_rng(seed)
    n = n or max(8 * m, 120)
    t = np.arange(n)
    shape = sum(amp * np.sin(2 * np.pi * k * t / m + rng.uniform(0, 2 * np.pi))
                for k, amp in ((1, 2.0), (2, 1.0), (3, 0.5)) if k <= m // 2)
    return 30 + 0.02 * t + np.cumsum(rng.normal(0, 0.1, n)) + shape + rng.normal(0, noise, n)


@pytest.mark.parametrize("m", [4, 7, 12, 24, 52])
@pytest.mark.parametrize("noise", [0.5, 1.0])
def test_season_selector_is_exact_on_known_seasons(m, noise):
    selector = forecasters.season_selector()
    for seed in range(3):
        y = _known_season(m, noise, seed + 10 * m)
        assert [selector.get_season_length(list(y[:k])) for k in (len(y) - m, len(y))] == [m, m]


@pytest.mark.parametrize("c", [1e300, 2.0**-700, 1e-310])
def test_season_selector_finds_seasons_of_huge_or_tiny_values(c):
    """Beyond about 1e154 the powers of the spectrum overflowed and below 1e-154 they vanished: no
    season was found."""
    t = np.arange(480)
    two = 10 + 3 * np.sin(2 * np.pi * t / 24) + 2 * np.sin(2 * np.pi * t / 160) + 0.05 * t
    selector = forecasters.season_selector()
    assert selector.get_season_length(list(c * two)) == 24
    assert sorted(selector.get_multi_season_length(2, list(c * two))) == [24, 160]
    assert selector.get_season_length(list(c * _known_season(7, 0.5, 70))) == 7


@pytest.mark.parametrize("name, m", [("co2-monthly", 12), ("co2-weekly", 52), ("elnino", 12)])
def test_season_selector_on_public_series(name, m):
    import statsmodels.api as sm

    co2 = sm.datasets.co2.load_pandas().data["co2"].interpolate()
    y = {"co2-monthly": lambda: co2.resample("MS").mean(), "co2-weekly": lambda: co2,
         "elnino": lambda: sm.datasets.elnino.load_pandas().data.drop(columns="YEAR").stack()}[name]()
    y = np.asarray(y, dtype=float)
    selector = forecasters.season_selector()
    # Every training length from ten seasons up, the whole series included (weekly co2 has 52.18
    # weeks a year; at 2,206 values it used to give 53).
    lengths = list(range(10 * m, len(y), max(len(y) // 25, 1))) + [2206 if m == 52 else len(y) - 1, len(y)]
    assert {selector.get_season_length(list(y[:k])) for k in lengths} == {m}
    # No second season either, at the whole length and at the training lengths of the last ten
    # origins of a season-ahead forecast (weekly co2 at 2,232 values used to give 52 and 48: what
    # taking out 52 weeks leaves of a 52.18-week year).
    assert {tuple(selector.get_multi_season_length(2, list(y[:k]))) for k in [len(y) - m - j for j in range(10)]
            + [len(y)]} == {(m,)}


@pytest.mark.parametrize("case, expected", [
    # The third harmonic of a monthly season is the strongest peak: the fundamental 12 is a real
    # peak too and wins.
    (lambda t: 0.8 * np.sin(2 * np.pi * t / 12) + 3 * np.sin(2 * np.pi * t / 4 + 1), 12),
    # A fractional season (weekly values, 52.18 a year) is kept whole, not split into 52 and 53.
    (lambda t: 3 * np.sin(2 * np.pi * t / 52.18), 52),
    # A season and an unrelated longer one; a harmonic of the first is never the second season.
    (lambda t: 3 * np.sin(2 * np.pi * t / 24) + np.sin(4 * np.pi * t / 24) + 2 * np.sin(2 * np.pi * t / 150), [24, 150]),
])
def test_season_selector_prefers_fundamentals_and_whole_seasons(case, expected):
    t = np.arange(600)
    y = list(20 + 0.01 * t + case(t) + np.random.default_rng(4).normal(0, 0.3, t.size))
    selector = forecasters.season_selector()
    if isinstance(expected, list):
        assert sorted(selector.get_multi_season_length(3, y)) == expected
    else:
        assert selector.get_season_length(y) == expected


@pytest.mark.parametrize("day", [24, 48])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_season_selector_finds_a_daily_season_inside_a_weekly_one(day, seed):
    # Eight weeks of hourly (or half-hourly) values with a daily and a weekly cycle: the day divides
    # the week but carries power of its own, so it is a season, not a harmonic of the week.
    t = np.arange(7 * day * 8)
    y = np.sin(2 * np.pi * t / day) + 0.8 * np.sin(2 * np.pi * t / (7 * day))
    y = list(y + np.random.default_rng(seed).normal(0, 0.1, t.size))
    assert sorted(forecasters.season_selector().get_multi_season_length(2, y)) == [day, 7 * day]


@pytest.mark.parametrize("day, weeks", [(24, 8), (48, 8), (48, 6)])
def test_season_selector_keeps_both_seasons_of_a_load_profile(day, weeks):
    # A daily profile of several harmonics, lower at the weekend: the week and the day both come
    # back, the week a whole number of days (six weeks of half hours placed it at 338).
    rng = np.random.default_rng(104 if weeks == 6 else day)
    t = np.arange(7 * day * weeks)
    hour = (t % day) / day
    daily = 3 * np.exp(-((hour - 0.75) ** 2) / 0.01) + 2 * np.exp(-((hour - 0.35) ** 2) / 0.02)
    weekly = np.where((t // day) % 7 >= 5, 0.6, 1.0)
    y = list(10 + daily * weekly + rng.normal(0, 0.2, t.size))
    assert sorted(forecasters.season_selector().get_multi_season_length(2, y)) == [day, 7 * day]


@pytest.mark.parametrize("seed", range(4))
def test_season_selector_keeps_a_season_through_one_spike(seasonal, seed):
    # One value a hundred times too large does not erase a strong season of 12.
    y = seasonal.copy()
    y[np.random.default_rng(seed).integers(30, 110)] *= 100
    selector = forecasters.season_selector()
    assert selector.get_season_length(list(y)) == 12
    assert selector.get_multi_season_length(2, list(y))[0] == 12


@pytest.mark.parametrize("n", [36, 44, 45])
@pytest.mark.parametrize("seed", range(4))
def test_season_selector_on_three_noisy_seasons(seed, n):
    # 36 to 45 monthly values with noise: the peak sits between bins, and the whole period that the
    # seasonal check finds best is 12 (it used to round to 11).
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    shape = 2 * np.sin(2 * np.pi * t / 12 + rng.uniform(0, 6.3)) + np.sin(4 * np.pi * t / 12 + rng.uniform(0, 6.3))
    y = 20 + 0.05 * t + shape + rng.normal(0, 1.0, t.size)
    assert forecasters.season_selector().get_season_length(list(y)) == 12


def test_season_selector_reads_the_sunspot_cycle_at_eleven_years():
    """The yearly sunspot numbers have a broad cycle, split into periodogram peaks near 10 and 11
    years of which the one at 10 is often the stronger; the seasonal check places it at 11 on every
    stretch from the first 283 years to all 309."""
    import statsmodels.api as sm

    y = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(dtype=float)
    selector = forecasters.season_selector()
    assert {selector.get_season_length(list(y[:n])) for n in range(283, len(y) + 1)} == {11}


def test_season_selector_finds_no_season_in_noise():
    rng = np.random.default_rng(2)
    assert [forecasters.season_selector().get_season_length(list(rng.normal(size=n))) for n in (100, 300, 1000)] \
        == [-1, -1, -1]


@pytest.mark.parametrize("make", [
    lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=2, damp=True),
    lambda: forecasters.arima(min_training_data=40),
    lambda: forecasters.arma(min_training_data=40, p_max=1, q_max=1),
])
def test_pickled_models_restore_exactly_and_independently(seasonal, make):
    untrained = make()
    assert not pickle.loads(pickle.dumps(untrained)).is_initialized()
    model = _fit(make(), seasonal[:60])
    copy = pickle.loads(pickle.dumps(model))
    assert copy._j_fm is not model._j_fm
    assert _forecasts(copy, 60, 5).tolist() == _forecasts(model, 60, 5).tolist()
    assert (copy.last_time_updated, copy.average_interval) == (59, 1.0)
    copy.update_model(60, float(seasonal[60]))
    assert model.last_time_updated == 59 and copy.last_time_updated == 60


@pytest.mark.parametrize("make", [
    lambda: forecasters.arima(min_training_data=-10**12), lambda: forecasters.arima(p_max=-2, q_max=-10**12, d=-10**12),
    lambda: forecasters.arma(min_training_data=-10**12, p_max=-10**12, q_max=-3), lambda: forecasters.bats(-10**12),
    lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=-10**12, limit_parameter_search=10**12),
    lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=2, limit_parameter_search=-10**12),
    lambda: forecasters.hws(is_season_length=True, number_of_samples=-10**12),
    lambda: forecasters.hws(is_season_length=False, number_of_samples=-10**12)])
def test_models_of_any_negative_setting_restore_from_their_text(seasonal, make):
    """A negative greatest order, differencing order, season or training size means the engine's own
    choice (and a search limit beyond 2^31 the same as that limit), but the texts of orders below -1
    and of sizes below -2^31 were refused when read back."""
    model = _fit(make(), seasonal[:80])
    copy = pickle.loads(pickle.dumps(model))
    assert copy.__getstate__() == model.__getstate__()
    np.testing.assert_equal(copy.forecast_at(85), model.forecast_at(85))  # NaN while a model waits for more values


@pytest.mark.parametrize("length", [2**31, -2**31])
def test_arima_refuses_an_error_horizon_its_text_cannot_hold(length):
    with pytest.raises(ValueError, match="error horizon length"):
        forecasters.arima(error_horizon_length=length)


def _arima_fit(model):
    return json.loads(model.__getstate__()["j_fm"])["state"]["model"]["fit"]


def _variance_at(model, tick):
    """The forecast variance behind the 95% bounds at tick (normal bounds)."""
    bounds = model.bounds_at(tick, 0.95)
    return ((bounds.upper_bound - bounds.lower_bound) / 2 / norm.ppf(0.975)) ** 2


def _arima_trained(arma_series, **settings):
    return _fit(forecasters.arima(min_training_data=60, p_min=1, p_max=1, q_max=0, d=0, **settings), arma_series[:60])


def _arima_with_large_update_errors(arma_series, **settings):
    """An ARIMA(1, 0, 0) trained on 60 values, then updated with 8 values whose one-step errors are
    about ten times the training's; the model and those errors, in order."""
    model = _arima_trained(arma_series, **settings)
    errors = []
    for k, y in enumerate(arma_series[60:68] + 10 * np.array([3, -4, 2, -3, 5, -2, 4, -6])):
        errors.append(y - model.forecast_at(60 + k))
        model.update_model(60 + k, float(y))
    return model, np.array(errors)


@pytest.mark.parametrize("settings, expected", [
    ({}, lambda fit, e: (60 * fit + np.sum(e ** 2)) / (60 + e.size)),
    ({"use_full_error_history": False, "error_horizon_length": 3}, lambda fit, e: np.mean(e[-3:] ** 2)),
    ({"use_full_error_history": False, "error_horizon_length": 1}, lambda fit, e: e[-1] ** 2),
], ids=["full history", "last 3", "last 1"])
def test_arima_bounds_follow_the_errors_of_later_updates(arma_series, settings, expected):
    """The bounds kept the training fit's variance for ever, whatever the errors of later updates:
    the whole history pools the training fit's errors with every update's, a horizon of k takes
    the last k updates' errors alone."""
    trained = _arima_trained(arma_series, **settings)
    model, errors = _arima_with_large_update_errors(arma_series, **settings)
    # One step ahead the variance is the innovation variance itself: the fit's before any update.
    sigma2 = _arima_fit(trained)["sigma2"]
    assert _variance_at(trained, 60) == pytest.approx(sigma2, rel=1e-9)
    assert _variance_at(model, 68) == pytest.approx(expected(sigma2, errors), rel=1e-9)
    assert _variance_at(model, 68) > 4 * sigma2


def test_arima_texts_keep_the_errors_of_later_updates(arma_series):
    """A text written before the updates' errors were kept (no 'errors' in its fit) loads and starts
    from the fit's variance; a text written now keeps them."""
    model, _ = _arima_with_large_update_errors(arma_series)
    copy = pickle.loads(pickle.dumps(model))
    extra = arma_series[68:72] + 30
    for m in (model, copy):
        m.update_model(np.arange(68, 72), extra)
    assert [copy.bounds_at(72 + h, 0.95).upper_bound for h in range(5)] == \
        [model.bounds_at(72 + h, 0.95).upper_bound for h in range(5)]
    doc = json.loads(model.__getstate__()["j_fm"])
    del doc["state"]["model"]["fit"]["errors"]
    old = forecasters.ForecastingModel.__new__(forecasters.ForecastingModel)
    old.__setstate__({"j_fm": json.dumps(doc)})
    assert old.forecast_at(75) == model.forecast_at(75)
    assert _variance_at(old, 72) == pytest.approx(doc["state"]["model"]["fit"]["sigma2"], rel=1e-9)
    assert _variance_at(model, 72) > 4 * _variance_at(old, 72)


def test_holt_winters_refuses_an_error_history_its_text_cannot_hold():
    with pytest.raises(ValueError, match="error horizon length"):
        forecasters.hws(samples_per_season=12, initial_training_seasons=2, error_history_length=10**12)


def test_load_reads_a_model_file(tmp_path, seasonal):
    model = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=2), seasonal[:48])
    text = model.__getstate__()["j_fm"]
    (tmp_path / "model.txt").write_text(text)
    (tmp_path / "state.json").write_text(json.dumps({"j_fm": text}))
    for name in ("model.txt", "state.json"):
        assert forecasters.load(str(tmp_path / name)).forecast_at(50) == model.forecast_at(50)
    (tmp_path / "bad.txt").write_text('{"format": "varnex-engine"')
    for path in (tmp_path / "bad.txt", tmp_path / "missing.txt"):
        with pytest.raises(ValueError):
            forecasters.load(str(path))
    with pytest.raises(ValueError, match="NUL"):  # the system would read model.txt
        forecasters.load(str(tmp_path / "model.txt") + "\0.other")


@pytest.mark.parametrize("name", ["modèle-中文-😀.txt", "model\udcff.txt", b"model\xff.txt", " ", "1.0"],
                         ids=["scripts", "undecodable-text", "undecodable-bytes", "blank", "number"])
def test_load_reads_a_model_file_under_any_name_the_system_takes(tmp_path, seasonal, name):
    # A name of bytes that are no UTF-8 (given as bytes, or as the text os.listdir gives for them)
    # was refused before the file was looked at; a missing one raised UnicodeDecodeError in
    # place of the error naming it.
    model = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=2), seasonal[:48])
    path = os.path.join(os.fsencode(tmp_path) if isinstance(name, bytes) else str(tmp_path), name)
    with pytest.raises(ValueError, match="cannot open the file"):
        forecasters.load(path)
    with open(path, "w") as f:
        f.write(model.__getstate__()["j_fm"])
    assert forecasters.load(path).forecast_at(50) == model.forecast_at(50)


def _mutations(text):
    doc = json.loads(text)
    fit = doc["state"]["model"]["fit"]
    yield text[: len(text) // 2]
    yield text.replace('"varnex-engine"', '"other"')
    for key, value in [("pos", 99), ("alpha", 7.0), ("season", []), ("errors", {}),
                       ("level", "x"), ("pos", -1)]:
        changed = json.loads(text)
        changed["state"]["model"]["fit"][key] = value
        yield json.dumps(changed)
    changed = json.loads(text)
    changed["state"]["kind"] = "no.such.Model"
    yield json.dumps(changed)
    changed = json.loads(text)
    changed["state"]["time"]["count"] = -1
    yield json.dumps(changed)
    changed = json.loads(text)
    changed["state"]["model"]["fit"]["errors"]["next"] = 2 ** 70
    yield json.dumps(changed)
    assert fit


def test_malformed_engine_texts_are_value_errors(seasonal):
    model = _fit(forecasters.hws(samples_per_season=4, initial_training_seasons=2), seasonal[:16])
    text = model.__getstate__()["j_fm"]
    restored = pickle.loads(pickle.dumps(model))
    for bad in _mutations(text):
        with pytest.raises(ValueError, match="malformed engine text"):
            restored.__setstate__({"j_fm": bad})


def test_arima_texts_are_checked(arma_series):
    model = _fit(forecasters.arima(min_training_data=40), arma_series[:40])
    doc = json.loads(model.__getstate__()["j_fm"])
    for key, value in [("a", [0.0] * 40), ("P", [1.0]), ("d", 3), ("last", [1.0, 2.0, 3.0]), ("sigma2", -1.0)]:
        changed = json.loads(json.dumps(doc))
        changed["state"]["model"]["fit"][key] = value
        with pytest.raises(ValueError, match="malformed engine text"):
            forecasters.ForecastingModel.__new__(forecasters.ForecastingModel).__setstate__({"j_fm": json.dumps(changed)})


@pytest.mark.parametrize("algorithm_type, fit, message", [
    ("additive", {"mult": True}, "under additive settings"),
    ("multiplicative", {"season": [1.0], "pos": 0}, "needs a season of two or more values"),
])
def test_holt_winters_texts_of_a_multiplicative_fit_are_checked(seasonal, algorithm_type, fit, message):
    """A text whose fit is multiplicative where the settings are additive (or the season has one
    value) loaded, and the additive states ran through the multiplicative recursion: forecasts of
    about -500 for values of about 70."""
    model = _fit(forecasters.hws(samples_per_season=12, initial_training_seasons=2, algorithm_type=algorithm_type),
                 seasonal[:48])
    doc = json.loads(model.__getstate__()["j_fm"])
    doc["state"]["model"]["fit"].update(fit, mult=True)
    with pytest.raises(ValueError, match="malformed engine text: a multiplicative fit " + message):
        forecasters.ForecastingModel.__new__(forecasters.ForecastingModel).__setstate__({"j_fm": json.dumps(doc)})
    # Settings of a season of one value fit additively, multiplicative or not; those texts load.
    plain = _fit(forecasters.hws(samples_per_season=1, initial_training_seasons=20, algorithm_type=algorithm_type),
                 seasonal[:48])
    assert not json.loads(plain.__getstate__()["j_fm"])["state"]["model"]["fit"]["mult"]
    assert pickle.loads(pickle.dumps(plain)).forecast_at(50) == plain.forecast_at(50)


@pytest.mark.parametrize("ticks, values", [
    ([0, 1, 2], [1.0, float("nan"), 2.0]), ([0, 1, 2], [1.0, float("inf"), 2.0]), ([0, 2, 1], [1.0, 2.0, 3.0]),
    ([0, 1, 1], [1.0, 2.0, 3.0]), ([0, 1], [1.0]), ([0.5, 1.0], [1.0, 2.0]), ([[0, 1]], [[1.0, 2.0]])])
def test_bad_batches_change_nothing(seasonal, ticks, values):
    model = _fit(forecasters.hws(samples_per_season=4, initial_training_seasons=2), seasonal[:20])
    before = model.__getstate__()
    with pytest.raises(ValueError):
        model.update_model(np.asarray(ticks) + 100, np.asarray(values))
    assert model.__getstate__() == before


def test_unsigned_ticks_beyond_int64_are_refused():
    """Unsigned ticks from 2^63 on were taken wrapped to negative ticks."""
    ticks = np.arange(3, dtype=np.uint64) + np.uint64(2**63)
    model = forecasters.arima()
    with pytest.raises(ValueError, match="64-bit range"):
        model.update_model(ticks, [1.0, 2.0, 3.0])
    assert model.last_time_updated == -1
    var = forecasters.var()
    with pytest.raises(ValueError, match="64-bit range"):
        var.updateModel(ticks, np.ones((3, 2)))
    assert str(var) == "VAR(dimension=0, rows=0)"


def test_bad_single_updates_and_forecast_times(seasonal):
    model = _fit(forecasters.hws(samples_per_season=4, initial_training_seasons=2), seasonal[:20])
    before = model.__getstate__()
    for tick, value in [(19, 1.0), (5, 1.0), (30, float("nan")), (30, float("-inf"))]:
        with pytest.raises(ValueError):
            model.update_model(tick, value)
    with pytest.raises(TypeError):
        model.update_model(30.5, 1.0)
    for t in (18, float("nan"), 1e300):
        with pytest.raises(ValueError):
            model.forecast_at(t)
    with pytest.raises(ValueError):
        model.bounds_at(21, 1.5)
    assert model.__getstate__() == before
    mult = forecasters.hws(samples_per_season=4, initial_training_seasons=2, algorithm_type="multiplicative")
    with pytest.raises(ValueError, match="positive"):
        mult.update_model(np.arange(8), np.array([1.0, 2, 3, -1, 1, 2, 3, 1]))
    assert not mult.is_initialized() and mult.last_time_updated == -1


@pytest.mark.parametrize("bad", [0.0, -2.0])
@pytest.mark.parametrize("batch", [1, 3])
def test_multiplicative_holt_winters_refuses_a_value_that_is_not_positive_when_it_comes(seasonal, bad, batch):
    """Fed before the training values were complete, the value was kept: every later update then
    failed at the training, the model stayed untrained for good."""
    def make():
        return forecasters.hws(samples_per_season=4, initial_training_seasons=2, algorithm_type="multiplicative")

    model = make()
    model.update_model(np.arange(3), seasonal[:3])
    with pytest.raises(ValueError, match="positive"):
        model.update_model(np.arange(3, 3 + batch), np.r_[bad, seasonal[4:3 + batch]])
    assert model.last_time_updated == 2
    for t in range(3, 40):
        model.update_model(t, seasonal[t])
    reference = _fit(make(), seasonal[:40])
    assert model.is_initialized()
    assert model.__getstate__() == reference.__getstate__()


@pytest.mark.parametrize("call", [
    lambda m: m.forecast_at("61"), lambda m: m.forecast_at(b"61"), lambda m: m.update_model(60, "1.5"),
    lambda m: m.update_model("60", 1.5), lambda m: m.bounds_at("61", 0.9), lambda m: m.bounds_at(61, "0.9"),
    lambda m: m.update_model(60, 1.5j), lambda m: m.update_model([60, 61], ["1.5", "2.5"]),
])
def test_text_is_no_number(seasonal, call):
    model = _fit(forecasters.hws(samples_per_season=4, initial_training_seasons=2), seasonal[:20])
    before = model.__getstate__()
    with pytest.raises(TypeError):
        call(model)
    assert model.__getstate__() == before
    assert model.forecast_at(np.float32(21)) == model.forecast_at(21)


@pytest.mark.parametrize("make", [
    lambda: forecasters.hws(samples_per_season=4, initial_training_seasons=2),
    lambda: forecasters.arima(min_training_data=16), lambda: forecasters.bats(16), lambda: forecasters.auto(4),
])
def test_unknown_fields_of_every_model_kind_are_refused(seasonal, make):
    text = _fit(make(), seasonal[:20]).__getstate__()["j_fm"]
    deep = "[" * 100000 + "]" * 100000
    for anchor, field in [("{", '"extra":1'), ('"state":{', '"extra":[]'), ('"time":{', '"extra":0'),
                          ('"model":{', '"extra":' + deep)]:
        at = text.index(anchor) + len(anchor)
        changed = text[:at] + field + "," + text[at:]
        with pytest.raises(ValueError, match="malformed engine text"):
            forecasters.ForecastingModel.__new__(forecasters.ForecastingModel).__setstate__({"j_fm": changed})


def test_untrained_models_forecast_nan_and_reset(seasonal):
    model = forecasters.hws(samples_per_season=12, initial_training_seasons=2)
    model.update_model(np.arange(10), seasonal[:10])
    assert not model.is_initialized() and np.isnan(model.forecast_at(12))
    model.update_model(np.arange(10, 30), seasonal[10:30])
    assert model.is_initialized()
    model.reset_model()
    assert not model.is_initialized() and model.last_time_updated == -1
    model.update_model(np.arange(5, 29), seasonal[:24])
    assert model.is_initialized() and model.average_interval == 1.0


def test_ticks_with_a_regular_interval_are_stepped(seasonal):
    model = forecasters.hws(samples_per_season=12, initial_training_seasons=2)
    ticks = 1000 + 60 * np.arange(48)
    model.update_model(ticks.astype(float), seasonal[:48])
    assert model.average_interval == 60.0
    # Read as attributes, usable in arithmetic, and not writable.
    assert model.forecast_at(model.last_time_updated + 60) == model.forecast_at(ticks[-1] + 60)
    with pytest.raises(AttributeError):
        model.last_time_updated = 0
    # 89 ticks after the last one rounds to one step, 91 to two.
    assert model.forecast_at(ticks[-1] + 29) == model.forecast_at(ticks[-1])
    assert model.forecast_at(ticks[-1] + 31) == model.forecast_at(ticks[-1] + 60)


@pytest.mark.parametrize("box_cox", [False, True])
def test_bats_is_as_accurate_as_a_damped_ets(seasonal, box_cox):
    from statsmodels.tsa.exponential_smoothing.ets import ETSModel

    train, test = seasonal[:120], seasonal[120:]
    model = _fit(forecasters.bats(120, box_cox), train)
    assert model.is_initialized() and "seasons=[12]" in str(model._j_fm)
    ours = _forecasts(model, 120, 24)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = ETSModel(train, error="add", trend="add", damped_trend=True, seasonal="add",
                          seasonal_periods=12).fit(disp=False).forecast(24)
    assert np.mean(np.abs(ours - test)) <= 1.1 * np.mean(np.abs(theirs - test))
    near, far = model.bounds_at(120, 0.9), model.bounds_at(143, 0.9)
    assert near.lower_bound < near.value < near.upper_bound
    assert far.upper_bound - far.lower_bound > near.upper_bound - near.lower_bound


@pytest.mark.parametrize("box_cox", [False, True])
@pytest.mark.parametrize("n", [40, 120])
def test_bats_forecasts_do_not_depend_on_the_unit_of_the_values(seasonal, n, box_cox):
    """The fit works in its own unit: c·y forecasts c times what y does, intervals included, for c
    far from 1, also after a save and load (the Box-Cox state keeps its unit)."""
    y = seasonal[:n]
    base = _fit(forecasters.bats(n, box_cox), y)
    expected = _forecasts(base, n, 12)
    for c in (1e-12, 1e12):
        model = pickle.loads(pickle.dumps(_fit(forecasters.bats(n, box_cox), c * y)))
        assert _forecasts(model, n, 12) / c == pytest.approx(expected, rel=1e-9)
        far, ref = model.bounds_at(n + 11, 0.9), base.bounds_at(n + 11, 0.9)
        assert [far.lower_bound / c, far.upper_bound / c] == pytest.approx([ref.lower_bound, ref.upper_bound], rel=1e-9)


@pytest.mark.parametrize("level", [1e5, 1e7])
def test_bats_without_box_cox_fits_alike_at_any_level(seasonal, level):
    # As Holt-Winters: far above its spread, the sum of squares in the unit of the series' magnitude
    # is tiny, and the search must still fit the series as at level zero.
    def forecasts(y):
        return _forecasts(_fit(forecasters.bats(120, False), y), 120, 12)

    np.testing.assert_allclose(forecasts(seasonal[:120] + level) - level, forecasts(seasonal[:120]), atol=1e-4)


def _box_cox(y, lam):
    return np.log(y) if lam == 0 else (y ** lam - 1) / lam


def _inverse_box_cox(z, lam):
    if lam == 0:
        return np.exp(z)
    b = lam * z + 1
    return np.where(b > 0, np.maximum(b, 0) ** (1 / lam), 0.0)


def _box_cox_bats(lam, sigma, level, season, ar=(), ma=(), alpha=0.15, gamma=0.05):
    """A trained Box-Cox BATS of the given parameters and state (no trend, one season whose next
    value is season[0], in the values' own unit, after the tick 59), read from its engine text."""
    t = np.arange(60)
    y = 100 + 20 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(0).normal(0, 3, t.size)
    model = _fit(forecasters.bats(60, True), y)
    doc = json.loads(model.__getstate__()["j_fm"])
    fit = doc["state"]["model"]["fit"]
    fit.pop("unit", None)
    fit.update({"box_cox": True, "trend": False, "damped": False, "lambda": lam, "alpha": alpha, "beta": 0.0,
                "phi": 1.0, "gamma": [gamma], "ar": list(ar), "ma": list(ma), "level": level, "slope": 0.0,
                "seasons": [list(season)], "pos": [0], "d_hist": [0.0] * len(ar), "e_hist": [0.0] * len(ma),
                "sigma2": sigma ** 2})
    model.__setstate__({"j_fm": json.dumps(doc)})
    return model


def _box_cox_bats_paths(lam, sigma, level, season, ar=(), ma=(), alpha=0.15, gamma=0.05, steps=24, paths=20_000,
                        seed=0):
    """Future values of the BATS recursion from that state: the transformed value is the level, the
    season and the ARMA errors, whose innovations are normal of variance sigma^2."""
    rng = np.random.default_rng(seed)
    level, season = np.full(paths, float(level)), np.tile(np.asarray(season, dtype=float), (paths, 1))
    d, e = np.zeros((paths, len(ar))), np.zeros((paths, len(ma)))
    out = np.empty((paths, steps))
    for h in range(steps):
        eps = rng.normal(0, sigma, paths)
        err = d @ np.asarray(ar, dtype=float) + e @ np.asarray(ma, dtype=float) + eps
        out[:, h] = _inverse_box_cox(level + season[:, h % season.shape[1]] + err, lam)
        level += alpha * err
        season[:, h % season.shape[1]] += gamma * err
        if len(ar):
            d = np.column_stack([err, d[:, :-1]])
        if len(ma):
            e = np.column_stack([eps, e[:, :-1]])
    return out


@pytest.mark.parametrize("lam", [0.0, 0.5])
@pytest.mark.parametrize("ar, ma", [((), ()), ((0.5,), (0.3,))], ids=["white", "arma"])
def test_box_cox_bats_bounds_follow_its_own_process(lam, ar, ma):
    """Under Box-Cox the bounds were the back-transformed forecast plus or minus z errors of the
    delta method: symmetric where the values' distribution is skewed, so on the model's own process
    the upper tail took most of the misses (at 95 %: 4 to 10 % above, under 1 % below) and, with
    ARMA errors, the lower bound fell below 0 for these positive values. The interval of the
    transformed value, back-transformed, leaves each tail its share."""
    y0, cv = 100.0, 0.3
    scale = y0 ** lam  # a change of the transformed value per relative change of the value
    season = 0.25 * scale * np.sin(2 * np.pi * np.arange(12) / 12)
    state = dict(lam=lam, sigma=cv * scale, level=_box_cox(y0, lam), season=season - season.mean(), ar=ar, ma=ma)
    model = _box_cox_bats(**state)
    paths = _box_cox_bats_paths(**state)
    ticks = np.arange(60, 84, dtype=float)
    for confidence in (0.8, 0.95):
        p = model._predictions_at(ticks, confidence)
        assert np.all(p[:, 1] > 0) and np.all(p[:, 1] < p[:, 0]) and np.all(p[:, 0] < p[:, 2])
        below, above = (paths < p[:, 1]).mean(axis=0), (paths > p[:, 2]).mean(axis=0)
        np.testing.assert_allclose(below, (1 - confidence) / 2, atol=0.01)
        np.testing.assert_allclose(above, (1 - confidence) / 2, atol=0.01)
        # One at a time, the same bounds.
        single = model.bounds_at(71, confidence)
        assert [single.value, single.lower_bound, single.upper_bound] == p[11].tolist()


def test_box_cox_bats_bound_below_the_transform_range_is_zero():
    """A transformed bound below -1/lambda has no value: it is 0, as a transformed forecast there is;
    the lower bound of a wide interval was far below 0 for a series of positive values."""
    model = _box_cox_bats(0.5, sigma=20.0, level=_box_cox(100.0, 0.5), season=np.zeros(12))
    b = model.bounds_at(70, 0.95)
    assert b.lower_bound == 0 and 0 < b.value < b.upper_bound < np.inf
    # The upper bound is the back-transformed transformed bound; the error is still the delta method's.
    half = norm.ppf(0.975) * 20.0 * math.sqrt(1 + 10 * 0.15 ** 2)  # ten weights of the level before the season
    assert b.upper_bound == pytest.approx(_inverse_box_cox(_box_cox(100.0, 0.5) + half, 0.5), rel=1e-12)
    assert b.error == pytest.approx(20.0 * math.sqrt(1 + 10 * 0.15 ** 2) * math.sqrt(b.value), rel=1e-12)


def test_box_cox_bats_bounds_of_a_positive_series_are_positive():
    """A fit of the log values (lambda 0) on positive values of a wide spread: the lower bound at
    95 % fell below 0 from 14 steps ahead on. The interval of the log value, back-transformed, is
    geometric about the forecast (whose error is the forecast times the log value's)."""
    rng = np.random.default_rng(0)
    t = np.arange(144)
    y = np.exp(2 + 0.6 * np.sin(2 * np.pi * t / 12) + 0.3 * np.cumsum(rng.normal(0, 0.35, t.size))
               + rng.normal(0, 0.35, t.size))
    model = _fit(forecasters.bats(144, True), y)
    assert "lambda=0.000000" in str(model._j_fm)
    ticks = np.arange(144, 168, dtype=float)
    p = model._predictions_at(ticks, 0.95)
    assert np.all(p[:, 1] > 0)
    spread = norm.ppf(0.975) * np.array([model.bounds_at(tick, 0.95).error for tick in ticks]) / p[:, 0]
    np.testing.assert_allclose(p[:, 1], p[:, 0] * np.exp(-spread), rtol=1e-9)
    np.testing.assert_allclose(p[:, 2], p[:, 0] * np.exp(spread), rtol=1e-9)


def test_dynamic_selection_follows_the_least_recent_error(seasonal):
    model = forecasters.auto(48, 6)
    model.update_model(np.arange(48), seasonal[:48])
    assert model.is_initialized()
    for t in range(48, 96):
        model.update_model(t, float(seasonal[t]))
    # Every member saw every value; the chosen one forecasts as well as the best member alone.
    chosen = _forecasts(model, 96, 12)
    members = [forecasters.hws(is_season_length=False, number_of_samples=48), forecasters.arima(min_training_data=48),
               forecasters.bats(48)]
    errors = []
    for member in members:
        _fit(member, seasonal[:96])
        errors.append(np.mean(np.abs(_forecasts(member, 96, 12) - seasonal[96:108])))
    assert np.mean(np.abs(chosen - seasonal[96:108])) <= max(errors)
    copy = pickle.loads(pickle.dumps(model))
    assert _forecasts(copy, 96, 3).tolist() == _forecasts(model, 96, 3).tolist()


@pytest.mark.parametrize("shape", ["seasonal", "trend", "noise"])
def test_dynamic_selection_refits_the_chosen_member_on_every_value(seasonal, shape):
    """Rated on the last k values, the chosen member then forecasts as that kind trained on all n
    (in the members' unit: the power of two nearest the mean absolute training value)."""
    rng = np.random.default_rng(11)
    n, k = 84, 12
    y = {"seasonal": seasonal[:n], "trend": 5 + 0.3 * np.arange(n) + rng.normal(0, 0.4, n),
         "noise": rng.normal(3, 1, n)}[shape]
    model = forecasters.auto(n - k, k)
    half = forecasters.auto(n - k, k)
    half.update_model(np.arange(n - 5), y[: n - 5])
    half = pickle.loads(pickle.dumps(half))  # the held values travel with the text
    half.update_model(np.arange(n - 5, n), y[n - 5:])
    _fit(model, y)
    chosen = _forecasts(model, n, 12)
    assert _forecasts(half, n, 12).tolist() == chosen.tolist()
    kinds = [forecasters.arima(min_training_data=n), forecasters.bats(n)]
    kinds += [forecasters.hws(is_season_length=False, number_of_samples=n, algorithm_type=kind, damp=damp)
              for kind, damp in (("additive", False), ("multiplicative", False), ("additive", True))]
    unit = 2.0 ** np.round(np.log2(np.mean(np.abs(y[: n - k]))))
    gaps = []
    for member in kinds:
        try:
            _fit(member, y / unit)
        except ValueError:
            continue
        gaps.append(np.max(np.abs(unit * _forecasts(member, n, 12) - chosen)))
    assert min(gaps) <= 1e-9 * np.max(np.abs(y))
    copy = pickle.loads(pickle.dumps(model))
    assert _forecasts(copy, n, 3).tolist() == _forecasts(model, n, 3).tolist()


@pytest.mark.parametrize("unit", [1e-12, 1e12, 2.0**-40])
def test_dynamic_selection_forecasts_alike_in_any_unit(seasonal, unit):
    """The members work in the unit of their training values: a series in other units gives the same
    forecasts and bounds in those units (exactly when the factor is a power of two), whether the
    values come at once or one by one through a saved text while the unit is not yet fixed."""
    rng = np.random.default_rng(11)
    n, k = 96, 12
    tolerance = 0.0 if unit == 2.0**-40 else 1e-9
    for y in (seasonal[:n], 5 + 0.3 * np.arange(n) + rng.normal(0, 0.4, n)):
        plain = _fit(forecasters.auto(n - k, k), y)
        scaled = forecasters.auto(n - k, k)
        for t in range(10):
            scaled.update_model(t, float(unit * y[t]))
        scaled = pickle.loads(pickle.dumps(scaled))  # the values waiting for the unit travel with the text
        scaled.update_model(np.arange(10, n), unit * y[10:])
        for t in (n, n + 5, n + 11):
            want, got = plain.bounds_at(t, 0.9), scaled.bounds_at(t, 0.9)
            assert [got.value / unit, got.lower_bound / unit, got.upper_bound / unit] == pytest.approx(
                [want.value, want.lower_bound, want.upper_bound], rel=tolerance, abs=0)


def _feed(model, ticks, values, feed, split):
    """Feed the observations as one batch, one at a time, or as two batches split at `split`."""
    if feed == "batch":
        model.update_model(ticks, values)
    elif feed == "singles":
        for t, v in zip(ticks, values):
            model.update_model(int(t), float(v))
    else:
        model.update_model(ticks[:split], values[:split])
        model.update_model(ticks[split:], values[split:])


@pytest.mark.parametrize("feed", ["batch", "singles", "across batches"])
def test_a_gap_in_the_ticks_is_told_once(seasonal, feed):
    """A 40-tick jump leaves the forecast as without it, so the caller is told, once per model."""
    ticks = np.arange(96)
    jumped = np.where(ticks < 60, ticks, ticks + 40)
    plain = _fit(forecasters.arima(min_training_data=48), seasonal[:96])
    model = forecasters.arima(min_training_data=48)
    with pytest.warns(UserWarning, match="not regularly spaced") as told:
        _feed(model, jumped, seasonal[:96], feed, 60)
        model.update_model([200, 300], [1.0, 2.0])  # a second gap: no second word
    gap_words = [w for w in told if "regularly" in str(w.message)]
    assert len(gap_words) == 1 and gap_words[0].filename == __file__  # it points at the caller's line
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _fit(forecasters.arima(min_training_data=48), seasonal[:96])  # regular ticks: no word
        again = pickle.loads(pickle.dumps(plain))
        again.update_model(np.arange(96, 100), seasonal[96:100])


@pytest.mark.parametrize("feed", ["batch", "singles", "across batches"])
def test_wide_intervals_before_shorter_ones_are_told(seasonal, feed):
    """Ticks 10 apart, then 1 apart: the earlier intervals are gaps beside the later shortest one,
    however the ticks are split into updates (the widest interval of earlier updates was not kept,
    so that only a single batch was told)."""
    ticks = np.r_[np.arange(0, 300, 10), np.arange(291, 321)]
    model = forecasters.arima(min_training_data=20)
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        _feed(model, ticks, seasonal[:60], feed, 30)
    gap_words = [str(w.message) for w in told if "regularly" in str(w.message)]
    assert len(gap_words) == 1 and "a gap of 10 where the shortest interval is 1" in gap_words[0]


def test_dynamic_selection_drops_multiplicative_on_negative_data():
    rng = np.random.default_rng(5)
    y = rng.normal(0, 1, 60)
    model = forecasters.auto(30)
    model.update_model(np.arange(60), y)
    assert model.is_initialized() and "multiplicative" not in str(model._j_fm)


def test_season_selector_on_a_long_prime_length_stays_quick():
    n = 200_003  # prime: the transform drops a few of the oldest values
    t = np.arange(n)
    assert forecasters.season_selector().get_season_length(list(np.sin(2 * np.pi * t / 50))) == 50


@pytest.mark.parametrize("make", [lambda: forecasters.bats(20), lambda: forecasters.auto(20),
                                  lambda: forecasters.arima(min_training_data=20),
                                  lambda: forecasters.hws(samples_per_season=4, initial_training_seasons=2)])
def test_constant_series_train_and_forecast_the_constant(make):
    model = make()
    model.update_model(np.arange(30), np.full(30, 7.0))
    assert model.is_initialized() and model.forecast_at(35) == pytest.approx(7.0, abs=1e-6)


def test_engine_texts_of_earlier_versions_load_and_forecast_as_saved():
    """Texts saved by models trained before the season-finding and fitting changes still load:
    the model state has kept its layout, and a loaded model forecasts from it without refitting."""
    from pathlib import Path

    saved = json.loads((Path(__file__).parent / "engine_texts_v1.json").read_text())
    for name, entry in saved["models"].items():
        model = forecasters.ForecastingModel.__new__(forecasters.ForecastingModel)
        model.__setstate__({"j_fm": entry["text"]})
        assert model.is_initialized(), name
        assert [model.forecast_at(71 + h) for h in (1, 6, 12)] == pytest.approx(entry["forecasts"], rel=1e-12), name
        model.update_model(72, saved["values"][-1])  # and goes on learning
        assert np.isfinite(model.forecast_at(80)), name


def _arma_errors(n, ar, seed):
    rng = np.random.default_rng(seed)
    e = rng.normal(size=n + 50)
    x = np.zeros(n + 50)
    for t in range(1, n + 50):
        x[t] = ar * x[t - 1] + e[t]
    return x[50:]


@pytest.mark.parametrize("name, y, most", [
    ("white noise", 10 + np.random.default_rng(4).normal(size=300), 0),
    ("short seasonal", 10 + 3 * np.sin(2 * np.pi * np.arange(36) / 12) + np.random.default_rng(5).normal(0, 0.5, 36), 0),
    ("seasonal, white errors", 50 + 8 * np.sin(2 * np.pi * np.arange(240) / 12) + np.random.default_rng(6).normal(size=240), 1),
    ("AR(1) errors", 20 + _arma_errors(400, 0.8, 7), 3),
])
def test_bats_keeps_the_arma_order_of_its_errors_small(name, y, most):
    """The ARMA errors of BATS grow only as far as the residuals ask (AICc on the residuals)."""
    model = _fit(forecasters.bats(len(y)), y)
    text = str(model._j_fm)
    p, q = (int(v) for v in text.split("arma=(")[1].split(")")[0].split(", "))
    assert p + q <= most, (name, text)
    if name.startswith("AR(1)"):
        assert p + q >= 1, text


def _scaled(y):
    return 1e200 * y


def _one_spike(y):
    y = y.copy()
    y[60] = 1e200
    return y


@pytest.mark.parametrize("make, values", [
    (lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=2), _scaled),
    (lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=2, algorithm_type="multiplicative"),
     _one_spike),
    (lambda: forecasters.arima(min_training_data=40), _scaled), (lambda: forecasters.arma(min_training_data=40), _scaled),
    (lambda: forecasters.bats(48), _scaled), (lambda: forecasters.auto(24), _one_spike),
])
def test_models_of_values_whose_squares_overflow_restore_from_their_text(seasonal, make, values):
    """Values beyond about 1e154 make the error sums and variances infinite (finite forecasts,
    infinite bounds); the text holds them as null, and the model it restores is the same model."""
    y = values(seasonal[:100])
    model = _fit(make(), y)
    copy = pickle.loads(pickle.dumps(model))
    assert copy.__getstate__() == model.__getstate__()
    for t in (100, 105, 123):
        assert copy.forecast_at(t) == model.forecast_at(t)
        bounds = [(b.value, b.lower_bound, b.upper_bound, b.error) for b in (model.bounds_at(t, 0.9),
                                                                            copy.bounds_at(t, 0.9))]
        np.testing.assert_array_equal(bounds[1], bounds[0])
    copy.update_model(100, y[99])
    model.update_model(100, y[99])
    assert copy.forecast_at(110) == model.forecast_at(110)


@pytest.mark.parametrize("lam", [0.0, 0.5])
def test_box_cox_bats_with_a_nan_state_forecasts_nan(lam):
    """A Box-Cox BATS state that holds a NaN (a text may carry one) forecasts NaN with NaN bounds,
    not the 0 that stands for a value below the transform's range."""
    t = np.arange(120)
    y = np.exp(1 + 0.5 * np.sin(2 * np.pi * t / 12) + 0.1 * np.random.default_rng(0).normal(size=120))
    model = _fit(forecasters.bats(96, box_cox_transform=True), y)
    text = json.loads(model.__getstate__()["j_fm"])
    fit = text["state"]["model"]["fit"]
    fit["lambda"], fit["level"] = lam, {"double": "NaN"}
    model.__setstate__({"j_fm": json.dumps(text)})
    bounds = model.bounds_at(125, 0.9)
    assert math.isnan(model.forecast_at(125))
    assert all(math.isnan(v) for v in (bounds.value, bounds.lower_bound, bounds.upper_bound))


def _swinging(n, k):
    # The first n values of the season, then k values swinging between the largest doubles.
    return lambda y: np.concatenate([y[:n], np.where(np.arange(k) % 2, -1.7e308, 1.7e308)])


@pytest.mark.parametrize("make, values", [
    (lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=2, algorithm_type="multiplicative"),
     _swinging(80, 20)),
    (lambda: forecasters.bats(30), _swinging(30, 6)),
    (lambda: forecasters.arima(force_model=True, min_training_data=20), _swinging(60, 20)),
    (lambda: forecasters.arima(d=2, force_model=True), _swinging(60, 20)),
    (lambda: forecasters.auto(20),  # a member's fitted value overflows (a walk keeps the members' level reactive)
     lambda y: np.concatenate([20 + np.cumsum(np.random.default_rng(1).normal(size=60)), [1e308, -1e308, 1e308, 1e308]])),
])
def test_models_whose_state_overflows_restore_from_their_text(seasonal, make, values):
    """Values near the largest doubles overflow the running state itself (a level, a season, the
    fitted value) to an infinity or NaN; the text holds each as the engine's values are written, and
    the model it restores is the same model (its pickle could not be loaded: 'not a finite number')."""
    y = values(seasonal)
    model = _fit(make(), y)
    copy = pickle.loads(pickle.dumps(model))
    assert copy.__getstate__() == model.__getstate__()
    assert '{"double":' in model.__getstate__()["j_fm"]
    n = len(y)
    for t in (n - 1, n, n + 5):
        bounds = [(b.value, b.lower_bound, b.upper_bound, b.error) for b in (model.bounds_at(t, 0.9),
                                                                            copy.bounds_at(t, 0.9))]
        np.testing.assert_array_equal(bounds[1], bounds[0])
    copy.update_model(n, 60.0)
    model.update_model(n, 60.0)
    np.testing.assert_array_equal(copy.forecast_at(n + 3), model.forecast_at(n + 3))
