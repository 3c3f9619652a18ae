"""Base classes of the feature-engineering transformers.

`DataTransformer` is the scikit-learn estimator base of the window transformers;
`TargetTransformer` marks a transformer that also changes the target and offers
`inverse_transform(y)` for predictions.
"""

from sklearn.base import BaseEstimator


class DataTransformer(BaseEstimator):
    """Estimator base of the transformers: parameters come from the constructor keywords."""

    def fit(self, X, y=None):
        """Nothing to learn; returns self."""
        return self

    def transform(self, X, y=None):
        """Defined by the concrete transformer; here it raises NotImplementedError."""
        raise NotImplementedError("transform is defined by the concrete transformer")

    def fit_transform(self, X, y=None):
        """Fit, then return what `transform` returns (for the window transformers, a pair or a triple)."""
        return self.fit(X, y).transform(X, y)


class TargetTransformer:
    """Marker base of transformers that change the target; estimators apply their `inverse_transform`."""
