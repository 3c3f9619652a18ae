"""A series held by the engine."""

_TICK_MIN = -(2 ** 63)
_TICK_MAX = 2 ** 63 - 1


def _is_callable(obj):
    try:
        return hasattr(obj, "__call__")
    except Exception:
        return False


def _microsecond_dates(start_time, ticks, step_millis):
    """The date-times start_time + tick * step_millis ms counted in microseconds, for dates beyond
    the nanosecond range of pandas' default unit (the year 1600 of a series converted from a
    datetime64[s] column): OverflowError when a date lies beyond the microsecond range too."""
    import numpy as np
    import pandas as pd

    start = pd.Timestamp(start_time).as_unit("us")
    begin = int(start.asm8.astype(np.int64))  # microseconds since 1970 (in UTC when aware)
    offsets = [int(tick) * step_millis * 1000 for tick in ticks]  # exact, in Python integers
    # The dates too: start + offset is counted in the same 64 bits (whose lowest value is NaT).
    if offsets and not (-(2 ** 63) < min(offsets) <= max(offsets) < 2 ** 63
                        and -(2 ** 63) < begin + min(offsets) <= begin + max(offsets) < 2 ** 63):
        raise OverflowError("the time ticks lie beyond the range of date-times")
    return start + pd.to_timedelta(np.array(offsets, dtype=np.int64).astype("timedelta64[us]"))


class TimeSeries:
    """View of an engine series (``_j_ts``), optionally with the library ``TRS`` it was built on."""

    def __init__(self, tsc, j_ts, trs=None):
        self._tsc = tsc
        self._j_ts = j_ts
        self._trs = trs

    @property
    def trs(self):
        return self._trs

    def materialize(self, start=None, end=None, inclusive_bounds=False):
        """The observations (of the tick window [start, end] when bounds are given)."""
        from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries

        if start is None and end is None:
            j_obs = self._j_ts.materialize()
        else:
            j_obs = self._j_ts.materialize(_TICK_MIN if start is None else start,
                                           _TICK_MAX if end is None else end, bool(inclusive_bounds))
        return BoundTimeSeries(self._tsc, j_obs)

    def map(self, func):
        """The series of ``func`` of every value (a function, an engine expression, a constant or
        the marker of ``expressions.id``)."""
        from varnex_ts_libs.deps.tivra.functions import expressions

        if _is_callable(func):
            func = self._tsc.lenvatri.java_implementations.UnaryMapFunction(func)
        return TimeSeries(self._tsc, self._j_ts.map(expressions._wrap_object_expression(func)), self._trs)

    def resample(self, sampling_rate, interpolator):
        """The series on the ticks first tick + k * ``sampling_rate``, gaps filled by ``interpolator``."""
        if _is_callable(interpolator):
            interpolator = self._tsc.lenvatri.java_implementations.Interpolator(interpolator)
        return TimeSeries(self._tsc, self._j_ts.resample(sampling_rate, interpolator), self._trs)

    def describe(self):
        """The statistics of the series (a ``Stats``)."""
        from varnex_ts_libs.deps.tivra.data_structures.Stats import Stats

        return Stats(self._tsc, self._j_ts.describe())

    def fillna(self, interpolator, null_value=None):
        """The series with its missing values (``null_value``; None or NaN: the NaN values) filled by
        ``interpolator`` (from ``functions.interpolators`` or ``functions.pemrodix``)."""
        return TimeSeries(self._tsc, self._j_ts.fillna(interpolator, null_value), self._trs)

    def to_df(self, convert_dates=False):
        """The observations as a frame: "timestamp" (the time ticks) first, then one column per value
        (the values of a key "timestamp" under the next free name, timestamp.0 or after).

        With ``convert_dates`` and a time reference the ticks become date-times
        (start time + tick * granularity, the granularity in the whole milliseconds that the
        engine counts ticks in); otherwise they stay numbers.
        """
        import datetime
        import itertools

        import pandas as pd

        from varnex_ts_libs.deps.tivra.data_structures.cross_language.Mardolin import _TIME_COLUMN_ATTR

        frame = self.materialize().to_df(array_index_to_col=True)
        # The ticks are in the column the frame names as its time column: a map series with a key
        # "time_tick" holds that key's values in the first column and its ticks in "time_tick.0".
        ticks = frame.pop(frame.attrs.get(_TIME_COLUMN_ATTR, "time_tick"))
        if "timestamp" in frame.columns:
            # The values of a key "timestamp" take the next free name (timestamp.0, ...), so that
            # the name stands for the ticks alone, as the bound frame moves its ticks off a key
            # "time_tick"; a refusal failed every caller that reads the frame by position.
            free = next(name for name in ("timestamp.%d" % i for i in itertools.count())
                        if name not in frame.columns)
            frame = frame.rename(columns={"timestamp": free})
        frame.insert(0, "timestamp", ticks)
        if convert_dates and self._trs is not None:
            ticks = frame.iloc[:, 0].to_numpy()
            # A granularity of 1.5 ms is a time reference of 1 ms ticks (the engine's): its ticks
            # were put 1.5 ms apart.
            step = self._trs.granularity // datetime.timedelta(milliseconds=1)
            millis = datetime.timedelta(milliseconds=step)
            try:
                dates = pd.Timestamp(self._trs.start_time) + pd.to_timedelta(ticks * millis)
            except (OverflowError, pd.errors.OutOfBoundsDatetime, pd.errors.OutOfBoundsTimedelta):
                dates = _microsecond_dates(self._trs.start_time, ticks, step)
            frame.isetitem(0, dates)
        return frame

    def __str__(self):
        return str(self._j_ts.toString())

    def __repr__(self):
        return self.__str__()
