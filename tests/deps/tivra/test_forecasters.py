"""The forecasting factories: which engine classes they build, with which arguments, in which order."""

import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra import forecasters
from varnex_ts_libs.deps.tivra.data_structures.forecasting.ForecastingModel import ForecastingModel
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Nidrovek import Nidrovek
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Pavrunel import Pavrunel
from varnex_ts_libs.deps.tivra.exceptions import TSErrorWithMessage
from varnex_ts_libs.deps.tivra.functions import pemrodix

ALG = "forecasting.algorithms."
HW_STATICS = {ALG + "HW.HWSAlgorithm": type("HWS", (), {
    "DEFAULT_IS_DAMPED": "d-damp", "DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT": "d-var",
    "DEFAULT_TRAINING_ERROR_METRIC": 42, "DEFAULT_LIMIT_PARAMETER_GRID_SEARCH": "d-limit"})}


# The settings of the one-call Holt-Winters build, in the order of its arguments.
_HW_BUILD = "forecasting.algorithms.HW.HWSAlgorithmBuilder.buildFrom"
_HW_FIELDS = ("history", "full", "held", "selector", "season", "multiplicative", "seasons", "samples", "forced",
              "damped", "threshold", "metric", "limit")


def _hw_settings(fake):
    """The settings of the one Holt-Winters build that `fake` recorded, by name."""
    (args,) = [args for name, args in fake.log if name == _HW_BUILD]
    return dict(zip(_HW_FIELDS, args, strict=True))


class _ModelHolder:
    def __init__(self, tsc, algorithm, j_fm=None):
        self.tsc, self.algorithm, self.j_fm = tsc, algorithm, j_fm


@pytest.fixture
def fake(monkeypatch, fake_tsc):
    ctx = fake_tsc(HW_STATICS)
    calls = []

    def get_context():
        calls.append(1)
        return ctx

    monkeypatch.setattr(forecasters, "_get_context", get_context)
    monkeypatch.setattr(forecasters, "ForecastingModel", _ModelHolder)
    ctx.context_calls = calls
    return ctx


def test_module_surface():
    assert tivra.forecasters is forecasters
    assert forecasters.interpolators is pemrodix
    assert forecasters.ForecastingModel is ForecastingModel


@pytest.mark.parametrize("call, path, args", [
    (lambda: forecasters.arima(), ALG + "arima.RegularARIMAAlgorithm", (1, True, False, -1, 0, -1, -1, 0, -1)),
    (lambda: forecasters.arima(p_max=-1, q_max=-1), ALG + "arima.RegularARIMAAlgorithm", (1, True, False, -1, 0, -1, -1, 0, -1)),
    (lambda: forecasters.arma(), ALG + "arima.RegularARMAAlgorithm", (-1, 0, 5, 0, 5)),
    (lambda: forecasters.arma(min_training_data=10, q_max=3), ALG + "arima.RegularARMAAlgorithm", (10, 0, 5, 0, 3)),
    (lambda: forecasters.bats(100), ALG + "BATS.BATSAlgorithm", (100, False)),
    (lambda: forecasters.auto(8), ALG + "selecting.RegularDynamicSelectionAlgorithm", (1, 8)),
    (lambda: forecasters.auto(min_training_data=20, error_history_length=3),
     ALG + "selecting.RegularDynamicSelectionAlgorithm", (3, 20)),
])
def test_model_factories_forward_arguments(fake, call, path, args):
    model = call()
    assert fake.log == [(path, args)]
    assert model.tsc is fake and model.algorithm.path == path and len(fake.context_calls) == 1


@pytest.mark.parametrize("name, cls", [("arimax", "ARIMAXAlgorithm"), ("arimax_palr", "ARIMAXPALRAlgorithm"),
                                       ("arimax_rar", "ARIMAXRARAlgorithm"), ("arimax_rsar", "ARIMAXRSARAlgorithm"),
                                       ("arimax_dmlr", "DMLRAlgorithm")])
@pytest.mark.parametrize("kwargs, args", [({}, (True, True)), ({"disable_difference": True, "diff_eta": False}, (True,)),
                                          ({"difference_all_data": False, "disable_difference": False, "diff_eta": False},
                                           (False, False)), ({"disable_difference": 1}, (1,))])
def test_arimax_factories(fake, name, cls, kwargs, args):
    handle = getattr(forecasters, name)(**kwargs)
    assert isinstance(handle, Pavrunel) and handle._tsc is fake
    assert fake.log == [(ALG + "arimax." + cls, args)]


def test_var_load_and_detectors(fake):
    forecasters.var()
    forecasters.var(None)
    forecasters.var(0)
    assert [c[1] for c in fake.calls("transforms.forecastors.Forecasters.var")] == [(), (), (0,)]
    model = forecasters.load("some/path")
    assert model.algorithm is None and model.j_fm.args == ("some/path",)
    holder = type("M", (), {"_j_fm": "engine-model"})()
    forecasters.updatable_anomaly_detector(holder, 0.9)
    knn = forecasters.windowed_knn_anomaly_detector(0.9, 3, 2, 10, 5, 100)
    pel = forecasters.anomaly_detector(0.95)
    forecasters.windowed_residual_anomaly_detector(10, 5, "interp", holder, pel)
    paths = [c for c in fake.log if c[0].startswith("forecasting.anomaly")]
    assert paths[0] == ("forecasting.anomaly.pointwise.BoundedPelquine", ("engine-model", 0.9, True))
    assert paths[1] == ("forecasting.anomaly.windowed.WindowedKNNPelquine", (0.9, 3, 2, 10, 5, 100, None))
    assert paths[2] == ("forecasting.anomaly.pointwise.BoundForecastingDetector", (0.95,))
    assert paths[3][1][:4] == (10, 5, "interp", "engine-model") and paths[3][1][4] is pel._j_anomaly_detector
    assert knn._tsc is fake
    with pytest.raises(TypeError):
        forecasters.auto()
    with pytest.raises(TypeError):
        forecasters.anomaly_detector()


@pytest.mark.parametrize("kwargs, selector, expected", [
    (dict(samples_per_season=12, initial_training_seasons=3), None, ("setSamplesPerSeason", 12, 3, 0, 1, True)),
    (dict(samples_per_season=0, initial_training_seasons=2), (0.0, 0), ("setMaxSamplesPerSeason", 0, 2, 0, 1, True)),
    (dict(samples_per_season=-1, initial_training_seasons=2, compute_seasonality=False), (0.0, 0),
     ("setMaxSamplesPerSeason", -1, 2, 0, 1, True)),
    (dict(samples_per_season=12, initial_training_seasons=2, compute_seasonality=True), (0.0, 0),
     ("setMaxSamplesPerSeason", 12, 2, 0, 1, True)),
    (dict(samples_per_season=12, initial_training_seasons=2, error_history_length=4, use_full_error_history=False),
     None, ("setSamplesPerSeason", 12, 2, 0, 4, False)),
    (dict(is_season_length=True, number_of_samples=24, error_history_length=5), None,
     ("setSamplesPerSeason", 24, 2, 0, 1, True)),
    (dict(is_season_length=False, number_of_samples=500), (0.0, 0), ("setMaxSamplesPerSeason", 0, 0, 500, 1, True)),
])
def test_hws_modes(fake, kwargs, selector, expected):
    forecasters.hws(**kwargs)
    built = _hw_settings(fake)
    season_setter, season, seasons, samples, history, full = expected
    # The season is the greatest season length with a selector, the season length without one.
    assert (built["selector"] is not None) == (season_setter == "setMaxSamplesPerSeason")
    assert built["season"] == season and built["seasons"] == seasons and built["samples"] == samples
    assert built["history"] == history and built["full"] == full
    assert built["held"] == 0 and built["forced"] is True
    assert built["multiplicative"] is False and built["damped"] == "d-damp"
    assert built["threshold"] == "d-var" and built["metric"] == 42 and built["limit"] == "d-limit"
    made = [c for c in fake.log if c[0] == "forecasting.util.RegularFFTNidrovek"]
    assert made == ([] if selector is None else [("forecasting.util.RegularFFTNidrovek", selector)])
    assert len(fake.context_calls) == (3 if selector else 2)


@pytest.mark.parametrize("kwargs", [dict(samples_per_season=12, initial_training_seasons=3),
                                    dict(is_season_length=True, number_of_samples=24)])
def test_hws_of_equal_settings_builds_anew_on_every_call(fake, kwargs):
    """A second call with the same settings obtains the context afresh twice and builds its own
    engine algorithm again, as the first did."""
    first, second = forecasters.hws(**kwargs), forecasters.hws(**kwargs)
    assert len(fake.context_calls) == 4
    assert [name for name, _ in fake.log].count(_HW_BUILD) == 2
    assert first.algorithm is not second.algorithm


@pytest.mark.parametrize("kwargs", [dict(samples_per_season=12), dict(), dict(is_season_length=True)])
def test_hws_needs_a_mode(fake, kwargs):
    with pytest.raises(ValueError, match="must have samples_per_seasons/initial_training_seasons"):
        forecasters.hws(**kwargs)
    assert not any(c[0].startswith("forecasting.algorithms.HW.HWSAlgorithmBuilder") for c in fake.log)


def test_hws_reads_damp_type_and_metric(fake):
    forecasters.hws(samples_per_season=4, initial_training_seasons=2, algorithm_type="Multiplicative", is_damp=True,
                    damp="yes", training_error_metric="SMAPE")
    built = _hw_settings(fake)
    assert built["multiplicative"] is False and built["damped"] == "yes"
    assert str(built["metric"]).endswith("SMAPE")
    with pytest.raises(TypeError):
        forecasters.hws(5)
    with pytest.raises(TSErrorWithMessage, match="training error metric must be one of"):
        forecasters.hws(samples_per_season=4, initial_training_seasons=2, training_error_metric="r2")
    with pytest.raises(TSErrorWithMessage):
        forecasters._build_hws(True, 1, True, 0, None, 4, 2, 0, True, False, 0.01, "MSE", 10)


@pytest.mark.parametrize("args, kwargs, expected", [((), {}, (0.0, 0)), ((0.1, 12), {}, (0.1, 12)),
                                                    ((), {"max_season_length": 0}, (0.0, 0)),
                                                    ((), {"max_season_length": -5}, (0.0, -5))])
def test_season_selector_factory(fake, args, kwargs, expected):
    handle = forecasters.season_selector(*args, **kwargs)
    assert isinstance(handle, Nidrovek) and fake.log == [("forecasting.util.RegularFFTNidrovek", expected)]


def test_factories_build_real_engine_objects():
    models = [forecasters.hws(samples_per_season=4, initial_training_seasons=2), forecasters.arima(),
              forecasters.arma()]
    assert all(isinstance(m, ForecastingModel) and not m.is_initialized() for m in models)
    assert models[0]._j_fm is not forecasters.hws(samples_per_season=4, initial_training_seasons=2)._j_fm
    assert forecasters.season_selector(0.0, 12).get_season_length([1.0] * 5) == -1
