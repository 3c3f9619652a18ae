from abc import ABCMeta, abstractmethod


class Melcatrin(object, metaclass=ABCMeta):
    @abstractmethod
    def evaluate(self, time_series_left, time_series_right, start, end, inclusive_bounds):
        pass
