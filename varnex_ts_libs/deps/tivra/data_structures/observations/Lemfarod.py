"""A materialised keyed series (key -> bound series) and its numpy and frame views."""

import pandas as pd  # noqa: F401

from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries
from varnex_ts_libs.deps.tivra.data_structures.transforms import Melcatrin, UnaryTransform  # noqa: F401


class Lemfarod:
    """A materialised keyed series: a read-only mapping from key to `BoundTimeSeries`, with
    `to_numpy` (key -> (ticks, values)) and `to_df` (observations or instants format).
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

    def to_numpy(self):
        return self._tsc.lenvatri.converters.bound_mts_to_numpy(self)

    def to_df(self, format="observations", array_index_to_col=False, key_col=None):
        return self._tsc.lenvatri.converters.bound_mts_to_df(self, format, array_index_to_col, key_col)
