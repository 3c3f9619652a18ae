"""statsmodels' ARIMA run through the order searches of the engine: the peer of the ARMA and ARIMA
benchmarks of this folder (`bench_forecast_accuracy.py`, `bench_forecasting_models.py`).

The differencing order comes from KPSS (5 %), the stepwise search starts from the engine's four models
and moves to the best neighbour by AICc; the grid search fits every (p, q) with a mean.
"""

import numpy as np
from statsmodels.tsa.arima.model import ARIMA
from statsmodels.tsa.stattools import kpss


def arima_fit(y, p, d, q, constant):
    """The fitted ARIMA(p, d, q) (a constant, or a drift for d = 1, when `constant`), None when the
    fit fails."""
    trend = ("c" if d == 0 else "t") if constant else "n"
    try:
        return ARIMA(y, order=(p, d, q), trend=trend).fit()
    except Exception:
        return None


def kpss_d(y):
    """The number of differences (at most 2) after which KPSS finds the series level-stationary."""
    x, d = np.asarray(y, dtype=float), 0
    while d < 2:
        lags = int(4 * (len(x) / 100) ** 0.25)
        if kpss(x, regression="c", nlags=lags)[0] <= 0.463:
            break
        x, d = np.diff(x), d + 1
    return d


def stepwise(y, pmax=5, qmax=5):
    """The fitted model that the stepwise search (KPSS for d, AICc, at most 94 fits) chooses."""
    d = kpss_d(y)
    may_constant = d < 2
    tried = {}

    def fit(p, q, c):
        if not (0 <= p <= pmax and 0 <= q <= qmax) or (c and not may_constant):
            return None
        key = (p, q, c)
        if key not in tried and len(tried) < 94:
            tried[key] = arima_fit(y, p, d, q, c)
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


def grid(y, pmax, qmax):
    """The fitted ARMA(p, q) with a mean of least AICc over p <= pmax, q <= qmax."""
    fits = [arima_fit(y, p, 0, q, True) for p in range(pmax + 1) for q in range(qmax + 1)]
    return min((f for f in fits if f is not None), key=lambda f: f.aicc)
