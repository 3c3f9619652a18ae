"""Time-budgeted automated regression search: time used and best score per budget.

For each data set and budget the search (`AutoRegression` over the flat stage graph, five
time-ordered folds, R2) runs once; the script prints the seconds used, their ratio to the
budget, the number of pipelines scored and the best cross-validated score, next to the score of
scikit-learn's default `Ridge` under the same folds as the reference peer.

Data sets: scikit-learn's diabetes data and weekly Mauna Loa CO2 concentrations shipped with
statsmodels, as a windowed regression (52 weekly changes predict the next change).

    python benchmarks/bench_auto_search.py [budget ...]
"""

import sys
import time

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import Ridge
from sklearn.model_selection import TimeSeriesSplit, cross_val_score

from varnex_ts_libs.vesk.joint_optimizers.auto.dampelor import AutoRegression
from varnex_ts_libs.vesk.joint_optimizers.utils.fimbrolt import get_flat_dag


def _co2_windows(lags=52):
    import statsmodels.api as sm

    series = sm.datasets.co2.load_pandas().data["co2"].interpolate().bfill().to_numpy()
    change = np.diff(series)
    X = np.lib.stride_tricks.sliding_window_view(change[:-1], lags)
    y = change[lags:]
    return X, y


def _data_sets():
    X, y = load_diabetes(return_X_y=True)
    yield "diabetes (442 x 10)", X, y
    X, y = _co2_windows()
    yield "co2 weekly changes (%d x %d)" % X.shape, X, y


def main(budgets):
    print("%-30s %7s %8s %6s %7s %10s %10s" % ("data set", "budget", "used s", "ratio",
                                             "scored", "best R2", "Ridge R2"))
    for name, X, y in _data_sets():
        peer = cross_val_score(Ridge(), X, y, cv=TimeSeriesSplit(5), scoring="r2").mean()
        for budget in budgets:
            search = AutoRegression(stages=get_flat_dag(), level="default", cv=5,
                                    total_execution_time=budget,
                                    execution_time_per_pipeline=budget / 3.0)
            start = time.perf_counter()
            search.fit(X, y)
            used = time.perf_counter() - start
            print("%-30s %7.0f %8.2f %6.2f %7d %10.4f %10.4f" % (
                name, budget, used, used / budget, len(search.explored_score),
                search.best_score_so_far, peer), flush=True)


if __name__ == "__main__":
    main([float(b) for b in sys.argv[1:]] or [5.0, 20.0, 60.0])
