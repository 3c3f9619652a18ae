"""Holdout prediction of the statistical forecaster against statsmodels' Holt-Winters re-filtered at
every origin.

Series: the monthly CO2 concentrations that statsmodels ships (weekly values averaged per month, gaps
interpolated), 526 months; the last 120 are the holdout, the months before them the training part.

- Ours: `BristelForecaster("hw", algorithm_type="additive", samples_per_season=12,
  initial_training_seasons=33, log_transformed=False, prediction_horizon=12)` (trained on the 33
  whole seasons of the training part, the months after them stepped through) fitted on the training
  part (not timed), then `Predict.predict_and_adjust_by_imputation_mask` on the holdout: the 12-step
  forecasts of all 109 origins whose horizon lies in the holdout, each origin after one more holdout
  month, averaged per month where origins overlap.
- Peer: statsmodels' `ExponentialSmoothing` (additive trend and season, period 12) fitted once on the
  training part (not timed); at every origin the model is re-filtered over the training part and the
  holdout months before the origin with the fitted smoothing parameters and initial states
  (`fit(optimized=False)`: the peer has no update of its own) and forecast 12 steps; the same 109
  origins are averaged the same way.

Printed: the time of each (best of several runs, both in forked children with their peak memory
growth), the ratio (target: at least 25x) and the holdout sMAPE of both (target: ours within 5 % of
statsmodels').

    python benchmarks/forecasting/bench_holdout_prediction.py [--repeat N]
"""

import argparse
import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import co2_monthly, measure_forked, one_thread_per_numeric_library, peak_memory_text, smape

one_thread_per_numeric_library()  # before numpy is imported

import numpy as np
from statsmodels.tsa.holtwinters import ExponentialSmoothing

from varnex_ts_libs._kernels import average_overlapping_forecasts
from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.utils.predict import Predict

HOLDOUT, HORIZON, SEASON = 120, 12, 12


def ours(train, holdout):
    forecaster = BristelForecaster("hw", algorithm_type="additive", samples_per_season=SEASON,
                                   initial_training_seasons=len(train) // SEASON, log_transformed=False,
                                   prediction_horizon=HORIZON)
    forecaster.fit(train.reshape(-1, 1))
    y = holdout.reshape(-1, 1)

    def run():
        _, forecasts = Predict.predict_and_adjust_by_imputation_mask(forecaster, y, y)
        return forecasts.ravel()

    return run


def statsmodels_peer(train, holdout):
    params = ExponentialSmoothing(train, trend="add", seasonal="add", seasonal_periods=SEASON).fit().params

    def run():
        origins = []
        for k in range(len(holdout) - HORIZON + 1):
            history = np.concatenate([train, holdout[:k]])
            model = ExponentialSmoothing(
                history, trend="add", seasonal="add", seasonal_periods=SEASON, initialization_method="known",
                initial_level=params["initial_level"], initial_trend=params["initial_trend"],
                initial_seasonal=params["initial_seasons"])
            fitted = model.fit(smoothing_level=params["smoothing_level"], smoothing_trend=params["smoothing_trend"],
                               smoothing_seasonal=params["smoothing_seasonal"], optimized=False)
            origins.append(fitted.forecast(HORIZON))
        return average_overlapping_forecasts(np.asarray(origins))

    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    series = co2_monthly()
    train, holdout = series[:-HOLDOUT], series[-HOLDOUT:]
    origins = HOLDOUT - HORIZON + 1

    mine_s, mine_mib, mine = measure_forked(ours(train, holdout), repeat=args.repeat * 4)
    theirs_s, theirs_mib, theirs = measure_forked(statsmodels_peer(train, holdout), repeat=args.repeat)
    mine_smape, theirs_smape = smape(holdout, mine), smape(holdout, theirs)
    print(f"CO2 monthly, {len(train)} training months, holdout {HOLDOUT}, horizon {HORIZON}, {origins} origins")
    print(f"  BristelForecaster + holdout driver: {mine_s * 1e3:8.2f} ms ({mine_s / origins * 1e6:7.1f} us/origin), "
          f"peak memory growth {mine_mib:.1f} MiB")
    print(f"  statsmodels ExponentialSmoothing re-filtered per origin: {theirs_s * 1e3:8.1f} ms "
          f"({theirs_s / origins * 1e3:5.2f} ms/origin), peak memory growth {theirs_mib:.1f} MiB")
    print(f"  ratio (statsmodels / ours): {theirs_s / mine_s:.0f}x (target >= 25x)")
    print(f"  holdout sMAPE: ours {mine_smape:.4f} %, statsmodels {theirs_smape:.4f} % "
          f"({(mine_smape / theirs_smape - 1) * 100:+.1f} %, target within 5 %)")
    print(peak_memory_text())


if __name__ == "__main__":
    main()
