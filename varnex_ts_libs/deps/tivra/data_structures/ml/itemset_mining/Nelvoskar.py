"""View of the statistics of a discriminatory item set."""

from varnex_ts_libs.deps.tivra.data_structures.ml.itemset_mining.DurationStatistics import DurationStatistics


class Nelvoskar:
    """Container for the statistics of a discriminatory item set, produced by a discriminatory
    item-set mining algorithm that compares a left set of sequences ("L-set") with a right set
    ("R-set").

    The statistics fall into three groups: coverage (sizes, binary-match frequencies and coverage of
    each side), lift, and length statistics (the durations of the item set's matches).
    """

    def __init__(self, j_statistics):
        self._j_statistics = j_statistics
        self._duration_statistics = DurationStatistics(j_statistics.durationStatistics())

    @property
    def original_size_left(self):
        """int: the number of sequences in the left set that match the item set"""
        return self._j_statistics.originalSizeLeft()

    @property
    def original_size_right(self):
        """int: the number of sequences in the right set that match the item set"""
        return self._j_statistics.originalSizeRight()

    @property
    def duration_statistics(self):
        """DurationStatistics: statistics on the durations of the item set's matches in the series"""
        return self._duration_statistics

    @property
    def binary_match_norm_frequency_left(self):
        """int: the number of matches in the left set, where any number of matches of the item set
        counts as one match"""
        return self._j_statistics.binaryMatchNormFrequencyLeft()

    @property
    def binary_match_norm_frequency_right(self):
        """int: the number of matches in the right set, where any number of matches of the item set
        counts as one match"""
        return self._j_statistics.binaryMatchNormFrequencyRight()

    @property
    def coverage_left(self):
        """float: the coverage of the left set for the item set (binary_match_norm_frequency_left /
        original_size_left)"""
        return self._j_statistics.coverageLeft()

    @property
    def coverage_right(self):
        """float: the coverage of the right set for the item set (binary_match_norm_frequency_right /
        original_size_right)"""
        return self._j_statistics.coverageRight()

    @property
    def lift(self):
        """float: how many times more likely the item set is to occur in the left set than in the
        right set"""
        return self._j_statistics.lift()

    def __str__(self):
        return str(self._j_statistics.toString())

    def __repr__(self):
        return self.__str__()
