"""Cutting a series table into its lookback-window matrix and folding it back.

Table: 100,000 rows x 5 columns, windows of 24 rows. `PreMLImputer.get_TS` (native fold)
against two peers computing the same means: the per-row loop (gather the copies of each table
row from the window matrix with index lists, reshape, average) and a numpy diagonal average
with `np.add.at`. `PreMLImputer.get_X` (native gather) against numpy's `sliding_window_view`
followed by a reshape and a copy into a writable array, as the imputers write into the matrix. Prints the best time of a few runs, the ratio and the peak memory
(numpy and Python allocations, traced with tracemalloc); every peer's result is checked
against ours.

    python benchmarks/windows/bench_window_fold.py
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from _common import MIB, measure
from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer

N_ROWS, N_COLS, ORDER = 100_000, 5, 24


def row_loop_fold(W, n_rows, n_cols):
    """The per-row fold: index lists of every copy of row t, newest window first."""
    order = W.shape[1] // n_cols
    n_windows = n_rows - order + 1
    out = np.full((n_rows, n_cols), np.nan)
    for t in range(n_rows):
        hi, lo = min(t, n_windows - 1), max(t - order + 1, 0)
        wins = list(range(hi, lo - 1, -1))
        rows, cols = [], []
        for b in range(n_cols):
            for w in wins:
                rows.append(w)
                cols.append((t - w) * n_cols + b)
        out[t] = W[rows, cols].reshape(len(wins), n_cols, order="F").mean(axis=0)
    return out


def add_at_fold(W, n_rows, n_cols):
    """numpy diagonal average: scatter-add every copy to its table cell, divide by the counts."""
    order = W.shape[1] // n_cols
    n_windows = W.shape[0]
    w = np.arange(n_windows)[:, None]
    k = np.arange(order * n_cols)[None, :]
    target = (w + k // n_cols) * n_cols + k % n_cols
    total = np.zeros(n_rows * n_cols)
    np.add.at(total, target.ravel(), W.ravel())
    count = np.zeros(n_rows * n_cols)
    np.add.at(count, target.ravel(), 1.0)
    return (total / count).reshape(n_rows, n_cols)


def numpy_cut(X, order):
    """The window matrix as its own writable array (the imputers write into it); the reshape
    alone is a read-only view of the table."""
    view = sliding_window_view(X, order, axis=0).transpose(0, 2, 1).reshape(len(X) - order + 1, -1)
    return np.array(view)


def row(name, seconds, peak, ours_seconds=None):
    ratio = "" if ours_seconds is None else f"   ratio peer/ours {seconds / ours_seconds:7.1f}x"
    print(f"  {name:<34}{seconds * 1e3:10.1f} ms   peak {peak / MIB:8.1f} MiB{ratio}")


def main():
    X = np.random.default_rng(0).normal(size=(N_ROWS, N_COLS))
    imputer = PreMLImputer()
    W = imputer.get_X(X, order=ORDER)
    W += np.random.default_rng(1).normal(scale=0.01, size=W.shape)   # copies that differ
    print(f"get_TS: window matrix {W.shape[0]} x {W.shape[1]} of a {N_ROWS} x {N_COLS} table, order {ORDER}")
    t_ours, m_ours, ours = measure(lambda: imputer.get_TS(W, order=ORDER))
    row("ours (native fold)", t_ours, m_ours)
    t_add, m_add, add = measure(lambda: add_at_fold(W, N_ROWS, N_COLS), repeat=1)
    np.testing.assert_allclose(add, ours, rtol=1e-10)
    row("numpy np.add.at diagonal average", t_add, m_add, t_ours)
    t_loop, m_loop, loop = measure(lambda: row_loop_fold(W, N_ROWS, N_COLS), repeat=1)
    np.testing.assert_allclose(loop, ours, rtol=1e-10)
    row("per-row loop", t_loop, m_loop, t_ours)

    print(f"get_X: {N_ROWS} x {N_COLS} table, order {ORDER}")
    t_cut, m_cut, cut = measure(lambda: imputer.get_X(X, order=ORDER), repeat=7)
    row("ours (native gather)", t_cut, m_cut)
    t_np, m_np, peer = measure(lambda: numpy_cut(X, ORDER), repeat=7)
    assert np.array_equal(cut, peer)
    row("sliding_window_view, reshape, copy", t_np, m_np, t_cut)


if __name__ == "__main__":
    main()
