"""Shifted-copy tables shared by the window transformers.

``stack_shifts(X, shifts)`` puts shifted copies of a table side by side: for
shift s, row t holds row t - s of X (a positive shift looks back in time, a
negative one ahead), NaN where that row does not exist. Numeric tables go
through the native kernel; the element type follows the table library's rule
(a shifted float block keeps its type, a shifted integer block becomes
float64, an unshifted block keeps the input type). Other inputs (object,
boolean or mixed-type tables) are shifted by pandas itself.
"""

import operator

import numpy as np
import pandas as pd

from varnex_ts_libs import _kernels
from varnex_ts_libs.utils._plain_numbers import plain_numbers
from varnex_ts_libs.utils.capacity import check_fits_in_memory

_KERNEL_DTYPES = frozenset(np.dtype(t) for t in (
    np.float32, np.float64, np.int8, np.int16, np.int32, np.int64,
    np.uint8, np.uint16, np.uint32, np.uint64))


def numeric_table(X):
    """Return X as a 2-D numpy array of a kernel element type, or None."""
    if isinstance(X, pd.DataFrame):
        dtypes = set(X.dtypes)
        if len(dtypes) == 1:
            dtype = dtypes.pop()
            if isinstance(dtype, np.dtype) and dtype in _KERNEL_DTYPES:
                return X.to_numpy()
        return None
    try:
        values = np.asarray(X)
    except (TypeError, ValueError):
        return None
    if values.dtype not in _KERNEL_DTYPES or values.ndim not in (1, 2):
        return None
    return values.reshape(-1, 1) if values.ndim == 1 else values


def _check_table(X):
    """Refuse what is no table: None, a bare value, and rows of different lengths (which a
    table library would pad with missing values)."""
    if X is None:
        raise TypeError("expected a table of values (rows are time points), got None")
    try:
        values = np.asarray(X)
    except ValueError as error:
        raise ValueError("expected a table whose rows all have the same length") from error
    if values.ndim == 0:
        raise ValueError("expected a table of values (rows are time points), got a single value")
    if values.dtype == object and values.ndim == 1 and any(np.ndim(v) > 0 for v in values):
        raise ValueError("expected a table whose rows all have the same length")


def stack_shifts(X, shifts):
    """Shifted copies of X (a one-dimensional input is one column) side by side; pandas' nullable,
    Arrow-backed and sparse numbers are shifted as the numpy columns of the same numbers."""
    X = plain_numbers(X)
    values = numeric_table(X)
    if values is None:
        if not isinstance(X, pd.DataFrame):
            _check_table(X)
        frame = X if isinstance(X, pd.DataFrame) else pd.DataFrame(X)
        return pd.concat([frame.shift(s) if s else frame for s in shifts], axis=1).values
    if values.shape[0] == 0 or all(s == 0 for s in shifts):
        # Nothing is left missing, so the element type is kept.
        return np.concatenate([values] * len(shifts), axis=1)
    out = _kernels.shift_stack(values, shifts)
    if values.dtype.kind == "f" and values.dtype != out.dtype:
        out = out.astype(values.dtype)
    return out


# Bytes of one shift held in the list of shifts and its native copy.
_BYTES_PER_SHIFT = 64


def _check_size(X, count, setting):
    """Refuse, before the shifts are listed, `count` shifted copies of X that cannot fit in memory."""
    n_rows = len(X) if hasattr(X, "__len__") else 1
    width = X.shape[1] if getattr(X, "ndim", 1) == 2 else 1
    check_fits_in_memory(count * (n_rows * width * 8 + _BYTES_PER_SHIFT), setting)


def lag_shifts(lookback_window, X):
    """Shifts of a lag window of the given length over the table X: oldest lag first, current
    values last. A window shorter than 1 or whose table cannot fit in memory is refused with
    ValueError."""
    window = operator.index(lookback_window)
    if window < 1:
        # The list below would hold the current values alone: a window of one row, not the one asked.
        raise ValueError("lookback_window must be at least 1, got {}".format(window))
    _check_size(X, window, "lookback_window={}".format(window))
    return list(range(window - 1, 0, -1)) + [0]


def lead_shifts(prediction_horizon, X):
    """Shifts of the next ``prediction_horizon`` values of the table X, one step ahead first.
    A horizon whose table cannot fit in memory is refused with ValueError."""
    horizon = operator.index(prediction_horizon)
    if horizon < 1:
        raise ValueError("prediction_horizon must be at least 1")
    _check_size(X, horizon, "prediction_horizon={}".format(horizon))
    return [-i for i in range(1, horizon + 1)]
