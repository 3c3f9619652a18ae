"""Sliding order statistics (median, quartiles) of long series against pandas' rolling median/quantile.

For a random walk of n = 100,000 and 1,000,000 values and windows of 16, 1024 and n / 2 rows,
`sliding_window_statistics` computes the median alone, then median, quantile_25 and quantile_75
in one sweep; pandas computes `rolling(w).median()`, then that and `rolling(w).quantile(0.25)`
and `rolling(w).quantile(0.75)`. Every contender runs in a forked child, so that the peak
resident-memory growth printed beside its time includes its native allocations. A time is the
best of `--repeat` runs (3). The ratio is pandas' time over
ours; the last column is the largest difference of our values from pandas'.

    python benchmarks/windows/bench_sliding_order_statistics.py [--sizes 100000 1000000] [--repeat 3]
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import measure_forked, one_thread_per_numeric_library, peak_memory_text

one_thread_per_numeric_library()

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from varnex_ts_libs import _kernels  # noqa: E402

SETS = {"median": (["median"], [0.5]),
        "median+q25+q75": (["median", "quantile_25", "quantile_75"], [0.5, 0.25, 0.75])}


def ours(series, window, names):
    return _kernels.sliding_window_statistics(series[:, None], window, names)


def pandas_rolling(series, window, quantiles):
    roll = pd.Series(series).rolling(window)
    columns = [roll.median() if q == 0.5 else roll.quantile(q) for q in quantiles]
    return np.column_stack(columns)[window - 1:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"{'n':>8} {'window':>7} {'statistics':>15} {'ours s':>8} {'MiB':>6} {'pandas s':>9} {'MiB':>6} "
          f"{'pd/ours':>7} {'max |diff|':>11}")
    for n in args.sizes:
        series = rng.normal(size=n).cumsum()
        for window in (16, 1024, n // 2):
            for label, (names, quantiles) in SETS.items():
                t_ours, m_ours, got = measure_forked(lambda: ours(series, window, names), args.repeat)
                t_pd, m_pd, want = measure_forked(lambda: pandas_rolling(series, window, quantiles), args.repeat)
                diff = float(np.max(np.abs(got - want)))
                print(f"{n:>8} {window:>7} {label:>15} {t_ours:8.3f} {m_ours:6.1f} {t_pd:9.3f} {m_pd:6.1f} "
                      f"{t_pd / t_ours:7.2f} {diff:11.2e}", flush=True)
    print(peak_memory_text())


if __name__ == "__main__":
    main()
