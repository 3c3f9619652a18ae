"""The VAR forecaster and the exogenous (ARIMAX) family on the installed engine."""

import pickle
import threading
import warnings

import numpy as np
import pytest
import statsmodels.api as sm
from statsmodels.tsa.api import VAR
from statsmodels.tsa.statespace.sarimax import SARIMAX

from varnex_ts_libs.deps.tivra import forecasters

FAMILY = ["arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr"]


@pytest.fixture(scope="module")
def growth():
    data = sm.datasets.macrodata.load_pandas().data
    return np.diff(np.log(data[["realgdp", "realcons", "realinv"]].to_numpy()), axis=0)


@pytest.mark.parametrize("rows", [202, 60, 14, 5])
def test_var_matches_statsmodels_aic_order_and_forecasts(growth, rows):
    y = growth[:rows]
    fitted = VAR(y).fit(ic="aic")
    model = forecasters.var()
    model.updateModel(np.arange(rows), y)
    assert model.isInitialized()
    assert model.getLagOrder() == fitted.k_ar
    expected = fitted.forecast(y[len(y) - fitted.k_ar:], 4)
    ours = np.array([list(model.forecastAhead(h)) for h in range(1, 5)])
    np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-8)


def _var2(seed, n=150):
    """Deviations of a two-series VAR(2) with unit innovations (n rows, zeros first)."""
    rng = np.random.default_rng(seed)
    shocks, rows = rng.normal(size=(n, 2)), np.zeros((n, 2))
    for t in range(2, n):
        rows[t] = [[0.5, 0.2], [-0.2, 0.4]] @ rows[t - 1] + [[0.2, 0.0], [0.1, -0.2]] @ rows[t - 2] + shocks[t]
    return rows - rows.mean(axis=0)


@pytest.mark.parametrize("seed, level", [(9, 1e7), (23, 1e7), (25, 1e8)])
def test_var_of_rows_far_from_zero_orders_as_their_deviations(seed, level):
    """Rows at a level far above their spread take the order (and forecasts) of their deviations
    from it: the cross-products of the AIC's order search were formed of the rows themselves and
    lost the digits that tell the orders apart (orders 1 or 2 where 3 or 4 was right, and back)."""
    deviations = _var2(seed)
    fitted = VAR(deviations).fit(ic="aic")
    model = forecasters.var()
    model.updateModel(np.arange(len(deviations)), deviations + level)
    assert model.getLagOrder() == fitted.k_ar
    expected = fitted.forecast(deviations[len(deviations) - fitted.k_ar:], 3) + level
    ours = np.array([list(model.forecastAhead(h)) for h in range(1, 4)])
    np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-6)


def test_var_history_length_fits_the_latest_rows_and_updates_accumulate(growth):
    limited = forecasters.var(80)
    for start in range(0, 200, 50):
        limited.updateModel(np.arange(start, start + 50), growth[start:start + 50])
    fitted = VAR(growth[120:200]).fit(ic="aic")
    expected = fitted.forecast(growth[200 - fitted.k_ar:200], 2)[1]
    np.testing.assert_allclose(list(limited.forecastAhead(2)), expected, atol=1e-8)


@pytest.mark.parametrize("history", [0, 3000])
def test_var_fed_one_row_at_a_time_forecasts_as_fed_at_once(history):
    """20000 rows fed one at a time: each update refitted the whole history (minutes for these)."""
    rows = np.cumsum(np.random.default_rng(3).normal(size=(20000, 2)), axis=0)
    single, batch = forecasters.var(history), forecasters.var(history)
    for t, row in enumerate(rows[:-1]):
        single.updateModel(t, row)
    assert single.getLagOrder() is not None  # asked between the updates, the fit follows them
    single.updateModel(len(rows) - 1, rows[-1])
    batch.updateModel(np.arange(len(rows)), rows)
    assert single.getLagOrder() == batch.getLagOrder()
    assert list(single.forecastAhead(3)) == list(batch.forecastAhead(3))
    assert str(single) == str(batch)


@pytest.mark.parametrize("history", [2**62, 2**62 + 1, 2**62 + 5])
def test_var_of_a_huge_history_keeps_every_row(history):
    """The rows kept were counted in values: 2^62 rows of 4 values overflowed, and fewer rows
    than the order needs were kept, so that the model never initialised."""
    rows = np.cumsum(np.random.default_rng(0).normal(size=(50, 4)), axis=0)
    model = forecasters.var(history)
    model.updateModel(np.arange(50), rows)
    every = forecasters.var()
    every.updateModel(np.arange(50), rows)
    assert model.isInitialized()
    assert list(model.forecastAhead(3)) == list(every.forecastAhead(3))


def test_var_refuses_bad_input_and_resets(growth):
    model = forecasters.var()
    assert not model.isInitialized()
    assert np.isnan(list(model.forecastAhead(1))).all() and len(list(model.forecastAhead(1))) == 0
    model.updateModel(np.arange(20), growth[:20])
    before = list(model.forecastAhead(1))
    bad = [
        (np.arange(20, 25), growth[20:24]),           # counts differ
        (np.arange(20, 25), growth[20:25, :2]),       # other width
        (np.arange(10, 15), growth[20:25]),           # ticks not after the last one
        (np.arange(20, 25), np.full((5, 3), np.nan)),  # not finite
    ]
    for ticks, rows in bad:
        with pytest.raises(ValueError):
            model.updateModel(ticks, rows)
    assert list(model.forecastAhead(1)) == before
    with pytest.raises(ValueError):
        model.forecastAhead(0)
    with pytest.raises(ValueError):
        forecasters.var(-1)
    model.resetModel()
    assert not model.isInitialized()


@pytest.mark.parametrize("rows", [
    lambda r: r + 1j, lambda r: (r * 1e6).astype("m8[s]"), lambda r: np.datetime64("2020-01-01") + (r * 1e3).astype("m8[D]"),
], ids=["complex", "durations", "dates"])
def test_var_refuses_rows_of_no_real_numbers(growth, rows):
    # Complex rows lost their imaginary parts; dates and durations were counted in their own unit.
    model = forecasters.var()
    with pytest.raises(TypeError, match="^the rows must hold numbers only$"):
        model.updateModel(np.arange(20), rows(growth[:20]))
    assert not model.isInitialized()


def test_var_lag_order_read_while_another_thread_fits_and_resets():
    """The lag order is the fitted order or None, whatever another thread does meanwhile: a reset
    that landed between the check of the fit and the read of its order gave order 0."""
    rows = _var2(9, 60)
    order = VAR(rows).fit(ic="aic").k_ar
    assert order > 0
    model = forecasters.var()
    done = threading.Event()
    seen = [set(), set()]

    def fit_and_reset():
        for _ in range(5000):
            model.updateModel(np.arange(len(rows)), rows)
            model.resetModel()
        done.set()

    def read(orders):
        while not done.is_set():
            orders.add(model.getLagOrder())

    threads = [threading.Thread(target=fit_and_reset)] + [threading.Thread(target=read, args=(o,)) for o in seen]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen[0] | seen[1] <= {None, order}


@pytest.fixture(scope="module")
def regression_data():
    rng = np.random.default_rng(7)
    n = 260
    x = np.cumsum(rng.normal(size=(n, 2)), axis=0) * 0.3 + rng.normal(size=(n, 2))
    u = np.zeros(n)
    e = rng.normal(scale=0.5, size=n)
    for t in range(1, n):
        u[t] = 0.6 * u[t - 1] + e[t]
    y = 3.0 + x @ np.array([1.5, -0.8]) + u
    return y, x


def _fit(name, y, x, **flags):
    model = getattr(forecasters, name)(**flags)
    model.update_model(list(y), [list(row) for row in x])
    return model


def test_arimax_forecasts_agree_with_sarimax_at_its_order(regression_data):
    y, x = regression_data
    n = 240
    model = _fit("arimax", y[:n], x[:n], disable_difference=True)
    text = str(model._j_algorithm)
    p = int(text.split("ar=")[1].split(",")[0])
    q = int(text.split("ma=")[1].split(")")[0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = SARIMAX(y[:n], exog=x[:n], order=(p, 0, q), trend="c").fit(disp=False)
    for h in (1, 3, 10):
        expected = ref.forecast(h, exog=np.linspace(x[n - 1], x[n + h - 1], h + 1)[1:])[-1]
        assert model.forecast_ahead(h, list(x[n + h - 1])) == pytest.approx(expected, abs=0.15)


@pytest.mark.parametrize("name", FAMILY)
@pytest.mark.parametrize("flags", [{}, {"disable_difference": True}, {"diff_eta": False},
                                   {"difference_all_data": False}])
def test_family_learns_the_regression_and_pickles_its_trained_state(regression_data, name, flags):
    y, x = regression_data
    n = 240
    model = _fit(name, y[:n], x[:n], **flags)
    assert model.is_initialized()
    forecasts = np.array([model.forecast_ahead(h, list(x[n + h - 1])) for h in range(1, 21)])
    # Within the error variance of the data-generating process (AR(1) errors, sd 0.5 / 0.8).
    assert np.sqrt(np.mean((forecasts - y[n:n + 20]) ** 2)) < 1.5
    copy = pickle.loads(pickle.dumps(model))
    assert copy.forecast_ahead(4, list(x[n + 3])) == model.forecast_ahead(4, list(x[n + 3]))
    copy.update_model([y[n]], [list(x[n])])
    assert model.forecast_ahead(4, list(x[n + 3])) == forecasts[3]
    model.reset_model()
    assert not model.is_initialized() and np.isnan(model.forecast_ahead(1, [0.0, 0.0]))


@pytest.mark.parametrize("name", FAMILY)
def test_family_refuses_mismatched_rows(regression_data, name):
    y, x = regression_data
    model = _fit(name, y[:100], x[:100])
    before = model.forecast_ahead(2, [1.0, 2.0])
    for values, rows in [(list(y[:5]), [list(r) for r in x[:4]]),
                         (list(y[:5]), [list(r) for r in x[:5, :1]]),
                         ([float("nan")], [[0.0, 0.0]])]:
        with pytest.raises(ValueError):
            model.update_model(values, rows)
    with pytest.raises(ValueError):
        model.forecast_ahead(2, [1.0])
    with pytest.raises(ValueError):
        model.update_model([1.0, 2.0], [[1.0, 2.0], [3.0]])
    assert model.forecast_ahead(2, [1.0, 2.0]) == before


@pytest.mark.parametrize("name", FAMILY)
@pytest.mark.parametrize("empty", [([], []), ([], None), (np.array([]), np.zeros((0, 2)))],
                         ids=["lists", "no-rows", "arrays"])
def test_family_takes_an_update_of_no_value_as_nothing(regression_data, name, empty):
    # A trained model refused it: the width of no rows was read as 0 exogenous values.
    y, x = regression_data
    model = _fit(name, y[:100], x[:100])
    before = model.__getstate__()
    model.update_model(*empty)
    assert model.__getstate__() == before
    with pytest.raises(ValueError):
        model.update_model([], [[1.0, 2.0]])


def test_family_texts_are_checked():
    model = forecasters.arimax()
    connector = model._tsc.packages.time_series.forecasting.algorithms.arimax.PythonConnector
    text = pickle.loads(pickle.dumps(model)).__getstate__()["j_algorithm"]
    for broken in [text[:-5], text.replace('"fitted":false', '"fitted":true'), "{}", "[1]",
                   text.replace("ARIMAXAlgorithm", "Other")]:
        with pytest.raises(ValueError):
            connector.deserializeAlgorithm(broken)


@pytest.mark.parametrize("name", FAMILY)
def test_family_of_values_whose_squares_overflow_restores_from_its_text(regression_data, name):
    """Targets beyond about 1e154 make the error variance infinite; the text holds it as null and
    restores the same algorithm."""
    y, x = regression_data
    model = _fit(name, 1e200 * y[:100], x[:100])
    copy = pickle.loads(pickle.dumps(model))
    assert copy.__getstate__() == model.__getstate__()
    assert copy.forecast_ahead(3, list(x[102])) == model.forecast_ahead(3, list(x[102]))


@pytest.mark.parametrize("factors", [[1e200, 1.0, 1e200], [1e-200, 1.0, 1e-200], [1e-310] * 3,
                                     [1e-310, 1.0, 1.0], [1e200, 1e-200, 1.0], [1e300, 1e-10, 1.0]])
def test_var_of_huge_or_tiny_values_fits_as_at_their_scale_of_one(growth, factors):
    """Cross-products of values beyond about 1e154 overflow: the order was then always 0. Growth
    rates times 1e-310 are subnormal, whose scaling factor is beyond the largest double. Columns
    some 1e300 apart forecast NaN when the fit was taken back to the given scale (a coefficient
    times the ratio of two columns' scales overflowed)."""
    factors = np.array(factors)
    plain = forecasters.var()
    plain.updateModel(np.arange(120), growth[:120])
    scaled = forecasters.var()
    scaled.updateModel(np.arange(120), growth[:120] * factors)
    assert scaled.getLagOrder() == plain.getLagOrder() == VAR(growth[:120]).fit(ic="aic").k_ar
    for h in (1, 5):
        expected = np.array(list(plain.forecastAhead(h))) * factors
        np.testing.assert_allclose(list(scaled.forecastAhead(h)), expected, rtol=1e-9)


@pytest.mark.parametrize("value", [3.0, 0.0, 1e-300])
@pytest.mark.parametrize("rows", [120, 60])
def test_var_of_a_constant_column_fits_the_others_and_forecasts_the_constant(growth, value, rows):
    """The lags of a column of one value repeat the intercept: the forecasts were NaN, or the order
    was always 0 (the residuals of 0 made every covariance singular)."""
    y = growth[:rows, :2]
    model = forecasters.var()
    model.updateModel(np.arange(rows), np.c_[y[:, :1], np.full(rows, value), y[:, 1:]])
    fitted = VAR(y).fit(ic="aic")
    assert model.getLagOrder() == fitted.k_ar
    expected = fitted.forecast(y[rows - fitted.k_ar:], 3)
    ours = np.array([list(model.forecastAhead(h)) for h in range(1, 4)])
    np.testing.assert_allclose(ours[:, [0, 2]], expected, rtol=0, atol=1e-8)
    assert (ours[:, 1] == value).all()
    constant = forecasters.var()
    constant.updateModel(np.arange(rows), np.full((rows, 3), value + 0.1))
    assert constant.getLagOrder() == 0 and list(constant.forecastAhead(4)) == [value + 0.1] * 3


@pytest.mark.parametrize("combine", [
    lambda y: y[:, 0],                       # a copy
    lambda y: y[:, 0] + y[:, 1],             # a sum
    lambda y: 2.5 * y[:, 1] - 3.0,           # an affine change
    lambda y: 1e6 + y[:, 0] - y[:, 1],       # far from zero
])
@pytest.mark.parametrize("seed", [9, 23])
def test_var_of_a_column_combining_others_fits_them_and_forecasts_the_combination(seed, combine):
    """A column that is an affine combination of the others made every residual covariance singular:
    every order's AIC was minus infinity and order 0 (the means) was taken for all the columns."""
    y = _var2(seed)
    fitted = VAR(y).fit(ic="aic")
    assert fitted.k_ar > 0
    model = forecasters.var()
    model.updateModel(np.arange(len(y)), np.c_[y, combine(y)])
    assert model.getLagOrder() == fitted.k_ar
    expected = fitted.forecast(y[len(y) - fitted.k_ar:], 3)
    ours = np.array([list(model.forecastAhead(h)) for h in range(1, 4)])
    np.testing.assert_allclose(ours[:, :2], expected, rtol=0, atol=1e-8)
    np.testing.assert_allclose(ours[:, 2], combine(expected), rtol=1e-12, atol=1e-8)


@pytest.mark.parametrize("cycle", [[1.0, -1.0], [3.0, 5.0]])
def test_var_of_a_repeating_cycle_forecasts_the_cycle(cycle):
    """A series that repeats a short cycle has lags that repeat one another: the design of the
    order chosen was short of full rank and the forecasts were NaN."""
    rows = np.tile(cycle, 60 // len(cycle)).reshape(-1, 1)
    model = forecasters.var()
    model.updateModel(np.arange(len(rows)), rows)
    ours = [list(model.forecastAhead(h))[0] for h in range(1, 7)]
    expected = np.tile(cycle, 6)[:6]
    np.testing.assert_allclose(ours, expected, rtol=1e-9)


@pytest.mark.parametrize("name", FAMILY)
@pytest.mark.parametrize("scale", [1e200, 1e300])
def test_family_of_huge_exogenous_values_learns_the_regression(regression_data, name, scale):
    """Exogenous columns beyond about 1e154 made every coefficient 0 (the forecast was 0)."""
    y, x = regression_data
    n = 240
    plain = _fit(name, y[:n], x[:n], disable_difference=True)
    scaled = _fit(name, y[:n], x[:n] * scale, disable_difference=True)
    for h in (1, 5):
        assert scaled.forecast_ahead(h, list(x[n + h - 1] * scale)) == pytest.approx(
            plain.forecast_ahead(h, list(x[n + h - 1])), rel=1e-9)


@pytest.mark.parametrize("name", FAMILY)
@pytest.mark.parametrize("level", [1e8, 1e10])
def test_family_of_values_far_from_zero_forecasts_as_their_deviations(regression_data, name, level):
    """Target and exogenous columns at a level far above their spread forecast as the deviations do,
    the intercept taking up the level: the regression counted the intercept as dependent on the
    exogenous columns and forecast about 1 off (errors of sd 0.5)."""
    y, x = regression_data
    n = 240
    plain = _fit(name, y[:n], x[:n], disable_difference=True)
    shifted = _fit(name, y[:n] + level, x[:n] + level, disable_difference=True)
    for h in (1, 5):
        assert shifted.forecast_ahead(h, list(x[n + h - 1] + level)) - level == pytest.approx(
            plain.forecast_ahead(h, list(x[n + h - 1])), abs=1e-3)


def test_rsar_of_a_season_beyond_4096_values_restores_from_its_text():
    """The seasonal AR term reaches up to a third of the history; the text refused a fit whose
    error model was longer than 4096 lags."""
    rng = np.random.default_rng(4)
    n, season = 13500, 4400
    x = rng.normal(size=(n, 1))
    y = 10 * np.sin(2 * np.pi * np.arange(n) / season) + x[:, 0] + rng.normal(scale=0.1, size=n)
    model = _fit("arimax_rsar", y, x, disable_difference=True)
    assert int(str(model._j_algorithm).split("ar=")[1].split(",")[0]) > 4096
    copy = pickle.loads(pickle.dumps(model))
    assert copy.__getstate__() == model.__getstate__()
    assert copy.forecast_ahead(7, [0.5]) == model.forecast_ahead(7, [0.5])
