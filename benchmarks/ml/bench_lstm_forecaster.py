"""LSTM series estimator (``Pindravok``) against Keras on numpy windows of the same series.

Data (seed 0): 20,000 grid points of a noisy sine, one tick apart, as a library series. The network is
one LSTM of 32 units under a one-step "value" head; windows of L = 24 points.

- ``fit``: ``Pindravok.fit`` (resampling through the engine, windows cut by the engine, 5 epochs of
  batches of 100, shuffled) against Keras training the same network, built and compiled alike, on the
  same windows cut with numpy's ``sliding_window_view``.
- ``predict(ts, 24)``: the estimator's rollout (resampling and windows of the whole series included)
  against 24 single-sample ``predict`` calls of the same trained network, fed back on numpy windows.

Prints the times (best of ``--repeat``, the contenders interleaved), the ratios, the largest difference
of the two rollouts and the process's peak resident memory. Keras' progress output is silenced for both.

    python benchmarks/ml/bench_lstm_forecaster.py [--points N] [--repeat N]
"""

import argparse
import os
import pathlib
import sys

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np  # noqa: E402

from _common import best_of_interleaved, peak_memory_text, quiet  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()

    import tensorflow as tf

    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.functions import interpolators
    from varnex_ts_libs.deps.tivra.ml.dl.config import Config
    from varnex_ts_libs.deps.tivra.ml.dl.Pindravok import Pindravok

    L, horizon = 24, 24
    rng = np.random.default_rng(0)
    t = np.arange(args.points)
    values = np.sin(t / 20.0) + 0.1 * rng.normal(size=args.points)
    ts = tivra.observations(t, values).to_time_series()
    config = Config()
    config.from_json_dict({"layers": [{"type": "LSTM", "units": 32}], "prediction_type": "value"})
    est = Pindravok(1, 1, interpolators.linear(), L, config)

    def peer_fit():
        windows = np.lib.stride_tricks.sliding_window_view(values.astype(np.float32), L + 1)
        features, labels = windows[:, :L, None], windows[:, L:, None]
        net = tf.keras.Sequential([tf.keras.layers.LSTM(32), tf.keras.layers.Dense(1, activation="linear"),
                                   tf.keras.layers.Reshape((1, 1))])
        net.compile(optimizer="adam", loss="mse")
        net.fit(features, labels, 100, 5, shuffle=True)
        return net

    ours_fit, theirs_fit = best_of_interleaved([quiet(lambda: est.fit(ts)), quiet(peer_fit)], args.repeat)
    print(f"fit on {args.points} points (L = {L}, LSTM 32, 5 epochs): Pindravok {ours_fit:.2f} s, "
          f"Keras on numpy windows {theirs_fit:.2f} s, ratio ours/Keras {ours_fit / theirs_fit:.2f}")

    net = est.model.get_model()

    def peer_predict():
        window = np.lib.stride_tricks.sliding_window_view(values.astype(np.float32), L)[-1][None, :, None]
        forecasts = net.predict(window)
        for i in range(1, horizon):
            step = net.predict(np.concatenate([window[:, i:, :], forecasts], axis=1))
            forecasts = np.concatenate([forecasts, step], axis=1)
        return forecasts[0, :, 0]

    result = {}

    def ours_predict():
        result["ours"] = [o.value[0] for o in est.predict(ts, horizon)]

    def theirs_predict():
        result["theirs"] = peer_predict()

    ours_pred, theirs_pred = best_of_interleaved([quiet(ours_predict), quiet(theirs_predict)], args.repeat + 1)
    gap = np.max(np.abs(np.asarray(result["ours"]) - result["theirs"]))
    print(f"predict(ts, {horizon}): Pindravok {ours_pred:.3f} s, {horizon} single-sample Keras calls "
          f"{theirs_pred:.3f} s, ratio ours/Keras {ours_pred / theirs_pred:.2f} (largest difference {gap:.1e})")
    print(peak_memory_text())


if __name__ == "__main__":
    main()
