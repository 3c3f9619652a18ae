"""Window feature transformers: the batched native path against the per-window road.

The per-window road hands joblib one task per window, each building the window's data
frame and computing its features with pandas and the registry functions; the batched path
computes the same rows for all windows at once. Both run on 10,000 windows of 5 columns
with lookback 64 and must give the same rows; the script prints both times and the ratio.

    python benchmarks/bench_window_features.py [--windows 10000] [--n-jobs 1]
"""

import argparse
import time

import numpy as np

from varnex_ts_libs.vesk.transformers.preprocessing import cadrimo


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--windows", type=int, default=10_000)
    parser.add_argument("--columns", type=int, default=5)
    parser.add_argument("--lookback", type=int, default=64)
    parser.add_argument("--n-jobs", type=int, default=1, help="joblib workers of the per-window road")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    rows = args.windows + args.lookback
    table = rng.normal(size=(rows, args.columns)).cumsum(axis=0)
    columns = list(range(args.columns))
    print(f"{args.windows} windows x {args.columns} columns x lookback {args.lookback}, "
          f"per-window road with n_jobs={args.n_jobs}")
    print(f"{'transformer':28s} {'per-window s':>12s} {'batched s':>10s} {'ratio':>8s} {'max rel diff':>13s}")
    for cls in (cadrimo.SummaryStatistics, cadrimo.AdvancedSummaryStatistics, cadrimo.HigherOrderStatistics):
        transformer = cls(columns, [0], lookback_win=args.lookback, pred_win=1, n_jobs=args.n_jobs).fit(table)
        start = time.perf_counter()
        batched, _ = transformer.transform(table)
        t_batched = time.perf_counter() - start
        start = time.perf_counter()
        reference, _ = cadrimo._reference_transform(transformer, table)
        t_reference = time.perf_counter() - start
        assert batched.shape == reference.shape == (args.windows, transformer._output_data_dim[1] // args.columns)
        diff = np.max(np.abs(batched - reference) / np.maximum(np.abs(reference), 1e-300))
        print(f"{cls.__name__:28s} {t_reference:12.3f} {t_batched:10.4f} {t_reference / t_batched:8.1f} {diff:13.2e}")


if __name__ == "__main__":
    main()
