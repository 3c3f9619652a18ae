"""Identity step of the stage graphs."""

from sklearn.base import BaseEstimator, TransformerMixin


class NoOp(BaseEstimator, TransformerMixin):
    """No-operation transformer: the empty option of a stage of a `VESKPipeline`.

    With the stages ``[[PCA(), NoOp()], [RandomForestRegressor()]]`` the search tries the
    regressor both after a PCA transformation and on the untransformed data.
    """

    def __init__(self):
        pass

    def fit(self, *args):
        """Nothing to learn; returns self."""
        return self

    def transform(self, X, *args):
        """``X`` itself, unchanged."""
        return X
