"""Model configuration read from a JSON document."""

import importlib.machinery
import json
import os
import subprocess
import sys

import pytest

from varnex_ts_libs.deps.tivra.ml.dl import config as config_module
from varnex_ts_libs.deps.tivra.ml.dl.config import Config, Layer

ATTRS = ("configs", "layers", "prediction_type", "num_features", "distribution_buckets", "num_classes",
         "prediction_length")


def _state(c):
    return [getattr(c, a) if a != "layers" else [vars(layer) for layer in c.layers] for a in ATTRS]


def _filled(document):
    c = Config()
    assert c.from_json_dict(document) is None
    return c


def test_module_is_compiled():
    assert config_module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_defaults():
    assert _state(Config()) == [{}, [], "value", 1, None, None, 1]


@pytest.mark.parametrize("document,expected", [
    ({"prediction_type": "distribution"}, ("distribution", 1, 10, None, 1)),
    ({"prediction_type": "distribution", "distribution_buckets": 4}, ("distribution", 1, 4, None, 1)),
    ({"prediction_type": "distribution", "distribution_buckets": None}, ("distribution", 1, None, None, 1)),
    ({"prediction_type": "value"}, ("value", 1, None, None, 1)),
    ({"prediction_type": "classification"}, ("classification", 1, None, None, 1)),
    ({"prediction_type": "value", "num_features": "6", "num_classes": 3, "prediction_length": 2},
     ("value", "6", None, 3, 2)),
])
def test_settings_and_their_defaults(document, expected):
    c = _filled({"layers": [], **document})
    assert (c.prediction_type, c.num_features, c.distribution_buckets, c.num_classes, c.prediction_length) == expected
    assert c.layers == [] and c.configs["prediction_type"] == document["prediction_type"]


def test_layers_and_keys_without_attributes():
    document = {"layers": [{"type": "LSTM", "units": 100, "dropout": 0.2, "extra": 1},
                           {"type": "BidirectionalLSTM", "units": 64, "recurrent_dropout": 0.1}],
                "prediction_type": "value", "attention_units": 20, "embedding_output_dim": 16}
    c = _filled(document)
    assert [vars(layer) for layer in c.layers] == [
        {"type": "LSTM", "units": 100, "dropout": 0.2, "recurrent_dropout": None},
        {"type": "BidirectionalLSTM", "units": 64, "dropout": None, "recurrent_dropout": 0.1}]
    assert [str(layer) for layer in c.layers] == ["LSTM 100", "BidirectionalLSTM 64"]
    assert not hasattr(c, "attention_units") and c.configs["embedding_output_dim"] == 16
    assert c.configs["layers"][0]["extra"] == 1 and not hasattr(c.layers[0], "extra")


def test_refilling_keeps_settings_the_new_document_lacks():
    c = _filled({"layers": [{"type": "LSTM", "units": 3}], "prediction_type": "distribution", "num_features": 6})
    c.from_json_dict({"layers": [], "prediction_type": "value"})
    assert (c.prediction_type, c.layers, c.distribution_buckets, c.num_features) == ("value", [], 10, 6)


@pytest.mark.parametrize("document,error,kept", [
    ({"prediction_type": "value"}, KeyError, ("configs",)),
    ({"layers": [{"type": "LSTM", "units": 1}]}, KeyError, ("configs", "layers")),
    ({"layers": [{"type": "LSTM"}], "prediction_type": "value"}, KeyError, ("configs",)),
    ({"layers": 3, "prediction_type": "value"}, TypeError, ("configs",)),
])
def test_steps_before_a_failure_keep_their_effect(document, error, kept):
    c = _filled({"layers": [{"type": "LSTM", "units": 9}], "prediction_type": "ad"})
    before = _state(c)
    with pytest.raises(error):
        c.from_json_dict(document)
    after = _state(c)
    changed = {a for a, x, y in zip(ATTRS, before, after) if x != y}
    assert changed == set(kept)


def test_from_json_reads_a_file_and_a_bad_file_changes_nothing(tmp_path):
    path = tmp_path / "model.json"
    document = {"layers": [{"type": "LSTM", "units": 100}, {"type": "LSTM", "units": 80}],
                "prediction_type": "distribution", "num_features": 6, "num_classes": 10}
    path.write_text(json.dumps(document))
    c = Config()
    assert c.from_json(str(path)) is None
    assert _state(c) == _state(_filled(document))
    before = _state(c)
    (tmp_path / "bad.json").write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        c.from_json(str(tmp_path / "bad.json"))
    with pytest.raises(FileNotFoundError):
        c.from_json(str(tmp_path / "missing.json"))
    assert _state(c) == before


@pytest.mark.parametrize("document,error", [
    ({"prediction_type": "value"}, KeyError),
    ({"layers": [{"type": "LSTM", "units": 1}]}, KeyError),
    ({"layers": [{"type": "LSTM"}], "prediction_type": "value"}, KeyError),
    ({"layers": 3, "prediction_type": "value"}, TypeError),
    ([{"layers": []}], TypeError),
])
def test_from_json_of_a_document_it_cannot_use_changes_nothing(tmp_path, document, error):
    c = _filled({"layers": [{"type": "LSTM", "units": 9}], "prediction_type": "distribution", "num_features": 2})
    before = _state(c)
    path = tmp_path / "model.json"
    path.write_text(json.dumps(document))
    with pytest.raises(error):
        c.from_json(str(path))
    assert _state(c) == before


def test_layer_made_alone():
    layer = Layer({"type": "LSTM", "units": 7})
    assert (layer.dropout, layer.recurrent_dropout, str(layer)) == (None, None, "LSTM 7")


def test_from_json_refuses_a_fifo_without_blocking(tmp_path):
    """A FIFO with no writer blocks whoever opens it: the read runs in a child interpreter."""
    os.mkfifo(tmp_path / "model.json")
    script = ("import sys\nfrom varnex_ts_libs.deps.tivra.ml.dl.config import Config\n"
              "try:\n    Config().from_json(sys.argv[1])\nexcept ValueError as error:\n    print('refused:', error)\n")
    child = subprocess.run([sys.executable, "-c", script, str(tmp_path / "model.json")], cwd=tmp_path,
                           capture_output=True, text=True, timeout=180)
    assert child.returncode == 0, child.stderr[-2000:]
    assert "refused:" in child.stdout and "not a regular file" in child.stdout
