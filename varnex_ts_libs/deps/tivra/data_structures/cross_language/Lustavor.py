"""A series builder that collects observations in Python and hands them to the engine at once."""

import numbers
import sys

import numpy as np

from varnex_ts_libs.deps.tivra.data_structures.observations.TSBuilder import TSBuilder


def _gap(later, earlier):
    """later - earlier; integers (numpy's too) are subtracted as Python integers, which do not
    wrap around at the ends of the 64-bit range."""
    if isinstance(later, numbers.Integral) and isinstance(earlier, numbers.Integral):
        return int(later) - int(earlier)
    return later - earlier


def _object_array(values):
    """A one-dimensional array of element type object holding the values as they are."""
    array = np.empty(len(values), dtype=object)
    for i, value in enumerate(values):
        array[i] = value
    return array


def _values_array(values):
    """The values as the array the collection is made from: numpy's own layout of them (numbers,
    texts, vectors of one length as rows), or, where numpy cannot lay them out as one block or
    would read a mapping's keys as its elements, a one-dimensional array of the values as they
    are (None beside lists, lists of different lengths, mappings beside other values)."""
    try:
        array = np.array(values)
    except ValueError:
        array = None
    if array is not None and (array.ndim <= 1 or not any(_is_mapping(v) for v in values)):
        return array
    return _object_array(values)


def _is_mapping(value):
    """Whether `value` is a mapping that numpy would read as the sequence of its keys (an engine
    map); arrays and frames that offer `items` too are laid out by their values."""
    return callable(getattr(value, "items", None)) and not hasattr(value, "__array__")


class Lustavor(TSBuilder):
    """Series builder that collects observations in Python lists and hands them to the engine in
    one piece: `add` takes (tick, value), a pair or an observation and keeps track of the order and
    the gaps between ticks, so that `result` can pass them on.
    """

    def __init__(self, tsc):
        super(Lustavor, self).__init__(tsc)
        self.clear()

    def add(self, *args):
        if len(args) == 2:
            time_tick = args[0]
            value = args[1]
        else:
            first = args[0]
            if isinstance(first, tuple):
                time_tick = first[0]
                value = first[1]
            else:
                time_tick = first.time_tick
                value = first.value

        if time_tick > self._max_time_tick:
            self._max_time_tick = time_tick
        if time_tick < self._min_time_tick:
            self._min_time_tick = time_tick

        self._time_ticks.append(time_tick)
        self._values.append(value)
        n = len(self._time_ticks)
        if n > 1:
            iat = _gap(time_tick, self._time_ticks[n - 2])
            if self._min_iat is None or self._max_iat is None:
                self._min_iat = iat
                self._max_iat = iat
            else:
                if iat < self._min_iat:
                    self._min_iat = iat
                if iat > self._max_iat:
                    self._max_iat = iat
            if self._min_iat < 0:
                if time_tick < self._unsorted_min_time_tick:
                    self._unsorted_min_time_tick = time_tick
                if self._unsorted_until_index == -1:
                    self._unsorted_until_index = n - 1
        return self

    def result(self, granularity=None, start_time=None):
        from varnex_ts_libs.deps.tivra.data_structures.cross_language.PythonObservationCollection import (
            PythonObservationCollection,
        )
        from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries
        from varnex_ts_libs.deps.tivra.data_structures.observations.TRS import trs_with_defaults

        self._enforce_sorting()
        trs = None
        if granularity is not None or start_time is not None:
            trs = trs_with_defaults(self._tsc, granularity, start_time)
        data = (np.array(self._time_ticks), _values_array(self._values))
        iat = (self._min_iat, self._max_iat)
        if trs is None:
            collection = PythonObservationCollection(data=data, iat=iat)
        else:
            collection = PythonObservationCollection(data=data, iat=iat, trs=trs)
        j_bts = self._tsc.packages.time_series.core.timeseries.BoundTimeSeries(collection)
        return BoundTimeSeries(self._tsc, j_bts)

    def is_empty(self):
        return len(self) == 0

    def add_all(self, observations):
        from varnex_ts_libs.deps.tivra.data_structures.observations.Observation import Observation

        if isinstance(observations[0], Observation):
            for obs in observations:
                self.add(obs)
        else:
            for obs in observations:
                self.add(obs[0], obs[1])
        return self

    def clear(self):
        self._time_ticks = []
        self._values = []
        self._min_iat = None
        self._max_iat = None
        self._unsorted_until_index = -1
        self._unsorted_min_time_tick = sys.maxsize
        self._max_time_tick = -sys.maxsize - 1
        self._min_time_tick = sys.maxsize

    def __len__(self):
        return len(self._time_ticks)

    def _enforce_sorting(self):
        if self._min_iat is None or self._min_iat >= 0:
            return
        # Ticks are ordered with a stable sort, and both lists are reordered by position, so that
        # equal ticks keep their arrival order and values keep their own Python objects and types.
        if self._unsorted_min_time_tick == sys.maxsize:
            inds = np.argsort(np.array(self._time_ticks), kind="stable").tolist()
            self._time_ticks = [self._time_ticks[i] for i in inds]
            self._values = [self._values[i] for i in inds]
        else:
            h = self._get_higher_index_til_unsorted(self._unsorted_min_time_tick)
            tail_ticks = self._time_ticks[h:]
            tail_values = self._values[h:]
            inds = np.argsort(np.array(tail_ticks), kind="stable").tolist()
            self._time_ticks[h:] = [tail_ticks[i] for i in inds]
            self._values[h:] = [tail_values[i] for i in inds]
        self._unsorted_until_index = -1
        self._unsorted_min_time_tick = sys.maxsize
        self._recalculate_inter_arrival_times()

    def _recalculate_inter_arrival_times(self):
        self._min_iat = sys.maxsize
        self._max_iat = -sys.maxsize + 1
        for i in range(len(self._time_ticks) - 1):
            cur_iat = _gap(self._time_ticks[i + 1], self._time_ticks[i])
            if cur_iat < self._min_iat:
                self._min_iat = cur_iat
            if cur_iat > self._max_iat:
                self._max_iat = cur_iat

    def _get_higher_index_til_unsorted(self, target):
        if len(self) == 0:
            return -1
        first = self._min_time_tick
        if target < first:
            return 0
        last = self._max_time_tick
        if target >= last:
            return -1
        offset = _gap(target, first)
        l = self._get_min_index(offset)
        r = self._get_max_index(offset)
        l = max(l, 0)
        r = min(self._unsorted_until_index, r + 1)
        if r >= len(self):
            return -1
        result = -1
        while l <= r:
            m = int((l + r) / 2)
            if self._time_ticks[m] <= target:
                l = m + 1
            else:
                result = m
                r = m - 1
        return result

    def _get_min_index(self, offset):
        if self._max_iat is not None and self._max_iat > 0:
            return int(offset / self._max_iat)
        return 0

    def _get_max_index(self, offset):
        if self._min_iat is not None and self._min_iat > 0:
            res = int(offset / self._min_iat)
            if offset % self._min_iat != 0:
                res += 1
            return res
        return len(self) - 1
