"""Trend-to-residual forecaster on the weekly co2 series against statsmodels AutoReg.

`Fravlund` with the default "auto" lookback (season length guessed from the data) is fitted on
all weeks but the last 52 (gaps interpolated) and forecasts those 52 weeks; the peer is
statsmodels `AutoReg(lags=52, trend="ct")` fitted and forecast on the same split. Both run with
one BLAS thread (small least-squares problems only lose to thread start-up). The script prints the best-of-N fit + forecast times, their ratio, the peak numpy/Python allocations
(tracemalloc) and the sMAPE of each on the held-out year.

    python benchmarks/forecasting/bench_fravlund_co2.py
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from statsmodels.tsa.ar_model import AutoReg
from threadpoolctl import threadpool_limits

from _common import MIB, co2_weekly, measure, smape
from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund

HORIZON = 52


def ours(train):
    model = Fravlund(feature_columns=None, prediction_win=HORIZON).fit(train)
    return model.predict(), model.i_lookback_win


def peer(train):
    result = AutoReg(train, lags=HORIZON, trend="ct").fit()
    return result.predict(start=len(train), end=len(train) + HORIZON - 1), HORIZON


def main():
    series = co2_weekly().to_numpy()
    train, test = series[:-HORIZON], series[-HORIZON:]
    print(f"{'model':>22} {'window':>7} {'time [s]':>9} {'peak [MiB]':>11} {'sMAPE %':>8}")
    times = []
    with threadpool_limits(1):
        for name, fn in (("Fravlund (auto)", ours), ("AutoReg(52, 'ct')", peer)):
            seconds, peak, (forecast, window) = measure(lambda: fn(train), repeat=5)
            times.append(seconds)
            print(f"{name:>22} {window:>7} {seconds:>9.4f} {peak / MIB:>11.2f} {smape(test, forecast):>8.3f}")
    print(f"time ratio Fravlund / AutoReg: {times[0] / times[1]:.2f}")


if __name__ == "__main__":
    main()
