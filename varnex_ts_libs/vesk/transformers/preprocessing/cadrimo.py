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
from varnex_ts_libs.utils._pickled_state import fill_missing_attributes
from varnex_ts_libs.vesk.estimators.utils.time_series import get_max_lookback
from typing import List

import contextlib
import inspect
import numbers
import operator
import threading
import weakref

from varnex_ts_libs import _kernels
from varnex_ts_libs.utils._plain_numbers import plain_numbers, python_int
from varnex_ts_libs.utils._row_spread import row_mean_and_std
from varnex_ts_libs.utils._shown import shown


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


# --- numpydoc sections shared by the transformer classes -------------------------------------

_PARAMETER_DOCS = {
    "feature_col_index": ("list of int", "Column positions of the input series cut into windows, in this order (a position "
                          "may repeat)."),
    "target_col_index": ("list of int", "Column positions of the series to forecast."),
    "look_ahead_fcol_index": ("list of int, default=[]", "Column positions whose values over the horizon are known "
                              "in advance; their horizon rows are cut beside each window."),
    "lookback_win": ("int or list, default=1", "Rows of a window; as a list, one entry per feature column: that "
                     "column's window length or a list of its lags."),
    "pred_win": ("int, default=1", "Horizon: the rows after a window that form its targets."),
    "skip_observation": ("int, default=0", "Leading window positions left out: the first window ends this many rows "
                         "later than it could."),
    "func_list": ("list of str or None", "Names of registry features computed on every window column."),
    "pd_func_list": ("list of str or None", "Names of pandas aggregations computed on every window column."),
    "n_jobs": ("int, default=cpu_count() - 1", "Parallel jobs of the per-window features; below 1 means 1."),
    "n_intervals": ('"sqrt", "log" or float, default="sqrt"', "How many windows are drawn from n rows: int(sqrt(n)), "
                    "int(ln(n)), or a fraction in (0, 1] of the rows."),
    "random_state": ("int, RandomState or None, default=None", "Seed of the window draw."),
    "n_random_features": ("int, default=3", "Number of features drawn from the registry at the first fit."),
    "baseline_feature": ('str or None, default="identity"', "Registry feature added to the drawn features."),
}

_ATTRIBUTE_DOCS = {
    "n_features_": ("int", "Number of columns of the table given to ``fit``."),
    "tmp_flatten_": ("Flatten", "The flatten of the other feature columns (or of the look-ahead columns) whose rows "
                     "stand beside the target rows."),
    "tmp_difference_flatten_": ("DifferenceFlatten", "The flatten of the target columns."),
    "tmp_localized_flatten_": ("LocalizedFlatten or NormalizedFlatten", "The flatten of the target columns."),
    "flatten_features_": ("list of int", "The feature columns that are not targets, flattened by ``tmp_flatten_``."),
    "diff_lookback_win_": ("int or list", "The window of the target columns (their entries of a per-feature "
                           "``lookback_win``)."),
    "flatten_lookback_win_": ("int or list", "The window of ``tmp_flatten_``."),
    "skip_observation_for_tmp_difference_flatten_": ("int", "Window positions the target flatten leaves out, so that "
                                                     "its windows end where the longest window ends."),
    "skip_observation_for_flatten_": ("int", "The same for ``tmp_flatten_``."),
    "func_list": ("list of str", "The registry features drawn at the first ``fit``, with ``baseline_feature``."),
    "pd_func_list": ("list of str", "The pandas aggregations drawn at the first ``fit``."),
}


# What `_split_for_inner` sets on the feature-augmented flattens when they are fitted.
_SPLIT_ATTRIBUTES = ("flatten_features_", "diff_lookback_win_", "flatten_lookback_win_",
                     "skip_observation_for_tmp_difference_flatten_", "skip_observation_for_flatten_")


def _numpydoc_section(title, entries):
    lines = [title, "-" * len(title)]
    for name, (kind, text) in entries:
        lines.append(f"{name} : {kind}")
        lines.append(f"    {text}")
    return "\n".join(lines)


def _documented(attributes=("n_features_",), **notes):
    """Class decorator: append the numpydoc Parameters section of the constructor's arguments and
    the Attributes section of `attributes`; a keyword of `notes` adds a sentence to that parameter."""

    def decorate(cls):
        names = [name for name in inspect.signature(cls.__init__).parameters if name != "self"]
        parameters = [(name, (_PARAMETER_DOCS[name][0], " ".join([_PARAMETER_DOCS[name][1]] + (
            [notes[name]] if name in notes else [])))) for name in names]
        fitted = [(name, _ATTRIBUTE_DOCS[name]) for name in attributes]
        summary = inspect.cleandoc(cls.__doc__ or "")
        cls.__doc__ = "\n\n".join([summary, _numpydoc_section("Parameters", parameters),
                                    _numpydoc_section("Attributes", fitted)])
        return cls

    return decorate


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

@_documented()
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
            overall_lookback = (python_int(get_max_lookback(self.lookback_win)) + python_int(self.pred_win)
                                + python_int(self.skip_observation))
        else:
            overall_lookback = python_int(self.lookback_win) + python_int(self.pred_win)
        # "not <=" so that a NaN horizon or skip, whose sum compares false with every row count,
        # is refused too: it let a window far longer than the table through to the cut.
        if not overall_lookback <= data_shape[0]:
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

    # --- per-window features (used by the window feature transformers) ---

    def _apply_custom_transformer_func(self, func_list, values, col_prefix=""):
        """One-row frame of the registry features `func_list` of one window column; a feature
        that returns a list or an array gives one column per element (name + "_" + position)."""
        feature_values = []
        feature_names = []
        for name in func_list:
            result = mapper(name)(values)
            if isinstance(result, (list, np.ndarray)):
                for j, element in enumerate(result):
                    feature_names.append(col_prefix + name + "_" + str(j))
                    feature_values.append(element)
            else:
                feature_names.append(col_prefix + name)
                feature_values.append(result)
        return pd.DataFrame(np.array([feature_values]), columns=feature_names)

    def _apply_transformer_func(self, df, func_list=None, pd_func_list=None):
        """One-row frame of the features of every column of the window `df`: per column (prefix
        "c<label>_"), the registry features of `func_list`, then the pandas aggregations of
        `pd_func_list`. None when both lists are None or the window has no columns. The blocks of
        all columns are joined once: joining each to the frame so far copied that frame again for
        every column of the window."""
        blocks = []
        for label in df.columns:
            prefix = "c" + str(label) + "_"
            if func_list is not None:
                blocks.append(self._apply_custom_transformer_func(func_list, df[label], prefix))
            if pd_func_list is not None:
                names = [prefix + name for name in pd_func_list]
                blocks.append(pd.DataFrame(list(df[label].agg(pd_func_list)), index=names).T)
        if len(blocks) < 2:
            return blocks[0] if blocks else None
        return pd.concat(blocks, axis=1)

    def fit(self, X, y=None):
        """Check the columns and the window settings, validate ``X`` and keep its column count in
        ``n_features_``; returns self."""
        self._check_meta_data(X.shape)
        if hasattr(self, "skip_observation"):
            self._check_window_params()
            X = check_array(plain_numbers(X), accept_sparse=True, dtype=None)
            if X.dtype == object:
                _float_table(X)
        else:
            X = check_array(plain_numbers(X), accept_sparse=True)
        self.n_features_ = X.shape[1]
        return self

    def _validated_table(self, X, numeric):
        """Steps shared by both cutters: table check, validation, fitted state and width."""
        self._check_meta_data(X.shape)
        X = plain_numbers(X)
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
        length = python_int(get_max_lookback(self.lookback_win))
        skip = python_int(self.skip_observation)
        pred_win = python_int(self.pred_win)
        if length > 0:
            first_end = length + skip
            n_windows = X.shape[0] - pred_win - first_end + 1
            if n_windows > 0 and (skip < 0 or pred_win < 0):
                # The first window starts before the table, or the last one ends after it. Refused
                # here, before the entries of a window are listed: a negative horizon or skip lets
                # the row-count check pass a window far longer than the table.
                raise IndexError("window rows %d..%d are outside a table of %d rows"
                                 % (skip, X.shape[0] - pred_win - 1, X.shape[0]))
            return _Cut(X, length, first_end, n_windows)
        if length <= -1:
            return _Cut(X, length, None, None)
        raise Exception(_message("VARNEXTSLIBS0033E", self.lookback_win))

    def _whole_series(self, cut):
        """Feature values of rows `skip_observation` .. n - 1, row by row, as one flat array."""
        n = cut.table.shape[0]
        skip = python_int(self.skip_observation)
        start = skip if skip >= 0 else max(n + skip, 0)
        flat = _gather(cut.table, start, n - start, self.feature_col_index,
                       [0] * len(self.feature_col_index)).ravel()
        return flat

    def _targets(self, cut):
        """Targets (W, p, T) when p > 1, else the row p - 1 after each window end (W, T)."""
        p = python_int(self.pred_win)
        if p > 1:
            y = cut.gather(_horizon_entries(self.target_col_index, p))
            return y.reshape(cut.n_windows, p, len(self.target_col_index))
        return cut.gather((list(self.target_col_index), [p - 1] * len(self.target_col_index)))

    def _look_ahead(self, cut):
        if len(self.look_ahead_fcol_index) == 0:
            return np.array([])
        steps = max(python_int(self.pred_win), 0)
        lx = cut.gather(_horizon_entries(self.look_ahead_fcol_index, steps))
        return lx.reshape(cut.n_windows, steps, len(self.look_ahead_fcol_index))

    def o_transform(self, X, y=None):
        """The pair (windows, targets) of ``X`` cut by the form without skipped rows or look-ahead columns."""
        X = self._validated_table(X, numeric=True)
        length = python_int(self.lookback_win)
        if length > 0:
            cut = _Cut(X, length, length, X.shape[0] - python_int(self.pred_win) - length + 1)
            windows = cut.gather(_window_entries(self.feature_col_index, length))
            windows = windows.reshape(cut.n_windows, length, len(self.feature_col_index))
            p = python_int(self.pred_win)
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
        """The pair (windows of ``X`` over ``lookback_win`` rows, their targets over ``pred_win`` rows);
        where the transformer has ``skip_observation``, the triple with the look-ahead values."""
        if hasattr(self, "skip_observation"):
            return self.n_transform(X, y)
        return self.o_transform(X, y)

    def n_transform(self, X, y=None):
        """The triple (windows, targets, look-ahead values) of ``X``, the first ``skip_observation`` rows left
        out."""
        cut = self._cut(X)
        if cut.first_end is None:
            flat = self._whole_series(cut)
            return _float_if_object(flat), _float_if_object(flat.copy()), np.array([])
        windows = cut.gather(_window_entries(self.feature_col_index, cut.length))
        windows = windows.reshape(cut.n_windows, cut.length, len(self.feature_col_index))
        return windows, self._targets(cut), self._look_ahead(cut)

    def __setstate__(self, state):
        super().__setstate__(state)
        fill_missing_attributes(self, skip_observation=0, look_ahead_fcol_index=[])


# --- flatten ------------------------------------------------------------------------------

def _check_lookback_entries(lookback_win):
    """A per-feature window length must not be negative: a length of 1 or more selects the
    last rows of the window, 0 the whole window."""
    if not isinstance(lookback_win, list):
        return
    for entry in lookback_win:
        if not isinstance(entry, list) and operator.index(entry) < 0:
            raise Exception(_message("VARNEXTSLIBS0033E", lookback_win))


def _lag_offset(lag, length):
    """Row offset from the window end of a lag; a lag below 1 addresses window position
    `length` or beyond, outside the window (lag 0 would be the forecast row itself)."""
    lag = operator.index(lag)
    if lag < 1:
        raise IndexError("index %d is out of bounds for axis 0 with size %d" % (length - lag, length))
    return -lag


def _reshape_by_width(a, steps, n_columns):
    """One row per window: n_columns values when steps is 1 (one column for one target),
    steps values for one column, steps * n_columns values otherwise."""
    steps = python_int(steps)
    if n_columns == 0:
        # No target columns: every window keeps its row, with no values in it.
        return a.reshape(len(a), 0)
    if steps == 1:
        if n_columns >= 2:
            return a.reshape(-1, n_columns)
        return a.reshape(-1, 1)
    if n_columns == 1:
        return a.reshape(-1, steps)
    return a.reshape(-1, steps * n_columns)


@_documented()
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
        """The pair (flat window rows, targets) cut by the form without skipped rows or look-ahead columns."""
        windows, outputs = TimeTensorTransformer.transform(self, X)
        rows = windows.reshape(len(windows), -1) if windows.ndim == 3 else windows.reshape(-1, 1)
        return rows, _reshape_by_width(outputs, self.pred_win, len(self.target_col_index))

    def transform(self, X, y=None):
        """The pair (one flat row per window, its targets) of ``X``."""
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
                    offsets.append(_lag_offset(lag, length))
            else:
                # The last `entry` rows of the window; an entry of 0 takes all of its rows.
                count = operator.index(entry) or length
                for r in range(count):
                    cols.append(column)
                    offsets.append(r - count)
        return cols, offsets

    def new_transform(self, X, y=None):
        """The pair (one flat row per window: the selected window values, then the look-ahead values; its
        targets)."""
        cut = self._cut(X)
        n_targets = len(self.target_col_index)
        if cut.first_end is None:
            if isinstance(self.lookback_win, list) and self.lookback_win:
                # Lags whose window length is below 1 leave whole-series mode: single values, no
                # windows to select from.
                _check_lookback_entries(self.lookback_win)
                raise IndexError("the lookback %s leaves no window to select values from" % shown(self.lookback_win))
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
        fill_missing_attributes(self, look_ahead_fcol_index=[], skip_observation=0)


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


# Per thread, the scaling state of the latest transform of each target-transforming flatten: the
# inverse of a prediction reads the state of the transform made on its own thread, which another
# thread's transform of other data on the same transformer does not replace.
_LATEST_TRANSFORM = threading.local()


def _held_scalings():
    """This thread's store of the scaling state of each transformer's latest transform."""
    held = getattr(_LATEST_TRANSFORM, "by_transformer", None)
    if held is None:
        held = _LATEST_TRANSFORM.by_transformer = weakref.WeakKeyDictionary()
    return held


def _keep_scaling(transformer, **state):
    """Set the scaling attributes of `transformer`'s latest transform and hold them for this thread."""
    for name, value in state.items():
        setattr(transformer, name, value)
    _held_scalings().setdefault(transformer, {}).update(state)


@contextlib.contextmanager
def scaling_of_this_call():
    """Block of a call that transforms with target-transforming flattens and then inverts its
    predictions. A block that runs inside another on this thread (a call made from within a
    model's prediction of the enclosing call) gives the scaling it held on entry back when it
    ends, so that the enclosing call's inverse reads its own transform's scaling; the attributes
    of the flattens are those of the latest transform either way."""
    held = _held_scalings()
    depth = getattr(_LATEST_TRANSFORM, "depth", 0)
    saved = {transformer: dict(state) for transformer, state in held.items()} if depth else None
    _LATEST_TRANSFORM.depth = depth + 1
    try:
        yield
    finally:
        _LATEST_TRANSFORM.depth = depth
        if saved is not None:
            held.clear()
            held.update(saved)


def _scaling(transformer, name):
    """The scaling attribute `name` of the latest transform made by this thread (the attribute
    itself when this thread has made none)."""
    held = getattr(_LATEST_TRANSFORM, "by_transformer", None)
    own = held.get(transformer) if held is not None else None
    if own is not None and name in own:
        return own[name]
    return getattr(transformer, name)


def _standardised(rows, targets):
    """Rows scaled by their own mean and standard deviation (1 where it is 0), the targets of each
    row with the same two numbers; returns the scaled rows and targets, the means and deviations.

    A row whose values are all equal is constant even when the rounding of its mean leaves a spread
    of a few units in the last place (three values 0.1 give 1.4e-17): its mean is the value itself
    and its deviation 1.0, instead of its targets being scaled up by some 1e16."""
    rows = rows.astype(np.float64)
    mean, std = row_mean_and_std(rows)
    if rows.shape[1] > 0:
        constant = (rows.max(axis=1) == rows.min(axis=1)) & np.isfinite(rows[:, 0])
        mean[constant, 0] = rows[constant, 0]
        std[constant, 0] = 0.0
    std[std == 0] = 1.0
    return (rows - mean) / std, (targets - mean) / std, mean, std


def _reshape_predictions(y, pred_win):
    y = np.asarray(y)
    if pred_win == 1:
        return y.reshape(-1, 1)
    return y.reshape(-1, pred_win)


@_documented(target_col_index="Must equal ``feature_col_index``.")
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
        """The pair (standardised per-(window, column) rows, targets scaled alike); keeps the scaling for
        ``inverse_transform``."""
        rows, targets, mean, std = _standardised(*_column_rows(self, X))
        _keep_scaling(self, _x_mean=mean, _x_std=std)
        return rows, targets

    def inverse_transform(self, y):
        """Predictions mapped back with the means and deviations of the last ``transform``."""
        y = _reshape_predictions(y, self.pred_win)
        return y * _scaling(self, "_x_std") + _scaling(self, "_x_mean")


@_documented(target_col_index="Must equal ``feature_col_index``.")
class DifferenceFlatten(TimeTensorTransformer, TargetTransformer):
    """Per-(window, column) rows of first differences; the targets become their distance from the
    window's last value. A window of one row has no difference: its row is empty (width 0)."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, skip_observation=0):
        super().__init__(feature_col_index=feature_col_index, target_col_index=target_col_index,
                         lookback_win=lookback_win, pred_win=pred_win, skip_observation=skip_observation)
        _check_same_columns(self)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def transform(self, X, y=None):
        """The pair (differenced per-(window, column) rows, targets less the window's last value); keeps those
        last values for ``inverse_transform``."""
        rows, targets = _column_rows(self, X)
        if rows.dtype.kind in "biu":
            # Differences of integers or flags are taken as floats, as the targets are: in their
            # own type they wrap around (5 - 8 is 253 in uint8) or become a logical xor (bool).
            rows = rows.astype(np.float64)
        last = rows[:, -1:].astype(np.float64)
        _keep_scaling(self, _x_last=last)
        return np.diff(rows, axis=1), targets - last

    def inverse_transform(self, y):
        """Predictions with the last window values of the last ``transform`` added back."""
        y = _reshape_predictions(y, self.pred_win)
        return y + _scaling(self, "_x_last")


@_documented(attributes=("tmp_difference_flatten_", "tmp_flatten_", *_SPLIT_ATTRIBUTES))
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
        """Check the columns and windows, build the target and feature flattens and fit both on ``X``; returns
        self."""
        self._check_meta_data()
        self._check_window_params()
        self._pre_fit(X, y)
        self.tmp_difference_flatten_.fit(X, y)
        self.tmp_flatten_.fit(X, y)
        return self

    def transform(self, X, y=None):
        """The pair (differenced target rows, each beside its window's feature row; the targets) of ``X``."""
        return _augmented_transform(self, "tmp_difference_flatten_", X, y)

    def inverse_transform(self, y):
        """Predictions mapped back by the target flatten."""
        check_is_fitted(self, "tmp_difference_flatten_")
        return self.tmp_difference_flatten_.inverse_transform(y)


@_documented(target_col_index="Must equal ``feature_col_index``.", lookback_win="More than 1 row.")
class DifferenceNormalizedFlatten(DifferenceFlatten):
    """Differenced rows, then standardised by their own mean and standard deviation."""

    # A window of one row has no difference, so no mean or deviation to scale its targets with
    # (they would all come out NaN): a lookback of 1 is refused when fitting.
    lookback_win_min = 1

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1):
        super().__init__(feature_col_index=feature_col_index, target_col_index=target_col_index,
                         lookback_win=lookback_win, pred_win=pred_win)

    def transform(self, X, y=None):
        """The pair (differenced, then standardised rows; targets scaled alike); keeps the scaling for
        ``inverse_transform``."""
        rows, targets, mean, std = _standardised(*DifferenceFlatten.transform(self, X))
        _keep_scaling(self, _x_mean=mean, _x_std=std)
        return rows, targets

    def inverse_transform(self, y):
        """Predictions unscaled, then with the last window values added back, as the last ``transform`` left
        them."""
        y = _reshape_predictions(y, self.pred_win)
        return DifferenceFlatten.inverse_transform(self, y * _scaling(self, "_x_std") + _scaling(self, "_x_mean"))


@_documented(target_col_index="Must equal ``feature_col_index``.")
class LocalizedFlatten(TimeTensorTransformer, TargetTransformer):
    """Per-(window, column) rows of the window values, unscaled."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, skip_observation=0):
        super().__init__(feature_col_index=feature_col_index, target_col_index=target_col_index,
                         lookback_win=lookback_win, pred_win=pred_win, skip_observation=skip_observation)
        _check_same_columns(self)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def transform(self, X, y=None):
        """The pair (per-(window, column) rows of window values, their targets) of ``X``."""
        return _column_rows(self, X)

    def inverse_transform(self, y):
        """Predictions reshaped to one row per (window, column); the values are unchanged."""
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


@_documented(attributes=("tmp_localized_flatten_", "tmp_flatten_", *_SPLIT_ATTRIBUTES))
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
        """Check the columns and windows, build the target and feature flattens and fit both on ``X``; returns
        self."""
        self._check_meta_data()
        self._check_window_params()
        self._pre_fit(X, y)
        self.tmp_localized_flatten_.fit(X, y)
        self.tmp_flatten_.fit(X, y)
        return self

    def transform(self, X, y=None):
        """The pair (target rows, each beside its window's feature row; the targets) of ``X``."""
        return _augmented_transform(self, "tmp_localized_flatten_", X, y)

    def inverse_transform(self, y):
        """Predictions mapped back by the target flatten."""
        check_is_fitted(self, "tmp_localized_flatten_")
        return self.tmp_localized_flatten_.inverse_transform(y)


@_documented(attributes=("tmp_localized_flatten_", "tmp_flatten_", *_SPLIT_ATTRIBUTES))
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
        """Check the columns and windows, build the target and feature flattens and fit both on ``X``; returns
        self."""
        self._check_meta_data()
        self._check_window_params()
        self._pre_fit(X, y)
        self.tmp_localized_flatten_.fit(X, y)
        self.tmp_flatten_.fit(X, y)
        return self

    def transform(self, X, y=None):
        """The pair (standardised target rows, each beside its window's feature row; the scaled targets) of
        ``X``."""
        return _augmented_transform(self, "tmp_localized_flatten_", X, y)

    def inverse_transform(self, y):
        """Predictions mapped back by the target flatten."""
        check_is_fitted(self, "tmp_localized_flatten_")
        return self.tmp_localized_flatten_.inverse_transform(y)


def _fitted_split_alias(name):
    """Read-only name without the trailing underscore for the fitted split attribute `name`."""
    return property(lambda self: getattr(self, name), doc="The fitted ``%s``, read under its plain name." % name)


# The split of the columns and lookbacks is read under both names: `flatten_features` and
# `flatten_features_`, and likewise for the two lookbacks; fit sets the underscored ones.
for _cls in (DifferenceFlattenX, LocalizedFlattenX, NormalizedFlattenX):
    for _name in ("flatten_features_", "diff_lookback_win_", "flatten_lookback_win_"):
        setattr(_cls, _name[:-1], _fitted_split_alias(_name))
del _cls, _name


# =================================================================================================
# Window feature transformers
#
# Each transformer replaces every window of a table by one row of named features of its
# columns: registry features (`func_list`, resolved by `mapper`) and pandas aggregations
# (`pd_func_list`), column by column. The reference road hands joblib one task per window,
# each building the window's data frame and calling `_apply_transformer_func`
# (`_per_window_features`). The transformers with fixed feature lists compute the same
# rows in one batch (`_batched_features`): the statistics and the wavelet band energies the
# native kernels know are computed for all windows and columns at once, and any other
# feature is called on each window column directly. The windows of a transformer are the
# consecutive windows of its table, so the native kernels read them in place from the
# table's window columns: each column is swept once, every window's statistics updated
# from the previous window's, instead of copying and sorting every window again.
# =================================================================================================

_NATIVE_PANDAS = frozenset(name for name in ("mean", "max", "min", "median", "sum", "std", "var", "skew",
                                             "kurt", "count") if _kernels.window_statistic_known(name))
# Registry features computed by the native wavelet kernel.
_NATIVE_WAVELETS = frozenset(["wavelet_feature_haar"])


def _native_function_table():
    """Registry names computed natively, with the registry function they stand for: the native
    kernel is used only while the registry still maps the name to that function."""
    table = {}
    for name in FUNC_LIST_ASS + FUNC_LIST_HOF:
        if _kernels.window_statistic_known(name):
            table[name] = mapper(name)
    for name in FUNC_LIST_WT:
        if name in _NATIVE_WAVELETS:
            table[name] = mapper(name)
    return table


_NATIVE_FUNCTIONS = _native_function_table()
_FUNCTIONS_MODULE = "varnex_ts_libs.vesk.transformers.feature_engineering.timeseries.functions"


def _window_frames(windows):
    return [pd.DataFrame(np.array(windows[i])) for i in range(len(windows))]


def _as_feature_rows(results):
    return np.array([list(frame.values.flatten()) for frame in results])


def _column_call_block(function, windows, column):
    """(W, k) values of a registry feature called on one column of every window."""
    native_input = getattr(function, "__module__", None) == _FUNCTIONS_MODULE
    rows = []
    for i in range(windows.shape[0]):
        values = windows[i, :, column]
        result = function(values if native_input else pd.Series(values, name=column))
        if isinstance(result, (list, np.ndarray)):
            rows.append(np.asarray(result, dtype=float).reshape(-1))
        else:
            rows.append(np.array([result], dtype=float))
    return np.array(rows, dtype=float).reshape(windows.shape[0], -1)


def _column_agg_block(name, windows, column):
    """(W, 1) values of a pandas aggregation of one column of every window."""
    return np.array([[pd.Series(windows[i, :, column]).agg(name)] for i in range(windows.shape[0])], dtype=float)


def _pandas_reduces_in_float64(dtype):
    """Whether pandas aggregates window columns of this element type in double precision, as the
    native statistics do: a narrower float (float32, float16) is summed in its own type."""
    dtype = np.dtype(dtype)
    return dtype.kind != "f" or dtype == np.float64


class _WindowBatch:
    """The windows a batch of features is computed on: copied windows (W, L, F), or the float
    table `series` (T, F) of the window columns (taken from a table of element type `dtype`),
    whose windows of `length` consecutive rows are the windows; the copied windows (in their own
    element type, for the features called per window) are then made by `gather` on first use."""

    def __init__(self, windows=None, series=None, length=None, gather=None, dtype=None):
        self._given = windows
        self._series = series
        self._length = length
        self._gather = gather
        if series is None:
            self._floats = np.ascontiguousarray(windows, dtype=float)
            self.n_windows, self.n_columns = self._floats.shape[0], self._floats.shape[2]
            dtype = np.asarray(windows).dtype
        else:
            self.n_windows = max(series.shape[0] - length + 1, 0)
            self.n_columns = series.shape[1]
        # The pandas aggregations are computed natively only where pandas itself reduces in
        # double precision; otherwise they are aggregated by pandas on the windows as given.
        self.native_pandas = _pandas_reduces_in_float64(series.dtype if dtype is None else dtype)

    def given(self):
        if self._given is None:
            self._given = self._gather()
        return self._given

    def statistics(self, names):
        if self._series is None:
            return _kernels.window_statistics(self._floats, names)
        return _kernels.sliding_window_statistics(self._series, self._length, names)

    def wavelet_energies(self):
        if self._series is None:
            return _kernels.haar_window_energies(self._floats)
        return _kernels.haar_sliding_energies(self._series, self._length)


def _batched_features(windows, func_list=None, pd_func_list=None):
    """Feature rows of all windows at once, equal to the rows of the per-window road; `windows`
    is a (W, L, F) array or a `_WindowBatch`."""
    batch = windows if isinstance(windows, _WindowBatch) else _WindowBatch(windows)
    plan = []
    for name in func_list if func_list is not None else []:
        function = mapper(name)
        if name in _NATIVE_FUNCTIONS and _NATIVE_FUNCTIONS[name] is function:
            plan.append(("wavelet" if name in _NATIVE_WAVELETS else "native", name))
        else:
            plan.append(("call", function))
    for name in pd_func_list if pd_func_list is not None else []:
        plan.append(("native", name) if name in _NATIVE_PANDAS and batch.native_pandas else ("agg", name))
    native_names = [key for kind, key in plan if kind == "native"]
    native = batch.statistics(native_names) if native_names else None
    energies = batch.wavelet_energies() if any(kind == "wavelet" for kind, _ in plan) else None
    n_bands = energies.shape[1] // batch.n_columns if energies is not None else 0
    blocks = []
    for column in range(batch.n_columns):
        position = column * len(native_names)
        for kind, key in plan:
            if kind == "native":
                blocks.append(native[:, position:position + 1])
                position += 1
            elif kind == "wavelet":
                blocks.append(energies[:, column * n_bands:(column + 1) * n_bands])
            elif kind == "call":
                blocks.append(_column_call_block(key, batch.given(), column))
            else:
                blocks.append(_column_agg_block(key, batch.given(), column))
    if not blocks:
        return np.zeros((batch.n_windows, 0))
    return np.hstack(blocks)


def _window_targets(transformer, y):
    """Targets of the windows, a new array with one row per window (an empty row for every window
    when there are no target columns)."""
    return _reshape_by_width(np.array(y), transformer.pred_win, len(transformer.target_col_index))


def _task_jobs(n_jobs, n_tasks):
    """The `n_jobs` that joblib gets for `n_tasks` tasks: 1 for fewer than two tasks when `n_jobs`
    is a whole number joblib accepts (not 0), else `n_jobs` unchanged."""
    whole = isinstance(n_jobs, numbers.Integral) and not isinstance(n_jobs, bool)
    return 1 if n_tasks < 2 and whole and n_jobs != 0 else n_jobs


def _per_window_features(transformer, windows, keywords):
    """Reference road: one joblib task per window, each on the window's own data frame, with
    the feature lists passed by the given keywords. Returns the feature rows and the width of
    the first window's feature frame. One window (or none) is not split: its task runs in the
    calling process, where joblib would start a pool of `n_jobs` worker processes for it (seconds
    each, against milliseconds for the task)."""
    _x = _window_frames(windows)

    def tasks():
        for frame in _x:
            yield delayed(transformer._apply_transformer_func)(frame, **keywords)

    results = Parallel(n_jobs=_task_jobs(transformer.n_jobs, len(_x)))(tasks())
    return _as_feature_rows(results), results[0].shape[1]


def _feature_keywords(transformer):
    """The feature lists of a fixed-list transformer, read from the module at each call, under
    the keywords its tasks pass."""
    if isinstance(transformer, WaveletFeatures):
        return {"func_list": FUNC_LIST_WT}
    if isinstance(transformer, FFTFeatures):
        return {"func_list": FUNC_LIST_FFT}
    if isinstance(transformer, SummaryStatistics):
        return {"pd_func_list": PD_FUNC_LIST_SS}
    if isinstance(transformer, AdvancedSummaryStatistics):
        return {"func_list": FUNC_LIST_ASS}
    if isinstance(transformer, HigherOrderStatistics):
        return {"func_list": FUNC_LIST_HOF, "pd_func_list": PD_FUNC_LIST_HOF}
    if isinstance(transformer, TimeSeriesFeatureUnion):
        return {"func_list": FUNC_LIST_UNION, "pd_func_list": PD_FUNC_LIST_UNION}
    return {"func_list": transformer.func_list, "pd_func_list": transformer.pd_func_list}


def _sliding_batch(transformer, cut):
    """The windows of a cut as a `_WindowBatch` over the rows of the window columns."""
    columns = _column_positions(transformer.feature_col_index, cut.table.shape[1])
    first_row = cut.first_end - cut.length
    last_row = cut.first_end + max(cut.n_windows, 0) - 1
    series = np.ascontiguousarray(cut.table[first_row:last_row, columns], dtype=float)

    def gather():
        windows = cut.gather(_window_entries(transformer.feature_col_index, cut.length))
        return windows.reshape(cut.n_windows, cut.length, len(transformer.feature_col_index))

    return _WindowBatch(series=series, length=cut.length, gather=gather, dtype=cut.table.dtype)


def _window_feature_transform(transformer, X, keywords, batched):
    """The window feature transform: window check, cut, features of every window, targets."""
    transformer._check_window_params()
    if batched:
        cut = transformer._cut(X)
        if cut.first_end is None:  # whole-series mode: the cut's own output
            batch, y, _ = TimeTensorTransformer.transform(transformer, X)
        else:
            batch, y = _sliding_batch(transformer, cut), transformer._targets(cut)
        features = _batched_features(batch, keywords.get("func_list"), keywords.get("pd_func_list"))
        width = features.shape[1]
    else:
        windows, y, _ = TimeTensorTransformer.transform(transformer, X)
        features, width = _per_window_features(transformer, windows, keywords)
    transformer._output_data_dim = (None, width * len(transformer.feature_col_index))
    return features, _window_targets(transformer, y)


def _reference_transform(transformer, X):
    """`transform` of a window feature transformer by the one-task-per-window road."""
    return _window_feature_transform(transformer, X, _feature_keywords(transformer), batched=False)


def _init_window_feature_transformer(transformer, n_jobs, feature_col_index):
    if n_jobs < 1:
        n_jobs = 1
    transformer.n_jobs = n_jobs
    transformer.lookback_win_min = 3
    transformer.pred_win_min = 0
    transformer._input_data_dim = (None, len(feature_col_index))


@_documented(lookback_win="More than 3 rows.")
class WaveletFeatures(TimeTensorTransformer):
    """Each window becomes the wavelet feature ("wavelet_feature_haar") of each of its columns."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, n_jobs=cpu_count() - 1):
        super(WaveletFeatures, self).__init__(feature_col_index=feature_col_index,
                                              target_col_index=target_col_index,
                                              lookback_win=lookback_win, pred_win=pred_win)
        _init_window_feature_transformer(self, n_jobs, feature_col_index)

    def transform(self, X, y=None):
        """The pair (one row of the window's features per window, its targets)."""
        return _window_feature_transform(self, X, _feature_keywords(self), batched=True)


@_documented(lookback_win="More than 3 rows.")
class FFTFeatures(TimeTensorTransformer):
    """Each window becomes the Fourier feature ("fft_coefficient_real") of each of its columns."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, n_jobs=cpu_count() - 1):
        super(FFTFeatures, self).__init__(feature_col_index=feature_col_index,
                                          target_col_index=target_col_index,
                                          lookback_win=lookback_win, pred_win=pred_win)
        _init_window_feature_transformer(self, n_jobs, feature_col_index)

    def transform(self, X, y=None):
        """The pair (one row of the window's features per window, its targets)."""
        return _window_feature_transform(self, X, _feature_keywords(self), batched=True)


@_documented(lookback_win="More than 3 rows.")
class SummaryStatistics(TimeTensorTransformer):
    """Each window becomes mean, max, min, median, sum, std and var of each of its columns."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, n_jobs=cpu_count() - 1):
        super(SummaryStatistics, self).__init__(feature_col_index=feature_col_index,
                                                target_col_index=target_col_index,
                                                lookback_win=lookback_win, pred_win=pred_win)
        _init_window_feature_transformer(self, n_jobs, feature_col_index)

    def transform(self, X, y=None):
        """The pair (one row of the window's features per window, its targets)."""
        return _window_feature_transform(self, X, _feature_keywords(self), batched=True)


@_documented(lookback_win="More than 3 rows.")
class AdvancedSummaryStatistics(TimeTensorTransformer):
    """Each window becomes the change, trend, energy, crossing and location features of `FUNC_LIST_ASS`."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, n_jobs=cpu_count() - 1):
        super(AdvancedSummaryStatistics, self).__init__(feature_col_index=feature_col_index,
                                                        target_col_index=target_col_index,
                                                        lookback_win=lookback_win, pred_win=pred_win)
        _init_window_feature_transformer(self, n_jobs, feature_col_index)

    def transform(self, X, y=None):
        """The pair (one row of the window's features per window, its targets)."""
        return _window_feature_transform(self, X, _feature_keywords(self), batched=True)


@_documented(lookback_win="More than 3 rows.")
class HigherOrderStatistics(TimeTensorTransformer):
    """Each window becomes the quartiles and their range, then sum, skewness and kurtosis."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, n_jobs=cpu_count() - 1):
        super(HigherOrderStatistics, self).__init__(feature_col_index=feature_col_index,
                                                    target_col_index=target_col_index,
                                                    lookback_win=lookback_win, pred_win=pred_win)
        _init_window_feature_transformer(self, n_jobs, feature_col_index)

    def transform(self, X, y=None):
        """The pair (one row of the window's features per window, its targets)."""
        return _window_feature_transform(self, X, _feature_keywords(self), batched=True)


@_documented(lookback_win="More than 3 rows.")
class TimeSeriesFeatureUnion(TimeTensorTransformer):
    """Each window becomes the union of the advanced, wavelet, Fourier and higher-order features
    and the summary and higher-order aggregations."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, n_jobs=cpu_count() - 1):
        super(TimeSeriesFeatureUnion, self).__init__(feature_col_index=feature_col_index,
                                                     target_col_index=target_col_index,
                                                     lookback_win=lookback_win, pred_win=pred_win)
        _init_window_feature_transformer(self, n_jobs, feature_col_index)

    def transform(self, X, y=None):
        """The pair (one row of the window's features per window, its targets)."""
        return _window_feature_transform(self, X, _feature_keywords(self), batched=True)


_NO_FEATURES = ("customTimeSeriesFeatures needs features: func_list and pd_func_list are both None; "
                "give registry feature names, pandas aggregation names or both")


@_documented(lookback_win="More than 3 rows.")
class customTimeSeriesFeatures(TimeTensorTransformer):
    """Each window becomes the registry features `func_list` and the pandas aggregations
    `pd_func_list` of each of its columns."""

    def __init__(self, feature_col_index, target_col_index, func_list, pd_func_list, lookback_win=1, pred_win=1,
                 n_jobs=cpu_count() - 1):
        super(customTimeSeriesFeatures, self).__init__(feature_col_index=feature_col_index,
                                                       target_col_index=target_col_index,
                                                       lookback_win=lookback_win, pred_win=pred_win)
        _init_window_feature_transformer(self, n_jobs, feature_col_index)
        self.func_list = func_list
        self.pd_func_list = pd_func_list

    def transform(self, X, y=None):
        """The pair (one row of the window's features per window, its targets)."""
        func_list = self.func_list
        pd_func_list = self.pd_func_list
        if func_list is None and pd_func_list is None:
            raise ValueError(_NO_FEATURES)
        return _window_feature_transform(self, X, {"func_list": func_list, "pd_func_list": pd_func_list},
                                         batched=False)


# --- random windows and random feature sets --------------------------------------------------------

@_documented()
class RandomTimeTensorTransformer(TimeTensorTransformer):
    """Cuts windows whose ends are drawn at random ("sqrt", "log" or a fraction of the rows),
    in the order of their position; `predict_transform` cuts every sliding window."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, n_intervals="sqrt",
                 random_state=None):
        super(RandomTimeTensorTransformer, self).__init__(feature_col_index=feature_col_index,
                                                          target_col_index=target_col_index,
                                                          lookback_win=lookback_win, pred_win=pred_win)
        self.n_intervals = n_intervals
        self.random_state = random_state

    def transform(self, X, y=None):
        """The pair (windows, targets) of the windows whose ends are drawn at random, in the order of their
        position."""
        self._check_meta_data(X.shape)
        X = plain_numbers(X)
        if isinstance(X, pd.DataFrame):
            X = X.values
        X = check_array(X, accept_sparse=True)
        check_is_fitted(self, "n_features_")
        if X.shape[1] != self.n_features_:
            raise ValueError(_message("VARNEXTSLIBS0032E"))
        if hasattr(X, "toarray"):
            X = X.toarray()
        n = X.shape[0]
        lookback_win, pred_win = python_int(self.lookback_win), python_int(self.pred_win)
        if not lookback_win > 0:
            raise Exception(_message("VARNEXTSLIBS0033E", self.lookback_win))
        if pred_win < 0:
            # the target row would lie inside the window (or wrap to the end of the table); the
            # sliding cutter refuses such rows as outside its windows too
            raise IndexError("pred_win %d puts the target rows before the window ends" % pred_win)
        n_intervals = self.n_intervals
        if isinstance(n_intervals, str) and n_intervals == "sqrt":
            n_windows = int(np.sqrt(n))
        elif isinstance(n_intervals, str) and n_intervals == "log":
            n_windows = int(np.log(n))
        elif isinstance(n_intervals, (float, np.floating)) and 0 < n_intervals <= 1:
            n_windows = int(n * n_intervals)
        else:
            raise ValueError(_message("VARNEXTSLIBS0034E", n_intervals))
        n_windows = np.maximum(n_windows, 1)
        rng = check_random_state(self.random_state)
        ends = rng.randint(lookback_win, n - pred_win + 1, size=n_windows)
        ends.sort()
        # Positions as the sliding cut reads them: a fractional position is refused, not truncated
        # to another column (an intp array would turn 1.5 into 1).
        features = np.asarray(_column_positions(self.feature_col_index, X.shape[1]), dtype=np.intp)
        targets = np.asarray(_column_positions(self.target_col_index, X.shape[1]), dtype=np.intp)
        rows = ends[:, None] + np.arange(-lookback_win, 0)[None, :]
        windows = X[rows[:, :, None], features[None, None, :]]
        if pred_win > 1:
            target_rows = ends[:, None] + np.arange(pred_win)[None, :]
            outputs = X[target_rows[:, :, None], targets[None, None, :]]
        else:
            outputs = X[(ends + pred_win - 1)[:, None], targets[None, :]]
        return np.array(windows), np.array(outputs)

    def predict_transform(self, X, y=None):
        """The windows of every sliding position, as ``TimeTensorTransformer.transform`` cuts them."""
        return TimeTensorTransformer.transform(self, X, y)


@_documented(attributes=("n_features_", "func_list", "pd_func_list"), lookback_win="More than 3 rows.")
class RandomTimeSeriesFeatures(RandomTimeTensorTransformer):
    """Describes random windows (and, at prediction, every sliding window) by a feature set
    drawn from the registry at the first `fit`, plus a baseline feature."""

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1, n_intervals="sqrt",
                 random_state=None, n_random_features=3, baseline_feature="identity", n_jobs=cpu_count() - 1):
        super(RandomTimeSeriesFeatures, self).__init__(feature_col_index=feature_col_index,
                                                       target_col_index=target_col_index,
                                                       lookback_win=lookback_win, pred_win=pred_win,
                                                       n_intervals=n_intervals, random_state=random_state)
        _init_window_feature_transformer(self, n_jobs, feature_col_index)
        self.n_random_features = n_random_features
        self.baseline_feature = baseline_feature
        self.func_list = None
        self.pd_func_list = None

    def fit(self, X, y=None):
        """Validate ``X``, draw the feature set at the first fit and keep the column count; returns self."""
        self._check_meta_data(X.shape)
        X = check_array(plain_numbers(X), accept_sparse=True)
        n_features = X.shape[1]
        self._init_features_bundle()  # a failed draw leaves the fitted state as it was
        self.n_features_ = n_features
        return self

    def _init_features_bundle(self):
        if self.func_list or self.pd_func_list:
            return
        from varnex_ts_libs.vesk.transformers.feature_engineering.timeseries.bexalor import get_random_featureset
        pd_features, np_features = get_random_featureset(self.n_random_features)
        self.pd_func_list = pd_features
        self.func_list = np_features
        if self.baseline_feature:
            if isinstance(self.func_list, list) and len(self.func_list) > 0:
                if self.baseline_feature not in self.func_list:
                    self.func_list.append(self.baseline_feature)
            else:
                self.func_list = [self.baseline_feature]

    def transform(self, X, y=None):
        """The pair (features of the randomly drawn windows, their targets)."""
        return self._transform(X, y, "train")

    def predict_transform(self, X, y=None):
        """The pair (features of every sliding window, their targets)."""
        return self._transform(X, y, "predict")

    def _transform(self, X, y=None, mode="train"):
        self._check_window_params()
        if mode == "train":
            windows, outputs = RandomTimeTensorTransformer.transform(self, X)
        elif mode == "predict":
            windows, outputs, _ = RandomTimeTensorTransformer.predict_transform(self, X)
        else:
            raise Exception("Not Supported...")
        func_list = self.func_list
        pd_func_list = self.pd_func_list
        features, width = _per_window_features(self, windows, {"func_list": func_list, "pd_func_list": pd_func_list})
        self._output_data_dim = (None, width * len(self.feature_col_index))
        return features, _window_targets(self, outputs)
