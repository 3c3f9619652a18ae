"""Multivariate attention model: the windows it asks the engine for, their regrouping per series, the
networks it builds and the three attention reports on a keyed library series."""

import importlib.machinery

import numpy as np
import pytest
import tensorflow as tf

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.ml.dl import pokmirad
from varnex_ts_libs.deps.tivra.ml.dl.config import Config
from varnex_ts_libs.deps.tivra.ml.dl.pokmirad import MTSAttention


def _config(attention_units=2, layers=({"type": "LSTM", "units": 3},)):
    c = Config()
    document = {"layers": list(layers), "prediction_type": "attention"}
    if attention_units is not None:
        document["attention_units"] = attention_units
    c.from_json_dict(document)
    return c


class _Keys:
    def __init__(self, keys):
        self.keys = keys


def _stubbed(monkeypatch, triples, keys=("a", "b"), T=3, **kwargs):
    calls = []

    class Prepared:
        @staticmethod
        def prepare_predictions(**kw):
            calls.append(kw)
            return triples

    monkeypatch.setattr(pokmirad, "FeatureVectors", Prepared)
    return MTSAttention(_Keys(list(keys)), T, kwargs.pop("S", 1), **kwargs), calls


def test_module_is_compiled():
    assert pokmirad.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


@pytest.mark.parametrize("T,S,expected", [
    (10, 1, (9, 1, (10, 10), (0, 9))),
    (12, 5, (55, 5, (56, 60), (0, 55))),
    (1, 5, (0, 5, (1, 5), (0, 0))),
    (4, 0.5, (1.5, 0.5, (2.5, 2.0), (0, 1.5))),
])
def test_window_request(monkeypatch, T, S, expected):
    model, calls = _stubbed(monkeypatch, [], T=T, S=S)
    (kw,) = calls
    assert kw["data_time_series"] is model.mts and set(kw) == {"data_time_series", "left_delta", "right_delta",
                                                                "label_range", "feature_range"}
    assert (kw["left_delta"], kw["right_delta"], tuple(kw["label_range"]), tuple(kw["feature_range"])) == expected


def test_regrouping_keeps_first_appearance_order_and_skips_incomplete_windows(monkeypatch):
    triples = [("b", [1.0], [1, 2, 3]), ("a", [2.0], [4, 5, 6]), ("b", [3.0, 0.0], [7, 8, 9]),
               ("a", [4.0], [1, 1]), ("b", [5.0], [2, 2, 2]), ("a", [6.0], [3, 3, 3])]
    model, _ = _stubbed(monkeypatch, triples)
    features, labels = model.__flatten_mts__()
    assert features.dtype == labels.dtype == np.float32
    np.testing.assert_array_equal(features, [[[1, 2, 3], [2, 2, 2]], [[4, 5, 6], [3, 3, 3]]])
    np.testing.assert_array_equal(labels, [[[1], [5]], [[2], [6]]])
    model.prepared_features = triples[:2] + triples[4:5]
    with pytest.raises(ValueError):
        model.__flatten_mts__()


def test_default_configuration_and_network(monkeypatch):
    model, _ = _stubbed(monkeypatch, [])
    other, _ = _stubbed(monkeypatch, [])
    assert model.config is not other.config and model.config.configs == other.config.configs
    assert [(layer.type, layer.units) for layer in model.config.layers] == [("LSTM", 128), ("LSTM", 240),
                                                                            ("LSTM", 128)]
    inp = tf.keras.Input(shape=(10, 1))
    net = tf.keras.Model(inp, MTSAttention.__build_model_layers__(model.config, inp, 1, 1))
    assert [type(layer).__name__ for layer in net.layers] == ["InputLayer", "LSTM", "LSTM", "LSTM", "LSTMAttention",
                                                              "Dropout", "Dense", "Reshape"]
    assert net.layers[4].units == 20 and net.output_shape == (None, 1, 1)
    assert [tuple(t.shape) for t in net.layers[4].output] == [(None, 128), (None, 10, 1)]
    assert model.get_attention_map(net, np.zeros((2, 10, 1), np.float32)).shape == (2, 10, 1)


@pytest.mark.parametrize("layers,names", [
    ([], ["InputLayer", "BiLSTMAttention", "Dropout", "Dense", "Reshape"]),
    ([{"type": "BidirectionalLSTM", "units": 64}], ["InputLayer", "Bidirectional", "BiLSTMAttention", "Dropout",
                                                    "Dense", "Reshape"]),
])
def test_networks_without_attention_units(layers, names):
    inp = tf.keras.Input(shape=(4, 2))
    net = tf.keras.Model(inp, MTSAttention.__build_model_layers__(_config(None, layers), inp, 1, 3))
    assert [type(layer).__name__ for layer in net.layers] == names
    assert net.output_shape == (None, 1, 3) and net.layers[-2].units == 3
    assert net.layers[-4].output[0].shape[-1] == (128 if layers else 2)
    with pytest.raises(TypeError):
        MTSAttention.__build_model_layers__(_config(None, [{"type": "lstm", "units": 2}]), inp, 1, 3)


def test_derived_training_settings(monkeypatch):
    rng = np.random.default_rng(0)
    triples = ([("a", [rng.normal()], rng.normal(size=3)) for _ in range(120)]
               + [("b", [rng.normal()], rng.normal(size=3)) for _ in range(30)])
    model, _ = _stubbed(monkeypatch, triples, config=_config())
    seen = []
    monkeypatch.setattr(tf.keras.Model, "fit", lambda self, x, y, **kw: seen.append((x.shape, y.shape, kw)))
    maps = model.get_univariate_attention()
    assert [m.shape for m in maps] == [(120, 3, 1), (30, 3, 1)]
    assert [kw for _, _, kw in seen] == [{"batch_size": 12, "epochs": 5, "shuffle": True}] * 2
    assert [(x, y) for x, y, _ in seen] == [((120, 3, 1), (120, 1, 1)), ((30, 3, 1), (30, 1, 1))]
    model.prepared_features = triples[:25] + [("b", t[1], t[2]) for t in triples[:25]]
    seen.clear()
    model.get_mts_temporal_attention(epochs=2)
    assert seen == [((25, 3, 2), (25, 1, 2), {"batch_size": 2, "epochs": 2, "shuffle": True})]


@pytest.fixture(scope="module")
def mts():
    t = np.arange(24)
    series = {"a": np.sin(t / 3.0), 7: np.cos(t / 5.0) + t / 10.0}
    return tivra.lendrova({k: tivra.observations(t, v).to_time_series() for k, v in series.items()}), series


def test_reports_on_a_keyed_library_series(mts):
    multi, series = mts
    model = MTSAttention(multi, 4, 1, _config())
    assert [k for k, _, _ in model.prepared_features][::24] == ["a", 7]
    uni = model.get_univariate_attention(batch_size=8, epochs=1)
    temporal = model.get_mts_temporal_attention(batch_size=8, epochs=1)
    spatial = model.get_mts_spatial_attention(batch_size=8, epochs=1)
    assert [m.shape for m in uni] == [(20, 4, 1), (20, 4, 1)]
    assert temporal.shape == (20, 4, 1) and spatial.shape == (20, 2, 1)
    for weights in uni + [temporal, spatial]:
        assert np.all(weights >= 0)
        np.testing.assert_allclose(weights.sum(axis=1), 1.0, rtol=1e-5)
    features, labels = model.__flatten_mts__()
    windows = np.lib.stride_tricks.sliding_window_view(series[7], 5)
    np.testing.assert_allclose(features[1], windows[:, :4], rtol=1e-6)
    np.testing.assert_allclose(labels[1, :, 0], windows[:, 4], rtol=1e-6)


def test_single_series_with_the_weighted_average_attention(mts):
    multi, _ = mts
    single = tivra.lendrova({"a": multi.materialize()["a"].to_time_series()})
    model = MTSAttention(single, 4, 1, _config(None))
    assert model.get_mts_temporal_attention(batch_size=8, epochs=1).shape == (20, 4)
