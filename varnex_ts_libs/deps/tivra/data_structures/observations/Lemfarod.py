"""Keyed collection of series held by the engine (one series per key)."""

import pandas as pd  # noqa: F401

from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries
from varnex_ts_libs.deps.tivra.data_structures.transforms import Melcatrin, UnaryTransform  # noqa: F401


def _is_callable(obj):
    try:
        return hasattr(obj, "__call__")
    except Exception:
        return False


def _distinct_key_dictionary(pairs):
    """A dictionary of the (key, value) `pairs` of a collection; ValueError for two keys that the
    engine keeps apart but a dictionary takes as one (2**70 and float(2**70)), rather than leave
    one value out."""
    result = {}
    for key, value in pairs:
        if key in result:
            held = next((k for k in result if k is key or k == key), key)
            raise ValueError("the keys %r and %r are distinct in the engine but one key in a Python dictionary"
                             % (held, key))
        result[key] = value
    return result


class Lemfarod:
    """A materialised keyed series: a read-only mapping from key to `BoundTimeSeries`, with the
    engine's keyed operations (maps, filters, transforms, joins, resampling, segmentations,
    reductions) and its numpy (`to_numpy`) and frame (`to_df`) views.

    Not built directly: ``tivra.lendrova(...)`` makes a keyed multi-series (from a dictionary, a
    data frame, an array or key-observation pairs) and its ``materialize()`` gives this collection.

    Parameters
    ----------
    tsc : context
        The library's engine context.
    j_bound_mts : engine object
        The engine's keyed collection that this object wraps.

    Examples
    --------
    >>> import varnex_ts_libs.deps.tivra as tivra
    >>> cpu = tivra.lendrova({"a": tivra.observations([1, 2, 3], [0.5, 0.7, 0.9])}).materialize()
    >>> mem = tivra.lendrova({"a": tivra.observations([2, 3], [40.0, 42.0])}).materialize()
    >>> [(o.time_tick, o.value) for o in cpu.inner_join(mem)["a"]]
    [(2, [0.7, 40.0]), (3, [0.9, 42.0])]
    >>> cpu.to_df()
       time_tick  value key
    0          1    0.5   a
    1          2    0.7   a
    2          3    0.9   a
    """

    def __init__(self, tsc, j_bound_mts):
        self._tsc = tsc
        self._j_bound_mts = j_bound_mts

    def __str__(self):
        return str(self._j_bound_mts.toString())

    def __repr__(self):
        return self.__str__()

    def __len__(self):
        return self._j_bound_mts.size()

    def __getitem__(self, item):
        return BoundTimeSeries(self._tsc, self._j_bound_mts.get(item))

    def __iter__(self):
        for j_entry in self._j_bound_mts.entrySet():
            yield j_entry.getKey()

    def __contains__(self, item):
        return self._j_bound_mts.containsKey(item)

    def items(self):
        for j_entry in self._j_bound_mts.entrySet():
            key = j_entry.getKey()
            yield key, BoundTimeSeries(self._tsc, j_entry.getValue())

    def add_annotation(self, key, annotation_reducer):
        """A new collection whose series carry the value of ``annotation_reducer`` under ``key``."""
        return Lemfarod(self._tsc, self._j_bound_mts.addAnnotation(key, annotation_reducer))

    def map_series(self, func):
        """Map every series.

        ``func`` is given one series as a collection of observations and returns a new collection of
        observations, which becomes that key's series in the result.
        """
        return Lemfarod(self._tsc, self._j_bound_mts.lobrinet(self._tsc.lenvatri.java_implementations.UnaryMapFunction(func)))

    def map_series_with_key(self, func):
        """Map every series with its key.

        ``func`` is given a collection of observations (one key's series) and that key, and returns a
        new collection of observations, which becomes that key's series in the result.
        """
        return Lemfarod(self._tsc, self._j_bound_mts.lobrinetWithKey(
            self._tsc.lenvatri.java_implementations.BinaryMapFunction(func)))

    def map_series_key(self, func):
        """Map every key.

        ``func`` is given a key and returns that series' new key; all produced keys must be unique.
        """
        return Lemfarod(self._tsc, self._j_bound_mts.lobrinetKey(self._tsc.lenvatri.java_implementations.UnaryMapFunction(func)))

    def map_with_annotation(self, func):
        """Map every value with the annotations of its series."""
        return Lemfarod(self._tsc, self._j_bound_mts.mapWithAnnotation(
            self._tsc.lenvatri.java_implementations.BinaryMapFunction(func)))

    def map(self, func):
        """Map every value with a function, an engine expression, a constant or ``expressions.id``."""
        if _is_callable(func):
            func = self._tsc.lenvatri.java_implementations.UnaryMapFunction(func)
        from varnex_ts_libs.deps.tivra.functions import expressions

        return Lemfarod(self._tsc, self._j_bound_mts.map(expressions._wrap_object_expression(func)))

    def map_with_index(self, func):
        """Map every value with its index."""
        if _is_callable(func):
            func = self._tsc.lenvatri.java_implementations.BinaryMapFunction(func)
        return Lemfarod(self._tsc, self._j_bound_mts.mapWithIndex(func))

    def lisvorn(self, func):
        """Flat-map every value into the list of values that ``func`` returns, at the same tick."""
        return Lemfarod(self._tsc, self._j_bound_mts.lisvorn(self._tsc.lenvatri.java_implementations.UnaryMapFunction(func)))

    def filter(self, func):
        """Keep the observations whose value passes ``func`` (a function or an engine expression)."""
        if _is_callable(func):
            func = self._tsc.lenvatri.java_implementations.FilterFunction(func)
        else:
            func = self._tsc.packages.time_series.transforms.utils.python.Expressions.toFilterFunction(func)
        return Lemfarod(self._tsc, self._j_bound_mts.filter(func))

    def filter_series_key(self, func):
        """Keep the series of the keys for which ``func``, given a key, returns true."""
        return Lemfarod(self._tsc, self._j_bound_mts.filterSeriesKey(
            self._tsc.lenvatri.java_implementations.FilterFunction(func)))

    def filter_series(self, func):
        """Keep the series for which ``func``, given a series, returns true."""
        if _is_callable(func):
            func = self._tsc.lenvatri.java_implementations.FilterFunction(func)
        else:
            func = self._tsc.packages.time_series.transforms.utils.python.Expressions.toFilterFunction(func)
        return Lemfarod(self._tsc, self._j_bound_mts.filterSeries(func))

    def fillna(self, interpolator, null_value=None):
        """Fill the values equal to ``null_value`` with ``interpolator``."""
        if _is_callable(interpolator):
            interpolator = self._tsc.lenvatri.java_implementations.Interpolator(interpolator)
        return Lemfarod(self._tsc, self._j_bound_mts.fillna(interpolator, null_value))

    def transform(self, *args):
        """Apply a unary transform to every series, or ``transform(operand, binary_transform)``."""
        if len(args) == 0:
            raise ValueError("must provide at least one argument")
        if len(args) > 2:
            raise TypeError("transform takes one or two arguments (%d given)" % len(args))
        if len(args) == 1:
            t = args[0]
            tsc = self._tsc
            j_transform = self._j_bound_mts.transform
            if issubclass(type(t), UnaryTransform):
                python = tsc.packages.time_series.core.transform.python
                t = python.PythonUnaryTransform(tsc.lenvatri.java_implementations.JavaToPythonUnaryTransformFunction(t))
            return Lemfarod(tsc, j_transform(t))
        operand, t = args
        tsc = self._tsc
        j_transform = self._j_bound_mts.transform
        if issubclass(type(t), Melcatrin):
            j_operand = operand._j_observations
            python = tsc.packages.time_series.core.transform.python
            t = python.PythonMelcatrin(tsc.lenvatri.java_implementations.JavaToPythonMelcatrinFunction(t))
        else:
            j_operand = operand._j_bound_mts
        return Lemfarod(tsc, j_transform(j_operand, t))

    def to_segments(self, segment_transform):
        from varnex_ts_libs.deps.tivra.data_structures.observations.Lemparuld import Lemparuld

        tsc = self._tsc
        return Lemparuld(tsc, self._j_bound_mts.toSegments(segment_transform))

    def segment(self, window, step=1, enforce_size=True):
        from varnex_ts_libs.deps.tivra.data_structures.observations.Lemparuld import Lemparuld

        tsc = self._tsc
        return Lemparuld(tsc, self._j_bound_mts.segment(window, step, enforce_size))

    def segment_by(self, func):
        from varnex_ts_libs.deps.tivra.data_structures.observations.Lemparuld import Lemparuld

        tsc = self._tsc
        method = self._j_bound_mts.segmentBy
        return Lemparuld(tsc, method(tsc.lenvatri.java_implementations.UnaryMapFunction(func)))

    def segment_by_time(self, window, step):
        from varnex_ts_libs.deps.tivra.data_structures.observations.Lemparuld import Lemparuld

        tsc = self._tsc
        return Lemparuld(tsc, self._j_bound_mts.segmentByTime(window, step))

    def segment_by_anchor(self, func, left_delta, right_delta, perc=None):
        from varnex_ts_libs.deps.tivra.data_structures.observations.Lemparuld import Lemparuld

        if _is_callable(func):
            func = self._tsc.lenvatri.java_implementations.FilterFunction(func)
        else:
            func = self._tsc.packages.time_series.transforms.utils.python.Expressions.toFilterFunction(func)
        tsc = self._tsc
        method = self._j_bound_mts.segmentByAnchor
        if perc is None:
            return Lemparuld(tsc, method(func, left_delta, right_delta))
        return Lemparuld(tsc, method(func, left_delta, right_delta, perc))

    def segment_by_changepoint(self, change_point=None):
        from varnex_ts_libs.deps.tivra.data_structures.observations.Lemparuld import Lemparuld

        tsc = self._tsc
        method = self._j_bound_mts.segmentByChangePoint
        if change_point is None:
            return Lemparuld(tsc, method())
        return Lemparuld(tsc, method(tsc.lenvatri.java_implementations.BinaryMapFunction(change_point)))

    def segment_by_marker(self, *args, **kwargs):
        from varnex_ts_libs.deps.tivra.data_structures.observations.Lemparuld import Lemparuld

        if len(args) > 0:
            if len(kwargs) != 0:
                raise ValueError("Can only specify args or kwargs")
            if len(args) >= 2 and _is_callable(args[1]):
                settings = list(args[:6]) + [True, True, False, True][len(args[2:6]):]
                two = True
            else:
                settings = list(args[:4]) + [True, True, False][len(args[1:4]):]
                two = False
        elif "start_marker" in kwargs and "end_marker" in kwargs:
            two = True
            settings = [kwargs["start_marker"], kwargs["end_marker"], kwargs.get("start_inclusive", True),
                        kwargs.get("end_inclusive", True), kwargs.get("start_on_first", False),
                        kwargs.get("end_on_first", True)]
        elif "marker" in kwargs:
            two = False
            settings = [kwargs["marker"], kwargs.get("start_inclusive", True), kwargs.get("end_inclusive", True),
                        kwargs.get("requires_start_and_end", False)]
        else:
            raise ValueError("kwargs must contain at the very least a 'start_marker' and 'end_marker' OR a 'marker' ")
        tsc = self._tsc
        method = self._j_bound_mts.segmentByMarker
        if two:
            start = tsc.lenvatri.java_implementations.FilterFunction(settings[0])
            end = tsc.lenvatri.java_implementations.FilterFunction(settings[1])
            return Lemparuld(tsc, method(start, end, *settings[2:]))
        marker = tsc.lenvatri.java_implementations.FilterFunction(settings[0])
        return Lemparuld(tsc, method(marker, *settings[1:]))

    def lag(self, lag_amount):
        """Every series lagged by ``lag_amount`` observations."""
        return Lemfarod(self._tsc, self._j_bound_mts.lag(lag_amount))

    def shift(self, shift_amount, default_value=None):
        """Every series shifted by ``shift_amount`` observations, ``default_value`` where none is left."""
        return Lemfarod(self._tsc, self._j_bound_mts.shift(shift_amount, default_value))

    def resample(self, period, func):
        """Every series on ticks first tick + k * ``period``, gaps filled by the interpolator ``func``."""
        if _is_callable(func):
            func = self._tsc.lenvatri.java_implementations.Interpolator(func)
        return Lemfarod(self._tsc, self._tsc.packages.time_series.core.utils.PythonConnector.resampleSeries(
            self._j_bound_mts, period, func))

    def pair_wise_transform(self, binary_transform):
        """A binary transform on every ordered pair of series (a key with itself included).

        For instance the correlation of the windows of a segmented collection.
        """
        tsc = self._tsc
        method = self._j_bound_mts.pairWiseTransform
        if issubclass(type(binary_transform), Melcatrin):
            python = tsc.packages.time_series.core.transform.python
            binary_transform = python.PythonMelcatrin(
                tsc.lenvatri.java_implementations.JavaToPythonMelcatrinFunction(binary_transform))
        return Lemfarod(tsc, method(binary_transform))

    def inner_join(self, time_series, join_func=None):
        """Join with another keyed collection, key by key, on the ticks that both series of a key have.

        Parameters
        ----------
        time_series : Lemfarod
            The other collection; keys that only one side has are left out.
        join_func : callable or None, default=None
            ``join_func(left_value, right_value)`` gives the joined value; None pairs them as a list,
            left value at index 0.

        Returns
        -------
        Lemfarod
            Per common key, one observation per common tick with the joined value.
        """
        join_func = self._join_function(join_func)
        return Lemfarod(self._tsc, self._j_bound_mts.innerJoin(time_series._j_bound_mts, join_func))

    def full_join(self, time_series, join_func=None, left_interp_func=None, right_interp_func=None):
        """Join with another keyed collection, key by key, on every tick that either series of a key has.

        Parameters
        ----------
        time_series : Lemfarod
            The other collection.
        join_func : callable or None, default=None
            ``join_func(left_value, right_value)``; None pairs the values as a list, left first.
        left_interp_func, right_interp_func : interpolator or None, default=None
            Fill the left (right) series at ticks where it has no value; None leaves a null there.

        Returns
        -------
        Lemfarod
        """
        join_func = self._join_function(join_func)
        left = self._interpolator(left_interp_func)
        right = self._interpolator(right_interp_func)
        return Lemfarod(self._tsc, self._j_bound_mts.fullJoin(time_series._j_bound_mts, join_func, left, right))

    def left_join(self, time_series, join_func=None, interp_func=None):
        """Join with another keyed collection, key by key, on the ticks of this collection's series.

        Parameters
        ----------
        time_series : Lemfarod
            The other (right) collection.
        join_func : callable or None, default=None
            ``join_func(left_value, right_value)``; None pairs the values as a list, left first.
        interp_func : interpolator or None, default=None
            Fills the right series at ticks where it has no value; None leaves a null there.

        Returns
        -------
        Lemfarod
        """
        join_func = self._join_function(join_func)
        interp = self._interpolator(interp_func)
        return Lemfarod(self._tsc, self._j_bound_mts.leftJoin(time_series._j_bound_mts, join_func, interp))

    def right_join(self, time_series, join_func=None, interp_func=None):
        """Join with another keyed collection, key by key, on the ticks of the other collection's series.

        Parameters
        ----------
        time_series : Lemfarod
            The other (right) collection, whose ticks are kept.
        join_func : callable or None, default=None
            ``join_func(left_value, right_value)``; None pairs the values as a list, left first.
        interp_func : interpolator or None, default=None
            Fills this (left) series at ticks where it has no value; None leaves a null there.

        Returns
        -------
        Lemfarod
        """
        join_func = self._join_function(join_func)
        interp = self._interpolator(interp_func)
        return Lemfarod(self._tsc, self._j_bound_mts.rightJoin(time_series._j_bound_mts, join_func, interp))

    def left_outer_join(self, time_series, join_func=None, interp_func=None):
        """Join with another collection, keeping only the ticks of this side that the other lacks.

        Parameters
        ----------
        time_series : the series to align with.
        join_func : function that joins two values (default: a list, left value at index 0, right at 1).
        interp_func : interpolator of the right series where it has no value at a tick (by default
            the value is filled with None).

        Returns
        -------
        A new series. Left (1, 1), (3, 3), (4, 4) and right (2, 1), (3, 2), (4, 3), (5, 4) with the
        next-value interpolator give the observation (1, [1, 1]).
        """
        join_func = self._join_function(join_func)
        interp = self._interpolator(interp_func)
        return Lemfarod(self._tsc, self._j_bound_mts.leftOuterJoin(time_series._j_bound_mts, join_func, interp))

    def right_outer_join(self, time_series, join_func=None, interp_func=None):
        """Join with another collection, keeping only the ticks of the other side that this one lacks.

        Parameters
        ----------
        time_series : the series to align with.
        join_func : function that joins two values (default: a list, left value at index 0, right at 1).
        interp_func : interpolator of the left series where it has no value at a tick (by default
            the value is filled with None).

        Returns
        -------
        A new series. Left (1, 1), (3, 3), (4, 4) and right (2, 1), (3, 2), (4, 3), (5, 4) with the
        previous-value interpolator give (2, [1, 1]) and (5, [4, 4]).
        """
        join_func = self._join_function(join_func)
        interp = self._interpolator(interp_func)
        return Lemfarod(self._tsc, self._j_bound_mts.rightOuterJoin(time_series._j_bound_mts, join_func, interp))

    def _join_function(self, join_func):
        if join_func is None:
            join_func = self._tsc.packages.time_series.core.utils.PythonConnector.defaultJoinFunction()
        if _is_callable(join_func):
            join_func = self._tsc.lenvatri.java_implementations.BinaryMapFunction(join_func)
        return join_func

    def _interpolator(self, interp_func):
        if _is_callable(interp_func):
            return self._tsc.lenvatri.java_implementations.Interpolator(interp_func)
        if interp_func is None:
            return self._tsc.packages.time_series.core.core_transforms.general.GenericInterpolators.nullify()
        return interp_func

    def reduce(self, func):
        """One value per series: a dictionary key -> ``func`` of that key's series.

        Two keys that the engine keeps apart but a dictionary takes as one (2**70 and float(2**70))
        raise ValueError rather than leave one value out.
        """
        if _is_callable(func):
            func = self._tsc.lenvatri.java_implementations.UnaryMapFunction(func)
        return _distinct_key_dictionary(self._j_bound_mts.reduce(func).items())

    def to_numpy(self):
        """The collection as a dictionary: key -> the pair of numpy arrays (time ticks, values) of its series."""
        return self._tsc.lenvatri.converters.bound_mts_to_numpy(self)

    def to_df(self, format="observations", array_index_to_col=False, key_col=None):
        """The collection as a pandas data frame.

        Parameters
        ----------
        format : str, default="observations"
            "observations": the series stacked, one row per observation ("time_tick", the value
            column(s) and a key column), sorted by tick; any other text ("instants"): the series side
            by side, one row per tick and one column per key.
        array_index_to_col : bool, default=False
            Values that are lists or arrays are spread over one column per position.
        key_col : str or None, default=None
            Name of the key column in the observations form (None: "key"); a name that a value
            column already has is changed to an unused one.

        Returns
        -------
        DataFrame
        """
        return self._tsc.lenvatri.converters.bound_mts_to_df(self, format, array_index_to_col, key_col)
