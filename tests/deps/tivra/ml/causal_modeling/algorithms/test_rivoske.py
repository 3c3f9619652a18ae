import collections
import importlib.util
import pathlib

import numpy as np
import pandas as pd
import pytest

from varnex_ts_libs.deps.tivra.exceptions import TSError
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import rivoske
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.rivoske import RivoskeInputDatatypeAdapter, RivoskeNh
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sorvane import tes

_spec = importlib.util.spec_from_file_location("causal_data", pathlib.Path(__file__).with_name("causal_data.py"))
causal_data = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(causal_data)

Adapter = RivoskeInputDatatypeAdapter


@pytest.fixture(scope="module")
def hawkes_fit():
    times, types = causal_data.hawkes_branching()
    frame = pd.DataFrame({"timestamp": times, "value": types})
    return RivoskeNh(Nh=40, decayfunc="exp", itr_max=30).fit(frame)


def test_exponential_fit_puts_the_true_edges_on_top(hawkes_fit):
    truth = causal_data.HAWKES_EXCITATION != 0
    A = np.asarray(hawkes_fit.weighted_causal_array)
    off = ~np.eye(len(A), dtype=bool)
    assert A[truth].min() > A[off & ~truth].max()
    assert hawkes_fit.variable_names == ["0", "1", "2", "3"]
    assert hawkes_fit.raw_weighted_causal_array is hawkes_fit.result["learned_params"]["A_epsilon"]


def test_readers_by_type_name(hawkes_fit):
    causes = hawkes_fit.get_weighted_causes()
    assert list(causes) == ["0", "1", "2", "3"] and list(causes["1"]) == ["0", "1", "2", "3"]
    assert causes["1"]["0"] == hawkes_fit.weighted_causal_array[1, 0]
    raw = hawkes_fit.get_weighted_causes("2", sparse=0)
    assert raw == {"2": dict(zip(hawkes_fit.variable_names, hawkes_fit.raw_weighted_causal_array[2]))}
    with pytest.raises(ValueError):
        hawkes_fit.get_weighted_causes(2)
    mu = hawkes_fit.result["learned_params"]["mu"]
    assert hawkes_fit.get_base_intensities() == {"0": mu[0], "1": mu[1], "2": mu[2], "3": mu[3]}
    assert hawkes_fit.get_decay_parameters()["3"] == hawkes_fit.result["learned_params"]["beta"][3]
    assert np.isnan(hawkes_fit.get_instance_self_triggering_probability(0))
    assert np.isnan(hawkes_fit.get_instance_triggering_probabilities(0)).all()
    assert hawkes_fit.get_instance_triggering_probabilities(-1) is not None


def test_fit_passes_scaled_times_and_history(monkeypatch):
    seen = {}

    def fake(timestamps, event_types, Nh, **kwargs):
        seen.update(timestamps=timestamps, Nh=Nh, kwargs=kwargs)
        return {"event_list": np.array([2, 10]), "training_data": {},
                "learned_params": {"A": np.eye(2), "A_epsilon": np.ones((2, 2))}}

    monkeypatch.setattr(rivoske.rastemol, "RivoskeNh", fake)
    est = RivoskeNh()
    assert est.fit((np.array([1000.0, 2000.0, 3000.0]), np.array([10, 2, 10])), 0, 1, scaling_factor=1000) is est
    np.testing.assert_array_equal(seen["timestamps"], [1.0, 2.0, 3.0])
    assert seen["Nh"] == 2 and est.effective_Nh == 2 and est.Nh is None
    assert set(seen["kwargs"]) == set(est.valid_keys[1:])
    assert est.variable_names == ["2", "10"]



_SECONDS = np.round(np.cumsum(np.random.default_rng(0).exponential(1.0, 60)), 3)  # whole milliseconds
_EPOCH = pd.Timestamp("2024-01-01")


@pytest.mark.parametrize("timestamps, scaling_factor", [
    (_SECONDS, 1.0),
    (np.round(_SECONDS * 1000).astype(np.int64), 1000.0),
    (_EPOCH + pd.to_timedelta(_SECONDS, unit="s"), 1e9),
], ids=["float seconds", "integer milliseconds", "datetime64"])
def test_timestamp_columns_of_every_kind_are_numbers_in_their_unit_scaled_by_the_factor(
        timestamps, scaling_factor, capsys):
    # A datetime column is read as its nanoseconds since the epoch: a scaling factor of 1e9 fits it
    # in seconds, as float seconds and integer milliseconds over 1000 are fitted.
    types = np.random.default_rng(1).integers(0, 3, 60)
    reference = RivoskeNh(Nh=10, itr_max=20).fit(pd.DataFrame({"timestamp": _SECONDS, "value": types}))
    fitted = RivoskeNh(Nh=10, itr_max=20).fit(pd.DataFrame({"timestamp": timestamps, "value": types}),
                                              scaling_factor=scaling_factor)
    capsys.readouterr()
    expected, got = reference.result["learned_params"], fitted.result["learned_params"]
    assert np.isfinite(got["loglik"][-1])
    for name in ("mu", "beta", "A"):
        np.testing.assert_allclose(got[name], expected[name], rtol=1e-4, atol=1e-9)
    seconds = fitted.result["training_data"]["timestamps"]
    np.testing.assert_allclose(seconds - seconds[0], _SECONDS - _SECONDS[0], rtol=1e-6, atol=1e-3)


def test_defaults_and_unfitted_state():
    est = RivoskeNh()
    assert est.valid_keys[0] == "Nh" and est.valid_keys[-1] == "eta" and len(est.valid_keys) == 16
    assert est.result is None and est.variable_names is None and est.weighted_causal_array is None
    assert rivoske.Rivoske is RivoskeNh
    with pytest.raises(TypeError):
        est.get_decay_parameters()


def test_core_errors_reach_the_caller():
    with pytest.raises(TSError, match="timestamps must be time-ordered."):
        RivoskeNh().fit((np.array([2.0, 1.0]), np.array([0, 1])), 0, 1)
    with pytest.raises(TSError, match="sparse_level must be in"):
        RivoskeNh(sparse_level=0.2).fit((np.array([1.0, 2.0]), np.array([0, 1])), 0, 1)


def test_adapter_forms_agree():
    times = [3, 1, 2]
    kinds = ["b", "a", "b"]
    frame = pd.DataFrame({"t": times, "k": kinds})
    expected_t = np.array([3.0, 1.0, 2.0])
    for pair in (Adapter.from_data(frame, "t", "k"), Adapter.from_data((times, kinds), 0, "1")):
        np.testing.assert_array_equal(pair[0], expected_t)
        assert pair[0].dtype == np.float64 and list(pair[1]) == kinds
    Named = collections.namedtuple("Named", "t k")
    assert list(Adapter.from_data(Named(times, kinds), 0, 1)[1]) == kinds
    arr = np.array([[3.0, 7.0], [1.0, 8.0]])
    ts, ev = Adapter.from_data(arr, 0.0, -1)
    assert np.shares_memory(ev, arr) and not np.shares_memory(ts, arr)
    with pytest.raises(ValueError):
        Adapter.from_array(arr, "timestamp", "value")
    assert Adapter.from_lendrova(1, 2, 3) is None
    with pytest.raises(TypeError):
        Adapter.from_data([times, kinds], 0, 1)


def test_adapter_event_container_and_series():
    seq = tes()
    seq.set_ts([1.0, 2.0, 4.0])
    seq.set_eid([5, 6, 5])
    ts, ev = Adapter.from_data(seq, None, None)
    assert ts.shape == (3,) and list(ev) == [5, 6, 5]
    one = tes()
    one.set_ts([1.0])
    one.set_eid([5])
    assert Adapter.from_tes(one, None, None)[0].shape == ()
    unset = tes()
    unset.set_eid([5])
    with pytest.raises(TypeError):  # numpy cast the None of unset timestamps to a NaN time stamp
        Adapter.from_tes(unset, None, None)
    import varnex_ts_libs.deps.tivra as tivra

    series = tivra.time_series(pd.DataFrame({"timestamp": [1, 2], "value": [7.0, 8.0]}), ts_column="timestamp",
                               value_column="value")
    ts, ev = Adapter.from_data(series, "ignored", "ignored")
    np.testing.assert_array_equal(ts, [1.0, 2.0])
    np.testing.assert_array_equal(ev, [7.0, 8.0])
