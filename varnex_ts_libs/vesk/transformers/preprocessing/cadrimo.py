# cython: annotation_typing=False
"""Tensor-window and flatten transformers, and the window feature transformers.

`TimeTensorTransformer` cuts a series table (rows are time points, oldest first) into
lookback windows of the feature columns, horizon rows of the target columns and horizon
rows of the look-ahead columns. `Flatten` turns the windows into one row per window; the
target-transforming flattens make one row per (window, column) and invert their target
transform on predictions; their feature-augmented variants put the other feature columns
(or the look-ahead columns) beside the target rows.

The windows are cut by the native gather kernel (`_kernels.gather_windows`): every layout
below is described as a list of (column, row offset from the window end) entries, and the
kernel copies those cells for all window ends at once.
"""

from varnex_ts_libs.vesk.transformers.feature_engineering.base import DataTransformer, TargetTransformer
from varnex_ts_libs.vesk.transformers.feature_engineering.timeseries.bexalor import mapper
from sklearn.utils.validation import check_array, check_is_fitted
import numpy as np
import pandas as pd
from multiprocessing import cpu_count
from joblib import Parallel, delayed
from sklearn.utils import check_random_state
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.estimators.utils.time_series import get_max_lookback
from typing import List

import operator

from varnex_ts_libs import _kernels


# --- feature-name tables -------------------------------------------------------------------

PD_FUNC_LIST_SS = ["mean", "max", "min", "median", "sum", "std", "var"]
FUNC_LIST_ASS = [
    "rate_of_change",
    "sum_of_change",
    "absoluate_sum_of_change",
    "trend_slop",
    "abs_energy",
    "mean_abs_change",
    "mean_change",
    "mean_second_derivate_central",
    "count_above_mean",
    "count_below_mean",
    "last_location_of_maximum",
    "first_location_of_maximum",
    "corr_coefficient",
]
FUNC_LIST_WT = ["wavelet_feature_haar"]
FUNC_LIST_FFT = ["fft_coefficient_real"]
FUNC_LIST_HOF = ["quantile_25", "quantile_75", "quantile_range"]
PD_FUNC_LIST_HOF = ["sum", "skew", "kurt"]
FUNC_LIST_UNION = FUNC_LIST_ASS + FUNC_LIST_WT + FUNC_LIST_FFT + FUNC_LIST_HOF
PD_FUNC_LIST_UNION = PD_FUNC_LIST_SS + PD_FUNC_LIST_HOF


# --- helpers of the window cut ---------------------------------------------------------------

def _message(message_id, *args):
    return Messages.get_message(*[format(a) for a in args], message_id=message_id)


def _column_positions(columns, n_columns):
    """Column positions as integers in [0, n_columns); negative positions count from the end."""
    positions = []
    for c in columns:
        c = operator.index(c)
        if c < -n_columns or c >= n_columns:
            raise IndexError("index %d is out of bounds for axis 1 with size %d" % (c, n_columns))
        positions.append(c + n_columns if c < 0 else c)
    return positions


def _gather(table, first_end, n_windows, cols, offsets):
    """Rows w = 0 .. n_windows - 1 holding table[first_end + w + offsets[k], cols[k]] for every k."""
    cols = np.asarray(_column_positions(cols, table.shape[1]), dtype=np.int64)
    offsets = np.asarray(offsets, dtype=np.int64)
    n_windows = max(int(n_windows), 0)
    if table.dtype.kind in "OUSV":
        rows = first_end + np.arange(n_windows, dtype=np.int64)[:, None] + offsets[None, :]
        if rows.size and (rows.min() < 0 or rows.max() >= table.shape[0]):
            raise IndexError("window rows are outside the table")
        return table[rows, cols[None, :]].reshape(n_windows, len(cols))
    if not table.flags.aligned:
        table = np.require(table, requirements="A")
    return _kernels.gather_windows(table, int(first_end), n_windows, cols, offsets)


def _window_entries(columns, length):
    """Entries of a window of `length` rows, oldest row first, the columns in order within a row."""
    cols, offsets = [], []
    for r in range(length):
        for c in columns:
            cols.append(c)
            offsets.append(r - length)
    return cols, offsets


def _column_major_entries(columns, length):
    """Entries of the per-column rows of a window: column by column, each oldest value first."""
    cols, offsets = [], []
    for c in columns:
        for r in range(length):
            cols.append(c)
            offsets.append(r - length)
    return cols, offsets


def _horizon_entries(columns, steps):
    """Entries of horizon rows 0 .. steps - 1 after the window end, step by step."""
    cols, offsets = [], []
    for step in range(steps):
        for c in columns:
            cols.append(c)
            offsets.append(step)
    return cols, offsets


def _float_if_object(a):
    return a.astype(float) if a.dtype == object else a


def _float_table(X):
    """An object table of numbers as floats; a missing value (None) is refused like NaN."""
    X = X.astype(float)
    if not np.isfinite(X).all():
        raise ValueError("Input contains NaN or infinity.")
    return X


class _Cut:
    """A validated table and the positions of its windows."""

    def __init__(self, table, length, first_end, n_windows):
        self.table = table
        self.length = length
        self.first_end = first_end
        self.n_windows = n_windows

    def gather(self, entries):
        return _gather(self.table, self.first_end, self.n_windows, entries[0], entries[1])


# --- tensor-window transformer -----------------------------------------------------------------

class TimeTensorTransformer(DataTransformer):
    """Cuts a series table into windows of `lookback_win` rows of the feature columns, the next
    `pred_win` rows of the target columns and the same rows of the look-ahead columns."""

    def __init__(self, feature_col_index, target_col_index, look_ahead_fcol_index=[], lookback_win=1,
                 pred_win=1, skip_observation=0):
        self.feature_col_index = feature_col_index
        self.target_col_index = target_col_index
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.skip_observation = skip_observation
        if look_ahead_fcol_index is None:
            look_ahead_fcol_index = []
        self.look_ahead_fcol_index = look_ahead_fcol_index
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, (lookback_win, len(feature_col_index)))

    def _check_meta_data(self, data_shape):
        if self.feature_col_index is None:
            raise Exception(_message("VARNEXTSLIBS0027E"))
        if self.target_col_index is None:
            raise Exception(_message("VARNEXTSLIBS0028E"))
        if hasattr(self, "skip_observation"):
            overall_lookback = get_max_lookback(self.lookback_win) + self.pred_win + self.skip_observation
        else:
            overall_lookback = self.lookback_win + self.pred_win
        if overall_lookback > data_shape[0]:
            raise Exception(_message("VARNEXTSLIBS0029E", self.lookback_win, self.pred_win, data_shape[0]))

    def _adjust_indices(self, target_columns: List[int] = [], feature_columns: List[int] = []):
        self.feature_col_index = feature_columns
        self.target_col_index = target_columns

    def _check_window_params(self):
        if isinstance(self.lookback_win, list) and len(self.lookback_win) != len(self.feature_col_index):
            raise Exception("1 or more feature columns should have mapping lookback window")
        if hasattr(self, "lookback_win_min") and get_max_lookback(self.lookback_win) <= self.lookback_win_min:
            raise Exception(_message("VARNEXTSLIBS0030E", self.lookback_win_min))
        if hasattr(self, "pred_win_min") and self.pred_win <= self.pred_win_min:
            raise Exception(_message("VARNEXTSLIBS0031E", self.pred_win_min))
        if self.skip_observation < 0:
            raise Exception("skip observation should be greater than 0")

    # The window feature transformers add `_apply_custom_transformer_func` and
    # `_apply_transformer_func` here.

    def fit(self, X, y=None):
        self._check_meta_data(X.shape)
        if hasattr(self, "skip_observation"):
            self._check_window_params()
            X = check_array(X, accept_sparse=True, dtype=None)
            if X.dtype == object:
                _float_table(X)
        else:
            X = check_array(X, accept_sparse=True)
        self.n_features_ = X.shape[1]
        return self

    def _validated_table(self, X, numeric):
        """Steps shared by both cutters: table check, validation, fitted state and width."""
        self._check_meta_data(X.shape)
        if isinstance(X, pd.DataFrame):
            X = X.values
        if numeric:
            X = check_array(X, accept_sparse=True)
        else:
            X = check_array(X, accept_sparse=True, dtype=None)
        check_is_fitted(self, "n_features_")
        if X.shape[1] != self.n_features_:
            raise ValueError(_message("VARNEXTSLIBS0032E"))
        if hasattr(X, "toarray"):
            X = X.toarray()
        if X.dtype == object:
            X = _float_table(X)
        return X

    def _cut(self, X):
        """Validates X and returns the window positions, or None in whole-series mode."""
        X = self._validated_table(X, numeric=False)
        length = get_max_lookback(self.lookback_win)
        skip = self.skip_observation
        if length > 0:
            first_end = length + skip
            n_windows = X.shape[0] - self.pred_win - first_end + 1
            return _Cut(X, length, first_end, n_windows)
        if length <= -1:
            return _Cut(X, length, None, None)
        raise Exception(_message("VARNEXTSLIBS0033E", self.lookback_win))

    def _whole_series(self, cut):
        """Feature values of rows `skip_observation` .. n - 1, row by row, as one flat array."""
        n = cut.table.shape[0]
        skip = self.skip_observation
        start = skip if skip >= 0 else max(n + skip, 0)
        flat = _gather(cut.table, start, n - start, self.feature_col_index,
                       [0] * len(self.feature_col_index)).ravel()
        return flat

    def _targets(self, cut):
        """Targets (W, p, T) when p > 1, else the row p - 1 after each window end (W, T)."""
        p = self.pred_win
        if p > 1:
            y = cut.gather(_horizon_entries(self.target_col_index, p))
            return y.reshape(cut.n_windows, p, len(self.target_col_index))
        return cut.gather((list(self.target_col_index), [p - 1] * len(self.target_col_index)))

    def _look_ahead(self, cut):
        if len(self.look_ahead_fcol_index) == 0:
            return np.array([])
        steps = max(self.pred_win, 0)
        lx = cut.gather(_horizon_entries(self.look_ahead_fcol_index, steps))
        return lx.reshape(cut.n_windows, steps, len(self.look_ahead_fcol_index))

    def o_transform(self, X, y=None):
        X = self._validated_table(X, numeric=True)
        length = self.lookback_win
        if length > 0:
            cut = _Cut(X, length, length, X.shape[0] - self.pred_win - length + 1)
            windows = cut.gather(_window_entries(self.feature_col_index, length))
            windows = windows.reshape(cut.n_windows, length, len(self.feature_col_index))
            p = self.pred_win
            if p > 1:
                outputs = cut.gather(_horizon_entries(self.target_col_index, p))
                outputs = outputs.reshape(cut.n_windows, p, len(self.target_col_index))
            else:
                outputs = cut.gather((list(self.target_col_index), [p - 1] * len(self.target_col_index)))
            return windows, outputs
        if length <= -1:
            flat = _gather(X, 0, X.shape[0], self.feature_col_index, [0] * len(self.feature_col_index)).ravel()
            return flat, flat.copy()
        raise Exception(_message("VARNEXTSLIBS0033E", self.lookback_win))

    def transform(self, X, y=None):
        if hasattr(self, "skip_observation"):
            return self.n_transform(X, y)
        return self.o_transform(X, y)

    def n_transform(self, X, y=None):
        cut = self._cut(X)
        if cut.first_end is None:
            flat = self._whole_series(cut)
            return _float_if_object(flat), _float_if_object(flat.copy()), np.array([])
        windows = cut.gather(_window_entries(self.feature_col_index, cut.length))
        windows = windows.reshape(cut.n_windows, cut.length, len(self.feature_col_index))
        return windows, self._targets(cut), self._look_ahead(cut)

    def __setstate__(self, state):
        super().__setstate__(state)
        if not hasattr(self, "skip_observation"):
            self.skip_observation = 0
        if not hasattr(self, "look_ahead_fcol_index"):
            self.look_ahead_fcol_index = []


# --- flatten ------------------------------------------------------------------------------

def _check_lookback_entries(lookback_win):
    """A per-feature lookback entry must select at least one row: a length of 1 or more, or
    lags of 1 or more."""
    if not isinstance(lookback_win, list):
        return
    for entry in lookback_win:
        if isinstance(entry, list):
            if any(operator.index(lag) < 1 for lag in entry):
                raise Exception(_message("VARNEXTSLIBS0033E", lookback_win))
        elif operator.index(entry) < 1:
            raise Exception(_message("VARNEXTSLIBS0033E", lookback_win))


def _reshape_by_width(a, steps, n_columns):
    """One row per window: n_columns values when steps is 1 (one column when n_columns < 2),
    steps values for one column, steps * n_columns values otherwise."""
    if steps == 1:
        if n_columns >= 2:
            return a.reshape(-1, n_columns)
        return a.reshape(-1, 1)
    if n_columns == 1:
        return a.reshape(-1, steps)
    return a.reshape(-1, steps * n_columns)


class Flatten(TimeTensorTransformer):
    """One flat row per window: the window values (all rows of an integer lookback, or the rows
    and lags that a per-feature lookback selects), then the look-ahead values."""

    def __init__(self, feature_col_index, target_col_index, look_ahead_fcol_index=[], lookback_win=1,
                 pred_win=1, skip_observation=0):
        super().__init__(feature_col_index=feature_col_index, target_col_index=target_col_index,
                         look_ahead_fcol_index=look_ahead_fcol_index, lookback_win=lookback_win,
                         pred_win=pred_win, skip_observation=skip_observation)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def _check_window_params(self):
        super()._check_window_params()
        _check_lookback_entries(self.lookback_win)

    def old_transform(self, X, y=None):
        windows, outputs = TimeTensorTransformer.transform(self, X)
        rows = windows.reshape(len(windows), -1) if windows.ndim == 3 else windows.reshape(-1, 1)
        return rows, _reshape_by_width(outputs, self.pred_win, len(self.target_col_index))

    def transform(self, X, y=None):
        if hasattr(self, "skip_observation"):
            return self.new_transform(X, y)
        return self.old_transform(X, y)

    def _row_entries(self, length):
        if not isinstance(self.lookback_win, list):
            return _window_entries(self.feature_col_index, length)
        _check_lookback_entries(self.lookback_win)
        cols, offsets = [], []
        for position, entry in enumerate(self.lookback_win):
            column = self.feature_col_index[position]
            if isinstance(entry, list):
                for lag in entry:
                    cols.append(column)
                    offsets.append(-operator.index(lag))
            else:
                for r in range(operator.index(entry)):
                    cols.append(column)
                    offsets.append(r - operator.index(entry))
        return cols, offsets

    def new_transform(self, X, y=None):
        cut = self._cut(X)
        n_targets = len(self.target_col_index)
        if cut.first_end is None:
            flat = _float_if_object(self._whole_series(cut))
            width = 0 if isinstance(self.lookback_win, list) else 1
            rows = flat.reshape(-1, 1) if width else np.empty((len(flat), 0))
            return rows, _reshape_by_width(flat.copy(), self.pred_win, n_targets)
        cols, offsets = self._row_entries(cut.length)
        n_look_ahead = len(self.look_ahead_fcol_index)
        if n_look_ahead and self.pred_win >= 1:
            # The look-ahead block is cut together with the window values: one gather per row.
            look_cols, look_offsets = _horizon_entries(self.look_ahead_fcol_index, self.pred_win)
            cols, offsets = cols + look_cols, offsets + look_offsets
        rows = cut.gather((cols, offsets))
        if isinstance(self.lookback_win, list):
            rows = rows.astype(np.float64)
        targets = _reshape_by_width(self._targets(cut), self.pred_win, n_targets)
        return rows, targets

    def __setstate__(self, state):
        super().__setstate__(state)
        if not hasattr(self, "look_ahead_fcol_index"):
            self.look_ahead_fcol_index = []
        if not hasattr(self, "skip_observation"):
            self.skip_observation = 0


# Window feature transformers (WaveletFeatures, FFTFeatures, SummaryStatistics,
# AdvancedSummaryStatistics, HigherOrderStatistics, TimeSeriesFeatureUnion,
# customTimeSeriesFeatures, RandomTimeTensorTransformer, RandomTimeSeriesFeatures) follow here.


# --- per-column flattens with target inverses ----------------------------------------------------

def _check_same_columns(transformer):
    def _check_col_index():
        for i in range(len(transformer.feature_col_index)):
            if transformer.feature_col_index[i] != transformer.target_col_index[i]:
                return True
        return False

    if len(transformer.feature_col_index) != len(transformer.target_col_index):
        raise Exception(_message("VARNEXTSLIBS0035E"))
    if set(transformer.feature_col_index) != set(transformer.target_col_index):
        raise Exception(_message("VARNEXTSLIBS0035E"))
    if _check_col_index():
        raise Exception(_message("VARNEXTSLIBS0035E"))


def _column_rows(transformer, X):
    """Base rows of the per-column flattens: (W * C, L) window values and (W * C, p) targets,
    row w * C + c belonging to window w and column c."""
    cut = transformer._cut(X)
    if cut.first_end is None:
        raise IndexError("too many indices for array: whole-series mode gives no windows")
    n_columns = len(transformer.feature_col_index)
    rows = cut.gather(_column_major_entries(transformer.feature_col_index, cut.length))
    rows = rows.reshape(cut.n_windows * n_columns, cut.length)
    outputs = transformer._targets(cut)
    p = transformer.pred_win
    if p == 1:
        targets = outputs.flatten().reshape(-1, 1)
    elif len(transformer.target_col_index) == 1:
        targets = outputs.reshape(cut.n_windows, p)
    else:
        targets = np.ascontiguousarray(np.transpose(outputs, (0, 2, 1))).reshape(-1, p)
    return rows, targets


def _reshape_predictions(y, pred_win):
    y = np.asarray(y)
    if pred_win == 1:
        return y.reshape(-1, 1)
    return y.reshape(-1, pred_win)


class NormalizedFlatten(TimeTensorTransformer, TargetTransformer):
    """Per-(window, column) rows standardised by their own mean and standard deviation; the
    targets of a row are scaled with the same two numbers."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, skip_observation=0):
        super().__init__(feature_col_index=feature_col_index, target_col_index=target_col_index,
                         lookback_win=lookback_win, pred_win=pred_win, skip_observation=skip_observation)
        _check_same_columns(self)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def transform(self, X, y=None):
        rows, targets = _column_rows(self, X)
        rows = rows.astype(np.float64)
        self._x_mean = rows.mean(axis=1).reshape(-1, 1)
        self._x_std = rows.std(axis=1).reshape(-1, 1)
        self._x_std[self._x_std == 0] = 1.0
        return (rows - self._x_mean) / self._x_std, (targets - self._x_mean) / self._x_std

    def inverse_transform(self, y):
        y = _reshape_predictions(y, self.pred_win)
        return y * self._x_std + self._x_mean


class DifferenceFlatten(TimeTensorTransformer, TargetTransformer):
    """Per-(window, column) rows of first differences; the targets become their distance from the
    window's last value."""

    # A window needs two values for one difference: a lookback of 1 is refused when fitting.
    lookback_win_min = 1

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, skip_observation=0):
        super().__init__(feature_col_index=feature_col_index, target_col_index=target_col_index,
                         lookback_win=lookback_win, pred_win=pred_win, skip_observation=skip_observation)
        _check_same_columns(self)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def transform(self, X, y=None):
        rows, targets = _column_rows(self, X)
        self._x_last = rows[:, -1:].astype(np.float64)
        return np.diff(rows, axis=1), targets - self._x_last

    def inverse_transform(self, y):
        y = _reshape_predictions(y, self.pred_win)
        return y + self._x_last


class DifferenceFlattenX(TimeTensorTransformer, TargetTransformer):
    """Differenced target rows beside the flattened values of the other feature columns (or the
    look-ahead values)."""

    def __init__(self, feature_col_index, target_col_index, look_ahead_fcol_index=[], lookback_win=1,
                 pred_win=1, skip_observation=0):
        super().__init__(feature_col_index=feature_col_index, target_col_index=target_col_index,
                         look_ahead_fcol_index=look_ahead_fcol_index, lookback_win=lookback_win,
                         pred_win=pred_win, skip_observation=skip_observation)

    def _pre_fit(self, X, y=None):
        _split_for_inner(self, DifferenceFlatten, "tmp_difference_flatten_", with_look_ahead=True)

    def _check_meta_data(self):
        _check_augmented_columns(self)

    def _check_window_params(self):
        _check_augmented_window(self)

    def fit(self, X, y=None):
        self._check_meta_data()
        self._check_window_params()
        self._pre_fit(X, y)
        self.tmp_difference_flatten_.fit(X, y)
        self.tmp_flatten_.fit(X, y)
        return self

    def transform(self, X, y=None):
        return _augmented_transform(self, "tmp_difference_flatten_", X, y)

    def inverse_transform(self, y):
        check_is_fitted(self, "tmp_difference_flatten_")
        return self.tmp_difference_flatten_.inverse_transform(y)


class DifferenceNormalizedFlatten(DifferenceFlatten):
    """Differenced rows, then standardised by their own mean and standard deviation."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1):
        super().__init__(feature_col_index=feature_col_index, target_col_index=target_col_index,
                         lookback_win=lookback_win, pred_win=pred_win)

    def transform(self, X, y=None):
        rows, targets = DifferenceFlatten.transform(self, X)
        rows = rows.astype(np.float64)
        self._x_mean = rows.mean(axis=1).reshape(-1, 1)
        self._x_std = rows.std(axis=1).reshape(-1, 1)
        self._x_std[self._x_std == 0] = 1.0
        return (rows - self._x_mean) / self._x_std, (targets - self._x_mean) / self._x_std

    def inverse_transform(self, y):
        y = _reshape_predictions(y, self.pred_win)
        return DifferenceFlatten.inverse_transform(self, y * self._x_std + self._x_mean)


class LocalizedFlatten(TimeTensorTransformer, TargetTransformer):
    """Per-(window, column) rows of the window values, unscaled."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, skip_observation=0):
        super().__init__(feature_col_index=feature_col_index, target_col_index=target_col_index,
                         lookback_win=lookback_win, pred_win=pred_win, skip_observation=skip_observation)
        _check_same_columns(self)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def transform(self, X, y=None):
        return _column_rows(self, X)

    def inverse_transform(self, y):
        return _reshape_predictions(y, self.pred_win)


# --- feature-augmented flattens -------------------------------------------------------------------

def _check_augmented_columns(transformer):
    if transformer.feature_col_index is None:
        raise Exception("`feature_col_index` is set to `None`. Set the value for `feature_col_index`")
    if transformer.target_col_index is None:
        raise Exception("`target_col_index` is set to `None`. Set the value for `target_col_index`")
    if not set(transformer.target_col_index).issubset(set(transformer.feature_col_index)):
        raise Exception("1 or more `target_col_index` are not present in `feature_col_index`")


def _check_augmented_window(transformer):
    if isinstance(transformer.lookback_win, list) and \
            len(transformer.lookback_win) != len(transformer.feature_col_index):
        raise Exception("1 or more feature columns should have mapping lookback window")


def _split_for_inner(transformer, target_class, target_attribute, with_look_ahead):
    """Divides the feature columns and the lookback between the target flatten and the feature
    `Flatten`, and builds both so that they cut the same windows."""
    lookback_win = transformer.lookback_win
    feature_cols = transformer.feature_col_index
    target_cols = transformer.target_col_index
    look_ahead = transformer.look_ahead_fcol_index if with_look_ahead else []
    transformer.diff_lookback_win_ = lookback_win
    transformer.flatten_lookback_win_ = lookback_win
    transformer.flatten_features_ = []
    if len(look_ahead) == 0 and len(target_cols) < len(feature_cols):
        for column in feature_cols:
            if column not in target_cols:
                transformer.flatten_features_.append(column)
    elif len(look_ahead) == 0:
        raise Exception("feature columns should be larger")
    if isinstance(lookback_win, list):
        transformer.diff_lookback_win_ = []
        transformer.flatten_lookback_win_ = []
        for k in range(len(feature_cols)):
            if feature_cols[k] in target_cols:
                transformer.diff_lookback_win_.append(lookback_win[k])
            else:
                transformer.flatten_lookback_win_.append(lookback_win[k])
    longest = get_max_lookback(lookback_win)
    longest_target = get_max_lookback(transformer.diff_lookback_win_)
    transformer.skip_observation_for_tmp_difference_flatten_ = longest - longest_target
    setattr(transformer, target_attribute, target_class(
        feature_col_index=target_cols, target_col_index=target_cols, pred_win=transformer.pred_win,
        lookback_win=transformer.diff_lookback_win_,
        skip_observation=transformer.skip_observation_for_tmp_difference_flatten_))
    transformer.skip_observation_for_flatten_ = longest - get_max_lookback(transformer.flatten_lookback_win_)
    if len(look_ahead) != 0:
        # Only the look-ahead block is used: its windows end where the target windows end.
        transformer.flatten_lookback_win_ = longest_target
        transformer.skip_observation_for_flatten_ = longest - longest_target
    transformer.tmp_flatten_ = Flatten(
        feature_col_index=transformer.flatten_features_, target_col_index=target_cols,
        look_ahead_fcol_index=look_ahead, pred_win=transformer.pred_win,
        lookback_win=transformer.flatten_lookback_win_,
        skip_observation=transformer.skip_observation_for_flatten_)


def _augmented_transform(transformer, target_attribute, X, y):
    check_is_fitted(transformer, target_attribute)
    check_is_fitted(transformer, "tmp_flatten_")
    target_rows, targets = getattr(transformer, target_attribute).transform(X, y)
    feature_rows, _ = transformer.tmp_flatten_.transform(X, y)
    feature_rows = np.repeat(feature_rows, repeats=len(transformer.target_col_index), axis=0)
    return np.concatenate((target_rows, feature_rows), axis=1), targets


class LocalizedFlattenX(TimeTensorTransformer, TargetTransformer):
    """Unscaled target rows beside the flattened values of the other feature columns (or the
    look-ahead values)."""

    def __init__(self, feature_col_index, target_col_index, look_ahead_fcol_index=[], lookback_win=1,
                 pred_win=1, skip_observation=0):
        super().__init__(feature_col_index=feature_col_index, target_col_index=target_col_index,
                         look_ahead_fcol_index=look_ahead_fcol_index, lookback_win=lookback_win,
                         pred_win=pred_win, skip_observation=skip_observation)

    def _pre_fit(self, X, y=None):
        _split_for_inner(self, LocalizedFlatten, "tmp_localized_flatten_", with_look_ahead=True)

    def _check_window_params(self):
        _check_augmented_window(self)

    def _check_meta_data(self):
        _check_augmented_columns(self)

    def fit(self, X, y=None):
        self._check_meta_data()
        self._check_window_params()
        self._pre_fit(X, y)
        self.tmp_localized_flatten_.fit(X, y)
        self.tmp_flatten_.fit(X, y)
        return self

    def transform(self, X, y=None):
        return _augmented_transform(self, "tmp_localized_flatten_", X, y)

    def inverse_transform(self, y):
        check_is_fitted(self, "tmp_localized_flatten_")
        return self.tmp_localized_flatten_.inverse_transform(y)


class NormalizedFlattenX(TimeTensorTransformer, TargetTransformer):
    """Standardised target rows beside the flattened values of the other feature columns."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, skip_observation=0):
        super().__init__(feature_col_index=feature_col_index, target_col_index=target_col_index,
                         lookback_win=lookback_win, pred_win=pred_win, skip_observation=skip_observation)

    def _pre_fit(self, X, y=None):
        _split_for_inner(self, NormalizedFlatten, "tmp_localized_flatten_", with_look_ahead=False)

    def _check_meta_data(self):
        _check_augmented_columns(self)

    def _check_window_params(self):
        _check_augmented_window(self)

    def fit(self, X, y=None):
        self._check_meta_data()
        self._check_window_params()
        self._pre_fit(X, y)
        self.tmp_localized_flatten_.fit(X, y)
        self.tmp_flatten_.fit(X, y)
        return self

    def transform(self, X, y=None):
        return _augmented_transform(self, "tmp_localized_flatten_", X, y)

    def inverse_transform(self, y):
        check_is_fitted(self, "tmp_localized_flatten_")
        return self.tmp_localized_flatten_.inverse_transform(y)
