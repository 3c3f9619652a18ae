"""Base of the unary transforms that run in the interpreter."""

from abc import ABCMeta, abstractmethod


class UnaryTransform(object, metaclass=ABCMeta):
    """``evaluate(time_series, start, end, inclusive_bounds)`` returns the observations of the window."""

    @abstractmethod
    def evaluate(self, time_series, start, end, inclusive_bounds):
        pass
