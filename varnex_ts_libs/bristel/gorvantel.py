"""Statistical forecaster: one forecasting model of the time-series engine per target column.

`BristelForecaster` builds each engine model from an algorithm name and keyword arguments
(Holt-Winters additive or multiplicative, ARIMA, ARMA, BATS, automatic selection, or one of five
ARIMAX variants that also take exogenous columns), trains it on the whole history of its target,
and forecasts the horizon, row-wise sliding windows or multi-step sliding windows on copies of its
models, so that prediction never advances the fitted models. The models travel inside the
forecaster's pickled state as the engine's own text.
"""

import contextlib
import logging
import math
import numbers
import pickle
import os
import threading

import numpy as np
import scipy.sparse
from sklearn import config_context
from sklearn.base import BaseEstimator
from sklearn.metrics import r2_score
from sklearn.utils.validation import check_array, check_is_fitted  # noqa: F401

from varnex_ts_libs.bristel.hembrisk import BristelUtils
from varnex_ts_libs.deps.tivra.data_structures.forecasting.ForecastingModel import ForecastingModel
import varnex_ts_libs.utils.gesmalto as gesmalto  # noqa: F401
from varnex_ts_libs.utils.capacity import check_fits_in_memory
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils._pickled_state import fill_missing_attributes
from varnex_ts_libs.utils.score import Score
from varnex_ts_libs.utils._plain_numbers import plain_numbers, python_int
from varnex_ts_libs.utils._shown import shown

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")

try:
    os.environ["TIVRA_LAZY_JVM"] = "true"
    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs._engine import _shifted_log
    from varnex_ts_libs.bristel.hembrisk import BristelUtils  # noqa: F811
    from varnex_ts_libs.deps.tivra.forecasters import _settings_key
    from varnex_ts_libs.utils.bristel import Forecasters
except Exception:  # noqa: BLE001 - the import is retried once, then only reported
    print("Exception importing tivra")
    try:
        os.environ["TIVRA_LAZY_JVM"] = "true"
        import varnex_ts_libs.deps.tivra as tivra
        from varnex_ts_libs._engine import _shifted_log
        from varnex_ts_libs.bristel.hembrisk import BristelUtils  # noqa: F811
        from varnex_ts_libs.deps.tivra.forecasters import _settings_key
        from varnex_ts_libs.utils.bristel import Forecasters
    except Exception:  # noqa: BLE001
        print("Exception importing tivra twice")

EXOGENOUS_MODELS = {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"}

# The constructor parameters, which `set_params` also sets as attributes.
_NAMED_PARAMS = ("algorithm", "algorithm_type", "ts_icol_loc", "prediction_horizon", "log_transformed", "lookback_win",
                 "target_column_indices", "feature_column_indices", "debug", "difference_all_data",
                 "disable_difference", "diff_eta")
# Exogenous algorithms in the order they are matched; each name is also its factory's name.
_EXOGENOUS_ORDER = ("arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr")
# Parameter lists of the engine factories: (key, converted, floor of a count of 0 or less).
_HW_SEASON_PARAMS = (("samples_per_season", True, 2), ("initial_training_seasons", False, None),
                     ("algorithm_type", False, None), ("compute_seasonality", False, None),
                     ("error_history_length", True, 2), ("use_full_error_history", False, None))
_ARIMA_PARAMS = (("error_horizon_length", True, 2), ("use_full_error_history", False, None),
                 ("force_model", False, None), ("min_training_data", True, -1), ("p_min", False, None),
                 ("p_max", False, None), ("d", False, None), ("q_min", False, None), ("q_max", False, None))
_ARMA_PARAMS = (("min_training_data", True, -1), ("p_min", False, None), ("p_max", False, None),
                ("q_min", False, None), ("q_max", False, None))
_BATS_PARAMS = (("training_sample_size", True, None), ("box_cox_transform", False, None))
_AUTO_PARAMS = (("min_training_data", True, 2), ("error_history_length", True, 2))
# Builds of the Holt-Winters season mode by their settings (`BristelForecaster._hw_season_key`): the
# model name, id and description recorded, the arguments filled in and those given to the factory.
# At most `_HW_SEASON_BUILDS_MAX` are kept; `_ABSENT` stands for an argument not given.
_HW_SEASON_BUILDS = {}
_HW_SEASON_BUILDS_MAX = 256
_HW_SEASON_NAMES = tuple(name for name, _, _ in _HW_SEASON_PARAMS)
_HW_SEASON_KEY_NAMES = ("algorithm", "name", "model_name", "samples") + _HW_SEASON_NAMES
_ABSENT = object()
_ABSENT_SEASON_ARGS = (_ABSENT,) * len(_HW_SEASON_NAMES)
# The attributes that forecasters stored by older versions may lack (`_fill_older_parameters`).
_OLDER_PARAMETERS = frozenset(("is_exogenous_pipeline_", "feature_column_indices", "difference_all_data", "diff_eta",
                               "disable_difference"))
# Default of a training size that is not given: nearly all training samples.
_ALMOST_ALL = 0.999999
# The predictions running on each thread, innermost last, as (forecaster, its model copies): a
# prediction advances and reads the copies it made itself, also when a prediction on another
# thread replaces the forecaster's `model_update_predict` while it runs.
_RUNNING_PREDICTIONS = threading.local()
_HW_MAX_SAMPLES = 1000000
# Training fractions of the multiplicative Holt-Winters start, largest first.
_HW_MULTIPLICATIVE_SIZES = (0.99, 0.9, 0.8, 0.7, 0.5, 0.4, 0.3)
# Algorithm types that select an ARIMAX variant when the algorithm is "arimax".
_ARIMAX_VARIANTS = ("palr", "rsar", "rar", "dmlr")
# Search space of `get_param_dist`: the algorithms that need no exogenous columns, and the
# Holt-Winters variants.
_SEARCH_ALGORITHMS = ("hw", "arima", "arma", "bats", "autoforecaster")
_SEARCH_ALGORITHM_TYPES = ("additive", "multiplicative")
# Coverage of the bounds that `predict_proba` gives.
_INTERVAL_CONFIDENCE = 0.95
_ARIMA_ATTEMPTS = 5
_ARIMA_RETRY_MIN_ROWS = 50
# A fit keeps the forecasts of its prediction horizon for horizons up to this many steps.
_LOOK_AHEAD_MAX = 4096


_ALGORITHM_NAMES_NOTE = ("valid algorithm names (any letter case): " + ", ".join(_SEARCH_ALGORITHMS + _EXOGENOUS_ORDER)
                         + "; the Holt-Winters variant is the algorithm_type \"additive\" or \"multiplicative\"")


def _fit_failure(model_name, error):
    """The exception that reports a failed fit (its text stays "Failed to Fit Model." and the model
    name), with the error that caused it as its cause and, in a note, that error's text and notes."""
    failure = Exception("Failed to Fit Model." + str(model_name))
    failure.add_note(f"caused by {type(error).__name__}: {error}")
    for note in getattr(error, "__notes__", ()):
        failure.add_note(note)
    return failure


def _algorithm_or_hw(algorithm):
    """`algorithm` as given, "hw" when it is None or "None"."""
    return "hw" if algorithm is None or algorithm == "None" else algorithm


def _is_unset(value):
    """True for the integer -1 that stands for a column list that was not given."""
    if type(value) is int:
        return value == -1
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool) and value == -1


def _fill_older_parameters(forecaster):
    """Give a forecaster stored by an older version the attributes it lacks, with the values a new one has."""
    for name in _OLDER_PARAMETERS:
        if not hasattr(forecaster, name):
            break
    else:
        return  # the forecaster holds every one of them (read so: reading `__dict__` would build it)
    fill_missing_attributes(forecaster, is_exogenous_pipeline_=False, feature_column_indices=[],
                            difference_all_data=True, diff_eta=True, disable_difference=False)


def _is_automatic(count):
    """True for a training count of 0 or less, which leaves the training size to the model."""
    return isinstance(count, numbers.Real) and not isinstance(count, bool) and count <= 0


def _time_column(ts_icol_loc):
    """The timestamp column of a forecaster: None for none (-1 or an empty list), else the first element."""
    if ts_icol_loc is None or _is_unset(ts_icol_loc) or len(ts_icol_loc) == 0:
        return None
    return ts_icol_loc[0]


def _exogenous_columns(feature_column_indices, target_column_indices):
    """The feature columns that are not targets, each once, in the order of the feature list."""
    columns = []
    for index in feature_column_indices:
        if index not in target_column_indices and index not in columns:
            columns.append(index)
    return columns


def _checked_history(X):
    """`X` validated as a two-dimensional finite numeric array (a finite float64 table as it is).
    Non-finite values are refused also under scikit-learn's ``assume_finite`` setting: they would
    reach the engine models."""
    if (isinstance(X, np.ndarray) and X.dtype == np.float64 and X.ndim == 2 and X.shape[1] > 0
            and np.isfinite(X).all()):
        return X
    with config_context(assume_finite=False):
        return check_array(plain_numbers(X), accept_sparse=True)


def _integer_timestamps(X, column):
    """The timestamps of column `column` of the caller's table `X` as integers, exactly, when `X`
    is a data frame whose column holds integers; else None (they are read from the checked table).

    A frame of integer timestamps beside float values is checked into one float64 array, whose 53
    bits of precision round ticks beyond 2**53 (nanoseconds since 1970, microseconds after the
    year 2255) to a multiple of a power of two: ticks closer than that ran together, and the fit
    refused them as not increasing.
    """
    rows = getattr(X, "iloc", None)
    if rows is None or getattr(X, "ndim", 0) != 2 or not isinstance(column, numbers.Integral) \
            or not 0 <= column < X.shape[1]:
        return None
    values = plain_numbers(rows[:, column]).to_numpy()
    if values.dtype.kind not in "iu":
        return None
    return values.tolist()


def _checked_table(X):
    """`X` validated as a two-dimensional numeric array that may hold non-finite values. A plain
    float64 array of a row and a column at least, which the general check gives back as it is,
    skips that check's cost."""
    if type(X) is np.ndarray and X.dtype == np.float64 and X.ndim == 2 and X.shape[0] > 0 and X.shape[1] > 0:
        return X
    return check_array(plain_numbers(X), accept_sparse=True, ensure_all_finite=False)


def _copy_of(model):
    """An independent copy of an engine model: the engine copies a ``ForecastingModel`` directly,
    any other model is copied through pickling."""
    if isinstance(model, ForecastingModel):
        return model.__copy__()
    return pickle.loads(pickle.dumps(model))


@contextlib.contextmanager
def _predicting_with(forecaster, copies):
    """The block is a prediction of `forecaster` that advances and reads its own model `copies`
    (see `_RUNNING_PREDICTIONS`)."""
    running = getattr(_RUNNING_PREDICTIONS, "running", None)
    if running is None:
        running = _RUNNING_PREDICTIONS.running = []
    running.append((forecaster, copies))
    try:
        yield
    finally:
        running.pop()


def _prediction_copies(forecaster):
    """The model copies of the innermost prediction of `forecaster` running on this thread, else
    (a direct call outside a prediction) the forecaster's `model_update_predict`."""
    for owner, copies in reversed(getattr(_RUNNING_PREDICTIONS, "running", ())):
        if owner is forecaster:
            return copies
    return forecaster.model_update_predict


def _train_on(model, timestamps, ticks, values, look_ahead=0, from_log=False, shifted=False):
    """Feed a whole history to `model`: the ticks and values as arrays to a ``ForecastingModel``,
    whose engine reads them without converting lists, as the lists `timestamps` and the values'
    list to any other model. A ``ForecastingModel`` given `look_ahead` steps also keeps, from the
    same engine call, its forecasts and bounds of that many steps (see `_looked_ahead`), with
    `from_log` also taken back from the log scale (see `_kept_from_log`). `shifted`: `values`
    holds 1 + v of every value v of the log scale, whose ln the model is to take (`_logged`);
    the engine call that looks ahead takes it while other threads run."""
    if isinstance(model, ForecastingModel):
        if look_ahead:
            model._update_and_look_ahead(ticks, values, look_ahead, _INTERVAL_CONFIDENCE, from_log, shifted)
        else:
            model.update_model(ticks, _logged(values, shifted))
    else:
        model.update_model(timestamps, np.asarray(_logged(values, shifted)).tolist())


def _logged(values, shifted):
    """`values` as they are, or when they are `shifted` (1 + v of every value v, as
    ``_shifted_log(x, False)`` gives them) ln of each as a new array, as numpy's ``log1p`` gives it:
    the values of the log scale, ln(2 + x)."""
    return np.log1p(values) if shifted else values


def _look_ahead_steps(horizon):
    """The steps a fit looks ahead for a forecaster's `prediction_horizon`: the horizon itself
    when it is a whole number from 1 to `_LOOK_AHEAD_MAX`, else none (0)."""
    if (type(horizon) is int or isinstance(horizon, np.integer)) and 0 < horizon <= _LOOK_AHEAD_MAX:
        return int(horizon)
    return 0


def _looked_ahead(models, horizon):
    """The look-aheads of `horizon` steps that `models` kept when they were fitted, one per model
    as (last tick, interval, forecasts, predictions, whether every forecast is finite): what the
    models answer at the `horizon` step times after the last tick, which are the same for every
    model. None when a model kept none for that horizon, has changed since, or the models' last
    ticks or intervals differ. (The arrays are read-only: results are made from them, never of them.)"""
    if not models:
        return None
    looked = []
    for model in models:
        if not isinstance(model, ForecastingModel):
            return None
        kept = model._looked_ahead(horizon, _INTERVAL_CONFIDENCE)
        if kept is None or (looked and (kept[0] != looked[0][0] or kept[1] != looked[0][1])):
            return None
        looked.append(kept)
    return looked


def _kept_from_log(models, horizon, index):
    """What the one model of `models` kept from its fit for `horizon` steps taken back from the log
    scale, as a new array: the forecasts (`index` 5, of shape (horizon, 1)) or the bounds (`index`
    6, of shape (horizon, 1, 2)), as `_from_log` gives them of the forecasts and bounds the model
    answers. None when there is not one model or it kept none (see `_looked_ahead`)."""
    if horizon > 0 and len(models) == 1 and isinstance(models[0], ForecastingModel):  # `_looked_ahead` of one
        looked = models[0]._looked_ahead(horizon, _INTERVAL_CONFIDENCE)
        if looked is not None:
            kept = looked[index]
            if kept is not None:
                return np.positive(kept)  # a copy that keeps the GIL (`_copy_small`)
    return None


def _forecasts_at(model, times):
    """The forecasts of `model` at `times`: one engine call for a ``ForecastingModel``, one
    ``forecast_at`` per time for any other model."""
    if isinstance(model, ForecastingModel):
        return model._forecasts_at(times)
    return [model.forecast_at(t) for t in times]


def _bounds_at(model, times, confidence):
    """The lower and upper bounds of `model` at `times` and `confidence`, as rows of two: one
    engine call for a ``ForecastingModel``, one ``bounds_at`` per time for any other model."""
    if isinstance(model, ForecastingModel):
        return model._predictions_at(times, confidence)[:, 1:]
    predictions = [model.bounds_at(t, confidence) for t in times]
    return [[p.lower_bound, p.upper_bound] for p in predictions]


# Ticks 0, 1, 2, ... as one read-only array, of which `_row_ticks` hands out views.
_ROW_TICKS = np.arange(0, dtype=np.int64)
# Row numbers 0, 1, 2, ... as one list, of which `_row_numbers` hands out copies of the start.
_ROW_NUMBERS = []


def _row_numbers(n_rows):
    """The new list [0, 1, ..., `n_rows` - 1]: a copy of the start of one shared list (grown when a
    longer history comes), which costs a fraction of making the numbers anew for every fit."""
    global _ROW_NUMBERS
    numbers = _ROW_NUMBERS
    if n_rows > len(numbers):
        numbers = list(range(max(n_rows, 2 * len(numbers), 4096)))
        _ROW_NUMBERS = numbers
    return numbers[:n_rows]


def _row_ticks(n_rows):
    """The ticks 0 .. `n_rows` - 1 as a read-only int64 array: a view of one shared array, grown when
    a longer history comes. Making them anew for every fit costs little on one thread, but numpy's
    `arange` lets go of the GIL, and many threads fitting short series then queue for it again."""
    global _ROW_TICKS
    ticks = _ROW_TICKS
    if n_rows > len(ticks):
        ticks = np.arange(max(n_rows, 2 * len(ticks), 4096), dtype=np.int64)
        ticks.flags.writeable = False
        _ROW_TICKS = ticks
    return ticks[:n_rows]


def _copy_small(source, target):
    """Copy the array `source` into the array view `target` of its shape. A ufunc of a few values
    keeps the GIL where numpy's assignment lets go of it (and many threads then queue for it);
    `positive` gives every value back as it is, signed zeros and NaNs alike."""
    np.positive(source, out=target)


def _step_times(start, interval, horizon):
    """The times of `horizon` forecast steps of `interval` after `start`, each the previous plus
    `interval`, as the step-by-step forecasts reach them.

    An interval of a whole number of ticks (the engine's average interval is a float) is added as
    an integer to an integer `start`: in floats, ticks beyond 2**53 round to a multiple of a power
    of two, and steps narrower than that landed on the wrong step.
    """
    if isinstance(start, numbers.Integral) and isinstance(interval, float) and interval.is_integer():
        interval = int(interval)
    times = []
    for _ in range(horizon):
        start = start + interval
        times.append(start)
    return times


# 1.0 as a read-only float64 array of no dimension, which a ufunc takes without converting a
# Python number (the same operand for float64 arrays), and the float64 type.
_ONE = np.array(1.0)
_ONE.flags.writeable = False
_FLOAT64 = np.dtype(np.float64)


def _above_minus_two(values):
    """Whether every value of the array `values` exceeds -2 (False for a NaN or no value at all):
    whether the least value does, a NaN being the least. The minimum is a reduction, which keeps
    the GIL for a series of a few hundred values, where `argmin` lets go of it and must take it
    back, waiting behind every other thread that wants it."""
    if values.size == 0:
        return False
    if type(values) is np.ndarray and values.ndim == 1:
        return np.minimum.reduce(values) > -2  # what `min` reaches through a Python-level wrapper
    return values.min() > -2


def _log_values(values, above=None):
    """ln(2 + v) of every value; values below -2 give NaN. `above`: what `_above_minus_two` answers
    of `values`, when the caller knows it."""
    one = _ONE if values.dtype is _FLOAT64 else 1  # 1 + v in the type of `values` as numpy makes it
    if _above_minus_two(values) if above is None else above:
        return _log1p_of(np.add(values, one))
    with np.errstate(invalid="ignore", divide="ignore"):
        return _log1p_of(np.add(values, one))


def _log1p_of(values):
    """ln(1 + v) of every value of the new array `values`, in its place when it is a float64 ndarray."""
    if type(values) is np.ndarray and values.dtype is _FLOAT64:
        return np.log1p(values, values)
    return np.log1p(values)


def _from_log(values):
    """e^v - 2 of every value, the inverse of `_log_values`, as a new array."""
    out = np.expm1(values)
    np.subtract(out, _ONE, out)  # `out` by position: the ufunc then reads no keywords
    return out


def _catalogue_text(*args, message_id):
    return Messages.get_message(*[str(a) for a in args], message_id=message_id)


# Bytes that one forecast step takes per target: the step's row of forecasts as a list of floats,
# then as array rows (the forecast, and its back-transform from the log scale).
_BYTES_PER_STEP = 64
_BYTES_PER_STEP_AND_TARGET = 56
# Results smaller than this fit in the memory of any process that runs this code: the capacity
# check, which asks the system for its memory limits, is left out for them.
_SURELY_FITS = 1 << 20


def _checked_horizon(horizon, n_targets, bytes_per_target=_BYTES_PER_STEP_AND_TARGET, step_bytes=_BYTES_PER_STEP):
    """The number of forecast steps of `horizon`, checked before any step is taken: a negative
    horizon gives no step (0), and one whose forecasts of `n_targets` targets cannot fit in memory
    is refused with the capacity check. A value that is no whole number is left to fail where the
    steps are counted, but for NaN, which no count refuses: it compares false with every number,
    so it gave an empty forecast as if no step had been asked for."""
    if isinstance(horizon, numbers.Real) and horizon != horizon:
        raise TypeError("prediction_horizon must be a whole number of steps, got %r" % (horizon,))
    if type(horizon) is int or (isinstance(horizon, numbers.Integral) and not isinstance(horizon, bool)):
        if horizon <= 0:
            return 0
        n_bytes = int(horizon) * (step_bytes + bytes_per_target * max(n_targets, 1))
        if n_bytes >= _SURELY_FITS:
            check_fits_in_memory(n_bytes, "prediction_horizon=%d" % horizon)
    return horizon


class BristelForecaster(BaseEstimator):
    """Statistical forecaster keeping one engine forecasting model per target column.

    Parameters
    ----------
    algorithm : str, default="hw"
        Engine algorithm, in any letter case: "hw" (Holt-Winters), "arima", "arma", "bats",
        "autoforecaster" (dynamic selection), or the exogenous "arimax", "arimax_palr",
        "arimax_rsar", "arimax_rar", "arimax_dmlr". None or "None" stand for "hw".
    algorithm_type : str, default="additive"
        Holt-Winters variant: "additive" or "multiplicative". With the algorithm "arimax", the
        types "palr", "rsar", "rar" and "dmlr" (any letter case) select that ARIMAX variant.
    ts_icol_loc : -1 or list of int, default=-1
        [p]: column p holds the integer timestamps; -1 (or []): none, rows are numbered 0, 1, ...
    prediction_horizon : int, default=1
        Steps forecast when a prediction call gives no horizon.
    log_transformed : bool, default=True
        Train on ln(2 + v) and transform forecasts back with e^f - 2; the extra keyword
        "log_transform" takes its place.
    lookback_win : int, default=1
        Kept for parameter handling only.
    target_column_indices : -1 or list of int, default=-1
        Target columns; -1: every column but the timestamp column.
    feature_column_indices : -1 or list of int, default=-1
        Feature columns; those that are not targets are the exogenous columns.
    debug : bool, default=False
        Print diagnostics in fit and prediction.
    difference_all_data, disable_difference, diff_eta : bool, default=True, False, True
        Differencing options of the exogenous algorithms.
    **kwargs
        Algorithm arguments (for example "min_training_data", "samples_per_season",
        "training_sample_size"): counts, or numbers below 1 that stand for that fraction of
        the training rows. Kept in `all_args`. A "min_training_data" of 0 or less is automatic:
        the ARIMA and ARMA engines then choose their training size, and Holt-Winters is built
        from its season settings ("samples_per_season", "initial_training_seasons"), as when no
        "min_training_data" is given.

    Attributes
    ----------
    model : list
        The engine models, one per target in ascending column order.
    model_update_predict : list or None
        The copies of the models that the last prediction advanced.
    all_args : dict
        The arguments from which every engine model is built; `fit` adds the training sizes.
    n_targets_ : int
        Number of target columns (-1 before `fit`).
    n_features_ : int
        Number of exogenous columns (-1 for none).
    exog_column_indices : list of int or -1
        The exogenous columns.
    last_exogenous_values : list of float or None
        Exogenous values of the last training row.
    is_exogenous_pipeline_ : bool
        Whether the algorithm takes exogenous columns.
    is_fitted_ : bool
        Present and True once every engine model is trained.
    model_name, model_id, model_description : str
        Name, short id and description of the last engine model built.

    Examples
    --------
    Additive Holt-Winters on a monthly series, 6 months ahead with 95 % bounds:

    >>> import numpy as np
    >>> from varnex_ts_libs.bristel.gorvantel import BristelForecaster
    >>> t = np.arange(72.0)
    >>> X = (100 + t + 10 * np.sin(2 * np.pi * t / 12)).reshape(-1, 1)
    >>> model = BristelForecaster(algorithm="hw", prediction_horizon=6).fit(X)
    >>> model.predict().shape, model.predict_proba().shape
    ((6, 1), (6, 1, 2))
    """

    def __init__(self, algorithm="hw", algorithm_type="additive", ts_icol_loc=-1, prediction_horizon=1,
                 log_transformed=True, lookback_win=1, target_column_indices=-1, feature_column_indices=-1,
                 debug=False, difference_all_data=True, disable_difference=False, diff_eta=True, **kwargs):
        all_args = kwargs
        self._extra_params = dict(kwargs)
        self.difference_all_data = difference_all_data
        self.disable_difference = disable_difference
        self.diff_eta = diff_eta
        self.ts_icol_loc = ts_icol_loc
        self.target_column_indices = target_column_indices
        self.feature_column_indices = feature_column_indices
        self.exog_column_indices = -1
        self.last_exogenous_values = None
        self._timestamps = None
        self.prediction_horizon = prediction_horizon
        self._totalsamples = None
        self.lookback_win = lookback_win
        self.debug = debug
        self.model = []
        self.model_dumps = []
        self.model_update_predict = None
        self.log_transformed = all_args["log_transform"] if "log_transform" in all_args else log_transformed
        self.compute_periodicity = True
        self.model_description = None
        self.model_family = "statistical"
        self.model_name = "hw"
        self.model_id = None
        self.n_targets_ = -1
        self.n_features_ = -1
        self.is_exogenous_pipeline_ = False
        if not _is_unset(feature_column_indices) and not _is_unset(target_column_indices):
            self.exog_column_indices = _exogenous_columns(feature_column_indices, target_column_indices)
            if self.exog_column_indices:
                self.n_features_ = len(self.exog_column_indices)
        self.algorithm = algorithm
        if algorithm is not None and algorithm != "None":
            self.model_name = algorithm
            if algorithm.lower() in EXOGENOUS_MODELS:
                self.is_exogenous_pipeline_ = True
        self.algorithm_type = algorithm_type
        self.all_args = all_args
        all_args["algorithm"] = _algorithm_or_hw(algorithm)
        all_args["algorithm_type"] = algorithm_type

    def _algorithm_name(self):
        """The algorithm as given, "hw" when it was None or "None"."""
        return _algorithm_or_hw(self.algorithm)

    def _exogenous_name(self):
        """Whether the model name is one of the exogenous algorithms (in any letter case)."""
        return str(self.model_name).lower() in EXOGENOUS_MODELS

    def get_model_params(self):
        """The algorithm arguments (the very dictionary from which models are built)."""
        return self.all_args

    def is_prediction_valid(self, true_value, predicted_value):
        """Whether the adjusted SMAPE of the prediction against the true value is below 90."""
        limit = 90
        smape_error = BristelUtils.adjusted_smape(true_value, predicted_value)
        return bool(smape_error < limit)

    def initialize_hw_multiplicative(self, model_col, vals_df_array):
        """Train the multiplicative Holt-Winters model of target `model_col` on shrinking training fractions.

        Each fraction (0.99, 0.9, 0.8, 0.7, 0.5, 0.4, 0.3) builds a new model, trains it on the
        target's whole history and accepts it when it is initialised and its forecast of the last
        update time is valid against the last value; when none is accepted the last model is reset.
        """
        values = vals_df_array[model_col]
        last_value = values[-1]
        ticks = np.asarray(self._timestamps)  # as the engine reads the list, converted once for every attempt
        model_initialized = False
        itr = 0
        while not model_initialized and itr < len(_HW_MULTIPLICATIVE_SIZES):
            hw_min_train_size = _HW_MULTIPLICATIVE_SIZES[itr]
            itr += 1
            valid_predictions = False
            try:
                self.all_args["min_training_data"] = hw_min_train_size
                self.model[model_col] = self._getModel(**self.all_args)
                _train_on(self.model[model_col], self._timestamps, ticks, np.asarray(values))
                model_initialized = self.model[model_col].is_initialized()
                valid_predictions = False
                if model_initialized:
                    prediction = self.model[model_col].forecast_at(self.get_last_updated())
                    if self.debug:
                        print("Predictions == ", prediction, "Last value==", last_value, "min_training_data",
                              hw_min_train_size)
                    valid_predictions = self.is_prediction_valid(last_value, prediction)
            except Exception as error:  # noqa: BLE001 - every failed attempt moves to the next fraction
                logger.warning("Failed to train/update Model. %s", error)
            if model_initialized:
                model_initialized = valid_predictions
        if not model_initialized:
            self.model[model_col].reset_model()
            logger.warning("Failed to train/update HW Multiplicative Model.")

    def name(self):
        """The forecaster's display name."""
        return "BristelForecaster"

    def get_train_size(self):
        """The training size: the last update time of the last initialised model plus one.

        For the exogenous algorithms, whose models keep no times, the number of training rows.
        """
        if self._exogenous_name():
            return self._totalsamples
        for model in self.model:
            if model.is_initialized():
                self._totalsamples = model.last_time_updated + 1
        return self._totalsamples

    def get_last_updated(self, inmodle_array=None):
        """The time of the models' last observation (-1 when no model is initialised).

        The exogenous algorithms answer from the training timestamps; the others ask the last
        initialised model of `inmodle_array`, or of the fitted models when it is None.
        """
        last_updated = -1
        if self._exogenous_name():
            if self._timestamps:
                last_updated = self._timestamps[-1]
            return last_updated
        for model in (self.model if inmodle_array is None else inmodle_array):
            if model.is_initialized():
                last_updated = model.last_time_updated
        return last_updated

    def get_train_interval(self):
        """The interval between observations of the fitted models (-1 when no model can tell)."""
        interval = -1
        if self._exogenous_name():
            if self._timestamps is not None and len(self._timestamps) >= 2:
                interval = self._timestamps[-1] - self._timestamps[-2]
            return interval
        for model in self.model:
            if model.is_initialized():
                interval = model.average_interval
        return interval

    def get_params(self, deep=True):
        """The constructor parameters and the extra keywords given to the constructor or `set_params`."""
        params = super().get_params(deep=deep)
        for key, value in getattr(self, "_extra_params", {}).items():
            if key not in params:
                params[key] = value
        return params

    def set_params(self, **params):
        """Make `params` the new `all_args` and set the constructor parameters named in them; returns self."""
        self.all_args = params
        self._extra_params = {key: value for key, value in params.items() if key not in _NAMED_PARAMS}
        for key in _NAMED_PARAMS:
            if key in params:
                setattr(self, key, params[key])
        if "log_transform" in params:
            self.log_transformed = params["log_transform"]
        if "algorithm" in params and params["algorithm"] is not None and params["algorithm"] != "None":
            self.model_name = params["algorithm"]
            self.is_exogenous_pipeline_ = params["algorithm"].lower() in EXOGENOUS_MODELS
        return self

    def _count(self, value, floor):
        """A training size: a fraction below 1 of the training samples becomes a count (at least
        `floor` when one is given); other values are kept."""
        if value < 1 and self._totalsamples is not None:
            count = int(round(value * self._totalsamples, 14))
            if count <= 0 and floor is not None:
                count = floor
            return count
        return value

    def _factory_args(self, kw_args, parameters, cap=None):
        """The factory arguments of a parameter list, in its order, with the sizes converted."""
        alg_args = {}
        for key, converted, floor in parameters:
            if key not in kw_args or kw_args[key] is None:
                continue
            value = kw_args[key]
            if converted:
                if cap is not None and value < 1 and self._totalsamples is not None and value > cap:
                    value = cap
                value = self._count(value, floor)
            alg_args[key] = value
        return alg_args

    def _record_model(self, algorithm, alg_args, is_hw=False):
        """Record the name (Holt-Winters only), id and description of the model about to be built."""
        if is_hw and not ("_" in self._algorithm_name() and "_" in self.model_name):
            self.model_name = self._algorithm_name() + "_" + str(alg_args["algorithm_type"])
        self.model_id = BristelForecaster.get_model_id(algorithm, **alg_args)
        self.model_description = self._algorithm_name() + "_" + str(alg_args)

    def _getModel(self, **kw_args):
        """Build one engine model from the algorithm name and its arguments.

        Returns a ``ForecastingModel`` for "hw", "arima", "arma", "bats" and "autoforecaster", a
        ``Pavrunel`` for the exogenous algorithms. Raises ValueError (VARNEXTSLIBS0004E) for any
        other algorithm.
        """
        algorithm = kw_args["algorithm"]
        difference_all_data = kw_args["difference_all_data"] if "difference_all_data" in kw_args \
            else self.difference_all_data
        disable_difference = kw_args["disable_difference"] if "disable_difference" in kw_args \
            else self.disable_difference
        diff_eta = kw_args["diff_eta"] if "diff_eta" in kw_args else self.diff_eta
        name = algorithm.lower()
        if name == "arimax":
            # "arimax" with the type "palr", "rsar", "rar" or "dmlr" names that variant.
            variant = str(kw_args.get("algorithm_type") or "").lower()
            if variant in _ARIMAX_VARIANTS:
                name = "arimax_" + variant
        if name in _EXOGENOUS_ORDER:
            factory = getattr(tivra.forecasters, name)
            return factory(disable_difference=disable_difference, difference_all_data=difference_all_data,
                           diff_eta=diff_eta)
        if name == "hw":
            if "min_training_data" in kw_args and not _is_automatic(kw_args["min_training_data"]):
                return self._hw_count_mode(algorithm, kw_args)
            return self._hw_season_mode(algorithm, kw_args)
        if name == "arima":
            kw_args.setdefault("min_training_data", _ALMOST_ALL)
            alg_args = self._factory_args(kw_args, _ARIMA_PARAMS)
            self._record_model(algorithm, alg_args)
            return tivra.forecasters.arima(**alg_args)
        if name == "arma":
            kw_args.setdefault("min_training_data", _ALMOST_ALL)
            alg_args = self._factory_args(kw_args, _ARMA_PARAMS)
            self._record_model(algorithm, alg_args)
            return tivra.forecasters.arma(**alg_args)
        if name == "bats":
            kw_args.setdefault("training_sample_size", _ALMOST_ALL)
            alg_args = self._factory_args(kw_args, _BATS_PARAMS)
            if "training_sample_size" not in alg_args:
                alg_args["training_sample_size"] = self._totalsamples if self._totalsamples is not None else 8
            self._record_model(algorithm, alg_args)
            return tivra.forecasters.bats(**alg_args)
        if name == "autoforecaster":
            kw_args.setdefault("min_training_data", _ALMOST_ALL)
            alg_args = self._factory_args(kw_args, _AUTO_PARAMS)
            if "min_training_data" not in alg_args:
                alg_args["min_training_data"] = 8
                self.all_args["min_training_data"] = 8
            elif alg_args["min_training_data"] < 8:
                alg_args["min_training_data"] = 8
            self._record_model(algorithm, alg_args)
            return tivra.forecasters.auto(**alg_args)
        unknown = ValueError(Messages.get_message(message_id="VARNEXTSLIBS0004E"))
        unknown.add_note(f"got {shown(algorithm)}; " + _ALGORITHM_NAMES_NOTE)
        raise unknown

    def _hw_count_mode(self, algorithm, kw_args):
        """Holt-Winters trained on a number of samples, with the engine's season selector."""
        m = kw_args["min_training_data"]
        n = m
        if n < 1 and self._totalsamples is None:
            raise ValueError("A fractional min_training_data needs the number of training samples, which fit sets.")
        if n < 1 and m >= 0.99:
            n = self._totalsamples
        if n < 1 and m < 0.99:
            n = int(self._totalsamples * n)
        n = min(n, _HW_MAX_SAMPLES)
        algorithm_type = kw_args["algorithm_type"] if kw_args.get("algorithm_type") else "additive"
        alg_args = {"algorithm_type": algorithm_type, "number_of_samples": n, "min_training_data": m,
                    "is_season_length": False}
        self._record_model(algorithm, alg_args, is_hw=True)
        return tivra.forecasters.hws(is_season_length=alg_args["is_season_length"],
                                     number_of_samples=int(alg_args["number_of_samples"]),
                                     algorithm_type=alg_args["algorithm_type"])

    def _hw_season_mode(self, algorithm, kw_args):
        """Holt-Winters trained on whole seasons of a given length. What a build records and the
        arguments it gives the factory depend on the settings alone (`_hw_season_key`): a build of
        settings seen before takes them from `_HW_SEASON_BUILDS`."""
        key = self._hw_season_key(algorithm, kw_args)
        built = _HW_SEASON_BUILDS.get(key) if key is not None else None
        if built is not None:
            self.model_name, self.model_id, self.model_description, filled, alg_args = built
            for name, value in filled:
                self.all_args[name] = value
            return tivra.forecasters.hws(**alg_args)
        filled = []
        alg_args = self._factory_args(kw_args, _HW_SEASON_PARAMS, cap=0.5)
        if "samples_per_season" not in alg_args:
            samples_per_season = 2
            if self._totalsamples is not None:
                # Fewer than four samples would give a season of 0; the floor of the converted sizes holds.
                samples_per_season = max(int(self._totalsamples * 0.25), 2)
            alg_args["samples_per_season"] = samples_per_season
            self.all_args["samples_per_season"] = samples_per_season
            filled.append(("samples_per_season", samples_per_season))
        if "initial_training_seasons" not in alg_args:
            seasons = 2 if self._totalsamples is None else int(self._totalsamples / int(alg_args["samples_per_season"]))
            alg_args["initial_training_seasons"] = seasons
            self.all_args["initial_training_seasons"] = seasons
            filled.append(("initial_training_seasons", seasons))
        if "algorithm_type" not in alg_args:
            alg_args["algorithm_type"] = "additive"
        self._record_model(algorithm, alg_args, is_hw=True)
        if key is not None:
            if len(_HW_SEASON_BUILDS) >= _HW_SEASON_BUILDS_MAX:
                _HW_SEASON_BUILDS.clear()
            _HW_SEASON_BUILDS[key] = (self.model_name, self.model_id, self.model_description, tuple(filled),
                                      dict(alg_args))
        return tivra.forecasters.hws(**alg_args)

    def _hw_season_key(self, algorithm, kw_args):
        """The settings that a Holt-Winters build of the season mode depends on, as a key (None
        for settings that are not plain values): the algorithm names, the model name, the number
        of training samples and the season-mode arguments."""
        return _settings_key(_HW_SEASON_KEY_NAMES, (
            algorithm, _algorithm_or_hw(self.algorithm), self.model_name, self._totalsamples,
            *map(kw_args.get, _HW_SEASON_NAMES, _ABSENT_SEASON_ARGS)))

    def fit(self, X, y=None, _reset_model=False):
        """Train one engine model per target column on the whole history `X`.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            Rows are time points, oldest first: the optional timestamp column, the targets and
            the exogenous feature columns.
        y : ignored
            Shown in the debug output only.
        _reset_model : bool, default=False
            When the forecaster already holds models: rebuild them (True), or bring them up to
            date with `X` through prediction (False). When `X` holds more targets than there are
            models, or the forecaster is not fitted (an earlier fit left a model untrained),
            every model is rebuilt. A rebuilding fit that fails leaves the forecaster not fitted.

        Returns
        -------
        self
        """
        _fill_older_parameters(self)
        if scipy.sparse.issparse(X):
            # Taken as the dense table it stands for: the columns reach the engine as float arrays,
            # which a sparse column does not convert to.
            X = X.toarray()
        if not hasattr(self, "n_targets_"):
            self.n_targets_ = len(self.target_column_indices) if not _is_unset(self.target_column_indices) \
                else len(X[0])
            self.n_features_ = -1
            self.exog_column_indices = []
            self.last_exogenous_values = []
            self.feature_column_indices = []
        models = getattr(self, "model", None)
        if models is not None and len(models) > 0:
            # Only a fitted forecaster's models can be brought up to date: the prediction that
            # does it refuses a forecaster that is not fitted.
            if not _reset_model and hasattr(self, "is_fitted_") and not self._adds_targets(X, len(models)):
                self.predict(X)
                self.model = self.model_update_predict
                return self
        # The models are rebuilt: the forecaster is not fitted until every new one is trained, also
        # when this fit fails (a forecaster fitted before would forecast from reset or missing models).
        if hasattr(self, "is_fitted_"):
            del self.is_fitted_
        if models:
            for model in models:
                model.reset_model()
        self.model = []
        if self.debug:
            print(str(self.__class__) + " fit \n X==" + str(X))
            print("Y=" + str(y))
        source = X
        X = _checked_table(X)
        n_rows, n_cols = X.shape
        self.n_features_ = -1
        target_column_indices = self.target_column_indices
        targets_listed = not _is_unset(target_column_indices)
        if targets_listed and not _is_unset(self.feature_column_indices):
            self.exog_column_indices = _exogenous_columns(self.feature_column_indices, target_column_indices)
            if self.exog_column_indices:
                self.n_features_ = len(self.exog_column_indices)
        self._timestamps = []
        p = _time_column(self.ts_icol_loc)
        if targets_listed:
            self.n_targets_ = len(target_column_indices)
        else:
            self.n_targets_ = n_cols - (1 if p is not None else 0)
        if p is None:
            p = -1
            self._timestamps = _row_numbers(n_rows)
            ticks = _row_ticks(n_rows)
        else:
            if p < 0 or p >= n_cols:
                raise RuntimeError(_catalogue_text(p, message_id="VARNEXTSLIBS0005E"))
            exact = _integer_timestamps(source, p)
            self._timestamps = exact if exact is not None else [int(v) for v in X[:, p]]
            ticks = np.asarray(self._timestamps)  # as the engine reads the list
        self._totalsamples = len(self._timestamps)
        targets = self._target_columns(n_cols, p)
        exog_matrix = []
        self.last_exogenous_values = None
        exog_column_indices = self.exog_column_indices
        if (isinstance(exog_column_indices, list) and exog_column_indices
                and not _is_unset(self.feature_column_indices) and len(self.feature_column_indices) > 0):
            exog_matrix = self._get_exogenous_matrix(X, exog_column_indices, p)
            self.last_exogenous_values = exog_matrix[-1]
        algorithm = self._algorithm_name().lower()
        series_length = len(self._timestamps)
        series = []
        models = self.model
        for c in targets:
            values = X[:, c]
            if type(values) is not np.ndarray or values.dtype is not _FLOAT64:
                values = np.asarray(values, dtype=np.float64)
            series.append(values)
            if self.compute_periodicity:
                all_args = self.all_args
                sized = algorithm in ("autoforecaster", "bats")
                if sized:
                    _, season, bats_size, _ = BristelUtils.get_init_samples(values.tolist(), upper_limit=200,
                                                                            lower_limit=8)
                    all_args["samples_per_season"] = season
                    all_args["initial_training_seasons"] = int(series_length / season)
                all_args["error_history_length"] = 2
                all_args["error_horizon_length"] = 2
                if sized:
                    all_args["min_training_data"] = bats_size
                    all_args["training_sample_size"] = bats_size
            try:
                models.append(self._getModel(**self.all_args))
            except Exception as error:
                logger.warning("Failed to instantiate Model. %s", error)
                raise _fit_failure(self.model_name, error) from error
        # One target's float64 values are shifted in one engine call (1 + v of each), whose ln the
        # training takes (`_train_target`), inside the engine call of the update where it can.
        transformed = None
        if self.log_transformed and len(series) == 1 and type(series[0]) is np.ndarray and series[0].ndim == 1 \
                and series[0].dtype is _FLOAT64:
            transformed = _shifted_log(series[0], False)  # None when a value is not above -2: numpy's way below
        shifted = transformed is not None
        if shifted:
            series = [transformed]
        elif self.log_transformed:
            # one target's values are taken as they are; stacking copies (and lets go of the GIL)
            stacked = series[0] if len(series) == 1 else np.array(series, dtype=np.float64)
            above = _above_minus_two(stacked)
            transformed = _log_values(stacked, above)
            if above or not np.isnan(transformed).any():  # the scan only when a value may give NaN
                series = [transformed] if len(series) == 1 else list(transformed)
            else:
                self.log_transformed = False
        if self.debug:
            print(str(self.__class__) + " fit \n X==" + str(X) + "\n y=" + str(y))
        look_ahead = _look_ahead_steps(self.prediction_horizon)
        try:
            for t in range(self.n_targets_):
                self._train_target(t, algorithm, series, exog_matrix, series_length, ticks, look_ahead, shifted)
                series[t] = None
        except Exception as error:
            raise _fit_failure(self.model_name, error) from error
        initialized = [model.is_initialized() for model in self.model]
        if all(initialized):
            self.set_model_fitted()
        elif hasattr(self, "is_fitted_"):
            del self.is_fitted_
        return self

    def _adds_targets(self, X, n_models):
        """Whether the rows `X` hold more targets than the `n_models` models: bringing the models
        up to date would leave the new targets out."""
        if not _is_unset(self.target_column_indices):
            return len(self.target_column_indices) > n_models
        if X is None:
            return False
        n_cols = check_array(plain_numbers(X), accept_sparse=True, ensure_all_finite=False, ensure_min_samples=0).shape[1]
        return n_cols - (0 if _time_column(self.ts_icol_loc) is None else 1) > n_models

    def _target_columns(self, n_cols, p):
        """The target columns in ascending order; a listed position outside the columns, or listed
        twice, is refused."""
        if _is_unset(self.target_column_indices):
            return [c for c in range(n_cols) if c != p]
        listed = list(self.target_column_indices)
        for index in listed:
            if isinstance(index, bool) or not isinstance(index, (int, np.integer)) or not 0 <= index < n_cols:
                raise ValueError(f"target column index {shown(index)} is not a column of X, which has {n_cols} columns")
        if len(set(listed)) != len(listed):
            raise ValueError(f"target_column_indices lists a column more than once: {shown(listed)}")
        return sorted(listed)

    def _train_target(self, t, algorithm, series, exog_matrix, series_length, ticks, look_ahead=0, shifted=False):
        """Train the model of target position `t` on its whole history (`ticks`: the timestamps as
        an array, which the engine takes without converting a list; `look_ahead`: the steps whose
        forecasts the model keeps from its fit, also taken back from the log scale when the
        forecaster trains on it; `shifted`: `series[t]` holds 1 + v of the values v of the log
        scale, whose ln is still to be taken, see `_logged`)."""
        from_log = self.log_transformed
        if algorithm in ("arima", "arma") and series_length > _ARIMA_RETRY_MIN_ROWS:
            for attempt in range(_ARIMA_ATTEMPTS):
                try:
                    self.all_args["min_training_data"] = BristelUtils.get_arima_init_size(attempt, series_length)
                    self.model[t] = self._getModel(**self.all_args)
                    _train_on(self.model[t], self._timestamps, ticks, series[t], look_ahead, from_log, shifted)
                    if self.model[t].is_initialized():
                        break
                except Exception as error:  # noqa: BLE001 - the next, smaller training size follows
                    logger.warning("Failed to train/update Model. %s", error)
        elif algorithm in EXOGENOUS_MODELS:
            self.model[t].update_model(_logged(series[t], shifted).tolist(), exog_matrix)
            self.is_exogenous_pipeline_ = True
        elif algorithm == Forecasters.hw and self.algorithm_type == "multiplicative":
            series[t] = _logged(series[t], shifted)
            self.initialize_hw_multiplicative(t, series)
        else:
            _train_on(self.model[t], self._timestamps, ticks, series[t], look_ahead, from_log, shifted)

    def predict(self, X=None, prediction_horizon=-1, ts_col_loc=-1, prediction_type="forecast",
                supporting_features=None):
        """Forecast after the rows `X`, or forecast from every row or window of `X`.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns) or None
            New observations in the layout of `fit`; None forecasts from the fitted history.
        prediction_horizon : int, default=-1
            Steps to forecast; -1: the forecaster's `prediction_horizon`. Any other horizon of 0
            or below forecasts no step (an empty one-dimensional array); one whose forecasts
            cannot fit in memory raises ValueError before any step.
        ts_col_loc : int, default=-1
            Timestamp column of `X`; -1: the forecaster's.
        prediction_type : str, default="forecast"
            "sliding_window" (any letter case): one forecast per row (horizon at most 1) or per
            window of `prediction_horizon` rows; anything else: the plain forecast.
        supporting_features : array-like or None
            Future exogenous values, one row per step.

        Returns
        -------
        ndarray of shape (n_forecasts, n_targets)
        """
        _fill_older_parameters(self)
        source = X
        if X is not None:
            X = check_array(plain_numbers(X), dtype=np.float64, ensure_all_finite=False, ensure_2d=False, ensure_min_samples=0)
            if np.count_nonzero(np.isnan(X)) > 0:
                raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0067E"))
            if X.ndim == 2 and _integer_timestamps(source, self._time_position(ts_col_loc)) is not None:
                X = source  # read again there, with its timestamps as the integers they are
        if prediction_type.lower() == Score.PREDICT_SLIDING_WINDOW:
            if prediction_horizon <= 1:
                return self.predict_sliding_window(X=X, prediction_horizon=prediction_horizon, ts_col_loc=ts_col_loc,
                                                   supporting_features=supporting_features)
            return self.predict_multi_step_sliding_window(X=X, prediction_horizon=prediction_horizon,
                                                          ts_col_loc=ts_col_loc,
                                                          supporting_features=supporting_features)
        copies = self.model_update_predict = self.get_models_copy()
        if X is None:  # the fitted models are read, no copy is advanced
            return self.predict_on_history_single(X=X, prediction_horizon=prediction_horizon, ts_col_loc=ts_col_loc,
                                                  supporting_features=supporting_features)
        with _predicting_with(self, copies):
            return self.predict_on_history_single(X=X, prediction_horizon=prediction_horizon, ts_col_loc=ts_col_loc,
                                                  supporting_features=supporting_features)

    def _time_position(self, ts_col_loc):
        """The position of the timestamp column of a prediction: `ts_col_loc`, or the forecaster's
        when it is -1 (None for none)."""
        if isinstance(ts_col_loc, (list, tuple)):
            return ts_col_loc[0] if ts_col_loc else None
        if ts_col_loc == -1:
            return _time_column(self.ts_icol_loc)
        return ts_col_loc

    def predict_sliding_window(self, X, prediction_horizon=1, ts_col_loc=-1, supporting_features=None):
        """The forecast that follows each row of `X`, stacked.

        A non-exogenous forecaster forecasts first from the fitted history, then after each row
        but the last; an exogenous one forecasts at every row with that row's exogenous values.
        """
        return self._sliding_walk(X, prediction_horizon, ts_col_loc, None, windowed=False)

    def predict_multi_step_sliding_window(self, X, prediction_horizon=1, ts_col_loc=-1, supporting_features=None):
        """The forecasts of `prediction_horizon` steps for every window that lies wholly inside `X`, stacked."""
        return self._sliding_walk(X, prediction_horizon, ts_col_loc, supporting_features, windowed=True)

    def predict_proba(self, X=None):
        """Lower and upper 95 % bounds of the forecast that `predict(X)` gives.

        Copies of the models are brought up to date with the rows `X` (None or no row: the fitted
        models are read as they are, never changed), then each model's interval is read at every
        step of `prediction_horizon`, and taken back from the log scale when `log_transformed`. The exogenous algorithms keep no
        interval: their bounds are NaN. A `prediction_horizon` of 0 or below gives no step (shape
        (0, n_targets, 2)); one whose bounds cannot fit in memory raises ValueError.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns) or None
            New observations in the layout of `fit`, without gaps.

        Returns
        -------
        ndarray of shape (prediction_horizon, n_targets, 2)
            [..., 0] the lower and [..., 1] the upper bound of each step and target.
        """
        if not hasattr(self, "is_fitted_"):
            check_is_fitted(self, "is_fitted_")
        # Lower and upper bound of each step and target, and their back-transform.
        horizon = _checked_horizon(int(self.prediction_horizon), len(self.model), 48, 0)  # bytes per target, per step
        shape = (horizon, len(self.model), 2)  # of the bounds, NaN where a model gives none
        if self._exogenous_name():
            return np.full(shape, np.nan)
        source = X
        if X is not None:
            X = check_array(plain_numbers(X), dtype=np.float64, ensure_all_finite=False, ensure_min_samples=0)
            if np.isnan(X).any():
                raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0067E"))
        if X is not None and X.shape[0] > 0:
            copies = self.get_models_copy()
            if copies is None:
                return np.full(shape, np.nan)
            self._advance_copies(X, -1, copies, source)
        else:  # no row to take: the fitted models are only read
            copies = self.model if self.model else self.get_models_copy()
            if copies is None:
                return np.full(shape, np.nan)
        looked = _looked_ahead(copies, horizon) if horizon > 0 else None
        if looked is not None and len(looked) == 1:
            if self.log_transformed and looked[0][6] is not None:  # kept taken back (`_kept_from_log`)
                return np.positive(looked[0][6])
            bounds_of_model = looked[0][3][:, None, 1:]
            return _from_log(bounds_of_model) if self.log_transformed else np.positive(bounds_of_model)
        bounds = np.full(shape, np.nan)
        if looked is not None:
            for c, kept in enumerate(looked):
                _copy_small(kept[3][:, 1:], bounds[:, c, :])
        elif horizon > 0:
            times = _step_times(self.get_last_updated(copies), self.get_train_interval(), horizon)
            for c, model in enumerate(copies):
                _copy_small(np.asarray(_bounds_at(model, times, _INTERVAL_CONFIDENCE), dtype=np.float64),
                            bounds[:, c, :])
        if self.log_transformed:
            bounds = _from_log(bounds)
        return bounds

    def score(self, X, y, sample_weight=None):
        """The coefficient of determination R² of `predict(X)` against `y`.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns) or None
            New observations in the layout of `fit` (None: the fitted history).
        y : array-like of shape (prediction_horizon, n_targets) or (prediction_horizon,)
            The true values of the forecast steps.
        sample_weight : array-like of shape (prediction_horizon,) or None
            Weights of the steps.

        Returns
        -------
        float
        """
        check_is_fitted(self, "is_fitted_")
        return r2_score(y, self.predict(X), sample_weight=sample_weight)

    @classmethod
    def get_param_dist(cls, size=None):
        """The search space of the forecaster: the algorithms that need no exogenous columns and
        the Holt-Winters variants (a new dictionary); `size` is not used."""
        return {"algorithm": list(_SEARCH_ALGORITHMS), "algorithm_type": list(_SEARCH_ALGORITHM_TYPES)}

    def _sliding_walk(self, X, prediction_horizon, ts_col_loc, supporting_features, windowed):
        """The walk of both sliding-window modes over fresh copies of the fitted models. A data frame
        whose timestamp column holds integers that a float64 does not hold exactly (beyond 2**53) is
        walked as it is, so that each row's timestamp is read as its integer (`_integer_timestamps`);
        any other table as one array."""
        if X is not None:
            X = plain_numbers(X)
        # NaN looked for in the values as numbers: numpy's isnan takes no object array, which a
        # frame of number columns of several kinds gives
        if X is not None and np.isnan(check_array(X, dtype=np.float64, ensure_all_finite=False,
                                                  ensure_2d=False, ensure_min_samples=0)).any():
            raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0067E"))
        if X is not None:
            ticks = _integer_timestamps(X, self._time_position(ts_col_loc))
            if ticks is None or all(-2**53 <= tick <= 2**53 for tick in ticks):
                X = np.asarray(X)
        if ts_col_loc == -1 and _time_column(self.ts_icol_loc) is not None:
            ts_col_loc = _time_column(self.ts_icol_loc)
        copies = self.model_update_predict = self.get_models_copy()
        with _predicting_with(self, copies):  # this walk's own copies, as in `predict`
            return self._walk(X, prediction_horizon, ts_col_loc, supporting_features, windowed)

    def _walk(self, X, prediction_horizon, ts_col_loc, supporting_features, windowed):
        """The stacked forecasts of a sliding-window walk over the copies that `_sliding_walk` made."""
        results = []
        exogenous = self.is_exogenous_pipeline_
        if not exogenous:
            if windowed:
                block = self.predict_on_history_single(None, prediction_horizon=prediction_horizon,
                                                       ts_col_loc=ts_col_loc, supporting_features=supporting_features)
            else:
                block = self.predict_on_history_single(None, prediction_horizon=prediction_horizon,
                                                       ts_col_loc=ts_col_loc)
            results.extend(block.tolist())
        n = 0 if X is None else X.shape[0]
        rows = getattr(X, "iloc", X)  # of a data frame, by position
        limit = n
        if windowed:  # (a numpy unsigned horizon taken from the row count would give a float)
            limit = min(n - python_int(prediction_horizon) + 1, n)
        for i in range(limit):
            if i + 1 == limit and not exogenous:
                break
            block = self.predict_on_history_single(rows[i:i + 1], prediction_horizon=prediction_horizon,
                                                   ts_col_loc=ts_col_loc, ph_offset=i)
            results.extend(block.tolist())
        return np.asarray(results)

    def _get_exogenous_matrix(self, X, feature_column_indices, ts_col, future_exog=False):
        """The exogenous columns of `X` as a list of rows of floats.

        Training form: the listed columns in list order, leaving out `ts_col`. Future form
        (`future_exog` not False): the first `n_features_` columns of `X`.
        """
        features_matrix = []
        if feature_column_indices is None or _is_unset(feature_column_indices) or len(feature_column_indices) == 0:
            return features_matrix
        if future_exog == False:  # noqa: E712 - 0 also selects the training form
            if isinstance(ts_col, (list, tuple)):
                ts_col = -1 if len(ts_col) == 0 else ts_col[0]
            for feature_ind in feature_column_indices:
                if feature_ind != ts_col:
                    features_matrix.append(X[:, feature_ind])
        else:
            for feature_ind in range(X.shape[1]):
                if feature_ind < self.n_features_:
                    features_matrix.append(X[:, feature_ind])
        if not features_matrix:
            return []
        return np.array(features_matrix, dtype=np.float64).T.tolist()

    def predict_on_history_single(self, X, prediction_horizon=-1, ts_col_loc=-1, supporting_features=None,
                                  ph_offset=-1):
        """Advance the model copies with the rows `X` and forecast, or forecast from the fitted models.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns) or None
            Observations that follow those the models took. None, no row, or an exogenous
            forecaster: no model is advanced.
        prediction_horizon : int, default=-1
            Steps to forecast; -1: the forecaster's `prediction_horizon`. Any other horizon of 0
            or below forecasts no step (an empty one-dimensional array); one whose forecasts
            cannot fit in memory raises ValueError before any step.
        ts_col_loc : int or list of int, default=-1
            Timestamp column of `X`; -1: the forecaster's.
        supporting_features : array-like or None
            Future exogenous values, one row per step (exogenous forecasters).
        ph_offset : int, default=-1
            Exogenous forecasters: steps already passed; -1: the rows of `X`.

        Returns
        -------
        ndarray of shape (n_steps, n_targets)
        """
        skip_update = X is None or len(X) == 0
        x_offset = 0
        source = X
        if not skip_update:
            X = _checked_history(X)
            x_offset = X.shape[0] if ph_offset == -1 else ph_offset
        if not hasattr(self, "last_exogenous_values"):
            fill_missing_attributes(self, marker="last_exogenous_values", last_exogenous_values=None,
                                    exog_column_indices=None)
        if not hasattr(self, "n_targets_"):
            self.n_targets_ = len(self.target_column_indices)
        exogenous_features = [self.last_exogenous_values]
        if self.is_exogenous_pipeline_:
            exogenous_features = self._exogenous_rows(X, skip_update, prediction_horizon, ts_col_loc,
                                                      supporting_features, exogenous_features)
            skip_update = True
        if self.debug:
            print(str(self.__class__) + " predict \n X==" + str(X))
        if not hasattr(self, "is_fitted_"):
            try:
                check_is_fitted(self, "is_fitted_", msg=Messages.get_message(message_id="VARNEXTSLIBS0056E"))
            except Exception as error:
                raise Exception(str(error)) from error
        horizon = _checked_horizon(self.prediction_horizon if prediction_horizon == -1 else prediction_horizon,
                                   len(self.model))
        if skip_update:
            if self.log_transformed:
                kept = _kept_from_log(self.model, horizon, 5)
                if kept is not None:
                    return kept
            forecasts = self._forecast_fitted(horizon, x_offset, exogenous_features)
        else:
            forecasts = self._update_and_forecast(X, horizon, ts_col_loc, source)
        if self.log_transformed:
            return _from_log(forecasts)
        forecasts = np.asarray(forecasts)
        return forecasts if forecasts.flags.writeable else np.positive(forecasts)

    def _exogenous_rows(self, X, no_rows, prediction_horizon, ts_col_loc, supporting_features, exogenous_features):
        """The exogenous row of each forecast step: the future values, else the newest rows of `X`."""
        ts_c = ts_col_loc if not _is_unset(ts_col_loc) else self.ts_icol_loc
        # a Python int: the newest rows are those from -ph on, which a numpy unsigned ph wraps around
        ph = python_int(prediction_horizon if prediction_horizon > 0 else self.prediction_horizon)
        ex_matrix = None
        if supporting_features is not None and len(supporting_features) > 0:
            supporting_features = check_array(plain_numbers(supporting_features), accept_sparse=True)
            ex_matrix = self._get_exogenous_matrix(supporting_features, self.exog_column_indices, ts_c,
                                                   future_exog=True)
            if len(ex_matrix) > 0:
                # Step h takes future row h; rows beyond the horizon are not needed.
                exogenous_features = ex_matrix[:max(ph, 1)]
        if ex_matrix is None and not no_rows:
            ex_matrix = self._get_exogenous_matrix(X, self.exog_column_indices, ts_c)
            if len(ex_matrix) > 0:
                exogenous_features = ex_matrix[-ph:] if len(ex_matrix) >= ph > 0 else ex_matrix
        return exogenous_features

    def _forecast_fitted(self, horizon, x_offset, exogenous_features):
        """Forecast rows from the fitted models (non-finite forecasts become 0); an array that may be
        read-only (one the models keep), of which the caller makes its result."""
        forecasts = []
        exogenous = self._exogenous_name()
        if exogenous:
            last_row = exogenous_features[-1]
            for h in range(horizon):
                row = exogenous_features[h] if h < len(exogenous_features) else last_row
                per_model = []
                for model in self.model:
                    fr_val = model.forecast_ahead(h + 1 + x_offset, row)
                    per_model.append(fr_val if math.isfinite(fr_val) else 0)
                forecasts.append(per_model)
            return forecasts
        if horizon > 0:
            looked = _looked_ahead(self.model, horizon)
            if looked is None:
                times = _step_times(self.get_last_updated(), self.get_train_interval(), horizon)
                forecasts = self._forecasts_of(self.model, times)
            elif len(looked) == 1:
                if looked[0][4]:
                    return looked[0][2][:, None]  # read-only: the caller makes the result of it
                forecasts = np.positive(looked[0][2][:, None])  # a copy that keeps the GIL (`_copy_small`)
            else:
                forecasts = np.column_stack([kept[2] for kept in looked])
            finite = np.isfinite(forecasts)
            if not finite.all():
                forecasts[~finite] = 0
        return forecasts

    @staticmethod
    def _forecasts_of(models, times):
        """The forecasts of `models` (columns) at `times` (rows), one engine call per model."""
        if not models:
            return np.empty((len(times), 0))
        if len(models) == 1:
            return np.asarray(_forecasts_at(models[0], times)).reshape(-1, 1)
        return np.column_stack([_forecasts_at(model, times) for model in models])

    def _update_and_forecast(self, X, horizon, ts_col_loc, source=None):
        """Advance the model copies with the rows of `X` (rows not after the last taken are skipped)
        and forecast from them: the copies of the prediction that runs on this thread, else those in
        `model_update_predict`. `source`: the caller's table that `X` was checked from."""
        copies = self._advance_copies(X, ts_col_loc, _prediction_copies(self), source)
        forecasts = []
        prev_ts = self.get_last_updated(copies)
        if horizon > 0:
            forecasts = self._forecasts_of(copies, _step_times(prev_ts, self.get_train_interval(), horizon))
        return forecasts

    def _advance_copies(self, X, ts_col_loc, copies, source=None):
        """Feed the target values of the rows of `X` to the model copies `copies` (rows not after
        the last one taken are skipped); returns `copies`. The timestamps are read from `source`,
        the caller's table that `X` was checked from, where it holds them as integers."""
        n_rows, n_cols = X.shape
        no_time_column = (ts_col_loc == -1 and _is_unset(self.ts_icol_loc)) or len(self.ts_icol_loc) == 0
        if not _is_unset(self.target_column_indices):
            pred_cols = len(self.target_column_indices)
        else:
            pred_cols = n_cols - (0 if no_time_column else 1)
        ts_col = -1
        if not no_time_column:
            ts_col = self.ts_icol_loc if ts_col_loc == -1 else ts_col_loc
            if isinstance(ts_col, (list, tuple, np.ndarray)):
                ts_col = ts_col[0]
            if ts_col < 0 or ts_col >= n_cols:
                raise RuntimeError(_catalogue_text(ts_col, message_id="VARNEXTSLIBS0005E"))
        if pred_cols < self.n_targets_:
            raise RuntimeError(_catalogue_text(pred_cols, self.n_targets_, message_id="VARNEXTSLIBS0006E"))
        if no_time_column:
            last_update = self.get_last_updated(copies) + 1
            pred_timestamps = range(last_update, last_update + n_rows)
        else:
            pred_timestamps = _integer_timestamps(source, ts_col)
            if pred_timestamps is None:
                pred_timestamps = X[:, ts_col].tolist()
        if _is_unset(self.target_column_indices):
            columns = [i for i in range(n_cols) if i != ts_col]
        else:
            columns = [i for i in range(n_cols) if i in self.target_column_indices]
        values = X[:, columns]
        if self.log_transformed:
            values = _log_values(values)
            if np.isnan(values).any():
                raise Warning(Messages.get_message(message_id="VARNEXTSLIBS0007E"))
        if self.debug:
            print(str(self.__class__) + " fit \n X==" + str(X))
        rows = values.tolist()
        n_targets = self.n_targets_
        prev_ts = self.get_last_updated(copies)
        for r in range(n_rows):
            timestamp = pred_timestamps[r]
            if prev_ts < timestamp:
                tick = int(timestamp)
                row = rows[r]
                for c in range(n_targets):
                    copies[c].update_model(tick, row[c])
                prev_ts = timestamp
            else:
                print("Skipping Update model, current timestamp is older than previous one.")
                print("Current Timestamp", timestamp, "Previous Timestamp was ", prev_ts)
        return copies

    @classmethod
    def get_exogenous_modelnames(cls):
        """The names of the exogenous algorithms (the module's set itself)."""
        return EXOGENOUS_MODELS

    @classmethod
    def get_model_id(cls, algorithm_name, **params):
        """The short id of a configured model: "st_" and the digits of the configurations it matches."""
        model_id = "st_"
        algorithm_type = params.get("algorithm_type", None)
        compute_seasonality = params.get("compute_seasonality", None)
        box_cox_transform = params.get("box_cox_transform", None)
        use_full_error_history = params.get("use_full_error_history", None)
        force_model = params.get("force_model", None)
        min_training_data = params.get("min_training_data", None)
        number_of_samples = params.get("number_of_samples", None)
        is_season_length = params.get("is_season_length", None)
        name = algorithm_name.lower()
        if name == "hw":
            kind = algorithm_type.lower()
            if kind == "additive" and compute_seasonality == False and use_full_error_history == False:  # noqa: E712
                model_id += "1"
            if kind == "multiplicative" and compute_seasonality == False and use_full_error_history is None:  # noqa: E712
                model_id += "2"
            if kind == "additive" and is_season_length == False and number_of_samples is not None:  # noqa: E712
                model_id += "6"
            if kind == "multiplicative" and is_season_length == False and number_of_samples is not None:  # noqa: E712
                model_id += "7"
        if name == "bats" and box_cox_transform == False:  # noqa: E712
            model_id += "3"
        if name == "arima" and use_full_error_history == True and force_model == True and min_training_data == -1:  # noqa: E712
            model_id += "4"
        if name == "autoforecaster":
            model_id += "5"
        return model_id

    def __getstate__(self):
        self.model_dumps = []
        state = self.__dict__.copy()
        for model in self.model:
            state["model_dumps"].append(pickle.dumps(model))
        state["quorsel_context"] = None
        return state

    def __setstate__(self, state):
        n_targets = state.get("n_targets_")
        if "is_fitted_" in state and isinstance(n_targets, int) and n_targets >= 0:
            dumps = state.get("model_dumps")
            if dumps is not None and len(dumps) != n_targets:
                raise ValueError("the stored forecaster holds {} engine models for {} target columns; a fitted "
                                 "forecaster holds one per target".format(len(dumps), n_targets))
        self.__dict__.update(state)
        _fill_older_parameters(self)
        self.model = []
        for dump in self.model_dumps:
            self.model.append(pickle.loads(dump))

    def set_model_fitted(self):
        """Mark the forecaster fitted."""
        self.is_fitted_ = True

    @classmethod
    def get_estimators(cls, log_transform=False, target_column_indices=-1, time_column_index=-1,
                       prediction_horizon=-1, lookback_win=1):
        """Four default configurations: additive and multiplicative Holt-Winters, ARIMA and BATS."""
        common = {"prediction_horizon": prediction_horizon, "lookback_win": lookback_win,
                  "target_column_indices": target_column_indices, "ts_icol_loc": time_column_index,
                  "log_transform": False}
        return [
            BristelForecaster(algorithm=Forecasters.hw, algorithm_type="additive", min_training_data=0.99, **common),
            BristelForecaster(algorithm=Forecasters.hw, algorithm_type="multiplicative", min_training_data=0.99,
                              **common),
            BristelForecaster(algorithm=Forecasters.arima, use_full_error_history=True, force_model=False,
                              min_training_data=-1, **common),
            BristelForecaster(algorithm=Forecasters.bats, training_sample_size=0.25, box_cox_transform=False,
                              **common),
        ]

    def get_models_copy(self, verbose=False):
        """Independent copies of the engine models (None when there is none or a copy fails)."""
        if self.model is None or len(self.model) == 0:
            print("No model defined")
            return None
        try:
            return [_copy_of(model) for model in self.model]
        except Exception:  # noqa: BLE001 - reported, the caller gets None
            print("Model Copy failed")
            return None
