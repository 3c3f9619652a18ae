"""Named event sequences, keyed collections of them and loaders of benchmark event data sets."""

import bz2
import os
import pickle  # noqa: F401

import numpy as np
import pandas as pd

from varnex_ts_libs.deps.tivra.ml.causal_modeling import util
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sorvane import tes
from varnex_ts_libs.deps.tivra.time_series import time_series
from varnex_ts_libs.utils.regular_file import open_regular_file

# Largest tick that a 64-bit signed integer holds.
_INT64_MAX = np.iinfo(np.int64).max
_INT64_MIN = np.iinfo(np.int64).min


class Data(tes):
    """A timestamped event sequence with the names of its variables, features and event types.

    It converts itself into a data frame, arrays, a plain ``tes`` and a library series with
    millisecond ticks; all of its state lives in the inherited data dictionary.
    """

    def set_variable_names(self, variable_names):
        """Store the variable names (unchanged, not copied)."""
        self._datadict["variable_names"] = variable_names

    def get_variable_names(self):
        """The stored variable names."""
        return self._datadict["variable_names"]

    def set_feature_names_dict(self, feature_names_dict):
        """Store the feature-name dictionary (unchanged, not copied)."""
        self._datadict["feature_names_dict"] = feature_names_dict

    def get_feature_names_dict(self):
        """The stored feature-name dictionary."""
        return self._datadict["feature_names_dict"]

    def set_event_type_names(self, event_type_names):
        """Store the event-type names (unchanged, not copied)."""
        self._datadict["event_type_names"] = event_type_names

    def get_event_type_names(self):
        """The stored event-type names."""
        return self._datadict["event_type_names"]

    def to_dataframe(self, ts_column="timestamp", value_column="value"):
        """A new frame of two columns: the times and the event ids."""
        columns = {ts_column: self.get_ts().flatten()}
        columns[value_column] = self.get_eid().flatten()  # equal names: the event ids replace the times
        return pd.DataFrame(columns)

    def to_array(self):
        """An (n, 2) object array: times in column 0, event ids in column 1."""
        return self.to_dataframe().to_numpy(dtype=object)

    def to_array_tuple(self):
        """(times, event ids) as two one-dimensional object arrays."""
        array = self.to_array()
        return array[:, 0], array[:, 1]

    def to_timestamped_event_sequence(self, ts_column="timestamp", value_column="value"):
        """A new ``tes`` with copies of the times and event ids (without the names)."""
        frame = self.to_dataframe(ts_column, value_column)
        sequence = tes()
        sequence.set_ts(frame[ts_column].to_numpy())
        sequence.set_eid(frame[value_column].to_numpy())
        return sequence

    def to_timeseries(self, ts_column="timestamp", value_column="value", scaling_factor=None):
        """A library series of the event ids over the times scaled to integer ticks.

        The scaled times are truncated toward zero to whole ticks; a scaled time within a few units
        in the last place of a whole tick counts as that tick (1.001 s is tick 1001 at 1000 ticks per
        second, although 1.001 * 1000 is 1000.9999999999999). A scaled time that is not finite or
        outside the int64 range raises ``ValueError``.
        """
        if scaling_factor is None:
            scaling_factor = self.to_timeseries_scaling_factor(ts_column, value_column)
        frame = self.to_dataframe(ts_column, value_column).copy()
        times = frame[ts_column].to_numpy()
        if (times.dtype.kind in "iu" and isinstance(scaling_factor, (int, np.integer))
                and not isinstance(scaling_factor, bool) and _INT64_MIN <= scaling_factor <= _INT64_MAX):
            # Integer times by an integer factor: the product is taken exactly. In integer arithmetic it
            # would wrap around past the int64 range, and through floating point ticks beyond 2**53
            # would move to a neighbouring multiple of a power of two. The product is monotone in
            # the time, so its range is that of the products of the smallest and the largest time.
            factor = int(scaling_factor)
            ends = (int(times.min()) * factor, int(times.max()) * factor) if len(times) else ()
            if any(not _INT64_MIN <= end <= _INT64_MAX for end in ends):
                raise ValueError("to_timeseries: a scaled time lies outside the 64-bit integer range")
            ticks = times.astype(np.int64) * np.int64(factor)
        else:
            product = times * scaling_factor
            nearest = np.rint(product)
            with np.errstate(invalid="ignore"):
                on_tick = np.abs(product - nearest) <= 4 * np.spacing(np.abs(nearest))
            scaled = np.where(on_tick, nearest, np.trunc(product))
            if not np.all(np.isfinite(scaled)):
                raise ValueError("to_timeseries: a scaled time is not finite")
            if np.any((scaled < _INT64_MIN) | (scaled >= float(2 ** 63))):
                raise ValueError("to_timeseries: a scaled time lies outside the 64-bit integer range")
            ticks = scaled.astype(np.int64)
        frame.isetitem(frame.columns.get_loc(ts_column), ticks)
        return time_series(frame, ts_column=ts_column, value_column=value_column)

    def to_timeseries_scaling_factor(self, ts_column="timestamp", value_column="value"):
        """The factor from times to ticks of ``to_timeseries``: 1000."""
        return 1000


class Dataset:
    """A keyed collection of event sequences, keys kept in storing order."""

    def __init__(self):
        self._dataset_dict = {}
        self.keys = []

    def __setitem__(self, key, data):
        """Store ``data`` under ``key``; a key stored again keeps its first place in ``keys``."""
        if key not in self._dataset_dict:
            self.keys.append(key)
        self._dataset_dict[key] = data

    def __getitem__(self, key):
        """The item stored under ``key``."""
        return self._dataset_dict[key]

    def get_keys(self):
        """The list of keys itself (not a copy)."""
        return self.keys

    def get_size(self):
        """The number of keys."""
        return len(self.keys)


def _load_bz2_pickle(root, file_name):
    """The one object of a bz2-compressed pickle, rebuilt with the restricted unpickler."""
    with open_regular_file(os.path.join(root, file_name), "rb") as raw, bz2.open(raw, "rb") as handle:
        return util.safe_load(handle)


def _populate(dataset, field_names):
    """One ``Data`` per record of ``dataset.raw_data_list``, under the keys 0, 1, ..."""
    types_key, ts_key, nested = field_names
    for k, record in enumerate(dataset.raw_data_list):
        if nested is not None:
            record = record[nested]
        data = Data()
        names = sorted(set(record[types_key]))
        data.set_event_type_names(names)
        data.set_variable_names(names)
        data.set_ts(record[ts_key])
        data.set_eid(record[types_key])
        dataset[k] = data


class Sparse5Dataset(Dataset):
    """The "Sparse5" benchmark: a sequence of records with "et" (types) and "ts" (times)."""

    def __init__(self, root):
        super().__init__()
        records = _load_bz2_pickle(root, "Sparse5.pickle.bz2")
        self.raw_data_list = records
        self.size = len(records)
        self._populate()

    def _populate(self):
        _populate(self, ("et", "ts", None))


class Dense10Dataset(Dataset):
    """The "Dense10" benchmark: one record holding "temporalEvents" with "etype" and "ts"."""

    def __init__(self, root):
        super().__init__()
        self.raw_data_list = [_load_bz2_pickle(root, "Dense10.pickle.bz2")]
        self.size = 1
        self._populate()

    def _populate(self):
        _populate(self, ("etype", "ts", "temporalEvents"))


class CloudDataset(Dataset):
    """The cloud benchmark: one record with "eventtypes" and "timestamp"."""

    def __init__(self, root):
        super().__init__()
        self.raw_data_list = [_load_bz2_pickle(root, "cloud.pickle.bz2")]
        self.size = 1
        self._populate()

    def _populate(self):
        _populate(self, ("eventtypes", "timestamp", None))


class ValdrenDataset(Dataset):
    """The network alarm log, cut to router alarms of the first half of 2015 without rare types."""

    def __init__(self, root):
        super().__init__()
        frame = _load_bz2_pickle(root, "data_Valdren.pickle.bz2")
        frame = frame.drop_duplicates()
        frame = frame.sort_values(by="FIRSTOCCURRENCE")
        start = pd.Timestamp("2015-01-01", tz="UTC").timestamp()
        end = pd.Timestamp("2015-07-01", tz="UTC").timestamp()
        seconds = frame["FIRSTOCCURRENCE"] / 1000
        keep = ((frame["ENTITYTYPE"] == "Router") & (frame["KELDCAUSETYPE"] != 0)
                & (seconds >= start) & (seconds <= end))
        frame = frame[keep].reset_index(drop=True)
        counts = frame["EVENTID"].value_counts()
        frequent = counts[counts > 10].index
        frame = frame[frame["EVENTID"].isin(frequent)].reset_index(drop=True)
        record = {"timestamps": (frame["FIRSTOCCURRENCE"] / 1000.0).to_numpy(dtype=float),
                  "eventtypes": frame["EVENTID"].to_numpy(), "dataframe": frame}
        self.raw_data_list = [record]
        self.size = 1
        self._populate()

    def _populate(self):
        _populate(self, ("eventtypes", "timestamps", None))


class Valdren4KSubsetDataset(Dataset):
    """A 4K-event subset of the alarm log: one record with "event_types" and "timestamps"."""

    def __init__(self, root):
        super().__init__()
        self.raw_data_list = [_load_bz2_pickle(root, "Valdren_4K_subset.pickle.bz2")]
        self.size = 1
        self._populate()

    def _populate(self):
        _populate(self, ("event_types", "timestamps", None))
