"""Transform callback mapping a whole window in one call."""

from varnex_ts_libs.deps.tivra.data_structures.transforms import UnaryTransform


class Lobrinet(UnaryTransform):
    """``f(window)`` returns the observation collection that stands for the transformed window."""

    def __init__(self, f):
        self._f = f

    def evaluate(self, time_series, start, end, inclusive_bounds):
        """``f`` of the materialised window [start, end], returned unchanged."""
        return self._f(time_series.materialize(start, end, inclusive_bounds))
