"""Per-series window transformers and row standardisers.

The windows of several series are laid out series-major: the block of series
i fills columns i*w to i*w + w - 1, oldest value first and current value last.
Row standardisers centre every window row on its own mean and divide it by its
own population standard deviation; targets are scaled with the statistics of
their row, and ``inverse_transform`` restores predictions with them.
"""

import logging

import numpy as np
from numpy.random import default_rng
import pandas as pd
from sklearn.base import BaseEstimator
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer

from varnex_ts_libs import _kernels
from varnex_ts_libs.sklearn._shift_windows import lag_shifts, lead_shifts, stack_shifts
from varnex_ts_libs.utils._dense_only import refuse_sparse
from varnex_ts_libs.utils._plain_numbers import plain_numbers
from varnex_ts_libs.utils._row_spread import row_mean_and_std
from varnex_ts_libs.utils.messages.messages import Messages

logger = logging.getLogger()


def _as_column(values):
    values = np.asarray(plain_numbers(values))
    return values.reshape(-1, 1) if values.ndim == 1 else values


def _side_by_side(parts):
    """The blocks of `parts` joined column-wise in one copy (None without a block, the block
    itself when there is one); joined one at a time, n series cost n² copies."""
    if not parts:
        return None
    return parts[0] if len(parts) == 1 else np.hstack(parts)


def _float_table(X):
    X = np.asarray(plain_numbers(refuse_sparse(X)), dtype=np.float64)
    if X.ndim < 2:
        raise IndexError("expected a two-dimensional array (rows are time points, columns are series)")
    if X.ndim > 2:
        raise ValueError("expected a two-dimensional array (rows are time points, columns are series)")
    return X


def _mean_impute_keep_width(block):
    """Replace missing entries by the mean of their column's observed entries.

    A column without any observed entry (a lag reaching before a short series)
    keeps its place and takes the mean of the series' observed values, so that
    every series block keeps its width.
    """
    empty = np.isnan(block).all(axis=0)
    # An array whatever output scikit-learn's configuration asks of its transformers.
    filled = SimpleImputer(keep_empty_features=True).set_output(transform="default").fit_transform(block)
    if empty.any():
        observed = block[:, -1][~np.isnan(block[:, -1])]
        filled[:, empty] = observed.mean() if observed.size else 0.0
    return filled


class WindowTransformerMTS(BaseEstimator):
    """Lag windows of several series, laid out series-major, with their one-step targets.

    ``transform(X, y=None)`` returns the pair (windows, targets): one row per time point of X,
    the lag block of series i in columns i*w to i*w + w - 1 (w = ``lookback_window``, oldest value
    first). With targets (one column per series, ``prediction_horizon`` 1 only) only time points
    that are complete in every series are kept; without them, missing lags are filled with the
    mean of their column and the targets are None.

    Parameters
    ----------
    lookback_window : int
        Length of every lag window; must be set before ``transform``.
    prediction_horizon : int, default=1
        Number of next values taken as targets of a window.
    """

    def __init__(self, lookback_window=None, prediction_horizon=1):
        self.lookback_window = lookback_window
        self.prediction_horizon = prediction_horizon

    def fit(self, X, y=None):
        """Nothing to learn; returns self."""
        return self

    def transform_feature_(self, X):
        """The lag windows of one series (or of the columns of ``X``) of ``lookback_window`` values, oldest
        first."""
        if self.lookback_window is None:
            raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0008E"))
        return stack_shifts(X, lag_shifts(self.lookback_window, X))

    def transform_target_(self, X):
        """The next ``prediction_horizon`` values of every row of ``X``."""
        return stack_shifts(X, lead_shifts(self.prediction_horizon, X))

    def transform(self, X, y=None):
        """The pair (series-major lag windows, one-step targets or None) of the table ``X`` and its targets
        ``y``."""
        X = _float_table(X)
        n_rows, n_series = X.shape
        if n_series == 0:
            return None, None
        # One lag block per series, side by side (series-major).
        blocks = [np.asarray(self.transform_feature_(X=X[:, i]), dtype=np.float64) for i in range(n_series)]
        width = blocks[0].shape[1]
        windows = np.hstack(blocks)
        if y is not None:
            y = _as_column(np.asarray(plain_numbers(y), dtype=np.float64))
            if y.shape[0] != n_rows:
                raise ValueError(f"y has {y.shape[0]} rows, X has {n_rows}")
            if y.shape[1] < n_series:
                raise IndexError(f"y has {y.shape[1]} columns, one target per series of X ({n_series}) is needed")
            leads = [np.asarray(self.transform_target_(X=y[:, i]), dtype=np.float64) for i in range(n_series)]
            if any(lead.shape[1] != 1 for lead in leads):
                raise ValueError("with targets, only a prediction_horizon of 1 is supported")
            targets = np.hstack(leads)
            # A time point is kept only when it is complete in every series, so
            # the blocks of all series stay aligned on the same time points.
            complete = ~(np.isnan(windows).any(axis=1) | np.isnan(targets).any(axis=1))
            return windows[complete], targets[complete]
        if np.isnan(windows).any():
            for i in range(n_series):
                block = windows[:, i * width:(i + 1) * width]
                if np.isnan(block).any():
                    windows[:, i * width:(i + 1) * width] = _mean_impute_keep_width(block)
        return windows, None

    def fit_transform(self, X, y=None):
        """``fit`` then ``transform`` of the same table."""
        return self.fit(X).transform(X, y)


class StandardRowMeanCenterMTS(BaseEstimator):
    """Row standardiser of series-major lag windows: every series block of every row is centred on
    its own mean and divided by its own population standard deviation.

    ``transform(X, y=None)`` returns the pair (scaled windows, scaled targets or None); each
    block's targets are scaled with the statistics of their row, and ``inverse_transform`` maps
    predictions (one column per series) back with them.

    Parameters
    ----------
    lookback_window : int
        Width of one series block; required.
    random_state : int or None, default=42
        Seed of the noise that replaces constant rows (see `StandardRowMeanCenter`).

    Attributes
    ----------
    transformers : list of StandardRowMeanCenter
        One row standardiser per series block, made by ``fit``.
    """

    def __init__(self, lookback_window=None, random_state=42):
        self.lookback_window = lookback_window
        self.transformers = []
        if lookback_window is None:
            raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0008E"))
        self.random_state = random_state
        self.rng = default_rng(random_state)

    def _num_series(self, X):
        return int(X.shape[1] / self.lookback_window)

    def fit(self, X, y=None):
        """Append one row standardiser per series block of ``X``; returns self."""
        X = np.asarray(plain_numbers(refuse_sparse(X)))
        for _ in range(self._num_series(X)):
            seed = self.rng.integers(1e6)
            self.transformers.append(StandardRowMeanCenter(random_state=seed))
        return self

    def transform(self, X, y=None):
        """The pair (blocks standardised row by row, targets scaled with the statistics of their row and
        block, or None)."""
        X = np.asarray(plain_numbers(refuse_sparse(X)))
        window = self.lookback_window
        X_parts = []
        y_parts = []
        for i in range(self._num_series(X)):
            block = X[:, i * window:(i + 1) * window]
            if y is not None:
                Xt, yt = self.transformers[i].fit_transform(X=block, y=np.asarray(plain_numbers(y))[:, i].reshape(-1, 1))
            else:
                Xt, yt = self.transformers[i].fit_transform(X=block)
            X_parts.append(Xt)
            if yt is not None:
                y_parts.append(yt)
        return _side_by_side(X_parts), _side_by_side(y_parts)

    def fit_transform(self, X, y=None):
        """``fit`` then ``transform`` of the same table."""
        return self.fit(X).transform(X, y)

    def inverse_transform(self, y):
        """Predictions, one column per series, mapped back with the statistics of the last ``transform``."""
        if y is None:
            raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0010E"))
        if not self.transformers:
            raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0009E"))
        y = _as_column(y)
        return _side_by_side([self.transformers[i].inverse_transform(y=y[:, i]) for i in range(y.shape[1])])


class StandardRowMeanCenter(BaseEstimator):
    """Row standardiser: every row of a window table is centred on its own mean and divided by its
    own population standard deviation.

    A row of zero spread is divided by 1 and, with ``add_noise``, replaced by small Gaussian noise.
    ``transform(X, y=None)`` returns the pair (scaled rows, targets scaled with the statistics of
    their row, or None); ``inverse_transform`` maps predictions back with the same statistics.

    Parameters
    ----------
    add_noise : bool, default=True
        Replace rows of zero spread by noise.
    noise_var : float, default=1e-05
        Scale of that noise.
    random_state : int or None, default=42
        Seed of that noise.

    Attributes
    ----------
    X_mu : ndarray of shape (n_rows, 1)
        Mean of every row seen by ``fit``.
    X_std : ndarray of shape (n_rows, 1)
        Population standard deviation of every row (1 where it is 0).
    zero_std_idx : ndarray
        Positions of the rows of zero spread.

    Examples
    --------
    >>> import numpy as np
    >>> from varnex_ts_libs.sklearn.jurmexa import StandardRowMeanCenter
    >>> windows = np.array([[1.0, 2.0, 3.0], [10.0, 20.0, 30.0]])
    >>> scaled, targets = StandardRowMeanCenter().fit(windows).transform(windows, np.array([[4.0], [40.0]]))
    >>> np.round(scaled, 3), np.round(targets, 3)
    (array([[-1.225,  0.   ,  1.225],
           [-1.225,  0.   ,  1.225]]), array([[2.449],
           [2.449]]))
    """

    def __init__(self, add_noise=True, noise_var=1e-05, random_state=42):
        self.add_noise = add_noise
        self.noise_var = noise_var
        self.random_state = random_state
        self.rng = default_rng(random_state)

    @staticmethod
    def _row_statistics(X):
        """(X_mu, X_std, zero_std_idx) of the rows of X, a spread of 0 replaced by 1.

        A row whose values are all equal counts as constant even when the rounding of its mean
        leaves a spread of a few units in the last place (three values 0.1 give 1.4e-17): divided
        by that spread, it and its target would be scaled up by some 1e16.
        """
        X_mu, X_std = row_mean_and_std(X)
        constant = X_std[:, 0] == 0.0
        if X.shape[1] > 0:
            # Rows of infinite values keep the NaN spread they have.
            constant |= (np.max(X, axis=1) == np.min(X, axis=1)) & np.isfinite(X_mu[:, 0])
        zero_std_idx = np.where(constant)[0]
        X_std[zero_std_idx] = 1.0
        return X_mu, X_std, zero_std_idx

    def fit(self, X, y=None):
        """Keep the mean and standard deviation of every row of ``X``; returns self."""
        self.X_mu, self.X_std, self.zero_std_idx = self._row_statistics(np.asarray(plain_numbers(refuse_sparse(X))))
        return self

    def _scaled(self, X, y, X_mu, X_std, zero_std_idx):
        X_tr = (X - X_mu) / X_std
        if self.add_noise and len(zero_std_idx) > 0:
            zm_noise = self.rng.normal(0, self.noise_var, size=(len(zero_std_idx), X.shape[1]))
            X_tr[zero_std_idx, :] = zm_noise
        if y is not None:
            y_tr = (_as_column(y) - X_mu) / X_std
            return X_tr, y_tr
        return X_tr, None

    def transform(self, X, y=None):
        """The pair (rows scaled with the fitted row statistics, targets scaled alike or None)."""
        return self._scaled(np.asarray(plain_numbers(refuse_sparse(X))), y, self.X_mu, self.X_std, self.zero_std_idx)

    def fit_transform(self, X, y=None):
        """``fit`` then ``transform`` of the same rows."""
        # The statistics found here scale this call's rows, whatever another thread's
        # fit_transform of the same standardiser stores meanwhile; they are stored as fit does.
        X = np.asarray(plain_numbers(refuse_sparse(X)))
        statistics = self._row_statistics(X)
        self.X_mu, self.X_std, self.zero_std_idx = statistics
        return self._scaled(X, y, *statistics)

    def inverse_transform(self, y):
        """Predictions, one per fitted row, mapped back with that row's statistics, as a column."""
        y = np.asarray(plain_numbers(y)).reshape(-1, 1)
        return y * self.X_std + self.X_mu


class WindowStandardRowMeanCenterUTS(BaseEstimator):
    """Lag windows of one series, row-standardised.

    ``transform(X, y=None)`` cuts X into lag windows of ``lookback_window`` values and scales every
    window by its own mean and standard deviation; with targets, only complete windows are kept
    and their next values are scaled alike; without them, missing lags are mean-filled.
    ``inverse_transform`` maps predictions back.

    Parameters
    ----------
    lookback_window : int, default=10
        Length of every lag window.
    prediction_horizon : int, default=1
        Number of next values taken as targets (1 is supported).
    random_state : int or None, default=42
        Seed of the noise that replaces constant windows.

    Attributes
    ----------
    row_transformer : StandardRowMeanCenter
        The row standardiser of the last ``transform``.
    """

    def __init__(self, lookback_window=10, prediction_horizon=1, random_state=42):
        self.lookback_window = lookback_window
        self.prediction_horizon = prediction_horizon
        self.random_state = random_state
        self.row_transformer = StandardRowMeanCenter(random_state=random_state)

    def fit(self, X, y=None):
        """Nothing to learn; returns self."""
        return self

    def transform_(self, X):
        """The lag windows of ``lookback_window`` values of the series ``X``, oldest first."""
        return stack_shifts(X, lag_shifts(self.lookback_window, X))

    def transform_target_(self, X):
        """The next ``prediction_horizon`` values of every row of ``X``."""
        return stack_shifts(X, lead_shifts(self.prediction_horizon, X))

    def transform(self, X, y=None):
        """The pair (row-standardised lag windows, their scaled next values or None)."""
        Xt = np.asarray(self.transform_(refuse_sparse(X)), dtype=np.float64)
        yt = None
        if y is not None:
            lead = np.asarray(self.transform_target_(y), dtype=np.float64)
            if lead.shape != (Xt.shape[0], 1):
                raise ValueError(
                    f"the target block must have one column and {Xt.shape[0]} rows, got shape {lead.shape}")
            complete = ~(np.isnan(Xt).any(axis=1) | np.isnan(lead[:, 0]))
            Xt = Xt[complete]
            yt = lead[complete]
        elif np.isnan(Xt).any():
            Xt = SimpleImputer().fit_transform(Xt)
        return self.row_transformer.fit_transform(X=Xt, y=yt)

    def fit_transform(self, X, y=None):
        """``fit`` then ``transform`` of the same series."""
        return self.fit(X).transform(X, y)

    def inverse_transform(self, y):
        """Predictions mapped back with the statistics of the windows of the last ``transform``."""
        return self.row_transformer.inverse_transform(y=y)


class WindowStandardRowMeanCenterMTS(BaseEstimator):
    """Lag windows of several series, each series windowed and row-standardised on its own, the
    blocks side by side (series-major).

    With targets, a time point incomplete in any series is dropped from every series, so the
    blocks stay aligned; ``inverse_transform`` maps predictions (one column per series) back.

    Parameters
    ----------
    lookback_window : int, default=10
        Length of every lag window.
    prediction_horizon : int, default=1
        Number of next values taken as targets (1 is supported).
    random_state : int or None, default=42
        Seed from which every series' transformer draws its own.

    Attributes
    ----------
    row_transformers : list of WindowStandardRowMeanCenterUTS or None
        One transformer per series, made by ``fit``.

    Examples
    --------
    Windows of 3 rows over two series, with the next value of each series as targets:

    >>> import numpy as np
    >>> from varnex_ts_libs.sklearn.jurmexa import WindowStandardRowMeanCenterMTS
    >>> X = np.column_stack([np.arange(10.0), np.arange(10.0) ** 2])
    >>> Xt, yt = WindowStandardRowMeanCenterMTS(lookback_window=3).fit_transform(X, X)
    >>> Xt.shape, yt.shape              # 3 values per series and window, one target per series
    ((7, 6), (7, 2))
    """

    def __init__(self, lookback_window=10, prediction_horizon=1, random_state=42):
        self.lookback_window = lookback_window
        self.prediction_horizon = prediction_horizon
        self.row_transformers = None
        self.random_state = random_state
        self.rng = default_rng(random_state)

    def _check_fitted(self):
        if self.row_transformers is None:
            raise NotFittedError(Messages.get_message(message_id="VARNEXTSLIBS0009E"))

    def fit(self, X, y=None):
        """Make one window standardiser per column of ``X``; returns self."""
        self.row_transformers = []
        for _ in range(np.asarray(plain_numbers(refuse_sparse(X))).shape[1]):
            seed = self.rng.integers(1e6)
            self.row_transformers.append(WindowStandardRowMeanCenterUTS(
                lookback_window=self.lookback_window, prediction_horizon=self.prediction_horizon,
                random_state=seed))
        return self

    def _aligned_targets(self, X, y):
        """Blank the targets of time points that are incomplete in any series.

        Each series drops its own incomplete windows; blanking target y(t + 1)
        removes exactly time point t, so every series keeps the same time points.
        """
        X = np.asarray(plain_numbers(X), dtype=np.float64)
        y = np.array(y, dtype=np.float64)
        n_rows, n_series = X.shape
        if n_rows == 0 or not (np.isnan(X).any() or np.isnan(y).any()):
            return y
        shifts = lag_shifts(self.lookback_window, X)
        width = len(shifts)
        windows = _kernels.shift_stack(np.ascontiguousarray(X), shifts)
        incomplete = np.isnan(windows).reshape(n_rows, width, n_series).any(axis=(1, 2))
        incomplete |= np.isnan(_kernels.shift_stack(np.ascontiguousarray(y[:, :n_series]), [-1])).any(axis=1)
        blank = np.nonzero(incomplete)[0] + 1
        y[blank[blank < n_rows], :] = np.nan
        return y

    def transform(self, X, y=None):
        """The pair (per-series standardised lag windows side by side, scaled targets or None)."""
        self._check_fitted()
        X = _as_column(refuse_sparse(X))
        if y is not None:
            y = _as_column(y)
            if y.shape[1] < X.shape[1]:
                raise IndexError(f"y has {y.shape[1]} columns, one target per column of X ({X.shape[1]}) is needed")
            if y.shape[0] == X.shape[0]:
                y = self._aligned_targets(X, y)
        X_parts = []
        y_parts = []
        for i in range(X.shape[1]):
            transformer = self.row_transformers[i]
            if y is not None:
                Xt, yt = transformer.fit_transform(X=X[:, i], y=y[:, i])
            else:
                Xt, yt = transformer.fit_transform(X=X[:, i])
            X_parts.append(Xt)
            if yt is not None:
                y_parts.append(yt)
        return _side_by_side(X_parts), _side_by_side(y_parts)

    def fit_transform(self, X, y=None):
        """``fit`` then ``transform`` of the same table."""
        return self.fit(X).transform(X, y)

    def inverse_transform(self, y):
        """Predictions, one column per series, mapped back with the statistics of the last ``transform``."""
        self._check_fitted()
        if y is None:
            raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0010E"))
        y = _as_column(y)
        return _side_by_side([self.row_transformers[i].inverse_transform(y=y[:, i]) for i in range(y.shape[1])])
