"""Random-forest predictive imputer: each column predicted from the others, repeatedly.

A base imputer gives every gap a provisional value; one regressor per column then predicts
the column from all other columns, on the rows where it is known, and the passes over the
columns repeat until the change score settles. With a time-series base imputer the models
work on the lookback-window matrix of the table, which `transform` folds back.
"""

import numbers
import warnings

import numpy as np
from sklearn.base import clone
from sklearn.ensemble import RandomForestRegressor
from sklearn.impute import SimpleImputer
from sklearn.impute._base import _BaseImputer

from varnex_ts_libs.utils.messages.messages import Messages  # noqa: F401  (the catalogue must load)
from varnex_ts_libs.utils._pickled_state import fill_missing_attributes
from varnex_ts_libs.utils._real_predictions import real_predictions
from varnex_ts_libs.vesk.imputers.base import (TSImputer, _catalogue_error, _check_observed_columns, _fitted_base_imputer,
                                              _fold, _float_table, _own_copies_of_defaults, _skip_fit)
from varnex_ts_libs.vesk.imputers.utils import _change_score, _settled

_NAN = np.nan
_DEFAULT_SIMPLE_IMPUTER = SimpleImputer()
_DEFAULT_FOREST = RandomForestRegressor(n_estimators=10, n_jobs=-1, random_state=33)


def _process_warning_filters_kept():
    """A context in which the column models fit and predict, after which the process's warning
    filters are those it found. A forest of several jobs fits and predicts its trees on threads,
    and each thread sets the filters for its task and then puts back those it found: a thread
    that found another one's filters puts those back, and a filter set inside a task (scikit-learn's
    check of complex input, "error" for ComplexWarning) stayed in the caller's process."""
    return warnings.catch_warnings()


def _gap_predictions(model, predictors, column):
    """The column model's predictions of the gaps of column `column` from their `predictors`: one finite
    real number per gap. Anything else is refused with an error naming the column: numpy would spread
    a single number over every gap, fail with a broadcast error inside the fill on another count, or
    leave a NaN or infinite prediction in the filled table (or, in fit, in the next model's inputs)."""
    values = np.asarray(model.predict(predictors))
    n = predictors.shape[0]
    if values.shape not in ((n,), (n, 1)):
        raise ValueError(f"the model of column {column} predicted an array of shape {values.shape} for {n} "
                         f"gaps; expected {n} values, one per gap")
    values = real_predictions(values.reshape(n), f"the model of column {column}")
    if not np.isfinite(values).all():
        raise ValueError(f"the model of column {column} predicted {values[~np.isfinite(values)][0]} for a gap; "
                         "expected finite values")
    return values


class PredictiveImputer(_BaseImputer):
    """Imputer that predicts every column from the others with its own regressor.

    Parameters
    ----------
    time_column : int, default=-1
        Stored only.
    missing_values : float, default=NaN
        The marker of a missing cell.
    enable_fillna : bool, default=True
        Stored only.
    order : int, default=-1
        Window mode only: lookback length of the window matrix, and the least row count
        `transform` accepts for a table with gaps.
    max_iter : int, default=10
        Largest number of passes over the columns in `fit`.
    tol : float, default=0.001
        Stop tolerance of the change score.
    base_imputer : estimator, default=a shared ``SimpleImputer()``
        Provisional fill; a `TSImputer` (with `get_X` and `get_TS`) selects window mode.
    base_model : regressor, default=a shared ``RandomForestRegressor(n_estimators=10, n_jobs=-1, random_state=33)``
        Template of the per-column regressor.

    Attributes
    ----------
    _base_imputer : estimator
        Fitted clone of `base_imputer` (refitted by every `transform` in window mode).
    _base_model : regressor
        Unfitted clone of `base_model`.
    most_by_nan : ndarray of int
        Column order of `fit`, most gaps first.
    estimators_ : list of regressors
        The fitted model of each column of the working matrix.
    """

    def __init__(self, time_column=-1, missing_values=_NAN, enable_fillna=True, order=-1, max_iter=10, tol=0.001,
                 base_imputer=_DEFAULT_SIMPLE_IMPUTER, base_model=_DEFAULT_FOREST):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna
        self.order = order
        self.max_iter = max_iter
        self.tol = tol
        self.base_imputer = base_imputer
        self.base_model = base_model

    def __setstate__(self, state):
        """Restore the state; an object stored before the fitted clones existed gets the held objects."""
        super().__setstate__(state)
        fill_missing_attributes(self, marker="_base_imputer", _base_imputer=self.base_imputer,
                                _base_model=self.base_model)

    def set_params(self, **params):
        """Set plain and nested parameters; nested ones land on the held objects."""
        _own_copies_of_defaults(self, params)
        return super().set_params(**params)

    def fit(self, X, y=None, **fit_params):
        """Fit one regressor per column of the working matrix and return the imputer."""
        if _skip_fit(fit_params):
            return self
        self._base_imputer = clone(self.base_imputer)
        self._base_model = clone(self.base_model)
        X = _float_table(X, self.missing_values)
        _check_observed_columns(X)
        base = self._base_imputer
        if isinstance(base, TSImputer):
            if isinstance(self.order, numbers.Integral) and 0 < self.order and X.shape[0] < self.order:
                # no window of `order` rows to train the column models on
                raise _catalogue_error("VARNEXTSLIBS0057E")
            gaps = np.isnan(base.get_X(X, order=self.order))
            if gaps.all(axis=0).any():
                # a cell of the window that no window knows: its model has no row to train on
                raise _catalogue_error("VARNEXTSLIBS0057E")
            self.most_by_nan = np.argsort(gaps.sum(axis=0))[::-1]
            reference = base.get_X(base.fit_transform(X), order=self.order)
        else:
            gaps = np.isnan(X)
            self.most_by_nan = np.argsort(gaps.sum(axis=0))[::-1]
            reference = base.fit_transform(X)
        reference = np.asarray(reference, dtype=np.float64)
        working = reference.copy()
        history = []
        self.estimators_ = [clone(self._base_model) for _ in range(working.shape[1])]
        with _process_warning_filters_kept():
            for _ in range(self.max_iter):
                for i in self.most_by_nan:
                    predictors = np.delete(working, i, 1)
                    fill = gaps[:, i]
                    model = self.estimators_[i]
                    model.fit(predictors[~fill], working[~fill, i])
                    if fill.any():
                        working[fill, i] = _gap_predictions(model, predictors[fill], i)
                history.append(_change_score(working, reference, gaps))
                if _settled(history, self.tol):
                    break
        return self

    def transform(self, X):
        """Return `X` with its gaps predicted by the column models (None for None)."""
        if X is None:
            return None
        X = _float_table(X, self.missing_values)
        base = _fitted_base_imputer(self)
        shape = X.shape
        if isinstance(base, TSImputer):
            if X.shape[0] < self.order:
                if np.isnan(X).any():
                    raise _catalogue_error("VARNEXTSLIBS0057E")
                return X
            gaps = np.isnan(base.get_X(X, order=self.order))
            X = base.get_X(base.fit_transform(X), order=self.order)
        else:
            gaps = np.isnan(X)
            X = base.transform(X)
        X = np.array(X, dtype=np.float64, copy=True)
        with _process_warning_filters_kept():
            for i, model in enumerate(self.estimators_):
                fill = gaps[:, i]
                if fill.any():
                    X[fill, i] = _gap_predictions(model, np.delete(X, i, 1)[fill], i)
        if isinstance(self.base_imputer, TSImputer):
            X = _fold(base, X, self.order, shape)
        return X
