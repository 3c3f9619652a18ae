"""BristelForecaster: parameters and state, engine-model construction, training on real series for every
algorithm, forecasts over a history, sliding windows, pickling, the search space, score and forecast
bounds, and the mended faults."""

import ast
import logging
import pickle
import subprocess
import sys
import textwrap
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from sklearn import config_context
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.metrics import r2_score
from statsmodels.tsa.arima.model import ARIMA

import varnex_ts_libs.bristel.gorvantel as gorvantel
from varnex_ts_libs.bristel.gorvantel import EXOGENOUS_MODELS, BristelForecaster
from varnex_ts_libs.bristel.hembrisk import BristelUtils
from varnex_ts_libs.deps.tivra import forecasters
from varnex_ts_libs.utils.messages.messages import Messages

LOGGER = "varnex_ts_libs.bristel.gorvantel"


def _text(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


@pytest.fixture(scope="module")
def co2():
    data = sm.datasets.co2.load_pandas().data["co2"]
    return data.resample("MS").mean().ffill().to_numpy()[:264]


@pytest.fixture(scope="module")
def macro_growth():
    data = sm.datasets.macrodata.load_pandas().data[["realcons", "realdpi", "realinv"]].to_numpy()
    return np.diff(np.log(data), axis=0) * 100


@pytest.fixture(scope="module")
def arma_series():
    rng = np.random.default_rng(1)
    e = rng.normal(size=320)
    x = np.zeros(320)
    for t in range(2, 320):
        x[t] = 0.6 * x[t - 1] - 0.2 * x[t - 2] + e[t] + 0.4 * e[t - 1]
    return 5 + x[60:]


class FakeModel:
    """An engine model stand-in: fixed answers, recorded calls."""

    def __init__(self, initialized=True, last=99, interval=1, forecast=None, fail=None):
        self.initialized, self.last_time_updated, self.average_interval = initialized, last, interval
        self.forecast, self.fail = forecast, fail
        self.updates, self.asked, self.resets = [], [], 0

    def update_model(self, timestamps, values):
        if self.fail == "update":
            raise ValueError("refused update")
        self.updates.append((timestamps, values))

    def is_initialized(self):
        return self.initialized

    def forecast_at(self, timestamp):
        if self.fail == "forecast":
            raise RuntimeError("engine failure")
        self.asked.append(timestamp)
        return float(timestamp) if self.forecast is None else self.forecast

    def forecast_ahead(self, steps, row=None):
        self.asked.append((steps, row))
        return float(steps)

    def reset_model(self):
        self.resets += 1
        self.initialized = False


@pytest.fixture
def factories(monkeypatch):
    """Replace every engine factory by a recorder; `plan` lists the fake models the builds return."""
    calls, plan = [], []

    def make(name):
        def factory(*args, **kwargs):
            if plan and plan[0] == "raise":
                plan.pop(0)
                raise RuntimeError("cannot build")
            calls.append((name, kwargs))
            return plan.pop(0) if plan else FakeModel()
        return factory
    for name in ("hws", "arima", "arma", "bats", "auto") + tuple(sorted(EXOGENOUS_MODELS)):
        monkeypatch.setattr(forecasters, name, make(name))
    return calls, plan


def _fitted(model_list, **kwargs):
    """A forecaster holding the given models, marked fitted."""
    f = BristelForecaster(**kwargs)
    f.model = model_list
    f.model_update_predict = model_list
    f.n_targets_ = len(model_list)
    f.is_fitted_ = True
    return f


# ---------------------------------------------------------------- parameters and state

def test_module_set_up():
    assert gorvantel.__file__.endswith(".so")
    assert gorvantel.logger.name == LOGGER and gorvantel.logger.level == logging.WARNING
    assert EXOGENOUS_MODELS == {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"}
    assert BristelForecaster.get_exogenous_modelnames() is EXOGENOUS_MODELS
    assert BristelForecaster().get_exogenous_modelnames() is EXOGENOUS_MODELS


def test_defaults():
    f = BristelForecaster()
    assert f.get_params() == {"algorithm": "hw", "algorithm_type": "additive", "ts_icol_loc": -1,
                              "prediction_horizon": 1, "log_transformed": True, "lookback_win": 1,
                              "target_column_indices": -1, "feature_column_indices": -1, "debug": False,
                              "difference_all_data": True, "disable_difference": False, "diff_eta": True}
    assert f.all_args == {"algorithm": "hw", "algorithm_type": "additive"} and f.get_model_params() is f.all_args
    assert (f.model_name, f.model_family, f.name(), f.n_targets_, f.n_features_) == (
        "hw", "statistical", "BristelForecaster", -1, -1)
    assert f.model == [] and f.model_dumps == [] and f.model_update_predict is None and not hasattr(f, "is_fitted_")


@pytest.mark.parametrize("features, targets, exog, n_features", [
    ([1, 2, 3], [1], [2, 3], 2), ([1, 2, 3], -1, -1, -1), ([1], [1], [], -1), ([3, 2, 3, 0], [0], [3, 2], 2)])
def test_exogenous_columns(features, targets, exog, n_features):
    f = BristelForecaster(feature_column_indices=features, target_column_indices=targets)
    assert (f.exog_column_indices, f.n_features_) == (exog, n_features)


@pytest.mark.parametrize("algorithm, exogenous", [("ARIMAX", True), ("arimax_dmlr", True), ("arima", False)])
def test_algorithm_name_is_kept_as_given(algorithm, exogenous):
    f = BristelForecaster(algorithm)
    assert f.algorithm == f.model_name == algorithm and f.is_exogenous_pipeline_ is exogenous


def test_log_transform_keyword_and_none_algorithm():
    f = BristelForecaster(log_transform=False)
    assert f.log_transformed is False and f.all_args["log_transform"] is False
    g = BristelForecaster(None)
    assert g.model_name == "hw" and g.all_args["algorithm"] == "hw" and g.get_params()["algorithm"] is None


def test_extra_keywords_are_parameters_and_clones_build_the_same_model(co2):
    """Mended: get_params left the algorithm arguments out, so a clone was another model."""
    for config in BristelForecaster.get_estimators(log_transform=True, prediction_horizon=3):
        twin = clone(config)
        assert twin.all_args == config.all_args and twin.all_args["log_transform"] is False
        assert twin.get_params() == config.get_params()
    arima = BristelForecaster.get_estimators()[2]
    assert {"use_full_error_history", "force_model", "min_training_data", "log_transform"} <= set(arima.get_params())
    fitted = BristelForecaster.get_estimators(prediction_horizon=3)[0].fit(co2[:120, None])
    twin = clone(fitted).fit(co2[:120, None])
    assert twin.model_description == fitted.model_description
    np.testing.assert_allclose(twin.predict(), fitted.predict())


def test_set_params_replaces_all_args_and_sets_named_attributes():
    """Mended: set_params changed all_args only; the named constructor parameters are now set too."""
    f = BristelForecaster()
    assert f.set_params(x=1) is f and f.all_args == {"x": 1} and f.algorithm == "hw"
    assert f.get_params()["x"] == 1
    f.set_params(algorithm="ARIMAX", prediction_horizon=4, log_transform=False)
    assert (f.algorithm, f.model_name, f.is_exogenous_pipeline_, f.prediction_horizon, f.log_transformed) == (
        "ARIMAX", "ARIMAX", True, 4, False)
    assert f.all_args == {"algorithm": "ARIMAX", "prediction_horizon": 4, "log_transform": False}


def test_get_estimators():
    configs = BristelForecaster.get_estimators(log_transform=True, target_column_indices=[1], time_column_index=[0],
                                               prediction_horizon=5, lookback_win=2)
    assert [(c.algorithm, c.algorithm_type) for c in configs] == [
        ("hw", "additive"), ("hw", "multiplicative"), ("arima", "additive"), ("bats", "additive")]
    for c in configs:
        assert (c.log_transformed, c.ts_icol_loc, c.target_column_indices, c.prediction_horizon, c.lookback_win) == (
            False, [0], [1], 5, 2)
    assert configs[3].all_args["training_sample_size"] == 0.25 and configs[0].all_args["min_training_data"] == 0.99


# ---------------------------------------------------------------- engine model construction

@pytest.mark.parametrize("kwargs, total, factory, expected", [
    ({"algorithm": "hw", "min_training_data": 0.99}, 500, "hws",
     {"is_season_length": False, "number_of_samples": 500, "algorithm_type": "additive"}),
    ({"algorithm": "HW", "min_training_data": 0.995}, 500, "hws",
     {"is_season_length": False, "number_of_samples": 500, "algorithm_type": "additive"}),
    ({"algorithm": "hw", "min_training_data": 0.5, "algorithm_type": ""}, 500, "hws",
     {"is_season_length": False, "number_of_samples": 250, "algorithm_type": "additive"}),
    ({"algorithm": "hw", "min_training_data": 0.29, "algorithm_type": "multiplicative"}, 100, "hws",
     {"is_season_length": False, "number_of_samples": 28, "algorithm_type": "multiplicative"}),
    ({"algorithm": "hw", "min_training_data": 2000000}, 500, "hws",
     {"is_season_length": False, "number_of_samples": 1000000, "algorithm_type": "additive"}),
    ({"algorithm": "hw", "min_training_data": 120}, 500, "hws",
     {"is_season_length": False, "number_of_samples": 120, "algorithm_type": "additive"}),
    # A count of 0 or less is automatic: the model comes from the season settings, as without one.
    ({"algorithm": "hw", "min_training_data": -1}, 100, "hws", {"samples_per_season": 25,
                                                                "initial_training_seasons": 4,
                                                                "algorithm_type": "additive"}),
    ({"algorithm": "hw", "min_training_data": 0, "samples_per_season": 12, "algorithm_type": "multiplicative"},
     100, "hws", {"samples_per_season": 12, "initial_training_seasons": 8, "algorithm_type": "multiplicative"}),
    ({"algorithm": "hw"}, 100, "hws", {"samples_per_season": 25, "initial_training_seasons": 4,
                                       "algorithm_type": "additive"}),
    ({"algorithm": "hw"}, None, "hws", {"samples_per_season": 2, "initial_training_seasons": 2,
                                        "algorithm_type": "additive"}),
    ({"algorithm": "hw"}, 3, "hws", {"samples_per_season": 2, "initial_training_seasons": 1,
                                     "algorithm_type": "additive"}),
    ({"algorithm": "hw", "samples_per_season": 0.75}, 100, "hws",
     {"samples_per_season": 50, "initial_training_seasons": 2, "algorithm_type": "additive"}),
    ({"algorithm": "hw", "samples_per_season": 0.29, "error_history_length": 0.004}, 100, "hws",
     {"samples_per_season": 29, "error_history_length": 2, "initial_training_seasons": 3,
      "algorithm_type": "additive"}),
    ({"algorithm": "hw", "samples_per_season": 0}, 100, "hws",
     {"samples_per_season": 2, "initial_training_seasons": 50, "algorithm_type": "additive"}),
    ({"algorithm": "hw", "samples_per_season": -1}, 100, "hws",
     {"samples_per_season": 2, "initial_training_seasons": 50, "algorithm_type": "additive"}),
    ({"algorithm": "hw", "samples_per_season": 12}, 100, "hws",
     {"samples_per_season": 12, "initial_training_seasons": 8, "algorithm_type": "additive"}),
    ({"algorithm": "arima"}, 100, "arima", {"min_training_data": 99}),
    ({"algorithm": "Arima", "error_horizon_length": 2}, 1, "arima", {"error_horizon_length": 2,
                                                                      "min_training_data": -1}),
    ({"algorithm": "arima", "min_training_data": -1, "p_max": 3}, 100, "arima", {"min_training_data": -1,
                                                                                 "p_max": 3}),
    ({"algorithm": "arma"}, 100, "arma", {"min_training_data": 99}),
    ({"algorithm": "bats"}, 1, "bats", {"training_sample_size": 0}),
    ({"algorithm": "bats", "training_sample_size": None}, 37, "bats", {"training_sample_size": 37}),
    ({"algorithm": "bats"}, None, "bats", {"training_sample_size": 0.999999}),
    ({"algorithm": "autoforecaster"}, 5, "auto", {"min_training_data": 8}),
    ({"algorithm": "autoforecaster", "min_training_data": 0.5, "error_history_length": 0.01}, 400, "auto",
     {"min_training_data": 200, "error_history_length": 4}),
    ({"algorithm": "ARIMAX_rar", "diff_eta": False}, 100, "arimax_rar",
     {"disable_difference": False, "difference_all_data": True, "diff_eta": False}),
])
def test_factory_arguments(factories, kwargs, total, factory, expected):
    calls, _ = factories
    f = BristelForecaster()
    f._totalsamples = total
    f._getModel(**kwargs)
    assert calls == [(factory, expected)]


def test_season_defaults_are_written_back_and_descriptions(factories):
    f = BristelForecaster()
    f._totalsamples = 100
    f._getModel(algorithm="hw")
    assert (f.all_args["samples_per_season"], f.all_args["initial_training_seasons"]) == (25, 4)
    assert f.model_description == "hw_{'samples_per_season': 25, 'initial_training_seasons': 4, " \
                                  "'algorithm_type': 'additive'}"
    assert (f.model_name, f.model_id) == ("hw_additive", "st_")
    g = BristelForecaster("ARIMA")
    g._totalsamples = 50
    g._getModel(algorithm="ARIMA", use_full_error_history=True, force_model=True, min_training_data=-1)
    assert g.model_name == "ARIMA" and g.model_id == "st_4" and g.model_description.startswith("ARIMA_{")
    assert ast.literal_eval(g.model_description[len("ARIMA_"):]) == {
        "use_full_error_history": True, "force_model": True, "min_training_data": -1}


@pytest.mark.parametrize("key, first, second", [
    ("samples_per_season", 12, 12.0), ("samples_per_season", 12, np.int64(12)),
    ("use_full_error_history", True, 1), ("compute_seasonality", 0.0, -0.0)])
def test_builds_of_equal_settings_of_other_types_keep_them_as_given(factories, key, first, second):
    """A build of settings seen before is taken from the earlier build; an equal value of another
    type or sign is another setting, which the factory gets and the description shows as given."""
    calls, _ = factories
    descriptions = []
    for value in (first, second, second):
        f = BristelForecaster()
        f._totalsamples = 100
        f._getModel(algorithm="hw", **{"samples_per_season": 12, key: value})
        descriptions.append(f.model_description)
        assert f.all_args["initial_training_seasons"] == 8
    given = [kwargs[key] for _, kwargs in calls]
    assert [(type(v), repr(v)) for v in given] == [(type(v), repr(v)) for v in (first, second, second)]
    assert descriptions[1] == descriptions[2] and f"'{key}': {second!r}" in descriptions[1]


@pytest.mark.parametrize("name, params, expected", [
    ("hw", {"algorithm_type": "additive", "compute_seasonality": False, "use_full_error_history": False,
            "is_season_length": False, "number_of_samples": 10}, "st_16"),
    ("hw", {"algorithm_type": "Multiplicative", "compute_seasonality": False}, "st_2"),
    ("hw", {"algorithm_type": "multiplicative", "is_season_length": False, "number_of_samples": 5}, "st_7"),
    ("hw", {"algorithm_type": "additive"}, "st_"),
    ("ARIMA", {"use_full_error_history": True, "force_model": True, "min_training_data": -1}, "st_4"),
    ("arima", {"use_full_error_history": True, "force_model": False, "min_training_data": -1}, "st_"),
    ("bats", {"box_cox_transform": False}, "st_3"),
    ("bats", {}, "st_"),
    ("autoforecaster", {}, "st_5"),
    ("arma", {"box_cox_transform": False}, "st_"),
])
def test_model_ids(name, params, expected):
    assert BristelForecaster.get_model_id(name, **params) == expected


def test_unknown_or_missing_algorithm():
    f = BristelForecaster()
    with pytest.raises(ValueError) as info:
        f._getModel(algorithm="prophet")
    assert info.value.args == (_text("VARNEXTSLIBS0004E"),)
    with pytest.raises(KeyError):
        f._getModel(min_training_data=3)
    assert f.model_id is None and f.model_description is None


# ---------------------------------------------------------------- bookkeeping

@pytest.mark.parametrize("true, predicted, valid", [
    (100, 100, True), (0, 0, True), (10, 100, False), (11, 29, False), (11, 28.9, True), (np.nan, 1.0, False)])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_prediction_validity(true, predicted, valid):
    assert BristelForecaster().is_prediction_valid(true, predicted) is valid


def test_validity_of_unequal_lengths_is_a_type_error():
    with pytest.raises(TypeError):
        BristelForecaster().is_prediction_valid([1, 2], [1])


def test_getters_of_engine_models():
    a, b = FakeModel(last=99, interval=2), FakeModel(initialized=False, last=500)
    f = _fitted([a, b])
    f._totalsamples = 7
    assert (f.get_train_size(), f._totalsamples, f.get_last_updated(), f.get_train_interval()) == (100, 100, 99, 2)
    b.initialized, b.last_time_updated, b.average_interval = True, 120, 3
    assert (f.get_train_size(), f.get_last_updated(), f.get_train_interval()) == (121, 120, 3)
    assert f.get_last_updated([FakeModel(last=7)]) == 7
    none = _fitted([FakeModel(initialized=False)])
    none._totalsamples = 11
    assert (none.get_train_size(), none.get_last_updated(), none.get_train_interval()) == (11, -1, -1)


@pytest.mark.parametrize("timestamps, last, interval", [([10, 20, 35], 35, 15), ([10], 10, -1), ([], -1, -1)])
def test_getters_of_exogenous_models(timestamps, last, interval):
    f = _fitted([FakeModel(last=999)], algorithm="ARIMAX")
    f._timestamps, f._totalsamples = timestamps, len(timestamps)
    assert (f.get_last_updated(), f.get_last_updated([FakeModel(last=5)]), f.get_train_interval()) == (
        last, last, interval)
    assert f.get_train_size() == len(timestamps)


@pytest.mark.parametrize("features, ts_col, future, n_features, expected_columns", [
    ([2, 0, 1], 0, False, -1, [2, 1]),
    ([2, 2], -1, False, -1, [2, 2]),
    ([0], 0, False, -1, []),
    ([1], [0], 0, -1, [1]),
    ([5], -1, True, 2, [0, 1]),
    ([5], -1, None, 7, [0, 1, 2]),
    ([5], -1, True, -1, []),
    ([], -1, True, 2, []),
])
def test_exogenous_matrix(features, ts_col, future, n_features, expected_columns):
    X = np.arange(12.0).reshape(3, 4)[:, :3]
    f = BristelForecaster()
    f.n_features_ = n_features
    out = f._get_exogenous_matrix(X, features, ts_col, future_exog=future)
    assert out == (X[:, expected_columns].tolist() if expected_columns else [])
    assert f._get_exogenous_matrix(X[:0], [1], -1) == []


# ---------------------------------------------------------------- training on real series

ALGORITHMS = [("hw", {}), ("hw", {"algorithm_type": "multiplicative"}), ("hw", {"min_training_data": 0.99}),
              ("hw", {"samples_per_season": 12, "initial_training_seasons": 20}), ("arima", {}), ("ARMA", {}),
              ("bats", {}), ("autoforecaster", {})]


@pytest.mark.parametrize("algorithm, kwargs", ALGORITHMS, ids=[f"{a}{sorted(k)}" for a, k in ALGORITHMS])
def test_every_algorithm_forecasts_co2(co2, algorithm, kwargs):
    train, test = co2[:240, None], co2[240:252]
    f = BristelForecaster(algorithm, prediction_horizon=12, **kwargs).fit(train)
    assert f.is_fitted_ and len(f.model) == f.n_targets_ == 1 and f._timestamps == list(range(240))
    ahead = f.predict()
    assert ahead.shape == (12, 1)
    assert BristelUtils.adjusted_smape(test, ahead) < 1.5  # co2 is smooth: well under 1.5 %
    restored = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(restored.predict(), ahead)
    window = f.predict(co2[240:252, None], prediction_type="sliding_window", prediction_horizon=1)
    np.testing.assert_array_equal(
        restored.predict(co2[240:252, None], prediction_type="sliding_window", prediction_horizon=1), window)
    assert window.shape == (12, 1) and BristelUtils.adjusted_smape(test, window) < 1.0
    np.testing.assert_array_equal(f.predict(), ahead)  # prediction left the fitted models as they were


@pytest.mark.parametrize("algorithm", ["arimax", "ARIMAX_PALR", "arimax_rsar", "arimax_rar", "arimax_dmlr"])
def test_every_exogenous_algorithm_forecasts_consumption(macro_growth, algorithm):
    """Consumption growth on income and investment growth: the forecasts beat the mean on the next year."""
    f = BristelForecaster(algorithm, target_column_indices=[0], feature_column_indices=[1, 2], prediction_horizon=4,
                          log_transformed=False).fit(macro_growth[:160])
    assert f.is_fitted_ and f.is_exogenous_pipeline_ and f.exog_column_indices == [1, 2]
    assert f.last_exogenous_values == macro_growth[159, 1:].tolist()
    ahead = f.predict(supporting_features=macro_growth[160:164, 1:])
    assert ahead.shape == (4, 1) and np.isfinite(ahead).all()
    assert np.mean(np.abs(ahead[:, 0] - macro_growth[160:164, 0])) < np.mean(
        np.abs(macro_growth[:160, 0].mean() - macro_growth[160:164, 0])) + 0.5
    window = f.predict(macro_growth[160:170], prediction_type="sliding_window", prediction_horizon=1)
    assert window.shape == (10, 1)
    restored = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(restored.predict(supporting_features=macro_growth[160:164, 1:]), ahead)
    assert (f.get_last_updated(), f.get_train_interval(), f.get_train_size()) == (159, 1, 160)


@pytest.mark.parametrize("order", [(1, 0, 0), (1, 0, 1), (0, 1, 1), (1, 1, 0)])
def test_forecasts_and_bounds_equal_statsmodels_arima_of_the_same_orders(arma_series, order):
    p, d, q = order
    f = BristelForecaster("arima", p_min=p, p_max=p, d=d, q_min=q, q_max=q, min_training_data=-1,
                          prediction_horizon=5, log_transformed=False)
    f.compute_periodicity = False
    f.fit(arma_series[:, None])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = ARIMA(arma_series, order=order, trend="c" if d == 0 else "n").fit().get_forecast(5)
    np.testing.assert_allclose(f.predict()[:, 0], theirs.predicted_mean, atol=1e-3)
    np.testing.assert_allclose(f.predict_proba()[:, 0, :], theirs.conf_int(alpha=0.05), atol=1e-3)


@pytest.mark.parametrize("algorithm, kwargs", [
    ("hw", {}), ("hw", {"min_training_data": 0.99}), ("hw", {"algorithm_type": "multiplicative"}),
    ("arima", {}), ("arma", {}), ("bats", {}), ("autoforecaster", {})])
@pytest.mark.parametrize("series", ["constant", "ramp", "seasonal ramp"])
def test_constant_ramp_and_seasonal_series_are_continued(algorithm, kwargs, series):
    """What every model of these series forecasts (statsmodels' models of them forecast the same)."""
    t = np.arange(64.0)
    y = {"constant": np.full(64, 5.0), "ramp": 10 + 2 * t,
         "seasonal ramp": 50 + 10 * np.sin(2 * np.pi * t / 12) + 0.5 * t}[series]
    if series == "seasonal ramp":
        if algorithm == "arma" or kwargs.get("algorithm_type") == "multiplicative":
            pytest.skip("an additive season on a trend is not a model of this kind")
        kwargs = dict(kwargs, samples_per_season=12)
    f = BristelForecaster(algorithm, prediction_horizon=4, log_transformed=False, **kwargs).fit(y[:60, None])
    assert f.is_fitted_
    np.testing.assert_allclose(f.predict()[:, 0], y[60:], atol=1e-3)


def test_sliding_window_equals_statsmodels_appending_rows(arma_series):
    """The per-row road of statsmodels: append each row without refitting, then forecast one step."""
    train, new = arma_series[:200], arma_series[200:230]
    f = BristelForecaster("arima", log_transformed=False, force_model=True, p_max=2, q_max=1, d=0).fit(train[:, None])
    ours = f.predict(new[:, None], prediction_type="sliding_window")[:, 0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = ARIMA(train, order=(2, 0, 1), trend="c").fit()
        theirs = []
        for value in new:
            theirs.append(result.forecast(1)[0])
            result = result.append([value], refit=False)
    np.testing.assert_allclose(ours, theirs, atol=5e-3)


def test_log_transform_is_ln_two_plus_value(co2):
    y = co2[:120]
    f = BristelForecaster("hw", samples_per_season=12, initial_training_seasons=2, prediction_horizon=6).fit(y[:, None])
    engine = forecasters.hws(samples_per_season=12, initial_training_seasons=2, algorithm_type="additive",
                             error_history_length=2)
    engine.update_model(list(range(120)), np.log(2 + y).tolist())
    np.testing.assert_allclose(f.predict()[:, 0], [np.exp(engine.forecast_at(t)) - 2 for t in range(120, 126)],
                               rtol=1e-12)


def test_timestamp_column_targets_and_skipped_rows(co2, capsys):
    t = np.arange(0, 400, 2.0)
    X = np.c_[t, co2[:200], co2[:200] / 10]
    f = BristelForecaster("hw", ts_icol_loc=[0], samples_per_season=12, initial_training_seasons=3,
                          prediction_horizon=2).fit(X)
    assert f.n_targets_ == 2 and f._timestamps == list(range(0, 400, 2)) and f.get_train_interval() == 2
    rows = np.c_[[402.0, 398.0, 404.0], co2[200:203], co2[200:203] / 10]
    out = f.predict(rows, prediction_type="sliding_window", prediction_horizon=1)
    assert out.shape == (3, 2)
    assert capsys.readouterr().out == ("Skipping Update model, current timestamp is older than previous one.\n"
                                       "Current Timestamp 398.0 Previous Timestamp was  402\n")
    # Row k of the sliding windows is the forecast after the rows before it; the skipped row adds nothing.
    np.testing.assert_allclose(out[0], f.predict(prediction_horizon=1)[0])
    np.testing.assert_allclose(out[1], f.predict(rows[:1], prediction_horizon=1)[0])
    np.testing.assert_array_equal(out[2], out[1])
    assert abs(out[0, 1] * 10 - out[0, 0]) < 1.0  # column 2 is column 1 over ten


_HOSTILE_FIT_TIMES = {
    "nan": (np.r_[np.arange(59.0), np.nan], ValueError),
    "infinity": (np.r_[np.arange(59.0), np.inf], OverflowError),
    "beyond 64 bits": (np.arange(60.0) + 2.0 ** 63, Exception),
    "repeated": (np.r_[np.arange(59.0), 58.0], Exception),
    "descending": (np.arange(60.0)[::-1], Exception),
    "halves truncated onto each other": (np.arange(60.0) / 2, Exception),
    "negative": (np.arange(60.0) - 1e12, None),
    "near 2**53": (np.arange(60.0) * 2 + 2.0 ** 53, None),
}


@pytest.mark.parametrize("name", sorted(_HOSTILE_FIT_TIMES))
def test_hostile_timestamp_columns(co2, name):
    times, error = _HOSTILE_FIT_TIMES[name]
    f = BristelForecaster("hw", ts_icol_loc=[0], samples_per_season=12, initial_training_seasons=3,
                          prediction_horizon=2, log_transformed=False)
    X = np.c_[times, co2[:60]]
    if error is not None:
        with pytest.raises(error):
            f.fit(X)
        return
    f.fit(X)
    step = times[1] - times[0]
    assert f.get_last_updated() == int(times[-1]) and f.get_train_interval() == step
    # Rows after the last one are taken; one beyond the 64-bit ticks is refused by the engine.
    later = np.c_[times[-1] + step * np.arange(1, 3), co2[60:62]]
    out = f.predict(later, prediction_type="sliding_window", prediction_horizon=1)
    assert out.shape == (2, 1) and np.isfinite(out).all()
    later[0, 0] = 2.0 ** 63
    with pytest.raises(ValueError, match="64-bit"):
        f.predict(later, prediction_type="sliding_window", prediction_horizon=1)


@pytest.mark.parametrize("n_rows", [30, 5000, 9000])
def test_row_numbers_as_ticks_equal_a_timestamp_column_of_them(n_rows):
    # Without a timestamp column the rows are numbered 0, 1, ...; the numbers are shared between
    # fits, so longer histories than any before must still get all of theirs.
    t = np.arange(n_rows, dtype=float)
    y = 50 + 0.01 * t + 5 * np.sin(2 * np.pi * t / 12)
    plain = BristelForecaster("hw", samples_per_season=12, prediction_horizon=3).fit(y[:, None])
    stamped = BristelForecaster("hw", ts_icol_loc=[0], samples_per_season=12, prediction_horizon=3).fit(np.c_[t, y])
    assert plain.get_last_updated() == n_rows - 1
    np.testing.assert_array_equal(plain.predict(), stamped.predict())
    np.testing.assert_array_equal(plain.predict_proba(), stamped.predict_proba())


@pytest.mark.parametrize("start, step", [
    (0, 1),
    (946_684_800_000_000_000, 100),      # nanoseconds, 2000, every 100 ns
    (9_214_560_000_000_000_000, 1000),   # nanoseconds, 2262, every microsecond
    (9_214_560_000_000_000, 1),          # microseconds, 2262, every microsecond
    (-9_223_372_036_854_775_808, 7),     # the first 64-bit tick
])
@pytest.mark.parametrize("algorithm", ["hw", "arima"])
def test_integer_timestamps_of_a_frame_are_taken_exactly(co2, start, step, algorithm):
    """Mended: the frame became one float64 table and its timestamps were read from it, rounded to
    multiples of a power of two beyond 2**53: ticks closer than that ran together and the fit failed
    ("time ticks must increase strictly"); wider steps were trained at rounded ticks. The sliding
    windows of a frame read its rows at rounded ticks as well, and skipped the rows that ran together."""
    y, later = co2[:96], co2[96:112]
    ticks = start + step * np.arange(112, dtype=np.int64)
    settings = dict(algorithm=algorithm, samples_per_season=12, prediction_horizon=3, log_transformed=False)
    plain = BristelForecaster(**settings).fit(y[:, None])
    stamped = BristelForecaster(ts_icol_loc=[0], **settings).fit(pd.DataFrame({"tick": ticks[:96], "y": y}))
    assert stamped._timestamps == ticks[:96].tolist()
    assert stamped.get_last_updated() == int(ticks[95])
    np.testing.assert_array_equal(stamped.predict(), plain.predict())
    np.testing.assert_array_equal(stamped.predict_proba(), plain.predict_proba())
    rows = pd.DataFrame({"tick": ticks[96:], "y": later})
    np.testing.assert_array_equal(stamped.predict(rows), plain.predict(later[:, None]))
    np.testing.assert_array_equal(stamped.predict_proba(rows), plain.predict_proba(later[:, None]))
    for horizon in (1, 3):  # forecasts after each row, and of each window of 3 rows
        np.testing.assert_array_equal(
            stamped.predict(rows, prediction_type="sliding_window", prediction_horizon=horizon),
            plain.predict(later[:, None], prediction_type="sliding_window", prediction_horizon=horizon))
    np.testing.assert_array_equal(stamped.predict_sliding_window(rows),
                                  plain.predict_sliding_window(later[:, None]))
    np.testing.assert_array_equal(stamped.predict_multi_step_sliding_window(rows, 2),
                                  plain.predict_multi_step_sliding_window(later[:, None], 2))


@pytest.mark.parametrize("start, step", [
    (9_214_560_000_000_000, 1),          # microseconds, 2262, every microsecond
    (946_684_800_000_000_000, 100),      # nanoseconds, 2000, every 100 ns
])
def test_sliding_windows_take_the_integer_timestamps_of_a_frame_exactly(co2, start, step):
    """Mended: the sliding-window walks read the rows of a frame from one float64 table, whose
    rounded timestamps ran together beyond 2**53: rows were skipped as not after the last one."""
    ticks = start + step * np.arange(100, dtype=np.int64)
    settings = dict(algorithm="hw", samples_per_season=12, prediction_horizon=3, log_transformed=False)
    plain = BristelForecaster(**settings).fit(co2[:96, None])
    stamped = BristelForecaster(ts_icol_loc=[0], **settings).fit(pd.DataFrame({"tick": ticks[:96], "y": co2[:96]}))
    rows = pd.DataFrame({"tick": ticks[96:], "y": co2[96:100]})
    np.testing.assert_array_equal(stamped.predict_sliding_window(rows), plain.predict_sliding_window(co2[96:100, None]))
    np.testing.assert_array_equal(stamped.predict_multi_step_sliding_window(rows, prediction_horizon=2),
                                  plain.predict_multi_step_sliding_window(co2[96:100, None], prediction_horizon=2))


@pytest.mark.parametrize("dtype", [object, "Int64"])
def test_sliding_windows_take_frames_of_number_columns_of_any_kind(co2, dtype):
    """Mended: the walks looked for NaN with numpy's isnan in the frame as one array, which is an
    object array for these columns, and failed with a TypeError where `predict` takes the frame."""
    ticks = pd.Series(10 * np.arange(100)).astype(dtype)
    settings = dict(algorithm="hw", samples_per_season=12, prediction_horizon=3, log_transformed=False)
    plain = BristelForecaster(**settings).fit(co2[:96, None])
    stamped = BristelForecaster(ts_icol_loc=[0], **settings).fit(pd.DataFrame({"tick": ticks[:96], "y": co2[:96]}))
    rows = pd.DataFrame({"tick": ticks[96:], "y": co2[96:100]})
    np.testing.assert_array_equal(stamped.predict_sliding_window(rows), plain.predict_sliding_window(co2[96:100, None]))
    rows.iloc[1, 1] = np.nan
    with pytest.raises(Exception) as refused:
        stamped.predict_multi_step_sliding_window(rows, prediction_horizon=2)
    assert str(refused.value) == Messages.get_message(message_id="VARNEXTSLIBS0067E")


@pytest.mark.parametrize("horizon", [3, 5])
def test_forecast_steps_past_the_last_64_bit_tick_are_the_steps_they_count(co2, horizon):
    """Mended: the times of the steps after the last 64-bit tick came to the engine as doubles,
    rounded to multiples of 2048, and steps of 1000 ticks landed on earlier steps (the last forecast
    came again)."""
    last = np.iinfo(np.int64).max - 1500
    ticks = last - 1000 * np.arange(95, -1, -1, dtype=np.int64)
    settings = dict(algorithm="hw", samples_per_season=12, prediction_horizon=3, log_transformed=False)
    plain = BristelForecaster(**settings).fit(co2[:96, None])
    stamped = BristelForecaster(ts_icol_loc=[0], **settings).fit(pd.DataFrame({"tick": ticks, "y": co2[:96]}))
    expected = plain.predict(prediction_horizon=horizon)
    assert len(np.unique(expected)) == horizon
    np.testing.assert_array_equal(stamped.predict(prediction_horizon=horizon), expected)
    np.testing.assert_array_equal(stamped.predict_proba(), plain.predict_proba())


@pytest.mark.parametrize("algorithm", ["hw", "arima", "bats", "autoforecaster"])
@pytest.mark.parametrize("log_transformed", [True, False])
def test_forecasts_kept_from_the_fit_are_those_the_models_give_later(co2, algorithm, log_transformed):
    # A fit keeps the forecasts and bounds of its horizon; a forecaster whose horizon changed after
    # its fit keeps none for it and asks its models, which must give the same numbers.
    x = np.c_[co2[:120], co2[:120] / 10]
    settings = dict(samples_per_season=12, log_transformed=log_transformed)
    kept = BristelForecaster(algorithm, prediction_horizon=7, **settings).fit(x)
    asked = BristelForecaster(algorithm, prediction_horizon=5, **settings).fit(x)
    asked.prediction_horizon = 7
    forecasts, bounds = kept.predict(), kept.predict_proba()
    np.testing.assert_array_equal(forecasts, asked.predict())
    np.testing.assert_array_equal(bounds, asked.predict_proba())
    forecasts[:], bounds[:] = 0, 0  # the results are the caller's own
    np.testing.assert_array_equal(kept.predict(), asked.predict())
    np.testing.assert_array_equal(kept.predict_proba(), asked.predict_proba())
    one = BristelForecaster(algorithm, prediction_horizon=7, **settings).fit(x[:, :1])
    np.testing.assert_array_equal(one.predict(), asked.predict()[:, :1])
    np.testing.assert_array_equal(one.predict_proba(), asked.predict_proba()[:, :1])


def test_a_model_moved_on_by_an_engine_transform_forecasts_from_where_it_is(co2):
    # The forecasts kept from the fit no longer hold once anything moves the model on, also an
    # engine transform that trains the model it was given as it goes.
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra.functions import transformers

    f = BristelForecaster("hw", prediction_horizon=6, samples_per_season=12, log_transformed=False).fit(co2[:96, None])
    before = f.predict()
    detector = transformers.detect_anomalies(f.model[0], 0.99, update_model=True)
    tivra.observations(np.arange(96, 120), co2[96:120]).to_time_series()._j_ts.transform(detector).materialize()
    assert f.model[0].last_time_updated == 119
    expected = f.model[0]._forecasts_at(np.arange(120, 126))
    np.testing.assert_array_equal(f.predict()[:, 0], expected)
    assert not np.array_equal(f.predict(), before)
    np.testing.assert_array_equal(f.predict_proba()[:, 0], f.model[0]._predictions_at(np.arange(120, 126), 0.95)[:, 1:])


def test_target_order_and_timestamp_truncation(factories):
    calls, plan = factories
    plan.extend([FakeModel(), FakeModel()])
    X = np.array([[1.0, 9.0, 3.9], [2.0, 8.0, 5.0], [3.0, 7.0, 6.2]])
    f = BristelForecaster("hw", ts_icol_loc=[2], target_column_indices=[1, 0], log_transformed=False).fit(X)
    first, second = f.model
    assert first.updates == [([3, 5, 6], [1.0, 2.0, 3.0])] and second.updates == [([3, 5, 6], [9.0, 8.0, 7.0])]
    g = BristelForecaster("hw", ts_icol_loc=[0], log_transformed=False).fit(np.array([[3.9, 1.0], [-2.5, 2.0]]))
    assert g._timestamps == [3, -2]


@pytest.mark.parametrize("ts_icol_loc, argument", [([5], "5"), ([-1], "-1")])
def test_timestamp_column_outside_x(factories, ts_icol_loc, argument):
    f = BristelForecaster(ts_icol_loc=ts_icol_loc)
    with pytest.raises(RuntimeError) as info:
        f.fit(np.ones((10, 3)))
    assert info.value.args == (_text("VARNEXTSLIBS0005E", argument),) and f.model == []


def test_empty_timestamp_list_makes_every_column_a_target(co2):
    """Mended: [] made every column a target but counted one fewer, leaving the last model untrained."""
    f = BristelForecaster("hw", ts_icol_loc=[], samples_per_season=12, initial_training_seasons=3,
                          prediction_horizon=2).fit(np.c_[co2[:120], co2[:120] + 1])
    assert f.n_targets_ == 2 and len(f.model) == 2 and f.is_fitted_
    assert f.predict().shape == (2, 2)
    assert f.predict(np.c_[co2[120:124], co2[120:124] + 1], prediction_type="sliding_window").shape == (8, 2)


@pytest.mark.parametrize("targets", [[0, 3], [-1], [1, 1], [0.5]])
def test_target_positions_outside_x_are_refused_before_training(factories, targets):
    """Mended: such positions shifted the pairing of targets and models."""
    calls, _ = factories
    with pytest.raises(ValueError):
        BristelForecaster(target_column_indices=targets).fit(np.ones((10, 3)))
    assert calls == []


def test_a_model_that_cannot_be_built_ends_the_fit(caplog):
    """Mended: the target was left without a model and the next target took its place."""
    with caplog.at_level(logging.WARNING, logger=LOGGER), pytest.raises(Exception) as info:
        BristelForecaster("prophet").fit(np.ones((20, 2)))
    assert info.type is Exception and info.value.args == ("Failed to Fit Model.prophet",)
    assert isinstance(info.value.__cause__, ValueError)
    assert caplog.records[0].getMessage() == "Failed to instantiate Model. " + _text("VARNEXTSLIBS0004E")


def test_no_targets_and_an_untrained_model(factories):
    f = BristelForecaster(target_column_indices=[]).fit(np.ones((10, 2)))
    assert f.model == [] and f.is_fitted_
    _, plan = factories
    plan.append(FakeModel(initialized=False))
    g = BristelForecaster()
    g.is_fitted_ = True
    g.fit(np.ones((10, 1)))
    assert len(g.model) == 1 and not hasattr(g, "is_fitted_")


@pytest.mark.parametrize("rows, sizes", [(100, [100, 75, 50, 25, -1]), (51, [51, 39, 26, 13, -1]), (50, [])])
def test_arima_retries_on_shrinking_sizes(factories, rows, sizes):
    calls, plan = factories
    plan.extend(FakeModel(initialized=False) for _ in range(6))
    f = BristelForecaster("ARIMA").fit(np.ones((rows, 1)))
    tried = [kwargs["min_training_data"] for _, kwargs in calls[1:]]
    assert tried == sizes and not hasattr(f, "is_fitted_")
    assert f.all_args.get("min_training_data") == (sizes[-1] if sizes else None)
    assert len(f.model[0].updates) == 1


def test_arima_stops_at_the_first_trained_size(factories, caplog):
    calls, plan = factories
    plan.extend([FakeModel(), "raise", FakeModel(initialized=False), FakeModel()])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        f = BristelForecaster("arima").fit(np.ones((100, 1)))
    assert [k["min_training_data"] for _, k in calls[1:]] == [75, 50] and f.is_fitted_
    assert caplog.records[0].getMessage() == "Failed to train/update Model. cannot build"


def test_capitalised_multiplicative_takes_the_plain_path(factories):
    calls, _ = factories
    f = BristelForecaster("hw", algorithm_type="Multiplicative").fit(np.ones((40, 1)) + 5)
    assert len(calls) == 1 and "min_training_data" not in f.all_args and len(f.model[0].updates) == 1


def test_log_transform_switches_off_on_values_below_minus_two(factories):
    f = BristelForecaster().fit(np.array([[1.0, 2.0], [-3.0, 4.0], [5.0, 6.0]] * 4))
    assert f.log_transformed is False and f.model[0].updates[0][1][1] == -3.0
    g = BristelForecaster().fit(np.array([[1.0], [5.0]] * 4))
    assert g.log_transformed is True
    np.testing.assert_allclose(g.model[0].updates[0][1][:2], [np.log(3.0), np.log(7.0)], rtol=1e-15)
    for below in (-2.5, np.nan):  # one target, as two
        h = BristelForecaster().fit(np.array([[1.0], [below], [5.0]] * 4))
        assert h.log_transformed is False
        np.testing.assert_array_equal(h.model[0].updates[0][1][:3], [1.0, below, 5.0])


@pytest.mark.parametrize("values, above", [
    ([1.0, -1.9, 3.0], True), ([1.0, -2.0, 3.0], False), ([1.0, np.nan, -5.0], False), ([np.nan, 7.0], False),
    ([-np.inf, 1.0], False), ([], False), ([[1.0, 2.0], [3.0, -2.5]], False), ([[1.0, 2.0], [3.0, 0.0]], True),
    ([5, -1, 2], True), ([5, -3], False)])
def test_log_domain_is_every_value_above_minus_two(values, above):
    """A NaN, -2 itself or no value at all leaves the log scale out; log values of float64 and of
    integers are those of ln(2 + v) as numpy gives them."""
    array = np.array(values)
    assert bool(gorvantel._above_minus_two(array)) is above
    if above:
        np.testing.assert_array_equal(gorvantel._log_values(array), np.log1p(1 + array))


def test_exogenous_algorithm_without_features_fails_in_the_engine():
    with pytest.raises(Exception) as info:
        BristelForecaster("arimax", log_transformed=False).fit(np.arange(60.0)[:, None])
    assert info.value.args == ("Failed to Fit Model.arimax",) and isinstance(info.value.__cause__, ValueError)


def test_second_fit_refreshes_and_reset_refits(co2):
    f = BristelForecaster("hw", samples_per_season=12, initial_training_seasons=3, prediction_horizon=3)
    f.fit(co2[:120, None])
    expected = f.predict(co2[120:130, None])
    fitted = f.model
    f.fit(co2[120:130, None])
    refreshed = f.model
    assert refreshed is not fitted and f._timestamps == list(range(120)) and f.is_fitted_
    assert refreshed[0].last_time_updated == 129 and fitted[0].last_time_updated == 119
    np.testing.assert_array_equal(f.predict(), expected)
    f.fit(co2[:60, None], _reset_model=True)
    assert refreshed[0].is_initialized() is False and f._timestamps == list(range(60))
    assert f.model[0].last_time_updated == 59


@pytest.mark.parametrize("algorithm, kwargs", [("hw", {"samples_per_season": 12, "initial_training_seasons": 3}),
                                               ("arima", {})])
def test_a_fit_after_one_that_left_a_model_untrained_trains_afresh(co2, algorithm, kwargs):
    """Mended: such a fit tried to bring the untrained models up to date through prediction, which
    refuses a forecaster that is not fitted, so the forecaster could never be fitted again."""
    f = BristelForecaster(algorithm, prediction_horizon=3, **kwargs).fit(co2[:2, None])
    assert len(f.model) == 1 and not hasattr(f, "is_fitted_")
    f.fit(co2[:120, None])
    fresh = BristelForecaster(algorithm, prediction_horizon=3, **kwargs).fit(co2[:120, None])
    assert f.is_fitted_ and f._timestamps == list(range(120))
    np.testing.assert_allclose(f.predict(), fresh.predict(), rtol=1e-12)


def _with_gap(X):
    X = X.copy()
    X[5, -1] = np.nan
    return X


@pytest.mark.parametrize("change, rows, reset", [
    ({"ts_icol_loc": [5]}, lambda X: X, True),          # timestamp column outside X
    ({"target_column_indices": [7]}, lambda X: X, True),  # target outside X
    ({}, lambda X: [["a", "b"]], True),                  # not numeric
    ({}, _with_gap, True),                               # the second target cannot be trained
    ({}, lambda X: np.c_[X, np.full(len(X), np.nan)], False),  # one more target, all NaN: rebuilt
], ids=["timestamp-column", "target-column", "strings", "untrainable-target", "added-target"])
def test_a_refit_that_fails_leaves_the_forecaster_not_fitted(co2, change, rows, reset):
    """Mended: a fitted forecaster whose rebuilding fit failed stayed fitted and forecast from its reset
    or missing models: an empty result, or 0 for a target whose model was not trained."""
    X = np.c_[co2[:60], co2[:60] / 10]
    settings = dict(samples_per_season=12, initial_training_seasons=2, prediction_horizon=2, log_transformed=False)
    f = BristelForecaster("hw", **settings).fit(X)
    for name, value in change.items():
        setattr(f, name, value)
    with pytest.raises(Exception):
        f.fit(rows(X), _reset_model=reset)
    assert not hasattr(f, "is_fitted_")
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0056E")):
        f.predict()
    vars(f).update(ts_icol_loc=-1, target_column_indices=-1)
    np.testing.assert_array_equal(f.fit(X).predict(), BristelForecaster("hw", **settings).fit(X).predict())


@pytest.mark.parametrize("lengths", [(48, 36, 48), (5000, 48, 9000)])
def test_row_timestamps_are_a_list_of_each_fit_own(lengths):
    """Without a timestamp column every fit keeps the row numbers as a new list: changing the list
    of one forecaster changes no other forecaster's, nor those of later fits (longer ones too)."""
    t = np.arange(max(lengths), dtype=np.float64)
    series = (100 + t % 12).reshape(-1, 1)
    fitted = []
    for n in lengths:
        f = BristelForecaster("hw", samples_per_season=12, initial_training_seasons=2).fit(series[:n])
        assert f._timestamps == list(range(n)) and type(f._timestamps) is list
        if fitted:
            assert f._timestamps is not fitted[-1]._timestamps
        f._timestamps.append(-7)
        f._timestamps[0] = -1
        fitted.append(f)
    for f, n in zip(fitted, lengths):
        assert f._timestamps == [-1] + list(range(1, n)) + [-7]


# ---------------------------------------------------------------- Holt-Winters multiplicative start

@pytest.mark.parametrize("plan, builds, last_fraction, messages", [
    ([(True, 10.0)], 1, 0.99, []),
    ([(True, 100.0), (True, 100.0), (True, 10.0)], 3, 0.8, []),
    ([(False, None)] * 7, 7, 0.3, ["Failed to train/update HW Multiplicative Model."]),
    (["raise"] * 7, 0, 0.3, ["Failed to train/update Model. cannot build"] * 7
     + ["Failed to train/update HW Multiplicative Model."]),
])
def test_multiplicative_start(factories, caplog, plan, builds, last_fraction, messages):
    calls, queue = factories
    queue.extend(step if step == "raise" else FakeModel(initialized=step[0], last=9, forecast=step[1])
                 for step in plan)
    placeholder = FakeModel(initialized=False)
    f = BristelForecaster("hw", algorithm_type="multiplicative")
    f._timestamps, f._totalsamples, f.model = list(range(10)), 10, [placeholder]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert f.initialize_hw_multiplicative(0, [np.arange(1.0, 11.0)]) is None
    assert len(calls) == builds and f.all_args["min_training_data"] == last_fraction
    assert [r.getMessage() for r in caplog.records] == messages
    if messages:
        assert f.model[0].resets == 1 and not f.model[0].is_initialized()
    if builds:
        assert f.model[0].updates == [(list(range(10)), list(np.arange(1.0, 11.0)))]
    if plan[0] == "raise":
        assert f.model[0] is placeholder


def test_multiplicative_start_prints_each_initialised_attempt(factories, capsys):
    _, queue = factories
    queue.extend([FakeModel(initialized=False), FakeModel(last=9, forecast=10.0)])
    f = BristelForecaster("hw", algorithm_type="multiplicative", debug=True)
    f._timestamps, f._totalsamples, f.model = list(range(10)), 10, [None]
    f.initialize_hw_multiplicative(0, [np.arange(1.0, 11.0)])
    assert capsys.readouterr().out == "Predictions ==  10.0 Last value== 10.0 min_training_data 0.9\n"


# ---------------------------------------------------------------- forecasts over a history

def test_forecast_only_asks_the_fitted_models_once_per_step():
    a, b = FakeModel(last=99), FakeModel(last=99)
    f = _fitted([a, b], prediction_horizon=3, log_transformed=False)
    out = f.predict_on_history_single(None)
    assert out.shape == (3, 2) and a.asked == b.asked == [100, 101, 102]
    np.testing.assert_array_equal(out[:, 0], [100, 101, 102])
    assert f.predict_on_history_single(None, prediction_horizon=0).shape == (0,)


def test_non_finite_forecasts_become_zero():
    f = _fitted([FakeModel(forecast=np.inf), FakeModel(forecast=np.nan)], prediction_horizon=1)
    np.testing.assert_array_equal(f.predict_on_history_single(np.zeros((0, 2))), [[-1.0, -1.0]])


@pytest.mark.parametrize("fail", ["forecast", "update"])
def test_engine_errors_reach_the_caller(fail):
    """Mended: a forecast error ended the loop with a warning and fewer rows; a failed update was
    printed and its row counted as taken."""
    f = _fitted([FakeModel(), FakeModel(fail=fail)], prediction_horizon=2, log_transformed=False)
    with pytest.raises((RuntimeError, ValueError)):
        f.predict_on_history_single(None if fail == "forecast" else np.ones((1, 2)))


def test_a_value_the_log_transform_sends_to_minus_infinity_is_refused_by_the_engine(co2):
    f = BristelForecaster("hw", samples_per_season=12, initial_training_seasons=3).fit(co2[:60, None])
    with pytest.raises(ValueError):
        f.predict(np.array([[-2.0]]))


def test_update_and_forecast_without_a_time_column():
    copies = [FakeModel(last=99, interval=1)]
    f = _fitted(copies, prediction_horizon=2, log_transformed=False)
    out = f.predict_on_history_single(np.array([[1.0], [2.0], [3.0]]))
    assert copies[0].updates == [(100, 1.0), (101, 2.0), (102, 3.0)] and copies[0].asked == [100, 101]
    assert out.tolist() == [[100.0], [101.0]]  # the fake keeps reporting 99 as its last update


def test_targets_feed_copies_in_column_order():
    copies = [FakeModel(), FakeModel()]
    f = _fitted(copies, target_column_indices=[3, 1], log_transformed=False)
    f.predict_on_history_single(np.array([[0.0, 1.0, 2.0, 3.0]]))
    assert copies[0].updates == [(100, 1.0)] and copies[1].updates == [(100, 3.0)]


def test_fractional_timestamps_are_truncated_for_the_engine():
    copies = [FakeModel(last=4)]
    f = _fitted(copies, ts_icol_loc=[0], log_transformed=False)
    f.predict_on_history_single(np.array([[7.9, 1.0], [8.0, 2.0]]))
    assert copies[0].updates == [(7, 1.0), (8, 2.0)]


@pytest.mark.parametrize("kwargs, X, ts_col_loc, exc, message", [
    ({"ts_icol_loc": [0]}, np.ones((1, 3)), 5, RuntimeError, ("VARNEXTSLIBS0005E", "5")),
    ({"ts_icol_loc": [0]}, np.ones((1, 3)), [5], RuntimeError, ("VARNEXTSLIBS0005E", "5")),
    ({}, np.ones((1, 3)), 2, TypeError, None),
    ({}, np.ones((1, 1)), -1, RuntimeError, ("VARNEXTSLIBS0006E", "1", "2")),
    ({}, np.array([[1.0, -2.5]]), -1, Warning, ("VARNEXTSLIBS0007E",)),
    ({}, np.array([[1.0, np.inf]]), -1, ValueError, None),
])
@pytest.mark.parametrize("assume_finite", [False, True])
def test_refused_histories_update_nothing(kwargs, X, ts_col_loc, exc, message, assume_finite):
    # Under scikit-learn's assume_finite setting an infinite history reached the engine models.
    copies = [FakeModel(), FakeModel()]
    f = _fitted(copies, **kwargs)
    with pytest.raises(exc) as info, config_context(assume_finite=assume_finite):
        f.predict_on_history_single(X, ts_col_loc=ts_col_loc)
    if message:
        assert info.value.args == (_text(*message),)
    assert copies[0].updates == copies[1].updates == []


def test_unfitted_forecaster(capsys):
    f = BristelForecaster(debug=True)
    with pytest.raises(Exception) as info:
        f.predict_on_history_single(None)
    assert info.type is Exception and info.value.args == (_text("VARNEXTSLIBS0056E"),)
    assert " predict \n X==None" in capsys.readouterr().out
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0056E")):
        BristelForecaster().predict(np.ones((2, 1)))


@pytest.mark.parametrize("call, steps, rows", [
    (dict(X=np.arange(12.0).reshape(4, 3)), [5, 6, 7], [[4.0, 5.0], [7.0, 8.0], [10.0, 11.0]]),
    (dict(X=np.arange(12.0).reshape(4, 3), ph_offset=2), [3, 4, 5], [[4.0, 5.0], [7.0, 8.0], [10.0, 11.0]]),
    (dict(X=np.arange(6.0).reshape(2, 3)), [3, 4, 5], [[1.0, 2.0], [4.0, 5.0], [4.0, 5.0]]),
    (dict(X=None, supporting_features=[[20.0, 21.0, 99.0], [22.0, 23.0, 99.0], [24.0, 25.0, 99.0]]), [1, 2, 3],
     [[20.0, 21.0], [22.0, 23.0], [24.0, 25.0]]),
    (dict(X=None), [1, 2, 3], [[9.0, 9.5]] * 3),
])
def test_exogenous_forecasts(call, steps, rows):
    """The exogenous rule holds for the name in any letter case (mended: "ARIMAX" was not matched)."""
    model = FakeModel()
    f = _fitted([model], algorithm="ARIMAX", target_column_indices=[0], feature_column_indices=[1, 2],
                prediction_horizon=3, log_transformed=False)
    f.last_exogenous_values = [9.0, 9.5]
    out = f.predict_on_history_single(**call)
    assert model.asked == list(zip(steps, rows)) and model.updates == []
    np.testing.assert_array_equal(out[:, 0], steps)


def test_exogenous_forecast_without_any_row_asks_without_values():
    model = FakeModel()
    f = _fitted([model], algorithm="arimax", prediction_horizon=2, log_transformed=False)
    f.predict_on_history_single(None)
    assert model.asked == [(1, None), (2, None)]


# ---------------------------------------------------------------- prediction entry and sliding windows

@pytest.mark.parametrize("prediction_type, horizon, mode", [
    ("forecast", -1, "plain"), ("FORECAST", 3, "plain"), ("anything", 1, "plain"),
    ("sliding_window", -1, "rows"), ("SLIDING_WINDOW", 0, "rows"), ("Sliding_Window", 1, "rows"),
    ("sliding_window", 2, "windows")])
def test_predict_chooses_the_mode(monkeypatch, prediction_type, horizon, mode):
    f = _fitted([FakeModel()])
    monkeypatch.setattr(f, "get_models_copy", lambda: None)
    seen = []
    for name, tag in (("predict_on_history_single", "plain"), ("predict_sliding_window", "rows"),
                      ("predict_multi_step_sliding_window", "windows")):
        monkeypatch.setattr(f, name, lambda *a, _tag=tag, **k: seen.append((_tag, k)) or np.zeros((0,)))
    f.predict(np.ones((2, 1)), prediction_horizon=horizon, prediction_type=prediction_type)
    assert [tag for tag, _ in seen] == [mode]
    assert seen[0][1]["prediction_horizon"] == horizon and seen[0][1]["ts_col_loc"] == -1


def test_sliding_window_calls(monkeypatch):
    calls = []

    def record(X, prediction_horizon=-1, ts_col_loc=-1, supporting_features=None, ph_offset=-1):
        calls.append((None if X is None else X.tolist(), prediction_horizon, ts_col_loc, ph_offset))
        return np.array([[1.0, 2.0]])
    X = np.arange(10.0).reshape(5, 2)
    for exogenous, expected_calls in ((False, [None, 0, 1, 2, 3]), (True, [0, 1, 2, 3, 4])):
        f = _fitted([FakeModel()], ts_icol_loc=[0])
        f.is_exogenous_pipeline_ = exogenous
        monkeypatch.setattr(f, "get_models_copy", lambda: ["copy"])
        monkeypatch.setattr(f, "predict_on_history_single", record)
        calls.clear()
        out = f.predict_sliding_window(X, prediction_horizon=1)
        assert out.shape == (5, 2) and f.model_update_predict == ["copy"]
        assert [c[3] if c[0] is not None else None for c in calls] == expected_calls
        assert all(c[2] == 0 for c in calls)  # the forecaster's time column
        assert all(c[0] == [X[c[3]].tolist()] for c in calls if c[0] is not None)
        for n, horizon, windows in ((10, 3, 8), (2, 3, 0)):
            calls.clear()
            out = f.predict_multi_step_sliding_window(np.ones((n, 2)), prediction_horizon=horizon, ts_col_loc=2)
            assert len(calls) == (windows if exogenous else max(windows, 1))
            assert out.shape == ((len(calls), 2) if calls else (0,))


def test_sliding_windows_on_real_models(co2):
    f = BristelForecaster("hw", samples_per_season=12, initial_training_seasons=3, prediction_horizon=3)
    f.fit(co2[:120, None])
    new = co2[120:130, None]
    rows = f.predict(new, prediction_type="sliding_window")
    assert rows.shape == (30, 1)  # the default horizon 3 for each of the 10 blocks
    windows = f.predict(new, prediction_type="sliding_window", prediction_horizon=3)
    assert windows.shape == (24, 1)
    for k in range(8):
        np.testing.assert_allclose(windows[3 * k:3 * k + 3], f.predict(new[:k], prediction_horizon=3), rtol=1e-12)
    assert f.predict(new[:2], prediction_type="sliding_window", prediction_horizon=3).shape == (3, 1)
    assert f.predict(new[:0], prediction_type="sliding_window").shape == (3, 1)
    assert f.predict_sliding_window(None).shape == (1, 1)


def test_missing_values_are_refused_and_infinity_reaches_the_history_check(co2):
    f = BristelForecaster("hw", samples_per_season=12, initial_training_seasons=3).fit(co2[:60, None])
    for call in (lambda X: f.predict(X), lambda X: f.predict(X, prediction_type="sliding_window"),
                 lambda X: f.predict_multi_step_sliding_window(X, 2)):
        with pytest.raises(Exception) as info:
            call(np.array([[1.0], [np.nan]]))
        assert info.type is Exception and info.value.args == (_text("VARNEXTSLIBS0067E"),)
    with pytest.raises(ValueError):
        f.predict(np.array([[1.0], [np.inf], [2.0]]), prediction_type="sliding_window")


@pytest.mark.parametrize("where", ["fit", "predict", "setstate"])
def test_older_objects_get_the_constructor_defaults(co2, where):
    """Mended: a missing difference_all_data became True when unpickled but False in fit and predict."""
    f = BristelForecaster("hw", samples_per_season=12, initial_training_seasons=3).fit(co2[:60, None])
    for name in ("difference_all_data", "diff_eta", "disable_difference", "feature_column_indices",
                 "is_exogenous_pipeline_"):
        delattr(f, name)
    if where == "fit":
        f.fit(co2[60:62, None])
    elif where == "predict":
        with pytest.raises(Exception):
            f.predict(np.array([[np.nan]]))
    else:
        state = f.__getstate__()
        f = BristelForecaster.__new__(BristelForecaster)
        f.__setstate__(state)
    assert (f.difference_all_data, f.diff_eta, f.disable_difference, f.feature_column_indices,
            f.is_exogenous_pipeline_) == (True, True, False, [], False)


# ---------------------------------------------------------------- persistence and copies

def test_pickled_state(co2):
    unfitted = pickle.loads(pickle.dumps(BristelForecaster()))
    assert unfitted.model == [] and unfitted.model_dumps == [] and unfitted.quorsel_context is None
    f = BristelForecaster("hw", samples_per_season=12, initial_training_seasons=3).fit(np.c_[co2[:60], co2[:60]])
    state = f.__getstate__()
    assert len(state["model_dumps"]) == 2 and all(isinstance(b, bytes) for b in state["model_dumps"])
    assert f.model_dumps == state["model_dumps"] and state["model"] is f.model and state["quorsel_context"] is None
    restored = pickle.loads(pickle.dumps(f))
    assert len(restored.model) == 2 and restored.model[0] is not f.model[0]
    assert [str(m) for m in restored.model] == [str(m) for m in f.model]
    state = dict(state, feature_column_indices=None)
    del state["diff_eta"]
    g = BristelForecaster.__new__(BristelForecaster)
    g.__setstate__(state)
    assert g.feature_column_indices is None and g.diff_eta is True
    with pytest.raises(AttributeError):
        BristelForecaster.__new__(BristelForecaster).__setstate__({"model": []})


def test_model_copies(co2, capsys):
    assert BristelForecaster().get_models_copy() is None
    assert capsys.readouterr().out == "No model defined\n"
    f = BristelForecaster("hw", samples_per_season=12, initial_training_seasons=3).fit(co2[:60, None])
    copies = f.get_models_copy(verbose=True)
    assert len(copies) == 1 and copies[0] is not f.model[0]
    copies[0].update_model(60, 1.0)
    assert f.model[0].last_time_updated == 59
    f.model = [object.__new__(FakeModel)]
    f.model[0].__dict__["unpicklable"] = lambda: None
    assert f.get_models_copy() is None and capsys.readouterr().out == "Model Copy failed\n"


def _step_by_step(f, X=None):
    """The forecasts and 95 % bounds of `f` asked of pickled copies of its models one step and one
    model at a time (after the rows `X`): what the engine calls of a batch must give."""
    copies = [pickle.loads(pickle.dumps(model)) for model in f.model]
    if X is not None:
        f._advance_copies(X, -1, copies)
    t, interval = f.get_last_updated(copies), f.get_train_interval()
    forecasts, bounds = [], []
    for _ in range(f.prediction_horizon):
        t = t + interval
        forecasts.append([model.forecast_at(t) for model in copies])
        predictions = [model.bounds_at(t, 0.95) for model in copies]
        bounds.append([[p.lower_bound, p.upper_bound] for p in predictions])
    forecasts, bounds = np.array(forecasts), np.array(bounds)
    if X is None:
        forecasts[~np.isfinite(forecasts)] = 0
    if f.log_transformed:
        return np.expm1(forecasts) - 1, np.expm1(bounds) - 1
    return forecasts, bounds


@pytest.mark.parametrize("algorithm, kwargs", [("hw", {}), ("hw", {"algorithm_type": "multiplicative"}),
                                               ("hw", {"log_transform": False, "samples_per_season": 12}),
                                               ("arima", {}), ("bats", {}), ("autoforecaster", {})])
def test_batched_engine_calls_give_the_step_by_step_forecasts(co2, algorithm, kwargs):
    two_targets = np.column_stack([co2[:120], co2[:120] / 10 + np.arange(120) % 7])
    f = BristelForecaster(algorithm, prediction_horizon=7, **kwargs).fit(two_targets)
    assert f.is_fitted_
    later = np.column_stack([co2[120:125], co2[120:125] / 10])
    for X in (None, later):
        forecasts, bounds = _step_by_step(f, X)
        assert np.isfinite(bounds).all()
        np.testing.assert_array_equal(f.predict(X), forecasts)
        np.testing.assert_array_equal(f.predict_proba(X), bounds)
        copies = f.get_models_copy()
        assert [c.__getstate__() for c in copies] == [pickle.loads(pickle.dumps(m)).__getstate__() for m in f.model]


@pytest.mark.parametrize("algorithm, kwargs", [("hw", {"samples_per_season": 12}),
                                               ("hw", {"algorithm_type": "multiplicative"}), ("arima", {}),
                                               ("bats", {}), ("autoforecaster", {})])
def test_one_target_forecasts_kept_from_the_fit_are_numpys_back_transform(co2, algorithm, kwargs):
    """One target's forecasts and bounds of the fitted horizon, which the fit keeps taken back from
    the log scale, are numpy's e^f - 2 of what the models answer, a new array at every call; the
    log scale switched off afterwards gives the models' own answers."""
    f = BristelForecaster(algorithm, prediction_horizon=7, **kwargs).fit(co2[:120, None] - 300)
    assert f.log_transformed
    forecasts, bounds = _step_by_step(f, None)
    for _ in range(2):
        got, got_bounds = f.predict(None), f.predict_proba(None)
        np.testing.assert_array_equal(got, forecasts, strict=True)
        np.testing.assert_array_equal(got_bounds, bounds, strict=True)
        got[...], got_bounds[...] = 0.0, 0.0  # a caller's change of a result reaches no later result
    f.log_transformed = False
    forecasts, bounds = _step_by_step(f, None)
    np.testing.assert_array_equal(f.predict(None), forecasts, strict=True)
    np.testing.assert_array_equal(f.predict_proba(None), bounds, strict=True)


def test_forecasters_on_threads_give_what_they_give_one_after_another(co2):
    """Fit, forecast and bounds of many forecasters on Python threads (the engine works without the
    GIL meanwhile) are those of the same calls one after another; the bounds leave the fitted
    models as they were."""
    cases = [(algorithm, co2[k:k + 96, None] * (1 + k / 10)) for k in range(12) for algorithm in ("hw", "arima")]

    def work(case):
        algorithm, X = case
        f = BristelForecaster(algorithm, prediction_horizon=6, samples_per_season=12).fit(X)
        fitted = [m.__getstate__() for m in f.model]
        out = f.predict(None).tolist(), f.predict_proba(None).tolist(), f.predict_proba(X[-3:] + 0.5).tolist()
        assert [m.__getstate__() for m in f.model] == fitted
        return out

    alone = [work(case) for case in cases]
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(work, cases))
    assert threaded == alone
    assert all(np.isfinite(np.array(bounds)).all() for _, bounds, _ in alone)


@pytest.mark.parametrize("mode, horizon", [("forecast", 3), ("sliding_window", 1), ("sliding_window", 3)])
def test_a_prediction_started_inside_another_leaves_its_copies_alone(co2, monkeypatch, mode, horizon):
    """A prediction of one fitted forecaster that runs while another of its predictions is under
    way (another thread's, here started from inside the first one's model update, so that the two
    interleave the same way every time) replaces `model_update_predict`; the first prediction goes
    on with the copies it made, and both give what they give alone."""
    f = BristelForecaster("hw", prediction_horizon=3, samples_per_season=12).fit(co2[:120, None])
    outer_rows, inner_rows = co2[120:130, None], co2[120:126, None] + 5.0

    def run(rows):
        return f.predict(rows, prediction_type=mode, prediction_horizon=horizon)

    alone = run(outer_rows), run(inner_rows)
    update = type(f.model[0]).update_model
    inner = []

    def update_then_predict(model, *args):
        update(model, *args)
        if not inner:
            inner.append(None)  # the inner prediction's own updates go straight through
            inner[0] = run(inner_rows)

    monkeypatch.setattr(type(f.model[0]), "update_model", update_then_predict)
    outer = run(outer_rows)
    np.testing.assert_array_equal(outer, alone[0])
    np.testing.assert_array_equal(inner[0], alone[1])

# ------------------------------------------------------------ search space, score, forecast bounds


def test_param_dist_names_algorithms_that_fit_any_table(co2):
    dist = BristelForecaster.get_param_dist()
    assert dist == {"algorithm": ["hw", "arima", "arma", "bats", "autoforecaster"],
                    "algorithm_type": ["additive", "multiplicative"]}
    assert dist is not BristelForecaster.get_param_dist(size=10)
    for algorithm in dist["algorithm"]:
        for algorithm_type in dist["algorithm_type"] if algorithm == "hw" else ["additive"]:
            f = BristelForecaster(algorithm, algorithm_type=algorithm_type, prediction_horizon=2).fit(co2[:, None])
            assert f.is_fitted_ and np.isfinite(f.predict(None)).all(), (algorithm, algorithm_type)


def test_score_is_the_r2_of_the_forecast_after_x(co2):
    f = BristelForecaster("hw", prediction_horizon=12, samples_per_season=12, initial_training_seasons=18)
    f.fit(co2[:216, None])
    truth = co2[228:240]
    forecast = f.predict(co2[216:228, None])
    assert f.score(co2[216:228, None], truth) == pytest.approx(r2_score(truth, forecast.ravel()))
    weights = np.arange(1.0, 13.0)
    assert f.score(co2[216:228, None], truth[:, None], weights) == pytest.approx(
        r2_score(truth, forecast.ravel(), sample_weight=weights))
    assert f.score(co2[216:228, None], truth) > 0.5


@pytest.mark.parametrize("call", ["score", "predict_proba"])
def test_score_and_bounds_need_a_fitted_forecaster(call):
    f = BristelForecaster()
    with pytest.raises(NotFittedError):
        getattr(f, call)(np.ones((3, 1)), *([np.ones(1)] if call == "score" else []))


@pytest.mark.parametrize("algorithm", ["hw", "arima", "bats"])
def test_bounds_surround_the_forecast_and_widen(co2, algorithm):
    X = np.column_stack([co2, co2[::-1]])
    f = BristelForecaster(algorithm, prediction_horizon=6, log_transformed=False).fit(X[:200])
    for new in (None, X[200:212]):
        bounds = f.predict_proba(new)
        forecast = f.predict(new)
        assert bounds.shape == (6, 2, 2)
        # The engine's intervals are symmetric about the forecast on the model's scale.
        np.testing.assert_allclose(bounds.mean(axis=2), forecast, rtol=1e-9)
        width = bounds[..., 1] - bounds[..., 0]
        assert (width > 0).all() and (np.diff(width, axis=0) >= -1e-9).all()


def test_bounds_come_back_from_the_log_scale(co2):
    f = BristelForecaster("hw", prediction_horizon=4, samples_per_season=12, initial_training_seasons=2)
    f.fit(co2[:200, None])
    bounds = f.predict_proba(co2[200:204, None])
    forecast = f.predict(co2[200:204, None])
    assert (bounds[..., 0] < forecast).all() and (forecast < bounds[..., 1]).all()
    # ln(2 + v) is symmetric about the forecast: the bounds' log midpoint is the forecast's log.
    np.testing.assert_allclose(np.log(bounds + 2).mean(axis=2), np.log(forecast + 2), rtol=1e-9)
    assert len(f.model_update_predict) == 1 and f.predict(None).shape == (4, 1)


def test_bounds_after_no_new_row_are_those_of_the_fitted_models(co2):
    """Mended: an X without rows was refused, though the bounds (like the forecast) read the
    fitted models as they are when no row is given."""
    f = BristelForecaster("hw", prediction_horizon=3, samples_per_season=12, initial_training_seasons=2)
    f.fit(co2[:120, None])
    np.testing.assert_array_equal(f.predict_proba(np.empty((0, 1))), f.predict_proba(None))


def test_exogenous_models_give_no_bounds(macro_growth):
    f = BristelForecaster("arimax", feature_column_indices=[0, 1, 2], target_column_indices=[0],
                          prediction_horizon=3, log_transformed=False).fit(macro_growth[:160])
    assert np.isnan(f.predict_proba(None)).all() and f.predict_proba(None).shape == (3, 1, 2)


@pytest.mark.parametrize("algorithm_type, same_as", [("palr", "arimax_palr"), ("RSAR", "arimax_rsar"),
                                                     ("rar", "arimax_rar"), ("dmlr", "arimax_dmlr"),
                                                     ("additive", "arimax")])
def test_arimax_with_a_variant_type_builds_that_variant(macro_growth, algorithm_type, same_as):
    """Mended: "arimax" with a variant type built plain ARIMAX."""
    def forecast(algorithm, kind):
        f = BristelForecaster(algorithm, algorithm_type=kind, feature_column_indices=[0, 1, 2],
                              target_column_indices=[0], prediction_horizon=3, log_transformed=False)
        return f.fit(macro_growth[:160]).predict(None, supporting_features=macro_growth[160:163, 1:])

    np.testing.assert_array_equal(forecast("arimax", algorithm_type), forecast(same_as, "additive"))
    if same_as != "arimax":
        assert not np.array_equal(forecast("arimax", algorithm_type), forecast("arimax", "additive"))


# ---------------------------------------------------------------- horizons, training sizes and stored state

_HUGE_HORIZON = textwrap.dedent("""
    import os, resource, sys
    import numpy as np
    from varnex_ts_libs.bristel.gorvantel import BristelForecaster, EXOGENOUS_MODELS

    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
    algorithm, algorithm_type = sys.argv[1:]
    t = np.arange(72.0)
    X = np.column_stack([10 + 2 * np.sin(2 * np.pi * t / 12) + 0.05 * t, np.cos(t / 5), np.sin(t / 7)])
    exogenous = algorithm.lower() in EXOGENOUS_MODELS
    f = BristelForecaster(algorithm, algorithm_type=algorithm_type, prediction_horizon=2 ** 62,
                          target_column_indices=[0], feature_column_indices=[0, 1, 2] if exogenous else -1,
                          log_transformed=False).fit(X)
    for call in (lambda: f.predict(), lambda: f.predict(X[-3:]), lambda: f.predict_proba(),
                 lambda: f.predict(X[-4:], prediction_type="sliding_window"),
                 lambda: f.predict(prediction_horizon=2 ** 62)):
        try:
            call()
            print("answered")
        except ValueError as error:
            print("refused" if str(error).startswith("prediction_horizon=4611686018427387904 asks for") else error)
""")


@pytest.mark.parametrize("algorithm, algorithm_type", [
    ("hw", "additive"), ("hw", "multiplicative"), ("arima", "additive"), ("arma", "additive"),
    ("bats", "additive"), ("autoforecaster", "additive"), ("arimax", "additive"), ("arimax_palr", "additive"),
    ("arimax_rsar", "additive"), ("arimax_rar", "additive"), ("arimax_dmlr", "additive")])
def test_horizons_beyond_memory_are_refused_before_any_work(algorithm, algorithm_type):
    """Mended: ARIMA forecast such a horizon step by step without end, Holt-Winters for seconds before the
    engine refused the step count."""
    run = subprocess.run([sys.executable, "-c", _HUGE_HORIZON, algorithm, algorithm_type], capture_output=True,
                         text=True, timeout=180)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["refused"] * 5


def _horizon_forecaster(kind, co2, macro_growth):
    """A fitted Holt-Winters (log scale) or ARIMAX (exogenous) forecaster of horizon 3, the rows
    that follow its history, and the future exogenous values of 3 steps (None without)."""
    if kind == "hw":
        f = BristelForecaster("hw", samples_per_season=12, initial_training_seasons=2, prediction_horizon=3)
        return f.fit(co2[:60, None]), co2[60:64, None], None
    f = BristelForecaster("arimax", feature_column_indices=[0, 1, 2], target_column_indices=[0],
                          prediction_horizon=3, log_transformed=False)
    return f.fit(macro_growth[:160]), macro_growth[160:164], macro_growth[160:163, 1:]


# Every road that takes a horizon in the call: (name, call of the forecaster f, its next rows X and
# its future exogenous values F with the horizon h).
_CALL_ROADS = [
    ("forecast", lambda f, X, F, h: f.predict(prediction_horizon=h)),
    ("forecast after rows", lambda f, X, F, h: f.predict(X, prediction_horizon=h)),
    ("future values", lambda f, X, F, h: f.predict(None, prediction_horizon=h, supporting_features=F)),
    ("history single", lambda f, X, F, h: f.predict_on_history_single(None, prediction_horizon=h)),
    ("sliding window", lambda f, X, F, h: f.predict(X, prediction_horizon=h, prediction_type="sliding_window")),
    ("per-row walk", lambda f, X, F, h: f.predict_sliding_window(X, prediction_horizon=h)),
]
# Every road that takes the forecaster's own horizon, with its result for a horizon of no step.
_OWN_ROADS = [
    ("forecast", lambda f, X, F: f.predict(), (0,)),
    ("forecast after rows", lambda f, X, F: f.predict(X), (0,)),
    ("future values", lambda f, X, F: f.predict(None, supporting_features=F), (0,)),
    ("sliding window", lambda f, X, F: f.predict(X, prediction_type="sliding_window"), (0,)),
    ("bounds", lambda f, X, F: f.predict_proba(None), (0, 1, 2)),
    ("bounds after rows", lambda f, X, F: f.predict_proba(X), (0, 1, 2)),
]


@pytest.mark.parametrize("kind", ["hw", "arimax"])
@pytest.mark.parametrize("horizon", [0, -2, -5, -1])
def test_horizons_of_zero_and_below_forecast_no_step(co2, macro_growth, kind, horizon):
    """Mended: a negative horizon other than -1 was refused with ValueError instead of giving no
    step. In a call -1 stands for the forecaster's horizon; as the forecaster's own horizon every
    value of 0 or below (-1 included) gives no step, and the bounds then have no row."""
    f, X, F = _horizon_forecaster(kind, co2, macro_growth)
    for name, call in _CALL_ROADS:
        out = call(f, X, F, horizon)
        if horizon != -1:
            assert out.shape == (0,), name
        elif name in ("sliding window", "per-row walk"):  # one block of 3 steps per row
            assert out.shape == (12, 1), name
            np.testing.assert_array_equal(out, f.predict_sliding_window(X, prediction_horizon=3), err_msg=name)
        else:
            assert out.shape == (3, 1), name
            np.testing.assert_array_equal(out, call(f, X, F, 3), err_msg=name)
    f.prediction_horizon = horizon
    for name, call, empty in _OWN_ROADS:
        assert call(f, X, F).shape == empty, name
    f.prediction_horizon = 3  # the models are as fitted: nothing was advanced or lost
    assert f.predict().shape == (3, 1) and f.predict_proba().shape == (3, 1, 2)


@pytest.mark.parametrize("kind", ["hw", "arimax"])
@pytest.mark.parametrize("horizon", [1, 2, 3])
def test_unsigned_numpy_horizons_forecast_as_their_python_ints(co2, macro_growth, kind, horizon):
    """Mended: the rows of a multi-step walk were counted as rows less an unsigned horizon, a float
    that no range takes (TypeError), and an exogenous forecaster took its newest exogenous rows as
    the rows from minus the horizon on, which wrapped around to none (IndexError or no rows)."""
    f, X, F = _horizon_forecaster(kind, co2, macro_growth)
    for unsigned in (np.uint64(horizon), np.uint8(horizon)):
        for name, call in _CALL_ROADS:
            np.testing.assert_array_equal(call(f, X, F, unsigned), call(f, X, F, horizon), err_msg=name)
        np.testing.assert_array_equal(f.predict_multi_step_sliding_window(X, prediction_horizon=unsigned),
                                      f.predict_multi_step_sliding_window(X, prediction_horizon=horizon))
    expected = [call(f, X, F) for _, call, _ in _OWN_ROADS]
    f.prediction_horizon = np.uint64(3)
    for (name, call, _), own in zip(_OWN_ROADS, expected):
        np.testing.assert_array_equal(call(f, X, F), own, err_msg=name)


@pytest.mark.parametrize("count", [-1, 0])
def test_holt_winters_count_of_zero_or_less_is_automatic(co2, count):
    """Mended: such a count trained nothing and the fit reported success; prediction then said "not
    fitted"."""
    f = BristelForecaster("hw", min_training_data=count, prediction_horizon=12).fit(co2[:96, None])
    assert f.is_fitted_
    expected = BristelForecaster("hw", prediction_horizon=12).fit(co2[:96, None]).predict()
    np.testing.assert_array_equal(f.predict(), expected)
    assert BristelUtils.adjusted_smape(co2[96:108], expected) < 1.5


def test_a_refit_with_more_targets_refits_every_target(co2):
    """Mended: the refresh fed the old targets only and forecast them alone."""
    settings = dict(algorithm="hw", samples_per_season=12, initial_training_seasons=2, prediction_horizon=4)
    f = BristelForecaster(**settings).fit(co2[:60, None])
    X = np.c_[co2[60:120], co2[60:120] / 10]
    f.fit(X)
    assert len(f.model) == f.n_targets_ == 2 and f._timestamps == list(range(60))
    np.testing.assert_array_equal(f.predict(), BristelForecaster(**settings).fit(X).predict())
    refreshed = f.fit(X[:10]).model  # as many targets as models: a refresh
    assert refreshed[0].last_time_updated == 69


def test_a_stored_state_whose_models_miss_targets_is_refused(co2):
    f = BristelForecaster("hw", samples_per_season=12, initial_training_seasons=2).fit(np.c_[co2[:60], co2[:60]])
    state = f.__getstate__()
    for dumps in (state["model_dumps"][:1], state["model_dumps"] * 2):
        g = BristelForecaster.__new__(BristelForecaster)
        with pytest.raises(ValueError, match="holds {} engine models for 2 target columns".format(len(dumps))):
            g.__setstate__(dict(state, model_dumps=dumps))
    del state["is_fitted_"]  # a forecaster that is not fitted forecasts nothing: its models are not checked
    g = BristelForecaster.__new__(BristelForecaster)
    g.__setstate__(dict(state, model_dumps=state["model_dumps"][:1]))
    assert len(g.model) == 1
