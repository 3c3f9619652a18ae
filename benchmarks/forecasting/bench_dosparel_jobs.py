"""Multi-target forecaster: fit + forecast of 8 seasonal targets, one task per target.

`Dosparel` with the "auto" lookback is fitted on 8 seasonal series of 10,000 points (seasons 7
to 52) and forecasts 12 steps, with `n_jobs` 1 (targets one after another) and `n_jobs` 4
(joblib tasks in worker processes, which receive the forecasters pickled from the compiled
modules). BLAS runs one thread in every process, so that only the task parallelism differs.
The workers are started once before timing. The script prints the best-of-N times,
the speed-up, the peak numpy/Python allocations of the calling process (tracemalloc) and
whether both runs give the same forecasts. The speed-up needs 4 free cores.

    python benchmarks/forecasting/bench_dosparel_jobs.py
"""

import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import numpy as np  # noqa: E402  (after the thread settings, which the BLAS reads when loaded)

from _common import MIB, measure  # noqa: E402
from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel  # noqa: E402

POINTS = 10_000
SEASONS = (7, 12, 24, 52, 9, 30, 14, 48)


def table():
    t = np.arange(POINTS)
    rng = np.random.default_rng(0)
    return np.column_stack([0.001 * (j + 1) * t + np.sin(2 * np.pi * t / p) + rng.normal(0, 0.3, POINTS)
                            for j, p in enumerate(SEASONS)])


def fit_forecast(data, n_jobs):
    model = Dosparel(target_columns=list(range(len(SEASONS))), n_jobs=n_jobs).fit(data)
    return model.predict(), model.lookback_win


def main():
    data = table()
    fit_forecast(data, 4)  # start the worker processes
    print(f"{'n_jobs':>6} {'time [s]':>9} {'caller peak [MiB]':>18} {'largest window':>15}")
    results = {}
    for n_jobs in (1, 4):
        seconds, peak, (forecast, window) = measure(lambda: fit_forecast(data, n_jobs), repeat=3)
        results[n_jobs] = (seconds, forecast)
        print(f"{n_jobs:>6} {seconds:>9.3f} {peak / MIB:>18.2f} {window:>15}")
    print(f"speed-up n_jobs 4 / 1: {results[1][0] / results[4][0]:.2f} "
          f"(cores available: {len(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.1f})")
    print("same forecasts:", bool(np.allclose(results[1][1], results[4][1], rtol=1e-12)))


if __name__ == "__main__":
    main()
