"""Holder of the engine's statistics of match durations."""


class DurationStatistics:
    """Statistics of the durations of an item set's matches, kept as the engine object
    ``_j_duration_statistics`` (count, least, greatest, mean and standard deviation)."""

    def __init__(self, j_duration_statistics):
        self._j_duration_statistics = j_duration_statistics

    def __str__(self):
        return str(self._j_duration_statistics.toString())

    def __repr__(self):
        return self.__str__()
