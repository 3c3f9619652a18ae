"""VAR forecaster against statsmodels' VAR with the lag order by AIC.

Data: the quarterly log growth of real GDP, consumption and investment (statsmodels' macrodata,
202 rows). Each run fits the model (lag order by AIC, OLS) on the rows and forecasts eight
quarters; the engine's forecasts must equal statsmodels' to 1e-8. The script prints the best
time of each, the ratio and the peak memory each run adds.

    python benchmarks/forecasting/bench_var.py [repeat]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import macrodata, measure_forked as measure, one_thread_per_numeric_library

one_thread_per_numeric_library()  # before numpy is imported

import numpy as np
from statsmodels.tsa.api import VAR

from varnex_ts_libs.deps.tivra import forecasters

STEPS = 8


def main(repeat):
    data = macrodata()
    y = np.diff(np.log(data[["realgdp", "realcons", "realinv"]].to_numpy()), axis=0)
    ticks = np.arange(len(y))

    def engine():
        model = forecasters.var()
        model.updateModel(ticks, y)
        return np.array([list(model.forecastAhead(h)) for h in range(1, STEPS + 1)])

    def peer():
        fitted = VAR(y).fit(ic="aic")
        return fitted.forecast(y[len(y) - fitted.k_ar:], STEPS)

    t_engine, m_engine, ours = measure(engine, repeat)
    t_peer, m_peer, theirs = measure(peer, repeat)
    diff = float(np.max(np.abs(ours - theirs)))
    print("VAR(ic=aic) on %d x %d rows, %d steps" % (*y.shape, STEPS))
    print("%-22s %10s %10s" % ("", "best ms", "peak MiB"))
    print("%-22s %10.3f %10.1f" % ("engine var()", t_engine * 1e3, m_engine))
    print("%-22s %10.3f %10.1f" % ("statsmodels VAR", t_peer * 1e3, m_peer))
    print("ratio statsmodels/engine: %.1fx   largest forecast difference: %.2e" % (t_peer / t_engine, diff))
    assert diff < 1e-8


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 20)
