"""Window feature transformers against pandas, numpy and PyWavelets on the same windows.

Sliding statistics: `SummaryStatistics` and `HigherOrderStatistics` (one column, together
mean, max, min, median, sum, std, var, quartiles, skew and kurt) on 100,000 windows of 256
and 10,000 windows of 128, against pandas' `rolling` on the same series (mean, std, var,
min, max, median, quantile 0.25 and 0.75, skew, kurt, sum) and against numpy's reductions
over the 2-D window matrix (taken in blocks of 10,000 windows to bound its temporaries).
Both peers' values are checked to agree with ours (to 1e-6 relative to max(|value|, 1)); the
largest difference of the transformers' values from the two-pass road (every window on its own)
is printed relative to max(|value|, 1). Ratios are peer time / ours.

Wavelet band energies: `WaveletFeatures` on 10,000 windows of 128 against PyWavelets'
`wavedec(windows, "haar", mode="periodization", axis=1)` plus one `einsum` per band.

Each time is the best of three runs; the peak memory (numpy and Python allocations, traced
with tracemalloc) of one more run is printed beside it. `--per-window` adds the batched
transformers against the one-task-per-window road (slow).

    python benchmarks/windows/bench_window_features.py [--per-window]
"""

import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
import pandas as pd

from _common import MIB, measure
from varnex_ts_libs import _kernels
from varnex_ts_libs.vesk.transformers.preprocessing import cadrimo

SLIDING_CASES = ((100_000, 256), (10_000, 128))
STAT_NAMES = cadrimo.PD_FUNC_LIST_SS + cadrimo.FUNC_LIST_HOF + cadrimo.PD_FUNC_LIST_HOF


def transformers(series, length):
    rows = []
    for cls in (cadrimo.SummaryStatistics, cadrimo.HigherOrderStatistics):
        t = cls([0], [0], lookback_win=length, pred_win=1, n_jobs=1).fit(series)
        rows.append(t.transform(series)[0])
    return np.hstack(rows)


PANDAS_NAMES = ["mean", "std", "var", "min", "max", "median", "quantile_25", "quantile_75", "skew", "kurt", "sum"]
NUMPY_NAMES = ["mean", "max", "min", "median", "sum", "std", "var", "quantile_25", "quantile_75", "quantile_range",
               "skew", "kurt"]


def pandas_rolling(series, length):
    roll = pd.Series(series[:, 0]).rolling(length)
    return [roll.mean(), roll.std(), roll.var(), roll.min(), roll.max(), roll.median(), roll.quantile(0.25),
            roll.quantile(0.75), roll.skew(), roll.kurt(), roll.sum()]


def numpy_windows(series, length, block=10_000):
    windows = np.lib.stride_tricks.sliding_window_view(series[:-1, 0], length)
    out = []
    for start in range(0, len(windows), block):
        w = windows[start:start + block]
        n = length
        mean = w.mean(axis=1)
        d = w - mean[:, None]
        m2, m3, m4 = (d ** 2).sum(axis=1), (d ** 3).sum(axis=1), (d ** 4).sum(axis=1)
        skew = n * np.sqrt(n - 1) / (n - 2) * m3 / m2 ** 1.5
        kurt = n * (n + 1) * (n - 1) / ((n - 2) * (n - 3)) * m4 / m2 ** 2 - 3 * (n - 1) ** 2 / ((n - 2) * (n - 3))
        q25, q50, q75 = np.percentile(w, [25, 50, 75], axis=1)
        out.append(np.column_stack([mean, w.max(axis=1), w.min(axis=1), q50, w.sum(axis=1), w.std(axis=1, ddof=1),
                                    w.var(axis=1, ddof=1), q25, q75, q75 - q25, skew, kurt]))
    return np.vstack(out)


def sliding_statistics():
    rng = np.random.default_rng(0)
    print("Sliding statistics: SummaryStatistics + HigherOrderStatistics (one column)")
    print(f"{'windows':>8} {'L':>4} {'ours s':>8} {'MiB':>6} {'pandas s':>9} {'MiB':>6} {'ratio':>6} "
          f"{'numpy s':>8} {'MiB':>6} {'ratio':>6} {'max rel diff to two-pass':>25}")
    for n_windows, length in SLIDING_CASES:
        series = rng.normal(size=(n_windows + length, 1)).cumsum(axis=0) + 100.0
        t_ours, m_ours, ours = measure(lambda: transformers(series, length))
        t_pd, m_pd, by_pandas = measure(lambda: pandas_rolling(series, length))
        t_np, m_np, by_numpy = measure(lambda: numpy_windows(series, length))
        by_pandas = np.column_stack([c.to_numpy() for c in by_pandas])[length - 1:-1]
        for name, peer, names in (("pandas", by_pandas, PANDAS_NAMES), ("numpy", by_numpy, NUMPY_NAMES)):
            ours_columns = ours[:, [STAT_NAMES.index(n) for n in names]]
            gap = np.max(np.abs(ours_columns - peer) / np.maximum(np.abs(peer), 1.0))
            assert gap <= 1e-6, f"{name} differs from ours by {gap:.1e}"
        two_pass = _kernels.sliding_window_statistics(series[:-1], length, STAT_NAMES, incremental=False)
        diff = np.max(np.abs(ours - two_pass) / np.maximum(np.abs(two_pass), 1.0))
        print(f"{n_windows:>8} {length:>4} {t_ours:8.4f} {m_ours / MIB:6.1f} {t_pd:9.4f} {m_pd / MIB:6.1f} {t_pd / t_ours:6.1f} "
              f"{t_np:8.4f} {m_np / MIB:6.1f} {t_np / t_ours:6.1f} {diff:25.2e}")


def wavelet_energies(n_windows=10_000, length=128):
    import pywt

    rng = np.random.default_rng(1)
    series = rng.normal(size=(n_windows + length, 1)).cumsum(axis=0)
    t = cadrimo.WaveletFeatures([0], [0], lookback_win=length, pred_win=1, n_jobs=1).fit(series)
    windows = np.ascontiguousarray(np.lib.stride_tricks.sliding_window_view(series[:-1, 0], length))

    def pywavelets():
        bands = pywt.wavedec(windows, "haar", mode="periodization", axis=1)
        return np.column_stack([np.einsum("ij,ij->i", b, b) for b in bands])

    t_ours, m_ours, ours = measure(lambda: t.transform(series)[0])
    t_pw, m_pw, want = measure(pywavelets)
    diff = np.max(np.abs(ours - want) / np.abs(want))
    print(f"\nWavelet band energies: {n_windows} windows of {length}")
    print(f"{'ours s':>8} {'MiB':>6} {'PyWavelets s':>13} {'MiB':>6} {'ratio':>6} {'max rel diff':>13}")
    print(f"{t_ours:8.4f} {m_ours / MIB:6.1f} {t_pw:13.4f} {m_pw / MIB:6.1f} {t_pw / t_ours:6.1f} {diff:13.2e}")


def per_window_road(n_windows=10_000, n_columns=5, lookback=64, n_jobs=1):
    rng = np.random.default_rng(0)
    table = rng.normal(size=(n_windows + lookback, n_columns)).cumsum(axis=0)
    columns = list(range(n_columns))
    print(f"\n{n_windows} windows x {n_columns} columns x lookback {lookback}, per-window road with n_jobs={n_jobs}")
    print(f"{'transformer':28s} {'per-window s':>12s} {'batched s':>10s} {'ratio':>8s} {'max rel diff':>13s}")
    for cls in (cadrimo.SummaryStatistics, cadrimo.AdvancedSummaryStatistics, cadrimo.HigherOrderStatistics):
        transformer = cls(columns, [0], lookback_win=lookback, pred_win=1, n_jobs=n_jobs).fit(table)
        start = time.perf_counter()
        batched, _ = transformer.transform(table)
        t_batched = time.perf_counter() - start
        start = time.perf_counter()
        reference, _ = cadrimo._reference_transform(transformer, table)
        t_reference = time.perf_counter() - start
        diff = np.max(np.abs(batched - reference) / np.maximum(np.abs(reference), 1e-300))
        print(f"{cls.__name__:28s} {t_reference:12.3f} {t_batched:10.4f} {t_reference / t_batched:8.1f} {diff:13.2e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--per-window", action="store_true", help="also time the one-task-per-window road")
    args = parser.parse_args()
    sliding_statistics()
    wavelet_energies()
    if args.per_window:
        per_window_road()


if __name__ == "__main__":
    main()
