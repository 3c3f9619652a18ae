"""ARIMA and ARMA on series without noise: forecasts after updates against the true continuation
and against statsmodels' ARIMA (its state-space SARIMAX model) of the same orders.

Series: a ramp, a season of 12, a season of 12 on a ramp, a sine of period 6π on a ramp, a
constant, a growing exponential, and the logarithms (of 2 + the values, as the statistical
forecaster takes them) of the two seasons on ramps, each of 24, 48 and 96 training values. Each model is trained
on the first n values, then updated one value at a time with 10 more, forecasting 5 steps ahead
before each update and after the last. Two kinds of update:
  on   the true continuation: the error is the largest distance of a forecast from it
  off  the true continuation less a level step of a fifth of the training range from the first new
       value on: the error is the largest distance from that stepped continuation (a model that
       differences follows the step; a model of levels lags behind it, but must stay bounded)
Errors are in units of the training values' standard deviation (the constant's: of its level);
"worst" is over all forecasts, "last" over those after the tenth update. statsmodels' model is
the same orders (a constant for d = 0, a drift for d = 1, as chosen), fitted by maximum
likelihood on the same values and extended with `append(refit=False)`.

    python benchmarks/forecasting/bench_arima_noiseless.py [--lengths 24,48,96]
"""

import argparse
import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import one_thread_per_numeric_library  # noqa: E402

one_thread_per_numeric_library()

import numpy as np  # noqa: E402
from statsmodels.tsa.arima.model import ARIMA  # noqa: E402

from varnex_ts_libs.deps.tivra import forecasters  # noqa: E402

UPDATES, H = 10, 5
SERIES = {
    "ramp": lambda t: 10 + 2 * t,
    "season": lambda t: 50 + 10 * np.sin(2 * np.pi * t / 12),
    "season+ramp": lambda t: 50 + 10 * np.sin(2 * np.pi * t / 12) + 0.5 * t,
    "sine+ramp": lambda t: np.sin(t / 3) + 0.05 * t,
    "constant": lambda t: np.full(t.shape, 5.0),
    "exponential": lambda t: 10 * 1.03 ** t,
    # what the statistical forecaster's log transform makes of two of them: smooth, but no exact
    # recurrence of low order
    "log season+ramp": lambda t: np.log(2 + 50 + 10 * np.sin(2 * np.pi * t / 12) + 0.5 * t),
    "log sine+ramp": lambda t: np.log(2 + np.sin(t / 3) + 0.05 * t),
}


def orders(model):
    text = str(model._j_fm)
    inner = text[text.index("(", text.index("(") + 1) + 1:text.rindex(")")]
    parts = [p.strip() for p in inner.rstrip(")").split(",")]
    return tuple(int(v) for v in parts[:3]), "with constant" in inner


def ours(family, y, n, values):
    """Forecasts 1..H ahead before each of the updates by `values` and after the last."""
    model = getattr(forecasters, family)(min_training_data=n)
    model.update_model(np.arange(n), y[:n])
    order = orders(model)
    out = []
    for k in range(len(values) + 1):
        if k:
            model.update_model([n + k - 1], [float(values[k - 1])])
        last = n + k - 1
        out.append([model.forecast_at(last + h) for h in range(1, H + 1)])
    return order, np.array(out)


def theirs(y, n, values, order, constant):
    (p, d, q) = order
    trend = ("c" if d == 0 else "t") if constant else "n"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = ARIMA(y[:n], order=(p, d, q), trend=trend).fit()
        except Exception:
            return None
        out = [result.forecast(H)]
        for v in values:
            result = result.append([v], refit=False)
            out.append(result.forecast(H))
    return np.array(out)


def errors(forecasts, target, n, scale):
    """(worst, last) largest distance of the forecasts from `target`, over `scale`."""
    if forecasts is None:
        return float("nan"), float("nan")
    dist = np.array([np.abs(forecasts[k] - target[n + k:n + k + H]) for k in range(len(forecasts))]) / scale
    return float(np.nanmax(dist)) if np.isfinite(dist).all() else float("inf"), float(np.max(dist[-1]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lengths", default="24,48,96")
    args = ap.parse_args()
    print(f"{'series':<16} {'n':>3} {'family':<6} {'orders':<16} {'kind':<4} "
          f"{'ours worst':>10} {'ours last':>10} {'sm worst':>10} {'sm last':>10}")
    for name, make in SERIES.items():
        for n in (int(v) for v in args.lengths.split(",")):
            t = np.arange(n + UPDATES + H, dtype=float)
            y = make(t)
            scale = float(np.std(y[:n])) or abs(float(y[0])) or 1.0
            step = np.where(t >= n, 0.2 * (np.ptp(y[:n]) or abs(float(y[0]))), 0.0)
            for family in ("arima", "arma"):
                for kind, target in (("on", y), ("off", y - step)):
                    values = target[n:n + UPDATES]
                    (order, constant), mine = ours(family, y, n, values)
                    sm = theirs(y, n, values, order, constant)
                    w1, l1 = errors(mine, target, n, scale)
                    w2, l2 = errors(sm, target, n, scale)
                    text = f"({order[0]},{order[1]},{order[2]}){' c' if constant else ''}"
                    print(f"{name:<16} {n:>3} {family:<6} {text:<16} {kind:<4} "
                          f"{w1:>10.2e} {l1:>10.2e} {w2:>10.2e} {l2:>10.2e}", flush=True)


if __name__ == "__main__":
    main()
