"""Holdout split of a time-series data frame, with its column, size and timestamp checks.

`make_holdout_split` validates the columns and the holdout size of a frame, orders it by its
timestamp column, caps it by its data-size class and cuts it into training and holdout arrays of
model inputs (X) and targets (y). Warnings are appended to the caller's list `warn_msg`; errors are
raised as `Exception` with a catalogue text.
"""

from typing import Dict, Tuple, Union, List, Optional

from varnex_ts_libs.utils._plain_numbers import plain_numbers
from varnex_ts_libs.utils.messages.messages import Messages, _printable
import pandas as pd
import numpy as np
from numpy import array
import datetime
import logging
import statistics

tslogger = logging.getLogger(__name__)

# Row bounds of the data-size classes ("S", "M", "L", "XL").
UPPER_BOUND_INPUT_DATA_SIZE_FOR_SMALL_TSHIRT_SIZE = 20000
UPPER_BOUND_INPUT_DATA_SIZE_FOR_MEDIUM_TSHIRT_SIZE = 80000
UPPER_BOUND_INPUT_DATA_SIZE_FOR_LARGE_TSHIRT_SIZE = 300000
UPPER_BOUND_INPUT_DATA_SIZE_FOR_EXTRAL_LARGE_TSHIRT_SIZE = 1000000

_MIN_ROWS = 8
_FEW_ROWS = 36
_ONE_THIRD = 0.3333333333333333


def _error(message_id, *args):
    return Exception(Messages.get_message(*args, message_id=message_id))


def _check_type(name, value, expected):
    if value is not None and type(value) is not expected:
        raise TypeError(
            "%s must be of type %s or None, not %s" % (name, expected.__name__, type(value).__name__)
        )


def _is_text_column(column):
    return pd.api.types.is_string_dtype(column) or pd.api.types.is_object_dtype(column)


def _unquote(value):
    return str(value).strip('"')


def _suffix(df_type):
    if df_type == 1:
        return " in the training data"
    if df_type == 2:
        return " in the holdout data"
    return ""


def _is_minus_one(value):
    try:
        return bool(value == -1)
    except Exception:
        return False


def _resolve_column(value, df_columns, notice, first_positions=None):
    """Position of one column given by label or position, or None when it cannot be resolved.

    `first_positions` (label -> its first position, for columns whose labels are all texts) finds
    a label without a scan of the columns."""
    if isinstance(value, int):
        # int() so that a bool picks a column like the integer it stands for
        return int(value)
    if isinstance(value, str):
        if first_positions is not None and value in first_positions:
            return first_positions[value]
        if value in df_columns:
            return df_columns.index(value)
        print(notice % (value,))
        return None
    if isinstance(value, (float, np.floating)):
        return int(value)
    return None


def _resolve_columns(values, df_columns, notice):
    # A scan of the columns for every label given made a frame of many columns quadratic.
    first_positions = None
    if len(values) > 1 and all(type(label) is str for label in df_columns):
        first_positions = {}
        for position, label in enumerate(df_columns):
            first_positions.setdefault(label, position)
    positions = []
    for value in values:
        position = _resolve_column(value, df_columns, notice, first_positions)
        if position is not None:
            positions.append(position)
    return positions


def _text_to_float(text):
    if text == "":
        return np.nan
    return float(text)


def _convert_text_target(dataset, position, label):
    """Turn a text target column of `dataset` into floats, in place."""
    try:
        texts = dataset.iloc[:, position].map(_unquote)
        dataset.isetitem(position, texts)
        numbers = texts.map(_text_to_float).astype(np.float64)
        dataset.isetitem(position, numbers)
    except Exception as exc:
        # As text: the catalogue drops a None argument, and the text would then lack a value to
        # fill; a label that cannot give its text is named by the catalogue's stand-in.
        raise _error("VARNEXTSLIBS0073E", str(_printable(label)), str(exc))


def _check_arguments(dataset, test_size, lookback_window, tshirt_size, test_dataset):
    """Refuse arguments that no split can honour: a boolean or NaN holdout size, a negative or
    non-integer lookback and repeated column labels. A size class other than the four caps
    nothing, a fractional row count from 1 on is cut to its integer part in the split, and a size
    that is not a number fails where the split compares it."""
    if isinstance(lookback_window, bool) or not isinstance(lookback_window, (int, np.integer)):
        raise TypeError("lookback_window must be an integer, not %s" % type(lookback_window).__name__)
    if lookback_window < 0:
        raise ValueError("lookback_window must not be negative, got %d" % lookback_window)
    for frame in (dataset, test_dataset):
        if isinstance(frame, pd.DataFrame) and frame.columns.duplicated().any():
            repeated = sorted({str(c) for c in frame.columns[frame.columns.duplicated()]})
            raise ValueError("the column labels must be unique; repeated: %s" % ", ".join(repeated))
    if test_dataset is not None:
        return
    if isinstance(test_size, bool):
        raise _error("VARNEXTSLIBS0070E", test_size, len(dataset))
    if isinstance(test_size, (float, np.floating)) and np.isnan(test_size):
        raise _error("VARNEXTSLIBS0070E", test_size, len(dataset))


def _check_targets_hold_values(dataset, positions):
    for position in positions:
        column = pd.to_numeric(dataset.iloc[:, position], errors="coerce")
        if column.isna().all():
            raise ValueError("the target column %s holds no values" % (dataset.columns[position],))


def make_holdout_split(
    dataset: pd.DataFrame,
    target_columns: Union[List, int, str],
    learning_type: str = "forecasting",
    test_size: Union[float, int] = 20,
    feature_columns: Union[List, int, str] = -1,
    timestamp_column: Union[int, float, str] = -1,
    lookback_window: int = 0,
    return_only_holdout: bool = False,
    test_dataset: pd.DataFrame = None,
    tshirt_size: str = "L",
    warn_msg: list = None,
    return_indices: bool = True,
) -> Union[
    Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray],
    Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray],
]:
    """Split a time-series frame into training and holdout arrays.

    Parameters
    ----------
    dataset : DataFrame
        The series table: rows are time points, columns are series.
    target_columns : list, int or str
        Target column(s), by label or 0-based position.
    learning_type : str
        Must be "forecasting".
    test_size : float or int
        Holdout rows: a row count, or a fraction of the rows when a float below 1. A fraction may
        be at most 1/3, a row count at most a third of the rows.
    feature_columns : list, int or str
        Input feature column(s); -1 for none. Targets are always inputs too.
    timestamp_column : int, float or str
        Timestamp column; -1 for none. Text timestamps are parsed in the caller's frame and the rows
        are ordered by time.
    lookback_window : int
        How many rows before the holdout the holdout inputs start.
    return_only_holdout : bool
        Return the holdout parts only.
    test_dataset : DataFrame, optional
        A separate holdout frame with the columns of `dataset`, appended after it.
    tshirt_size : str
        Data-size class "S", "M", "L" or "XL"; a frame beyond its row bound keeps its last rows.
    warn_msg : list, optional
        The caller's list to which warning texts are appended; a new list when not given or None.
    return_indices : bool
        Also return the row positions of every part.

    Returns
    -------
    tuple
        (X_train, X_test, y_train, y_test[, X_train_indices, X_test_indices, y_train_indices,
        y_test_indices]), or the holdout parts only (X_test, y_test[, X_test_indices,
        y_test_indices]) with `return_only_holdout`.

    Text target columns are converted to numbers in the caller's frame.
    """
    _check_type("learning_type", learning_type, str)
    _check_type("tshirt_size", tshirt_size, str)
    _check_type("warn_msg", warn_msg, list)
    if warn_msg is None:
        warn_msg = []

    if dataset is None:
        raise _error("VARNEXTSLIBS0069E")
    if learning_type != "forecasting":
        # str(): the catalogue drops None arguments, which would leave the text without its value
        raise _error("VARNEXTSLIBS0068E", str(learning_type))

    _check_arguments(dataset, test_size, lookback_window, tshirt_size, test_dataset)
    # As the Python int of its value: an unsigned numpy window taken from the row counts gave a
    # float start row, which no slice accepts.
    lookback_window = int(lookback_window)
    if test_dataset is not None:
        _validate_training_holdout_metadata(dataset, test_dataset)
        test_size = len(test_dataset)

    n_samples = len(dataset)
    test_size_type = np.asarray(test_size).dtype.kind

    if test_dataset is None:
        if (test_size < 1 and test_size > _ONE_THIRD) or test_size > n_samples / 3 or test_size <= 0:
            raise _error("VARNEXTSLIBS0070E", test_size, n_samples)
    elif test_size <= 0:
        raise _error("VARNEXTSLIBS0070E", test_size, n_samples)

    if test_size_type == "f" and test_size < 1:
        holdout_size = int(n_samples * test_size)
    else:
        holdout_size = int(test_size)
    # A fraction too small to give a single row leaves the holdout empty.

    if not isinstance(target_columns, list):
        target_columns = [target_columns]
    if not isinstance(feature_columns, list):
        feature_columns = [] if _is_minus_one(feature_columns) else [feature_columns]

    df_columns = list(dataset.columns)

    target_column_indexs = _resolve_columns(target_columns, df_columns, "target: %s is invalid")
    if len(target_column_indexs) == 0:
        raise _error("VARNEXTSLIBS0072E")

    feature_column_indexs = _resolve_columns(feature_columns, df_columns, "feature: %s is invalid")

    timestamp_column_index = _resolve_column(
        timestamp_column, df_columns, "timestamp_column: %s is invalid"
    )
    if timestamp_column_index is None:
        timestamp_column_index = -1
    time_col = None
    if timestamp_column_index != -1:
        time_col = dataset.columns[timestamp_column_index]

    n_columns = dataset.shape[1]
    for position in target_column_indexs:
        if position < 0 or position > n_columns - 1:
            raise _error("VARNEXTSLIBS0072E")
        if _is_text_column(dataset.iloc[:, position]):
            _convert_text_target(dataset, position, df_columns[position])

    tgt_cols = [df_columns[position] for position in target_column_indexs]
    _check_targets_hold_values(dataset, target_column_indexs)

    if time_col is not None:
        if time_col in tgt_cols:
            raise _error("VARNEXTSLIBS0074E", time_col)
        if dataset[time_col].duplicated().any():
            raise _error("VARNEXTSLIBS0075E")
        if test_dataset is not None:
            _parse_time_col(dataset, time_col, 1)
            _parse_time_col(test_dataset, time_col, 2)
        else:
            _parse_time_col(dataset, time_col)
        dataset = dataset.sort_values(by=time_col)
        if test_dataset is not None:
            _validate_time_interval(dataset, time_col, warn_msg, 1)
            test_dataset = test_dataset.sort_values(by=time_col)
            _validate_time(dataset, test_dataset, time_col)
            _validate_time_interval(test_dataset, time_col, warn_msg, 2)
            dataset, holdout_size = _append_holdout(dataset, test_dataset, holdout_size, warn_msg)
        _validate_time_interval(dataset, time_col, warn_msg)
    elif test_dataset is not None:
        dataset, holdout_size = _append_holdout(dataset, test_dataset, holdout_size, warn_msg)

    dataset = _validate_data_len(tshirt_size, dataset, warn_msg)
    n_rows = len(dataset)

    training_size = n_rows - holdout_size
    if training_size < 1:
        # The data-size cap left no training rows.
        raise _error("VARNEXTSLIBS0070E", holdout_size, n_rows)
    if lookback_window > training_size:
        # The holdout inputs would have to start before the first row.
        raise _error("VARNEXTSLIBS0070E", holdout_size, n_rows)

    final_columns = list(dataset.columns)
    fet_cols = [final_columns[position] for position in feature_column_indexs]
    used_cols = list(fet_cols)
    used = set(used_cols)
    for label in tgt_cols:
        if label not in used:
            used_cols.append(label)
            used.add(label)

    X = _as_floats(dataset[used_cols])
    y = _as_floats(dataset[tgt_cols])

    test_start = training_size - lookback_window
    X_train = X[:training_size]
    y_train = y[:training_size]
    # A copy: the holdout inputs reach back into the training rows, and as views of one array the
    # two parts shared those rows, so that a change made in place to one part reached the other.
    X_test = X[test_start:].copy()
    y_test = y[training_size:]
    X_train_indices = np.arange(0, training_size)
    y_train_indices = np.arange(0, training_size)
    X_test_indices = np.arange(test_start, n_rows)
    y_test_indices = np.arange(training_size, n_rows)

    if return_only_holdout:
        if return_indices:
            return X_test, y_test, X_test_indices, y_test_indices
        return X_test, y_test
    if return_indices:
        return (X_train, X_test, y_train, y_test,
                X_train_indices, X_test_indices, y_train_indices, y_test_indices)
    return X_train, X_test, y_train, y_test


def _as_floats(columns):
    """The columns of a frame as one float64 array; ValueError for complex values, whose imaginary
    parts the conversion would drop; pandas' nullable, Arrow-backed and sparse numbers as the same
    numbers, NaN where they are missing."""
    values = plain_numbers(columns).to_numpy()
    if np.iscomplexobj(values):
        raise ValueError("Complex data not supported")
    floats = np.asarray(values, dtype=np.float64)
    # Under pandas' copy-on-write the array can be a read-only view of the caller's frame, which
    # writing that frame later would change: the parts are made of an array of their own.
    return floats if floats.flags.writeable else floats.copy()


def _append_holdout(dataset, test_dataset, holdout_size, warn_msg):
    test_dataset, size = _validate_holdout_len(dataset, test_dataset, holdout_size, warn_msg)
    combined = pd.concat([dataset, test_dataset], ignore_index=True, sort=False)
    return combined, int(size)


def _parse_time_col(data_df, time_col, df_type=0):
    """Parse a text timestamp column of `data_df` into date-times, in place.

    Numeric columns are left as they are. A text column is parsed whole by the general date parser
    or, failing that, by the ISO 8601 parser; the frame changes only once a parser has read every value.
    """
    column = data_df[time_col]
    if pd.api.types.is_numeric_dtype(column):
        return None
    if not _is_text_column(column):
        raise _error("VARNEXTSLIBS0077E", _suffix(df_type))

    parsed = None
    try:
        from dateutil.parser import parse

        parsed = column.map(lambda value: parse(_unquote(value), fuzzy=False))
    except Exception:
        parsed = None
    if parsed is None:
        try:
            from dateutil.parser import isoparse

            parsed = column.map(lambda value: isoparse(_unquote(value)))
        except Exception:
            parsed = None
        if parsed is None:
            raise _error("VARNEXTSLIBS0076E", time_col, _suffix(df_type))
    data_df[time_col] = parsed
    return None


def _validate_time(train_df, holdout_df, time_col):
    """Require the training data to end no later than the holdout data begin."""
    last_training = train_df[time_col].iloc[-1]
    first_holdout = holdout_df[time_col].iloc[0]
    if last_training > first_holdout:
        raise _error("VARNEXTSLIBS0087E")
    return None


def _validate_time_interval(df, time_col, warn_msg, df_type=0):
    """Refuse a zero mean time step; warn when the steps vary by more than 20 % of their mean.

    Steps between date-times count in seconds: pandas' steps, and the standard library's between
    the date-times that pandas keeps as objects (texts of several offsets, as a zone's summer and
    winter times give, or dates beyond pandas' nanosecond range), which `statistics` cannot add up."""
    times = df[time_col].to_list()
    steps = []
    for i in range(1, len(times)):
        step = times[i] - times[i - 1]
        if type(step) is pd.Timedelta or type(step) is datetime.timedelta:
            step = step.total_seconds()
        steps.append(step)
    mean = statistics.mean(steps)
    deviation = statistics.stdev(steps)
    if mean == 0:
        raise _error("VARNEXTSLIBS0071E", time_col, _suffix(df_type))
    ratio = 100.0 * deviation / mean
    if ratio > 20.0:
        warn_msg.append(Messages.get_message(_suffix(df_type), message_id="VARNEXTSLIBS0004W"))
    return None


def _validate_data_len(tshirt_size, df, warn_msg):
    """Refuse fewer than 8 rows, warn about up to 36, and keep the last rows of the size class's bound."""
    n_rows = len(df)
    if n_rows < _MIN_ROWS:
        raise _error("VARNEXTSLIBS0084E")
    if n_rows <= _FEW_ROWS:
        warn_msg.append(Messages.get_message(message_id="VARNEXTSLIBS0007W"))
    bounds = (
        ("M", UPPER_BOUND_INPUT_DATA_SIZE_FOR_MEDIUM_TSHIRT_SIZE),
        ("S", UPPER_BOUND_INPUT_DATA_SIZE_FOR_SMALL_TSHIRT_SIZE),
        ("L", UPPER_BOUND_INPUT_DATA_SIZE_FOR_LARGE_TSHIRT_SIZE),
        ("XL", UPPER_BOUND_INPUT_DATA_SIZE_FOR_EXTRAL_LARGE_TSHIRT_SIZE),
    )
    for size_class, bound in bounds:
        if tshirt_size == size_class and n_rows > bound:
            df = df.tail(bound)
            warn_msg.append(Messages.get_message(str(bound), message_id="VARNEXTSLIBS0005W"))
    return df


def _validate_holdout_len(df, holdout_df, holdout_size, warn_msg):
    """Cap the holdout at a third of all rows; returns (holdout frame, holdout size)."""
    len_threshold = (len(df) + len(holdout_df)) / 3
    if holdout_size > len_threshold:
        holdout_size = len_threshold
        holdout_df = holdout_df.head(int(len_threshold))
        warn_msg.append(Messages.get_message(message_id="VARNEXTSLIBS0006W"))
    return holdout_df, holdout_size


def _validate_training_holdout_metadata(df, holdout_df):
    """Require the holdout frame to have the training frame's columns, in the same order."""
    if df.shape[1] != holdout_df.shape[1]:
        raise _error("VARNEXTSLIBS0081E", holdout_df.shape[1], df.shape[1])
    holdout_labels = list(holdout_df.columns)
    training_labels = list(df.columns)
    if training_labels != holdout_labels:
        raise _error("VARNEXTSLIBS0082E", holdout_labels, training_labels)
    return None
