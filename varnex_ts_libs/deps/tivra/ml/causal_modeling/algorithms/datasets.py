"""Microservice-log data set of a demonstration web shop for the recurrent-unit causal estimator."""

import datetime
import json
import os

import numpy as np
import pandas as pd
import torch

from varnex_ts_libs.utils.regular_file import open_regular_file

# Service calls of the shop, caller first.
_EDGES = [("front-end", "orders"), ("front-end", "payment"), ("front-end", "user"), ("front-end", "catalogue"),
          ("front-end", "carts"), ("orders", "orders-db"), ("orders", "shipping"), ("user", "user-db"),
          ("carts", "carts-db"), ("shipping", "queue-master")]

# Components of a test-log embedding that reach the test tensor, whatever the training vectors' length.
_TEST_FEATURES = 20


def _read_json_lines(path):
    """The JSON value of every line of a text file, in file order; the file is read as UTF-8
    (JSON's encoding) whatever the locale's encoding."""
    with open_regular_file(path, "r", encoding="utf-8") as handle:
        return [json.loads(line) for line in handle]


def _to_tensor(frame):
    """The frame's values without its first column, transposed, as a float32 tensor."""
    values = frame.values[:, 1:].T.astype(np.float32)
    return torch.tensor(values, dtype=torch.float32)


class SockShopDataset(object):
    """Logs of the shop's services as training and test tensors of node features and a call graph.

    ``root_dir`` holds "training_cv/<service>/logs.json" (JSON lines of "timestamp", "app" and
    "embeddings") and "test/" with the combined test log and the CSV error log. The training logs
    are read at construction; the create methods build the frames, the generate methods the tensors.
    """

    def __init__(self, root_dir):
        train_dir = os.path.join(root_dir, "training_cv")
        self.train_fpath_list = [os.path.join(train_dir, entry, "logs.json") for entry in os.listdir(train_dir)
                                 if ".DS_Store" not in entry]
        self.services = []
        self.train_df_dict = {}
        for path in self.train_fpath_list:
            service = os.path.basename(os.path.dirname(path))
            self.train_df_dict[service] = pd.DataFrame.from_records(_read_json_lines(path))
            self.services.append(service)
        self.test_fpath = os.path.join(root_dir, "test", "sockshop-combined-windowed-logs.json")
        self.error_fpath = os.path.join(root_dir, "test", "sock_shop_abnormal_error_logs.csv")
        self.num_features = None
        self.nodename_feature_list = None
        self.nodename_list = None
        self.feature_list = None
        self.train_df = None
        self.test_df = None
        self.error_df = None

    def create_error_dataframe(self):
        """The error log sorted by "_ts" (a deep copy is kept in ``error_df``)."""
        with open_regular_file(self.error_fpath, "rb") as handle:
            frame = pd.read_csv(handle).sort_values(by="_ts")
        self.error_df = frame.copy(deep=True)
        return frame

    def create_test_dataframe(self):
        """The test log's "timestamp", "instance_id" and "embeddings", sorted by time, without rabbitmq."""
        extra_service = "rabbitmq"
        frame = pd.DataFrame(_read_json_lines(self.test_fpath))
        frame = frame.sort_values(by="timestamp")
        frame = frame[["timestamp", "instance_id", "embeddings"]]
        frame = frame[frame["instance_id"] != extra_service]
        self.test_df = frame.copy(deep=True)
        return frame

    def create_train_dataframe(self, start_date, end_date):
        """Training frame of the window (start_date, end_date]: one row per distinct record time."""
        if type(start_date) is tuple:
            year, month, day, hour, minute = start_date
            start_date = datetime.datetime.combine(datetime.date(year, month, day), datetime.time(hour, minute))
        if type(end_date) is tuple:
            year, month, day, hour, minute = end_date
            end_date = datetime.datetime.combine(datetime.date(year, month, day), datetime.time(hour, minute))
        num_features = len(self.train_df_dict[self.services[0]]["embeddings"][0])
        selected = []
        for service in self.services:
            frame = self.train_df_dict[service].copy(deep=True)
            date = pd.to_datetime(frame["timestamp"] / 1000.0, unit="s")
            selected.append(frame[(start_date < date) & (date <= end_date)])
        rows = pd.concat(selected).sort_values(by="timestamp")
        groups = rows.groupby("timestamp")[["app", "embeddings"]].apply(lambda g: g.values.tolist()).to_dict()
        feature_names = ["feature-{}".format(i) for i in range(1, num_features + 1)]
        table = {"timestamp": [0] * len(groups)}
        for node in sorted(self.services):
            for feature in feature_names:
                # float64 storage: integer components (JSON numbers written without a point) are
                # feature values like any other and do not make an integer column.
                table["{}_{}".format(node, feature)] = np.zeros(len(groups))
        for t, timestamp in enumerate(sorted(groups)):
            table["timestamp"][t] = str(timestamp)
            for node, vector in groups[timestamp]:
                for i in range(num_features):
                    table["{}_{}".format(node, feature_names[i])][t] = vector[i]
        frame = pd.DataFrame(table)
        self.nodename_feature_list = list(frame.columns[1:])
        self.nodename_list = sorted({name.split("_")[0] for name in self.nodename_feature_list})
        self.feature_list = [name.split("_")[1] for name in self.nodename_feature_list[:num_features]]
        self.num_features = num_features
        self.train_df = frame.copy(deep=True)
        return frame

    def generate_test_data(self):
        """(test tensor, services seen per time step, time steps as text): the first 20 components of
        every service's embedding per time step, whatever the length of the training vectors."""
        if self.test_df is None:
            print("Run create_test_dataframe() first...")
            return None
        groups = self.test_df.groupby("timestamp")[["instance_id", "embeddings"]].apply(lambda g: g.values.tolist())
        num_features = _TEST_FEATURES
        columns = {"timestamp": [0] * len(groups)}
        for node in self.nodename_list:
            for k in range(1, num_features + 1):
                columns["{}_feature-{}".format(node, k)] = [0.0] * len(groups)
        concurrent_lists = []
        timestamp_list = []
        for t, (timestamp, members) in enumerate(groups.items()):
            text = str(timestamp)
            timestamp_list.append(text)
            columns["timestamp"][t] = text
            seen = []
            for service, vector in members:
                seen.append(service)
                for k in range(1, num_features + 1):
                    columns["{}_feature-{}".format(service, k)][t] = vector[k - 1]
            concurrent_lists.append(seen)
        test_data = _to_tensor(pd.DataFrame(columns))
        return test_data, concurrent_lists, timestamp_list

    def generate_train_data(self):
        """The training frame as a float32 tensor (node features x time steps)."""
        if self.train_df is None:
            print("Run create_train_dataframe() first...")
            return None
        return _to_tensor(self.train_df)

    def compute_gt_graph(self):
        """returns ground truth causal graph for sockshop dataset
        in the form of a binary numpy matrix
        """
        if self.nodename_list is None:
            print("Run create_train_dataframe() first...")
            return None
        n = len(self.nodename_list)
        gt_graph = np.zeros((n, n))
        for caller, callee in _EDGES:
            gt_graph[self.nodename_list.index(caller), self.nodename_list.index(callee)] = 1
        return gt_graph
