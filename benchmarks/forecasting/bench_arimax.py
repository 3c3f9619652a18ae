"""ARIMAX against statsmodels' SARIMAX with exogenous columns over the same order search.

Data: quarterly growth of real consumption (target) and of real disposable income (exogenous),
statsmodels' macrodata in percent; the first 180 quarters train, the next 20 are forecast, each
from the exogenous value of its quarter. The engine's `arimax` chooses the error orders by the
stepwise AICc search (p, q <= 5); the peer runs the same stepwise search with SARIMAX fits
(constant, the exogenous column, the same d), then forecasts with the chosen model. The script
prints the best times, the ratio, the peak memory each run adds, the chosen orders and the
sMAPE of both forecasts.

    python benchmarks/forecasting/bench_arimax.py [repeat]
"""

import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import macrodata, measure_forked as measure, one_thread_per_numeric_library, smape

one_thread_per_numeric_library()  # before numpy is imported

import numpy as np
from statsmodels.tsa.statespace.sarimax import SARIMAX

from varnex_ts_libs.deps.tivra import forecasters

TRAIN, TEST, MAX_ORDER = 180, 20, 5
MOVES = [(1, 0), (-1, 0), (0, 1), (0, -1), (1, 1), (-1, -1), (1, -1), (-1, 1)]


def sarimax_stepwise(y, x, d):
    """The stepwise search of the engine (start models, then neighbours by AICc) with SARIMAX fits."""
    cap = min(MAX_ORDER, len(y) // 10)
    tried, best = {}, (np.inf, None, None)

    def attempt(p, q):
        nonlocal best
        if not (0 <= p <= cap and 0 <= q <= cap) or (p, q) in tried:
            return False
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fitted = SARIMAX(y, exog=x, order=(p, d, q), trend="c" if d == 0 else "t").fit(disp=False)
        tried[(p, q)] = fitted.aicc
        if fitted.aicc < best[0]:
            best = (fitted.aicc, (p, q), fitted)
            return True
        return False

    for start in [(0, 0), (min(2, cap), min(2, cap)), (min(1, cap), 0), (0, min(1, cap))]:
        attempt(*start)
    moved = True
    while moved:
        p, q = best[1]
        moved = any([attempt(p + dp, q + dq) for dp, dq in MOVES])
    return best[1], best[2]


def main(repeat):
    data = macrodata()
    y = np.diff(np.log(data["realcons"].to_numpy())) * 100
    x = np.diff(np.log(data["realdpi"].to_numpy())) * 100
    actual = y[TRAIN:TRAIN + TEST]

    def engine():
        model = forecasters.arimax()
        model.update_model(list(y[:TRAIN]), [[v] for v in x[:TRAIN]])
        forecast = np.array([model.forecast_ahead(h, [x[TRAIN + h - 1]]) for h in range(1, TEST + 1)])
        return forecast, str(model._j_algorithm)

    t_engine, m_engine, (ours, description) = measure(engine, repeat)
    d = int(description.split("d=")[1].split(",")[0])

    def peer():
        order, fitted = sarimax_stepwise(y[:TRAIN], x[:TRAIN], d)
        forecast = np.array([fitted.forecast(h, exog=np.linspace(x[TRAIN - 1], x[TRAIN + h - 1], h + 1)[1:, None])[-1]
                             for h in range(1, TEST + 1)])
        return forecast, order

    t_peer, m_peer, (theirs, order) = measure(peer, max(1, repeat // 5))
    print("realcons growth on realdpi growth: %d training quarters, %d forecasts" % (TRAIN, TEST))
    print("%-24s %10s %10s %8s  %s" % ("", "best s", "peak MiB", "sMAPE %", "model"))
    print("%-24s %10.4f %10.1f %8.2f  %s" % ("engine arimax()", t_engine, m_engine, smape(ours, actual), description))
    print("%-24s %10.4f %10.1f %8.2f  ARMA%s, d=%d" % ("statsmodels SARIMAX", t_peer, m_peer, smape(theirs, actual),
                                                       order, d))
    print("ratio SARIMAX/engine: %.1fx" % (t_peer / t_engine))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
