"""Conversion helpers and the restricted unpickler."""

import io
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.ml.causal_modeling import util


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


def test_series_frame_with_and_without_dates():
    import datetime

    frame = pd.DataFrame({"t": [0, 1500], "v": [1.0, 2.0]})
    series = tivra.time_series(frame, "t", None, datetime.timedelta(milliseconds=1), datetime.datetime(2020, 1, 1))
    plain = series.to_df(convert_dates=False)
    assert list(plain.columns) == ["timestamp", "v"] and plain["timestamp"].tolist() == [0, 1500]
    dated = series.to_df(convert_dates=True)
    assert dated["timestamp"].tolist() == [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-01 00:00:01.5")]
