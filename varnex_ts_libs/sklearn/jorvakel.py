"""Windowed target-transformed regressor: a multi-step forecaster that rolls a
one-step regressor pipeline over lag windows."""

import logging
import numbers

import numpy as np
import pandas as pd
import scipy.sparse
from sklearn import config_context, get_config
from sklearn.compose import TransformedTargetRegressor
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.linear_model import (BayesianRidge, ElasticNet, ElasticNetCV, HuberRegressor, Lars, Lasso,
                                  LassoCV, LassoLars, LinearRegression, Ridge, RidgeCV)
from sklearn.multioutput import MultiOutputRegressor
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import MaxAbsScaler, MinMaxScaler, RobustScaler, StandardScaler
from sklearn.utils import check_array

from varnex_ts_libs import _kernels
from varnex_ts_libs.sklearn._shift_windows import lag_shifts
from varnex_ts_libs.sklearn.jurmexa import StandardRowMeanCenterMTS, WindowTransformerMTS
from varnex_ts_libs.sklearn.kestrune import (
    SmallDataWindowExogenousTransformer,
    SmallDataWindowTargetTransformer,
    SmallDataWindowTransformer,
)
from varnex_ts_libs.utils.capacity import check_fits_in_memory
from varnex_ts_libs.utils._dense_only import refuse_sparse
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils._pickled_state import fill_missing_attributes
from varnex_ts_libs.utils._plain_numbers import column_positions, plain_numbers, positions_from_start, python_int
from varnex_ts_libs.utils._row_width import check_row_width, columns_needed
from varnex_ts_libs.vesk.joint_optimizers.utils.durnix import NoOp
from varnex_ts_libs.utils._shown import shown
from varnex_ts_libs.utils._real_predictions import real_predictions

LOGGER = logging.getLogger(__name__)

_LOOKAHEAD_TEXT = "Features based on lookahead greater than one is not supported for one step ahead models."
_SUPPORTING_SHAPE_TEXT = "supporting_features provided, but supporting_features.shape[1] is incorrect"
_LAYOUT_TEXT = ("regressor must be a Pipeline whose steps are the window transformer, the imputer, optional "
                "transformers and the estimator")
_NO_STEPS_TEXT = "{layout}, not {kind}: the forecasts read its steps"
_CENTRED_LAYOUT_TEXT = "regressor must be a Pipeline of the estimator alone when row_mean_center is true"
_SHORT_PIPELINE_TEXT = (_LAYOUT_TEXT + ": the forecasts read the first two steps and the last by position, but its "
                        "steps are {steps}")
_FRAME_TEXT = ("fit takes X as a numpy array (rows are time points, columns are series, picked by position), "
               "not a pandas {kind}: pass df.to_numpy(). y is not read (the targets are the target_columns of X); "
               "predict accepts a data frame as X.")
_NOT_ARRAY_TEXT = ("fit takes X as a numpy array (rows are time points, columns are series, picked by position), "
                   "not a {kind}: pass {conversion}.")


def get_future_exogenous_input(imputer, supporting_features, X, exogenous_indices, prediction_horizon):
    """Future values of the exogenous columns for the `prediction_horizon` steps after X.

    Row r holds the step r + 1 after the last row of X, one column per entry of
    `exogenous_indices`; every value not given becomes what `imputer` fills in. The block is a
    numpy array also when scikit-learn's configuration has transformers return data frames.
    """
    n_exog = len(exogenous_indices)
    if supporting_features is None:
        fut_exog = np.full((prediction_horizon, n_exog), np.nan)
    else:
        if supporting_features.shape[1] != n_exog:
            raise AssertionError(_SUPPORTING_SHAPE_TEXT)
        pad_len = prediction_horizon - supporting_features.shape[0]
        if pad_len > 0:
            fut_exog = np.vstack((supporting_features, np.full((pad_len, n_exog), np.nan)))
        else:
            fut_exog = supporting_features[:prediction_horizon]
    stacked = np.vstack((X[:, exogenous_indices], fut_exog))
    filled = np.asarray(imputer.transform(_as_fitted(imputer, stacked)))
    return filled[filled.shape[0] - prediction_horizon:]


def _first_positions(labels):
    """The position of the first of equal labels in `labels`, by label, for look-ups by hash
    (compared with every label, n columns cost n² comparisons); None when a label cannot be
    hashed, whose callers then compare labels one by one."""
    first = {}
    try:
        for position, c in enumerate(labels):
            first.setdefault(c, position)
    except TypeError:
        return None
    return first


def _role_columns(estimator):
    """(`feature_columns`, `target_columns`) of the windowed regressor `estimator` with their negative
    positions as the positions 0 to m - 1 they name in its training table of m columns, for working
    out the target and exogenous roles by comparing positions: a target at -1 is then the feature at
    m - 1, not a second, exogenous column fed its own values. The parameters themselves are left as
    given (a later fit of a wider table counts from its own end); before `fit` they come back as
    they are."""
    features, targets = estimator.feature_columns, estimator.target_columns
    kept = getattr(estimator, "cached_last_window_train_set_", None)
    if np.ndim(kept) != 2:
        return features, targets
    n_cols = np.shape(kept)[1]
    return positions_from_start(features, n_cols), positions_from_start(targets, n_cols)


def _column_roles(feature_columns, target_columns):
    """Positions in `feature_columns` of target and of exogenous columns, and, for every
    target position, the output column of the regressor that predicts its series."""
    targets = list(target_columns)
    first = _first_positions(targets)
    if first is not None:
        try:
            target_indices = [i for i, c in enumerate(feature_columns) if c in first]
            exogenous_indices = [i for i, c in enumerate(feature_columns) if c not in first]
            return target_indices, exogenous_indices, [first[feature_columns[i]] for i in target_indices]
        except TypeError:
            pass  # a feature label that cannot be hashed is compared as before
    exog_columns = [c for c in feature_columns if c not in targets]
    target_indices = [i for i, c in enumerate(feature_columns) if c in targets]
    exogenous_indices = [i for i, c in enumerate(feature_columns) if c in exog_columns]
    feedback = [targets.index(feature_columns[i]) for i in target_indices]
    return target_indices, exogenous_indices, feedback


# Linear models whose prediction is X @ coef_.T + intercept_, and nothing else.
_LINEAR_MODELS = (LinearRegression, Ridge, RidgeCV, Lasso, LassoCV, ElasticNet, ElasticNetCV, Lars, LassoLars,
                  HuberRegressor, BayesianRidge)


def _between_steps(pipeline):
    """The steps of a windowed pipeline between its imputer (second step) and its estimator
    (last step), such as a scaler; the rolled windows pass through them before every prediction."""
    return [step for _, step in pipeline.steps[2:-1] if step is not None and not isinstance(step, str)]


def _as_fitted(step, X):
    """`X` as a frame with the column names that `step` was fitted with, when it was fitted on a
    frame (scikit-learn's configuration had the earlier steps return frames) and `X` is an array
    of as many columns; else `X`. Given the array, the step warned at every rolled step that it
    was fitted with feature names."""
    names = getattr(step, "feature_names_in_", None)
    if names is not None and isinstance(X, np.ndarray) and X.ndim == 2 and X.shape[1] == len(names):
        return pd.DataFrame(X, columns=names, copy=False)
    return X


def _through(steps, Xt):
    for step in steps:
        Xt = step.transform(_as_fitted(step, Xt))
    return Xt


def _affine(step):
    """(scale, offset) with which `step.transform(X)` is X * scale + offset, column by column,
    or None when the step is not a known affine scaler."""
    kind = type(step)
    if kind is NoOp:
        return 1.0, 0.0
    if kind is StandardScaler:
        scale = 1.0 / step.scale_ if step.with_std and step.scale_ is not None else 1.0
        mean = step.mean_ if step.with_mean and step.mean_ is not None else 0.0
        return scale, -mean * scale
    if kind is MinMaxScaler:
        return (None if step.clip else (step.scale_, step.min_))
    if kind is MaxAbsScaler:
        return 1.0 / step.scale_, 0.0
    if kind is RobustScaler:
        scale = 1.0 / step.scale_ if step.with_scaling else 1.0
        center = step.center_ if step.with_centering else 0.0
        return scale, -center * scale
    return None


def _linear_coefficients(estimator):
    """(coef, intercept) of a linear estimator as an outputs x features table and a vector,
    or None when its prediction is not such a linear map."""
    kind = type(estimator)
    if kind is MultiOutputRegressor:
        parts = [_linear_coefficients(e) for e in getattr(estimator, "estimators_", [])]
        if not parts or any(p is None or p[0].shape[0] != 1 for p in parts):
            return None
        return np.vstack([p[0] for p in parts]), np.concatenate([p[1] for p in parts])
    if kind not in _LINEAR_MODELS:
        return None
    coef = getattr(estimator, "coef_", None)
    if coef is None:
        return None
    coef = np.asarray(coef, dtype=np.float64)
    if coef.ndim == 1:
        coef = coef.reshape(1, -1)
    intercept = np.asarray(estimator.intercept_, dtype=np.float64).reshape(-1)
    if intercept.shape[0] != coef.shape[0]:
        intercept = np.full(coef.shape[0], intercept[0])
    return coef, intercept


def _linear_map(steps, estimator, width):
    """The whole map from an imputed window to the prediction as (coef, intercept), folding
    affine scalers into the estimator's coefficients; None when some step is not affine or the
    estimator not linear."""
    linear = _linear_coefficients(estimator)
    if linear is None or linear[0].shape[1] != width:
        return None
    coef, intercept = linear
    if not steps:
        return coef, intercept
    scale = offset = None
    for step in steps:
        affine = _affine(step)
        if affine is None:
            return None
        a, c = affine
        if scale is None:
            scale, offset = a, c
        else:
            scale, offset = scale * a, offset * a + c
    shift = coef.sum(axis=1) * offset if np.ndim(offset) == 0 else coef @ offset
    return coef * scale, intercept + shift


def _impute(imputer, windows):
    """`imputer.transform(windows)`; a plain mean/median/constant imputer of NaN that keeps every
    column is applied directly (NaN replaced by its column's statistic), without re-validating the
    windows at every call."""
    if (type(imputer) is SimpleImputer and not imputer.add_indicator and isinstance(windows, np.ndarray)
            and windows.dtype == np.float64 and windows.ndim == 2):
        missing = imputer.missing_values
        stats = getattr(imputer, "statistics_", None)
        if (isinstance(missing, float) and np.isnan(missing) and isinstance(stats, np.ndarray)
                and stats.dtype.kind == "f" and stats.shape == (windows.shape[1],) and np.isfinite(stats).all()):
            gaps = np.isnan(windows)
            return np.where(gaps, stats, windows) if gaps.any() else windows
    return imputer.transform(_as_fitted(imputer, windows))


def _plain_nan_mean_imputer(step):
    """Whether `step` is a `SimpleImputer` that replaces NaN by column means and nothing more."""
    missing = getattr(step, "missing_values", None)
    return (type(step) is SimpleImputer and step.strategy == "mean" and not step.add_indicator
            and isinstance(missing, float) and np.isnan(missing) and not getattr(step, "_skl_callbacks", None))


def _imputes_windows_in_place(pipeline):
    """Whether `pipeline` is a plain `Pipeline` that cuts lag windows (a `SmallDataWindowTransformer`) and
    imputes them with a plain NaN-mean `SimpleImputer`: those two steps can then run as one native pass
    that imputes the window matrix where it is cut."""
    if type(pipeline) is not Pipeline or len(pipeline.steps) < 3:
        return False
    if pipeline.memory is not None or pipeline.verbose or getattr(pipeline, "transform_input", None) is not None:
        return False
    window, imputer = pipeline.steps[0][1], pipeline.steps[1][1]
    return (type(window) is SmallDataWindowTransformer and not getattr(window, "_skl_callbacks", None)
            and _plain_nan_mean_imputer(imputer))


class _OwnMatrix:
    """Lets a linear estimator fit on a matrix that nobody reads afterwards without copying it (its
    ``copy_X`` off during the fit, restored after; the fitted model is the same)."""

    def __init__(self, estimator):
        self.estimator = estimator if type(estimator) in _LINEAR_MODELS and hasattr(estimator, "copy_X") else None

    def __enter__(self):
        if self.estimator is not None:
            self.copy_X, self.estimator.copy_X = self.estimator.copy_X, False
        return self

    def __exit__(self, *exc):
        if self.estimator is not None:
            self.estimator.copy_X = self.copy_X
        return False


def _prediction_table(yt, n, columns):
    """The estimator's predictions of `n` windows as a float table of `n` rows and `columns` columns,
    one per predicted series (a one-dimensional result is one column). Any other shape is refused:
    numpy would spread a single row over every window, and the forecasts of the other windows would
    be that row's; a column more would shift every later step's values into the wrong series, and one
    less leaves a series without its prediction. Values that are not real numbers (text, complex,
    objects that are no numbers) are refused too: they are no forecast."""
    table = np.asarray(yt)
    if table.ndim == 1 and table.shape[0] == n and columns == 1:
        table = table.reshape(n, 1)
    if table.ndim != 2 or table.shape[0] != n or table.shape[1] != columns:
        raise ValueError(f"the estimator predicted an array of shape {table.shape} for {n} windows; "
                         f"expected {n} rows, one per window, of {columns} columns, one per predicted series")
    return real_predictions(table, "the estimator")


def _positive_int(value, message_id):
    """`value` as an int of at least 1; the catalogue's text `message_id` (with 0) otherwise."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(Messages.get_message(0, message_id=message_id))
    if value < 1:
        raise ValueError(Messages.get_message(0, message_id=message_id))
    return int(value)


class VarnexWindowTransformedTargetRegressor(TransformedTargetRegressor):
    """Multi-step forecaster that rolls a one-step regressor pipeline over lag windows.

    The pipeline's first step turns a series table (rows are time points, oldest first) into
    lag windows, its second step imputes them, any steps after it (a scaler, ...) transform
    the windows, and its last step predicts the next value of every target from a window.
    ``fit`` trains the pipeline on one-step targets and keeps the forecast from the end of the
    training data; the ``prediction_horizon`` steps of a forecast are predicted one after the
    other, each step's predictions taking the place of the targets in the next window. A
    linear last step (after affine scalers or none) is rolled natively from its coefficients.
    With columns that are features but not targets (exogenous columns) the future values of
    those columns come from ``supporting_features`` or, where not given, the training means.

    Parameters
    ----------
    feature_columns : list of int, optional
        Columns of X that the windows hold; all columns when neither list is given.
    target_columns : list of int, optional
        Columns of X that are forecast; all columns when neither list is given.
    regressor : Pipeline
        The one-step pipeline: window transformer, imputer, optional transformers, estimator.
    lookback_window : int, default=10
        Rows kept from the end of the training data as the history of later forecasts.
    prediction_horizon : int, default=1
        Number of steps forecast.
    scaling_func, inverse_scaling_func : callable, optional
        Kept for stored objects; not used.
    check_inverse : bool, default=False
        Passed to `TransformedTargetRegressor`.
    short_name : str, default=""
        Display name of the pipeline (only for display).
    one_shot : bool, default=False
        Kept for stored objects; not used.
    row_mean_center : bool, default=False
        Standardise every window row by its own mean and spread (the pipeline is then the bare
        estimator); not with exogenous columns.
    estimator_prediction_type : str, default="forecast"
        The prediction of ``predict`` when none is named: "forecast", "rowwise" or "rowwise_2d".
    time_column : int, default=-1
        Must be -1: a time column is not supported.
    random_state : int or None, default=42
        Seed of the row standardisers.

    Attributes
    ----------
    regressor_ : Pipeline
        The fitted one-step pipeline.
    forecasts_ : ndarray of shape (prediction_horizon, n_targets)
        The forecast from the end of the training data.
    cached_last_window_train_set_ : ndarray
        The last ``lookback_window`` training rows, the history of later forecasts.
    exogenous_imputer : SimpleImputer or None
        Training means of the exogenous columns, which fill future values not given.
    is_exogenous_pipeline_ : bool
        Whether the feature columns go beyond the target columns.
    use_target_columns_ : bool
        Whether ``fit`` takes the one-step targets from the target columns of X (True from the
        constructor); objects stored without it read True.
    transformer_ : FunctionTransformer
        The identity target transformer that `TransformedTargetRegressor` fits on the targets.
    feature_names_in_ : ndarray of str
        Column names the fitted pipeline saw, where it records them (X given with named columns).

    Examples
    --------
    Two series, a ridge regression on windows of 12 rows, rolled forward 4 steps. `fit` takes
    numpy arrays (pass a data frame as ``df.to_numpy()``); the targets are the target columns of X.

    >>> import numpy as np
    >>> from sklearn.impute import SimpleImputer
    >>> from sklearn.linear_model import Ridge
    >>> from sklearn.pipeline import make_pipeline
    >>> from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
    >>> from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer
    >>> t = np.arange(200)
    >>> X = np.column_stack([np.sin(t / 8), np.cos(t / 8)])
    >>> model = VarnexWindowTransformedTargetRegressor(
    ...     feature_columns=[0, 1], target_columns=[0, 1], lookback_window=12, prediction_horizon=4,
    ...     regressor=make_pipeline(SmallDataWindowTransformer(lookback_window=12), SimpleImputer(), Ridge()))
    >>> model.fit(X, X).predict().shape          # the 4 steps after the last row, one column per target
    (4, 2)
    """

    def __init__(
        self,
        feature_columns=None,
        target_columns=None,
        regressor=None,
        lookback_window=10,
        prediction_horizon=1,
        scaling_func=None,
        inverse_scaling_func=None,
        check_inverse=False,
        short_name="",
        one_shot=False,
        row_mean_center=False,
        estimator_prediction_type="forecast",
        time_column=-1,
        random_state=42,
    ):
        self.prediction_horizon = prediction_horizon
        self.lookback_window = lookback_window
        self.one_shot = one_shot
        self.row_mean_center = row_mean_center
        self.estimator_prediction_type = estimator_prediction_type
        self.cached_last_window_train_set_ = None
        self.scaling_func = scaling_func
        self.inverse_scaling_func = inverse_scaling_func
        self.short_name = short_name
        self.forecasts_ = None
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.time_column = time_column
        self.random_state = random_state
        if feature_columns and target_columns:
            self.is_exogenous_pipeline_ = set(feature_columns) != set(target_columns)
        else:
            self.is_exogenous_pipeline_ = False
        self.debug = False
        self.exogenous_imputer = None
        self.use_target_columns_ = True
        TransformedTargetRegressor.__init__(
            self,
            regressor=regressor,
            transformer=None,
            func=self.function,
            inverse_func=self.inverse_function,
            check_inverse=check_inverse,
        )
        self._check_args()

    def _check_args(self):
        if self.time_column != -1:
            raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0058E"))
        if self.row_mean_center and self.is_exogenous_pipeline_:
            raise RuntimeError("Row mean center is not supported for exogenous use cases.")

    def __repr__(self):
        return str(self.regressor)

    def function(self, y):
        """The one-step targets of ``y``: each row replaced by the next row, the gaps this leaves (the last
        row) and those of ``y`` filled with the column means; ``y`` itself on the row-centring path."""
        if self.row_mean_center:
            return y
        y1 = SmallDataWindowTargetTransformer(prediction_horizon=1).transform(X=y)
        # An array whatever output scikit-learn's configuration asks of its transformers.
        return SimpleImputer().set_output(transform="default").fit_transform(y1)

    def inverse_function(self, y):
        """The identity: the one-step targets are already in the units of the series."""
        return y

    def _input_data_transformation(self, X):
        if getattr(self, "feature_columns", None):
            return X[:, column_positions(self.feature_columns)]
        return X

    def _output_data_transformation(self, X):
        if getattr(self, "target_columns", None):
            return X[:, column_positions(self.target_columns)]
        return X

    def _adjust_indices(self, target_columns=[], feature_columns=[]):
        self.target_columns = target_columns
        self.feature_columns = feature_columns

    def _check_features_targets(self, X):
        has_features = bool(self.feature_columns)
        has_targets = bool(self.target_columns)
        if has_features != has_targets:
            raise ValueError("If one of feature or target columns is specified, they must both be specified.")
        if has_features:
            return
        columns = [i for i in range(X.shape[1]) if i != self.time_column]
        self.feature_columns = columns
        self.target_columns = columns

    def _check_future_exogenous(self, Z):
        if not isinstance(Z, np.ndarray):
            raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0090E"))
        features, targets = _role_columns(self)
        exo = set(features or []) - set(targets or [])
        if Z.ndim != 2 or Z.shape[0] != self.prediction_horizon or Z.shape[1] != len(exo):
            LOGGER.warning(
                Messages.get_message(self.prediction_horizon, len(exo), message_id="VARNEXTSLIBS0008W")
            )
            return False
        return True

    # ------------------------------------------------------------------ training

    def _block_targets(self):
        """For row centring: the target column (index into `target_columns`) of every
        feature block, so that each series' window is paired with its own next value.
        None when the blocks cannot be paired by column (the caller's own targets, or
        a feature that is not a target); they are then paired by position."""
        if not getattr(self, "use_target_columns_", True):
            return None
        features, targets = _role_columns(self)
        features, targets = list(features or []), list(targets or [])
        if not features:
            return None
        first = _first_positions(targets)
        if first is not None:
            try:
                return None if any(c not in first for c in features) else [first[c] for c in features]
            except TypeError:
                pass  # a feature label that cannot be hashed is compared as before
        if any(c not in targets for c in features):
            return None
        return [targets.index(c) for c in features]

    def _check_window_sizes(self, X):
        """Refuse, before any work, a lookback or horizon that is not a positive integer, a
        horizon whose forecasts cannot fit in memory, and data with no training pair.

        The pipeline trains on every row, its imputer filling the lags that reach before the
        first row, so any table of two rows or more has a one-step target (the forecast then
        rolls on over any horizon); one row has none. The row-centred road trains on complete
        windows only and needs one more row than the lookback."""
        H = _positive_int(self.prediction_horizon, "VARNEXTSLIBS0031E")
        L = _positive_int(self.lookback_window, "VARNEXTSLIBS0030E")
        if np.ndim(X) != 2:
            raise ValueError("expected a two-dimensional array (rows are time points, columns are series)")
        n_rows = np.shape(X)[0]
        if n_rows < (L + 1 if self.row_mean_center else 2):
            raise ValueError(Messages.get_message(L, H, n_rows, message_id="VARNEXTSLIBS0029E"))
        outputs = len(self.target_columns or self.feature_columns or range(np.shape(X)[1])) or 1
        check_fits_in_memory(H * outputs * 8, "prediction_horizon={}".format(H))

    def _check_column_positions(self, X):
        """Refuse, before any work, column positions that X does not have."""
        n_cols = np.shape(X)[1]
        for name in ("feature_columns", "target_columns"):
            for column in getattr(self, name, None) or []:
                if not isinstance(column, numbers.Integral):
                    raise ValueError(f"{name} must hold integer column positions of X, got {shown(column)}")
                if not -n_cols <= column < n_cols:
                    raise ValueError(f"{name} holds the column position {column}, but X has {n_cols} "
                                     f"column{'s' if n_cols != 1 else ''} (positions 0 to {n_cols - 1})")

    def _check_pipeline_layout(self):
        """Refuse, before any training, a pipeline that the rolling forecasts cannot read: with row
        centring it is the estimator alone; otherwise they take the window transformer and the
        imputer from its first two steps and the estimator from its last one."""
        steps = self.regressor.steps
        if self.row_mean_center:
            if len(steps) != 1:
                raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0013E"))
            return
        readable = len(steps) >= 3 and all(
            step is not None and not isinstance(step, str) for _, step in steps[:2] + steps[-1:])
        if not readable:
            found = ", ".join("{} ({})".format(name, step if isinstance(step, str) or step is None
                                                 else type(step).__name__) for name, step in steps)
            alone = " (the estimator alone serves row_mean_center=True only)" if len(steps) == 1 else ""
            raise AttributeError(_SHORT_PIPELINE_TEXT.format(steps="[" + found + "]") + alone)

    def fit(self, X, y):
        """Train the one-step pipeline on the series table `X` and keep the forecast of the
        ``prediction_horizon`` steps after its last row.

        Parameters
        ----------
        X : ndarray of shape (n_rows, n_columns)
            The series table, one row per time point (oldest first), one column per series; all
            columns of the table, of which ``feature_columns`` and ``target_columns`` pick by
            position. A numpy array: pass a data frame as ``df.to_numpy()``.
        y : ndarray or None
            Not read: the targets are the ``target_columns`` of `X` (give `X` again, or None).

        Returns
        -------
        self
        """
        if isinstance(X, (pd.DataFrame, pd.Series)):
            # rows and columns are taken by array indexing, which a frame does not offer
            raise TypeError(_FRAME_TEXT.format(kind=type(X).__name__))
        if not isinstance(X, np.ndarray):
            # a list of rows, a tuple or a sparse matrix has no shape to cut the rows by, or no
            # dense columns to select
            conversion = "X.toarray()" if scipy.sparse.issparse(X) else "numpy.asarray(X)"
            raise TypeError(_NOT_ARRAY_TEXT.format(kind=type(X).__name__, conversion=conversion))
        if not hasattr(self.regressor, "steps"):
            # The forecasts read the trained pipeline's steps by position: without steps the
            # training would run for nothing and fail at its end.
            layout = _CENTRED_LAYOUT_TEXT if self.row_mean_center else _LAYOUT_TEXT
            raise AttributeError(_NO_STEPS_TEXT.format(layout=layout, kind=type(self.regressor).__name__))
        self._check_pipeline_layout()
        self._check_window_sizes(X)
        self._check_column_positions(X)
        self._check_features_targets(X)
        # Stored before the seed was a parameter: no seed. The base training step
        # reads every parameter, so the attribute must exist from here on.
        fill_missing_attributes(self, random_state=None)
        random_state = self.random_state
        num_time_series = len(self.target_columns)
        L = python_int(self.lookback_window)
        if X.shape[0] > L:
            self.cached_last_window_train_set_ = X[X.shape[0] - L:]
        else:
            self.cached_last_window_train_set_ = X
        if getattr(self, "use_target_columns_", True):
            y = self._output_data_transformation(X)
        X = self._input_data_transformation(X)
        if self.row_mean_center:
            window_transformer = WindowTransformerMTS(lookback_window=L)
            rowmean_transformer = StandardRowMeanCenterMTS(lookback_window=L, random_state=random_state)
            blocks = self._block_targets()
            y_blocks = y if blocks is None else np.asarray(y)[:, blocks]
            Xw, yw = window_transformer.fit_transform(X, y_blocks)
            X, y = rowmean_transformer.fit_transform(Xw, yw)
        if self.row_mean_center or not self._fit_windows_in_place(X, y):
            TransformedTargetRegressor.fit(self, X, y)
        fut_exog = None
        features, targets = _role_columns(self)
        exogenous_indices = [i for i, c in enumerate(features) if c not in targets]
        is_exogenous = getattr(self, "is_exogenous_pipeline_", False)
        # Column lists laid out anew after construction can hold exogenous columns without the
        # flag, which the plain road then rolls with the imputer as well, or none with the flag
        # (no imputer, no future values).
        if exogenous_indices and (is_exogenous or not self.row_mean_center):
            self.exogenous_imputer = SimpleImputer()
            self.exogenous_imputer.fit(X[:, exogenous_indices])
        if is_exogenous and exogenous_indices:
            fut_exog = get_future_exogenous_input(
                self.exogenous_imputer, None, X, exogenous_indices, self.prediction_horizon
            )
        forecasts = self._forecast_last(self.cached_last_window_train_set_, fut_exog)
        self.forecasts_ = forecasts.reshape(-1, num_time_series)
        return self

    def _fit_windows_in_place(self, X, y):
        """The training step of `fit` (what ``TransformedTargetRegressor.fit`` does) for a pipeline that
        starts with lag windows and a plain NaN-mean `SimpleImputer`: the window matrix is cut and
        imputed in one native pass with exactly the statistics that ``SimpleImputer.fit`` finds on it,
        the imputer keeps the state that fit gives, and the rest of the pipeline is fitted on that
        matrix without a second copy of it; the one-step target block is built once. Returns False,
        having fitted nothing, when the pipeline or the data take the plain road."""
        own_function = getattr(self.func, "__func__", None) is VarnexWindowTransformedTargetRegressor.function
        if (not own_function or getattr(self.func.__self__, "row_mean_center", True) or self.transformer is not None
                or self.check_inverse or get_config().get("enable_metadata_routing")
                or not _imputes_windows_in_place(self.regressor)):
            return False
        if not (isinstance(X, np.ndarray) and X.ndim == 2 and X.dtype == np.float64):
            return False
        if not get_config()["skip_parameter_validation"]:
            self._validate_params()
        y = check_array(y, input_name="y", accept_sparse=False, ensure_all_finite=True, ensure_2d=False,
                        dtype="numeric", allow_nd=True)
        if y.dtype != np.float64 or y.ndim > 2:
            return False
        y_2d = y.reshape(-1, 1) if y.ndim == 1 else y
        # The next value of every target; the last row (which has none) gets the column means.
        y_trans, _, imputed = _kernels.shift_stack_mean_impute(y_2d, [-1])
        regressor = self._get_regressor(get_clone=True)
        window_step, imputer = regressor.steps[0][1], regressor.steps[1][1]
        window_step.fit(X)
        shifts = lag_shifts(window_step.lookback_window, X)
        if window_step.cache_last_window_trainset and (
                X.shape[0] < len(shifts) or not np.array_equal(X[-len(shifts):], window_step.X_train_last_window_)):
            return False  # its transform puts the kept tail in front even of the training table
        windows, means, imputed_windows = _kernels.shift_stack_mean_impute(X, shifts)
        if not (imputed and imputed_windows):
            return False  # a column without any value: the imputer's own rules apply
        self._training_dim = y.ndim
        self._fit_transformer(y_2d)
        if y_trans.shape[1] == 1 and self._training_dim == 1:
            y_trans = y_trans.squeeze(axis=1)
        # Every fitted attribute as fit sets it, then the statistics it finds on the windows.
        imputer.fit(np.zeros((1, windows.shape[1])))
        imputer.statistics_ = means
        names = [name for name, _ in regressor.steps[:2]]
        regressor.steps[0] = (names[0], "passthrough")
        regressor.steps[1] = (names[1], "passthrough")
        try:
            with _OwnMatrix(regressor.steps[-1][1]):
                regressor.fit(windows, y_trans)
        finally:
            regressor.steps[0] = (names[0], window_step)
            regressor.steps[1] = (names[1], imputer)
        self.regressor_ = regressor
        if hasattr(regressor, "feature_names_in_"):
            self.feature_names_in_ = regressor.feature_names_in_
        return True

    # ---------------------------------------------------------------- prediction

    def predict(self, X=None, prediction_type=None, supporting_features=None):
        """Forecast the ``prediction_horizon`` steps after the training data or after new rows.

        Parameters
        ----------
        X : ndarray or DataFrame of shape (n_rows, n_columns), optional
            New rows with all the columns of the training table (no NaN). None: the forecast that
            ``fit`` stored (None before ``fit``).
        prediction_type : str, optional
            "forecast" (the steps after the training tail followed by `X`), "rowwise_2d" (the
            forecast from every row of `X` as origin, one output row per input row, the steps
            grouped by step) or "rowwise" (the same for the new rows only, as rows by steps by
            targets); None: ``estimator_prediction_type``.
        supporting_features : ndarray of shape (prediction_horizon, n_exogenous), optional
            Future values of the exogenous columns (feature columns that are not targets), one
            row per step; missing: their training means.

        Returns
        -------
        ndarray
            For "forecast", ``prediction_horizon`` rows by one column per target.
        """
        # The horizon can have been changed since `fit`: refused here before any work.
        _positive_int(self.prediction_horizon, "VARNEXTSLIBS0031E")
        fill_missing_attributes(self, debug=False)
        has_future = False
        if supporting_features is not None:
            has_future = self._check_future_exogenous(supporting_features)
        if X is not None:
            if not (isinstance(X, np.ndarray) and X.dtype == np.float64 and X.ndim <= 2):
                X = check_array(
                    plain_numbers(X), dtype=np.float64, ensure_all_finite=False, ensure_2d=False, ensure_min_samples=0
                )
            if np.isnan(X).any():
                raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0067E"))
        if prediction_type is None:
            prediction_type = self.estimator_prediction_type
        method = getattr(self, "predict_{}".format(prediction_type), None)
        if not method:
            raise ValueError(Messages.get_message({prediction_type}, message_id="VARNEXTSLIBS0011E"))
        if has_future:
            return method(X=X, supporting_features=supporting_features)
        return method(X=X)

    def predict_forecast(self, X=None, supporting_features=None):
        """The forecast of the horizon after the training rows, or after the new rows ``X`` that continue
        them: one row per step, one column per target. A sparse matrix is refused with scikit-learn's
        TypeError."""
        refuse_sparse(X)
        has_future = False
        if supporting_features is not None:
            has_future = self._check_future_exogenous(supporting_features)
        if X is None and (supporting_features is None or not getattr(self, "is_exogenous_pipeline_", False)):
            return self.forecasts_
        try:
            self._check_fitted()
            if hasattr(self, "target_columns"):
                num_time_series = len(self.target_columns)
            else:
                num_time_series = X.shape[1]
            if X is None:
                Xnew = self.cached_last_window_train_set_
            else:
                self._check_history_width(X)
                Xnew = np.concatenate((self.cached_last_window_train_set_, X), axis=0)
        except Exception as ex:
            raise Exception(Messages.get_message(str(ex), message_id="VARNEXTSLIBS0055E")) from ex
        L = python_int(self.lookback_window)
        Xnew = Xnew[max(Xnew.shape[0] - L, 0):]
        y_pred = self._forecast_last(Xnew, supporting_features if has_future else None)
        return y_pred.reshape(-1, num_time_series)

    def predict_rowwise(self, X, supporting_features=None):
        """Forecasts from every row of ``X`` as origin, ``X`` continuing the training rows: shape (rows of X,
        steps, targets)."""
        has_future = self._start_row_wise(X, supporting_features)
        if hasattr(self, "target_columns"):
            num_time_series = len(self.target_columns)
        else:
            num_time_series = X.shape[1]
        self._check_history_width(X)
        Xnew = np.concatenate((self.cached_last_window_train_set_, X), axis=0)
        if has_future:
            y_pred = self.predict_rowwise_2d(X=Xnew, supporting_features=supporting_features)
        else:
            y_pred = self.predict_rowwise_2d(X=Xnew)
        y_pred = y_pred[self.cached_last_window_train_set_.shape[0]:]
        # The steps are inferred, so no new row (an empty table) fails the reshape with a ValueError.
        return y_pred.reshape(y_pred.shape[0], -1, num_time_series)

    def _start_row_wise(self, X, supporting_features):
        """Whether the future block is usable (the check warns or raises as it says), after which
        rows to forecast from (dense: a sparse matrix is refused with scikit-learn's TypeError) and a
        fitted regressor are required."""
        refuse_sparse(X)
        has_future = False
        if supporting_features is not None:
            has_future = self._check_future_exogenous(supporting_features)
        if X is None:
            raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0012E"))
        self._check_fitted()
        return has_future

    def _check_fitted(self):
        """Refuse a forecast from new rows before `fit` has kept the training rows they continue."""
        if getattr(self, "cached_last_window_train_set_", None) is None or not hasattr(self, "regressor_"):
            raise NotFittedError(f"this {type(self).__name__} is not fitted yet: call fit(X, y) with the "
                                 "training table before predicting from new rows")

    def _check_history_width(self, X):
        """Refuse new rows narrower than the kept training rows that they continue."""
        history = getattr(self, "cached_last_window_train_set_", None)
        if history is not None and np.ndim(history) == 2:
            check_row_width(X, np.shape(history)[1], type(self).__name__, "the training rows they continue")

    def predict_rowwise_2d(self, X, supporting_features=None):
        """Forecasts from every row of X as origin: one row per row of X, the horizon's steps
        side by side, each step one value per target."""
        return self._rolled(X, supporting_features, last_only=False)

    def _forecast_last(self, X, supporting_features=None):
        """The forecast from the last row of X only (as the last row of `predict_rowwise_2d`),
        rolling that single origin."""
        return self._rolled(X, supporting_features, last_only=True)[-1:]

    def _rolled(self, X, supporting_features, last_only):
        H = _positive_int(self.prediction_horizon, "VARNEXTSLIBS0031E")
        has_future = self._start_row_wise(X, supporting_features)
        # A horizon whose forecasts cannot fit in memory is refused before the first step: the
        # roads that predict step by step would otherwise run until memory ends.
        origins = 1 if last_only else np.shape(X)[0]
        outputs = max(len(getattr(self, "target_columns", None) or []), 1)
        check_fits_in_memory(origins * H * outputs * 8, "prediction_horizon={}".format(H))
        check_row_width(X, columns_needed(getattr(self, "feature_columns", None), getattr(self, "target_columns", None)),
                        type(self).__name__, "the feature and target column positions")
        X = self._input_data_transformation(X)
        if self.row_mean_center:
            pipeline = self.regressor_
            if len(pipeline.steps) != 1:
                raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0013E"))
            transformer = WindowTransformerMTS(lookback_window=self.lookback_window)
            Xw, _ = transformer.fit_transform(X)
            estimator = pipeline.steps[-1][-1]
            y_pred = self._predict_rolling_recursive(
                X=Xw, model=estimator, remaining_prediction_horizon=self.prediction_horizon
            )
            return self._blocks_to_targets(y_pred)
        future = supporting_features if has_future else None
        if getattr(self, "is_exogenous_pipeline_", False):
            return self._roll_segments(X, future, batched=True, last_only=last_only)
        return self._predict_rolling(X, future, last_only=last_only)

    def _blocks_to_targets(self, y_pred):
        """Reorders row-centred forecasts (one column per feature block and step) into
        the forecast layout (one column per target and step, in `target_columns` order)."""
        blocks = self._block_targets()
        if blocks is None:
            return y_pred
        features, targets = _role_columns(self)
        features = list(features)
        first = _first_positions(features)
        try:
            order = [first[c] for c in targets] if first is not None else None
        except (KeyError, TypeError):
            order = None  # a target that is no feature, or cannot be hashed: the list's own error or match
        if order is None:
            order = [features.index(c) for c in targets]
        if order == list(range(len(blocks))):
            return y_pred
        n = y_pred.shape[0]
        return y_pred.reshape(n, -1, len(blocks))[:, :, order].reshape(n, -1)

    def _predict_rolling_recursive(self, X, model=None, remaining_prediction_horizon=0):
        random_state = getattr(self, "random_state", None)
        L = python_int(self.lookback_window)
        X = np.array(X, dtype=np.float64)
        parts = []
        for _ in range(max(remaining_prediction_horizon, 1)):
            rowmean_transformer = StandardRowMeanCenterMTS(lookback_window=L, random_state=random_state)
            Xt, _ = rowmean_transformer.fit_transform(X=X)
            yt = _prediction_table(model.predict(Xt), X.shape[0], X.shape[1] // L)
            y_pred = rowmean_transformer.inverse_transform(yt)
            parts.append(y_pred)
            # Every series block drops its oldest value and takes its own prediction as
            # newest: prediction s goes to the first column of block s + 1, which the shift
            # by one column makes the last column of block s.
            for i in range(1, y_pred.shape[1]):
                X[:, i * L] = y_pred[:, i - 1]
            X = np.concatenate((X[:, 1:], y_pred[:, -1:]), axis=1)
        return np.concatenate(parts, axis=1)

    def _rolling_roles(self, X, supporting_features):
        """Column roles of a rolling forecast and the future exogenous block (imputed), or None
        when there are no exogenous columns; prints the roles in debug mode."""
        feature_columns, target_columns = _role_columns(self)
        feature_columns = list(feature_columns)
        target_indices, exogenous_indices, feedback = _column_roles(feature_columns, target_columns)
        if exogenous_indices:
            supporting_features = get_future_exogenous_input(
                self.exogenous_imputer, supporting_features, X, exogenous_indices, self.prediction_horizon
            )
        else:
            supporting_features = None
        debug = getattr(self, "debug", False)
        if debug:
            print("targets:", target_indices)
            print("exogenous:", exogenous_indices)
        return feature_columns, target_indices, exogenous_indices, feedback, supporting_features, debug

    def _predict_rolling(self, X, supporting_features=None, last_only=False):
        """Rolls the one-step pipeline from every row of X (only the last with `last_only`):
        the imputed windows pass through the steps between the imputer and the estimator
        before every prediction, and each step's predictions become the targets of the next
        window. A linear estimator (after affine scalers or none) is rolled in the native
        kernel from its coefficients."""
        feature_columns, target_indices, exogenous_indices, feedback, supporting_features, debug = \
            self._rolling_roles(X, supporting_features)
        m = len(feature_columns)
        H = python_int(self.prediction_horizon)
        pipeline = self.regressor_
        window_transformer = pipeline.steps[0][1]
        imputer = pipeline.steps[1][1]
        between = _between_steps(pipeline)
        estimator = pipeline.steps[-1][-1]
        windows = window_transformer.transform(X)
        if last_only and windows.shape[0] > 1:
            # The last origin reads no other row: its exogenous track is the future block alone.
            Xt = np.asarray(_impute(imputer, windows[-1:]), dtype=np.float64)
            track = supporting_features if exogenous_indices else None
        else:
            Xt = np.asarray(_impute(imputer, windows), dtype=np.float64)
            track = None
            if exogenous_indices:
                # Origin r takes, at step k, the exogenous values of row r + k of this track: the
                # newest exogenous values of the later rows, then the future values.
                track = np.vstack((Xt[1:, Xt.shape[1] - m:][:, exogenous_indices], supporting_features))
        n = Xt.shape[0]
        if not debug and 0 < m <= Xt.shape[1]:
            linear = _linear_map(between, estimator, Xt.shape[1])
            if linear is not None:
                return _kernels.roll_linear(Xt, linear[0], linear[1], H, m, target_indices, feedback,
                                            exogenous_indices, track)
        parts = []
        n_outputs = len(_role_columns(self)[1])
        with config_context(assume_finite=True, skip_parameter_validation=True):
            for k in range(H):
                Xs = _through(between, Xt)
                yt = _prediction_table(estimator.predict(_as_fitted(estimator, Xs)), n, n_outputs)
                if debug:
                    print("Xt:", Xs.shape)
                    print("Xt:", Xs)
                    print("yt", yt.shape)
                parts.append(yt)
                if k == H - 1:
                    break
                Xnext = np.full((n, m), np.nan)
                if target_indices:
                    Xnext[:, target_indices] = yt[:, feedback]
                if exogenous_indices:
                    Xnext[:, exogenous_indices] = track[k:k + n]
                Xt = np.concatenate((Xt[:, m:], Xnext), axis=1)
        return np.concatenate(parts, axis=1)

    # ------------------------------------------------------- exogenous rolling

    def _predict_rolling_exog(self, X, supporting_features=None):
        return self._roll_segments(X, supporting_features, batched=True)

    def _roll_segments(self, X, supporting_features, batched, last_only=False):
        """Rolls the one-step pipeline from every row of X as an origin, each origin
        carrying a short segment of the series around it.

        The origin windows of a step are built either for all segments at once
        (`batched`, one imputer and scaler call per step) or segment by segment
        through the pipeline's own steps; both give the same windows whenever the
        batched builder applies (see `_batched_window_layout`). With `last_only` only the
        last row's origin is rolled (its segment reads no other origin's values); a linear
        estimator then rolls natively when that origin's window is complete. The windows pass
        through every step between the imputer and the estimator."""
        feature_columns, target_indices, exogenous_indices, feedback, supporting_features, debug = \
            self._rolling_roles(X, supporting_features)
        H = python_int(self.prediction_horizon)
        L = python_int(self.lookback_window)
        pipeline = self.regressor_
        window_transformer = pipeline.steps[0][1]
        estimator = pipeline.steps[-1][-1]
        imputer = pipeline.steps[1][1]
        between = _between_steps(pipeline)
        # A writable array, also when scikit-learn's configuration has transformers return frames.
        windows = window_transformer.transform(X)
        Xt = np.asarray(_through(between, imputer.transform(_as_fitted(imputer, windows))))
        if not Xt.flags.writeable:
            Xt = Xt.copy()
        lookahead = getattr(window_transformer, "lookahead_window", 0)
        if lookahead > 1:
            raise ValueError(_LOOKAHEAD_TEXT)
        maxwin = L + 1 + lookahead
        origin = maxwin - 1 - lookahead
        X = np.asarray(X, dtype=np.float64)
        n, m = X.shape
        # Segment l covers the time points l + lookahead - maxwin + 1 ... l + lookahead;
        # time points outside X are NaN.
        if last_only and n > 1:
            # Only the last origin is rolled: its segment alone is filled (the rows that it covers,
            # ending with row n - 1 at the origin), not a segment table of every row.
            rows = X[max(n - (maxwin - lookahead), 0):]
            Xseg = np.full((1, maxwin, m), np.nan)
            Xseg[0, origin + 1 - rows.shape[0]:origin + 1] = rows
            Xt = Xt[n - 1:].copy()
            n = 1
        else:
            shifts = [maxwin - 1 - q - lookahead for q in range(maxwin)]
            Xseg = _kernels.shift_stack(X, shifts).reshape(n, maxwin, m)
        if exogenous_indices and lookahead > 0 and n > 0 and H > 0:
            Xseg[n - 1, maxwin - 1, exogenous_indices] = supporting_features[0]

        layout = self._batched_window_layout(window_transformer, origin) if batched else None
        if last_only and n == 1 and lookahead == 0 and layout is not None and not debug:
            # One origin whose window is complete: no step imputes anything, so a linear map
            # rolls natively, as on the plain road.
            window = _kernels.segment_windows(Xseg, origin, layout[0], layout[1])
            linear = None if np.isnan(window).any() else _linear_map(between, estimator, window.shape[1])
            if linear is not None:
                track = supporting_features if exogenous_indices else None
                return _kernels.roll_linear(window, linear[0], linear[1], H, m, target_indices, feedback,
                                            exogenous_indices, track)

        def make_Xt_from_Xseg(Xseg):
            if layout is not None:
                windows = _kernels.segment_windows(Xseg, origin, layout[0], layout[1])
                Xt[:] = _through(between, imputer.transform(_as_fitted(imputer, windows)))
                return Xt
            for j in range(n):
                cut = window_transformer.transform(Xseg[j])
                window = np.asarray(_through(between, imputer.transform(_as_fitted(imputer, cut))))
                Xt[j] = window[window.shape[0] - 1 - lookahead]
            return Xt

        linear = None if debug else _linear_coefficients(estimator)
        if linear is not None and linear[0].shape[1] == Xt.shape[1]:
            coef_t, intercept = linear[0].T.copy(), linear[1]

            def predict(windows):
                return windows @ coef_t + intercept
        else:
            def predict(windows):
                return estimator.predict(_as_fitted(estimator, windows))
        with config_context(assume_finite=True, skip_parameter_validation=True):
            return self._roll_segment_steps(Xseg, make_Xt_from_Xseg, predict, supporting_features,
                                            target_indices, exogenous_indices, feedback, maxwin, origin,
                                            lookahead, n, debug)

    def _roll_segment_steps(self, Xseg, make_Xt_from_Xseg, predict, supporting_features, target_indices,
                            exogenous_indices, feedback, maxwin, origin, lookahead, n, debug):
        H = python_int(self.prediction_horizon)
        Xt = make_Xt_from_Xseg(Xseg)
        y_pred = None
        for k in range(H):
            yt = _prediction_table(predict(Xt), n, len(_role_columns(self)[1]))
            if debug:
                print("Xt:", Xt.shape)
                print("Xt:", Xt)
                print("yt", yt.shape)
                print("yt:", yt)
            y_pred = yt if y_pred is None else np.concatenate((y_pred, yt), axis=1)
            if k == H - 1:
                break
            last_exog = Xseg[:, maxwin - 1, exogenous_indices] if exogenous_indices else None
            Xseg[:, : maxwin - 1] = Xseg[:, 1:]
            if target_indices:
                Xseg[:, origin, target_indices] = yt[:, feedback]
            if exogenous_indices:
                Xseg[: n - 1, maxwin - 1, exogenous_indices] = last_exog[1:]
                Xseg[n - 1, maxwin - 1, exogenous_indices] = supporting_features[k + lookahead]
            Xt = make_Xt_from_Xseg(Xseg)
        return y_pred

    @staticmethod
    def _batched_window_layout(window_transformer, origin):
        """Shifts and look-ahead columns with which the segment-window kernel reproduces
        the origin-row window that `window_transformer.transform` gives for one segment,
        or None when that cannot be guaranteed (the per-segment path is used then)."""
        ahead_columns = []
        inner = window_transformer
        if type(window_transformer) is SmallDataWindowExogenousTransformer:
            if getattr(window_transformer, "lookahead_window", None) != 1:
                return None
            ahead_columns = window_transformer.lookahead_columns
            if not isinstance(ahead_columns, (list, tuple)):
                return None
            if not all(isinstance(c, (int, np.integer)) and not isinstance(c, bool) for c in ahead_columns):
                return None
            if any(c < 0 for c in ahead_columns):
                return None  # counted from the end by the transformer; the kernel takes positions only
            ahead_columns = [int(c) for c in ahead_columns]
            inner = window_transformer.window_transformer
        if type(inner) is not SmallDataWindowTransformer:
            return None
        L = inner.lookback_window
        if not isinstance(L, (int, np.integer)) or isinstance(L, bool):
            return None
        L = int(L)
        # A kept training tail only changes windows that reach before the segment.
        if inner.cache_last_window_trainset and L > origin + 1:
            return None
        shifts = list(range(L - 1, 0, -1)) + [0]
        return shifts, ahead_columns

    @property
    def get_estimators(self):
        """A one-entry list holding the configured regressor pipeline."""
        return [getattr(self, "regressor", None)]
