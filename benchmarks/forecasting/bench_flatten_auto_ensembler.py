"""Difference-flatten auto-ensembler on the US macroeconomic series: fit time against the search
budget, and forecast accuracy against statsmodels' ExponentialSmoothing.

Data: real GDP, real consumption and real investment from statsmodels' macrodata (quarterly,
1959-2009). `DifferenceFlattenAutoEnsembler` (lookback 8, horizon 4, multi-output) is fitted
once on the quarters before the last 20 forecast origins, with the given search budget, and then
forecasts the 4 quarters after each of the 20 origins from the 8 quarters up to the origin (one
sliding-window prediction). The peer, `ExponentialSmoothing(trend="add")`, is refitted on the data
up to every origin, one series at a time. The script prints the fit time and its ratio to the
budget, the sMAPE (%) of both over all origins, quarters and series, their ratio, the width of our
95 % intervals at the last origin, and the peak memory that tracemalloc sees during the fit and
during the peer's refits at one origin.

    python benchmarks/forecasting/bench_flatten_auto_ensembler.py [budget_seconds]
"""

import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
from statsmodels.tsa.holtwinters import ExponentialSmoothing

from _common import MIB, macrodata, smape, timed, traced_peak
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import DifferenceFlattenAutoEnsembler

LOOKBACK = 8
HORIZON = 4
ORIGINS = 20


def main(budget):
    data = macrodata()[["realgdp", "realcons", "realinv"]].to_numpy(dtype=float)
    n = len(data)
    origins = range(n - HORIZON - ORIGINS + 1, n - HORIZON + 1)
    est = DifferenceFlattenAutoEnsembler([0, 1, 2], [0, 1, 2], LOOKBACK, HORIZON, total_execution_time=budget,
                                         execution_time_per_pipeline=budget / 5.0,
                                         multistep_prediction_strategy="multioutput",
                                         multistep_prediction_win=HORIZON)
    fit_peak, (fit_seconds, _) = traced_peak(lambda: timed(lambda: est.fit(data[:origins[0]])))  # timed while traced
    # One sliding-window pass forecasts from every origin: the windows end at the origins.
    ours = est.predict(data[origins[0] - LOOKBACK:], prediction_type="sliding_window").reshape(ORIGINS, HORIZON, 3)
    bounds = est.predict_proba(data[origins[-1] - LOOKBACK:origins[-1]])

    def refit(o):
        return np.column_stack([ExponentialSmoothing(data[:o, j], trend="add").fit().forecast(HORIZON)
                                for j in range(3)])

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer_seconds, peer = timed(lambda: [refit(o) for o in origins])
        peer_peak = traced_peak(lambda: refit(origins[-1]))[0] / MIB
    actual = np.array([data[o:o + HORIZON] for o in origins])
    ours_smape, peer_smape = smape(ours, actual), smape(np.array(peer), actual)
    print("macrodata, 3 series, lookback %d, horizon %d, %d origins, budget %.0f s" % (LOOKBACK, HORIZON, ORIGINS,
                                                                                      budget))
    print("fit %.1f s (%.2f x budget), peak %.1f MiB; peer: %.1f s for all refits, peak %.1f MiB per origin" % (
        fit_seconds, fit_seconds / budget, fit_peak / MIB, peer_seconds, peer_peak))
    print("sMAPE %%: DifferenceFlattenAutoEnsembler %.3f, ExponentialSmoothing(trend=add) %.3f, ratio ours/peer %.2f" % (
        ours_smape, peer_smape, ours_smape / peer_smape))
    print("interval widths at the last origin (first quarter): %s" % np.round(
        bounds[:, 0, 1] - bounds[:, 0, 0], 1)[:3])


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 20.0)
