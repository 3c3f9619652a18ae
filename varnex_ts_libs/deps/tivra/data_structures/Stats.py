"""Read-only view of the statistics the engine computes when it describes a series."""

from varnex_ts_libs.deps.tivra.data_structures.observations.Observation import Observation


class Stats:
    """Statistics of one series.

    top: the element that occurs most often (any type); unique: number of distinct elements
    (integer); frequency: number of occurrences of the top element (integer); first, last: the first
    and the last observation (``Observation``); count: number of observations in the series
    (integer); min_inter_arrival_time, max_inter_arrival_time: smallest and largest time between
    observations (integer); mean_inter_arrival_time: mean time between observations (float).
    """

    def __init__(self, tsc, j_stats):
        self._tsc = tsc
        self._j_stats = j_stats

    @property
    def top(self):
        """The element that occurs most often."""
        return self._j_stats.top()

    @property
    def unique(self):
        """The number of distinct elements."""
        return self._j_stats.unique()

    @property
    def frequency(self):
        """The number of occurrences of the top element."""
        return self._j_stats.frequency()

    @property
    def first(self):
        """The first observation."""
        j_obs = self._j_stats.first()
        return Observation(self._tsc, j_obs.getTimeTick(), j_obs.getValue())

    @property
    def last(self):
        """The last observation."""
        j_obs = self._j_stats.last()
        return Observation(self._tsc, j_obs.getTimeTick(), j_obs.getValue())

    @property
    def count(self):
        """The number of observations in the series."""
        return self._j_stats.count()

    @property
    def min_inter_arrival_time(self):
        """The smallest time between observations."""
        return self._j_stats.minInterArrivalTime()

    @property
    def max_inter_arrival_time(self):
        """The largest time between observations."""
        return self._j_stats.maxInterArrivalTime()

    @property
    def mean_inter_arrival_time(self):
        """The mean time between observations."""
        return self._j_stats.meanInterArrivalTime()

    def __str__(self):
        return str(self._j_stats.toString())

    def toString(self):
        """The engine's text of the statistics."""
        return self._j_stats.toString()
