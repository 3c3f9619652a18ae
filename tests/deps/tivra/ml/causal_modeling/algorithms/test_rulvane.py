import importlib.util
import os
import pathlib

import numpy as np
import pandas as pd
import pytest
import torch

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.rulvane import Rulvane, RulvaneInputDatatypeAdapter

_spec = importlib.util.spec_from_file_location("causal_data", pathlib.Path(__file__).with_name("causal_data.py"))
causal_data = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(causal_data)

Adapter = RulvaneInputDatatypeAdapter
TINY = dict(dim_stats=3, batch_size=10, block_size=5, max_iters=4)


def test_group_penalty_ranks_true_cross_edges_first():
    torch.manual_seed(0)
    np.random.seed(0)
    frame = pd.DataFrame(causal_data.var1(), columns=list("abcde"))
    est = Rulvane(5, 1, dim_stats=4, mu2=0.5, block_size=8, max_iters=100, learning_rate=0.02,
                  learning_rate_gamma=1.0, stopping_threshold=0.0).fit(frame)
    graph = est.compute_weighted_graph()
    truth = causal_data.VAR_COEFFICIENTS != 0
    off = ~np.eye(5, dtype=bool)
    assert graph[truth & off].min() > graph[off & ~truth].max()
    assert graph.max() == 1.0 and est.nodename_list == list("abcde")


def test_constructor_resolves_dimensions_and_shares_the_default_scales():
    est = Rulvane(3, 2, dim_stats=8, dim_final_stats=4)
    assert (est.n_inp_channels, est.n_out_channels) == (6, 2)
    assert (est.dim_iid_stats, est.dim_rec_stats, est.dim_final_stats, est.dim_rec_stats_feedback) == (8, 8, 4, 8)
    assert est.get_params()["dim_iid_stats"] == 8 and est.nodename_list is None
    assert Rulvane(3, 2).A is Rulvane(1, 1).A
    with pytest.raises(NotImplementedError):
        est.get_weighted_causes()


@pytest.fixture
def two_feature_frame():
    rng = np.random.default_rng(0)
    columns = pd.MultiIndex.from_tuples([("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")])
    return pd.DataFrame(rng.normal(size=(30, 4)), columns=columns)


def test_fit_keeps_per_node_results(two_feature_frame):
    est = Rulvane(2, 2, **TINY)
    assert est.fit(two_feature_frame) is est
    assert est.nodename_list == ["a", "b"] and list(est.weight_dict) == ["a", "b"]
    assert est.weight_dict["a"].shape == (3, 4) and est.weight_dict["a"].dtype == np.float64
    assert est.loss_pairs_dict["b"].shape == (4, 2)
    assert est.hidden_state_dict["a"].shape == (1, 15)
    est.weight_dict["a"][0, 0] = 99.0
    assert est.model_state_dict_dict["a"]["lin_xr2phi.weight"][0, 0] != 99.0
    assert not hasattr(est, "model_dict")


@pytest.mark.parametrize("order", [
    [("a", "x"), ("b", "x"), ("a", "y"), ("b", "y")],  # node columns not adjacent
    [("a", "x"), ("a", "y"), ("b", "y"), ("b", "x")],  # features in another order
])
def test_fit_rejects_column_layouts(two_feature_frame, order):
    with pytest.raises(AssertionError):
        Rulvane(2, 2, **TINY).fit(two_feature_frame[order])


def test_fit_follows_changed_node_count():
    frame = pd.DataFrame(np.random.default_rng(1).normal(size=(30, 3)), columns=["s1", "s2", "s3"])
    est = Rulvane(2, 1, **TINY)
    with pytest.raises(AssertionError):
        est.fit(frame)
    assert est.nodename_list == ["s1", "s2", "s3"]
    est.set_params(num_nodes=3)
    est.fit(frame)
    assert est.n_inp_channels == 3 and est.weight_dict["s3"].shape == (3, 3)


def test_fit_refuses_non_finite_training_values(two_feature_frame):
    # A single NaN used to give NaN input weights for every node and a graph of NaN cells.
    frame = two_feature_frame.copy()
    frame.iloc[3, 1] = np.nan
    with pytest.raises(ValueError, match="NaN or infinite"):
        Rulvane(2, 2, **TINY).fit(frame)


@pytest.mark.parametrize("kwargs", [dict(block_size=15), dict(batch_size=40), dict(block_size=1)])
def test_training_windows_outside_the_data_are_refused(kwargs):
    frame = pd.DataFrame(np.zeros((30, 2)), columns=["p", "q"])
    with pytest.raises(ValueError):
        Rulvane(2, 1, **{**TINY, **kwargs}).fit(frame)


def test_weighted_graph_worked_example_and_all_zero():
    est = Rulvane(2, 1)
    est.nodename_list = ["a", "b"]
    est.weight_dict = {"a": np.array([[3.0, 0.0], [4.0, 0.0]]), "b": np.array([[1.0, 2.0], [0.0, 2.0]])}
    np.testing.assert_allclose(est.compute_weighted_graph(), [[1.0, 0.0], [0.2, np.sqrt(8) / 5]])
    est.weight_dict = {"a": np.zeros((2, 2)), "b": np.zeros((2, 2))}
    with pytest.warns(RuntimeWarning, match="invalid value"):
        assert np.isnan(est.compute_weighted_graph()).all()
    est.weight_dict["a"] = np.zeros((2, 3))
    with pytest.raises(AssertionError):
        est.compute_weighted_graph()


def test_model_files_round_trip(tmp_path, two_feature_frame):
    est = Rulvane(2, 2, **TINY).fit(two_feature_frame)
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "model_old.pickle").write_bytes(b"x")
    target = tmp_path / "models" / "deeper"
    est.save_models(str(target))
    assert sorted(os.listdir(target)) == ["model_a.pickle", "model_b.pickle"]
    stored = est.hidden_state_dict["a"].clone()
    est.load_models(str(target))
    for name in ("a", "b"):
        net = est.model_dict[name]
        assert not net.training and not net.u_t_prev.any()
        for key, value in net.state_dict().items():
            assert torch.equal(value, est.model_state_dict_dict[name][key])
    assert torch.equal(est.hidden_state_dict["a"], stored)
    test_data = torch.from_numpy(two_feature_frame.to_numpy()[:4].copy())
    zero = est.compute_prediction_deviations(test_data, hidden_state="zero")
    assert len(zero) == 3 and zero == est.compute_prediction_deviations(test_data, hidden_state="zero")
    assert est.compute_prediction_deviations(test_data, hidden_state="model") == \
        est.compute_prediction_deviations(test_data, hidden_state="model")
    only_b = est.compute_prediction_deviations(test_data[:2], concurrent_lists=[["b"]], hidden_state="zero")
    net = est.model_dict["b"]
    net.u_t_prev = torch.zeros_like(stored)
    predicted = net.forward(test_data[0]).detach().numpy().ravel()
    assert only_b[0] == pytest.approx(np.linalg.norm(test_data[1, 2:4].numpy() - predicted))


def test_a_model_file_that_fails_to_be_written_is_removed(tmp_path, two_feature_frame, monkeypatch):
    est = Rulvane(2, 2, **TINY).fit(two_feature_frame)
    save = torch.save

    def interrupted(obj, handle):
        if handle.name.endswith("model_b.pickle"):
            handle.write(b"PK\x03\x04 the start of an archive")
            raise KeyboardInterrupt
        save(obj, handle)

    monkeypatch.setattr(torch, "save", interrupted)
    with pytest.raises(KeyboardInterrupt):
        est.save_models(str(tmp_path))
    assert os.listdir(tmp_path) == ["model_a.pickle"]  # the earlier node's file stays written
    monkeypatch.setattr(torch, "save", save)
    est.save_models(str(tmp_path))
    est.load_models(str(tmp_path))
    assert sorted(est.model_dict) == ["a", "b"]


def test_model_files_refuse_unsafe_names_and_foreign_objects(tmp_path, two_feature_frame):
    est = Rulvane(2, 2, **TINY).fit(two_feature_frame)
    est.save_models(str(tmp_path))
    torch.save({"state_dict": est.model_state_dict_dict["a"], "hidden_state": est.hidden_state_dict["a"],
                "extra": object()}, str(tmp_path / "model_a.pickle"))
    with pytest.raises(Exception):
        est.load_models(str(tmp_path))
    assert not hasattr(est, "model_dict")
    est.nodename_list = ["../escape", "b"]
    with pytest.raises(ValueError):
        est.save_models(str(tmp_path / "new"))
    assert not (tmp_path / "new").exists() and not (tmp_path.parent / "escape").exists()


def test_damaged_model_files_are_refused(tmp_path, two_feature_frame):
    # The tensor library does not compare the records with their checksums: a file with one changed
    # byte in a weight loaded as a network with another weight than the one saved.
    est = Rulvane(2, 2, **TINY).fit(two_feature_frame)
    est.save_models(str(tmp_path))
    path = tmp_path / "model_a.pickle"
    data = bytearray(path.read_bytes())
    weight = next(iter(est.model_state_dict_dict["a"].values())).cpu().numpy().tobytes()
    at = bytes(data).find(weight)
    assert at > 0
    data[at] ^= 0x40
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="damaged"):
        est.load_models(str(tmp_path))
    assert not hasattr(est, "model_dict")


def test_model_files_that_unpack_far_beyond_the_model_are_refused(tmp_path, two_feature_frame):
    # A stored state of 32 MiB of zeros packs into about 32 KiB. The tensor library unpacked it in
    # memory and the load took it, so a file of a few megabytes could fill gigabytes.
    import io
    import zipfile

    est = Rulvane(2, 2, **TINY).fit(two_feature_frame)
    est.save_models(str(tmp_path))

    def write_packed(hidden_state):
        buffer = io.BytesIO()
        torch.save({"state_dict": est.model_state_dict_dict["b"], "hidden_state": hidden_state}, buffer)
        with zipfile.ZipFile(buffer) as src, zipfile.ZipFile(tmp_path / "model_b.pickle", "w",
                                                             zipfile.ZIP_DEFLATED) as dst:
            for info in src.infolist():
                dst.writestr(info.filename, src.read(info.filename))

    write_packed(torch.zeros(4 << 20, dtype=torch.float64))
    assert (tmp_path / "model_b.pickle").stat().st_size < 1 << 20
    with pytest.raises(ValueError, match="unpacks to"):
        est.load_models(str(tmp_path))
    assert not hasattr(est, "model_dict")
    stored = est.hidden_state_dict["b"].clone()
    write_packed(stored)  # packed, of the model's own size: read
    est.load_models(str(tmp_path))
    assert torch.equal(est.hidden_state_dict["b"], stored)
    assert torch.equal(est.model_dict["b"].lin_y.weight, est.model_state_dict_dict["b"]["lin_y.weight"])


def test_model_files_of_names_with_dots(tmp_path, two_feature_frame):
    # Names holding ".." but no separator name files of the directory itself; they were refused.
    frame = two_feature_frame.copy()
    frame.columns = pd.MultiIndex.from_tuples([("v1..2", "x"), ("v1..2", "y"), ("..", "x"), ("..", "y")])
    est = Rulvane(2, 2, **TINY).fit(frame)
    est.save_models(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["model_...pickle", "model_v1..2.pickle"]
    est.load_models(str(tmp_path))
    assert list(est.model_dict) == ["v1..2", ".."]


def test_model_files_refuse_nodes_sharing_a_file_name(tmp_path):
    # The integer 1 and the text "1" both named model_1.pickle: the second node's file replaced the
    # first's, and loading gave node 1 the network of node "1".
    frame = pd.DataFrame(np.random.default_rng(0).normal(size=(30, 2)), columns=[1, "1"])
    est = Rulvane(2, 1, **TINY).fit(frame)
    for call in (est.save_models, est.load_models):
        with pytest.raises(ValueError, match="share the model file 'model_1.pickle'"):
            call(str(tmp_path / "models"))
    assert not (tmp_path / "models").exists() and not hasattr(est, "model_dict")


def test_model_files_beneath_a_file_fail_with_the_platform_error(tmp_path, two_feature_frame):
    est = Rulvane(2, 2, **TINY).fit(two_feature_frame)
    (tmp_path / "plain").write_bytes(b"x")
    with pytest.raises(NotADirectoryError):
        est.save_models(str(tmp_path / "plain"))
    assert (tmp_path / "plain").read_bytes() == b"x"


def test_model_files_refuse_names_holding_nul(tmp_path, two_feature_frame):
    # The path was cut short at the NUL: both nodes were written to one file "model_x", the second
    # overwriting the first, and the save reported nothing.
    est = Rulvane(2, 2, **TINY).fit(two_feature_frame)
    for attr in ("model_state_dict_dict", "hidden_state_dict"):
        values = getattr(est, attr)
        setattr(est, attr, {"x\0a": values["a"], "x\0b": values["b"]})
    est.nodename_list = ["x\0a", "x\0b"]
    with pytest.raises(ValueError, match="NUL"):
        est.save_models(str(tmp_path / "models"))
    assert not (tmp_path / "models").exists()
    with pytest.raises(ValueError, match="NUL"):
        est.load_models(str(tmp_path / "models"))


@pytest.mark.parametrize("labels, kind, columns", [
    ([["a", "b"], ["x", "y", "z"]], "product", [("a", "x"), ("a", "y"), ("a", "z"), ("b", "x"), ("b", "y"),
                                                  ("b", "z")]),
    ([2, 1, 3], "sizes", [("node_1", "feature_1"), ("node_1", "feature_2"), ("node_2", "feature_1"),
                          ("node_3", "feature_1"), ("node_3", "feature_2"), ("node_3", "feature_3")]),
    ([["a", "a", "b", "b", "c", "c"], ["f", "g"] * 3], "arrays", [("a", "f"), ("a", "g"), ("b", "f"), ("b", "g"),
                                                                   ("c", "f"), ("c", "g")]),
    (list("uvwxyz"), "single_feature", [(c, "feature_1") for c in "uvwxyz"]),
])
def test_adapter_column_kinds(labels, kind, columns):
    data = np.zeros((4, 6))
    frame = Adapter.from_data(data, labels, kind)
    assert list(frame.columns) == columns and list(frame.columns.names) == ["nodes", "features"]
    assert list(frame.index) == [0, 1, 2, 3]


@pytest.mark.parametrize("labels, kind", [
    ([["a", "b"], ["x", "y"]], "product"), ([("a", "x", 1)] + [("b", "y")] * 5, "tuples"), ([1, 1], "sizes"),
    # A negative size that balances a huge one: its 10**12 labels were built before any check failed.
    ([10 ** 12, 6 - 10 ** 12], "sizes"),
])
def test_adapter_rejects_inconsistent_labels(labels, kind):
    with pytest.raises(AssertionError):
        Adapter.from_array(np.zeros((4, 6)), labels, kind)


def test_adapter_frames_are_copies():
    flat = pd.DataFrame({"x": [1.0], "y": [2.0]})
    out = Adapter.from_data(flat, None, None)
    assert list(out.columns) == [("x", "feature_1"), ("y", "feature_1")] and list(flat.columns) == ["x", "y"]
    with pytest.raises(Exception):
        Adapter.from_data([[1.0]], ["a"], "single_feature")
    with pytest.raises(Exception):
        Adapter.from_array(np.zeros((2, 2)), ["a", "b"], "Product")
