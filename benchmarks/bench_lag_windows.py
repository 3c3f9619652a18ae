"""Lag windows: SmallDataWindowTransformer against the pandas shift-and-concat peer.

Prints our time, the peer's time and the ratio (peer / ours) for one table.
"""

import sys
import timeit

import numpy as np
import pandas as pd

from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer


def pandas_peer(X, window):
    frame = pd.DataFrame(X)
    return pd.concat([frame.shift(s) for s in range(window - 1, -1, -1)], axis=1).values


def main(rows=200_000, series=5, window=30, repeat=5):
    X = np.random.default_rng(0).normal(size=(rows, series))
    ours = SmallDataWindowTransformer(lookback_window=window)
    assert np.array_equal(ours.transform(X), pandas_peer(X, window), equal_nan=True)
    t_ours = min(timeit.repeat(lambda: ours.transform(X), number=1, repeat=repeat))
    t_peer = min(timeit.repeat(lambda: pandas_peer(X, window), number=1, repeat=repeat))
    print(f"lag windows {rows}x{series}, L={window}: ours {t_ours * 1e3:.1f} ms, "
          f"pandas {t_peer * 1e3:.1f} ms, ratio {t_peer / t_ours:.1f}x")


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
