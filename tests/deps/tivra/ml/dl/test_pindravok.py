"""LSTM series estimator on library series: the engine's windows against numpy's, the rollout of
forecasts, and training of tiny networks."""

import importlib.machinery

import numpy as np
import pytest
from sklearn.base import clone

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.functions import interpolators
from varnex_ts_libs.deps.tivra.ml.dl import Pindravok as pindravok_module
from varnex_ts_libs.deps.tivra.ml.dl.config import Config
from varnex_ts_libs.deps.tivra.ml.dl.nokrevan import LSTMForecasting
from varnex_ts_libs.deps.tivra.ml.dl.Pindravok import Pindravok


def _series(ticks, values):
    return tivra.observations(np.asarray(ticks), np.asarray(values)).to_time_series()


def _config(num_features=1):
    c = Config()
    c.from_json_dict({"layers": [{"type": "LSTM", "units": 3}], "prediction_type": "value",
                      "num_features": num_features})
    return c


def _observations(result):
    return [(o.time_tick, list(o.value)) for o in result]


def test_module_is_compiled():
    assert pindravok_module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_parameters_follow_the_estimator_protocol():
    est = Pindravok(2, 5, None, 4, _config())
    params = est.get_params()
    assert params.keys() == {"num_features", "sampling_rate", "interpolator", "seq_len", "config"}
    assert (est.num_feats, est.model) == (2, None) and "Pindravok" in repr(est)
    est.set_params(num_features=3)
    assert est.num_feats == 3
    est.num_feats = 4
    assert clone(est).num_features == 4


class _Training:
    """Stands in for the network: records what the estimator trains on."""

    made = []

    def __init__(self, config):
        self.config = config
        _Training.made.append(self)

    def train(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


def test_fit_trains_on_the_grid_windows(monkeypatch):
    ticks = np.delete(np.arange(30), [7, 13, 14])
    values = np.sin(ticks / 3.0)
    monkeypatch.setattr(pindravok_module, "LSTMForecasting", _Training)
    config = _config()
    est = Pindravok(1, 1, interpolators.linear(), 5, config)
    assert est.fit(_series(ticks, values)) is None
    net = _Training.made[-1]
    assert est.model is net and net.config is config
    grid = np.interp(np.arange(30), ticks, values)
    windows = np.lib.stride_tricks.sliding_window_view(grid, 6).astype(np.float32)
    features, labels = net.args
    assert features.dtype == np.float32 and features.shape == (25, 5, 1) and labels.shape == (25, 1, 1)
    np.testing.assert_allclose(features[..., 0], windows[:, :5], rtol=1e-6)
    np.testing.assert_allclose(labels[:, 0, 0], windows[:, 5], rtol=1e-6)
    assert net.kwargs == {"batch_size": 100, "epochs": 5, "shuffle": True}


class _Rollout:
    """A network that answers 101, 102, ... and records its inputs."""

    def __init__(self, num_features=1):
        self.inputs, self.num_features = [], num_features

    def predict(self, x):
        self.inputs.append(x.copy())
        return np.full((1, 1, self.num_features), 100.0 + len(self.inputs), np.float32)


@pytest.mark.parametrize("n,expected_ticks", [(6, [20, 21, 22, 23, 24, 25]), (1, [20]), (0, [20]), (-2, [20])])
def test_rollout_starts_from_the_newest_grid_points(n, expected_ticks):
    est = Pindravok(1, 1, interpolators.linear(), 4, _config())
    est.model = _Rollout()
    out = _observations(est.predict(_series(np.arange(20), np.arange(20.0)), n))
    assert [t for t, _ in out] == expected_ticks
    assert [v for _, v in out] == [[101.0 + k] for k in range(len(expected_ticks))]
    inputs = [x[0, :, 0].tolist() for x in est.model.inputs]
    expected = [[16, 17, 18, 19], [17, 18, 19, 101], [18, 19, 101, 102], [19, 101, 102, 103],
                [101, 102, 103, 104], [101, 102, 103, 104, 105]]
    assert inputs == expected[:max(n, 1)]


def test_ticks_follow_the_series_not_the_grid():
    ticks = np.append(np.arange(0, 50, 5), 47)
    est = Pindravok(1, 5, interpolators.linear(), 4, _config())
    est.model = _Rollout()
    out = _observations(est.predict(_series(ticks, ticks.astype(float)), 2))
    assert [t for t, _ in out] == [52, 57]
    assert est.model.inputs[0][0, :, 0].tolist() == [30, 35, 40, 45]


def test_predict_needs_a_fitted_network_and_a_long_enough_series():
    est = Pindravok(1, 1, interpolators.linear(), 4, _config())
    with pytest.raises(AttributeError):
        est.predict(_series(np.arange(10), np.arange(10.0)), 2)
    est.model = _Rollout()
    with pytest.raises(IndexError):
        est.predict(_series(np.arange(3), np.arange(3.0)), 2)


def test_fit_and_forecast_with_a_tiny_network():
    t = np.arange(60)
    ts = _series(t, np.sin(t / 4.0))
    est = Pindravok(1, 1, interpolators.linear(), 6, _config())
    est.fit(ts)
    first = est.model
    assert isinstance(first, LSTMForecasting)
    out = _observations(est.predict(ts, 3))
    assert [tick for tick, _ in out] == [60, 61, 62]
    assert all(len(v) == 1 and np.isfinite(v[0]) for _, v in out)
    est.fit(ts)
    assert est.model is not first


def test_vector_observations():
    t = np.arange(40)
    values = np.column_stack([np.sin(t / 4.0), np.cos(t / 4.0), t / 40.0])
    est = Pindravok(3, 2, interpolators.linear(), 4, _config(num_features=3))
    est.fit(_series(t, values))
    out = _observations(est.predict(_series(t, values), 2))
    assert [tick for tick, _ in out] == [41, 43]
    assert all(len(v) == 3 for _, v in out)
