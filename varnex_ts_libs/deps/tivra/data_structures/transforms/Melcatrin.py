"""Base of the transforms of two series that run in the interpreter."""

import abc


class Melcatrin(object, metaclass=abc.ABCMeta):
    """A subclass implements ``evaluate`` over one window of a left and a right series."""

    @abc.abstractmethod
    def evaluate(self, time_series_left, time_series_right, start, end, inclusive_bounds):
        """given a data_structures return a realized time series (ObservationCollection)"""
        pass
