"""LSTM forecasting network: a stack of recurrent layers with a value, distribution, anomaly or
classification head, built and compiled from a model configuration, with training, evaluation,
prediction, saving and loading.

Saved networks are Keras files; load only files that you or another trusted party wrote. ``load``
keeps Keras' safe mode on and refuses any stored network whose configuration holds a layer that runs
code stored in or named by the file (``Lambda`` and the TensorFlow-operation layers), in every format
Keras reads (HDF5, SavedModel, ``.keras``). A file is read once: its format is settled the way Keras
settles it (a ``.keras`` zip archive, any other name HDF5), a file that is not plainly that one format
is refused, and Keras loads a private copy of exactly the bytes that were checked.
"""

import io
import json
import math
import numbers
import os
import shutil
import stat
import tempfile
import zipfile

import numpy as np
import tensorflow as tf

from varnex_ts_libs.utils.regular_file import checked_path, open_regular_file, refuse_special_value_files
from varnex_ts_libs.utils._shown import shown

_KERAS_METADATA = "keras_metadata.pb"
_SAVED_MODEL = "saved_model.pb"
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
# Layers whose configuration carries Python code (Lambda, and "__lambda__" functions of the .keras
# format) or names a TensorFlow function that the network then calls (the operation layers).
_CODE_LAYERS = frozenset(("Lambda", "__lambda__", "TFOpLambda", "SlicingOpLambda"))


class LSTMForecasting:
    """Owner of one compiled Keras network built from a ``Config``.

    The network declares no input shape: it takes it from the first (samples, time steps, input
    features) array it is given, as a network of floating-point inputs (an array of integers or
    booleans serves as well as one of floats). An array without time steps or without input
    features is refused with ``ValueError``, so that no such array can fix the network's input, and
    so is an array of another number of input features than the network has been built for.
    Inputs, and real-valued labels, are expected standardised.

    Parameters
    ----------
    config : Config
        The layer stack and the head: "value" (``prediction_length`` x ``num_features`` values),
        "distribution" (the same, each a softmax over ``distribution_buckets``), "ad" (two sigmoids)
        or "classification" (a softmax over ``num_classes``). The sizes that the head reads must be
        whole numbers of at least 1 and each layer's dropout rates lie in [0, 1): anything else is
        refused with ``ValueError`` while the network is built.

    Attributes
    ----------
    model : tf.keras.Sequential
        The compiled network.
    """

    def __init__(self, config):
        self.model = self.__build_model__(config)

    def train(self, x, y, batch_size, epochs, shuffle=True):
        """Train on from the present weights for ``epochs`` epochs; ``shuffle`` says whether the
        samples are shuffled in every epoch. Returns None.

        Raises ``ValueError`` before any training when ``batch_size`` or ``epochs`` is below 1, when
        ``y`` is not shaped (samples of ``x``,) + the output of one sample, or when ``x`` or ``y``
        holds NaN or infinite values.
        """
        _require_count("batch_size", batch_size, none_allowed=True)
        _require_count("epochs", epochs)
        _require_label_shape(self.model, x, y)
        _require_finite("x", x)
        _require_finite("y", y)
        _settle_input(self.model, x)
        self.model.fit(x, y, batch_size, epochs, shuffle=shuffle)

    def predict(self, x):
        """The network's output for every sample of ``x``."""
        _settle_input(self.model, x)
        return self.model.predict(x)

    def eval(self, x, y, batch_size):
        """The loss on ``x`` and ``y`` (and the accuracy, for "ad" and "classification" heads).
        ``ValueError`` for a ``batch_size`` below 1 or labels not shaped as the network's output."""
        _require_count("batch_size", batch_size, none_allowed=True)
        _require_label_shape(self.model, x, y)
        _settle_input(self.model, x)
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
        stored network whose configuration holds a ``Lambda`` layer (or another layer that runs
        code the file stores or names) is refused with ``ValueError`` before anything of it is
        built, whatever the format, and so is a ``.keras`` archive whose weights in numpy's format
        hold pickled objects (Keras would unpickle them). So are a file whose name and content disagree (a ``.keras``
        name over anything but a zip archive, another name over a zip archive), a file that is
        both a zip archive and HDF5, and a FIFO, device or socket (at the path, inside a
        SavedModel folder, or holding the values of an HDF5 dataset), which would block the loader
        or never end, and a path with a NUL character.
        """
        path = _local_path(os.fsdecode(checked_path(path)))
        # TensorFlow's file functions take UTF-8 text only; a local name holding bytes that the
        # locale cannot decode (an escape in the text) is the file system's to look up.
        if tf.io.gfile.isdir(path) if _is_uri(path) else os.path.isdir(path):
            _refuse_code_in_saved_model(path)
            return tf.keras.models.load_model(path, safe_mode=True)
        data = _read_stored_file(path)
        suffix = _stored_format(path, data)
        folder = tempfile.mkdtemp(prefix="network-")
        try:
            copy = os.path.join(folder, "network" + suffix)
            with open(copy, "wb") as f:
                f.write(data)
            return tf.keras.models.load_model(copy, safe_mode=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    @staticmethod
    def __build_model__(config):
        model = tf.keras.Sequential()
        layers = config.layers
        last = layers[len(layers) - 1]
        for layer in layers[:-1]:
            model.add(LSTMForecasting.__get_layer__(layer))
        model.add(LSTMForecasting.__get_layer__(last, last=True))
        kind = config.prediction_type
        if kind in ("value", "distribution"):
            _require_count("num_features", config.num_features)
            _require_count("prediction_length", config.prediction_length)
        if kind == "distribution":
            _require_count("distribution_buckets", config.distribution_buckets)
        if kind == "classification":
            _require_count("num_classes", config.num_classes)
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
        if layer.type not in ("LSTM", "BidirectionalLSTM"):
            return None
        dropout = _dropout_rate("dropout", layer.dropout)
        recurrent_dropout = _dropout_rate("recurrent_dropout", layer.recurrent_dropout)
        if last:
            lstm = tf.keras.layers.LSTM(layer.units, dropout=dropout, recurrent_dropout=recurrent_dropout)
        else:
            lstm = tf.keras.layers.LSTM(layer.units, dropout=dropout, recurrent_dropout=recurrent_dropout,
                                        return_sequences=True)
        if layer.type == "BidirectionalLSTM":
            return tf.keras.layers.Bidirectional(lstm)
        return lstm


# --- arguments of the network ----------------------------------------------------------------------

def _require_count(name, value, none_allowed=False):
    """Refuse ``value`` unless it is a whole number of at least 1 (or None, where allowed): a head or a
    training run of zero size does nothing useful and can bring the process down in TensorFlow."""
    if value is None and none_allowed:
        return
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError("{} must be a whole number of at least 1, not {}".format(name, shown(value)))


def _dropout_rate(name, value):
    """The dropout rate of a layer entry: 0.0 for None, else a number in [0, 1). Keras would clamp
    other values silently (a NaN or a negative rate to 0, a rate of 1 or more to no dropout at all)."""
    if value is None:
        return 0.0
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or math.isnan(value) \
            or not 0 <= value < 1:
        raise ValueError("{} must be a rate in [0, 1), not {}".format(name, shown(value)))
    return value


def _sample_output_shape(model):
    """The shape of one sample's output, read from the last layer that shapes it (the head's
    ``Reshape``, or its ``Dense`` where nothing reshapes); None for a network without either."""
    for layer in reversed(model.layers):
        if isinstance(layer, tf.keras.layers.Reshape):
            return tuple(layer.target_shape)
        if isinstance(layer, tf.keras.layers.Dense):
            return (layer.units,)
    return None


def _require_label_shape(model, x, y):
    """Refuse labels that are not shaped (samples, output of one sample): Keras' losses would
    broadcast them against the output and train on a meaningless loss without a word."""
    sample, samples = _sample_output_shape(model), np.shape(x)[:1]
    if sample is None or not samples:
        return  # Keras reports inputs it cannot take
    expected = samples + sample
    if tuple(np.shape(y)) != expected:
        raise ValueError("y has shape {}, but the network gives {} for x of {} samples".format(
            tuple(np.shape(y)), expected, expected[0]))


def _settle_input(model, x):
    """Refuse an input without time steps or input features, and build a network that has not yet
    seen an input for the (time steps, input features) of ``x``, with floating-point inputs.

    Keras would build the network on its first call from that array's own element type (integers
    or booleans then fail in the recurrent layer) and from whatever shape it has; a first call
    that fails leaves the network unable to take any input afterwards, and an array of zero input
    features trains without a word and fixes the network to them. An array of another number of
    input features than a built network takes is refused: Keras would fail on it, but only after
    widening the network's recorded input to any number of features, which no saved copy of the
    network can be loaded from.
    """
    shape = np.shape(x)
    if len(shape) != 3:
        return  # Keras reports inputs of another number of dimensions and stays usable
    if 0 in shape[1:]:
        raise ValueError("x has shape {}: the network needs at least one time step and one input "
                         "feature".format(tuple(shape)))
    if not model.built:
        model.build((None,) + tuple(shape[1:]))
        return
    features = model.input_shape[-1]
    if features is not None and shape[2] != features:
        raise ValueError("x has shape {}: the network takes {} input features".format(tuple(shape), features))


def _require_finite(name, values):
    """Refuse training data with NaN or infinite numbers, which turn every weight into NaN."""
    array = np.asarray(values)
    if array.dtype.kind in "fc" and not np.isfinite(array).all():
        raise ValueError("{} holds NaN or infinite values".format(name))


# --- refusing stored code ---------------------------------------------------------------------------

def _code_layer(node):
    """The name of the first layer in a parsed Keras configuration that runs code the file stores or
    names (nested models and wrappers included); None when it has none."""
    stack = [node]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            for field in ("class_name", "registered_name"):
                name = item.get(field)
                if isinstance(name, str) and name.replace(">", ".").rsplit(".", 1)[-1] in _CODE_LAYERS:
                    return name
            stack.extend(item.values())
        elif isinstance(item, (list, tuple)):
            stack.extend(item)
    return None


def _check_text(text, where):
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    if not isinstance(text, str):
        raise ValueError("the stored network's configuration ({}) cannot be read".format(where))
    try:
        config = json.loads(text)
    except (ValueError, RecursionError):
        raise ValueError("the stored network's configuration ({}) cannot be read".format(where)) from None
    name = _code_layer(config)
    if name is not None:
        raise ValueError("refusing to load {}: its configuration holds a {} layer, which runs code "
                         "stored in or named by the file".format(where, name))


def _check_plain_arrays(data, path, member):
    """Refuse weights in numpy's format (``member`` of the archive at ``path``) that hold pickled
    objects: Keras reads them with pickling allowed, and unpickling runs the code a file names."""
    try:
        arrays = np.load(io.BytesIO(data), allow_pickle=False)
        if isinstance(arrays, np.lib.npyio.NpzFile):
            with arrays:
                for name in arrays.files:
                    arrays[name]
    except ValueError:
        raise ValueError("refusing to load {}: its weights ({}) hold pickled objects, which run code "
                         "named by the file".format(path, member)) from None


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
        data = _read_stored_file(metadata_path)
        return [value for number, wire, node in _proto_fields(data) if number == 1 and wire == 2
                for field, kind, value in _proto_fields(node) if field == 5 and kind == 2]
    model_path = os.path.join(path, _SAVED_MODEL)
    if not tf.io.gfile.exists(model_path):
        return []
    data = _read_stored_file(model_path)

    def children(blob, number):
        return [value for field, kind, value in _proto_fields(blob) if field == number and kind == 2]

    texts = []
    for meta_graph in children(data, 2):
        for graph in children(meta_graph, 7):
            for node in children(graph, 1):
                for user_object in children(node, 4):
                    texts.extend(children(user_object, 3))
    return texts


def _local_path(path):
    """``path`` with a ``file://`` scheme removed: such a path names a local file or folder."""
    return path[len("file://"):] if path.startswith("file://") else path


def _is_uri(path):
    return "://" in path


def _read_stored_file(path):
    """The bytes of the file at ``path``: a regular file where the path is local (a FIFO or device
    is refused before it could block), any file of a TensorFlow file system behind a URI."""
    if _is_uri(path):
        with tf.io.gfile.GFile(path, "rb") as f:
            return f.read()
    with open_regular_file(path) as f:
        return f.read()


def _holds_hdf5(data):
    """Whether ``data`` holds an HDF5 superblock where the HDF5 library looks for one: at offset 0,
    512, 1024, 2048 and so on (the offsets a user block may move it to)."""
    offset = 0
    while offset + len(_HDF5_SIGNATURE) <= len(data):
        if data[offset:offset + len(_HDF5_SIGNATURE)] == _HDF5_SIGNATURE:
            return True
        offset = 512 if offset == 0 else 2 * offset
    return False


def _stored_format(path, data):
    """The suffix under which Keras reads ``data`` as the format it settles on, ".keras" (a zip
    archive) or ".h5", after the configuration of that format was checked for code.

    Keras reads a zip archive named ``.keras`` as its own format and any other file as HDF5, except
    that a file behind a URI is read as a zip archive whenever it is one. Only a file plainly of one
    format, with a name of that format, reads alike under both rules: anything else is refused.
    Content of neither format is left to Keras, which reports it.
    """
    is_zip = zipfile.is_zipfile(io.BytesIO(data))
    is_hdf5 = _holds_hdf5(data)
    keras_name = path.endswith(".keras")
    if is_zip and is_hdf5:
        raise ValueError("refusing to load {}: it is both a zip archive and HDF5 data".format(path))
    if keras_name and is_hdf5:
        raise ValueError("refusing to load {}: a .keras name over HDF5 data".format(path))
    if is_zip and not keras_name:
        raise ValueError("refusing to load {}: a zip archive whose name does not end in .keras".format(path))
    if is_zip:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            for member in archive.infolist():
                if member.filename.endswith(".json"):
                    _check_text(archive.read(member), path)
                elif member.filename.endswith(".npz"):
                    _check_plain_arrays(archive.read(member), path, member.filename)
                elif member.filename.endswith(".h5"):
                    weights = archive.read(member)
                    if _holds_hdf5(weights):
                        import h5py

                        with h5py.File(io.BytesIO(weights), "r") as f:
                            refuse_special_value_files(f)
        return ".keras"
    if is_hdf5:
        import h5py

        with h5py.File(io.BytesIO(data), "r") as f:
            refuse_special_value_files(f)
            text = f.attrs.get("model_config")
        if text is not None:
            _check_text(text, path)
    return ".keras" if keras_name else ".h5"


def _refuse_special_files(folder):
    """Refuse a local folder that holds, at any depth, something other than folders and regular
    files (a FIFO, device or socket, also behind a link)."""
    seen = set()
    pending = [folder]
    while pending:
        current = pending.pop()
        info = os.stat(current)
        if (info.st_dev, info.st_ino) in seen:
            continue
        seen.add((info.st_dev, info.st_ino))
        with os.scandir(current) as entries:
            paths = [entry.path for entry in entries]
        for entry in paths:
            mode = os.stat(entry).st_mode
            if stat.S_ISDIR(mode):
                pending.append(entry)
            elif not stat.S_ISREG(mode):
                raise ValueError("refusing to load {}: {!r} is not a regular file".format(folder, entry))


def _refuse_code_in_saved_model(path):
    """Raise ``ValueError`` when the SavedModel folder at ``path`` holds a file that is not regular
    or a layer that runs stored code in its Keras metadata."""
    if not _is_uri(path):
        _refuse_special_files(path)
    for text in _saved_model_metadata(path):
        if text:
            _check_text(text, path)
