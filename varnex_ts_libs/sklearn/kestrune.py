"""Lag and lead window transformers for series tables.

Rows are time points, oldest first; columns are series. Every result has one
row per input row, with NaN where a shifted value has no source row.
"""

import logging

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator

from varnex_ts_libs.sklearn._shift_windows import lag_shifts, lead_shifts, stack_shifts
from varnex_ts_libs.utils._dense_only import refuse_sparse
from varnex_ts_libs.utils._plain_numbers import plain_numbers

logger = logging.getLogger()


def _lag_shifts(lookback_window, X):
    if lookback_window is None:
        raise ValueError("lookback_window is not set: give one or fit the transformer first")
    return lag_shifts(lookback_window, X)


def _tails_equal(a, b):
    # Exact equality of every element: a NaN never equals a NaN, so a tail holding NaN is put in
    # front even of the training table it came from.
    return np.array_equal(a, b)


class SmallDataWindowTransformer(BaseEstimator):
    """Replace every row by its lag window: the last ``lookback_window`` rows, oldest first.

    With ``cache_last_window_trainset`` the last window of the training data is
    kept and put in front of a later input, so its first rows get full windows.

    Parameters
    ----------
    lookback_window : int or None, default=None
        Rows in one window; None: ``fit`` sets 20 for more than 5 columns, else 30.
    cache_last_window_trainset : bool, default=False
        Keep the newest ``lookback_window`` training rows (``X_train_last_window_``) and put them
        before the rows given to ``transform`` (unless those end exactly like them); an input of
        no rows then gives the windows of the kept rows.

    Attributes
    ----------
    X_train_last_window_ : ndarray or None
        The kept training rows (with ``cache_last_window_trainset``).

    Examples
    --------
    Windows of 3 rows over two series: each output row holds, per row of the window (oldest
    first), the values of every series; NaN where the window reaches before the first row.

    >>> import numpy as np
    >>> from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer
    >>> X = np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0], [4.0, 40.0]])
    >>> SmallDataWindowTransformer(lookback_window=3).fit(X).transform(X)[-1]
    array([ 2., 20.,  3., 30.,  4., 40.])
    """

    def __init__(self, lookback_window=None, cache_last_window_trainset=False):
        self.lookback_window = lookback_window
        self.cache_last_window_trainset = cache_last_window_trainset
        self.X_train_last_window_ = None

    def fit(self, X, y=None):
        """Settle the window (when unset, from the column count of ``X``) and keep the newest training rows
        when asked; returns self. A sparse matrix is refused with scikit-learn's TypeError."""
        refuse_sparse(X)
        if self.lookback_window is None:
            self.lookback_window = 20 if X.shape[1] > 5 else 30
        if self.cache_last_window_trainset:
            window = self.lookback_window
            self.X_train_last_window_ = X[-window:] if window < X.shape[0] else X
        return self

    def transform(self, X):
        """The lag window of every row of ``X``, oldest row first (NaN before the first row), after the kept
        training rows where they apply. A sparse matrix is refused with scikit-learn's TypeError."""
        refuse_sparse(X)
        shifts = _lag_shifts(self.lookback_window, X)
        window = len(shifts)
        keep_rows = None
        if self.cache_last_window_trainset:
            tail = self.X_train_last_window_
            if tail is None:
                raise ValueError("the training tail is not kept yet: fit the transformer first")
            if not hasattr(X, "shape"):
                X = np.asarray(X)
            if np.ndim(X) != 2:
                raise ValueError("expected a two-dimensional array")
            n_rows = X.shape[0]
            if n_rows < window or not _tails_equal(X[-window:], tail):
                keep_rows = n_rows
                X = np.vstack((tail, X))
        out = stack_shifts(X, shifts)
        if keep_rows:
            # An input of no rows makes no cut: the windows of the kept tail come out.
            out = out[out.shape[0] - keep_rows:]
        return out


class SmallDataWindowExogenousTransformer(BaseEstimator):
    """Lag windows followed by the next-step values of ``lookahead_columns``.

    Output row t holds the lag window of row t (as ``SmallDataWindowTransformer`` builds it,
    never with kept training rows), then the values of the ``lookahead_columns`` at row t + 1
    (NaN in the last row). The first step of a windowed regressor that knows the next values of
    some exogenous series.

    Parameters
    ----------
    lookback_window : int or None, default=None
        Rows in one lag window, handed to the inner window transformer when it is built; None:
        its ``fit`` picks the window (20 for more than 5 columns, else 30) while this attribute
        stays None.
    lookahead_columns : list of int or None, default=None
        Column positions whose next-step values are appended, in this order; must be a list
        before ``transform`` (an empty list appends nothing).

    Attributes
    ----------
    lookahead_window : int
        Always 1: how many steps ahead the appended block reaches.
    window_transformer : SmallDataWindowTransformer
        The inner lag-window transformer, built once by the constructor.
    """

    def __init__(self, lookback_window=None, lookahead_columns=None):
        self.lookback_window = lookback_window
        self.lookahead_columns = lookahead_columns
        self.lookahead_window = 1
        self.window_transformer = SmallDataWindowTransformer(
            lookback_window=lookback_window, cache_last_window_trainset=False)

    def set_params(self, **params):
        """Set parameters as scikit-learn's ``set_params`` does; a new ``lookback_window`` also
        rebuilds the inner window transformer, which would otherwise keep the window of
        construction (scikit-learn's model selection sets the parameters of a clone this way)."""
        super().set_params(**params)
        if "lookback_window" in params:
            self.window_transformer = SmallDataWindowTransformer(
                lookback_window=self.lookback_window, cache_last_window_trainset=False)
        return self

    def fit(self, X, y=None):
        """Fit the inner window transformer on ``X``; returns self."""
        refuse_sparse(X)
        self.window_transformer.fit(X, y)
        return self

    def __sklearn_is_fitted__(self):
        """Whether the inner window transformer has its window (given, or picked by ``fit``):
        what scikit-learn's pipelines ask before they transform."""
        return self.window_transformer.lookback_window is not None

    def transform(self, X):
        """The lag window of every row of ``X`` followed by the next-row values of ``lookahead_columns``."""
        refuse_sparse(X)
        windows = self.window_transformer.transform(X)
        if self.lookahead_columns is None:
            raise ValueError("lookahead_columns must be a list of column positions")
        columns = list(self.lookahead_columns)
        if not columns:
            return windows
        ahead = np.asarray(plain_numbers(X))[:, columns]
        return np.hstack((windows, stack_shifts(ahead, [-1])))


class SmallDataWindowTargetTransformer(BaseEstimator):
    """Replace every row by the values of the next ``prediction_horizon`` rows.

    Output row t holds, block by block, every column at rows t + 1 ... t + ``prediction_horizon``;
    values after the last row are NaN, so the last row is all NaN. ``transform`` needs no ``fit``.

    Parameters
    ----------
    prediction_horizon : int
        Number of following rows given for every row; at least 1.
    """

    def __init__(self, prediction_horizon):
        self.prediction_horizon = prediction_horizon

    def fit(self, X, y=None):
        """Nothing to learn; returns self."""
        return self

    def __sklearn_is_fitted__(self):
        """True: ``transform`` needs no ``fit`` (scikit-learn's pipelines ask before they transform)."""
        return True

    def transform(self, X):
        """The values of the next ``prediction_horizon`` rows of every row of ``X`` (NaN past the last
        row). A sparse matrix is refused with scikit-learn's TypeError."""
        refuse_sparse(X)
        return stack_shifts(X, lead_shifts(self.prediction_horizon, X))
