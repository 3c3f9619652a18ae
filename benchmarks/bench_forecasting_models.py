"""Forecasting models against statsmodels: fit + forecast time and accuracy over rolling origins.

For every series and model family, the model is refitted at each of the last N forecast origins
(the full protocol is `--origins 12`) on all values before the origin and forecasts the
next 12 values; the script prints the total fit + forecast time of ours and of statsmodels doing
the same, their ratio, the mean sMAPE (percent) of both, and the process's peak memory so far.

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

    python benchmarks/bench_forecasting_models.py [--origins N] [--series a,b] [--models a,b]
    python benchmarks/bench_forecasting_models.py --origins 12 --series co2-monthly,co2-weekly,elnino,sunspots,nile \
        --models hw-add,hw-mul,hw-damped,arima,arma,bats,auto
"""

import argparse
import resource
import time
import warnings

import numpy as np
import statsmodels.api as sm
from statsmodels.tsa.arima.model import ARIMA
from statsmodels.tsa.exponential_smoothing.ets import ETSModel
from statsmodels.tsa.holtwinters import ExponentialSmoothing
from statsmodels.tsa.stattools import kpss

from varnex_ts_libs.deps.tivra import forecasters

HORIZON = 12


def _series():
    co2 = sm.datasets.co2.load_pandas().data["co2"].interpolate()
    elnino = sm.datasets.elnino.load_pandas().data.drop(columns="YEAR").to_numpy(dtype=float).ravel()
    return {
        "co2-monthly": (co2.resample("MS").mean().to_numpy(dtype=float), 12),
        "co2-weekly": (co2.to_numpy(dtype=float), 52),
        "elnino": (elnino, 12),
        "sunspots": (sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(dtype=float) + 1.0, 11),
        "nile": (sm.datasets.nile.load_pandas().data["volume"].to_numpy(dtype=float), 1),
    }


def smape(actual, forecast):
    actual, forecast = np.asarray(actual), np.asarray(forecast)
    return 100.0 * np.mean(2 * np.abs(forecast - actual) / (np.abs(actual) + np.abs(forecast)))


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


def _kpss_d(y):
    x, d = np.asarray(y, dtype=float), 0
    while d < 2:
        lags = int(4 * (len(x) / 100) ** 0.25)
        if kpss(x, regression="c", nlags=lags)[0] <= 0.463:
            break
        x, d = np.diff(x), d + 1
    return d


def _arima_fit(y, p, d, q, constant):
    trend = ("c" if d == 0 else "t") if constant else "n"
    try:
        return ARIMA(y, order=(p, d, q), trend=trend).fit()
    except Exception:
        return None


def _stepwise(y, pmax=5, qmax=5):
    d = _kpss_d(y)
    may_constant = d < 2
    tried = {}

    def fit(p, q, c):
        if not (0 <= p <= pmax and 0 <= q <= qmax) or (c and not may_constant):
            return None
        key = (p, q, c)
        if key not in tried and len(tried) < 94:
            tried[key] = _arima_fit(y, p, d, q, c)
        return tried.get(key)

    best = None
    for p, q in ((2, 2), (0, 0), (1, 0), (0, 1)):
        r = fit(p, q, may_constant)
        if r is not None and (best is None or r.aicc < best[0].aicc):
            best = (r, p, q, may_constant)
    moved = True
    while moved and best is not None:
        moved = False
        _, bp, bq, bc = best
        for p, q, c in ((bp - 1, bq, bc), (bp + 1, bq, bc), (bp, bq - 1, bc), (bp, bq + 1, bc), (bp - 1, bq - 1, bc),
                        (bp + 1, bq + 1, bc), (bp - 1, bq + 1, bc), (bp + 1, bq - 1, bc), (bp, bq, not bc)):
            r = fit(p, q, c)
            if r is not None and r.aicc < best[0].aicc:
                best, moved = (r, p, q, c), True
                break
    return best[0]


def _grid(y, pmax=2, qmax=2):
    fits = [_arima_fit(y, p, 0, q, True) for p in range(pmax + 1) for q in range(qmax + 1)]
    return min((f for f in fits if f is not None), key=lambda f: f.aicc)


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
        return _stepwise(y).forecast(HORIZON)
    if family == "arma":
        return _grid(y).forecast(HORIZON)
    if family == "bats":
        return _ets(y, season).forecast(HORIZON)
    members = [_es(y[:-12], season, "add", False), _stepwise(y[:-12]), _ets(y[:-12], season)]
    if np.all(y > 0):
        members.insert(1, _es(y[:-12], season, "mul", False))
    # The least mean absolute one-step error over the last 12 values picks the member, refitted.
    errors = []
    for m in members:
        res = m.append(y[-12:]) if hasattr(m, "append") else None
        fitted = res.fittedvalues[-12:] if res is not None else m.predict(len(y) - 12, len(y) - 1)
        errors.append(np.mean(np.abs(y[-12:] - np.asarray(fitted))))
    best = int(np.argmin(errors))
    refit = [lambda: _es(y, season, "add", False), lambda: _stepwise(y), lambda: _ets(y, season)]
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
    data = _series()
    print("%-12s %-10s %10s %10s %8s %9s %9s %9s" % ("series", "model", "ours s", "peer s", "speedup",
                                                    "ours sMAPE", "peer sMAPE", "peak MB"))
    for name in args.series.split(","):
        y, season = data[name]
        for family in args.models.split(","):
            if family == "hw-mul" and np.any(y <= 0):
                continue
            t_ours, s_ours = run(family, y, season, args.origins, ours)
            t_peer, s_peer = run(family, y, season, args.origins, peer)
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            print("%-12s %-10s %10.3f %10.3f %7.1fx %9.3f %9.3f %9.0f" % (
                name, family, t_ours, t_peer, t_peer / t_ours, s_ours, s_peer, peak), flush=True)


if __name__ == "__main__":
    main()
