"""Configuration of the deep-learning sequence models, read from a JSON document.

A configuration lists the recurrent layers of a network and a few sizes; it checks nothing, and the
model classes decide what the values mean.
"""

import copy
import json

from varnex_ts_libs.utils.regular_file import open_regular_file


class Layer:
    """One recurrent layer of a configuration: its type ("LSTM" or "BidirectionalLSTM"), its units and
    its optional input and recurrent dropout rates (None when the entry leaves them out)."""

    def __init__(self, layer_dict):
        self.type = layer_dict["type"]
        self.units = layer_dict["units"]
        self.dropout = None
        self.recurrent_dropout = None
        if "dropout" in layer_dict:
            self.dropout = layer_dict["dropout"]
        if "recurrent_dropout" in layer_dict:
            self.recurrent_dropout = layer_dict["recurrent_dropout"]

    def __str__(self):
        return self.type + " " + str(self.units)


class Config:
    """Configuration of one network: the whole document in ``configs``, its "layers" as ``Layer``
    objects and five settings with their defaults.

    Attributes
    ----------
    configs : dict
        The configuration document as given (empty until filled).
    layers : list of Layer
        The recurrent layers, in document order.
    prediction_type : str
        The output head: "value", "distribution", "ad" or "classification" (default "value").
    num_features : int
        Values per predicted step (default 1).
    distribution_buckets : int or None
        Buckets of a distribution head (10 for a "distribution" document that names none).
    num_classes : int or None
        Classes of a classification head.
    prediction_length : int
        Predicted steps (default 1).
    """

    def __init__(self):
        self.configs = {}
        self.layers = []
        self.prediction_type = "value"
        self.num_features = 1
        self.distribution_buckets = None
        self.num_classes = None
        self.prediction_length = 1

    def from_json_dict(self, json_dict):
        """Fill this configuration in place from a parsed JSON object; settings the document leaves
        out keep their present values."""
        self.configs = json_dict
        self.layers = [Layer(entry) for entry in self.configs["layers"]]
        self.prediction_type = self.configs["prediction_type"]
        if "num_features" in self.configs:
            self.num_features = self.configs["num_features"]
        if "distribution_buckets" in self.configs:
            self.distribution_buckets = self.configs["distribution_buckets"]
        elif self.prediction_type == "distribution":
            self.distribution_buckets = 10
        if "num_classes" in self.configs:
            self.num_classes = self.configs["num_classes"]
        if "prediction_length" in self.configs:
            self.prediction_length = self.configs["prediction_length"]

    def from_json(self, json_path):
        """Fill this configuration in place from the JSON file at ``json_path``, as ``from_json_dict``
        fills it from the parsed document; a file that cannot be read or parsed, or whose document
        ``from_json_dict`` fails on, leaves it unchanged; a path that names anything but a regular
        file (a FIFO, a device) raises ValueError without waiting on it. The file is read as UTF-8
        (JSON's encoding) whatever the locale's encoding."""
        with open_regular_file(json_path, "r", encoding="utf-8") as f:
            document = json.load(f)
        filled = copy.copy(self)
        filled.from_json_dict(document)
        vars(self).update(vars(filled))
