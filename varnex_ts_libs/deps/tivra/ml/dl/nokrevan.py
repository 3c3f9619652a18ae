"""LSTM forecasting network: a stack of recurrent layers with a value, distribution, anomaly or
classification head, built and compiled from a model configuration, with training, evaluation,
prediction, saving and loading.

Saved networks are Keras files; load only files that you or another trusted party wrote. ``load``
keeps Keras' safe mode on and refuses any stored network whose configuration holds a ``Lambda`` layer
(a layer that carries Python code), in every format Keras reads (HDF5, SavedModel, ``.keras``).
"""

import json
import os
import zipfile

import tensorflow as tf

from varnex_ts_libs.utils.regular_file import checked_path

_KERAS_METADATA = "keras_metadata.pb"
_SAVED_MODEL = "saved_model.pb"


class LSTMForecasting:
    """Owner of one compiled Keras network built from a ``Config``.

    The network declares no input shape: Keras takes it from the first (samples, time steps, input
    features) array it is given. Inputs, and real-valued labels, are expected standardised.

    Parameters
    ----------
    config : Config
        The layer stack and the head: "value" (``prediction_length`` x ``num_features`` values),
        "distribution" (the same, each a softmax over ``distribution_buckets``), "ad" (two sigmoids)
        or "classification" (a softmax over ``num_classes``).

    Attributes
    ----------
    model : tf.keras.Sequential
        The compiled network.
    """

    def __init__(self, config):
        self.model = self.__build_model__(config)

    def train(self, x, y, batch_size, epochs, shuffle=True):
        """Train on from the present weights for ``epochs`` epochs; ``shuffle`` says whether the
        samples are shuffled in every epoch. Returns None."""
        self.model.fit(x, y, batch_size, epochs, shuffle=shuffle)

    def predict(self, x):
        """The network's output for every sample of ``x``."""
        return self.model.predict(x)

    def eval(self, x, y, batch_size):
        """The loss on ``x`` and ``y`` (and the accuracy, for "ad" and "classification" heads)."""
        return self.model.evaluate(x, y, batch_size)

    def save(self, path):
        """Save the network with Keras' model saving (the format follows ``path``); a path with a NUL
        character is refused with ``ValueError``."""
        if isinstance(path, (str, bytes, os.PathLike)):
            path = checked_path(path)
        self.model.save(path)

    def get_model(self):
        """The Keras network."""
        return self.model

    @staticmethod
    def load(path):
        """The Keras network saved at ``path`` (not an ``LSTMForecasting``).

        Load only files that you or another trusted party wrote. Keras' safe mode stays on, and a
        stored network whose configuration holds a ``Lambda`` layer is refused with ``ValueError``
        before anything of it is built, whatever the format, and so is a path with a NUL character.
        """
        path = checked_path(path)
        _refuse_code_layers(path)
        return tf.keras.models.load_model(path, safe_mode=True)

    @staticmethod
    def __build_model__(config):
        model = tf.keras.Sequential()
        layers = config.layers
        last = layers[len(layers) - 1]
        for layer in layers[:-1]:
            model.add(LSTMForecasting.__get_layer__(layer))
        model.add(LSTMForecasting.__get_layer__(last, last=True))
        kind = config.prediction_type
        if kind == "ad":
            model.add(tf.keras.layers.Dense(2, activation="sigmoid"))
            model.compile(optimizer="adam", loss="binary_crossentropy", metrics=["accuracy"])
        elif kind == "classification":
            model.add(tf.keras.layers.Dense(config.num_classes, activation="softmax"))
            model.compile(optimizer="adam", loss="categorical_crossentropy", metrics=["accuracy"])
        elif kind == "value":
            model.add(tf.keras.layers.Dense(config.num_features * config.prediction_length, activation="linear"))
            model.add(tf.keras.layers.Reshape((config.prediction_length, config.num_features)))
            model.compile(optimizer="adam", loss="mse")
        elif kind == "distribution":
            model.add(tf.keras.layers.Dense(config.num_features * config.distribution_buckets
                                            * config.prediction_length))
            model.add(tf.keras.layers.Reshape((config.prediction_length, config.num_features,
                                               config.distribution_buckets)))
            model.add(tf.keras.layers.Activation("softmax"))
            model.compile(optimizer="adam", loss="categorical_crossentropy")
        else:
            raise ValueError("invalid prediction type: {!r} (expected 'value', 'distribution', 'ad' or "
                             "'classification')".format(kind))
        return model

    @staticmethod
    def __get_layer__(layer, last=False):
        dropout = 0.0 if layer.dropout is None else layer.dropout
        recurrent_dropout = 0.0 if layer.recurrent_dropout is None else layer.recurrent_dropout
        if layer.type not in ("LSTM", "BidirectionalLSTM"):
            return None
        if last:
            lstm = tf.keras.layers.LSTM(layer.units, dropout=dropout, recurrent_dropout=recurrent_dropout)
        else:
            lstm = tf.keras.layers.LSTM(layer.units, dropout=dropout, recurrent_dropout=recurrent_dropout,
                                        return_sequences=True)
        if layer.type == "BidirectionalLSTM":
            return tf.keras.layers.Bidirectional(lstm)
        return lstm


# --- refusing stored code ---------------------------------------------------------------------------

def _holds_code_layer(node):
    """Whether a parsed Keras configuration holds a ``Lambda`` layer anywhere (nested models and
    wrappers included)."""
    stack = [node]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            for field in ("class_name", "registered_name"):
                name = item.get(field)
                if isinstance(name, str) and name.replace(">", ".").rsplit(".", 1)[-1] == "Lambda":
                    return True
            stack.extend(item.values())
        elif isinstance(item, (list, tuple)):
            stack.extend(item)
    return False


def _check_text(text, where):
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    try:
        config = json.loads(text)
    except ValueError:
        raise ValueError("the stored network's configuration ({}) cannot be read".format(where)) from None
    if _holds_code_layer(config):
        raise ValueError("refusing to load {}: its configuration holds a Lambda layer, which runs code "
                         "stored in the file".format(where))


def _proto_fields(data):
    """(field number, wire type, value) of a serialized protocol-buffer message, top level only:
    varints as integers, length-delimited fields as bytes."""
    pos, end = 0, len(data)

    def varint():
        nonlocal pos
        shift = result = 0
        while True:
            if pos >= end or shift > 63:
                raise ValueError("malformed protocol buffer")
            byte = data[pos]
            pos += 1
            result |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return result

    while pos < end:
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            value = varint()
        elif wire == 1:
            value, pos = data[pos:pos + 8], pos + 8
        elif wire == 2:
            size = varint()
            if pos + size > end:
                raise ValueError("malformed protocol buffer")
            value, pos = data[pos:pos + size], pos + size
        elif wire == 5:
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise ValueError("malformed protocol buffer")
        yield number, wire, value


def _saved_model_metadata(path):
    """The Keras metadata texts of every object of a SavedModel folder: from ``keras_metadata.pb``
    (SavedMetadata: nodes = 1, each a SavedObject with metadata = 5), or, for folders written before
    that file existed, from the user objects of ``saved_model.pb`` (SavedModel: meta_graphs = 2 >
    object_graph_def = 7 > nodes = 1 > user_object = 4 > metadata = 3)."""
    metadata_path = os.path.join(path, _KERAS_METADATA)
    if tf.io.gfile.exists(metadata_path):
        with tf.io.gfile.GFile(metadata_path, "rb") as f:
            data = f.read()
        return [value for number, wire, node in _proto_fields(data) if number == 1 and wire == 2
                for field, kind, value in _proto_fields(node) if field == 5 and kind == 2]
    model_path = os.path.join(path, _SAVED_MODEL)
    if not tf.io.gfile.exists(model_path):
        return []
    with tf.io.gfile.GFile(model_path, "rb") as f:
        data = f.read()

    def children(blob, number):
        return [value for field, kind, value in _proto_fields(blob) if field == number and kind == 2]

    texts = []
    for meta_graph in children(data, 2):
        for graph in children(meta_graph, 7):
            for node in children(graph, 1):
                for user_object in children(node, 4):
                    texts.extend(children(user_object, 3))
    return texts


def _refuse_code_layers(path):
    """Raise ``ValueError`` when the network stored at ``path`` has a ``Lambda`` layer in its
    configuration. Paths that hold none of the formats are left to Keras, which reports them."""
    path = os.fspath(path)
    if tf.io.gfile.isdir(path):
        for text in _saved_model_metadata(path):
            if text:
                _check_text(text, path)
        return
    if not os.path.isfile(path):
        return
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as archive:
            names = [name for name in archive.namelist() if name.endswith(".json")]
            for name in names:
                _check_text(archive.read(name), path)
        return
    import h5py

    if h5py.is_hdf5(path):
        with h5py.File(path, "r") as f:
            text = f.attrs.get("model_config")
        if text is not None:
            _check_text(text, path)
