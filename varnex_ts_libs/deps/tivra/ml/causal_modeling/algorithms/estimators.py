"""
CausalityEstimator class: to be inherited by causal algorithm implementations
"""

import abc

from sklearn.base import BaseEstimator


class CausalityEstimator(BaseEstimator):
    """Common base of the causal-discovery estimators.

    Derived estimators learn a causal structure with ``fit`` and report the causes of every
    variable with their weights through ``get_weighted_causes``. The base accepts and ignores
    any constructor arguments and holds no state; both operations raise
    ``NotImplementedError`` until a derived class overrides them (the abstract marks are
    informative only, the class is not an ``abc.ABCMeta`` class).
    """

    def __init__(self, *argv, **kwargs):
        pass

    @abc.abstractmethod
    def fit(self, *argv, **kwargs):
        """Learn the causal structure from data (provided by derived estimators)."""
        raise NotImplementedError

    @abc.abstractmethod
    def get_weighted_causes(self, *argv, **kwargs):
        """The learned causes of each variable with their weights (provided by derived estimators)."""
        raise NotImplementedError
