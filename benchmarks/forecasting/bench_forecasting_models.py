"""Forecasting models against statsmodels: fit + forecast time and accuracy over rolling origins.

For every series and model family, the model is refitted at each of the last N forecast origins
(the full protocol is `--origins 12`) on all values before the origin and forecasts the
next 12 values; the script prints the total fit + forecast time of ours and of statsmodels doing
the same, their ratio (statsmodels time / ours), the mean sMAPE (percent) of both, and the process's peak memory so far.

Series (all shipped with statsmodels): co2 as monthly means (season 12) and as weekly values
(season 52, gaps filled linearly), El Nino sea temperatures by month (season 12), yearly sunspot
numbers (season 11) and the yearly Nile flow (no season).

Families and peers:
  hw-add, hw-mul, hw-damped  ExponentialSmoothing with the same trend/season kinds
  arima                      ARIMA over the same stepwise order search (KPSS for d, AICc)
  arma                       ARIMA(p, 0, q) over the same full grid (p, q <= 2 here)
  bats                       ETSModel with additive errors and a damped trend at the same season
  auto                       the same members fitted one by one (times added; the sMAPE of the
                             member with the least mean absolute one-step error over the last 12
                             training values)

The default run (one origin, co2 by month and the Nile, the exponential-smoothing families) takes
well under a minute; the statsmodels order searches of `arima`, `arma` and `auto` take minutes per
series, so they run when named:

    python benchmarks/forecasting/bench_forecasting_models.py [--origins N] [--series a,b] [--models a,b]
    python benchmarks/forecasting/bench_forecasting_models.py --origins 12 \
        --series co2-monthly,co2-weekly,elnino,sunspots,nile --models hw-add,hw-mul,hw-damped,arima,arma,bats,auto
"""

import argparse
import pathlib
import sys
import time
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
from statsmodels.tsa.exponential_smoothing.ets import ETSModel
from statsmodels.tsa.holtwinters import ExponentialSmoothing

from _common import peak_rss_mib, seasonal_series, smape
from _statsmodels_arima import grid, stepwise
from varnex_ts_libs.deps.tivra import forecasters

HORIZON = 12


# --- ours --------------------------------------------------------------------------------------

def ours(family, y, season):
    n = len(y)
    if family.startswith("hw"):
        kind = "multiplicative" if family == "hw-mul" else "additive"
        # Trained on every whole season of the history (the values after them are stepped through).
        model = forecasters.hws(samples_per_season=max(season, 1), initial_training_seasons=n // max(season, 1),
                                algorithm_type=kind, damp=family == "hw-damped")
    elif family == "arima":
        model = forecasters.arima(min_training_data=n)
    elif family == "arma":
        model = forecasters.arma(min_training_data=n, p_max=2, q_max=2)
    elif family == "bats":
        model = forecasters.bats(n)
    else:
        model = forecasters.auto(n - 12, 12)
    model.update_model(np.arange(n), y)
    return np.array([model.forecast_at(n - 1 + h) for h in range(1, HORIZON + 1)])


# --- statsmodels ---------------------------------------------------------------------------------

def _es(y, season, seasonal, damped):
    use_season = seasonal if season >= 2 else None
    return ExponentialSmoothing(y, trend="add", seasonal=use_season, seasonal_periods=season if use_season else None,
                                damped_trend=damped).fit()


def _ets(y, season):
    return ETSModel(y, error="add", trend="add", damped_trend=True, seasonal="add" if season >= 2 else None,
                    seasonal_periods=season if season >= 2 else None).fit(disp=False)


def peer(family, y, season):
    if family == "hw-add":
        return _es(y, season, "add", False).forecast(HORIZON)
    if family == "hw-mul":
        return _es(y, season, "mul", False).forecast(HORIZON)
    if family == "hw-damped":
        return _es(y, season, "add", True).forecast(HORIZON)
    if family == "arima":
        return stepwise(y).forecast(HORIZON)
    if family == "arma":
        return grid(y, 2, 2).forecast(HORIZON)
    if family == "bats":
        return _ets(y, season).forecast(HORIZON)
    members = [_es(y[:-12], season, "add", False), stepwise(y[:-12]), _ets(y[:-12], season)]
    if np.all(y > 0):
        members.insert(1, _es(y[:-12], season, "mul", False))
    # The least mean absolute one-step error over the last 12 values picks the member, refitted.
    errors = []
    for m in members:
        res = m.append(y[-12:]) if hasattr(m, "append") else None
        fitted = res.fittedvalues[-12:] if res is not None else m.predict(len(y) - 12, len(y) - 1)
        errors.append(np.mean(np.abs(y[-12:] - np.asarray(fitted))))
    best = int(np.argmin(errors))
    refit = [lambda: _es(y, season, "add", False), lambda: stepwise(y), lambda: _ets(y, season)]
    if np.all(y > 0):
        refit.insert(1, lambda: _es(y, season, "mul", False))
    return refit[best]().forecast(HORIZON)


def run(family, y, season, origins, fn):
    start = time.perf_counter()
    scores = []
    for k in range(origins, 0, -1):
        cut = len(y) - HORIZON - k + 1
        forecast = fn(family, y[:cut], season)
        scores.append(smape(y[cut:cut + HORIZON], forecast))
    return time.perf_counter() - start, float(np.mean(scores))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--origins", type=int, default=1)
    parser.add_argument("--series", default="co2-monthly,nile")
    parser.add_argument("--models", default="hw-add,hw-mul,hw-damped,bats")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    data = seasonal_series()
    print("%-12s %-10s %10s %10s %9s %9s %9s %9s" % ("series", "model", "ours s", "peer s", "peer/ours",
                                                    "ours sMAPE", "peer sMAPE", "peak MiB"))
    for name in args.series.split(","):
        y, season = data[name]
        for family in args.models.split(","):
            if family == "hw-mul" and np.any(y <= 0):
                continue
            t_ours, s_ours = run(family, y, season, args.origins, ours)
            t_peer, s_peer = run(family, y, season, args.origins, peer)
            peak = peak_rss_mib()
            print("%-12s %-10s %10.3f %10.3f %8.1fx %9.3f %9.3f %9.0f" % (
                name, family, t_ours, t_peer, t_peer / t_ours, s_ours, s_peer, peak), flush=True)


if __name__ == "__main__":
    main()
