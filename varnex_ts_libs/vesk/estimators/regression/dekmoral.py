"""Two-level stacking regressor.

Importing this module makes the whole process ignore deprecation and future warnings.
"""

import warnings

import numpy as np
import scipy.sparse as sparse
from sklearn.base import BaseEstimator, RegressorMixin, clone

warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=FutureWarning)


class StackRegressor(BaseEstimator, RegressorMixin):
    """Stacking regressor: base regressors fitted on the whole training data and a meta
    regressor fitted on their in-sample predictions.

    With ``use_meta_features_only`` true the meta regressor sees the input features followed
    by the base predictions, otherwise the base predictions alone. With ``refit`` true the
    given regressors are cloned before fitting, otherwise they are fitted in place.

    Parameters
    ----------
    base_models : list of regressors
        The first-level regressors, each with ``fit(X, y)`` and ``predict(X)`` giving one column.
    meta_model : regressor
        The second-level regressor, fitted on the base predictions.
    use_meta_features_only : bool, default=True
        True: the meta regressor sees the input features followed by the base predictions;
        False: the base predictions alone.
    refit : bool, default=True
        True: fit clones of the given regressors; False: fit the given objects themselves.

    Attributes
    ----------
    base_models_ : list of regressors
        The fitted first-level regressors.
    meta_model_ : regressor
        The fitted second-level regressor.
    """

    def __init__(self, base_models, meta_model, use_meta_features_only=True, refit=True):
        self.base_models = base_models
        self.meta_model = meta_model
        self.use_meta_features_only = use_meta_features_only
        self.refit = refit

    def fit(self, X, y):
        """Fit the base models (clones of them with ``refit``) on ``X`` and ``y``, then the meta model on
        their predictions (beside ``X`` with ``use_meta_features_only``); returns self."""
        if self.refit:
            self.base_models_ = clone(self.base_models)
            self.meta_model_ = clone(self.meta_model)
        else:
            self.base_models_ = self.base_models
            self.meta_model_ = self.meta_model
        for model in self.base_models_:
            model.fit(X, y)
        meta_features = self._generate_meta_features(X)
        if self.use_meta_features_only:
            meta_input = self._join(X, meta_features)
        else:
            meta_input = meta_features
        self.meta_model_.fit(meta_input, y)
        return self

    def _generate_meta_features(self, X):
        return np.column_stack([model.predict(X) for model in self.base_models_])

    @staticmethod
    def _join(X, meta_features):
        if sparse.issparse(X):
            return sparse.hstack((X, meta_features))
        return np.hstack((X, meta_features))

    def predict(self, X):
        """The meta model's predictions from the base models' predictions for ``X``, built as in ``fit``."""
        meta_features = self._generate_meta_features(X)
        if self.use_meta_features_only:
            meta_input = self._join(X, meta_features)
        else:
            meta_input = meta_features
        return self.meta_model_.predict(meta_input)
