"""LSTM forecasting network: layer stack, the four heads, training, saving and the refusal of stored
networks that carry code and of paths with a NUL character."""

import importlib.machinery
import os

import numpy as np
import pytest
import tensorflow as tf

from varnex_ts_libs.deps.tivra.ml.dl import nokrevan
from varnex_ts_libs.deps.tivra.ml.dl.config import Config
from varnex_ts_libs.deps.tivra.ml.dl.nokrevan import LSTMForecasting

X = np.random.default_rng(2).normal(size=(8, 3, 2)).astype(np.float32)


def _config(prediction_type, layers=({"type": "LSTM", "units": 4},), **settings):
    c = Config()
    c.from_json_dict({"layers": list(layers), "prediction_type": prediction_type, **settings})
    return c


def test_module_is_compiled():
    assert nokrevan.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def _labels(kind, out_shape):
    rng = np.random.default_rng(0)
    if kind == "ad":
        return rng.integers(0, 2, size=(len(X), 2)).astype(np.float32)
    if kind in ("classification", "distribution"):
        eye = np.eye(out_shape[-1], dtype=np.float32)
        return eye[rng.integers(0, out_shape[-1], size=(len(X),) + out_shape[:-1])]
    return rng.normal(size=(len(X),) + out_shape).astype(np.float32)


@pytest.mark.parametrize("kind,settings,out_shape,sums_to_one,metric", [
    ("value", {"num_features": 1, "prediction_length": 3}, (3, 1), False, False),
    ("distribution", {"num_features": 2, "prediction_length": 3}, (3, 2, 10), True, False),
    ("ad", {}, (2,), False, True),
    ("classification", {"num_classes": 4}, (4,), True, True),
])
def test_heads(kind, settings, out_shape, sums_to_one, metric):
    forecaster = LSTMForecasting(_config(kind, **settings))
    y = _labels(kind, out_shape)
    assert forecaster.train(X, y, 4, 1) is None
    out = forecaster.predict(X)
    assert out.shape == (len(X),) + out_shape
    if sums_to_one:
        np.testing.assert_allclose(out.sum(axis=-1), 1.0, rtol=1e-5)
    if kind == "ad":
        assert np.all((out > 0) & (out < 1)) and not np.allclose(out.sum(axis=1), 1.0)
    score = forecaster.eval(X, y, 4)
    assert (isinstance(score, list) and len(score) == 2) if metric else np.isscalar(score)
    assert forecaster.get_model() is forecaster.model


def test_layer_stack_and_dropouts():
    stack = [{"type": "LSTM", "units": 6, "dropout": 0.2}, {"type": "LSTM", "units": 5},
             {"type": "BidirectionalLSTM", "units": 3}]
    model = LSTMForecasting(_config("value", stack)).model
    model.build((None, 3, 2))
    first, second, last = model.layers[:3]
    assert first.return_sequences and second.return_sequences and not last.layer.return_sequences
    assert isinstance(last, tf.keras.layers.Bidirectional) and last.output_shape == (None, 6)
    assert (first.dropout, first.recurrent_dropout, second.dropout) == (0.2, 0.0, 0.0)
    assert model.layers[3].units == 1 and model.output_shape == (None, 1, 1)


@pytest.mark.parametrize("kind,layers,error", [
    ("Value", [{"type": "LSTM", "units": 2}], ValueError),
    ("AD", [{"type": "LSTM", "units": 2}], ValueError),
    ("value", [{"type": "lstm", "units": 2}], TypeError),
    ("value", [], IndexError),
])
def test_construction_refuses(kind, layers, error):
    with pytest.raises(error):
        LSTMForecasting(_config(kind, layers))


def test_train_goes_on_from_the_weights_and_shuffle_is_by_keyword():
    forecaster = LSTMForecasting(_config("value"))
    y = X[:, -1:, :1]
    forecaster.train(X, y, 8, 1)
    before = [w.copy() for w in forecaster.model.get_weights()]
    calls = []
    fit = forecaster.model.fit
    forecaster.model.fit = lambda *a, **k: calls.append(k) or fit(*a, **k)
    forecaster.train(X, y, 8, 1, shuffle=False)
    assert calls == [{"shuffle": False}]
    after = forecaster.model.get_weights()
    assert any(not np.allclose(a, b) for a, b in zip(before, after))


@pytest.fixture(scope="module")
def trained():
    tf.keras.utils.set_random_seed(0)
    forecaster = LSTMForecasting(_config("value"))
    forecaster.train(X, X[:, -1:, :1], 4, 1)
    return forecaster


@pytest.mark.parametrize("name", ["net.keras", "net.h5", "net_savedmodel"])
def test_save_and_load(trained, tmp_path, name):
    path = str(tmp_path / name)
    assert trained.save(path) is None
    loaded = LSTMForecasting.load(path)
    assert isinstance(loaded, tf.keras.Model)
    np.testing.assert_allclose(loaded.predict(X), trained.predict(X), rtol=1e-6)


def test_paths_with_a_nul_character_are_refused(trained, tmp_path):
    # Keras hands the path to native code, which would read and write the path up to the NUL.
    path = str(tmp_path / "net.keras")
    with pytest.raises(ValueError, match="NUL"):
        trained.save(path + "\0.other")
    assert os.listdir(tmp_path) == []
    trained.save(path)
    with pytest.raises(ValueError, match="NUL"):
        LSTMForecasting.load(path + "\0.other")


def _with_code(nested):
    inner = tf.keras.layers.Lambda(lambda v: v * 2)
    layer = tf.keras.layers.TimeDistributed(inner) if nested else inner
    model = tf.keras.Sequential([tf.keras.Input((3, 2)), layer, tf.keras.layers.Dense(1)])
    model.compile(optimizer="adam", loss="mse")
    return model


@pytest.mark.parametrize("nested", [False, True])
@pytest.mark.parametrize("name", ["net.keras", "net.h5", "net_savedmodel"])
def test_load_refuses_stored_code(tmp_path, name, nested):
    path = str(tmp_path / name)
    _with_code(nested).save(path)
    with pytest.raises(ValueError, match="Lambda"):
        LSTMForecasting.load(path)


def test_load_refuses_code_in_a_savedmodel_of_the_older_layout(tmp_path):
    """Folders written before Keras kept its metadata apart hold it in the object graph."""
    from keras.protobuf import saved_metadata_pb2
    from tensorflow.core.protobuf import saved_model_pb2

    path = tmp_path / "net"
    _with_code(False).save(str(path))
    metadata = saved_metadata_pb2.SavedMetadata.FromString((path / "keras_metadata.pb").read_bytes())
    saved = saved_model_pb2.SavedModel.FromString((path / "saved_model.pb").read_bytes())
    nodes = saved.meta_graphs[0].object_graph_def.nodes
    for node in metadata.nodes:
        nodes[node.node_id].user_object.metadata = node.metadata
    (path / "saved_model.pb").write_bytes(saved.SerializeToString())
    os.remove(path / "keras_metadata.pb")
    assert isinstance(tf.keras.models.load_model(str(path)).layers[0], tf.keras.layers.Lambda)  # Keras reads it
    with pytest.raises(ValueError, match="Lambda"):
        LSTMForecasting.load(str(path))
