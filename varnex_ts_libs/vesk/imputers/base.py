"""Roots of the time-series imputer family.

`TSImputer` is the base of the interpolation imputers and of the best-interpolator imputer;
`DecompositionImputer` fills gaps by an iterative low-rank reconstruction of the table (or of
its lookback-window matrix); `FlattenImputer` cuts a table into lookback windows, lets a
row-wise imputer fill the window matrix and folds it back. None of the three derives from
another.
"""

import inspect

from sklearn.base import BaseEstimator, TransformerMixin
import numpy as np
from sklearn.utils.validation import check_array
from varnex_ts_libs.vesk.imputers.glorvaine import ExtendedIterativeImputer
from varnex_ts_libs.vesk.imputers.utils import _fit_decomposition, _transform_decomposition
from sklearn.impute import SimpleImputer
from sklearn.decomposition import PCA
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils._pickled_state import fill_missing_attributes
from varnex_ts_libs.utils._plain_numbers import plain_numbers

_NAN = np.nan
_DEFAULT_SIMPLE_IMPUTER = SimpleImputer()
_DEFAULT_PCA = PCA()


def _catalogue_error(message_id, *args):
    """A plain exception carrying the catalogue text of `message_id`."""
    return Exception(Messages.get_message(*[str(a) for a in args], message_id=message_id))


def _fitted_base_imputer(imputer):
    """The working clone of the base imputer that `fit` made; NotFittedError before the first fit."""
    base = getattr(imputer, "_base_imputer", None)
    if base is None:
        raise NotFittedError(f"this {type(imputer).__name__} is not fitted yet: call fit(X) before transform")
    return base


def _skip_fit(fit_params):
    """True when the fit parameters ask to leave the imputer as it is."""
    return bool(fit_params.get("skip_fit", False))


def _own_copies_of_defaults(estimator, params):
    """Give `estimator` a clone of each held object that a nested key of `params` (a parameter name,
    two underscores, a setting) would change while that object is the default of the estimator's
    constructor: a default object is built once and held by every instance constructed without its
    own, so a setting made in place would reach all of them, later ones included."""
    nested = [key for key in params if "__" in key]
    if not nested or not set(nested) <= set(estimator.get_params(deep=True)):
        return  # nothing nested, or a key that set_params refuses: the held objects stay as they are
    signature = inspect.signature(type(estimator).__init__).parameters
    for name in {key.split("__", 1)[0] for key in nested}:
        parameter = signature.get(name)
        held = getattr(estimator, name, None)
        if parameter is not None and held is not None and held is parameter.default:
            setattr(estimator, name, clone(held))


def _check_time_column(time_column):
    """Refuse every time column but -1 (no time column)."""
    if time_column < -1:
        raise ValueError()
    if time_column >= 0:
        raise _catalogue_error("VARNEXTSLIBS0058E")


def _float_table(X, missing_values):
    """`X` as a two-dimensional float64 array with its gaps as NaN.

    A marker other than NaN is replaced in a new array, never in the caller's.
    """
    X = check_array(plain_numbers(X), dtype=np.float64, ensure_all_finite=False)
    if not np.isnan(missing_values):
        X = np.where(X == missing_values, np.nan, X)
    return X


def _check_observed_columns(X):
    """Refuse a table with a column that holds no observed value, naming the first one."""
    empty = np.flatnonzero(np.isnan(X).all(axis=0))
    if empty.size:
        raise _catalogue_error("VARNEXTSLIBS0060E", int(empty[0]))


def _fold(base, windows, order, shape):
    """Fold `windows`, cut by `base` from a table of `shape`, back into that table.

    A base imputer that can fold to a given shape does so, so that the fold does not depend on
    the shape its latest `get_X` recorded (another call on the same object may have cut another
    table meanwhile); any other base imputer folds with its own `get_TS`.
    """
    fold_to_shape = getattr(base, "_fold_to_shape", None)
    if fold_to_shape is None:
        return base.get_TS(windows, order=order)
    return fold_to_shape(windows, shape)


class TSImputer(BaseEstimator, TransformerMixin):
    """Base class for time series based imputer."""

    def __init__(self, time_column=-1, missing_values=_NAN, enable_fillna=True):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna

    def _check_param_values(self):
        """Refuse a time column other than -1."""
        _check_time_column(self.time_column)

    def fit(self, X, y=None, **fit_params):
        """Check the parameters (unless "skip_fit" is true) and return the imputer."""
        if _skip_fit(fit_params):
            return self
        self._check_param_values()
        return self

    def transform(self, X):
        """Return `X` itself; subclasses fill the gaps."""
        return X


class DecompositionImputer(BaseEstimator, TransformerMixin):
    """Imputer that rebuilds the gaps of a table by an iterative low-rank reconstruction.

    A base imputer fills the gaps roughly; a clone of `decomposer` is then fitted on the
    filled matrix again and again, the gap cells taking their reconstruction. With a
    time-series base imputer (one offering `get_X` and `get_TS`) the matrix is the
    lookback-window matrix of the table, folded back at the end.

    Parameters
    ----------
    time_column : int, default=-1
        Only -1 (no time column) is accepted.
    missing_values : float, default=NaN
        The marker of a gap cell.
    enable_fillna : bool, default=True
        Stored only.
    order : int, default=-1
        Lookback window length in rows, used with a time-series base imputer.
    base_imputer : estimator, default=a shared ``SimpleImputer()``
        Fills the gaps before the decomposition.
    scaler : transformer or None, default=None
        When set, the filled matrix is scaled before the decomposition (fitted in place).
    decomposer : estimator, default=a shared ``PCA()``
        Template of the decomposition; it needs `transform` and `inverse_transform`.
    max_iter : int or None, default=None
        Iteration cap of the reconstruction.
    tol : float or None, default=None
        Stop tolerance of the reconstruction.

    Attributes
    ----------
    _base_imputer : estimator
        The fitted clone of `base_imputer`.
    _decomposer : estimator
        The decomposition fitted by the reconstruction.
    """

    def __init__(self, time_column=-1, missing_values=_NAN, enable_fillna=True, order=-1,
                 base_imputer=_DEFAULT_SIMPLE_IMPUTER, scaler=None, decomposer=_DEFAULT_PCA,
                 max_iter=None, tol=None):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna
        self.order = order
        self.base_imputer = base_imputer
        self.scaler = scaler
        self.decomposer = decomposer
        self.max_iter = max_iter
        self.tol = tol
        self._check_param_values()

    def _check_param_values(self):
        """Refuse a time column other than -1."""
        _check_time_column(self.time_column)

    def __setstate__(self, state):
        """Restore the state; an object stored before the fitted clones existed gets the held objects."""
        super().__setstate__(state)
        fill_missing_attributes(self, marker="_base_imputer", _base_imputer=self.base_imputer,
                                _decomposer=self.decomposer)

    def _gaps_and_fill(self, X, refit):
        """The gap mask and the provisionally filled matrix of the table `X`."""
        base = self._base_imputer
        if isinstance(base, TSImputer):
            X_nan = np.isnan(base.get_X(X, order=self.order))
            return X_nan, base.get_X(base.fit_transform(X), order=self.order)
        X_nan = np.isnan(X)
        return X_nan, (base.fit_transform(X) if refit else base.transform(X))

    def fit(self, X, y=None, **fit_params):
        """Fit the base imputer and the decomposition on `X` and return the imputer."""
        if _skip_fit(fit_params):
            return self
        self._base_imputer = clone(self.base_imputer)
        self._decomposer = clone(self.decomposer)
        X = _float_table(X, self.missing_values)
        _check_observed_columns(X)
        X_nan, imputed = self._gaps_and_fill(X, refit=True)
        new_imputed = np.array(imputed, dtype=np.float64, copy=True)
        if self.scaler:
            imputed = self.scaler.fit_transform(imputed)
            new_imputed = np.array(imputed, dtype=np.float64, copy=True)
        self._decomposer = _fit_decomposition(self._decomposer, imputed, new_imputed, X_nan,
                                              self.max_iter, self.tol)
        return self

    def __sklearn_is_fitted__(self):
        """Whether `fit` has fitted the base imputer and the decomposition (what scikit-learn's
        pipelines ask before they transform)."""
        return hasattr(self, "_decomposer")

    def transform(self, X):
        """Return `X` with its gaps filled by the fitted reconstruction (None for None)."""
        if X is None:
            return None
        X = _float_table(X, self.missing_values)
        is_series = isinstance(_fitted_base_imputer(self), TSImputer)
        if is_series and X.shape[0] < self.order:
            if np.count_nonzero(np.isnan(X)) > 0:
                raise _catalogue_error("VARNEXTSLIBS0057E")
            return X
        X_nan, imputed = self._gaps_and_fill(X, refit=False)
        imputed = np.array(imputed, dtype=np.float64, copy=True)
        result = _transform_decomposition(self._decomposer, self.scaler, imputed, X_nan)
        if is_series:
            return _fold(self._base_imputer, result, self.order, X.shape)
        return result

    def set_params(self, **kwarg):
        """Set parameters; those that name a parameter of the held decomposer are set on it too."""
        _own_copies_of_defaults(self, kwarg)
        super().set_params(**kwarg)
        decomposer_param = {key: kwarg[key] for key in self.decomposer.get_params() if key in kwarg}
        if decomposer_param:
            if self.decomposer is _DEFAULT_PCA:
                # The default is one object shared by every imputer built without a decomposer:
                # this imputer's settings go to a copy of its own.
                self.decomposer = clone(_DEFAULT_PCA)
            self.decomposer.set_params(**decomposer_param)
        return self


class FlattenImputer(BaseEstimator, TransformerMixin):
    """Base class for imputer based on flatten transformer."""

    def __init__(self, time_column=-1, missing_values=_NAN, enable_fillna=True, order=-1,
                 base_imputer=None, model_imputer=None):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna
        self.order = order
        self.base_imputer = base_imputer
        self.model_imputer = model_imputer

    def fit(self, X, y=None, **fit_params):
        """Fit the model imputer on the window matrix of `X` and return the imputer."""
        if _skip_fit(fit_params):
            return self
        self._base_imputer = clone(self.base_imputer)
        self._model_imputer = clone(self.model_imputer)
        X = _float_table(X, self.missing_values)
        n = X.shape[0]
        # As the Python int of its value: an unsigned numpy order taken from the row count gave a
        # float start row, which no slice accepts.
        order = int(self.order) if isinstance(self.order, np.integer) else self.order
        if 0 < order <= n:
            # A table of exactly one window is its own tail (else a short table would be imputed
            # after the tail of an earlier fit, or find none).
            self.X_order_ = X[n - order:, :].copy()
        if isinstance(self._model_imputer, ExtendedIterativeImputer) and \
                self._model_imputer.n_nearest_features is None:
            neighbours = min(1, self.order - 1)
            if neighbours >= 1:
                self._model_imputer.n_nearest_features = neighbours
        windows = self._base_imputer.get_X(X, order=self.order)
        if windows.ndim == 2:
            windows[:, np.isnan(windows).all(axis=0)] = 0.0
        self._model_imputer.fit(windows)
        return self

    def transform(self, X):
        """Return `X` as float64 with its gaps filled (None for None)."""
        if X is None:
            return None
        X = _float_table(X, self.missing_values)
        m = X.shape[0]
        prepended = 0
        if m < self.order and not np.isnan(X).any():
            return X
        base = _fitted_base_imputer(self)
        if m < self.order:
            prepended = self.X_order_.shape[0]
            X = np.concatenate([self.X_order_, X], axis=0)
        windows = base.get_X(X, order=self.order)
        windows = self._model_imputer.transform(windows)
        X = _fold(base, windows, self.order, X.shape)
        if prepended:
            X = X[prepended:, :]
        return X

    def get_params(self, deep=False):
        """Parameters of the imputer; with `deep` also those of the two held imputers."""
        params = super().get_params(deep=deep)
        if deep:
            for name in ("base_imputer", "model_imputer"):
                held = getattr(self, name)
                for key, value in held.get_params().items():
                    params[name + "__" + key] = value
        return params

    def set_params(self, **params):
        """Set plain and nested parameters; nested ones land on the held imputers."""
        _own_copies_of_defaults(self, params)
        super().set_params(**params)
        for name in ("base_imputer", "model_imputer"):
            prefix = name + "__"
            nested = {key.split(prefix, 1)[1]: value for key, value in params.items() if prefix in key}
            if nested:
                getattr(self, name).set_params(**nested)
        return self

    def __setstate__(self, state):
        """Restore the state; an object stored before the fitted clones existed gets the held objects."""
        super().__setstate__(state)
        fill_missing_attributes(self, marker="_base_imputer", _base_imputer=self.base_imputer,
                                _model_imputer=self.model_imputer)
