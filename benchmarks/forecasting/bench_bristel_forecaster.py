"""Per-row sliding-window prediction of the statistical forecaster against statsmodels' per-row road,
and the best-imputer search over the default imputer catalogue.

1. ARIMA. Three seasonal series with trend and noise (seed 0), 2,000 rows; `BristelForecaster("arima")`
   is fitted on the first 1,000 rows (one engine model per target, orders chosen by the engine), then
   `predict(X[1000:], prediction_type="sliding_window", prediction_horizon=1)` gives the one-step
   forecast of each of the next 1,000 rows. Peer: statsmodels' `ARIMA` at the orders the engine chose,
   fitted on the same 1,000 rows; per row and target `forecast(1)` and then
   `ARIMAResults.append([value], refit=False)`. The fits are not timed. Printed: the time per row of
   both, the ratio (target: at least 50x), the sMAPE of both forecasts and the peak memory.
2. Holt-Winters (additive, season 12) timed the same way. Peer: statsmodels' `ExponentialSmoothing`
   with the smoothing parameters and initial states of its own fit on the 1,000 rows, refiltered per
   row (`fit(optimized=False)` on the grown history) and forecast one step; it has no update of its
   own. The peer runs on the first `--hw-peer-rows` rows only (its cost per row is printed).
3. `search_best_imputer` over `VarnexTSImputer.get_default_imputer_list()` on a 5,000 x 5 table of
   smooth seasonal columns with 10 % of the cells missing: its time and the winner with its score.

    python benchmarks/forecasting/bench_bristel_forecaster.py [--peer-rows N] [--hw-peer-rows N] [--skip-imputers]
"""

import argparse
import pathlib
import sys
import time
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import one_thread_per_numeric_library, peak_memory_text, smape

one_thread_per_numeric_library()  # before numpy is imported

import numpy as np
from statsmodels.tsa.arima.model import ARIMA
from statsmodels.tsa.holtwinters import ExponentialSmoothing

from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.transforms.imputers import VarnexTSImputer
from varnex_ts_libs.utils.gesmalto import search_best_imputer

TRAIN, NEW, TARGETS, SEASON = 1000, 1000, 3, 12


def series():
    rng = np.random.default_rng(0)
    t = np.arange(TRAIN + NEW)
    columns = []
    for k in range(TARGETS):
        noise = np.zeros(t.size)
        e = rng.normal(0, 1, t.size)
        for i in range(1, t.size):
            noise[i] = 0.5 * noise[i - 1] + e[i]
        columns.append(50 + 10 * (k + 1) * np.sin(2 * np.pi * t / SEASON) + 0.01 * (k + 1) * t + noise)
    return np.column_stack(columns)


def engine_orders(forecaster):
    """(p, d, q, constant) of each engine ARIMA model, read from its description."""
    orders = []
    for model in forecaster.model:
        text = str(model)
        inside = text[text.index("ARIMA(") + 6:text.index(")")]
        p, d, q = (int(v) for v in inside.split(",")[:3])
        orders.append((p, d, q, "constant" in inside))
    return orders


def ours(algorithm, X, **kwargs):
    forecaster = BristelForecaster(algorithm, log_transformed=False, **kwargs).fit(X[:TRAIN])
    start = time.perf_counter()
    out = forecaster.predict(X[TRAIN:], prediction_type="sliding_window", prediction_horizon=1)
    return forecaster, out, time.perf_counter() - start


def statsmodels_arima(X, orders, rows):
    forecasts = np.empty((rows, TARGETS))
    seconds = 0.0
    for c, (p, d, q, constant) in enumerate(orders):
        trend = ("t" if d == 1 else "c") if constant else "n"
        result = ARIMA(X[:TRAIN, c], order=(p, d, q), trend=trend).fit()
        start = time.perf_counter()
        for r in range(rows):
            forecasts[r, c] = result.forecast(1)[0]
            result = result.append([X[TRAIN + r, c]], refit=False)
        seconds += time.perf_counter() - start
    return forecasts, seconds


def statsmodels_holt_winters(X, rows):
    forecasts = np.empty((rows, TARGETS))
    seconds = 0.0
    for c in range(TARGETS):
        fit = ExponentialSmoothing(X[:TRAIN, c], trend="add", seasonal="add", seasonal_periods=SEASON).fit()
        params = fit.params
        start = time.perf_counter()
        for r in range(rows):
            history = X[:TRAIN + r, c]
            refit = ExponentialSmoothing(
                history, trend="add", seasonal="add", seasonal_periods=SEASON, initialization_method="known",
                initial_level=params["initial_level"], initial_trend=params["initial_trend"],
                initial_seasonal=params["initial_seasons"]).fit(
                smoothing_level=params["smoothing_level"], smoothing_trend=params["smoothing_trend"],
                smoothing_seasonal=params["smoothing_seasonal"], optimized=False)
            forecasts[r, c] = refit.forecast(1)[0]
        seconds += time.perf_counter() - start
    return forecasts, seconds


def imputer_table():
    rng = np.random.default_rng(1)
    t = np.arange(5000)
    X = np.column_stack([20 + 5 * np.sin(2 * np.pi * t / (24 + 7 * k)) + 0.002 * k * t + rng.normal(0, 0.3, t.size)
                         for k in range(5)])
    X[rng.random(X.shape) < 0.1] = np.nan
    return X


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer-rows", type=int, default=NEW)
    parser.add_argument("--hw-peer-rows", type=int, default=100)
    parser.add_argument("--skip-imputers", action="store_true")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    X = series()
    actual = X[TRAIN:]

    forecaster, mine, mine_s = ours("arima", X)
    orders = engine_orders(forecaster)
    theirs, theirs_s = statsmodels_arima(X, orders, args.peer_rows)
    mine_row, theirs_row = mine_s / NEW, theirs_s / args.peer_rows
    print(f"ARIMA, {NEW} rows x {TARGETS} targets after a fit on {TRAIN} rows; engine orders {orders}")
    print(f"  BristelForecaster sliding window: {mine_s * 1e3:8.1f} ms, {mine_row * 1e6:8.1f} us/row")
    print(f"  statsmodels append+forecast ({args.peer_rows} rows): {theirs_s * 1e3:8.1f} ms, "
          f"{theirs_row * 1e6:8.1f} us/row")
    print(f"  ratio (statsmodels / ours, per row): {theirs_row / mine_row:.0f}x (target >= 50x)")
    print(f"  sMAPE one step: ours {smape(mine[:args.peer_rows], actual[:args.peer_rows]):.3f} %, "
          f"statsmodels {smape(theirs, actual[:args.peer_rows]):.3f} %")

    _, mine, mine_s = ours("hw", X, samples_per_season=SEASON, initial_training_seasons=TRAIN // SEASON)
    theirs, theirs_s = statsmodels_holt_winters(X, args.hw_peer_rows)
    mine_row, theirs_row = mine_s / NEW, theirs_s / args.hw_peer_rows
    print(f"Holt-Winters additive, season {SEASON}, {NEW} rows x {TARGETS} targets")
    print(f"  BristelForecaster sliding window: {mine_s * 1e3:8.1f} ms, {mine_row * 1e6:8.1f} us/row")
    print(f"  statsmodels refiltered per row ({args.hw_peer_rows} rows): {theirs_s * 1e3:8.1f} ms, "
          f"{theirs_row * 1e6:8.1f} us/row")
    print(f"  ratio (statsmodels / ours, per row): {theirs_row / mine_row:.0f}x")
    print(f"  sMAPE one step: ours {smape(mine[:args.hw_peer_rows], actual[:args.hw_peer_rows]):.3f} %, "
          f"statsmodels {smape(theirs, actual[:args.hw_peer_rows]):.3f} %")

    print("after the forecasters, " + peak_memory_text())
    if not args.skip_imputers:
        table = imputer_table()
        candidates = VarnexTSImputer.get_default_imputer_list()
        start = time.perf_counter()
        best, score, scores = search_best_imputer(table, candidates)
        seconds = time.perf_counter() - start
        print(f"search_best_imputer, 5000 x 5, 10 % missing, {len(candidates)} catalogue imputers: {seconds:.1f} s")
        print(f"  winner {VarnexTSImputer.get_display_name(best)} (MAE {score:.4f}); scores: "
              + ", ".join(f"{VarnexTSImputer.get_display_name(c)} {s:.3f}" for c, s in scores))
    print(peak_memory_text())


if __name__ == "__main__":
    main()
