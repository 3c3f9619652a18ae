"""Does the automated regression search keep its time budget with gradient boosters installed?

Data: a 5,000-point seasonal series with autoregressive noise, as a windowed regression (the
last 24 values predict the next one). For each budget (default 5 s and 20 s) the search
(`AutoRegression` with random tuning, five time-ordered folds, R2) runs over a stage graph that
holds xgboost and lightgbm (the flat graph: linear, neighbours, kernel, tree and boosting
regressors; `--graph xgboost` or `lgbm` for the booster-only graphs). The script prints the
wall time of `fit`, the part of it spent on the final refit of the best pipeline on all rows,
the search time over the budget (target <= 1.2), the pipelines scored, the best
cross-validated R2 and, as the reference peer, the R2 of scikit-learn's default `Ridge` under
the same folds; then the peak resident memory.

    python benchmarks/pipelines/bench_search_budget.py [--budgets 5 20] [--graph flat|xgboost|lgbm]
"""

import argparse
import pathlib
import sys
import time
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
from sklearn.base import clone
from sklearn.linear_model import Ridge
from sklearn.model_selection import TimeSeriesSplit, cross_val_score

from _common import peak_memory_text
from varnex_ts_libs.vesk.joint_optimizers.auto.dampelor import AutoRegression
from varnex_ts_libs.vesk.joint_optimizers.utils import fimbrolt

LAGS = 24
GRAPHS = {"flat": fimbrolt.get_flat_dag, "xgboost": fimbrolt.get_xgb_dag, "lgbm": fimbrolt.get_lgbm_dag}


def _series_windows(n=5_000, lags=LAGS):
    rng = np.random.default_rng(0)
    noise = np.zeros(n + lags)
    for t in range(1, len(noise)):
        noise[t] = 0.7 * noise[t - 1] + rng.normal(scale=0.3)
    t = np.arange(len(noise))
    series = np.sin(2 * np.pi * t / 24) + 0.5 * np.sin(2 * np.pi * t / 168) + noise
    windows = np.lib.stride_tricks.sliding_window_view(series, lags)
    return windows[:-1][-n:], series[lags:][-n:]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--budgets", type=float, nargs="*", default=[5.0, 20.0])
    parser.add_argument("--graph", choices=sorted(GRAPHS), default="flat")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    X, y = _series_windows()
    peer = cross_val_score(Ridge(), X, y, cv=TimeSeriesSplit(5), scoring="r2").mean()
    print(f"{len(X)} rows x {LAGS} lags, graph {args.graph!r}; peer: Ridge() R2 {peer:.4f}")
    print("%7s %8s %8s %10s %7s %9s  %s" % ("budget", "fit s", "refit s", "over ratio", "scored",
                                            "best R2", "best pipeline"))
    for budget in args.budgets:
        search = AutoRegression(stages=GRAPHS[args.graph](), level="default", cv=5, scoring="r2",
                                total_execution_time=budget, execution_time_per_pipeline=budget / 3.0,
                                num_options_per_pipeline_for_random_search=1000)
        start = time.perf_counter()
        search.fit(X, y)
        used = time.perf_counter() - start
        refit_model = clone(search.best_estimator_so_far)
        refit_start = time.perf_counter()
        refit_model.fit(X, y)
        refit = time.perf_counter() - refit_start
        print("%7.0f %8.2f %8.2f %10.2f %7d %9.4f  %s" % (
            budget, used, refit, (used - refit) / budget, len(search.explored_score),
            search.best_score_so_far, search.best_path_info[:90]), flush=True)
    print(peak_memory_text())


if __name__ == "__main__":
    main()
