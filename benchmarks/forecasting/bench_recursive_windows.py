"""Recursive multi-step forecasts from every window: batched road against the per-window road and
against statsmodels' AutoReg.

Data: the weekly Mauna Loa CO2 series shipped with statsmodels (gaps interpolated). The model is a
`Flatten` lookback of 52 weeks with `LinearRegression`, which is the least-squares AR(52) with an
intercept; from every window of the series it forecasts 12 weeks recursively.

Three roads compute the same numbers:
- ours: `predict_multi_step_sliding_window`, which advances all windows one step per call of the
  final estimator (the batched road);
- the per-window road of the same estimator (`predit_recursive_multi_step` on each window in joblib
  workers), timed after the workers have started;
- the peer: `AutoReg(lags=52, trend="c")` fitted once, then a dynamic prediction of 12 steps from
  every origin.

The script prints the seconds of each road, the ratio of each to ours, the largest difference of
their forecasts from ours, and the peak memory that tracemalloc sees in the calling process (for
ours and the peer in a second, traced run; the per-window road is timed and traced in one run, as
its workers allocate in their own processes and the caller only waits).

    python benchmarks/forecasting/bench_recursive_windows.py [lookback] [steps]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
from sklearn.linear_model import LinearRegression
from statsmodels.tsa.ar_model import AutoReg

from _common import MIB, co2_weekly, timed, traced_peak
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import VESKTimeSeriesEstimator
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import Flatten


def main(lookback, steps):
    X = co2_weekly().to_numpy(dtype=float).reshape(-1, 1)
    n = len(X)
    n_windows = n - steps - lookback + 1
    est = VESKTimeSeriesEstimator([("Flatten", Flatten([0], [0], lookback_win=lookback)),
                                   ("lr", LinearRegression())], [0], [0], lookback_win=lookback,
                                  multistep_prediction_strategy="recursive", multistep_prediction_win=steps).fit(X)
    reference = AutoReg(X[:, 0], lags=lookback, trend="c").fit()

    def batched():
        return est.predict_multi_step_sliding_window(X).reshape(n_windows, steps)

    def per_window():
        return est._recursive_windows_per_window(X, lookback, n_windows)

    def peer():
        return np.array([reference.predict(start=i, end=i + steps - 1, dynamic=True)
                         for i in range(lookback, n - steps + 1)])

    est._recursive_windows_per_window(X[:lookback + steps + 20], lookback, 21)  # start the workers
    t_ours, ours = timed(batched)
    peak_windows, (t_windows, windows) = traced_peak(lambda: timed(per_window))  # timed while traced
    t_peer, theirs = timed(peer)
    print("weekly co2, %d rows, lookback %d, %d recursive steps from each of %d windows"
          % (n, lookback, steps, n_windows))
    print("%-28s %9s %9s %12s %10s" % ("road", "seconds", "road/ours", "max |diff|", "caller MiB"))
    print("%-28s %9.3f %9s %12s %10.1f" % ("batched (ours)", t_ours, "1.00", "-", traced_peak(batched)[0] / MIB))
    print("%-28s %9.3f %9.1f %12.2e %10.1f" % ("per-window road (joblib)", t_windows, t_windows / t_ours,
                                              np.abs(windows - ours).max(), peak_windows / MIB))
    print("%-28s %9.3f %9.1f %12.2e %10.1f" % ("statsmodels AutoReg loop", t_peer, t_peer / t_ours,
                                              np.abs(theirs - ours).max(), traced_peak(peer)[0] / MIB))


if __name__ == "__main__":
    arguments = [int(a) for a in sys.argv[1:]]
    main(*(arguments + [52, 12][len(arguments):]))
