"""Statistical-recurrent-unit causal estimator: one recurrent network per node, group-sparse input weights."""

import numpy as np
import pandas as pd
import os
import torch

import varnex_ts_libs.deps.tivra
from varnex_ts_libs.deps.tivra.lendrova import lendrova  # noqa: F401
from varnex_ts_libs.deps.tivra.time_series import time_series  # noqa: F401
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sorvane import tes  # noqa: F401
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.estimators import CausalityEstimator
from varnex_ts_libs.deps.tivra.ml.causal_modeling.models import ravetro
from varnex_ts_libs.deps.tivra.ml.causal_modeling.models.ravetro import Ravetro, train_Ravetro  # noqa: F401
from varnex_ts_libs.utils._plain_numbers import plain_numbers, python_int
from varnex_ts_libs.utils.regular_file import checked_path, open_regular_file, written_file

_LEVELS = ["nodes", "features"]


class RulvaneInputDatatypeAdapter:
    """Static converters of arrays (with column descriptions) and data frames into the node-feature
    frame: rows are time points, columns are (node, feature) pairs with the level names "nodes"
    and "features"."""

    @staticmethod
    def from_array(data, labels, labels_kind):
        """Node-feature frame over a 2-D array whose columns ``labels`` describe as ``labels_kind``."""
        if labels_kind == "product":
            assert len(labels) == 2
            num_nodes, num_features = len(labels[0]), len(labels[1])
            num_total_samples, n = data.shape
            assert n == num_nodes * num_features
            columns = pd.MultiIndex.from_product(labels, names=_LEVELS)
        elif labels_kind == "tuples":
            for pair in labels:
                assert len(pair) == 2
            columns = pd.MultiIndex.from_tuples(labels, names=_LEVELS)
            num_total_samples, n = data.shape
            assert len(labels) == n
        elif labels_kind == "arrays":
            assert len(labels) == 2
            assert len(labels[0]) == len(labels[1])
            columns = pd.MultiIndex.from_arrays(labels, names=_LEVELS)
            num_total_samples, n = data.shape
        elif labels_kind == "single_feature":
            num_total_samples, n = data.shape
            assert len(labels) == n
            columns = pd.MultiIndex.from_product([labels, ["feature_1"]], names=_LEVELS)
        elif labels_kind == "sizes":
            num_total_samples, n = data.shape
            assert sum(labels) == n
            # A negative entry can balance a huge one in the sum, and the labels of the huge one
            # would be built before the column count is compared.
            assert all(size >= 0 for size in labels)
            tuple_labels = [("node_" + str(p + 1), "feature_" + str(q + 1))
                            for p, size in enumerate(labels) for q in range(size)]
            return RulvaneInputDatatypeAdapter.from_array(data, tuple_labels, labels_kind="tuples")
        else:
            raise ValueError("{!r}: unknown labels_kind".format(labels_kind))
        time_points = list(range(num_total_samples))
        return pd.DataFrame(data, index=time_points, columns=columns)

    @staticmethod
    def from_dataframe(data, labels=None, labels_kind=None):
        """Node-feature frame from a data frame: two-level columns are renamed, flat ones get "feature_1"."""
        data = plain_numbers(data)  # pandas' nullable and Arrow numbers as numpy ones (NaN for pd.NA)
        if isinstance(data.columns, pd.MultiIndex):
            frame = data.copy()
            frame.columns.set_names(_LEVELS, inplace=True)
            return frame
        nodes = list(data.columns)
        frame = data.copy()
        frame.columns = pd.MultiIndex.from_product([nodes, ["feature_1"]], names=_LEVELS)
        return frame

    @staticmethod
    def from_data(data, labels, labels_kind):
        """Node-feature frame from a data frame or a numpy array."""
        if isinstance(data, pd.DataFrame):
            return RulvaneInputDatatypeAdapter.from_dataframe(data)
        if isinstance(data, np.ndarray):
            return RulvaneInputDatatypeAdapter.from_array(data, labels, labels_kind)
        raise TypeError("from_data takes a data frame or a numpy array, not {}".format(type(data).__name__))


def _stored_bytes(model):
    """Bytes that the model file of ``model`` holds: its eight parameters and its carried statistics."""
    tensors = list(model.state_dict().values()) + [model.u_t_prev]
    return sum(t.numel() * t.element_size() for t in tensors)


def _check_model_archive(handle, expected, path):
    """Refuse a model file whose zip records unpack to far more than a node's model holds, or
    whose records do not match their checksums.

    The tensor library unpacks every record of the archive in memory before it looks at shapes,
    so a compressed record of a few megabytes would fill gigabytes first. Twice the expected
    size and one megabyte for the records besides the tensors are allowed. The library does not
    compare the records with their checksums either: a damaged file would load with other weights
    than those saved. A file that is not a zip archive is left to the tensor library, which reads
    it as it is.
    """
    import zipfile

    limit = 2 * expected + (1 << 20)
    if zipfile.is_zipfile(handle):
        with zipfile.ZipFile(handle) as archive:
            unpacked = sum(info.file_size for info in archive.infolist())
            if unpacked > limit:
                raise ValueError("model file {!r} unpacks to {} bytes; a node's model holds at most {}".format(
                    os.fsdecode(path), unpacked, limit))
            damaged = archive.testzip()
        if damaged is not None:
            raise ValueError("model file {!r} is damaged: its record {!r} does not match its checksum".format(
                os.fsdecode(path), damaged))
    handle.seek(0)


class Rulvane(CausalityEstimator):
    """Nonlinear Granger-causal discovery with one statistical-recurrent-unit network per node.

    Each node's network predicts the node's next feature vector from the current vectors of all
    nodes; group-sparse penalties on the input weights make a node's block zero when it does not
    drive the predicted node.

    Parameters
    ----------
    num_nodes : int
        Number of nodes (series).
    num_features : int
        Values per node and time point.
    dim_stats : int, default 20
        Dimension of every statistics vector whose own dimension is None.
    A : list of float, default [0.0, 0.01, 0.05, 0.1, 0.99]
        Time-scale weights (one shared default list).
    dim_iid_stats, dim_rec_stats, dim_final_stats, dim_rec_stats_feedback : int or None
        Statistics dimensions; None falls back to ``dim_stats``.
    mu1 : float, default 0.0
        Entrywise l1 penalty weight.
    mu2 : float, default 0.0
        Group l1-l2 penalty weight on the input weights.
    batch_size : int, default 50
        Time points per batch.
    block_size : int, default 20
        Time points per training window.
    max_iters : int, default 1000
        Training iterations per node.
    learning_rate : float, default 0.001
        Adam learning rate.
    learning_rate_gamma : float, default 0.99
        Step-decay factor of the learning rate.
    learning_rate_update_gap : int, default 4
        Step-decay period.
    staggering_train_window : int, default 1
        0: windows start at their batch start; else at a random offset.
    stopping_threshold : float, default 1e-5
        Early-stopping threshold of the parameter change.
    train_verbosity_level : int, default 0
        Above 0 the trainer prints progress.

    Attributes
    ----------
    n_inp_channels : int
        ``num_nodes * num_features``.
    n_out_channels : int
        ``num_features``.
    nodename_list : list or None
        Node labels in column order (after ``fit``).
    device : torch.device
        Training device.
    weight_dict : dict
        Node -> input weights (``dim_iid_stats``, ``n_inp_channels``) of its network.
    loss_pairs_dict : dict
        Node -> (``max_iters``, 2) loss record.
    model_state_dict_dict : dict
        Node -> network state dictionary.
    hidden_state_dict : dict
        Node -> final recurrent state.
    model_dict : dict
        Node -> loaded network (after ``load_models``).
    """

    def __init__(self, num_nodes, num_features, dim_stats=20, A=[0.0, 0.01, 0.05, 0.1, 0.99], dim_iid_stats=None,
                 dim_rec_stats=None, dim_final_stats=None, dim_rec_stats_feedback=None, mu1=0.0, mu2=0.0,
                 batch_size=50, block_size=20, max_iters=1000, learning_rate=0.001, learning_rate_gamma=0.99,
                 learning_rate_update_gap=4, staggering_train_window=1, stopping_threshold=1e-5,
                 train_verbosity_level=0):
        self.num_nodes = num_nodes
        self.num_features = num_features
        self.n_inp_channels = num_nodes * num_features
        self.n_out_channels = num_features
        self.dim_stats = dim_stats
        self.A = A
        self.dim_iid_stats = dim_stats if dim_iid_stats == None else dim_iid_stats  # noqa: E711
        self.dim_rec_stats = dim_stats if dim_rec_stats == None else dim_rec_stats  # noqa: E711
        self.dim_final_stats = dim_stats if dim_final_stats == None else dim_final_stats  # noqa: E711
        self.dim_rec_stats_feedback = dim_stats if dim_rec_stats_feedback == None else dim_rec_stats_feedback  # noqa
        self.mu1 = mu1
        self.mu2 = mu2
        self.batch_size = batch_size
        self.block_size = block_size
        self.max_iters = max_iters
        self.learning_rate = learning_rate
        self.learning_rate_gamma = learning_rate_gamma
        self.learning_rate_update_gap = learning_rate_update_gap
        self.staggering_train_window = staggering_train_window
        self.stopping_threshold = stopping_threshold
        self.train_verbosity_level = train_verbosity_level
        self.nodename_list = None

    def _network(self, device):
        return ravetro.Ravetro(self.n_inp_channels, self.n_out_channels, python_int(self.dim_iid_stats),
                               python_int(self.dim_rec_stats), python_int(self.dim_rec_stats_feedback),
                               python_int(self.dim_final_stats), self.A, device)

    def fit(self, data, labels=None, labels_kind=None):
        """Train one network per node on a node-feature table (rows are time points); returns self."""
        dataframe = RulvaneInputDatatypeAdapter.from_data(data, labels, labels_kind)
        dataframe_labels = list(dataframe.columns)
        nodename_list = []
        current = None
        nodename_count = 0
        for node, _feature in dataframe_labels:
            if node != current:
                nodename_count += 1
                current = node
            if node not in nodename_list:
                nodename_list.append(node)
        assert nodename_count == len(nodename_list)
        feature_dict = {node: [] for node in nodename_list}
        for node, feature in dataframe_labels:
            feature_dict[node].append(feature)
        assert len({tuple(v) for v in feature_dict.values()}) == 1
        self.nodename_list = nodename_list
        train_data = torch.from_numpy(dataframe.to_numpy()).T
        lr = self.learning_rate
        lr_gamma = self.learning_rate_gamma
        lr_update_gap = self.learning_rate_update_gap
        stagger = self.staggering_train_window
        stopping_threshold = self.stopping_threshold
        verbose = self.train_verbosity_level
        batch_size = python_int(self.batch_size)
        block_size = python_int(self.block_size)
        max_iters = python_int(self.max_iters)
        mu1 = self.mu1
        mu2 = self.mu2
        device = torch.device("cuda" if torch.cuda.is_available() else "cpu")
        # The channel counts follow the node and feature counts as they stand now (set_params may
        # have changed them since construction).
        self.n_inp_channels = python_int(self.num_nodes) * python_int(self.num_features)
        self.n_out_channels = python_int(self.num_features)
        num_features = len(feature_dict[nodename_list[0]])
        assert self.n_inp_channels == len(nodename_list) * num_features
        assert self.n_out_channels == num_features
        n_out_channels = self.n_out_channels
        num_batches = int(train_data.shape[1] / batch_size)
        train_data = train_data.to(device)
        weights, losses, states, hidden = {}, {}, {}, {}
        for p, node in enumerate(nodename_list):
            model = self._network(device).to(device)
            model, loss_pairs = ravetro.train_Ravetro(model, train_data, device, num_batches, batch_size, block_size, p,
                                                      n_out_channels, max_iters, mu1, mu2, lr, lr_gamma, lr_update_gap,
                                                      stagger, stopping_threshold, verbose)
            weights[node] = model.lin_xr2phi.weight[:, :self.n_inp_channels].detach().clone().cpu().numpy()
            losses[node] = loss_pairs
            states[node] = model.state_dict()
            hidden[node] = model.u_t_prev.clone()
        self.device = device
        self.weight_dict = weights
        self.loss_pairs_dict = losses
        self.model_state_dict_dict = states
        self.hidden_state_dict = hidden
        return self

    def _model_paths(self, trained_model_dir):
        """File of every node; names holding a path separator are refused before any file is touched.

        Only a separator can lead out of the directory: without one, "model_<name>.pickle" is a
        file name of the directory itself, whatever dots the name holds.

        A path holding a NUL character is refused too: the system would cut it short there, so that
        the file of one node would be written under another name (and shared by every node whose
        name starts alike).

        Two nodes whose names have the same text form (the integer 1 and the text "1") would share
        one file: the second would overwrite the first, and loading would give both the second's
        network. They are refused as well.
        """
        paths = []
        owner = {}
        for name in self.nodename_list:
            text = str(name)
            if os.sep in text or (os.altsep and os.altsep in text):
                raise ValueError("node name {!r} cannot name a model file inside the directory".format(text))
            path = checked_path(os.path.join(trained_model_dir, "model_{}.pickle".format(text)))
            if path in owner:
                raise ValueError("nodes {!r} and {!r} would share the model file {!r}".format(
                    owner[path], name, os.path.basename(path)))
            owner[path] = name
            paths.append(path)
        return paths

    def save_models(self, trained_model_dir):
        """Write one model file per node (state dictionary and final recurrent state) into the directory."""
        paths = self._model_paths(trained_model_dir)
        if not os.path.exists(trained_model_dir):
            os.makedirs(trained_model_dir)
        for name, path in zip(self.nodename_list, paths):
            # Opened here, so that an unusable path fails with the platform's error (not a
            # directory, no permission, missing folder) rather than the tensor library's own.
            with written_file(path, "wb") as handle:
                torch.save({"state_dict": self.model_state_dict_dict[name],
                            "hidden_state": self.hidden_state_dict[name]}, handle)

    def load_models(self, trained_model_dir):
        """Rebuild every node's network from its model file (tensors only, no arbitrary objects).

        The networks and their stored states are placed on the training device.
        """
        paths = self._model_paths(trained_model_dir)
        model_dict = {}
        hidden_state_dict = {}
        for name, path in zip(self.nodename_list, paths):
            model = self._network(self.device).to(self.device)
            with open_regular_file(path, "rb") as handle:
                _check_model_archive(handle, _stored_bytes(model), path)
                stored = torch.load(handle, weights_only=True, map_location=self.device)
            model.load_state_dict(stored["state_dict"])
            model.eval()
            model_dict[name] = model
            hidden_state_dict[name] = stored["hidden_state"]
        self.model_dict = model_dict
        self.hidden_state_dict = hidden_state_dict

    def compute_prediction_deviations(self, test_data, concurrent_lists=None, hidden_state="keep"):
        """Mean, over the selected nodes, of the norm of actual minus predicted next vector, per step.

        ``test_data`` is a (T, nodes x features) float64 tensor on the host; each row is moved to
        the networks' device for the prediction. ``hidden_state`` is "model" (start every
        prediction from the stored final training state), "zero" (from zeros) or anything else
        (keep the state the previous prediction left).
        """
        position = {name: k for k, name in enumerate(self.nodename_list)}
        F = self.n_out_channels
        nodes = self.nodename_list
        deviations = []
        T = test_data.shape[0]
        for t in range(T - 1):
            norms = []
            selected = nodes if concurrent_lists is None else concurrent_lists[t]
            for name in selected:
                k = position[name]
                actual = test_data[t + 1, k * F:k * F + F].numpy()
                model = self.model_dict[name]
                stored = self.hidden_state_dict[name]
                if hidden_state == "model":
                    model.u_t_prev = stored.clone()
                elif hidden_state == "zero":
                    model.u_t_prev = torch.zeros_like(stored)
                model.eval()
                x_t = test_data[t].to(model.u_t_prev.device)
                predicted = model.forward(x_t).detach().clone().cpu().numpy().flatten()
                norms.append(np.linalg.norm(actual - predicted))
            deviations.append(np.mean(norms))
        return deviations

    def compute_weighted_graph(self):
        """Normalised (n, n) graph: cell (i, j) is the norm of node j's input block in node i's network.

        Every cell is divided by the largest one; when all input weights are zero the cells are NaN.
        """
        n = len(self.nodename_list)
        F = self.n_out_channels
        graph = np.zeros((n, n), dtype=np.float64)
        for i, name in enumerate(self.nodename_list):
            W = self.weight_dict[name]
            assert W.shape[1] == n * F, "input weights of {!r} have {} columns, expected {}".format(
                name, W.shape[1], n * F)
            for j in range(n):
                graph[i, j] = np.linalg.norm(W[:, j * F:j * F + F])
        # Normalised by the largest cell: when every input block is zero there is no scale, and
        # every cell is NaN (0 / 0, with numpy's invalid-value warning).
        return graph / np.max(graph)
