"""Window cutting and flattening: our transformers against two peers on one table.

Peers: the plain per-window loop (slice each window, target block and look-ahead block, then
stack the lists) and numpy's `sliding_window_view` with fancy indexing of the columns.
Table: 100,000 rows, 10 columns, lookback 24, horizon 12. Prints the best of several runs and
the ratios; every peer's output is checked to be identical to ours. The process's peak memory
closes the output.

    python benchmarks/windows/bench_tensor_windows.py
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from _common import peak_memory_text, timed
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import Flatten, TimeTensorTransformer

N_ROWS, N_COLS, LOOKBACK, HORIZON = 100_000, 10, 24, 12
FEATURES = list(range(N_COLS))
TARGETS = [0, 3]
LOOK_AHEAD = [8, 9]


def loop_cut(X):
    xs, ys, ls = [], [], []
    for i in range(LOOKBACK, len(X) - HORIZON + 1):
        xs.append(X[i - LOOKBACK:i, FEATURES])
        ys.append(X[i:i + HORIZON, TARGETS])
        ls.append(X[i:i + HORIZON, LOOK_AHEAD])
    return np.array(xs), np.array(ys), np.array(ls)


def numpy_cut(X):
    n_windows = len(X) - HORIZON - LOOKBACK + 1
    past = sliding_window_view(X, LOOKBACK, axis=0)            # (n - L + 1, m, L)
    future = sliding_window_view(X[LOOKBACK:], HORIZON, axis=0)  # (n - L - p + 1, m, p)
    windows = np.ascontiguousarray(past[:n_windows][:, FEATURES, :].transpose(0, 2, 1))
    targets = np.ascontiguousarray(future[:, TARGETS, :].transpose(0, 2, 1))
    look = np.ascontiguousarray(future[:, LOOK_AHEAD, :].transpose(0, 2, 1))
    return windows, targets, look


def loop_flatten(X):
    windows, targets, look = loop_cut(X)
    rows = [np.concatenate([w.ravel(), a.ravel()]) for w, a in zip(windows, look)]
    return np.array(rows), targets.reshape(len(targets), -1)


def numpy_flatten(X):
    windows, targets, look = numpy_cut(X)
    rows = np.hstack([windows.reshape(len(windows), -1), look.reshape(len(look), -1)])
    return rows, targets.reshape(len(targets), -1)


def same(a, b):
    return all(x.shape == y.shape and np.array_equal(x, y) for x, y in zip(a, b))


def report(title, ours, peers):
    print(title)
    t_ours, out = ours
    print(f"  ours (native gather)          {t_ours * 1e3:9.1f} ms")
    for name, (t_peer, peer_out) in peers.items():
        assert same(out, peer_out), f"{name} differs from ours"
        print(f"  {name:<30}{t_peer * 1e3:9.1f} ms   ratio peer/ours {t_peer / t_ours:6.1f}x  (identical output)")


def main():
    X = np.random.default_rng(0).normal(size=(N_ROWS, N_COLS))
    cutter = TimeTensorTransformer(FEATURES, TARGETS, look_ahead_fcol_index=LOOK_AHEAD, lookback_win=LOOKBACK,
                                   pred_win=HORIZON).fit(X)
    flatten = Flatten(FEATURES, TARGETS, look_ahead_fcol_index=LOOK_AHEAD, lookback_win=LOOKBACK,
                      pred_win=HORIZON).fit(X)
    print(f"table {N_ROWS} x {N_COLS}, lookback {LOOKBACK}, horizon {HORIZON}, "
          f"targets {TARGETS}, look-ahead {LOOK_AHEAD}")
    report("window cut (TimeTensorTransformer.transform)", timed(lambda: cutter.transform(X), 5),
           {"per-window loop": timed(lambda: loop_cut(X), 2),
            "sliding_window_view + indexing": timed(lambda: numpy_cut(X), 5)})
    report("flat rows (Flatten.transform)", timed(lambda: flatten.transform(X), 5),
           {"per-window loop": timed(lambda: loop_flatten(X), 2),
            "sliding_window_view + indexing": timed(lambda: numpy_flatten(X), 5)})
    print(peak_memory_text())


if __name__ == "__main__":
    main()
