"""Multi-output adapter: fits any regressor to a target of one or several columns."""

import numbers

from sklearn.base import BaseEstimator
from sklearn.multioutput import MultiOutputRegressor

# The job count that the parallel pool stores in a C int.
_MAX_JOBS = 2 ** 31 - 1


class VarnexWindowedWrappedRegressor(BaseEstimator):
    """Regressor adapter for targets of one or several columns: a single-column target fits the
    regressor itself, a multi-column one a `MultiOutputRegressor` around it.

    Parameters
    ----------
    regressor : estimator
        The scikit-learn regressor to fit.
    n_jobs : int or None, default=None
        Parallel jobs of the per-output wrapper.

    Attributes
    ----------
    regressor_ : estimator
        The fitted regressor, or the fitted per-output wrapper.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.linear_model import LinearRegression
    >>> from varnex_ts_libs.sklearn.kavoru import VarnexWindowedWrappedRegressor
    >>> X = np.arange(20.0).reshape(10, 2)
    >>> model = VarnexWindowedWrappedRegressor(LinearRegression()).fit(X, np.column_stack([X.sum(1), X[:, 0]]))
    >>> type(model.regressor_).__name__, model.predict(X[:2]).shape
    ('MultiOutputRegressor', (2, 2))
    """

    def __init__(self, regressor=None, n_jobs=None):
        self.regressor = regressor
        self.n_jobs = n_jobs

    def __repr__(self):
        return "{}({})".format(type(self).__name__, type(self.regressor).__name__)

    def fit(self, X, y):
        """Fit the regressor to ``y``, through a per-output wrapper when ``y`` has several columns; returns
        self."""
        self.regressor_ = self.regressor
        if y.ndim > 1 and y.shape[1] > 1:
            if isinstance(self.n_jobs, numbers.Integral) and self.n_jobs > _MAX_JOBS:
                # The pool failed with OverflowError ('Python int too large to convert to C int').
                raise ValueError("n_jobs must be at most %d, got %d" % (_MAX_JOBS, self.n_jobs))
            self.regressor_ = MultiOutputRegressor(estimator=self.regressor, n_jobs=self.n_jobs)
        self.regressor_.fit(X, y)
        return self

    @property
    def get_estimators(self):
        """The fitted per-output regressors, the fitted regressor alone, or before ``fit`` the configured one,
        as a list."""
        if hasattr(self, "regressor_") and hasattr(self.regressor_, "estimators_"):
            return self.regressor_.estimators_
        if hasattr(self, "regressor_"):
            return [self.regressor_]
        return [self.regressor]

    def predict(self, X):
        """The fitted regressor's predictions for ``X``."""
        return self.regressor_.predict(X)
