"""Windowed time-series estimator and the flatten auto-ensemblers.

`VESKTimeSeriesEstimator` is a pipeline-like forecaster: its transformer steps cut a series
table (rows are time points, oldest first) into windows and change both the inputs and the
targets, and its last step is a regressor. Around that chain it rescales the series by an
optional value transform, keeps the lookback history of its training table, and predicts the
horizon after the data (one step, several outputs at once, or recursively), one forecast per
window of given data, and prediction intervals from an ensemble final estimator.

`FlattenAutoEnsembler`, `DifferenceFlattenAutoEnsembler` and `LocalizedFlattenAutoEnsembler` fix
the steps to one flatten-family transformer followed by the automated ensemble regressor.

The recursive forecast from every window of a table has two roads. The batched road advances
all windows one step per call of the final estimator: the windows, each followed by the row to
forecast, are stacked into one table and predicted in one pass, and only the forecasts whose
window lies inside one block are kept. The per-window road runs `predit_recursive_multi_step`
on each window in joblib workers; it is the reference, and it is used wherever the batch could
not give the same numbers (the mean value transforms take their statistics from each call's
input, and the look-ahead means fill the future rows of each call).
"""

import contextlib
import copy
import math
import numbers
import pickle
import threading

import numpy as np
import pandas as pd  # noqa: F401  (data frames reach the estimator as inputs)
from typing import List
from sklearn.base import BaseEstimator
from sklearn.exceptions import NotFittedError
from varnex_ts_libs.vesk.joint_optimizers.auto.fulnask import VESKAuto, VESKAutoPipeline  # noqa: F401
from sklearn.utils.validation import check_array
from varnex_ts_libs.vesk.transformers.feature_engineering.base import TargetTransformer
from varnex_ts_libs.vesk.estimators.regression.drisvane import EnsembleRegressor, check_leader_count
from varnex_ts_libs.vesk.estimators.utils.time_series import check_model_type_is_dl, check_object_is_estimator
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import (
    DifferenceFlatten, DifferenceFlattenX, DifferenceNormalizedFlatten, Flatten, LocalizedFlatten,
    LocalizedFlattenX, NormalizedFlatten, NormalizedFlattenX, TimeTensorTransformer, scaling_of_this_call)
from sklearn.metrics import get_scorer
from joblib import Parallel, delayed
from multiprocessing import cpu_count
from varnex_ts_libs.vesk.estimators.utils.time_series import prepare_regressor
from varnex_ts_libs.vesk.estimators.utils.time_series import get_optimized_n_jobs
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils.score import Score
from varnex_ts_libs.utils._dense_only import refuse_sparse
from varnex_ts_libs.utils.capacity import check_fits_in_memory
from varnex_ts_libs.utils._pickled_state import fill_missing_attributes
from varnex_ts_libs.utils._row_width import check_row_width, columns_needed
from varnex_ts_libs.vesk.estimators.utils.time_series import get_max_lookback
from varnex_ts_libs.utils._plain_numbers import plain_numbers
from varnex_ts_libs.utils._shown import shown


# Steps whose final-estimator rows are one per (window, target column): their outputs are
# re-grouped into one row per window.
_COLUMN_WISE_FLATTENS = (NormalizedFlatten, DifferenceNormalizedFlatten, LocalizedFlatten, DifferenceFlatten)
_FEATURE_AUGMENTED_FLATTENS = (LocalizedFlattenX, DifferenceFlattenX)
# Every step that gives one row per (window, target column), regrouped or not: a time step of the
# search folds is one such row per target.
_ROW_PER_TARGET_FLATTENS = _COLUMN_WISE_FLATTENS + _FEATURE_AUGMENTED_FLATTENS + (NormalizedFlattenX,)

# Value transforms that take column means from each table they transform, and their operation.
_MEAN_SCHEMES = {
    "mean_division": "division",
    "mean_substraction": "substraction",
    "mean_division_log": "division",
    "mean_substraction_log": "substraction",
}
_ELEMENT_WISE_SCHEMES = ("log", "sqrt", "reciprocal", "anscombe", "fisher")
_FISHER_BOUND = 0.99999999

# Cells of windowed input that one batch of the batched recursive road may hold.
_BATCH_CELLS = 1 << 22


def _error(message_id, *args):
    """The plain exception with the catalogue text of `message_id` (arguments as text)."""
    return Exception(Messages.get_message(*[format(a) for a in args], message_id=message_id))


class _NotFittedYet(NotFittedError, TypeError):
    """A prediction or a score asked of an estimator that `fit` has not trained: scikit-learn's
    NotFittedError, and the TypeError that callers of `score` have met there (the transformer steps
    that `fit` binds are missing)."""


def _float_table(X):
    """The table as a float array; a float array comes back as the same object. Complex values are
    refused with ValueError, as `predict` refuses them: the conversion would drop their imaginary
    parts. A sparse matrix is refused with TypeError, as `predict` refuses it."""
    refuse_sparse(X)
    if isinstance(X, pd.DataFrame):
        if any(getattr(dtype, "kind", None) == "c" for dtype in X.dtypes):
            raise ValueError("Complex data not supported")
        return X.to_numpy(dtype=np.float64)
    if np.iscomplexobj(X):
        raise ValueError("Complex data not supported")
    return np.asarray(X, dtype=np.float64)


# Per thread and per estimator, what a prediction call holds for the calls made inside it: under
# "placeholders" the count of rows of zeros at the end of the tables that its value transform reads
# (they stand for the future rows of a forecast; the means of the mean schemes leave them out), and
# under "means" the means of its latest mean value transform, for its own inverse (another thread's
# transform on the same estimator rewrites ``mean_clm``), under "recursive_sliding" whether it is a
# recursive forecast from windows, whose one-step forecasts the recursion makes itself, and under
# "recursive_count" the steps a recursive interval forecast has left. The attributes
# ``is_recursive_multi_step_sliding`` and ``recursive_cnt`` of one thread's call would change
# another thread's forecast. While the final model runs, none of it is held (`_outside_the_call`).
_IN_CALL = threading.local()


@contextlib.contextmanager
def _in_call(name, estimator, value):
    """Hold `value` under `name` for `estimator` on this thread while the block runs; the value held
    before is restored after it."""
    store = _IN_CALL.__dict__.setdefault(name, {})
    key = id(estimator)
    had, previous = key in store, store.get(key)
    store[key] = value
    try:
        yield
    finally:
        if had:
            store[key] = previous
        else:
            del store[key]


def _held(name, estimator, default=None):
    """What `_in_call` holds under `name` for `estimator` on this thread (`default` outside any, or
    where None is held)."""
    value = _IN_CALL.__dict__.get(name, {}).get(id(estimator))
    return default if value is None else value


@contextlib.contextmanager
def _outside_the_call(estimator):
    """The block runs code outside the estimator (its final model) in the middle of a call: a call
    of the same estimator made from there starts afresh, seeing none of what the enclosing call
    holds on this thread, which holds it again after the block."""
    with contextlib.ExitStack() as stack:
        for name in ("placeholders", "means", "recursive_sliding", "recursive_count"):
            stack.enter_context(_in_call(name, estimator, None))
        yield


def _pickling_failure(estimator):
    """Which part of `estimator` (its final estimator, then its steps) cannot be pickled for a worker
    process, and why."""
    from joblib.externals.loky.backend.reduction import dumps

    parts = [("final estimator", getattr(estimator, "estimator", None))]
    parts += [("step {!r}".format(name), step) for name, step in getattr(estimator, "steps", [])]
    for role, part in parts:
        try:
            dumps(part)
        except Exception as error:  # noqa: BLE001 - any failure names the part that cannot travel
            return "its {} ({}) cannot be pickled: {}: {}".format(role, type(part).__name__, type(error).__name__,
                                                                 error)
    return "it cannot be pickled"


def _recursive_window_of_sliding_prediction(estimator, window):
    """`predit_recursive_multi_step` on one window of a recursive sliding-window prediction, in a
    worker: each of its forecasts is the one step that the recursion feeds back."""
    with _in_call("recursive_sliding", estimator, True):
        return estimator.predit_recursive_multi_step(window)


def _signed_log(v):
    """log(1 + v) for v >= 0, -log(1 - v) below 0."""
    return np.sign(v) * np.log1p(np.abs(v))


def _inverse_signed_log(w):
    """e^w - 1 for w >= 0, 1 - e^(-w) below 0."""
    return np.sign(w) * np.expm1(np.abs(w))


def _window_predictions(y, n, trained):
    """The final estimator's predictions of `n` windows as an array, refused unless it has one row per
    window holding as many values as the targets it was trained on (`trained`: their shape after the
    first axis; None when unknown). A scalar, a row short or extra, or another width would otherwise
    be reshaped into forecasts of other windows, steps or series, or padded away."""
    table = np.asarray(y)
    fits = table.ndim >= 1 and table.shape[0] == n
    if fits and trained is not None:
        fits = math.prod(table.shape[1:]) == math.prod(trained)
    if not fits:
        expected = "" if trained is None else ", of {} values each".format(math.prod(trained))
        raise ValueError("the final estimator predicted an array of shape {} for {} windows; expected {} rows, "
                         "one per window{}".format(table.shape, n, n, expected))
    return table


def _regroup_by_window(y, k):
    """Join each run of k per-target rows into one row per window.

    For a two-dimensional `y` of w columns, row c of the result holds y[c*k + t][s] at column
    s*k + t; a one-dimensional `y` gives rows of k values. Rows after the last full run are
    dropped.
    """
    y = np.asarray(y)
    n_groups = int(y.shape[0] / k)
    if y.ndim == 1:
        return y[:n_groups * k].reshape(n_groups, k)
    width = y.shape[1]
    block = y[:n_groups * k].reshape(n_groups, k, width)
    return np.ascontiguousarray(block.transpose(0, 2, 1)).reshape(n_groups, width * k)


def _feedback_values(forecast, n_targets):
    """The forecast read flat, cut or repeated in turn to one value per target column."""
    values = np.asarray(forecast, dtype=np.float64).ravel()
    return np.resize(values, n_targets)


def _keep_folds_apart(estimator, pred_win, rows_per_step):
    """Tells the automated search behind `estimator` (an `EnsembleRegressor` or the search
    itself) that the targets of windows fewer than `pred_win` time steps apart overlap, a time
    step being `rows_per_step` rows of the windowed table, so that no fold trains on the values
    of the time steps it is scored on."""
    search = getattr(estimator, "dampelor", estimator)
    if isinstance(search, VESKAutoPipeline) and isinstance(pred_win, numbers.Integral):
        search._target_overlap = max(0, int(pred_win) * rows_per_step - 1)


class VESKTimeSeriesEstimator(BaseEstimator):
    """Pipeline of window transformers that change inputs and targets, then a final estimator.

    All steps but the last are transformer steps, applied in order; the last step is the final
    estimator. The estimator keeps the caller's step objects and fits them in place.

    Parameters
    ----------
    steps : list of (str, object) pairs
        The transformer steps, then the final estimator.
    feature_columns : list of int
        Column positions of the input series.
    target_columns : list of int
        Column positions of the series to forecast.
    look_ahead_fcolumns : list of int or None, default=[]
        Column positions of series whose future values over the horizon are known.
    lookback_win : int or list, default=5
        Lookback window of the model: a row count, or one entry per feature column.
    pred_win : int, default=1
        Prediction horizon of the model.
    time_column : int, default=-1
        Position of the timestamp column, -1 for none.
    init_time_optimization : bool, default=False
        Keep the final estimator given by the keyword ``estimator`` instead of the last step.
    data_transformation_scheme : str or None, default=None
        Value transform of the feature and target columns: "log", "mean_division",
        "mean_substraction", "mean_division_log", "mean_substraction_log", "sqrt",
        "reciprocal", "anscombe", "fisher", or "auto" ("log" for positive data, else none).
    multistep_prediction_strategy : str or None, default=None
        "recursive" or "multioutput".
    multistep_prediction_win : int, default=1
        Number of steps forecast.
    multivariate_column_encoding : bool, default=False
        Append a one-hot mask of the target column to the per-column rows of the flattens.
    store_lookback_history : bool, default=False
        Keep the newest training rows and put them before prediction inputs.
    **kwarg
        ``estimator``: the final estimator object to start with; other keywords are ignored.

    Attributes
    ----------
    named_steps : dict
        Step objects by name.
    transformer_steps : list or None
        The transformer-step objects, set by ``fit``.
    estimator : object
        The final estimator, set by ``fit`` (or by the ``estimator`` keyword).
    scoring : callable
        The scorer of ``score`` (negative mean absolute error by default).
    cv : object or None
        Cross-validation splitter: the one set by ``set_cross_validation``, else a hold-out of
        30 % of the training windows made by the first ``fit``.
    lookback_data_X : ndarray or None
        The newest training rows (with ``store_lookback_history``).
    look_ahead_mean : ndarray
        Means of the look-ahead columns over the stored history, one row per horizon step.
    mean_clm, mean_clm_index : ndarray, list
        Column means of the most recent mean value transform and their columns.
    algorithm : str
        "_" followed by the value-transform scheme.

    Examples
    --------
    Flattened windows of 6 rows and a linear regression, forecasting the 2 steps at once:

    >>> import numpy as np
    >>> from sklearn.linear_model import LinearRegression
    >>> from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import VESKTimeSeriesEstimator
    >>> from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import Flatten
    >>> X = (10 + np.sin(np.arange(100.0) / 5)).reshape(-1, 1)
    >>> model = VESKTimeSeriesEstimator(
    ...     [("flatten", Flatten([0], [0], lookback_win=6, pred_win=2)), ("lr", LinearRegression())],
    ...     feature_columns=[0], target_columns=[0], lookback_win=6, pred_win=2,
    ...     multistep_prediction_strategy="multioutput", multistep_prediction_win=2).fit(X)
    >>> model.predict(X).shape
    (2, 1)
    """

    def __init__(self, steps, feature_columns, target_columns, look_ahead_fcolumns=[], lookback_win=5,
                 pred_win=1, time_column=-1, init_time_optimization=False, data_transformation_scheme=None,
                 multistep_prediction_strategy=None, multistep_prediction_win=1,
                 multivariate_column_encoding=False, store_lookback_history=False, **kwarg):
        super().__init__()
        self.steps = steps
        self.scoring = get_scorer("neg_mean_absolute_error")
        self.cv = None
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.time_column = time_column
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.init_time_optimization = init_time_optimization
        self.data_transformation_scheme = data_transformation_scheme
        self.algorithm = "_" + str(data_transformation_scheme)
        self.multistep_prediction_strategy = multistep_prediction_strategy
        self.multistep_prediction_win = multistep_prediction_win
        self.multivariate_column_encoding = multivariate_column_encoding
        self.store_lookback_history = store_lookback_history
        self.named_steps = self._get_named_steps(self.steps)
        self.transformer_steps = None
        self.is_automate_run = True
        self.look_ahead_fcolumns = look_ahead_fcolumns
        if len(kwarg) > 0 and "estimator" in kwarg:
            self.estimator = kwarg["estimator"]

    def _get_named_steps(self, steps):
        named = {}
        for step in steps:
            named[step[0]] = step[1]
        return named

    def set_scoring(self, scoring):
        """Set the scorer that `score` calls; returns the estimator."""
        self.scoring = scoring
        return self

    def _multi_variate_col_encoder(self, Xt):
        if len(self.target_columns) <= 1:
            return Xt
        if not isinstance(self.transformer_steps[0], _COLUMN_WISE_FLATTENS):
            return Xt
        n_targets = len(self.target_columns)
        n_rows = Xt.shape[0]
        n_groups = int(n_rows / n_targets)
        col_mask = np.zeros((n_rows, n_targets))
        col_mask[:n_groups * n_targets] = np.tile(np.eye(n_targets), (n_groups, 1))
        return np.concatenate((Xt, col_mask), axis=1)

    def _adjust_indices(self, target_columns: List[int] = [], feature_columns: List[int] = []):
        if self.is_exogenous_pipeline_:
            raise RuntimeError("Should not call adjust_indices on an exogenous pipeline")
        self.target_columns = target_columns
        self.feature_columns = feature_columns
        same_columns = isinstance(self, (DifferenceFlattenAutoEnsembler, LocalizedFlattenAutoEnsembler))
        for step in self.transformer_steps:
            adjust = getattr(step, "_adjust_indices", None)
            if adjust is None or not callable(adjust):
                continue
            if same_columns:
                adjust(target_columns=target_columns, feature_columns=target_columns)
            else:
                adjust(target_columns=target_columns, feature_columns=feature_columns)

    def set_cross_validation(self, cv):
        """Set the cross-validation splitter kept for callers; returns the estimator."""
        self.cv = cv
        return self

    # --- value transforms -----------------------------------------------------------------------

    def _input_data_transformation(self, X):
        scheme = self.data_transformation_scheme
        if isinstance(scheme, str) and scheme == "auto":
            with np.errstate(invalid="ignore"):
                non_positive = np.any(np.asarray(X) <= 0)
            scheme = None if non_positive else "log"
            self.data_transformation_scheme = scheme
        if scheme is None:
            return X
        if not isinstance(X, (np.ndarray, np.generic)):
            return X
        if not isinstance(scheme, str) or (scheme not in _MEAN_SCHEMES and scheme not in _ELEMENT_WISE_SCHEMES):
            raise _error("VARNEXTSLIBS0042E")
        x = np.array(X, dtype=np.float64)
        clm_index = list(dict.fromkeys(list(self.feature_columns) + list(self.target_columns)))

        def _mean_transform(clm_index, x, operation):
            # The rows of zeros that stand for the future rows of a forecast are no data: the
            # means are those of the rows before them.
            observed = x.shape[0] - _held("placeholders", self, 0)
            means = x[:observed if observed > 0 else x.shape[0], clm_index].mean(axis=0)
            if operation == "division":
                means[means == 0] = 1.0
                x[:, clm_index] = x[:, clm_index] / means
            else:
                x[:, clm_index] = x[:, clm_index] - means
            return x, means

        def _get_log_transform(x):
            return _signed_log(x)

        values = x[:, clm_index]
        with np.errstate(invalid="ignore", divide="ignore"):
            if scheme in _MEAN_SCHEMES:
                x, means = _mean_transform(clm_index, x, _MEAN_SCHEMES[scheme])
                self.mean_clm_index = clm_index
                self.mean_clm = means
                means_held = _IN_CALL.__dict__.get("means", {})
                if id(self) in means_held:
                    means_held[id(self)] = (means, clm_index)
                if scheme.endswith("_log"):
                    x[:, clm_index] = _get_log_transform(x[:, clm_index])
                return x
            if scheme == "log":
                values = _get_log_transform(values)
            elif scheme == "sqrt":
                values = np.sqrt(values)
            elif scheme == "reciprocal":
                values = 1.0 / (values + 1.0)
            elif scheme == "anscombe":
                values = 2.0 * np.sqrt(values + 0.375)
            else:
                values = np.arctanh(np.clip(values, -_FISHER_BOUND, _FISHER_BOUND))
        x[:, clm_index] = values
        return x

    def _output_data_transformation(self, y):
        scheme = self.data_transformation_scheme
        if scheme is None:
            return y
        if not isinstance(y, (np.ndarray, np.generic)):
            return y
        if not isinstance(scheme, str):
            return y

        def _get_inv_log_transform(x):
            return _inverse_signed_log(x)

        def inv_mean_transform(y, target_len, mean_clm, mean_clm_index, operation):
            index = list(mean_clm_index)
            try:
                # The first position of every column, found by hash: copying and scanning the
                # column list for every target cost targets x columns.
                first = {}
                for position, column in enumerate(index):
                    first.setdefault(column, position)
                positions = [first[column] for column in self.target_columns]
            except (TypeError, KeyError):
                positions = [index.index(column) for column in self.target_columns]
            means = np.asarray(mean_clm, dtype=np.float64)[positions]
            groups = np.asarray(y, dtype=np.float64).reshape(-1, target_len)
            if operation == "division":
                groups = groups * means
            else:
                groups = groups + means
            return groups.reshape(np.shape(y))

        w = np.asarray(y, dtype=np.float64)
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            if scheme in _MEAN_SCHEMES:
                if scheme.endswith("_log"):
                    w = _get_inv_log_transform(w)
                own = _held("means", self)
                mean_clm, mean_clm_index = own if own is not None else (self.mean_clm, self.mean_clm_index)
                return inv_mean_transform(w, len(self.target_columns), mean_clm, mean_clm_index,
                                          _MEAN_SCHEMES[scheme])
            if scheme == "log":
                return _get_inv_log_transform(w)
            if scheme == "sqrt":
                return w ** 2
            if scheme == "reciprocal":
                return 1.0 / w - 1.0
            if scheme == "anscombe":
                return w ** 2 / 4.0 - 0.375
            if scheme == "fisher":
                return np.tanh(w)
        return y

    # --- steps ------------------------------------------------------------------------------------

    def _validate_steps(self, steps):
        transformers = [step[1] for step in steps[:-1]]
        estimator = steps[-1][1]
        if len(transformers) == 0:
            raise _error("VARNEXTSLIBS0043E")
        if not check_object_is_estimator(estimator):
            raise _error("VARNEXTSLIBS0044E")

    def _data_fit_transform(self, X, y=None):
        Xt, yt = X, y
        for step in self.transformer_steps:
            if hasattr(step, "fit_transform"):
                res = step.fit_transform(Xt, yt)
            else:
                res = step.fit(Xt, yt).transform(Xt)
            if isinstance(res, tuple):
                Xt, yt = res[0], res[1]
            else:
                Xt = res
        return Xt, yt

    def _data_transform(self, X, y=None):
        Xt, yt = X, y
        for step in self.transformer_steps:
            res = step.transform(Xt)
            if isinstance(res, tuple):
                Xt, yt = res[0], res[1]
            else:
                Xt = res
        return Xt, yt

    def _init_transformer_and_estimator(self):
        self._validate_steps(self.steps)
        self.transformer_steps = [step[1] for step in self.steps[:-1]]
        if self.init_time_optimization and self.is_automate_run:
            return
        self.estimator = self.steps[-1][1]

    def _store_lookback_history_X(self, X):
        if not self.store_lookback_history:
            raise _error("VARNEXTSLIBS0045E")
        max_lookback = get_max_lookback(self.lookback_win)
        if max_lookback > 0:
            # A copy: a view of the caller's table would change with it after `fit`.
            self.lookback_data_X = np.array(X[max(X.shape[0] - max_lookback, 0):, :])
            if self.look_ahead_fcolumns is not None and len(self.look_ahead_fcolumns) > 0:
                means = np.nanmean(self.lookback_data_X[:, self.look_ahead_fcolumns], axis=0)
                self.look_ahead_mean = np.tile(means.reshape(1, -1), (self.pred_win, 1))
        else:
            self.lookback_data_X = None

    def _add_lookback_history_to_X(self, X):
        if not self.store_lookback_history:
            raise _error("VARNEXTSLIBS0045E")
        max_lookback = get_max_lookback(self.lookback_win)
        if X is None:
            if max_lookback > 0:
                return self.lookback_data_X.copy()
            return None
        if max_lookback > 0:
            try:
                return np.concatenate((self.lookback_data_X, X), axis=0)
            except Exception as failure:
                raise Exception(Messages.get_message(str(failure), message_id="VARNEXTSLIBS0055E"))
        return X

    def _display_transformations(self, X, y=None):
        X = self._input_data_transformation(_float_table(X))
        Xt, yt = self._data_fit_transform(X, y)
        return Xt, yt

    # --- fitting ------------------------------------------------------------------------------------

    def fit(self, X, y=None):
        """Fit the transformer steps and the final estimator on the series table `X`.

        Returns the estimator itself.
        """
        X = _float_table(X)
        self._check_lookback()
        if self.store_lookback_history:
            self._store_lookback_history_X(X)
        X = self._input_data_transformation(X)
        self._init_transformer_and_estimator()
        Xt, yt = self._data_fit_transform(X, y)
        if self.multivariate_column_encoding:
            Xt = self._multi_variate_col_encoder(Xt)
        if self.cv is None:
            from varnex_ts_libs.vesk.joint_optimizers.cv.fenwarly import TimeSeriesTrainTestSplit
            self.cv = TimeSeriesTrainTestSplit(n_test_size=int(0.3 * Xt.shape[0]))
        estimator = self.estimator
        if callable(getattr(estimator, "set_params", None)) and "input_dimension" in estimator.get_params() \
                and check_model_type_is_dl(estimator):
            in_dim = estimator.get_params()["input_dimension"]
            if len(in_dim) < 2:
                new_dim = (Xt.shape[1],)
            else:
                new_dim = (Xt.shape[1], in_dim[1])
            estimator.set_params(input_dimension=new_dim)
        column_wise = len(self.target_columns) > 1 and isinstance(self.transformer_steps[0], _ROW_PER_TARGET_FLATTENS)
        _keep_folds_apart(estimator, self.pred_win, len(self.target_columns) if column_wise else 1)
        estimator.fit(Xt, yt)
        # What the final estimator learnt to predict per window, which its predictions are held to.
        self._window_target_shape = tuple(np.shape(yt)[1:])
        self.is_automate_run = True
        self._steps_fitted = True
        return self

    def __sklearn_is_fitted__(self):
        """Whether `fit` has trained the steps (what scikit-learn's pipelines ask before they
        predict); an object stored before this flag existed counts as fitted once it holds its
        final estimator."""
        return bool(getattr(self, "_steps_fitted", getattr(self, "estimator", None) is not None))

    # --- shared checks -------------------------------------------------------------------------------

    def _check_fitted(self):
        """Refuse a prediction or a score before `fit` has built and trained the steps."""
        if getattr(self, "transformer_steps", None) is None or not self.__sklearn_is_fitted__():
            raise _NotFittedYet(f"this {type(self).__name__} is not fitted yet: call fit(X) with the "
                                 "training table before predicting")

    def _check_table(self, X, method="predict"):
        """Refuse rows that are not a two-dimensional table: the forecast appends whole future rows."""
        if X is not None and np.ndim(X) != 2:
            raise ValueError(f"{type(self).__name__}.{method}: X must be a two-dimensional table (rows are time "
                             f"points, columns are series), got an array of shape {np.shape(X)}; pass a single "
                             "series as X.reshape(-1, 1)")

    def _n_targets(self):
        n_targets = len(self.target_columns)
        if n_targets == 0:
            raise ValueError("target_columns must name at least one column")
        return n_targets

    def _check_lookback(self):
        """Refuse a negative whole-number lookback window (negative entries of a list mark the
        look-ahead columns and stay allowed)."""
        lookback = self.lookback_win
        if isinstance(lookback, numbers.Integral) and not isinstance(lookback, bool) and lookback < 0:
            raise ValueError("lookback_win must be a row count of 0 or more (or one entry per feature "
                             "column), got %s" % shown(lookback))

    def _max_lookback(self):
        """Rows of one window: from the lookback setting, or `lookback_win` itself when
        `look_ahead_fcolumns` is None."""
        self._check_lookback()
        if self.look_ahead_fcolumns is not None:
            return get_max_lookback(self.lookback_win)
        if isinstance(self.lookback_win, list):
            raise ValueError("lookback_win must be an integer row count when look_ahead_fcolumns is None")
        return self.lookback_win

    def _check_multistep_win(self):
        """Refuse, before any work, a step count that is no positive integer or whose forecast
        (and the rows it is computed from) cannot fit in memory."""
        steps = self.multistep_prediction_win
        if isinstance(steps, bool) or not isinstance(steps, numbers.Integral):
            raise TypeError("multistep_prediction_win must be an integer, got %s" % shown(steps))
        if steps < 1:
            raise ValueError("multistep_prediction_win must be at least 1, got %s" % shown(steps))
        self._check_steps_fit_in_memory()

    def _check_steps_fit_in_memory(self):
        steps = self.multistep_prediction_win
        if isinstance(steps, numbers.Integral) and steps > 0:
            columns = len(self.target_columns) + len(self.feature_columns) + len(self.look_ahead_fcolumns or [])
            check_fits_in_memory(int(steps) * max(columns, 1) * 8, "multistep_prediction_win=%d" % steps)

    def _feedback_row(self, forecast, width):
        row = np.zeros((1, width))
        values = _feedback_values(forecast, len(self.target_columns))
        for position, column in enumerate(self.target_columns):
            row[0, column] = values[position]
        return row

    def _first_step_is_column_wise(self):
        first = self.transformer_steps[0]
        if isinstance(first, _COLUMN_WISE_FLATTENS):
            return True
        return self.look_ahead_fcolumns is not None and isinstance(first, _FEATURE_AUGMENTED_FLATTENS)

    # --- prediction -----------------------------------------------------------------------------------

    def _check_row_width(self, X):
        """Refuse prediction rows without every feature, target and look-ahead column position."""
        needed = columns_needed(self.feature_columns, self.target_columns, self.look_ahead_fcolumns)
        return check_row_width(X, needed, type(self).__name__)

    def predict_sliding_window(self, X):
        """One-step forecasts from every window of `X`, one row per row of `X` (None where no
        window ends before the row)."""
        self._check_fitted()
        n_targets = self._n_targets()
        X = self._check_row_width(_float_table(X))
        y = self._predict(X)
        return y.reshape(-1, n_targets)

    def _add_exogenous_to_X(self, X, exogenous):
        exogenous = np.asarray(exogenous)
        if exogenous.ndim < 2:  # one column (a single value when one step of one column is known)
            exogenous = exogenous.reshape(-1, 1)
        if self.pred_win != exogenous.shape[0]:
            raise AssertionError("number of rows in exogenous cols should match with pred win.")
        if len(self.look_ahead_fcolumns) != exogenous.shape[1]:
            raise AssertionError("exogenous cols not in proper format.")
        newX = np.full((self.pred_win, X.shape[1]), np.nan)
        for idx, val in enumerate(self.look_ahead_fcolumns):
            newX[:, val] = exogenous[:, idx]
        return np.concatenate((X, newX), axis=0)

    def __str__(self):
        text = self.__class__.__name__ + "("
        for key, value in sorted(self.get_params(deep=True).items(), key=lambda pair: pair[0]):
            if key == "estimator":
                continue
            text += key + "=" + str(value) + ",\n\t\t\t\t"
        return text.rstrip(",\n\t") + ")"

    def _check_recursive_feedback(self):
        """The recursion feeds 0.0 into every column but the targets: refuse models that read
        other columns."""
        if self.look_ahead_fcolumns is not None and len(self.look_ahead_fcolumns) > 0:
            raise _error("VARNEXTSLIBS0050E")
        if not set(self.feature_columns) <= set(self.target_columns):
            raise _error("VARNEXTSLIBS0050E")

    def _recursive_predict_helper(self, X):
        max_lookback = get_max_lookback(self.lookback_win)
        if _held("recursive_sliding", self, False):
            return self.predict_sliding_window(X)[max_lookback:]
        n_targets = self._n_targets()
        self._check_multistep_win()
        if self.multistep_prediction_win > 1:
            self._check_recursive_feedback()
        collected = []
        for _ in range(self.multistep_prediction_win):
            preds = self.predict_sliding_window(X)[max_lookback:]
            X = X[1:max_lookback]
            new_row = self._feedback_row(preds, X.shape[1])
            X = np.concatenate((X, new_row, np.zeros((self.pred_win, X.shape[1]))), axis=0)
            collected.append(np.asarray(preds, dtype=np.float64))
        return np.concatenate(collected, axis=0).reshape(-1, n_targets)

    def predict(self, X=None, supporting_features=None, prediction_type=None):
        """Forecast the horizon after `X` (after the stored history when `X` is None), or, with
        `prediction_type` "sliding_window", forecast from every window of `X`.

        `supporting_features` holds the known future values of the look-ahead columns, one row
        per horizon step; without it the look-ahead means of the history are used. A forecast has
        one column per target column and its rows are the steps ahead, the first step first.
        """
        self._check_fitted()
        if isinstance(supporting_features, np.matrix):
            supporting_features = np.squeeze(np.asarray(supporting_features))
        max_lookback = self._max_lookback()
        if X is not None:
            X = check_array(plain_numbers(X), dtype=np.float64, ensure_all_finite=False, ensure_2d=False, ensure_min_samples=0)
            if np.isnan(X).any():
                raise _error("VARNEXTSLIBS0067E")
            self._check_row_width(X)
        if prediction_type is not None:
            if not isinstance(prediction_type, str):
                raise ValueError("prediction_type must be a text, got %s" % shown(prediction_type))
            kind = prediction_type.lower()
            if kind == Score.PREDICT_SLIDING_WINDOW:
                if X is None:
                    raise _error("VARNEXTSLIBS0047E", max_lookback, 0)
                if self.pred_win == 1:
                    return self.predict_sliding_window(X)
                if self.pred_win > 1:
                    return self.predict_multi_step_sliding_window(X)
                raise Exception(Messages.get_message(prediction_type, message_id="VARNEXTSLIBS0046E"))
            if kind != Score.PREDICT_FORECAST:
                raise Exception(Messages.get_message(prediction_type, message_id="VARNEXTSLIBS0046E"))
        self._check_table(X)
        if self.store_lookback_history:
            if X is None and getattr(self, "lookback_data_X", None) is None:
                raise _error("VARNEXTSLIBS0047E", max_lookback, 0)
            X = self._add_lookback_history_to_X(X)
        if X is None:
            raise _error("VARNEXTSLIBS0047E", max_lookback, 0)
        if X.shape[0] < max_lookback:
            raise _error("VARNEXTSLIBS0047E", max_lookback, X.shape[0])

        n_targets = self._n_targets()
        self._check_multistep_win()
        recursive = self.multistep_prediction_strategy == "recursive"
        # Rows of zeros stand for the future rows; a model of horizon pred_win needs pred_win of
        # them after the newest row before it cuts the window that ends there.
        n_dummy = self.pred_win if recursive else max(self.multistep_prediction_win, self.pred_win)
        look_ahead = self.look_ahead_fcolumns
        if look_ahead is not None and len(look_ahead) > 0:
            placeholders = self.pred_win
        else:
            placeholders = n_dummy if self.pred_win > 0 else 0
        with _in_call("placeholders", self, placeholders):
            return self._forecast(X, supporting_features, max_lookback, n_targets, recursive, n_dummy)

    def _forecast(self, X, supporting_features, max_lookback, n_targets, recursive, n_dummy):
        """The forecast of `predict` after the history rows `X`."""
        look_ahead = self.look_ahead_fcolumns
        if look_ahead is not None and len(look_ahead) > 0:
            exogenous = supporting_features
            if exogenous is None:
                if not hasattr(self, "look_ahead_mean"):
                    raise _error("VARNEXTSLIBS0045E")
                exogenous = self.look_ahead_mean
            X = self._add_exogenous_to_X(X, exogenous)
            keep = max_lookback + self.pred_win
            X = X[max(X.shape[0] - keep, 0):].copy()
            X[np.isnan(X)] = 0.0
        else:
            if max_lookback > 0:
                X = X[max(X.shape[0] - max_lookback, 0):]
            if self.pred_win > 0:
                X = np.concatenate((X, np.zeros((n_dummy, X.shape[1]))), axis=0)

        if self.multistep_prediction_win == 1:
            y = self.predict_sliding_window(X)
            if self.pred_win == 0:
                return y[max_lookback - 1:]
            if self.pred_win > 1:
                # No padding rows: the input holds the one window that ends with the newest row,
                # and its forecast is pred_win rows, the first step first.
                return y
            return y[max_lookback:]
        if self.pred_win == 1 and recursive:
            return self._recursive_predict_helper(X)
        return self.predict_multi_step_sliding_window(X).reshape(-1, n_targets)

    def _predict(self, X, num_predictions=-1):
        n_in = X.shape[0]
        self._n_targets()
        with _in_call("means", self, None), scaling_of_this_call():
            X = self._input_data_transformation(X)
            Xt = self._data_transform(X, y=None)[0]
            y = self._predict_windows(Xt)
        if self.pred_win != 1:
            return y
        if y.ndim == 1:
            padding = np.full(n_in, None, dtype=object)
        else:
            padding = np.full((n_in, y.shape[1]), None, dtype=object)
        if num_predictions > 0:
            head = padding[:max(n_in - num_predictions, 0)]
            tail = y[-num_predictions:]
        else:
            head = padding[:max(n_in - len(y), 0)]
            tail = y
        return np.concatenate((head, tail.astype(object)), axis=0)

    def _predict_windows(self, Xt):
        """Predictions of the windowed inputs `Xt`, one row per window, on the series' scale."""
        n_targets = self._n_targets()
        if self.multivariate_column_encoding:
            Xt = self._multi_variate_col_encoder(Xt)
        with _outside_the_call(self):
            y = self.estimator.predict(Xt)
        y = _window_predictions(y, np.shape(Xt)[0], getattr(self, "_window_target_shape", None))
        first = self.transformer_steps[0]
        if self.pred_win == 1:
            y = np.asarray(y).reshape(-1, n_targets)
            if isinstance(first, TargetTransformer):
                y = np.asarray(first.inverse_transform(y)).reshape(-1, n_targets)
        elif isinstance(first, TargetTransformer):
            y = first.inverse_transform(y)
            if self._first_step_is_column_wise():
                y = _regroup_by_window(y, n_targets)
        y = self._output_data_transformation(y)
        y = np.array(y, dtype=np.float64)
        y[np.isinf(y)] = np.nan
        return y

    def score(self, X, y=None, sample_weight=None):
        """Score the final estimator on the windows of `X` with `scoring` (greater is better)."""
        self._check_fitted()
        # The inverse reads the means of this call's own value transform (see `_in_call`).
        with _in_call("means", self, None), scaling_of_this_call():
            X = self._input_data_transformation(_float_table(X))
            Xt, yt = self._data_transform(X, y=y)
            yt = self._output_data_transformation(yt)
        # The final estimator was fitted on the windows with the target mask: so is it scored.
        if self.multivariate_column_encoding:
            Xt = self._multi_variate_col_encoder(Xt)
        if sample_weight is None:
            return self.scoring(self.estimator, Xt, yt)
        return self.scoring(self.estimator, Xt, yt, sample_weight=sample_weight)

    def set_params(self, attr="steps", **params):
        """Set parameters: "<step name>__<parameter>" keys go to that step, "lookback_win" also to
        the first step, and every other key becomes an attribute (values are deep copies)."""
        working = copy.deepcopy(params)
        for name, step in self.steps:
            prefix = name + "__"
            step_params = {}
            for key in params:
                if key.startswith(prefix):
                    value = working.pop(key) if key in working else copy.deepcopy(params[key])
                    step_params[key.split(prefix)[1]] = value
            step.set_params(**step_params)
        for key, value in params.items():
            if key.startswith("lookback_win"):
                self.steps[0][1].set_params(lookback_win=value)
        for key, value in working.items():
            setattr(self, key, value)
        return self

    def predit_recursive_multi_step(self, X):
        """Recursive forecast of `multistep_prediction_win` steps after one window of exactly
        `max_lookback` rows; each forecast is fed back as the newest row."""
        self._check_fitted()
        max_lookback = self._max_lookback()
        if X.shape[0] != max_lookback:
            raise _error("VARNEXTSLIBS0048E", max_lookback, X.shape[0])
        if self.pred_win != 1:
            raise _error("VARNEXTSLIBS0049E")
        self._check_multistep_win()
        return self._recursive_multi_step_from_one_window(X)

    def _recursive_multi_step_from_one_window(self, X):
        """The steps of `predit_recursive_multi_step`, each a one-step forecast fed back."""
        if self.multistep_prediction_win == 1:
            return self.predict(X)
        if list(self.feature_columns) != list(self.target_columns):
            raise _error("VARNEXTSLIBS0050E")
        tmp_X = np.array(X, copy=True)
        collected = []
        for _ in range(self.multistep_prediction_win):
            current_step_forcast = self.predict(tmp_X)
            new_row = self._feedback_row(current_step_forcast, tmp_X.shape[1])
            tmp_X = np.concatenate((tmp_X[1:], new_row), axis=0)
            collected.append(current_step_forcast)
        return np.concatenate(collected, axis=0)

    def _recursion_batches(self):
        """Whether the batched road gives the numbers of the per-window road."""
        if isinstance(self.data_transformation_scheme, str) and self.data_transformation_scheme in _MEAN_SCHEMES:
            return False
        if self.look_ahead_fcolumns is not None and len(self.look_ahead_fcolumns) > 0:
            return False
        first = self.transformer_steps[0]
        return isinstance(first, TimeTensorTransformer) and getattr(first, "skip_observation", 0) == 0

    def _recursive_windows_per_window(self, X, max_lookback, n_windows):
        """Reference road: `predit_recursive_multi_step` on every window, in joblib workers."""
        width = self.multistep_prediction_win * len(self.target_columns)
        windows = [X[i - max_lookback:i] for i in range(max_lookback, max_lookback + max(n_windows, 0))]
        n_jobs = max(min(cpu_count() - 1, len(windows)), 1)
        try:
            results = Parallel(n_jobs=n_jobs)(
                delayed(_recursive_window_of_sliding_prediction)(self, window) for window in windows)
        except pickle.PicklingError as error:
            raise pickle.PicklingError(
                "the recursive sliding-window forecast sends the estimator to {} worker processes, which needs it "
                "pickled: {}".format(n_jobs, _pickling_failure(self))) from error
        if len(results) == 0:
            return np.empty((0, width))
        return np.array([np.asarray(result, dtype=np.float64).ravel() for result in results])

    def _window_cell_map(self, max_lookback, width):
        """Where each windowed input comes from, when the only transformer step copies cells.

        The step transforms a block of `max_lookback` + 1 rows whose cells hold their own
        flat positions: its one window then holds, per entry, the position of the cell it
        copies. A second block of affinely changed positions confirms that every entry is a
        plain copy. None when the step is not a copying flatten or does not pass the check.
        """
        if len(self.transformer_steps) != 1:
            return None
        first = self.transformer_steps[0]
        if not isinstance(first, (Flatten, LocalizedFlatten, LocalizedFlattenX)):
            return None
        positions = np.arange((max_lookback + 1) * width, dtype=np.float64).reshape(max_lookback + 1, width)
        try:
            probes = []
            for cells in (positions, 2.0 * positions + 1.0):
                res = first.transform(cells)
                probes.append(np.asarray(res[0] if isinstance(res, tuple) else res, dtype=np.float64))
        except Exception:
            return None
        cell_map, shifted = probes
        if cell_map.ndim != 2 or not np.array_equal(shifted, 2.0 * cell_map + 1.0):
            return None
        return cell_map.astype(np.int64)

    def _recursive_windows_batched(self, X, max_lookback, n_windows):
        """Batched road: all windows advance one step per call of the final estimator.

        Each window followed by the row to forecast forms a block. When the only transformer
        step copies cells (`_window_cell_map`), the windowed inputs of all blocks are gathered
        from the blocks directly; otherwise the blocks are stacked into one table and
        predicted in one pass, keeping the forecast whose window ends with the block's last
        history row. The checks are those every window makes on the per-window road.
        """
        n_steps = self.multistep_prediction_win
        n_targets = self._n_targets()
        if n_windows < 1:
            return np.empty((0, n_steps * n_targets))
        if self.pred_win != 1:
            raise _error("VARNEXTSLIBS0049E")
        if n_steps != 1 and list(self.feature_columns) != list(self.target_columns):
            raise _error("VARNEXTSLIBS0050E")
        X = np.asarray(X, dtype=np.float64)
        width = X.shape[1]
        block = max_lookback + 1
        cell_map = self._window_cell_map(max_lookback, width)
        out = np.empty((n_windows, n_steps, n_targets))
        if cell_map is None:
            chunk = max(1, _BATCH_CELLS // (block * max(max_lookback, 1) * width))
        else:
            chunk = max(1, _BATCH_CELLS // (block * width + cell_map.size))
        targets = list(self.target_columns)
        for start in range(0, n_windows, chunk):
            stop = min(start + chunk, n_windows)
            count = stop - start
            rows = np.arange(start, stop)[:, None] + np.arange(max_lookback)[None, :]
            state = np.empty((count, block, width))
            state[:, :max_lookback] = X[rows]
            for step in range(n_steps):
                state[:, max_lookback] = 0.0
                if np.isnan(state).any():
                    raise _error("VARNEXTSLIBS0067E")
                table = state.reshape(count * block, width)
                if cell_map is None:
                    y = self._predict(table)[max_lookback::block]
                else:
                    cells = np.asarray(self._input_data_transformation(table)).reshape(count, block * width)
                    y = self._predict_windows(cells[:, cell_map].reshape(count * cell_map.shape[0], -1))
                forecast = np.asarray(y, dtype=np.float64).reshape(count, n_targets)
                out[start:stop, step] = forecast
                state[:, :max_lookback - 1] = state[:, 1:max_lookback]
                state[:, max_lookback - 1] = 0.0
                for position, column in enumerate(targets):
                    state[:, max_lookback - 1, column] = forecast[:, position]
        return out.reshape(n_windows, n_steps * n_targets)

    def _use_parallel_version_of_multi_step_sliding_window(self, X):
        max_lookback = self._max_lookback()
        self._check_multistep_win()
        n_windows = X.shape[0] - self.multistep_prediction_win - max_lookback + 1
        if self._recursion_batches():
            return self._recursive_windows_batched(X, max_lookback, n_windows)
        return self._recursive_windows_per_window(X, max_lookback, n_windows)

    def _use_multioutput_version_of_multi_step_sliding_window(self, X):
        n_targets = self._n_targets()
        y = self._predict(X)
        return y.reshape(-1, n_targets)

    def predict_multi_step_sliding_window(self, X):
        """Forecasts of `multistep_prediction_win` steps from every window of `X`: recursive or
        multi-output by `multistep_prediction_strategy`."""
        self._check_fitted()
        max_lookback = self._max_lookback()
        strategy = self.multistep_prediction_strategy
        # A strategy this method cannot run is refused whatever X holds.
        if max_lookback <= 0 or not isinstance(strategy, str) or strategy not in ("recursive", "multioutput"):
            raise _error("VARNEXTSLIBS0051E")
        X = self._check_row_width(_float_table(X))
        if strategy == "recursive":
            n_targets = self._n_targets()
            self.is_recursive_multi_step_sliding = True
            try:
                with _in_call("recursive_sliding", self, True):
                    result = self._use_parallel_version_of_multi_step_sliding_window(X)
                result = result.reshape(-1, n_targets)
            finally:
                self.is_recursive_multi_step_sliding = False
            return result
        return self._use_multioutput_version_of_multi_step_sliding_window(X)

    # --- prediction intervals -----------------------------------------------------------------------------

    def _transformer_helper(self, y_pred):
        return _regroup_by_window(y_pred, self._n_targets())

    def _recursive_predict_proba_helper(self, X):
        self._check_multistep_win()
        max_lookback = self._max_lookback()
        n_targets = len(self.target_columns)
        if self.multistep_prediction_win >= 2 and max_lookback > 0 and X.shape[0] > max_lookback:
            # Every step after the first has one window: so must the first.
            X = X[X.shape[0] - max_lookback:]
        predictions = np.asarray(self.predict(X), dtype=np.float64).reshape(-1, n_targets)
        pred_probs = None
        for step in range(self.multistep_prediction_win):
            if step == 0:
                pred_probs = self.predict_proba(X)
            elif _held("recursive_count", self)[0] > 0:
                pre_pred = predictions[step - 1]
                X = X[1:max_lookback]
                new_row = self._feedback_row(pre_pred, X.shape[1])
                X = np.concatenate((X, new_row), axis=0)
                pred_probs = np.concatenate((pred_probs, self.predict_proba(X)), axis=0)
        return pred_probs

    def _bound_to_rows(self, bound):
        first = self.transformer_steps[0]
        if self.pred_win > 1:
            if isinstance(first, TargetTransformer):
                bound = first.inverse_transform(bound)
                # Only the plain column-wise flattens are regrouped: the bounds of the ones with
                # extra features keep the layout of their inverse, one row per window and target.
                if isinstance(first, _COLUMN_WISE_FLATTENS):
                    bound = self._transformer_helper(bound)
            return bound
        n_targets = len(self.target_columns)
        if n_targets == 1 and bound.ndim == 1:
            bound = bound.reshape(-1, 1)
        if isinstance(first, TargetTransformer):
            bound = np.asarray(first.inverse_transform(bound)).reshape(-1, n_targets)
        return bound

    def predict_proba(self, X):
        """Lower and upper prediction bounds of every window of `X`, from the ensemble final
        estimator; the bound is the last axis."""
        # A final estimator of another class is refused before anything else, fitted or not; one
        # that fit has not set yet (no `estimator` keyword given) is not fitted.
        if hasattr(self, "estimator") and not isinstance(self.estimator, EnsembleRegressor):
            raise _error("VARNEXTSLIBS0053E")
        self._check_fitted()
        X = _float_table(X)
        self._check_table(X, "predict_proba")
        self._check_steps_fit_in_memory()
        if self.pred_win > 0:
            if self.multistep_prediction_strategy == "recursive":
                count = _held("recursive_count", self)
                if count is not None:
                    count[0] -= 1
                    dummy = np.zeros((self.pred_win, X.shape[1]))
                else:
                    with _in_call("recursive_count", self, [self.multistep_prediction_win]):
                        return self._recursive_predict_proba_helper(X)
            else:
                dummy = np.zeros((self.multistep_prediction_win, X.shape[1]))
            X = np.concatenate((X, dummy), axis=0)
        with _in_call("means", self, None), scaling_of_this_call():
            with _in_call("placeholders", self, dummy.shape[0] if self.pred_win > 0 else 0):
                Xt = self._input_data_transformation(X)
            Xt = self._data_transform(Xt, y=None)[0]
            # The final estimator was fitted on the windows with the target mask: so are its bounds.
            if self.multivariate_column_encoding:
                Xt = self._multi_variate_col_encoder(Xt)
            try:
                with _outside_the_call(self):
                    bounds = np.asarray(self.estimator.predict_proba(Xt)).T
                lower = self._bound_to_rows(bounds[0])
                upper = self._bound_to_rows(bounds[1])
                low_pred_yt = np.asarray(self._output_data_transformation(lower), dtype=np.float64)
                upper_pred_yt = np.asarray(self._output_data_transformation(upper), dtype=np.float64)
                # Each bound is the inverse of the ensemble's bound of that side: under a decreasing
                # inverse ("reciprocal", or a mean division by a negative mean) the first exceeds the second.
                return np.array([low_pred_yt, upper_pred_yt]).T
            except Exception as failure:
                raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0052E")) from failure

    # --- exogenous-pipeline protocol -------------------------------------------------------------------------

    def _reset_fc_cols_and_lookback(self, feature_columns, target_columns, lookback_win, pred_win):
        look_ahead_columns = []
        kept_columns = []
        new_lookback = []
        if isinstance(lookback_win, list):
            for position, entry in enumerate(lookback_win):
                column = feature_columns[position]
                if entry < 0:
                    if column in target_columns:
                        raise AssertionError("feature col should not be part of target col.")
                    look_ahead_columns.append(column)
                else:
                    kept_columns.append(column)
                    new_lookback.append(entry)
            feature_columns = kept_columns
            lookback_win = new_lookback
        return feature_columns, lookback_win, look_ahead_columns

    def get_params(self, deep=True):
        """The constructor parameters, and the final estimator under "estimator" once it is set."""
        params = super().get_params(deep=deep)
        if hasattr(self, "estimator"):
            params["estimator"] = self.estimator
        return params

    @property
    def is_exogenous_pipeline_(self):
        """Whether the estimator reads columns beyond its targets."""
        if self.look_ahead_fcolumns is None:
            return False
        if len(self.look_ahead_fcolumns) > 0:
            return True
        if set(self.feature_columns) != set(self.target_columns):
            return True
        return len(self.feature_columns) == 0

    @property
    def is_future_exogenous_pipeline_(self):
        """Whether prediction needs future values of look-ahead columns."""
        return bool(self.is_exogenous_pipeline_ and len(self.look_ahead_fcolumns) > 0)

    def __setstate__(self, state):
        super().__setstate__(state)
        fill_missing_attributes(self, look_ahead_fcolumns=None)


_SEARCH_OPTIONS = ("dag_granularity", "execution_platform", "execution_time_per_pipeline", "total_execution_time",
                   "n_leaders_for_ensemble", "n_estimators_for_pred_interval", "max_samples_for_pred_interval",
                   "ensemble_type", "store_lookback_history")
_BASE_KEYWORDS = ("feature_columns", "target_columns", "look_ahead_fcolumns", "lookback_win", "pred_win",
                  "time_column", "init_time_optimization", "data_transformation_scheme",
                  "multistep_prediction_strategy", "multistep_prediction_win", "multivariate_column_encoding",
                  "store_lookback_history")


def _needs_feature_variant(feature_columns, target_columns, look_ahead_fcolumns):
    """Whether the difference and localised ensemblers need the flatten with extra features."""
    if look_ahead_fcolumns is not None and len(look_ahead_fcolumns) > 0:
        return True
    if len(feature_columns) != len(target_columns):
        return True
    return set(feature_columns) != set(target_columns)


def _init_auto_ensembler(self, arguments):
    """Shared constructor of the auto-ensemblers; `arguments` are the constructor's own.

    Stores the search options, resolves the job count, builds the windowing transformer and
    the ensemble regressor, and hands both steps to the base constructor.
    """
    arguments = dict(arguments)
    kwarg = arguments.pop("kwarg")
    check_leader_count(arguments["n_leaders_for_ensemble"])
    for name in _SEARCH_OPTIONS:
        setattr(self, name, arguments[name])
    feature_columns = arguments["feature_columns"]
    target_columns = arguments["target_columns"]
    lookback_win = arguments["lookback_win"]
    pred_win = arguments["pred_win"]
    look_ahead_fcolumns = arguments["look_ahead_fcolumns"]
    budgets = (self.total_execution_time, self.execution_time_per_pipeline)
    if isinstance(self, FlattenAutoEnsembler):
        step_name = "Flatten"
        n_outputs = len(target_columns) * pred_win
        if len(target_columns) > 19 and pred_win >= 100:
            # Many outputs: the search gets twice the time; the stored budgets stay as given.
            budgets = (self.total_execution_time * 2, self.execution_time_per_pipeline * 2)
        transformer = Flatten(feature_col_index=feature_columns, target_col_index=target_columns,
                              lookback_win=lookback_win, pred_win=pred_win,
                              look_ahead_fcol_index=look_ahead_fcolumns)
    else:
        if isinstance(self, DifferenceFlattenAutoEnsembler):
            step_name, plain_class, augmented_class = "DifferenceFlatten", DifferenceFlatten, DifferenceFlattenX
        else:
            step_name, plain_class, augmented_class = "LocalizedFlatten", LocalizedFlatten, LocalizedFlattenX
        n_outputs = pred_win
        if _needs_feature_variant(feature_columns, target_columns, look_ahead_fcolumns):
            transformer = augmented_class(feature_col_index=feature_columns, target_col_index=target_columns,
                                          lookback_win=lookback_win, pred_win=pred_win,
                                          look_ahead_fcol_index=look_ahead_fcolumns)
        else:
            transformer = plain_class(feature_col_index=feature_columns, target_col_index=target_columns,
                                      lookback_win=lookback_win, pred_win=pred_win)
    self.n_jobs = get_optimized_n_jobs(n_jobs=arguments["n_jobs"], no_outputs=n_outputs)
    final_step = prepare_regressor(
        dag_granularity=self.dag_granularity, total_execution_time=budgets[0],
        execution_time_per_pipeline=budgets[1], r_type="AutoEnsemble",
        execution_platform=self.execution_platform, n_leaders_for_ensemble=self.n_leaders_for_ensemble,
        n_estimators_for_pred_interval=self.n_estimators_for_pred_interval,
        max_samples_for_pred_interval=self.max_samples_for_pred_interval,
        ensemble_type=self.ensemble_type, n_jobs=self.n_jobs)
    base_keywords = {name: arguments[name] for name in _BASE_KEYWORDS if name in arguments}
    VESKTimeSeriesEstimator.__init__(self, steps=[(step_name, transformer), final_step], **base_keywords, **kwarg)


_AUTO_ENSEMBLER_PARAMETERS = """

    Parameters
    ----------
    feature_columns : list of int
        Column positions of the input series.
    target_columns : list of int
        Column positions of the series to forecast.
    lookback_win : int or list
        Lookback window of the model.
    pred_win : int
        Prediction horizon of the model.
    time_column : int, default=-1
        Position of the timestamp column, -1 for none.
    init_time_optimization : bool, default=False
        Take the final estimator from the keyword ``estimator`` instead of the built regressor.
    data_transformation_scheme : str or None, default=None
        Value transform of inputs and outputs (see `VESKTimeSeriesEstimator`).
    total_execution_time : float, default=2
        Time budget of the automated search, in seconds.
    execution_time_per_pipeline : float, default=1
        Time budget of one candidate pipeline, in seconds.
    dag_granularity : str, default="default"
        Stage graph of the search, as `prepare_regressor` names it.
    execution_platform : str, default="spark_node_random_search"
        Platform of the search.
    n_leaders_for_ensemble : int, default=5
        Leading pipelines combined into the ensemble.
    n_estimators_for_pred_interval : int, default=30
        Bagged members behind the prediction intervals.
    max_samples_for_pred_interval : float, default=1.0
        Share of the samples drawn for each member.
    multistep_prediction_strategy : str or None, default=None
        "recursive" or "multioutput".
    multistep_prediction_win : int, default=1
        Number of steps forecast.
    ensemble_type : str, default="voting"
        "voting" or "stacked".
{encoding}    store_lookback_history : bool, default=False
        Keep the newest training rows and put them before prediction inputs.
    n_jobs : int, default=-1
        Parallel jobs of the ensemble regressor (-1: the CPU count minus one), at least 1 and
        at most {outputs}.
    look_ahead_fcolumns : list of int, default=[]
        Column positions of series whose future values over the horizon are known.
    **kwarg
        Passed to `VESKTimeSeriesEstimator` (for example ``estimator``).

    Attributes
    ----------
    steps : list
        The built transformer step and ("AutoEnsemble", the ensemble regressor).
    n_jobs : int
        The resolved job count.
    estimator : EnsembleRegressor
        The final estimator, once fitted.
"""
_ENCODING_PARAMETER = """    multivariate_column_encoding : bool, default=False
        Append a one-hot mask of the target column to the per-column rows.
"""


class FlattenAutoEnsembler(VESKTimeSeriesEstimator):
    """`Flatten` windows and an automated ensemble regressor."""

    def __init__(self, feature_columns, target_columns, lookback_win, pred_win, time_column=-1,
                 init_time_optimization=False, data_transformation_scheme=None, total_execution_time=2,
                 execution_time_per_pipeline=1, dag_granularity="default",
                 execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                 n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                 multistep_prediction_strategy=None, multistep_prediction_win=1, ensemble_type="voting",
                 store_lookback_history=False, n_jobs=-1,
                 look_ahead_fcolumns=[], **kwarg):
        arguments = dict(locals())
        del arguments["self"]
        _init_auto_ensembler(self, arguments)

    def set_params(self, attr="steps", **params):
        """Set parameters as `VESKTimeSeriesEstimator.set_params`; the steps are not rebuilt."""
        super().set_params(**params)
        return self

    def name(self):
        """The class name."""
        return "FlattenAutoEnsembler"


class DifferenceFlattenAutoEnsembler(VESKTimeSeriesEstimator):
    """`DifferenceFlatten` (or `DifferenceFlattenX`) windows and an automated ensemble regressor."""

    def __init__(self, feature_columns, target_columns, lookback_win, pred_win, time_column=-1,
                 init_time_optimization=False, data_transformation_scheme=None, total_execution_time=2,
                 execution_time_per_pipeline=1, dag_granularity="default",
                 execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                 n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                 multistep_prediction_strategy=None, multistep_prediction_win=1, ensemble_type="voting",
                 multivariate_column_encoding=False, store_lookback_history=False, n_jobs=-1,
                 look_ahead_fcolumns=[], **kwarg):
        arguments = dict(locals())
        del arguments["self"]
        _init_auto_ensembler(self, arguments)

    def set_params(self, attr="steps", **params):
        """Set parameters as `VESKTimeSeriesEstimator.set_params`; the steps are not rebuilt."""
        super().set_params(**params)
        return self

    def name(self):
        """The class name."""
        return "DifferenceFlattenAutoEnsembler"


class LocalizedFlattenAutoEnsembler(VESKTimeSeriesEstimator):
    """`LocalizedFlatten` (or `LocalizedFlattenX`) windows and an automated ensemble regressor."""

    def __init__(self, feature_columns, target_columns, lookback_win, pred_win, time_column=-1,
                 init_time_optimization=False, data_transformation_scheme=None, total_execution_time=2,
                 execution_time_per_pipeline=1, dag_granularity="default",
                 execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                 n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                 multistep_prediction_strategy=None, multistep_prediction_win=1, ensemble_type="voting",
                 multivariate_column_encoding=False, store_lookback_history=False, n_jobs=-1,
                 look_ahead_fcolumns=[], **kwarg):
        arguments = dict(locals())
        del arguments["self"]
        _init_auto_ensembler(self, arguments)

    def set_params(self, attr="steps", **params):
        """Set parameters as `VESKTimeSeriesEstimator.set_params`; the steps are not rebuilt."""
        super().set_params(**params)
        return self

    def name(self):
        """The class name."""
        return "LocalizedFlattenAutoEnsembler"

_AUTO_ENSEMBLER_EXAMPLE = """
    Examples
    --------
    A 3-step forecast of one series, the search given one second:

    >>> import numpy as np
    >>> from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import {name}
    >>> X = (10 + np.sin(np.arange(120.0) / 6)).reshape(-1, 1)
    >>> model = {name}([0], [0], lookback_win=8, pred_win=3, total_execution_time=1,
    ...     execution_time_per_pipeline=1, multistep_prediction_strategy="multioutput",
    ...     multistep_prediction_win=3, n_jobs=1).fit(X)
    >>> model.predict(X).shape          # the 3 steps after the last row
    (3, 1)
"""

FlattenAutoEnsembler.__doc__ += _AUTO_ENSEMBLER_PARAMETERS.format(
    encoding="", outputs="the number of target columns times pred_win")
DifferenceFlattenAutoEnsembler.__doc__ += _AUTO_ENSEMBLER_PARAMETERS.format(
    encoding=_ENCODING_PARAMETER, outputs="pred_win")
LocalizedFlattenAutoEnsembler.__doc__ += _AUTO_ENSEMBLER_PARAMETERS.format(
    encoding=_ENCODING_PARAMETER, outputs="pred_win")
for _ensembler in (FlattenAutoEnsembler, DifferenceFlattenAutoEnsembler, LocalizedFlattenAutoEnsembler):
    _ensembler.__doc__ += _AUTO_ENSEMBLER_EXAMPLE.format(name=_ensembler.__name__)
