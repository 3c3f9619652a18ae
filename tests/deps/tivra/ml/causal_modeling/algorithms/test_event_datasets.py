"""Named event sequences, their collections and the benchmark data-set loaders."""

import bz2
import pickle

import numpy as np
import pandas as pd
import pytest

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import ropalund as rp
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sorvane import tes


def _data(ts, eid):
    data = rp.Data()
    data.set_ts(np.asarray(ts))
    data.set_eid(np.asarray(eid))
    return data


def test_conversions():
    data = _data([0.5, 2.0], [3, 1])
    frame = data.to_dataframe()
    assert list(frame.columns) == ["timestamp", "value"] and frame["value"].dtype == np.int64
    array = data.to_array()
    assert array.dtype == object and array.tolist() == [[0.5, 3], [2.0, 1]]
    times, ids = data.to_array_tuple()
    assert list(times) == [0.5, 2.0] and list(ids) == [3, 1]
    seq = data.to_timestamped_event_sequence("a", "b")
    assert type(seq) is tes and seq.get_ts().shape == (2, 1)
    assert data.to_timeseries_scaling_factor("x", "y") == 1000
    with pytest.raises(KeyError):
        data.get_variable_names()


@pytest.mark.parametrize("times,factor,ticks", [
    ([0.5, 2.0], None, [500, 2000]),
    # decimal times whose product falls a unit in the last place below the tick
    ([1.001, 1.005], None, [1001, 1005]),
    ([0.4, 1.6], 1, [0, 1]),
    ([-1.6, 2.9999], 1, [-1, 2]),
])
def test_to_timeseries_truncates_to_whole_ticks(times, factor, ticks):
    series = _data(times, [3, 1]).to_timeseries(scaling_factor=factor)
    values = series.to_df(convert_dates=False).to_numpy()
    np.testing.assert_array_equal(values[:, 0], ticks)
    np.testing.assert_array_equal(values[:, 1], [3, 1])


@pytest.mark.parametrize("dtype", [np.int64, np.uint64])
def test_to_timeseries_keeps_integer_times_exact(dtype):
    # The product was taken through floating point: 1_700_000_000_000_001 * 1000 gave the tick
    # 1_700_000_000_000_001_024, and times 1 apart could share a tick.
    times = np.array([1_700_000_000_000_000, 1_700_000_000_000_001, 9_223_372_036_854_775], dtype=dtype)
    series = _data(times, [3, 1, 2]).to_timeseries()
    ticks = series.to_df(convert_dates=False)["timestamp"].to_numpy()
    assert ticks.tolist() == [int(t) * 1000 for t in times]


@pytest.mark.parametrize("times", [
    [0.0, np.nan], [0.0, np.inf], [0.0, 1e17],
    # Integer times: their product with the factor wrapped around and gave wrong ticks.
    np.array([0, 10 ** 16], dtype=np.int64), np.array([0, 2 ** 62], dtype=np.uint64),
])
def test_to_timeseries_refuses_unrepresentable_times(times):
    with pytest.raises(ValueError):
        _data(times, [1, 2]).to_timeseries()


def test_dataset_keys():
    ds = rp.Dataset()
    ds[0] = "a"
    ds[1] = "b"
    ds["k"] = "c"
    ds[0] = "d"
    assert ds.get_keys() == [0, 1, "k"] and ds.get_size() == 3 and ds[0] == "d"
    with pytest.raises(KeyError):
        ds[2]


def _write(folder, name, obj):
    with bz2.open(folder / name, "wb") as handle:
        pickle.dump(obj, handle)


@pytest.mark.parametrize("cls,file_name,record", [
    (rp.Dense10Dataset, "Dense10.pickle.bz2", {"temporalEvents": {"etype": [3, 1, 3, 2], "ts": [0.0, 1.0, 2.0, 3.0]}}),
    (rp.CloudDataset, "cloud.pickle.bz2", {"eventtypes": np.array([3, 1, 3, 2]), "timestamp": np.arange(4.0)}),
    (rp.Valdren4KSubsetDataset, "Valdren_4K_subset.pickle.bz2", {"event_types": [3, 1, 3, 2],
                                                                 "timestamps": [0.0, 1.0, 2.0, 3.0]}),
])
def test_single_record_loaders(tmp_path, cls, file_name, record):
    _write(tmp_path, file_name, record)
    ds = cls(str(tmp_path) + "/")
    assert ds.size == 1 and ds.get_keys() == [0]
    data = ds[0]
    assert data.get_event_type_names() == [1, 2, 3] and data.get_variable_names() is data.get_event_type_names()
    np.testing.assert_array_equal(data.get_eid().ravel(), [3, 1, 3, 2])


def test_sparse5_loader_keeps_record_order(tmp_path):
    _write(tmp_path, "Sparse5.pickle.bz2", [{"et": [1, 2], "ts": [0.0, 1.0]}, {"et": [5], "ts": [2.0]}])
    ds = rp.Sparse5Dataset(tmp_path)
    assert ds.size == 2 and ds.get_keys() == [0, 1] and ds[1].get_event_type_names() == [5]
    _write(tmp_path, "Sparse5.pickle.bz2", [])
    assert rp.Sparse5Dataset(tmp_path).get_size() == 0


class _Payload:
    def __reduce__(self):
        return (print, ("executed",))


def test_loaders_refuse_foreign_globals(tmp_path, capsys):
    _write(tmp_path, "cloud.pickle.bz2", {"eventtypes": _Payload(), "timestamp": [0.0]})
    with pytest.raises(pickle.UnpicklingError):
        rp.CloudDataset(tmp_path)
    assert "executed" not in capsys.readouterr().out


def test_loaders_refuse_a_stream_larger_than_memory(tmp_path, monkeypatch):
    # 8 MB of zeros pack into a file of a few hundred bytes; such a file unpacked into memory until the
    # process was killed. Under a memory of 8 MB (a limit of 4 MB) it is refused, once as one length
    # field and once as many small reads; an ordinary file still loads.
    monkeypatch.setattr("varnex_ts_libs.utils.capacity.usable_memory_bytes", lambda: 8 * 2 ** 20)
    for events in (np.zeros(2 ** 20), [np.zeros(1000) for _ in range(1100)]):
        _write(tmp_path, "cloud.pickle.bz2", {"eventtypes": events, "timestamp": [0.0]})
        assert (tmp_path / "cloud.pickle.bz2").stat().st_size < 20000
        with pytest.raises(pickle.UnpicklingError, match="more than 4194304 bytes"):
            rp.CloudDataset(tmp_path)
    _write(tmp_path, "cloud.pickle.bz2", {"eventtypes": [2, 1], "timestamp": [0.0, 1.0]})
    assert rp.CloudDataset(tmp_path)[0].get_event_type_names() == [1, 2]


def test_alarm_log_filter(tmp_path):
    start, end = 1420070400000, 1435708800000
    rows = [(start, "Router", 1, 7), (end, "Router", 1, 7), (end + 1, "Router", 1, 7), (start - 1, "Router", 1, 7),
            (start + 5, "router", 1, 7), (start + 6, "Router", 0, 7), (start + 7, "Router", np.nan, 7)]
    rows += [(start + 100 + i, "Router", 2, 7) for i in range(8)]
    rows += [(start + 200 + i, "Router", 2, 9) for i in range(10)]
    rows += [(start + 300, "Router", 2, 8)] * 2 + [(start + 301 + i, "Router", 2, 8) for i in range(9)]
    frame = pd.DataFrame(rows, columns=["FIRSTOCCURRENCE", "ENTITYTYPE", "KELDCAUSETYPE", "EVENTID"])
    _write(tmp_path, "data_Valdren.pickle.bz2", frame.sample(frac=1.0, random_state=0))
    ds = rp.ValdrenDataset(tmp_path)
    record = ds.raw_data_list[0]
    assert set(record["eventtypes"]) == {7}
    assert len(record["eventtypes"]) == 11
    assert np.all(np.diff(record["timestamps"]) >= 0)
    assert record["timestamps"][0] == start / 1000.0 and record["timestamps"][-1] == end / 1000.0
    assert list(record["dataframe"].index) == list(range(11))
