"""Sequence attention classifier: symbol index, network layout, training on padded sequences and the
states of highest attention."""

import importlib.machinery

import numpy as np
import pytest
import tensorflow as tf

from varnex_ts_libs.deps.tivra.ml.dl import nuvrosk
from varnex_ts_libs.deps.tivra.ml.dl.attention import BiLSTMAttention, LSTMAttention
from varnex_ts_libs.deps.tivra.ml.dl.config import Config
from varnex_ts_libs.deps.tivra.ml.dl.nuvrosk import LSTMSequenceAttention as LSA


def _config(layers=(), **keys):
    c = Config()
    c.from_json_dict({"layers": list(layers), "prediction_type": "classification", **keys})
    return c


def test_module_is_compiled():
    assert nuvrosk.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_sequence_index_lengths_and_arrays():
    a, b, c = ("x", 1), 2.5, None  # any hashable symbols
    idx, rev_idx = LSA.__get_sequence_index__([[a, b], [b, c, a]])
    assert idx == {a: 1, b: 2, c: 3} and rev_idx == {1: a, 2: b, 3: c}
    assert LSA.__get_max_seq_len__([[a, b], [b, c, a]]) == 3
    ragged = LSA.__get_sequence_array__([[a, b], [b, c, a]], idx)
    assert ragged.shape == (2,) and ragged.dtype == object and ragged.tolist() == [[1, 2], [2, 3, 1]]
    even = LSA.__get_sequence_array__([[a, b], [c, c]], idx)
    assert even.shape == (2, 2) and even.tolist() == [[1, 2], [3, 3]]
    assert LSA.__get_sequence_index__([]) == ({}, {}) and LSA.__get_max_seq_len__([]) == 0
    assert LSA.__get_sequence_array__([], {}).size == 0
    with pytest.raises(KeyError):
        LSA.__get_sequence_array__([["unknown"]], idx)


@pytest.mark.parametrize("layers,keys,names,width", [
    ([], {}, ["InputLayer", "Embedding", "SpatialDropout1D", "BiLSTMAttention", "Dropout", "Dense"], 128),
    ([{"type": "LSTM", "units": 4}, {"type": "LSTM", "units": 3}], {"attention_units": 5, "embedding_output_dim": 6},
     ["InputLayer", "Embedding", "SpatialDropout1D", "LSTM", "LSTM", "LSTMAttention", "Dropout", "Dense"], 3),
    ([{"type": "BidirectionalLSTM", "units": 32}], {},
     ["InputLayer", "Embedding", "SpatialDropout1D", "Bidirectional", "BiLSTMAttention", "Dropout", "Dense"], 64),
])
def test_network_layout(layers, keys, names, width):
    model = LSA.__build_model__(_config(layers, **keys), 7, 5)
    assert [type(layer).__name__ for layer in model.layers] == names
    embedding = model.layers[1]
    assert (embedding.input_dim, embedding.input_length, embedding.mask_zero) == (7, 5, True)
    assert embedding.output_dim == keys.get("embedding_output_dim", 128)
    assert model.layers[-3].output[0].shape[-1] == width and model.output_shape == (None, 2)
    if "attention_units" in keys:
        assert isinstance(model.layers[-3], LSTMAttention) and model.layers[-3].units == 5


def test_unknown_layer_type_stops_the_build_and_keeps_the_model():
    s = LSA()
    with pytest.raises(TypeError):
        s.fit(_config([{"type": "lstm", "units": 2}]), None, 9, 5)
    assert (s.model, s.max_sequence_len) == (None, 9)


SEQUENCES = [["a", "b", "c"], ["b", "d"]]
CONFIG = _config([{"type": "LSTM", "units": 4}], embedding_output_dim=4)


@pytest.fixture(scope="module")
def trained():
    tf.keras.utils.set_random_seed(1)
    s = LSA()
    predictions, res = s.get_predictions_with_highest_attention_states(CONFIG, SEQUENCES * 4, [0, 1] * 4, 2,
                                                                       batch_size=4, epochs=2)
    return s, predictions, res


def test_end_to_end_road(trained):
    s, predictions, res = trained
    padded = np.array([[1, 2, 3], [2, 4, 0]] * 4)
    att = s.get_attention_map(padded)
    np.testing.assert_array_equal(att, s.get_attention_map(padded))  # no dropout at prediction
    assert att.shape == (8, 3) and att[1, 2] == 0.0  # the padded position
    np.testing.assert_allclose(att.sum(axis=1), 1.0, rtol=1e-5)
    assert predictions.shape == (8, 2)
    np.testing.assert_allclose(predictions.sum(axis=1), 1.0, rtol=1e-5)
    np.testing.assert_allclose(predictions, s.model.predict(padded), rtol=1e-6)
    first = [["a", "b", "c"][p] for p in np.argsort(att[0])[1:]]  # second-largest, then largest weight
    assert res[0] == first
    assert res[1] == (["b", "d"] if att[1, 0] < att[1, 1] else ["d", "b"])
    assert s.max_sequence_len is None


def test_states_of_a_tensor_batch_are_indices(trained):
    s = trained[0]
    batch = tf.constant([[1, 2, 3], [2, 4, 0]])
    prediction, res = s.get_prediction_with_highest_attention_states(batch, 5)
    assert prediction.shape == (2, 2) and res == [[1, 2, 3], [2, 4]]
    assert all(isinstance(v, np.integer) for state in res for v in state)


def test_selection_follows_the_sequence_not_the_zero_weights():
    """A real position whose weight underflowed to 0 keeps its place; an empty sequence has no states."""
    s = LSA()
    batch = np.array([[5, 7, 9, 0], [0, 0, 0, 0], [4, 6, 0, 0]])
    weights = np.array([[0.6, 0.0, 0.4, 0.0], [np.nan] * 4, [0.0, 1.0, 0.0, 0.0]])

    class Net:
        def predict(self, x):
            return np.zeros((len(x), 2))

    s.model = Net()
    s.get_attention_map = lambda x: weights
    _, res = s.get_prediction_with_highest_attention_states(batch, 2)
    assert sorted(res[0]) == [5, 9] and res[0][-1] == 5 and res[1] == [] and res[2] == [4, 6]
    _, res = s.get_prediction_with_highest_attention_states(batch, 3)
    assert sorted(res[0]) == [5, 7, 9] and res[0][0] == 7


@pytest.mark.parametrize("count", [0, -1, 1.5, True, None])
def test_a_state_count_below_one_is_refused_before_any_work(count):
    # 0 used to keep every state and -1 all but the one of the smallest weight.
    s = LSA()

    class Net:
        def predict(self, x):
            raise AssertionError("the network was run")

    s.model = Net()
    with pytest.raises(ValueError, match="max_attn_len"):
        s.get_prediction_with_highest_attention_states(np.array([[5, 7, 9, 0]]), count)
    s.model = None
    with pytest.raises(ValueError, match="max_len"):
        s.get_predictions_with_highest_attention_states(CONFIG, SEQUENCES, [0, 1], count, batch_size=1, epochs=1)
    assert s.model is None


def test_an_empty_sequence_trains_and_has_no_states():
    s = LSA()
    sequences = [["a", "b"], [], ["b", "c", "a"], ["c"]] * 2
    predictions, res = s.get_predictions_with_highest_attention_states(
        _config(attention_units=3, embedding_output_dim=4), sequences, [0, 1, 0, 1] * 2, 2, batch_size=4, epochs=2)
    assert np.all(np.isfinite(predictions)) and all(np.all(np.isfinite(w)) for w in s.model.get_weights())
    assert res[1] == [] and res[3] == ["c"] and sorted(res[0]) == ["a", "b"]
    att = s.get_attention_map(np.array([[1, 2, 0], [0, 0, 0]]))
    assert att.shape == (2, 3) and att[0, 2] == 0.0 and np.all(att[1] == 0.0)


@pytest.mark.parametrize("epochs", [None, 2])
def test_fit_on_a_dataset(epochs):
    s = LSA()
    data = tf.data.Dataset.from_tensor_slices((np.array([[1, 2, 0], [3, 1, 2]] * 4), np.array([0, 1] * 4))).batch(4)
    model = s.fit(_config(), data, 3, 4, epochs=epochs)
    assert model is s.model and s.max_sequence_len == 3
    assert isinstance(model.layers[-3], BiLSTMAttention)
    assert len(model.history.history["loss"]) == (1 if epochs is None else epochs)
    first = s.model
    s.fit(_config(), data, 3, 4, epochs=1)
    assert s.model is not first
