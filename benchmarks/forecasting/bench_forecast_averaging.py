"""Time and peak memory of the holdout accuracy report, which averages overlapping forecasts.

For holdouts of 1,000, 10,000 and 100,000 rows at a horizon of 24, runs
`compute_prediction_accuracy` (one target, "average" mode) and prints its time and its peak memory
(numpy and Python allocations, traced with tracemalloc), which should grow linearly with the rows.
The peer is the padded table of one row per forecast origin averaged column by column with pandas,
the direct way to compute the same means; its table is quadratic in the rows, so it only runs where
it fits in memory, and the ratio (peer time / ours) is printed there.

    python benchmarks/forecasting/bench_forecast_averaging.py
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
import pandas as pd

from _common import MIB, measure
from varnex_ts_libs.utils.jelvanu import compute_prediction_accuracy

HORIZON = 24
ROWS = (1_000, 10_000, 100_000)
PEER_ROWS = (1_000, 2_000, 4_000)


def holdout(n_rows, horizon, seed=0):
    rng = np.random.default_rng(seed)
    truth = rng.normal(size=n_rows).cumsum().reshape(-1, 1)
    origins = n_rows - horizon + 1
    starts = np.arange(origins)[:, None] + np.arange(horizon)[None, :]
    forecasts = (truth[starts, 0] + rng.normal(scale=0.1, size=(origins, horizon))).reshape(-1, 1)
    return truth, forecasts


def padded_table_means(forecasts, horizon):
    rows = []
    for r, row in enumerate(forecasts.reshape(-1, horizon)):
        rows.append([np.nan] * r + list(row))
    return pd.DataFrame(rows).mean(axis=0, skipna=True).to_numpy().reshape(-1, 1)


def main():
    print(f"compute_prediction_accuracy, one target, horizon {HORIZON}")
    print(f"{'rows':>8} {'forecasts':>10} {'time [ms]':>10} {'peak [MiB]':>11} {'input [MiB]':>12}")
    for n_rows in ROWS:
        truth, forecasts = holdout(n_rows, HORIZON)
        seconds, peak, _ = measure(lambda: compute_prediction_accuracy(truth, forecasts, HORIZON))
        print(f"{n_rows:>8} {forecasts.size:>10} {seconds * 1e3:>10.2f} {peak / MIB:>11.2f} "
              f"{forecasts.nbytes / MIB:>12.2f}")

    print()
    print("averaging alone: kernel vs padded pandas table (peer)")
    print(f"{'rows':>8} {'ours [ms]':>10} {'peer [ms]':>10} {'peer/ours':>9} {'ours [MiB]':>11} {'peer [MiB]':>11}")
    from varnex_ts_libs._kernels import average_overlapping_forecasts

    for n_rows in PEER_ROWS:
        _, forecasts = holdout(n_rows, HORIZON)
        table = forecasts.reshape(-1, HORIZON)
        ours_s, ours_peak, ours = measure(lambda: average_overlapping_forecasts(table))
        peer_s, peer_peak, peer = measure(lambda: padded_table_means(forecasts, HORIZON), repeat=1)
        np.testing.assert_allclose(ours, peer.ravel(), rtol=1e-12)
        print(f"{n_rows:>8} {ours_s * 1e3:>10.3f} {peer_s * 1e3:>10.1f} {peer_s / ours_s:>9.0f} "
              f"{ours_peak / MIB:>11.3f} {peer_peak / MIB:>11.1f}")


if __name__ == "__main__":
    main()
