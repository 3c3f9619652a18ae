"""Package-level functions of the time-series library."""


_context_module = []  # the context module once imported (imported on first use, not with the package)


def _get_context():
    """The process's engine context (created on first use)."""
    if not _context_module:
        from varnex_ts_libs.deps.tivra.data_structures import context

        _context_module.append(context)
    return _context_module[0].get_or_create()


def time_series(data, *args, **kwargs):
    """A library ``TimeSeries`` from a data frame or from anything numpy reads as an array.

    For a frame the arguments after ``data`` are those of ``from_df_to_ts`` (time column, value
    column(s), granularity, start time); for an array those of ``from_numpy_to_ts`` (granularity,
    start time).
    """
    import numpy as np
    import pandas as pd

    converters = _get_context().lenvatri.converters
    if isinstance(data, pd.DataFrame):
        return converters.from_df_to_ts(data, *args, **kwargs)
    return converters.from_numpy_to_ts(np.asarray(data), *args, **kwargs)


def builder():
    """A new, empty series builder."""
    from varnex_ts_libs.deps.tivra.data_structures.cross_language.Lustavor import Lustavor

    return Lustavor(_get_context())


def observations(time_ticks=None, values=None):
    """An observation collection: empty without arguments, else ticks paired with values by position."""
    import numpy as np

    from varnex_ts_libs.deps.tivra.data_structures.cross_language.PythonObservationCollection import (
        PythonObservationCollection,
    )
    from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries

    tsc = _get_context()
    if time_ticks is None and values is None:
        return builder().result()
    if time_ticks is None or values is None:
        raise TypeError("observations() takes both the time ticks and the values, or neither")
    collection = PythonObservationCollection((np.asarray(time_ticks), np.asarray(values)), iat=None)
    return BoundTimeSeries(tsc, tsc.packages.time_series.core.timeseries.BoundTimeSeries(collection))


def observation(time_tick, value):
    """An observation of ``value`` at ``time_tick`` (to put on a stream's queue)."""
    from varnex_ts_libs.deps.tivra.data_structures.observations.Observation import Observation

    return Observation(_get_context(), time_tick, value)
