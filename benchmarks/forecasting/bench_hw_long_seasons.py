"""Holt-Winters with a season of a quarter of the rows: the statistical forecaster's default "hw"
model against statsmodels.

`BristelForecaster("hw")` sets the season to a quarter of the training rows, so the season grows with
the history. One series per size (1,000, 2,000 and 5,000 rows; seed 0): a linear trend, a season of
rows / 4 values, a weekly wave and Gaussian noise. Ours: `BristelForecaster("hw",
log_transformed=False).fit` on the rows, then `predict(prediction_horizon=H)` with H = rows / 10.
Peer: statsmodels' `ExponentialSmoothing(trend="add", seasonal="add", seasonal_periods=rows // 4)`
with its estimated initial states, `fit()` and `forecast(H)`. Each contender runs in a forked child
(its time, the best of `--repeat` runs, and its peak resident-memory growth are its own). Printed per
size: both times, their ratio (peer / ours), both peak memories and the sMAPE of both forecasts
against the series' continuation.

    python benchmarks/forecasting/bench_hw_long_seasons.py [--sizes 1000 2000 5000] [--repeat N]
"""

import argparse
import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import measure_forked, one_thread_per_numeric_library, peak_memory_text, smape

one_thread_per_numeric_library()  # before numpy is imported

import numpy as np
from statsmodels.tsa.holtwinters import ExponentialSmoothing

from varnex_ts_libs.bristel.gorvantel import BristelForecaster


def series(rows, horizon):
    """A training series of `rows` values with a season of rows / 4, and its next `horizon` values."""
    rng = np.random.default_rng(0)
    t = np.arange(rows + horizon, dtype=float)
    y = 50 + 0.01 * t + 8 * np.sin(2 * np.pi * t / (rows // 4)) + 2 * np.sin(2 * np.pi * t / 7) + rng.normal(0, 1, t.size)
    return y[:rows], y[rows:]


def ours(train, horizon):
    forecaster = BristelForecaster("hw", log_transformed=False).fit(train.reshape(-1, 1))
    return np.asarray(forecaster.predict(prediction_horizon=horizon), dtype=float).ravel()


def peer(train, horizon):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # convergence notes of the optimiser
        fit = ExponentialSmoothing(train, trend="add", seasonal="add", seasonal_periods=train.size // 4,
                                   initialization_method="estimated").fit()
    return np.asarray(fit.forecast(horizon), dtype=float)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 2000, 5000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"{'rows':>6} {'season':>6} {'ours s':>9} {'peer s':>9} {'peer/ours':>9} {'ours MiB':>9} {'peer MiB':>9}"
          f" {'ours sMAPE':>10} {'peer sMAPE':>10}")
    for rows in args.sizes:
        horizon = rows // 10
        train, future = series(rows, horizon)
        repeat = args.repeat if rows <= 2000 else 1
        t_ours, mem_ours, f_ours = measure_forked(lambda: ours(train, horizon), repeat)
        t_peer, mem_peer, f_peer = measure_forked(lambda: peer(train, horizon), repeat)
        print(f"{rows:>6} {rows // 4:>6} {t_ours:>9.3f} {t_peer:>9.3f} {t_peer / t_ours:>9.1f} {mem_ours:>9.1f}"
              f" {mem_peer:>9.1f} {smape(future, f_ours[:horizon]):>10.2f} {smape(future, f_peer):>10.2f}", flush=True)
    print(peak_memory_text())


if __name__ == "__main__":
    main()
