"""`customTimeSeriesFeatures` on one window of many columns, against pandas on the same window.

One window of 10 rows and 1,000 / 2,000 / 4,000 columns, the pandas aggregations mean and max of
every column (one task, n_jobs=1). Peer: pandas' ``DataFrame.agg(["mean", "max"])`` of the window,
the same values. Prints each time (best of `--repeat`), the ratio ours / pandas, the peak
resident-memory growth of each (a forked process) and the exponent of our time in the column count
between the sizes: the features are computed column by column, so the time grows with the columns,
no faster.

    python benchmarks/windows/bench_custom_features_wide.py [--columns 1000,2000,4000] [--repeat N]
"""

import argparse
import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
import pandas as pd

from _common import measure_forked

ROWS = 10


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--columns", default="1000,2000,4000")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()

    from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import customTimeSeriesFeatures

    rng = np.random.default_rng(0)
    previous = None
    for columns in [int(c) for c in args.columns.split(",")]:
        X = rng.normal(size=(ROWS + 1, columns))
        transformer = customTimeSeriesFeatures(list(range(columns)), [0], func_list=None,
                                               pd_func_list=["mean", "max"], lookback_win=ROWS, pred_win=1,
                                               n_jobs=1).fit(X)
        t_ours, m_ours, ours = measure_forked(lambda: transformer.transform(X)[0], args.repeat)
        t_pd, m_pd, peer = measure_forked(lambda: pd.DataFrame(X[:ROWS]).agg(["mean", "max"]).T.to_numpy(),
                                          args.repeat)
        np.testing.assert_allclose(ours.reshape(-1), peer.reshape(-1), rtol=1e-12)
        slope = ""
        if previous is not None:
            slope = f"; exponent of our time {math.log(t_ours / previous[1]) / math.log(columns / previous[0]):.2f}"
        print(f"{columns:6d} columns: ours {t_ours:7.3f} s, pandas agg {t_pd:7.3f} s, ratio ours/pandas "
              f"{t_ours / t_pd:7.1f}; peak memory growth ours {m_ours:6.1f} MiB, pandas {m_pd:6.1f} MiB{slope}",
              flush=True)
        previous = (columns, t_ours)


if __name__ == "__main__":
    main()
