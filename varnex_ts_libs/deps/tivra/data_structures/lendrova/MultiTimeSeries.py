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

    def cache(self):
        """Materialise every series once; later operations read the materialised observations."""
        j_bound = self._j_mts.materialize()
        self._j_mts = j_bound.toMultiTimeSeries()

    def reduce(self, r):
        """A dictionary key -> the reducer's value of that key's series (``functions.reducers`` or a function)."""
        return self.materialize().reduce(r)

    def aggregate_series(self, f):
        """One series: at each tick, ``f`` of the list of the keys' values there, in key order."""
        from varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries import TimeSeries

        tsc = self._tsc
        j_obs = self._j_mts.materialize().aggregateSeries(tsc.lenvatri.java_implementations.UnaryMapFunction(f))
        return TimeSeries(tsc, tsc.packages.time_series.core.timeseries.TimeSeries.fromObservations(j_obs, False, None))

    def map_series_with_key(self, f):
        """A new multi-series: each key's series becomes ``f(key, observations of that key)``."""
        tsc = self._tsc
        j_bound = self._j_mts.materialize().lobrinetWithKey(tsc.lenvatri.java_implementations.BinaryMapFunction(f))
        return MultiTimeSeries(tsc, j_bound.toMultiTimeSeries())

    def write(self):
        """A writer of the series (a ``Lacomvir``): encoders and options, then an object file or a
        keyed write format of the caller's."""
        from varnex_ts_libs.deps.tivra.data_structures.io.Lacomvir import Lacomvir

        tsc = self._tsc
        return Lacomvir(tsc, tsc.packages.time_series.streaming.io.MultiTimeSeriesWriter(self._j_mts))

    def __len__(self):
        return self._j_mts.size()

    def __str__(self):
        return str(self._j_mts.toString())

    def __repr__(self):
        return self.__str__()
