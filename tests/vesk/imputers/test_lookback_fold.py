"""Cutting a table into its window matrix and folding it back (native gather and folds)."""

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer


def numpy_windows(X, order):
    """Peer: numpy's sliding windows, each window flattened row by row."""
    return sliding_window_view(X, order, axis=0).transpose(0, 2, 1).reshape(len(X) - order + 1, -1)


def diagonal_average(W, n_rows, n_cols, skip_nan=False):
    """Peer: every copy of cell (t, c) sits at W[w, (t - w) * n_cols + c]; average them directly."""
    order = W.shape[1] // n_cols
    total = np.zeros((n_rows, n_cols))
    count = np.zeros((n_rows, n_cols))
    for w in range(W.shape[0]):
        block = W[w, :order * n_cols].reshape(order, n_cols)
        known = ~np.isnan(block) if skip_nan else np.ones(block.shape, bool)
        total[w:w + order] += np.where(known, block, 0.0)
        count[w:w + order] += known
    with np.errstate(invalid="ignore"):
        return total / count


@pytest.fixture
def table():
    X = np.random.default_rng(5).normal(size=(12, 3))
    X[[1, 6], 0] = np.nan
    X[4, 2] = np.nan
    return X


@pytest.mark.parametrize("rows,cols,order", [(5, 1, 3), (4, 2, 2), (12, 3, 5), (7, 2, 7), (6, 3, 1)])
def test_cut_equals_sliding_windows_and_folds_back(rows, cols, order):
    X = np.arange(rows * cols, dtype=float).reshape(rows, cols) ** 1.3
    X[rows // 2, 0] = np.nan
    imputer = PreMLImputer()
    W = imputer.get_X(X, order=order)
    np.testing.assert_array_equal(W, numpy_windows(X, order))
    assert imputer.original_shape == (rows, cols)
    np.testing.assert_allclose(imputer.get_TS(W, order=order), X, rtol=1e-13)   # NaN cells included
    np.testing.assert_allclose(imputer.get_TS_old(W), X, rtol=1e-13)


def test_cut_keeps_integers_and_gives_an_empty_array_for_short_tables():
    imputer = PreMLImputer()
    ints = np.arange(8).reshape(4, 2)
    assert imputer.get_X(ints, order=2).dtype == ints.dtype
    empty = imputer.get_X(ints, order=5)
    assert empty.shape == (0,) and imputer.original_shape == (4, 2)


def test_fold_averages_changed_copies_per_cell(table):
    imputer = PreMLImputer()
    imputer.get_X(np.zeros((3, 1)), order=2)
    np.testing.assert_array_equal(imputer.get_TS(np.array([[1.0, 2.0], [4.0, 5.0]])), [[1], [3], [5]])
    imputer.get_X(table, order=4)
    W = np.random.default_rng(1).normal(size=(9, 12))
    expected = diagonal_average(W, 12, 3)
    for order in (None, 4, 2):          # the window length comes from the matrix width
        np.testing.assert_allclose(imputer.get_TS(W, order=order), expected, rtol=1e-12)
    np.testing.assert_allclose(imputer.get_TS(np.asfortranarray(W)), expected, rtol=1e-12)
    np.testing.assert_allclose(imputer.get_TS(W[:, ::-1][:, ::-1]), expected, rtol=1e-12)


def test_nan_copies_propagate_in_get_ts_and_are_skipped_in_get_ts_old(table):
    imputer = PreMLImputer()
    W = imputer.get_X(np.nan_to_num(table), order=3)
    W[2, 3 * 1 + 1] = np.nan           # one copy of cell (3, 1)
    W[[1, 2, 3], [6, 3, 0]] = np.nan   # every copy of cell (3, 0)
    ts, old = imputer.get_TS(W), imputer.get_TS_old(W)
    np.testing.assert_allclose(ts, diagonal_average(W, 12, 3), rtol=1e-12)
    np.testing.assert_allclose(old, diagonal_average(W, 12, 3, skip_nan=True), rtol=1e-12)
    assert np.isnan(ts[3, 1]) and not np.isnan(old[3, 1]) and np.isnan(old[3, 0])


def test_refusals(table):
    imputer = PreMLImputer()
    with pytest.raises(AttributeError):
        imputer.get_TS(np.zeros((2, 2)))
    for bad in (np.array([1.0, 2.0]), np.array([[1.0, np.inf]])):
        with pytest.raises(ValueError):
            imputer.get_X(bad, order=1)
    with pytest.raises(ValueError):
        imputer.get_X(table, order=0)
    imputer.get_X(table, order=3)
    with pytest.raises(ValueError):
        imputer.get_TS(np.array([]))
    with pytest.raises(IndexError):
        imputer.get_TS(np.zeros((4, 9)))   # a table of 12 rows has 10 windows
    for bad in (np.zeros((11, 9)), np.zeros((10, 10))):
        with pytest.raises(ValueError, match="window matrix"):
            imputer.get_TS(bad)   # more windows than 10, or a width of 3 1/3 rows
    with pytest.raises(ValueError):
        imputer.get_TS_old(np.zeros((4, 8)))  # 3 * 3 + 8 cells do not fold into three columns
    # As the cut refuses them: the folds dropped the imaginary parts, and read texts as numbers.
    for bad in (np.full((10, 9), 1 + 1j), np.full((10, 9), "1")):
        for fold in (imputer.get_TS, imputer.get_TS_old):
            with pytest.raises(ValueError):
                fold(bad)


def test_cut_of_the_imputed_table(table):
    imputer = PreMLImputer().fit(table)
    with pytest.raises(TypeError):      # a menu but no selection yet
        imputer.get_X(table, order=2, is_imputed=True)
    assert imputer.original_shape == table.shape
    filled = imputer.fit_transform(table)
    W = imputer.get_X(table, order=2, is_imputed=True)
    np.testing.assert_array_equal(W, numpy_windows(filled, 2))
