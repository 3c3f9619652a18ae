"""One observation: a time tick and a value."""

import operator

from varnex_ts_libs.utils._shown import shown


def _tick(time_tick):
    if isinstance(time_tick, float) and time_tick.is_integer():
        return int(time_tick)
    try:
        return operator.index(time_tick)
    except TypeError:
        raise TypeError("a time tick must be an integer, got %s" % shown(time_tick)) from None


class Observation:
    """An observation with its engine counterpart in ``_j_observation``."""

    def __init__(self, tsc, time_tick, value):
        self._tsc = tsc
        self.time_tick = time_tick
        self.value = value
        self._j_observation = tsc.packages.time_series.core.observation.Observation(_tick(time_tick), value)

    def __eq__(self, other):
        return isinstance(other, Observation) and self.time_tick == other.time_tick and self.value == other.value

    def __hash__(self):
        return hash(self.time_tick)

    def __str__(self):
        return "(%s, %s)" % (self.time_tick, self.value)

    def __repr__(self):
        return "Observation(%r, %r)" % (self.time_tick, self.value)
