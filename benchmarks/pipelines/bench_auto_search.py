"""Time-budgeted automated regression search: time used and best score per budget.

Data: the yearly sunspot numbers shipped with statsmodels (1700-2008), as a windowed
regression: the last 12 years predict the year five years after the window. Linear models
lead with their defaults here, while tuned kernel and tree models forecast better, so a larger
budget, which leaves the random tuning more settings to try, finds better pipelines.

For each budget the search (`AutoRegression` over the flat stage graph, with tuning, five
time-ordered folds, R2) runs once, from construction to the fitted best pipeline. The script
prints the seconds that `fit` used, their ratio to the budget, the number of pipelines scored
and the best cross-validated score of the leader board, next to the score of scikit-learn's
default `Ridge` under the same folds as the reference peer. The number of settings per path is
set high so that only the budget ends the tuning.

    python benchmarks/pipelines/bench_auto_search.py [budget ...]
"""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
from sklearn.linear_model import Ridge
from sklearn.model_selection import TimeSeriesSplit, cross_val_score

from _common import peak_memory_text, sunspots
from varnex_ts_libs.vesk.joint_optimizers.auto.dampelor import AutoRegression
from varnex_ts_libs.vesk.joint_optimizers.utils.fimbrolt import get_flat_dag

LAGS = 12
HORIZON = 5


def _sunspot_windows(lags=LAGS, horizon=HORIZON):
    series = sunspots()
    windows = np.lib.stride_tricks.sliding_window_view(series, lags)
    X = windows[:len(windows) - horizon]
    y = series[lags - 1 + horizon:]
    return X, y


def main(budgets):
    X, y = _sunspot_windows()
    peer = cross_val_score(Ridge(), X, y, cv=TimeSeriesSplit(5), scoring="r2").mean()
    print("sunspots, %d yearly lags -> %d years ahead (%d x %d)" % (LAGS, HORIZON, *X.shape))
    print("%7s %8s %11s %7s %9s %9s  %s" % ("budget", "used s", "used/budget", "scored", "best R2",
                                          "Ridge R2", "best pipeline"))
    for budget in budgets:
        search = AutoRegression(stages=get_flat_dag(), level="default", cv=5,
                                total_execution_time=budget,
                                execution_time_per_pipeline=budget / 3.0,
                                num_options_per_pipeline_for_random_search=1000)
        start = time.perf_counter()
        search.fit(X, y)
        used = time.perf_counter() - start
        print("%7.0f %8.2f %11.2f %7d %9.4f %9.4f  %s" % (
            budget, used, used / budget, len(search.explored_score), search.best_score_so_far,
            peer, search.best_path_info[:100]), flush=True)
    print(peak_memory_text())


if __name__ == "__main__":
    main([float(b) for b in sys.argv[1:]] or [5.0, 20.0, 60.0])
