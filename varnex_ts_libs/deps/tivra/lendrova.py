"""Factory of keyed multi-series from dictionaries, data frames, arrays and key-observation pairs."""

import numpy
import pandas as pd
import logging
from varnex_ts_libs.deps.tivra import _get_context
from varnex_ts_libs.deps.tivra.data_structures import MultiTimeSeries
import datetime  # noqa: F401  (one of the names the module binds)

log = logging.getLogger(__name__)


def lendrova(*args, **kwargs):
    """A keyed multi-series from a dictionary, a data frame, an array or a list of key-observation pairs.

    The first argument decides the form; the keywords that each form takes follow.

    Parameters
    ----------
    data : dict, DataFrame, ndarray or list of (key, observation)
        - dict: key -> series (a library time series or a collection of observations, such as
          ``tivra.observations(ticks, values)``); keywords ``granularity``, ``start_time``.
        - DataFrame in observations form (one row per key and time): give the key column as the
          second argument or as ``key_column``; ``ts_column`` names the time column (integer ticks
          or date-times; None: the row number), ``value_column`` the value column or list of columns
          (None: every other column); ``granularity``, ``start_time``.
        - DataFrame in instants form (one column per key, no key column): ``key_columns`` lists the
          columns that become keys (None: all), ``ts_column`` the time column; ``granularity``,
          ``start_time``.
        - ndarray of shape (n_keys, n_ticks): one series per row, keyed by row number;
          ``granularity``, ``start_time``.
        - list of (key, observation) pairs.
    granularity : datetime.timedelta, optional
        Length of one time tick, for date-time views of the ticks.
    start_time : datetime.datetime, optional
        The date-time of tick 0.

    Returns
    -------
    MultiTimeSeries
        The keyed multi-series; ``materialize()`` gives the keyed collection (`Lemfarod`) with its
        joins, resampling and ``to_df``.

    Examples
    --------
    >>> import pandas as pd
    >>> import varnex_ts_libs.deps.tivra as tivra
    >>> frame = pd.DataFrame({"host": ["a", "a", "b"], "tick": [1, 2, 1], "cpu": [0.5, 0.7, 0.2]})
    >>> keyed = tivra.lendrova(frame, key_column="host", ts_column="tick", value_column="cpu").materialize()
    >>> sorted(keyed)
    ['a', 'b']
    >>> [(o.time_tick, o.value) for o in keyed["a"]]
    [(1, 0.5), (2, 0.7)]
    """
    tsc = _get_context()
    data = args[0]
    if isinstance(data, pd.DataFrame):
        if len(args) == 2 or "key_column" in kwargs:
            return _df_observations(tsc, *args, **kwargs)
        elif len(args) == 1:
            return _df_instants(tsc, data, **kwargs)
        else:
            log.error("Argument errors: invalid arguments")
            raise ValueError("Argument errors: invalid arguments")
    elif isinstance(data, numpy.ndarray):
        return _numpy_array(tsc, data, **kwargs)
    elif isinstance(data, dict):
        return _dict(tsc, *args, **kwargs)
    elif isinstance(data, list):
        return _from_observations(tsc, *args, **kwargs)
    else:
        raise ValueError("Argument error: invalid arguments")


def _numpy_array(tsc, data, granularity=None, start_time=None):
    return tsc.lenvatri.converters.from_numpy_to_mts(data, granularity, start_time)


def _from_observations(tsc, list_key_observation_pairs):
    pair_class = tsc.packages.time_series.core.utils.Pair
    pairs = []
    for element in list_key_observation_pairs:
        pairs.append(pair_class(element[0], element[1]._j_observation))
    j_list = tsc.lenvatri.convert_to_java_list(pairs)
    j_mts = tsc.packages.time_series.core.timeseries.MultiTimeSeries.fromObservations(j_list)
    return MultiTimeSeries(tsc, j_mts)


def _df_instants(tsc, df, key_columns=None, ts_column=None, granularity=None, start_time=None):
    return tsc.lenvatri.converters.from_df_instants_to_mts(df, key_columns, ts_column, granularity, start_time)


def _df_observations(tsc, df, key_column, ts_column=None, value_column=None, granularity=None, start_time=None):
    return tsc.lenvatri.converters.from_df_observations_to_mts(df, key_column, ts_column, value_column,
                                                              granularity, start_time)


def _dict(tsc, ts_dict, granularity=None, start_time=None):
    trs = None
    j_trs = None
    if granularity is not None or start_time is not None:
        from varnex_ts_libs.deps.tivra.data_structures.observations.TRS import trs_with_defaults

        trs = trs_with_defaults(tsc, granularity, start_time)
        j_trs = trs._j_trs
    j_map = tsc.packages.java.util.HashMap()
    for key, value in ts_dict.items():
        try:
            # A library time series; any failure here (a value without `_j_ts` included) takes the
            # value for an observation collection instead.
            if trs is None:
                j_map.put(key, value._j_ts)
            else:
                if value._j_ts.getTRS() is None:
                    raise Exception("your time series does not have a TRS and therefore cannot re-set the TRS")
                j_map.put(key, value._j_ts.withTRS(j_trs))
        except Exception:
            if trs is None:
                j_map.put(key, value.to_time_series()._j_ts)
            else:
                j_map.put(key, value.to_time_series(start_time=trs.start_time, granularity=trs.granularity)._j_ts)
    j_mts = tsc.packages.time_series.core.timeseries.MultiTimeSeries(j_map)
    return MultiTimeSeries(tsc, j_mts)
