"""Microservice-log data set: training and test frames, tensors and the call graph."""

import json

import numpy as np
import pytest

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.datasets import SockShopDataset

SERVICES = ["user", "carts", "front-end", "orders", "orders-db", "payment", "queue-master", "shipping", "user-db",
            "carts-db", "catalogue"]


@pytest.fixture
def root(tmp_path):
    """Eleven services with 3-feature training records; a test log with 21-value vectors."""
    for s, name in enumerate(SERVICES):
        folder = tmp_path / "training_cv" / name
        folder.mkdir(parents=True)
        records = [{"timestamp": 1000 * (60 + t) + (s if t == 2 else 0), "app": name,
                    "embeddings": [s, t, s + t]} for t in range(3)]
        (folder / "logs.json").write_text("\n".join(json.dumps(r) for r in records) + "\n")
    (tmp_path / "training_cv" / "._.DS_Store").write_text("")
    test = tmp_path / "test"
    test.mkdir()
    records = [{"timestamp": 5, "instance_id": "carts", "embeddings": list(range(1, 22))},
               {"timestamp": 2, "instance_id": "user", "embeddings": list(range(100, 121))},
               {"timestamp": 5, "instance_id": "rabbitmq", "embeddings": [0] * 21}]
    (test / "sockshop-combined-windowed-logs.json").write_text("\n".join(json.dumps(r) for r in records))
    (test / "sock_shop_abnormal_error_logs.csv").write_text("_ts,_app\n3,user\n1,carts\n")
    return str(tmp_path)


def test_missing_steps_are_reported(root, capsys):
    ds = SockShopDataset(root)
    assert ds.compute_gt_graph() is None and ds.generate_train_data() is None and ds.generate_test_data() is None
    assert capsys.readouterr().out.splitlines() == ["Run create_train_dataframe() first...",
                                                    "Run create_train_dataframe() first...",
                                                    "Run create_test_dataframe() first..."]


def test_training_frame_graph_and_test_tensor(root):
    ds = SockShopDataset(root)
    assert sorted(ds.services) == sorted(SERVICES)
    frame = ds.create_train_dataframe((1970, 1, 1, 0, 1), (1970, 1, 1, 0, 2))
    # (60 s, 120 s]: records at 61 s and at 62 s (+ service offset); the 60 s records are left out.
    assert frame.shape == (1 + len(SERVICES), 1 + 11 * 3)
    assert frame.columns[1] == "carts_feature-1" and ds.num_features == 3
    assert frame["timestamp"].iloc[0] == "61000"
    user = SERVICES.index("user")
    assert frame.loc[0, "user_feature-3"] == user + 1
    tensor = ds.generate_train_data()
    assert tuple(tensor.shape) == (33, len(frame))
    graph = ds.compute_gt_graph()
    assert graph.shape == (11, 11) and graph.sum() == 10
    for i, j in [(3, 4), (3, 6), (3, 9), (3, 2), (3, 0), (4, 5), (4, 8), (9, 10), (0, 1), (8, 7)]:
        assert graph[i, j] == 1
    test = ds.create_test_dataframe()
    assert "rabbitmq" not in set(test["instance_id"])
    data, concurrent, stamps = ds.generate_test_data()
    # 20 features per service in the test tensor, although the training vectors hold 3.
    assert tuple(data.shape) == (11 * 20, 2) and stamps == ["2", "5"] and concurrent == [["user"], ["carts"]]
    n_user, n_carts = ds.nodename_list.index("user"), ds.nodename_list.index("carts")
    np.testing.assert_array_equal(data[20 * n_user:20 * n_user + 20, 0].numpy(), range(100, 120))
    np.testing.assert_array_equal(data[20 * n_user:20 * n_user + 20, 1].numpy(), 0)
    np.testing.assert_array_equal(data[20 * n_carts:20 * n_carts + 20, 1].numpy(), range(1, 21))
    ds.test_df.at[0, "embeddings"] = list(range(19))
    with pytest.raises(IndexError):
        ds.generate_test_data()
    errors = ds.create_error_dataframe()
    assert list(errors["_ts"]) == [1, 3]


def test_training_feature_columns_are_float64_for_integer_components(tmp_path):
    # Integer components (JSON numbers without a point) made integer columns wherever a node had a
    # record in every row.
    for name in ("a", "b"):
        folder = tmp_path / "training_cv" / name
        folder.mkdir(parents=True)
        records = [{"timestamp": 1000 * (61 + t), "app": name, "embeddings": [t, 2]} for t in range(2)]
        (folder / "logs.json").write_text("\n".join(json.dumps(r) for r in records) + "\n")
    frame = SockShopDataset(str(tmp_path)).create_train_dataframe((1970, 1, 1, 0, 1), (1970, 1, 1, 0, 2))
    assert list(frame["timestamp"]) == ["61000", "62000"] and frame["timestamp"].dtype == object
    assert list(frame.dtypes.iloc[1:]) == [np.float64] * 4
    np.testing.assert_array_equal(frame.iloc[:, 1:].to_numpy(), [[0.0, 2.0, 0.0, 2.0], [1.0, 2.0, 1.0, 2.0]])
