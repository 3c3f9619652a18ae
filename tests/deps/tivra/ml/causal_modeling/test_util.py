"""Conversion helpers and the restricted unpickler."""

import collections
import datetime
import importlib.util
import io
import pathlib
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.ml.causal_modeling import util
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.Sarquin import SarquinInputDatatypeAdapter

_spec = importlib.util.spec_from_file_location("hostile_pickles", pathlib.Path(__file__).with_name("hostile_pickles.py"))
hostile_pickles = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hostile_pickles)


@pytest.mark.parametrize("data,kwargs,columns", [
    (np.array([1.0, 2.0, 3.0]), {}, ["d_0"]),
    (np.ones((3, 2)), {"timestamps": [10, 20, 30]}, ["timestamp", "d_0", "d_1"]),
    (np.ones((3, 2)), {"timestamps": np.array([[1], [2], [3]]), "time_column_name": "timestamps",
                       "data_column_names": ["x", "y"]}, ["timestamps", "x", "y"]),
    (np.ones((3, 2)), {"time_column_name": "timestamps"}, ["d_0", "d_1"]),
])
def test_numpy_to_dataframe_columns(data, kwargs, columns):
    frame = util.numpy_to_dataframe(data, **kwargs)
    assert list(frame.columns) == columns and len(frame) == 3


def test_numpy_to_dataframe_promotes_timestamps_and_checks():
    frame = util.numpy_to_dataframe(np.ones((3, 2)), timestamps=[10, 20, 30])
    assert frame["timestamp"].dtype == np.float64
    for kwargs in ({"data_column_names": ("a", "b")}, {"data_column_names": ["a"]}, {"timestamps": [1, 2]}):
        with pytest.raises(AssertionError):
            util.numpy_to_dataframe(np.ones((3, 2)), **kwargs)
    with pytest.raises(ValueError):
        util.numpy_to_dataframe(np.ones((2, 2, 2)))


def test_timeseries_to_numpy_shapes():
    series = tivra.time_series(pd.DataFrame({"t": [1, 2, 5], "v": [1.0, 2.0, 3.0]}), ts_column="t")
    values, ts = util.timeseries_to_numpy(series)
    assert values.shape == (3, 1) and ts.shape == (3,)
    np.testing.assert_array_equal(ts, [1, 2, 5])


def test_safe_load_reads_data_and_refuses_code():
    frame = pd.DataFrame({"a": [1, 2], "b": ["x", "y"], "t": pd.to_datetime(["2020-01-01", "2020-02-01"])})
    payload = {"frame": frame, "array": np.arange(3), "pca": PCA(1).fit(np.eye(3)), "scaler": StandardScaler(),
               "scalar": np.float64(2.0), "series": frame["a"]}
    for protocol in (2, 5):
        loaded = util.safe_load(pickle.dumps(payload, protocol=protocol))
        pd.testing.assert_frame_equal(loaded["frame"], frame)
        assert isinstance(loaded["pca"], PCA)

    class Payload:
        def __reduce__(self):
            return (eval, ("1 + 1",))

    with pytest.raises(pickle.UnpicklingError, match="builtins.eval"):
        util.RestrictedUnpickler(io.BytesIO(pickle.dumps(Payload()))).load()
    with pytest.raises(pickle.UnpicklingError):
        util.safe_load(pickle.dumps(pd.read_csv))


def _pandas_data():
    days = pd.date_range("2020-01-01", periods=3, freq="D")
    frame = pd.DataFrame({
        "i": [1, 2, 3], "s": ["x", "y", "z"], "f": [1.0, 2.0, np.nan], "b": [True, False, True], "t": days,
        "utc": pd.date_range("2020", periods=3, tz="UTC"), "td": pd.to_timedelta([1, 2, 3], unit="s"),
        "cat": pd.Categorical(["a", "b", "a"]), "I": pd.array([1, None, 3], dtype="Int64"),
        "B": pd.array([True, None, False], dtype="boolean"), "F": pd.array([1.0, None, 3.0], dtype="Float64"),
        "S": pd.array(["a", None, "c"], dtype="string"),
    })
    return {
        "frame": frame, "dated": pd.DataFrame({"v": [1.0, 2.0, 3.0]}, index=days),
        "hourly": pd.Series([1.0, 2.0], index=pd.date_range("2020", periods=2, freq="h"), name="s"),
        "indexes": [pd.RangeIndex(5), pd.Index([1.5, 2.5]), pd.MultiIndex.from_tuples([("a", 1), ("b", 2)]),
                    pd.CategoricalIndex(["a", "b"]), pd.period_range("2020-01", periods=2, freq="M"),
                    pd.interval_range(0, 3), pd.to_timedelta([1, 2], unit="s"),
                    pd.date_range("2020", periods=2, freq="MS"), pd.date_range("2020", periods=2, freq="B")],
        "scalars": [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-01", tz="UTC"), pd.Timedelta(1, "s"), pd.NaT,
                    pd.Period("2020-01", freq="M"), np.float32(1.5), np.int64(-2), np.bool_(True),
                    np.datetime64("2020-01-01")],
        "arrays": [np.arange(6).reshape(2, 3), np.array(["a", "bc"]), np.array([b"a"]), np.array([1 + 2j]),
                   np.array(["2020-01-01"], dtype="M8[ns]"), np.arange(3, dtype=">i4"), np.array([None, "a", 1])],
        "python": [datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc), datetime.date(2020, 1, 1),
                   datetime.timedelta(1), {1, 2}, frozenset([1]), b"x", bytearray(b"x"), 1 + 2j, slice(1, 2),
                   range(3), None, collections.OrderedDict(a=1)],
    }


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_safe_load_round_trips_pandas_numpy_and_python_data(protocol):
    data = _pandas_data()
    blob = pickle.dumps(data, protocol=protocol)
    loaded = util.safe_load(blob)
    pd.testing.assert_frame_equal(loaded["frame"], data["frame"])
    pd.testing.assert_frame_equal(loaded["dated"], data["dated"])
    assert loaded["dated"].index.freq == "D"
    pd.testing.assert_series_equal(loaded["hourly"], data["hourly"])
    for got, want in zip(loaded["indexes"], data["indexes"]):
        pd.testing.assert_index_equal(got, want, exact=True)
    assert loaded["scalars"][:3] == data["scalars"][:3] and loaded["scalars"][3] is pd.NaT
    assert [type(v) for v in loaded["scalars"]] == [type(v) for v in data["scalars"]]
    # as pickle itself loads them (protocols 0-4 bring a big-endian array back in native order)
    for got, want in zip(loaded["arrays"], pickle.loads(blob)["arrays"]):
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    assert loaded["python"] == data["python"]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_safe_load_round_trips_arrow_strings(protocol):
    # Text columns, index labels and categories saved under pandas' Arrow strings (pandas 3's
    # default) or as Arrow text dtypes, and a scaler fitted on such a frame: pandas pickles their
    # arrays through pyarrow.
    pyarrow = pytest.importorskip("pyarrow")
    with pd.option_context("future.infer_string", True):
        frame = pd.DataFrame({"host": ["a", None, "é"], "v": [1.0, 2.0, 3.0],
                              "S": pd.array(["x", None, ""], dtype="string[pyarrow]"),
                              "A": pd.array(["x", None, "y"], dtype=pd.ArrowDtype(pyarrow.string())),
                              "L": pd.array([None, "", "z"], dtype=pd.ArrowDtype(pyarrow.large_string())),
                              "cat": pd.Categorical(["p", "q", "p"])}, index=pd.Index(["r0", "r1", "r2"]))
        data = {"frame": frame, "sliced": frame["host"][1:], "scaler": StandardScaler().fit(frame[["v"]]),
                "empty": frame.iloc[:0]}
        blob = pickle.dumps(data, protocol=protocol)
        loaded = util.safe_load(blob)
    assert frame["host"].dtype.storage == "pyarrow"
    for key in ("frame", "empty"):
        pd.testing.assert_frame_equal(loaded[key], data[key])
    pd.testing.assert_series_equal(loaded["sliced"], data["sliced"])
    assert list(loaded["scaler"].feature_names_in_) == ["v"]
    with pytest.raises(pickle.UnpicklingError, match="forbidden"):  # no other use of pyarrow
        util.PlainDataUnpickler(io.BytesIO(blob)).load()


@pytest.mark.parametrize("make", [
    lambda: pd.DataFrame({"a": [1.0, 2.0]}).stack(),
    lambda: pd.concat({"x": pd.DataFrame({"a": np.arange(2.0 ** 21)})}),  # a level beyond the fixed allowance
    lambda: pd.concat({"x": pd.DataFrame({"a": np.arange(300_000.0)})})[:2],  # codes that use few of a level
    lambda: pd.DataFrame(index=pd.RangeIndex(10 ** 7)),  # a frame's axes are kept as ranges
], ids=["stacked", "long-level", "unused-levels", "rows-without-columns"])
def test_safe_load_round_trips_range_levels_and_axes(make):
    data = make()
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        loaded = util.safe_load(pickle.dumps(data, protocol=protocol))
        pd.testing.assert_index_equal(loaded.index, data.index, exact=True)
        assert [type(level) for level in getattr(loaded.index, "levels", [loaded.index])] == \
            [type(level) for level in getattr(data.index, "levels", [data.index])]


def test_safe_load_round_trips_frames_that_share_their_data():
    # Shallow copies of one frame hold its blocks' arrays, which the stream holds once: 40 frames of
    # 200000 values from 1.6 MB, as many as the caller pickled and no more.
    frame = pd.DataFrame(np.arange(200_000.0).reshape(-1, 4), columns=list("abcd"))
    copies = {i: frame.copy(deep=False) for i in range(40)}
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        loaded = util.safe_load(pickle.dumps(copies, protocol=protocol))
        assert list(loaded) == list(copies)
        for got in loaded.values():
            pd.testing.assert_frame_equal(got, frame)


@pytest.mark.parametrize("unpickler", [util.RestrictedUnpickler, util.PlainDataUnpickler])
@pytest.mark.parametrize("module,name", hostile_pickles.FOREIGN_GLOBALS)
def test_names_outside_the_allow_list_are_refused(unpickler, module, name):
    with pytest.raises(pickle.UnpicklingError, match="forbidden"):
        unpickler(io.BytesIO(hostile_pickles.global_pickle(module, name))).load()


@pytest.fixture(scope="module")
def hostile_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile")
    for name in hostile_pickles.NAMES:
        (folder / name).write_bytes(hostile_pickles.payload(name))
    return folder


@pytest.mark.parametrize("unpickler", ["RestrictedUnpickler", "PlainDataUnpickler"])
def test_hostile_pickles_are_refused_in_a_child(hostile_files, unpickler):
    files = [hostile_files / name for name in hostile_pickles.NAMES]
    outcomes = hostile_pickles.load_in_child(f"{util.__name__}.{unpickler}", files)
    assert {name: outcomes[str(hostile_files / name)] for name in hostile_pickles.NAMES} == \
        {name: "UnpicklingError" for name in hostile_pickles.NAMES}


# A float64 dtype given a state without its item size: numpy's own __setstate__ then fails with a
# SystemError ("returned NULL without setting an exception").
DTYPE_STATE_WITHOUT_SIZE = (b"\x80\x02cnumpy\ndtype\nX\x02\x00\x00\x00f8\x89\x88\x87R"
                            b"(K\x03X\x01\x00\x00\x00<NNNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb.")


def test_malformed_streams_raise_unpickling_error():
    for data in (b'{"a": {}}', b"\x80\x04K", DTYPE_STATE_WITHOUT_SIZE):
        with pytest.raises(pickle.UnpicklingError):
            util.safe_load(data)
    with pytest.raises(EOFError):
        util.safe_load(b"")


@pytest.mark.parametrize("key", ["time_tick", "time_tick.0", "value", "b"])
def test_series_frame_takes_the_ticks_whatever_the_value_keys(key):
    # A map series with a key "time_tick" holds that key's values in the first column of its
    # bound frame and its ticks last: the values were named "timestamp" and the ticks kept aside.
    frame = pd.DataFrame({"t": [3, 5], key: [7.0, 8.0], "c": [1.0, 2.0]})
    got = tivra.time_series(frame, "t", [key, "c"]).to_df()
    assert list(got.columns) == ["timestamp", key, "c"]
    assert got["timestamp"].tolist() == [3, 5] and got[key].tolist() == [7.0, 8.0]


@pytest.mark.parametrize("others,renamed", [(["c"], "timestamp.0"), (["timestamp.0"], "timestamp.1")])
def test_series_frame_keeps_values_under_the_time_column_name(others, renamed):
    # The conversion refused values under a key "timestamp", where the frame is read by position
    # (ticks first, then the values); they take the next free name, and "timestamp" is the ticks.
    series = tivra.time_series(pd.DataFrame({"t": [3, 5], "timestamp": [7.0, 8.0], others[0]: [1.0, 2.0]}), "t",
                               ["timestamp", *others])
    got = series.to_df()
    assert list(got.columns) == ["timestamp", renamed, *others]
    assert got["timestamp"].tolist() == [3, 5] and got[renamed].tolist() == [7.0, 8.0]
    values, ticks = util.timeseries_to_numpy(series)
    assert values.tolist() == [[7.0, 1.0], [8.0, 2.0]] and ticks.tolist() == [3, 5]
    # The adapter takes the time column out by its name: a repeated name took the values too.
    assert list(SarquinInputDatatypeAdapter.from_data(series).columns) == [renamed, *others]


def test_series_frame_with_and_without_dates():
    import datetime

    frame = pd.DataFrame({"t": [0, 1500], "v": [1.0, 2.0]})
    series = tivra.time_series(frame, "t", None, datetime.timedelta(milliseconds=1), datetime.datetime(2020, 1, 1))
    plain = series.to_df(convert_dates=False)
    assert list(plain.columns) == ["timestamp", "v"] and plain["timestamp"].tolist() == [0, 1500]
    dated = series.to_df(convert_dates=True)
    assert dated["timestamp"].tolist() == [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-01 00:00:01.5")]


@pytest.mark.parametrize("granularity,start,ticks,want", [
    # The engine counts a granularity of 1.5 ms in ticks of 1 ms: the dates were put 1.5 ms apart.
    ("1.5ms", "2020-01-01", [0, 2], ["2020-01-01", "2020-01-01 00:00:00.002"]),
    ("1h", "2021-03-28 00:00+01:00", [0, 1, 2, 3],
     ["2021-03-28 00:00+01:00", "2021-03-28 01:00+01:00", "2021-03-28 03:00+02:00", "2021-03-28 04:00+02:00"]),
    ("1D", "1960-01-01", [-5, 3], ["1959-12-27", "1960-01-04"]),
])
def test_series_dates_of_the_engine_ticks(granularity, start, ticks, want):
    start = pd.Timestamp(start)
    if start.tzinfo is not None:
        start = start.tz_convert("Europe/Berlin")
    series = tivra.observations(np.array(ticks), np.arange(len(ticks), dtype=float)).to_time_series(
        start_time=start.to_pydatetime(), granularity=pd.Timedelta(granularity).to_pytimedelta())
    got = series.to_df(convert_dates=True)["timestamp"]
    assert [t.value for t in got] == [pd.Timestamp(w).value for w in want]
