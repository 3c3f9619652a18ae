"""An iterative imputer whose fitted state pickles without the library's private record type.

scikit-learn's `IterativeImputer` keeps its fitted imputation sequence as records of a private
named-tuple type; `ExtendedIterativeImputer` holds them as plain dictionaries while it is at
rest and turns them back into records only for the length of a call.
"""

import copy

from sklearn.experimental import enable_iterative_imputer  # noqa: F401  (makes IterativeImputer importable)
from sklearn.impute import IterativeImputer
from sklearn.impute._iterative import _ImputerTriplet


class ExtendedIterativeImputer(IterativeImputer):
    """`IterativeImputer` that keeps its imputation sequence as plain dictionaries at rest.

    Construction and parameters are those of scikit-learn's `IterativeImputer`.

    Attributes
    ----------
    new_imputation_sequence_ : list of dict
        The fitted imputation sequence, one dictionary per step with the keys
        ``feat_idx``, ``neighbor_feat_idx`` and ``estimator``.
    imputation_sequence_ : list
        Empty at rest; holds the records only while a call runs.
    """

    def fit(self, X, y=None):
        """Fit the imputer on `X` and return it, its sequence stored as dictionaries."""
        result = super().fit(X, y)
        self._forward_conversion()
        self.imputation_sequence_ = []
        return result

    def transform(self, X):
        """Impute the gaps of `X` with the fitted sequence.

        The records are rebuilt on a shallow copy of the imputer that serves this call alone, so
        the imputer itself stays at rest, also while the call runs: calls made meanwhile on the
        same imputer each impute with the whole sequence.
        """
        worker = copy.copy(self)
        worker._back_to_original()
        return super(ExtendedIterativeImputer, worker).transform(X)

    def fit_transform(self, X, y=None):
        """Fit the imputer on `X` and return `X` imputed."""
        result = super().fit_transform(X, y)
        # Every fit replaces the stored sequence, also by none (a fit of no iteration).
        self.new_imputation_sequence_ = [record._asdict() for record in self.imputation_sequence_]
        self.imputation_sequence_ = []
        return result

    def _forward_conversion(self):
        """Copy the records of `imputation_sequence_` into dictionaries, when there are any."""
        records = self.imputation_sequence_
        if len(records) == 0:
            return
        self.new_imputation_sequence_ = [record._asdict() for record in records]

    def _back_to_original(self):
        """Rebuild the records from the dictionaries, when there are any."""
        entries = self.new_imputation_sequence_
        if len(entries) == 0:
            return
        self.imputation_sequence_ = [_ImputerTriplet(**entry) for entry in entries]
