"""Matcher of an item-set sequence against a series, run by the engine."""

from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries


class Naskobril:
    """A function that matches an item-set sequence to an observation collection.

    The item sets must match observations in order: an item set matches an observation when each of
    its items matches (by the engine matcher ``j_matcher``) one of the observation's items, which are
    the elements of a list value or the value itself.
    """

    def __init__(self, tsc, j_matcher):
        self._tsc = tsc
        self._j_matcher = j_matcher

    def matches(self, py_itemset_sequence, series):
        """The match of ``py_itemset_sequence`` (a ``Pudrakel``) in ``series`` (an observation
        collection) as an observation collection, or None when they do not match."""
        functions = self._tsc.packages.time_series.ml.sequence_mining.functions
        if len(series) != 0 and self._tsc.lenvatri.is_instance_of_java_class(series.first().value, "java.util.List"):
            matcher = functions.PythonListMatcher(self._j_matcher, series._j_observations)
        else:
            matcher = functions.PythonSingletonMatcher(self._j_matcher, series._j_observations)
        result = matcher.matches(py_itemset_sequence._j_itemset_sequence)
        if result is None:
            return None
        return BoundTimeSeries(self._tsc, result)
