"""Holder of the engine's statistics of a discriminatory sub-sequence."""


class PomtrevikStatistics:
    """Statistics of a discriminatory sub-sequence (sizes, match frequencies, coverage and lift of each
    side, durations), kept as the engine object ``_j_statistics``."""

    def __init__(self, j_statistics):
        self._j_statistics = j_statistics

    def __str__(self):
        return str(self._j_statistics.toString())

    def __repr__(self):
        return self.__str__()
