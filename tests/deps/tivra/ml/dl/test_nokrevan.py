"""LSTM forecasting network: layer stack, the four heads, training, saving and the refusal of stored
networks that carry code, of files that are not plainly one format, of paths with a NUL character
and of arguments the network cannot use."""

import importlib.machinery
import io
import json
import os
import pickle
import subprocess
import sys
import zipfile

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


@pytest.mark.parametrize("layer,name", [
    ({"dropout": 1.0}, "dropout"),
    ({"dropout": -0.1}, "dropout"),
    ({"dropout": float("nan")}, "dropout"),
    ({"recurrent_dropout": 1.5}, "recurrent_dropout"),
])
def test_construction_refuses_dropout_rates_outside_the_unit_interval(layer, name):
    stack = [{"type": "LSTM", "units": 2, "dropout": 0.5}, {"type": "LSTM", "units": 2, **layer}]
    with pytest.raises(ValueError, match="^" + name):
        LSTMForecasting(_config("value", stack))


@pytest.mark.parametrize("kind,layers,error", [
    ("Value", [{"type": "LSTM", "units": 2}], ValueError),
    ("AD", [{"type": "LSTM", "units": 2}], ValueError),
    ("value", [{"type": "lstm", "units": 2}], TypeError),
    ("value", [], IndexError),
])
def test_construction_refuses(kind, layers, error):
    with pytest.raises(error):
        LSTMForecasting(_config(kind, layers))


_NAN_X = X.copy()
_NAN_X[3, 1, 0] = np.nan


@pytest.mark.parametrize("x,y,batch_size,epochs,name", [
    (X, X[:, -1:, :1], 0, 1, "batch_size"),
    (X, X[:, -1:, :1], 4, 0, "epochs"),
    (X, X[:, -1:, :], 4, 1, "y"),       # (8, 1, 2) labels for (1, 1) outputs: Keras broadcasts them
    (X, X[:, :, 0], 4, 1, "y"),         # (8, 3)
    (X, X[:5, -1:, :1], 4, 1, "y"),     # fewer labels than samples
    (_NAN_X, X[:, -1:, :1], 4, 1, "x"),
    (X, np.full((8, 1, 1), np.inf, np.float32), 4, 1, "y"),
])
def test_train_and_eval_refuse_what_the_network_cannot_use(x, y, batch_size, epochs, name):
    forecaster = LSTMForecasting(_config("value"))
    with pytest.raises(ValueError, match="^" + name):
        forecaster.train(x, y, batch_size, epochs)
    if name in ("batch_size", "y") and np.isfinite(y).all():
        with pytest.raises(ValueError, match="^" + name):
            forecaster.eval(x, y, batch_size)


@pytest.mark.parametrize("first,error", [
    (lambda f: f.predict(np.round(X).astype(np.int64)), None),
    (lambda f: f.predict(X > 0), None),
    (lambda f: f.train(np.round(X).astype(np.int64), X[:, -1:, :1], 4, 1), None),
    (lambda f: f.predict(X[:, :0, :]), ValueError),
    (lambda f: f.eval(X[:, :0, :], X[:, -1:, :1], 4), ValueError),
    (lambda f: f.train(X[:, :, :0], X[:, -1:, :1], 4, 1), ValueError),
    (lambda f: f.predict(np.full((1, 3, 2), "a")), tf.errors.UnimplementedError),
], ids=["int", "bool", "train-int", "no-steps", "eval-no-steps", "no-features", "text"])
def test_the_first_input_leaves_a_usable_network(first, error):
    # Keras built the network from the first array's own type and shape: integers and booleans failed
    # in the recurrent layer, a first call that failed left the network refusing every later input,
    # and zero input features trained without a word.
    forecaster = LSTMForecasting(_config("value"))
    if error is None:
        first(forecaster)
    else:
        with pytest.raises(error):
            first(forecaster)
    forecaster.train(X, X[:, -1:, :1], 4, 1)
    assert forecaster.predict(X).shape == (8, 1, 1)
    np.testing.assert_allclose(forecaster.predict(np.round(X).astype(np.int64)), forecaster.predict(np.round(X)))


_BUILD_AND_RUN = """
import json, sys
import numpy as np
from varnex_ts_libs.deps.tivra.ml.dl.config import Config
from varnex_ts_libs.deps.tivra.ml.dl.nokrevan import LSTMForecasting
config = Config()
config.from_json_dict(json.loads(sys.argv[1]))
try:
    forecaster = LSTMForecasting(config)
except ValueError as error:
    print("refused:", error)
    sys.exit(0)
x = np.zeros((4, 3, 2), np.float32)
forecaster.train(x, np.zeros_like(forecaster.predict(x)), 2, 1)
print("built and trained")
"""


@pytest.mark.parametrize("kind,settings,name", [
    ("value", {"num_features": 0}, "num_features"),
    ("value", {"prediction_length": 0}, "prediction_length"),
    ("distribution", {"distribution_buckets": 0}, "distribution_buckets"),
    ("classification", {"num_classes": 0}, "num_classes"),
])
def test_a_head_of_size_zero_is_refused_when_built(tmp_path, kind, settings, name):
    """Zero-sized heads can abort the process inside TensorFlow: they run in a child interpreter."""
    document = {"layers": [{"type": "LSTM", "units": 2}], "prediction_type": kind, **settings}
    child = subprocess.run([sys.executable, "-c", _BUILD_AND_RUN, json.dumps(document)], cwd=tmp_path,
                           capture_output=True, text=True, timeout=180)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.startswith("refused: " + name), child.stdout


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


@pytest.mark.parametrize("call", [
    lambda f, x: f.predict(x),
    lambda f, x: f.eval(x, X[:, -1:, :1], 4),
    lambda f, x: f.train(x, X[:, -1:, :1], 4, 1),
], ids=["predict", "eval", "train"])
@pytest.mark.parametrize("features", [1, 3])
def test_another_number_of_input_features_is_refused_and_the_network_still_saves(tmp_path, call, features):
    # Keras failed on such an array only after widening the network's recorded input to any number
    # of features: the network saved afterwards could not be loaded.
    forecaster = LSTMForecasting(_config("value"))
    forecaster.train(X, X[:, -1:, :1], 4, 1)
    other = np.random.default_rng(3).normal(size=(8, 3, features)).astype(np.float32)
    with pytest.raises(ValueError, match="takes 2 input features"):
        call(forecaster, other)
    path = str(tmp_path / "net.keras")
    forecaster.save(path)
    np.testing.assert_allclose(LSTMForecasting.load(path).predict(X), forecaster.predict(X), rtol=1e-6)
    # other numbers of time steps stay open
    assert forecaster.predict(np.concatenate([X, X], axis=1)).shape == (8, 1, 1)


@pytest.mark.parametrize("name", ["net.keras", "net.h5", "net_savedmodel"])
def test_save_and_load(trained, tmp_path, name):
    path = str(tmp_path / name)
    assert trained.save(path) is None
    loaded = LSTMForecasting.load(path)
    assert isinstance(loaded, tf.keras.Model)
    np.testing.assert_allclose(loaded.predict(X), trained.predict(X), rtol=1e-6)


@pytest.mark.parametrize("name", ["n\udce9t.keras", "n\udce9t.h5"], ids=["keras", "h5"])
def test_a_file_saved_under_a_name_of_bytes_the_locale_cannot_read_loads(trained, tmp_path, name):
    # The byte 0xE9 decodes under no UTF-8 or ASCII locale: the interpreter names it with an
    # escape, which the file system functions take and TensorFlow's own file functions refuse
    # (the save went through, the load raised UnicodeEncodeError).
    path = str(tmp_path / name)
    trained.save(path)
    np.testing.assert_allclose(LSTMForecasting.load(path).predict(X), trained.predict(X), rtol=1e-6)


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


@pytest.mark.parametrize("name", ["net.keras", "net.h5"])
def test_load_refuses_layers_that_call_a_tensorflow_function_named_in_the_file(tmp_path, name):
    inputs = tf.keras.Input((3, 2))
    model = tf.keras.Model(inputs, tf.keras.layers.Dense(1)(tf.math.multiply(inputs, 2.0)))
    assert type(model.layers[1]).__name__ == "TFOpLambda"
    path = str(tmp_path / name)
    model.save(path)
    assert type(tf.keras.models.load_model(path).layers[1]).__name__ == "TFOpLambda"  # Keras reads it
    with pytest.raises(ValueError, match="OpLambda"):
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


def _marking_network(marker):
    """A network whose Lambda layer creates the file ``marker`` whenever it runs."""

    def mark(v, path=str(marker)):
        open(path, "w").close()
        return v

    model = tf.keras.Sequential([tf.keras.Input((3, 2)), tf.keras.layers.Lambda(mark), tf.keras.layers.Dense(1)])
    model.compile(optimizer="adam", loss="mse")
    return model


def _stored(tmp_path, kind, marker):
    """The bytes of a network stored as ``kind`` ("h5" with a Lambda layer, "keras" without one)."""
    if kind == "h5":
        model = _marking_network(marker)
    else:
        model = tf.keras.Sequential([tf.keras.Input((3, 2)), tf.keras.layers.Dense(1)])
    path = tmp_path / ("source." + kind)
    model.save(str(path))
    if marker.exists():
        marker.unlink()  # building the network ran the layer once
    return path.read_bytes()


def _small_zip():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("config.json", json.dumps({"class_name": "Sequential", "config": {"layers": []}}))
    return buffer.getvalue()


@pytest.mark.parametrize("name,content,match", [
    ("net.h5", lambda p, m: _stored(p, "h5", m) + _small_zip(), "both a zip archive and HDF5"),
    ("net.keras", lambda p, m: _stored(p, "h5", m), ".keras name over HDF5"),
    ("net.h5", lambda p, m: _stored(p, "keras", m), "zip archive whose name"),
    ("file://net.h5", lambda p, m: _stored(p, "h5", m), "Lambda"),
])
def test_load_refuses_files_that_are_not_plainly_one_format(tmp_path, name, content, match):
    """HDF5 with a zip archive appended, or a name that says one format over the other's bytes: Keras
    reads a file as HDF5 unless it is a zip archive named .keras, so a check that settled the
    format by the content alone let a Lambda layer run. A file:// path goes to the same check."""
    marker = tmp_path / "lambda-ran"
    local = tmp_path / name.replace("file://", "")
    local.write_bytes(content(tmp_path, marker))
    path = "file://" + str(local) if name.startswith("file://") else str(local)
    with pytest.raises(ValueError, match=match):
        LSTMForecasting.load(path)
    assert not marker.exists()


def test_a_plain_hdf5_file_under_any_other_name_still_loads(trained, tmp_path):
    trained.save(str(tmp_path / "net.h5"))
    os.rename(tmp_path / "net.h5", tmp_path / "net.bin")
    np.testing.assert_allclose(LSTMForecasting.load(tmp_path / "net.bin").predict(X), trained.predict(X), rtol=1e-6)


class _Marking:
    """Unpickled, it creates the file ``marker``."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return open, (self.marker, "w")


def test_load_refuses_weights_in_numpy_format_that_hold_pickled_objects(trained, tmp_path):
    """Keras reads the weights of an archive without "model.weights.h5" from "model.weights.npz",
    unpickling what it holds whatever safe mode says: a file could run any code it names."""
    path = str(tmp_path / "net.keras")
    trained.save(path)
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist() if name != "model.weights.h5"}
    marker = str(tmp_path / "ran")
    for form in ("npz", "pickle"):
        stored = io.BytesIO()
        if form == "npz":
            np.savez(stored, __root__=np.array(_Marking(marker), dtype=object))
        else:
            stored.write(pickle.dumps(_Marking(marker)))
        with zipfile.ZipFile(path, "w") as archive:
            for name, data in members.items():
                archive.writestr(name, data)
            archive.writestr("model.weights.npz", stored.getvalue())
        with pytest.raises(ValueError, match="pickled objects"):
            LSTMForecasting.load(path)
        assert not os.path.exists(marker)


def _values_in(h5, fifo):
    """Moves the values of the first dataset of the HDF5 file ``h5`` (a path or file) into ``fifo``."""
    import h5py

    with h5py.File(h5, "a") as f:
        names = []
        f.visititems(lambda name, obj: names.append(name) if isinstance(obj, h5py.Dataset) else None)
        shape, dtype = f[names[0]].shape, f[names[0]].dtype
        del f[names[0]]
        f.create_dataset(names[0], shape=shape, dtype=dtype, external=[(fifo, 0, dtype.itemsize * int(np.prod(shape)))])


@pytest.mark.parametrize("name", ["net.h5", "net.keras"])
def test_load_refuses_weights_kept_in_a_fifo_without_blocking(trained, tmp_path, name):
    import threading

    path = str(tmp_path / name)
    fifo = str(tmp_path / "values")
    os.mkfifo(fifo)
    trained.save(path)
    if name.endswith(".h5"):
        _values_in(path, fifo)
    else:
        with zipfile.ZipFile(path) as archive:
            members = {member: archive.read(member) for member in archive.namelist()}
        weights = io.BytesIO(members["model.weights.h5"])
        _values_in(weights, fifo)
        members["model.weights.h5"] = weights.getvalue()
        with zipfile.ZipFile(path, "w") as archive:
            for member, data in members.items():
                archive.writestr(member, data)
    # A writer that never comes: a read of the values would block for ever; the watchdog ends such a test.
    watchdog = threading.Timer(30, lambda: os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)))
    watchdog.start()
    try:
        with pytest.raises(ValueError, match="not a regular file"):
            LSTMForecasting.load(path)
    finally:
        watchdog.cancel()


_LOAD = """
import sys
from varnex_ts_libs.deps.tivra.ml.dl.nokrevan import LSTMForecasting
try:
    LSTMForecasting.load(sys.argv[1])
except ValueError as error:
    print("refused:", error)
"""


@pytest.mark.parametrize("fifo", ["net.h5", "net.keras", os.path.join("net", "saved_model.pb")])
def test_load_refuses_a_fifo_without_blocking(tmp_path, fifo):
    """A FIFO with no writer blocks whoever opens it: the load runs in a child interpreter."""
    os.makedirs(os.path.dirname(tmp_path / fifo), exist_ok=True)
    os.mkfifo(tmp_path / fifo)
    target = tmp_path / fifo.split(os.sep)[0]
    child = subprocess.run([sys.executable, "-c", _LOAD, str(target)], cwd=tmp_path, capture_output=True,
                           text=True, timeout=180)
    assert child.returncode == 0, child.stderr[-2000:]
    assert "refused:" in child.stdout and "not a regular file" in child.stdout
