"""Materialised observations of one series (an observation collection)."""


class BoundTimeSeries:
    """View of an engine observation collection, in tick order.

    ``j_bts`` is an engine collection, an engine series (materialised here) or None (no series).
    """

    def __init__(self, tsc, j_bts):
        self._tsc = tsc
        if j_bts is not None and isinstance(j_bts, tsc.packages.time_series.core.timeseries.TimeSeries):
            j_bts = j_bts.materialize()
        self._j_observations = j_bts

    def _raw_iter(self):
        """An iterator of (time tick, value) pairs in order."""
        if self._j_observations is None:
            return iter(())
        return self._j_observations.pairIterator()

    def __len__(self):
        return 0 if self._j_observations is None else self._j_observations.size()

    def __iter__(self):
        from varnex_ts_libs.deps.tivra.data_structures.observations.Observation import Observation

        for time_tick, value in self._raw_iter():
            yield Observation(self._tsc, time_tick, value)

    def _edge(self, which):
        from varnex_ts_libs.deps.tivra.data_structures.observations.Observation import Observation

        if len(self) == 0:
            raise IndexError("the series has no observations")
        j_obs = getattr(self._j_observations, which)()
        return Observation(self._tsc, j_obs.getTimeTick(), j_obs.getValue())

    def first(self):
        return self._edge("first")

    def last(self):
        return self._edge("last")

    def to_numpy(self):
        """The observations as a pair of numpy arrays: (time ticks, values)."""
        return self._tsc.lenvatri.converters.bound_ts_to_numpy(self)

    def to_df(self, array_index_to_col=False):
        """The observations as a pandas data frame: a "time_tick" column and the value column(s).

        Parameters
        ----------
        array_index_to_col : bool, default=False
            Values that are lists or arrays are spread over one column per position.
        """
        return self._tsc.lenvatri.converters.bound_ts_to_df(self, array_index_to_col)

    def to_time_series(self, start_time=None, granularity=None):
        """The series of these observations; with a start time or granularity, on that reference."""
        from varnex_ts_libs.deps.tivra.data_structures.observations.TRS import trs_with_defaults
        from varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries import TimeSeries

        j_ts_class = self._tsc.packages.time_series.core.timeseries.TimeSeries
        if start_time is None and granularity is None:
            return TimeSeries(self._tsc, j_ts_class.fromObservations(self._j_observations, False, None))
        trs = trs_with_defaults(self._tsc, granularity, start_time)
        if self._j_observations.getTRS() is None:
            j_ts = j_ts_class.fromObservations(self._j_observations, False, trs._j_trs)
        else:
            j_ts = j_ts_class.fromObservations(self._j_observations, False, None).withTRS(trs._j_trs)
        return TimeSeries(self._tsc, j_ts, trs)

    def __str__(self):
        return "[]" if self._j_observations is None else str(self._j_observations.toString())

    def __repr__(self):
        return self.__str__()
