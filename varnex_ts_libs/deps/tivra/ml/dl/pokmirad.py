"""Attention over a keyed multi-series: LSTM networks with an attention layer, trained to predict each
series' next value, report which time steps and which series mattered."""

import json

import numpy as np
import tensorflow as tf
from sklearn.preprocessing import StandardScaler
from tensorflow import keras
from tensorflow.keras import layers

from varnex_ts_libs.deps.tivra.data_structures.ml.data_preparation import FeatureVectors
from varnex_ts_libs.deps.tivra.ml.dl.attention import BiLSTMAttention, LSTMAttention
from varnex_ts_libs.deps.tivra.ml.dl.config import Config

_DEFAULT_CONFIG = """{
    "layers": [
        {"type": "LSTM", "units": 128},
        {"type": "LSTM", "units": 240},
        {"type": "LSTM", "units": 128}
    ],
    "attention_units": 20,
    "prediction_type": "attention"
}"""


class MTSAttention:
    """
    get attention for each timestep for each of the individual univariate timeseries
    get attention for each timestep for all the multivariate timeseries
    get attention for each feature across all timesteps

    The constructor cuts every series of ``mts`` (one feature per series) once into windows of
    ``num_timesteps`` observations, ``mts_sampling_rate`` apart, each followed by a one-observation
    label; every report then trains new networks on those windows (standardised) and returns the
    attention weights that the trained network gives each training window.

    Parameters
    ----------
    mts : MultiTimeSeries
        The keyed multi-series; its ``keys`` name the series.
    num_timesteps : int
        Observations per history window.
    mts_sampling_rate : int or float
        Time ticks between observations.
    config : Config, optional
        The network configuration; None for three LSTM layers (128, 240, 128 units) and
        ``LSTMAttention`` of 20 units.

    Attributes
    ----------
    mts, timesteps, sampling_rate, config
        The arguments (``config`` settled to the default when None).
    prepared_features : list of tuple
        The (key, label, feature window) triples of every series.
    """

    def __init__(self, mts, num_timesteps, mts_sampling_rate, config=None):
        self.mts = mts
        self.timesteps = num_timesteps
        self.sampling_rate = mts_sampling_rate
        S, T = self.sampling_rate, self.timesteps
        self.prepared_features = FeatureVectors.prepare_predictions(
            data_time_series=mts, left_delta=S * (T - 1), right_delta=S, label_range=(S * (T - 1) + 1, S * T),
            feature_range=(0, S * (T - 1)))
        if config is None:
            self.config = MTSAttention.__get_default_config__()
        else:
            self.config = config

    # --- reports ----------------------------------------------------------------------------------

    def _train_and_read(self, x, y, pred_len, num_features, batch_size, epochs):
        input = keras.Input(shape=x.shape[1:])
        out = MTSAttention.__build_model_layers__(self.config, input, pred_len, num_features)
        model = keras.Model(input, out)
        model.compile(optimizer="adam", loss="mse")
        model.fit(x, y, batch_size=batch_size, epochs=epochs, shuffle=True)
        return self.get_attention_map(model, x)

    def get_univariate_attention(self, batch_size=None, epochs=None):
        """Attention weights over the time steps of every window, one network per series: a list of
        arrays, one per key of ``mts.keys``, in that order."""
        T = self.timesteps
        result = []
        for key in self.mts.keys:
            feat, label = [], []
            for triple in self.prepared_features:
                if triple[0] == key and len(triple[2]) == T and len(triple[1]) == 1:
                    feat.append(triple[2])
                    label.append(triple[1])
            feat = np.asarray(feat, dtype=np.float32).reshape(len(feat), T)
            label = np.asarray(label, dtype=np.float32).reshape(len(label), 1)
            n = len(feat)
            if batch_size is None:
                batch_size = int(n / 10)
            if epochs is None:
                epochs = 5
            scaler = StandardScaler()
            x = scaler.fit_transform(feat.reshape(-1, 1)).reshape(n, T, 1)
            y = scaler.transform(label.reshape(-1, 1)).reshape(n, 1, 1)
            result.append(self._train_and_read(x, y, 1, 1, batch_size, epochs))
        return result

    def _joint_windows(self, batch_size, epochs):
        K = len(self.mts.keys)
        features, labels = self.__flatten_mts__()
        if len(features) != K:
            raise ValueError("the prepared windows hold {} series, the multi-series has {} keys".format(
                len(features), K))
        features = np.transpose(features, (1, 2, 0))
        labels = np.transpose(labels, (1, 2, 0))
        n, T = features.shape[0], features.shape[1]
        if batch_size is None:
            batch_size = int(n / 10)
        if epochs is None:
            epochs = 5
        scaler = StandardScaler()
        x = scaler.fit_transform(features.reshape(n * T, K)).reshape(n, T, K)
        y = scaler.transform(labels.reshape(n, K)).reshape(n, 1, K)
        return x, y, K, batch_size, epochs

    def get_mts_temporal_attention(self, batch_size=None, epochs=None):
        """Attention weights over the time steps of every window, one network on all series."""
        x, y, K, batch_size, epochs = self._joint_windows(batch_size, epochs)
        return self._train_and_read(x, y, 1, K, batch_size, epochs)

    def get_mts_spatial_attention(self, batch_size=None, epochs=None):
        """Attention weights over the series of every window, one network on all series."""
        x, y, K, batch_size, epochs = self._joint_windows(batch_size, epochs)
        x = np.transpose(x, (0, 2, 1))
        return self._train_and_read(x, y, 1, K, batch_size, epochs)

    # --- building blocks --------------------------------------------------------------------------

    @staticmethod
    def __build_model_layers__(config, input, pred_len, num_features):
        x = input
        for entry in config.layers:
            x = MTSAttention.__get_layer__(entry)(x)
        if "attention_units" in config.configs:
            attention = LSTMAttention(units=config.configs["attention_units"])
        else:
            attention = BiLSTMAttention(return_attention=True)
        x, _ = attention(x)
        x = layers.Dropout(0.5)(x)
        x = layers.Dense(pred_len * num_features, activation="linear")(x)
        return layers.Reshape((pred_len, num_features))(x)

    @staticmethod
    def __get_layer__(layer):
        if layer.type == "LSTM":
            return layers.LSTM(layer.units, return_sequences=True)
        if layer.type == "BidirectionalLSTM":
            return layers.Bidirectional(layers.LSTM(layer.units, return_sequences=True))
        return None

    @staticmethod
    def __get_default_config__():
        config = Config()
        config.from_json_dict(json.loads(_DEFAULT_CONFIG))
        return config

    def __flatten_mts__(self):
        per_key = {}
        for triple in self.prepared_features:
            per_key.setdefault(triple[0], []).append((triple[1], triple[2]))
        features, labels = [], []
        T = self.timesteps
        for pairs in per_key.values():
            kept = [(label, feature) for label, feature in pairs if len(label) == 1 and len(feature) == T]
            features.append(np.asarray([f for _, f in kept], dtype=np.float32).reshape(len(kept), T))
            labels.append(np.asarray([lab for lab, _ in kept], dtype=np.float32).reshape(len(kept), 1))
        if len({len(f) for f in features}) > 1:
            raise ValueError("the series keep different numbers of complete windows: {}".format(
                {key: len(f) for key, f in zip(per_key, features)}))
        if not features:
            return np.empty((0, 0, T), np.float32), np.empty((0, 0, 1), np.float32)
        return np.stack(features), np.stack(labels)

    def get_attention_map(self, model, input):
        kept = model.layers[:-3]
        att_model = keras.Model(inputs=kept[0].input, outputs=kept[-1].output)
        att_model.compile(optimizer=tf.keras.optimizers.Adam(), loss="mse")
        return att_model.predict(input)[1]
