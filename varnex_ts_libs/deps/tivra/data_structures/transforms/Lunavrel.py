"""Transform callback mapping a window observation by observation."""

from varnex_ts_libs.deps.tivra.data_structures.transforms import UnaryTransform
import varnex_ts_libs.deps.tivra


class Lunavrel(UnaryTransform):
    """``f(observation)`` returns the output observation of each observation of the window."""

    def __init__(self, f):
        self._f = f

    def evaluate(self, time_series, start, end, inclusive_bounds):
        """The window [start, end] with each observation mapped through ``f``."""
        observations = time_series.materialize(start, end, inclusive_bounds)
        builder = varnex_ts_libs.deps.tivra.builder()
        for o in observations:
            builder.add(self._f(o))
        return builder.result()
