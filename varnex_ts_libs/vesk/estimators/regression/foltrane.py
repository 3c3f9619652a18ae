"""Point forecasts and percentile prediction intervals from bagged regressors.

Importing this module makes the whole process ignore deprecation and future warnings.
"""

import warnings

import numpy as np
import pandas as pd  # noqa: F401
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.ensemble import BaggingRegressor
from sklearn.linear_model import LinearRegression  # noqa: F401

from varnex_ts_libs.utils.messages.messages import Messages

warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=FutureWarning)

# Seed of the row and member draws of every bagged regressor: the same data give the same pool
# in every run, and fitting leaves numpy's process-wide generator where the caller had it.
_BAGGING_SEED = 0


class PredictiveUncertaintyEstimator(BaseEstimator, RegressorMixin):
    """Bag every model of ``base_model`` and pool the predictions of all bagged members.

    ``predict`` aggregates the pool by ``aggr_type`` ("mean" or "median"); ``predict_interval``
    returns per sample the symmetric percentiles of the pool that cover ``percentile`` per cent.
    These bounds show the spread of the bagged fits' predictions, not a calibrated prediction
    interval: they can cover far fewer than ``percentile`` per cent of new observations, since
    the members agree more than the data vary. The row draws of the bagging are seeded, so the
    same data give the same pool in every run and numpy's process-wide generator is not used.

    Parameters
    ----------
    base_model : list of regressors or pipelines
        The models to bag, each bagged on its own; ``fit`` needs at least one.
    n_estimators : int, default=30
        Bagged copies of each model.
    aggr_type : {"median", "mean"}, default="median"
        How ``predict`` combines the pooled member predictions.
    bootstrap : bool, default=True
        Draw the rows of each copy with replacement.
    max_samples : float or int, default=1.0
        Rows drawn for each copy: a fraction of the rows (1.0: all of them) or a count.

    Attributes
    ----------
    bagging_models : list of BaggingRegressor
        One fitted bagging regressor per model of ``base_model``; the members of all of them form
        the prediction pool.
    """

    def __init__(self, base_model=None, n_estimators=30, aggr_type="median", bootstrap=True,
                 max_samples=1.0):
        self.base_model = base_model
        self.n_estimators = n_estimators
        self.aggr_type = aggr_type
        self.bootstrap = bootstrap
        self.max_samples = max_samples

    def fit(self, X, y):
        """Bag every base model and fit the bagged models on ``X`` and ``y``; returns self."""
        models = self.base_model if self.base_model is not None else []
        if len(models) == 0:
            # With nothing to bag, predict would answer NaN and predict_interval fail inside numpy.
            raise ValueError("base_model must hold at least one model to bag, got %r" % (self.base_model,))
        self.bagging_models = [
            BaggingRegressor(estimator=model, n_estimators=self.n_estimators,
                             bootstrap=self.bootstrap, max_samples=self.max_samples,
                             random_state=_BAGGING_SEED)
            for model in models
        ]
        if np.ndim(y) == 2 and np.shape(y)[1] == 1:
            # One target column is read as the one-dimensional target it is; given as the column,
            # bagging took it as such too, but warned at every fit that a 1-d target was expected.
            y = np.ravel(y)
        for bagged in self.bagging_models:
            bagged.fit(X, y)
        return self

    def __sklearn_is_fitted__(self):
        """Whether `fit` has built and fitted the bagged models (what scikit-learn's pipelines ask
        before they predict)."""
        return hasattr(self, "bagging_models")

    def _pool(self, X):
        predictions = []
        for bagged in self.bagging_models:
            for member in bagged.estimators_:
                y_pred = member.predict(X)
                if y_pred.ndim > 1 and y_pred.shape[1] == 1:
                    y_pred = y_pred.reshape(-1)
                predictions.append(y_pred)
        return np.array(predictions)

    def _get_result_summary(self, tmp_result):
        if self.aggr_type == "mean":
            return np.mean(tmp_result, axis=0)
        if self.aggr_type == "median":
            return np.median(tmp_result, axis=0)
        raise Exception(Messages.get_message(str(self.aggr_type), message_id="VARNEXTSLIBS0054E"))

    def predict(self, X):
        """The ``aggr_type`` (median or mean) of the predictions of all bagged members for ``X``."""
        return self._get_result_summary(self._pool(X))

    def predict_interval(self, X, percentile=95):
        """Per sample, the (lower, upper) percentiles of the bagged members' predictions that
        hold ``percentile`` per cent of them: the spread of the bagged fits, not a calibrated
        prediction interval for new observations. A ``percentile`` above 100 or below -100 asks
        numpy for a percentile outside 0 to 100, which it refuses with ValueError; below 0 the
        lower bound lies above the upper one."""
        pool = self._pool(X)
        lower_bound = np.percentile(pool, (100 - percentile) / 2, axis=0)
        upper_bound = np.percentile(pool, 100 - (100 - percentile) / 2, axis=0)
        return np.array([lower_bound, upper_bound]).T
