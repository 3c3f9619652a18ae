"""Lag windows: SmallDataWindowTransformer against the pandas shift-and-concat peer.

Prints our time, the peer's time and the ratio (peer / ours) for one table, and the process's peak
memory.

    python benchmarks/windows/bench_lag_windows.py [rows] [series] [window] [repeat]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
import pandas as pd

from _common import best_of, peak_memory_text
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer


def pandas_peer(X, window):
    frame = pd.DataFrame(X)
    return pd.concat([frame.shift(s) for s in range(window - 1, -1, -1)], axis=1).values


def main(rows=200_000, series=5, window=30, repeat=5):
    X = np.random.default_rng(0).normal(size=(rows, series))
    ours = SmallDataWindowTransformer(lookback_window=window)
    assert np.array_equal(ours.transform(X), pandas_peer(X, window), equal_nan=True)
    t_ours = best_of(lambda: ours.transform(X), repeat)
    t_peer = best_of(lambda: pandas_peer(X, window), repeat)
    print(f"lag windows {rows}x{series}, L={window}: ours {t_ours * 1e3:.1f} ms, "
          f"pandas {t_peer * 1e3:.1f} ms, ratio pandas/ours {t_peer / t_ours:.1f}x")
    print(peak_memory_text())


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
