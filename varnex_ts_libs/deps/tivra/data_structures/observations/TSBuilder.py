"""Base of the series builders."""

from abc import ABCMeta, abstractmethod


class TSBuilder(object, metaclass=ABCMeta):
    """Collects observations and hands them to the engine as one series."""

    def __init__(self, tsc):
        self._tsc = tsc

    @abstractmethod
    def add(self, *args):
        pass

    @abstractmethod
    def result(self, granularity=None, start_time=None):
        pass
