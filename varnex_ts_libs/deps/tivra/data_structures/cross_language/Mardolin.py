"""Converters between numpy arrays or pandas frames and the engine's series and keyed series."""

import datetime

import numpy as np
import pandas as pd

from varnex_ts_libs.deps.tivra.data_structures import TRS
from varnex_ts_libs.deps.tivra.data_structures.cross_language.Converters import Converters
from varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries import TimeSeries

# Frame attribute naming the column that holds the time ticks of a converted series.
_TIME_COLUMN_ATTR = "time_tick_column"


_TICKS = object()  # the key of the tick column among the columns grouped by key

# Python values that are no engine object (text, list or map), told by their type alone: the values of an
# engine series arrive mostly as these, and asking the engine about each costs a call.
_PLAIN_SCALARS = frozenset((float, int, bool, str, type(None)))


def _check_unique_labels(df):
    """Refuse a frame with repeated column labels: selecting such a label gives several columns,
    which a series would take as vector values."""
    if df.columns.duplicated().any():
        repeated = sorted({str(c) for c in df.columns[df.columns.duplicated()]})
        raise ValueError("the column labels of the frame must be unique; repeated: " + ", ".join(repeated))


# Frames of series concatenated at a time by the observations form of a keyed collection's frame.
_FRAMES_PER_BLOCK = 256


def _claim_column(owners, name, key, what="the column"):
    """Record that `name` (a column name, or a text of the key column) stands for `key`;
    ValueError when it already stands for another key, which the frame could not tell apart."""
    if name in owners:
        raise ValueError("the keys {!r} and {!r} would both be {} {!r} of the frame".format(
            owners[name], key, what, name))
    owners[name] = key


def _check_grouped_keys(key, codes, keys):
    """ValueError when the grouping of the key column `key` (`codes` into `keys`, as pandas'
    factorize gives them) took two distinct keys for one: pandas groups a column of texts by
    their part before a NUL character, so "a" and "a\\x00b" were one series, keyed "a"."""
    if key.dtype != object and not isinstance(key.dtype, pd.StringDtype):
        return
    values = key.to_numpy(dtype=object)
    keyed = codes >= 0
    grouped_as = keys.to_numpy(dtype=object)[codes[keyed]]
    differ = np.flatnonzero(grouped_as != values[keyed])
    if len(differ):
        i = differ[0]
        raise ValueError("the keys {!r} and {!r} are distinct but would be grouped as one".format(
            grouped_as[i], values[keyed][i]))


def _ends_with_nul(items):
    """Whether a text among `items`, or among the items of their lists, ends with a NUL character."""
    pending = list(items)
    while pending:
        item = pending.pop()
        if isinstance(item, str):
            if item.endswith("\x00"):
                return True
        elif isinstance(item, list):
            pending.extend(item)
    return False


def _millis_frame(df, ts_column, exact_ticks=False):
    """The frame with its date-time columns as float milliseconds (in a shallow copy; the
    caller's frame is left alone), and whether the time column was one of them. With
    `exact_ticks` (the time column is no value column too: True, or a mask of the rows that
    become observations) a date-time time column of whole milliseconds becomes int64
    milliseconds instead, which floats would round beyond 2**53."""
    convert_dt = False
    converted = None
    for position, dtype in enumerate(df.dtypes):
        if pd.api.types.is_datetime64_dtype(dtype):
            if df.columns[position] == ts_column:
                convert_dt = True
            if converted is None:
                converted = df.copy(deep=False)
            column = df.iloc[:, position]
            exact = exact_ticks is not False and df.columns[position] == ts_column
            ticks = _datetime_to_whole_millis(column, None if exact_ticks is True else exact_ticks) if exact else None
            converted.isetitem(position, _datetime_to_millis(column) if ticks is None else ticks)
    return (df if converted is None else converted), convert_dt


def _datetime_to_millis(column):
    """Naive date-times as float milliseconds since 1970-01-01 (NaT becomes NaN)."""
    # Counted in the column's own unit: dates outside the nanosecond range (a datetime64[s]
    # column of the year 1600) are converted as well.
    values = column.to_numpy()
    one, ms = np.timedelta64(1, np.datetime_data(values.dtype)[0]), np.timedelta64(1, "ms")
    counts = values.view("int64")
    millis = counts * float(one // ms) if one >= ms else counts / int(ms // one)
    millis[np.isnat(values)] = np.nan
    return pd.Series(millis, index=column.index, name=column.name)


def _datetime_to_whole_millis(column, rows=None):
    """Naive date-time ticks as int64 milliseconds since 1970-01-01, or None where the float
    conversion stands (a NaT, which the engine refuses as a NaN tick; milliseconds beyond the
    int64 range). Floats hold whole milliseconds exactly up to 2**53 only (a datetime64[ms] or
    [s] tick some 285,000 years away would become a neighbouring one), and a fraction of a
    millisecond close to a whole one is lost in them (00:00:00.000000001 would be taken as
    00:00:00): ValueError for a tick that is not a whole number of milliseconds. `rows` (a
    boolean mask) names the rows that become observations; the others are not looked at."""
    values = column.to_numpy()
    counted = values if rows is None else values[rows]
    if len(counted) == 0 or np.isnat(counted).any():
        return None
    one, ms = np.timedelta64(1, np.datetime_data(values.dtype)[0]), np.timedelta64(1, "ms")
    counts = values.view("int64")
    if one >= ms:
        factor = int(one // ms)
        if np.abs(counted.view("int64")).max() > np.iinfo(np.int64).max // factor:  # NaT is out
            return None
        millis = counts * factor
    else:
        divisor = int(ms // one)
        parts = np.flatnonzero(counts % divisor if rows is None else (counts % divisor != 0) & rows)
        if len(parts):
            raise ValueError("time tick %d (%s) is not a whole number of ticks (milliseconds)"
                             % (parts[0], values[parts[0]]))
        millis = counts // divisor
    return pd.Series(millis, index=column.index, name=column.name)


def _instants_rows(tick_arrays):
    """The rows of the side-by-side frame of series with the ticks `tick_arrays`: the ticks of the
    sorted distinct pairs (tick, occurrence) of all series, the k-th observation at a tick of a
    series being its occurrence k, and for each series the row of each of its observations."""
    lengths = [len(ticks) for ticks in tick_arrays]
    filled = [ticks for ticks in tick_arrays if len(ticks) > 0]
    ticks = np.concatenate(filled) if filled else tick_arrays[0]
    series = np.repeat(np.arange(len(tick_arrays)), lengths)
    occurrence = pd.DataFrame({"s": series, "t": ticks}).groupby(["s", "t"], sort=False).cumcount().to_numpy()
    order = np.lexsort((occurrence, ticks))
    ordered_ticks, ordered_occurrence = ticks[order], occurrence[order]
    first = np.ones(len(order), dtype=bool)
    first[1:] = (ordered_ticks[1:] != ordered_ticks[:-1]) | (ordered_occurrence[1:] != ordered_occurrence[:-1])
    row = np.empty(len(order), dtype=np.intp)
    row[order] = np.cumsum(first) - 1
    return ordered_ticks[first], np.split(row, np.cumsum(lengths)[:-1])


class Mardolin(Converters):
    """The converters of the in-process engine: numpy arrays and pandas frames (single series,
    observations format with a key column, instants format with one column per series) to engine
    series and keyed series, and materialised series back to numpy arrays and frames.
    """

    def __init__(self, lenvatri):
        super(Mardolin, self).__init__(lenvatri)

    def _is_text(self, value):
        return isinstance(value, str) or bool(
            self._lenvatri._tsc.lenvatri.is_instance_of_java_class(value, "java.lang.String"))

    def _array_columns(self, values, array_index_to_col, name, free_name):
        """Columns of one values array: [(column name, column)] in order."""
        if len(values) > 0 and self._is_text(values[0]):
            values = np.ravel(values)
        if array_index_to_col:
            if values.ndim > 1:
                return [(free_name(name, i), values[:, i]) for i in range(values.shape[1])]
            return [(name, values)]
        if values.ndim > 1:
            return [(name, values.tolist())]
        return [(name, values)]

    def bound_ts_to_df(self, bound_ts, array_index_to_col=False):
        time_ticks, values = self.bound_ts_to_numpy(bound_ts)
        if len(time_ticks) == 0:
            # Ticks are integers: an empty series' frame keeps an integer time column, so that
            # stacking it with other frames leaves their ticks exact.
            time_ticks = np.empty(0, dtype=np.int64)
        if not isinstance(values, dict):
            columns = {"time_tick": time_ticks}
            for name, column in self._array_columns(values, array_index_to_col, "value",
                                                    lambda base, i: "value." + str(i)):
                columns[name] = column
            frame = pd.DataFrame(columns)
            frame.attrs[_TIME_COLUMN_ATTR] = "time_tick"
            return frame
        time_col = self._determine_next_unused_col_name(values.keys(), "time_tick")
        values[time_col] = time_ticks
        keys = values.keys()
        columns = {"time_tick": time_ticks}
        owners = {}  # column name -> the key whose values it holds
        for key, array in values.items():
            for name, column in self._array_columns(
                    np.asarray(array), array_index_to_col, str(key),
                    lambda base, i: self._determine_next_unused_col_name(keys, base + "." + str(i))):
                # Two keys of one text form (1 and "1") would share a column, the second
                # replacing the first's values.
                _claim_column(owners, name, key)
                columns[name] = column
        frame = pd.DataFrame(columns)
        frame.attrs[_TIME_COLUMN_ATTR] = time_col
        return frame

    def _determine_next_unused_col_name(self, columns, col_name):
        if col_name not in columns:
            return col_name
        i = 0
        while True:
            candidate = col_name + "." + str(i)
            if candidate not in columns:
                return candidate
            i += 1

    def bound_ts_to_numpy(self, bound_ts):
        if bound_ts._j_observations.isPythonBacked():
            return self._to_numpy_python(bound_ts)
        return self._to_numpy_java(bound_ts)

    def _to_numpy_values(self, bound_ts, k=None):
        collection = bound_ts._j_observations
        args = () if k is None else (k,)
        if collection.isDirectBuffer(*args):
            np_values = np.asarray(collection.getValueBuffer(*args))
        else:
            value_list = collection.getValueList(*args)
            if value_list.size() > 0 and bound_ts._tsc.lenvatri.is_instance_of_java_class(
                    value_list[0], "java.lang.String"):
                np_values = np.asarray([str(value_list.get(i)) for i in range(value_list.size())], dtype="object")
            else:
                np_values = self._values_array([v for v in value_list], dtype="object")
        vector_len = collection.getVectorLength(*args)
        if vector_len != 0:
            np_values = np_values.reshape([bound_ts.__len__(), vector_len])
        return np_values

    def _holds_map(self, value):
        """Whether ``value`` is a map, or a list with a map among its items at any depth."""
        bridge = self._lenvatri._tsc.lenvatri
        pending = [value]
        while pending:
            item = pending.pop()
            if type(item) in _PLAIN_SCALARS:
                continue
            if isinstance(item, dict) or bridge.is_instance_of_java_class(item, "java.util.HashMap"):
                return True
            if isinstance(item, list) or bridge.is_instance_of_java_class(item, "java.util.ArrayList"):
                pending.extend(item)
        return False

    def _values_array(self, items, dtype=None):
        """numpy's array of ``items``, one element per item when an item holds a map: numpy reads a
        map as the sequence of its keys, which would stand in for its values."""
        if any(self._holds_map(item) for item in items):
            array = np.empty(len(items), dtype="object")
            for i, item in enumerate(items):
                array[i] = item
            return array
        array = np.array(items, dtype=dtype)
        if array.dtype.kind == "U" and _ends_with_nul(items):
            # numpy's texts end before trailing NUL characters: "a\x00" would come back as "a".
            array = np.array(items, dtype="object")
        return array

    def _to_numpy_python(self, bound_ts):
        collection = bound_ts._j_observations
        np_time_ticks = np.asarray(collection.getTimeTickBuffer())
        if collection.bufferIsDict():
            np_values = {}
            for k in collection.getKeys():
                np_values[k] = self._to_numpy_values(bound_ts, k)
        else:
            np_values = self._to_numpy_values(bound_ts)
        return np_time_ticks, np_values

    def _to_numpy_java(self, bound_ts):
        raw_iter = bound_ts._raw_iter()
        if bound_ts.__len__() == 0:
            return np.array([]), np.array([])
        bridge = bound_ts._tsc.lenvatri
        time_ticks = []
        tt, val = next(raw_iter)
        time_ticks.append(tt)
        keyed = isinstance(val, dict) or self._lenvatri._tsc.lenvatri.is_instance_of_java_class(val, "java.util.HashMap")
        if keyed:
            keys = val.keys()
            values = {key: [] for key in keys}
        else:
            values = []

        def text_or_value(item):
            if type(item) in _PLAIN_SCALARS:
                return item
            return str(item) if bridge.is_instance_of_java_class(item, "java.lang.String") else item

        count = 0
        try:
            while True:
                count += 1
                if isinstance(val, dict) or bridge.is_instance_of_java_class(val, "java.util.HashMap"):
                    for key, item in val.items():
                        values[key].append(text_or_value(item))
                elif isinstance(val, list) or bridge.is_instance_of_java_class(val, "java.util.ArrayList"):
                    values.append([text_or_value(item) for item in val])
                else:
                    values.append(text_or_value(val))
                if keyed:
                    # A map that lacks one of the keys leaves a gap, not a shorter array.
                    for key_values in values.values():
                        if len(key_values) < count:
                            key_values.append(np.nan)
                tt, val = next(raw_iter)
                time_ticks.append(tt)
        except StopIteration:
            pass
        if isinstance(values, dict):
            values = {key: self._values_array(key_values) for key, key_values in values.items()}
        else:
            values = self._values_array(values)
        return np.array(time_ticks), values

    def from_numpy_to_ts(self, np_array, granularity=None, start_time=None):
        from varnex_ts_libs.deps.tivra.data_structures.cross_language.PythonObservationCollection import (
            PythonObservationCollection,
        )

        pkgs = self._lenvatri.package_root.time_series.core.timeseries
        tsc = self._lenvatri._tsc
        tt_nparray = range(len(np_array))  # written by the engine, no array in between
        value_nparray = np_array
        if granularity is None and start_time is None:
            observations = pkgs.BoundTimeSeries(PythonObservationCollection((tt_nparray, value_nparray), iat=(1, 1)))
            j_ts = tsc.packages.time_series.core.timeseries.TimeSeries.fromObservations(observations, False, None)
            return TimeSeries(tsc, j_ts)
        if granularity is None:
            granularity = datetime.timedelta(milliseconds=1)
        if start_time is None:
            start_time = datetime.datetime(1970, 1, 1, 0, 0, 0, 0)
        trs = TRS(tsc, granularity, start_time)
        observations = pkgs.BoundTimeSeries(
            PythonObservationCollection((tt_nparray, value_nparray), iat=(1, 1), trs=trs))
        j_ts = tsc.packages.time_series.core.timeseries.TimeSeries.fromObservations(observations, False, trs._j_trs)
        return TimeSeries(tsc, j_ts, trs)

    def from_numpy_to_mts(self, np_array, granularity=None, start_time=None):
        import varnex_ts_libs.deps.tivra as tivra
        from varnex_ts_libs.deps.tivra.lendrova import _dict

        if isinstance(np_array, np.matrix):
            # A row of a matrix is a matrix of one row, which would be one observation of a vector.
            np_array = np.asarray(np_array)
        ts_dict = {}
        for i in range(len(np_array)):
            ts_dict[i] = tivra.time_series(np_array[i], granularity, start_time)
        return _dict(self._lenvatri._tsc, ts_dict, granularity, start_time)

    def from_df_to_ts(self, df, ts_column=None, value_column=None, granularity=None, start_time=None):
        from varnex_ts_libs.deps.tivra.data_structures.cross_language.PythonObservationCollection import (
            PythonObservationCollection,
        )

        _check_unique_labels(df)
        if isinstance(value_column, list):
            values_hold_ticks = ts_column in value_column
        else:
            values_hold_ticks = value_column is not None and value_column == ts_column
        df, convert_dt = _millis_frame(df, ts_column, exact_ticks=not values_hold_ticks)

        if ts_column is None:
            tt = np.arange(len(df))
            iat = (1, 1)
        else:
            # The engine puts the rows in tick order (rows of equal tick in frame order) after it
            # read the ticks in frame order, so that an error names the frame's row.
            tt = df[ts_column]
            iat = None

        trs, j_trs = self._frame_trs(granularity, start_time, convert_dt)

        if isinstance(value_column, list):
            d = {label: df[label] for label in value_column}
        elif value_column is None:
            d = {label: df[label] for label in df.keys() if label != ts_column}
        else:
            d = df[value_column]

        observations = PythonObservationCollection((tt, d), iat=iat)
        j_ts = self._lenvatri.package_root.time_series.core.timeseries.TimeSeries.fromObservations(
            observations, False, j_trs)
        return TimeSeries(self._lenvatri._tsc, j_ts, trs)

    def _frame_trs(self, granularity, start_time, convert_dt):
        """(TRS, engine TRS) of series converted from a frame: none without granularity, start
        time or date-time ticks; date-time ticks count milliseconds since 1970."""
        if granularity is None and start_time is None and not convert_dt:
            return None, None
        if granularity is None or convert_dt:
            granularity = datetime.timedelta(milliseconds=1)
        if start_time is None or convert_dt:
            start_time = datetime.datetime(1970, 1, 1, 0, 0, 0, 0)
        trs = TRS(self._lenvatri._tsc, granularity, start_time)
        return trs, trs._j_trs

    def from_df_observations_to_mts(self, df, key_column, ts_column=None, value_column=None, granularity=None,
                                    start_time=None):
        """One series per key of an observations-format frame (one row per key and time tick).

        Keys come in sorted order and rows without a key are left out, as grouping the frame by
        its key column gives them; each key's series holds its rows in time order (rows of equal
        tick in frame order). The rows are grouped in one pass in the engine (sorted integer keys
        split where they change, other keys counted and placed on the engine's threads) and every
        used column is copied once, key after key; each series then views its own stretch of those
        copies, all made in one engine call."""
        from varnex_ts_libs.deps.tivra.lendrova import _dict

        _check_unique_labels(df)
        if value_column is None:
            value_column = list(df.columns)
            value_column.remove(key_column)
            if ts_column is not None:
                value_column.remove(ts_column)
        # The keys are those of the frame as given: a date-time key column keys the series by its
        # time stamps, as grouping the frame gives them, not by the milliseconds of its values.
        key = df[key_column]
        labels = value_column if isinstance(value_column, list) else [value_column]
        # Rows without a key are left out: their time stamps are not looked at.
        exact_ticks = ts_column not in labels and ~pd.isna(key).to_numpy()
        df, convert_dt = _millis_frame(df, ts_column, exact_ticks=exact_ticks)
        trs, j_trs = self._frame_trs(granularity, start_time, convert_dt)
        engine = self._lenvatri._engine()
        used = labels + ([] if ts_column is None else [_TICKS])
        arrays = {label: df[label].to_numpy() for label in labels}
        if ts_column is not None:
            # Ticks are read in frame order, before the rows are grouped, so that an error names the
            # frame's row; those of rows without a key are not looked at.
            ticks = df[ts_column].to_numpy()
            if ticks.dtype != np.int64:
                keyed = ~pd.isna(key).to_numpy()
                ticks = engine.whole_ticks(ticks if keyed.all() else np.where(keyed, ticks, 0))
            arrays[_TICKS] = ticks
        # float64/int64 columns are partitioned natively (each row read once and written to its
        # place, or copied whole when the keys come sorted); others are gathered in that order.
        native = [label for label in used if arrays[label].dtype in (np.float64, np.int64)]
        done = None
        if len(native) == len(used) and isinstance(key.dtype, np.dtype) and (
                key.dtype.kind == "i" or (key.dtype.kind == "u" and key.dtype.itemsize < 8)):
            done = engine.partition_by_integer_keys(key.to_numpy(), [arrays[label] for label in native])
        if done is not None:
            keys, parts, offsets = done[0].tolist(), done[1], done[2]
            grouped = dict(zip(native, parts))
        else:
            codes, keys = pd.factorize(key, sort=True)
            _check_grouped_keys(key, codes, keys)
            parts, offsets = engine.partition_rows(codes, len(keys), [arrays[label] for label in native])
            grouped = dict(zip(native, parts))
            if len(native) < len(used):
                order, offsets = engine.group_order(codes, len(keys))
                grouped.update({label: np.take(arrays[label], order) for label in used if label not in grouped})
        for values in grouped.values():
            values.flags.writeable = False  # private: the series view them without a copy
        values = {label: grouped[label] for label in labels} if isinstance(value_column, list) else grouped[value_column]
        ticks = None if ts_column is None else grouped[_TICKS]
        # Every key's series views its own stretch of the grouped columns.
        series = self._lenvatri.package_root.time_series.core.timeseries.TimeSeries.fromGroups(
            ticks, values, offsets, j_trs)
        ts_dict = {key: TimeSeries(self._tsc, j_ts, trs) for key, j_ts in zip(list(keys), series)}
        return _dict(self._lenvatri._tsc, ts_dict, granularity, start_time)

    def from_df_instants_to_mts(self, df, key_columns=None, ts_column=None, granularity=None, start_time=None):
        import varnex_ts_libs.deps.tivra as tivra
        from varnex_ts_libs.deps.tivra.lendrova import _dict

        _check_unique_labels(df)
        keys = df.keys() if key_columns is None else key_columns
        ts_dict = {}
        for k in keys:
            if k == ts_column:
                continue
            # Each series is made from the frame of its own column (and the time column): a
            # series of the whole frame would look at every column again, once per column.
            columns = [k] if ts_column is None else [ts_column, k]
            ts_dict[k] = tivra.time_series(df[columns], ts_column, k, granularity, start_time)
        return _dict(self._lenvatri._tsc, ts_dict, granularity, start_time)

    def bound_mts_to_numpy(self, bound_mts):
        """The collection as a dictionary key -> its series' (ticks, values); two keys that a
        dictionary takes as one are refused (`_distinct_key_dictionary`)."""
        from varnex_ts_libs.deps.tivra.data_structures.observations.Lemfarod import _distinct_key_dictionary

        return _distinct_key_dictionary((key, series.to_numpy()) for key, series in bound_mts.items())

    def bound_mts_to_df(self, bound_mts, format="observations", array_index_to_col=False, key_col=None):
        """The collection as one frame: for `format` "observations" (exactly that text) the series
        stacked, one row per observation, with a key column; for any other `format` ("instants",
        None, ...) the series side by side, and `key_col` is not used."""
        if format == "observations":
            return self._to_df_observations(bound_mts, array_index_to_col, key_col)
        return self._to_df_instants(bound_mts, array_index_to_col)

    def _to_df_observations(self, bound_mts, array_index_to_col=False, key_col=None):
        stacked = self._stack_plain_values(bound_mts, key_col)
        if stacked is not None:
            return stacked
        stacked = self._stack_frames_of_one_form(bound_mts, array_index_to_col, key_col)
        if stacked is not None:
            return stacked
        frames = [(key, series.to_df(array_index_to_col)) for key, series in bound_mts.items()]
        # One key column for all frames, named so that it clashes with none of their columns.
        taken = set()
        for _, frame in frames:
            taken.update(frame.columns)
        key_name = self._determine_next_unused_col_name(taken, "key" if key_col is None else key_col)
        # The key column holds the text of each key: two keys of one text (1 and "1") would
        # stand as one key in it.
        texts = {}
        for key, _ in frames:
            _claim_column(texts, str(key), key, "the key column's text")
        parts = []
        for key, frame in frames:
            frame.insert(len(frame.columns), key_name, str(key))
            parts.append(frame)
        if not parts:
            # An empty collection: an empty frame with the tick and key columns.
            return pd.DataFrame({"time_tick": pd.Series([], dtype="int64"), key_name: pd.Series([], dtype=object)})
        # Frames of empty series add no rows; left in the concatenation, their column types (floats
        # for a series that holds nothing) would turn the integer ticks and values of the others
        # into floats. Their columns still appear, empty, in order of first appearance.
        filled = [frame for frame in parts if len(frame) > 0]
        if filled and len(filled) < len(parts):
            columns = list(dict.fromkeys(c for frame in parts for c in frame.columns))
            result = pd.concat(filled).reindex(columns=columns)
        else:
            result = pd.concat(parts)
        result.attrs = {}
        return result.sort_values(by=["time_tick"], kind="stable", ignore_index=True)

    def _stack_plain_values(self, bound_mts, key_col):
        """The observations frame of `_to_df_observations` when every series holds one number or
        truth value per observation, the series that hold rows all of one tick type and one value
        type, else None. The frame of such a series is its ticks beside its values: the arrays of
        all series are joined once, without a frame per series (building those took most of the
        time of a collection of many short series)."""
        keys, ticks, values, lengths = [], [], [], []
        for key, series in bound_mts.items():
            series_ticks, series_values = self.bound_ts_to_numpy(series)
            if not isinstance(series_values, np.ndarray) or series_values.ndim != 1 \
                    or series_values.dtype.kind not in "biuf":
                return None
            keys.append(key)
            lengths.append(len(series_ticks))
            if len(series_ticks) > 0:
                if ticks and (series_ticks.dtype != ticks[0].dtype or series_values.dtype != values[0].dtype):
                    return None
                ticks.append(series_ticks)
                values.append(series_values)
        if not ticks:
            return None
        key_name = self._determine_next_unused_col_name({"time_tick", "value"}, "key" if key_col is None else key_col)
        texts = {}
        for key in keys:
            _claim_column(texts, str(key), key, "the key column's text")
        key_texts = np.empty(len(keys), dtype=object)
        key_texts[:] = [str(key) for key in keys]
        result = pd.DataFrame({"time_tick": np.concatenate(ticks), "value": np.concatenate(values),
                               key_name: np.repeat(key_texts, lengths)})
        return result.sort_values(by=["time_tick"], kind="stable", ignore_index=True)

    def _stack_frames_of_one_form(self, bound_mts, array_index_to_col, key_col):
        """The observations frame of `_to_df_observations` when every series' frame has the same
        columns and one at least holds rows, else None. The frames are concatenated a block of
        `_FRAMES_PER_BLOCK` at a time, so that only one block of them is alive at once (a small frame
        of a few rows costs some kilobytes: all of them together took more than ten times the result),
        and the key column is added to the stacked rows once; rows, columns and types are those of
        concatenating every frame with its key column."""
        columns = None
        blocks, block, keys, lengths = [], [], [], []
        for key, series in bound_mts.items():
            frame = series.to_df(array_index_to_col)
            if columns is None:
                columns = list(frame.columns)
            elif list(frame.columns) != columns:
                return None
            keys.append(key)
            lengths.append(len(frame))
            if len(frame) > 0:
                block.append(frame)
                if len(block) == _FRAMES_PER_BLOCK:
                    blocks.append(pd.concat(block))
                    block = []
        if block:
            blocks.append(pd.concat(block))
        del block
        if not blocks:
            return None
        key_name = self._determine_next_unused_col_name(set(columns), "key" if key_col is None else key_col)
        texts = {}
        for key in keys:
            _claim_column(texts, str(key), key, "the key column's text")
        result = pd.concat(blocks) if len(blocks) > 1 else blocks[0]
        del blocks
        key_texts = np.empty(len(keys), dtype=object)
        key_texts[:] = [str(key) for key in keys]
        result.insert(len(result.columns), key_name, np.repeat(key_texts, lengths))
        result.attrs = {}
        return result.sort_values(by=["time_tick"], kind="stable", ignore_index=True)

    def _to_df_instants(self, bound_mts, array_index_to_col=False):
        # Series are lined up on their time ticks (the k-th observation at a tick of one series
        # beside the k-th at that tick of another); ticks missing in a series leave empty cells.
        # The rows, the sorted pairs (tick, occurrence) of all series, are found once, and each
        # column is taken onto them with empty cells where its series has no such pair, as an
        # outer concatenation of the series' frames fills them: concatenating united the rows of
        # the frames one frame at a time, quadratic in the number of keys whose ticks differ.
        tick_arrays, value_columns = [], []  # per series: its ticks, and its {column name: values}
        owners = {}  # column name -> the key of the series it comes from
        for key, series in bound_mts.items():
            frame = series.to_df(array_index_to_col)
            time_col = frame.attrs.get(_TIME_COLUMN_ATTR, "time_tick")
            tick_arrays.append(np.asarray(frame[time_col]))
            columns = {}
            for c in frame.columns:
                if c == time_col:
                    continue
                column = frame[c]
                values = column.to_numpy()
                if len(column) > 0 and self._is_text(column.iloc[0]):
                    values = np.asarray([str(v) for v in values], dtype=object)
                name = str(key) + "." + str(c)
                _claim_column(owners, name, key)
                columns[name] = values
            value_columns.append(columns)
        if not tick_arrays:
            return pd.DataFrame()
        ticks, rows = _instants_rows(tick_arrays)
        result = {"time_tick": ticks}
        for positions, columns in zip(rows, value_columns):
            indexer = np.full(len(ticks), -1, dtype=np.intp)
            indexer[positions] = np.arange(len(positions))
            for name, values in columns.items():
                result[name] = pd.api.extensions.take(values, indexer, allow_fill=True)
        return pd.DataFrame(result)
