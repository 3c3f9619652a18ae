"""A keyed multi-series held by the engine."""


class MultiTimeSeries:
    """View of an engine multi-series (``_j_mts``): one series per key."""

    def __init__(self, tsc, j_mts):
        self._tsc = tsc
        self._j_mts = j_mts

    @property
    def keys(self):
        """The keys of the series, in the multi-series' order."""
        return list(self._j_mts.getKeys())

    def materialize(self, start=None, end=None, inclusive_bounds=False):
        """The keyed collection of the observations (of the tick window when bounds are given)."""
        from varnex_ts_libs.deps.tivra.data_structures.observations.Lemfarod import Lemfarod

        if start is None and end is None:
            j_bound = self._j_mts.materialize()
        else:
            j_bound = self._j_mts.materialize(-(2 ** 63) if start is None else start,
                                              2 ** 63 - 1 if end is None else end, bool(inclusive_bounds))
        return Lemfarod(self._tsc, j_bound)

    def transform(self, t):
        """A new multi-series: every series transformed by the engine unary transform ``t``."""
        return MultiTimeSeries(self._tsc, self._j_mts.transform(t))

    def __len__(self):
        return self._j_mts.size()

    def __str__(self):
        return str(self._j_mts.toString())

    def __repr__(self):
        return self.__str__()
