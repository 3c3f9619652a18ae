"""LSTM forecaster of one series of the time-series library: trained on windows of the series
resampled to a fixed grid, forecasting further ahead by feeding its own forecasts back."""

import numpy as np
from sklearn.base import BaseEstimator

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.ml import pulvenor
from varnex_ts_libs.deps.tivra.ml.dl.config import Config  # noqa: F401  (the configuration it takes)
from varnex_ts_libs.deps.tivra.ml.dl.nokrevan import LSTMForecasting


class Pindravok(BaseEstimator):
    """One-step LSTM forecaster of a library series, rolled forward for longer forecasts.

    ``fit`` resamples the series onto a grid of period ``sampling_rate``, cuts it through the engine
    into windows of ``seq_len`` grid points, each labelled with the grid point that follows, and trains
    a new ``LSTMForecasting`` on them (batches of 100, 5 epochs, shuffled). ``predict`` starts from the
    newest ``seq_len`` grid points of the series it is given and feeds every forecast back as the next
    input step: while fewer than ``seq_len`` forecasts exist the input keeps ``seq_len`` steps; after
    that it is all the forecasts made so far, one step longer each time.

    Parameters
    ----------
    num_features : int
        Values in one observation of the series.
    sampling_rate : int or float
        Period of the resampling grid, in the series' time-tick units; also the step between forecasts.
    interpolator : engine interpolator or callable
        Fills the grid in the series' ``resample``.
    seq_len : int
        Grid points in one input window.
    config : Config
        The network configuration: a "value" head with ``prediction_length`` 1 and ``num_features``
        equal to this estimator's (the defaults of ``Config`` suit a series of single values).

    Attributes
    ----------
    model : LSTMForecasting or None
        The trained network owner; None until a ``fit`` has finished.
    num_feats : int
        The same value as ``num_features`` (both names can be read and assigned).
    """

    def __init__(self, num_features, sampling_rate, interpolator, seq_len, config):
        self.sampling_rate = sampling_rate
        self.interpolator = interpolator
        self.seq_len = seq_len
        self.config = config
        self.model = None
        self.num_features = num_features

    @property
    def num_feats(self):
        return self.num_features

    @num_feats.setter
    def num_feats(self, value):
        self.num_features = value

    def _windows(self, ts):
        """The (label, feature) pairs of the engine's windows over ``ts`` resampled to the grid."""
        s, L, p = self.sampling_rate, self.seq_len, 1
        ts_resampled = ts.resample(s, self.interpolator)
        feats = pulvenor.prepare_predictions(data_time_series=ts_resampled, left_delta=s * (L - 1), right_delta=s,
                                             label_range=(s * (L - p) + 1, s * L), feature_range=(0, s * (L - 1)))
        return [(label, feature) for _, label, feature in feats]

    def _stack(self, parts, length):
        if not parts:
            return np.empty((0, length, self.num_feats), dtype=np.float32)
        return np.asarray(parts, dtype=np.float32).reshape(-1, length, self.num_feats)

    def fit(self, ts):
        """Train a new network on the windows of ``ts``; returns None."""
        L, p = self.seq_len, 1
        kept = [(label, feature) for label, feature in self._windows(ts) if len(feature) == L and len(label) == p]
        features = self._stack([feature for _, feature in kept], L)
        labels = self._stack([label for label, _ in kept], p)
        forecaster = LSTMForecasting(self.config)
        forecaster.train(features, labels, batch_size=100, epochs=5, shuffle=True)
        self.model = forecaster

    def predict(self, ts, num_predictions):
        """``num_predictions`` forecasts (at least one) after the last tick of ``ts``, one grid period
        apart, as a series whose values are lists of ``num_features`` numbers."""
        s, L = self.sampling_rate, self.seq_len
        complete = [feature for _, feature in self._windows(ts) if len(feature) == L]
        features = self._stack(complete[-1:], L)
        prediction_tt = ts.materialize().last().time_tick + s
        last_feature = features[len(features) - 1].reshape(-1, L, self.num_feats)
        predictions = self.model.predict(last_feature)
        ts_builder = tivra.builder()
        ts_builder.add((prediction_tt, predictions[0][-1].tolist()))
        for i in range(1, num_predictions):
            step_input = np.concatenate([last_feature[:, i:, :], predictions], axis=1)
            new_prediction = self.model.predict(step_input)
            predictions = np.concatenate([predictions, new_prediction], axis=1)
            prediction_tt = prediction_tt + s
            ts_builder.add((prediction_tt, predictions[0][-1].tolist()))
        return ts_builder.result()
