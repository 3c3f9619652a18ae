"""Windowed embedding server of the incident-alert example.

``RuntimeWindowedAEServer`` is an in-process object (no socket, no port) over a packaged LSTM
encoder-decoder auto-encoder: it encodes a list of alerts, lays them on an equidistant time grid,
cuts windows that end at real alerts and returns one embedding per window, the encoder's final
hidden state.
"""

from trolvanek import trolvanek, refuse_special_checkpoint_files
import trezvilan as fe
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import sentrava
import numpy as np
import tflearn
import tensorflow as tf

tf.compat.v1.logging.set_verbosity(tf.compat.v1.logging.ERROR)


def alert_epoch_time(alert, timefield):
    """Epoch time (float) of an alert: the "epoch_time" entry of its ``timefield`` record."""
    return float(alert[timefield]["epoch_time"])


def sorted_by_time(alerts, timefield):
    """The alerts in ascending epoch time; equal times keep their input order."""
    return sorted(alerts, key=lambda a: alert_epoch_time(a, timefield))


def normalised_exp(preds):
    """exp(preds) normalised over the last axis, shifted by the maximum so it cannot overflow."""
    preds = np.asarray(preds)
    predsp = np.exp(preds - np.max(preds, axis=-1, keepdims=True))
    predsp /= np.sum(predsp, axis=-1, keepdims=True)
    return predsp


class RuntimeWindowedAEServer(object):
    """Embeds alert windows with a restored encoder-decoder auto-encoder.

    Parameters
    ----------
    modelfn : str
        Checkpoint base path of the trained model.
    num_layers, cell_size : int
        Number of LSTM layers and their width.
    seq_length : int
        Window length (time steps per window), as in training.
    l2_weight : float
        L2 penalty the model was trained with.
    fea_dim : int
        Number of encoded fields per alert.
    fea_descr : list
        Model field descriptors, one ("discrete", cardinality) pair per field (padding included).
    dicts_fn : str
        Encoder dictionaries file.
    time_resolution : float
        Grid spacing in seconds.
    timefield : str
        Alert member holding the time record with "epoch_time".
    timeparsestr : str
        Time format, kept for reference.
    verbose : bool
        Print progress lines.
    encoder_version : str
        Feature version of the alert encoder.

    Attributes
    ----------
    fea_encoder : appAdapterOstrelFeatures
        The alert encoder with its dictionaries loaded.
    ae : trolvanek
        The model object.
    DNNmodel : tflearn.DNN
        The prediction model with the checkpoint's weights.
    graph : tf.Graph
        The graph holding ``DNNmodel``.
    """

    def __init__(self, modelfn, num_layers, cell_size, seq_length, l2_weight, fea_dim, fea_descr, dicts_fn,
                 time_resolution, timefield="createTime", timeparsestr="%Y-%m-%dT%H:%M:%SZ", verbose=True,
                 encoder_version="v2"):
        self.num_layers = num_layers
        self.cell_size = cell_size
        self.l2_weight = l2_weight
        self.modelfn = modelfn
        self.X_descr = fea_descr
        self.seq_len = seq_length
        self.fea_dim = fea_dim
        self.dicts_fn = dicts_fn
        self.timefield = timefield
        self.time_resolution = time_resolution
        self.timeparsestr = timeparsestr
        self.verbose = verbose
        self.encoder_version = encoder_version
        self.fea_encoder = fe.appAdapterOstrelFeatures(feature_version=encoder_version, verbose=verbose)
        self.fea_encoder.load(dicts_fn)
        if verbose:
            print("INFO: Feature encoder initialized.")
        self.ae = trolvanek(self.seq_len, self.X_descr, seq2seq_model="basic_rnn", l2_weight=l2_weight,
                            verbose=verbose)
        self.DNNmodel, self.graph = self.ae.get_model_graph(mode="predict", num_layers=num_layers,
                                                            cell_size=cell_size, tensorboard_dir="/dev/null",
                                                            checkpoint_path="/dev/null")
        with self.graph.as_default():
            if verbose:
                print("INFO: loading model from %s" % modelfn)
            refuse_special_checkpoint_files(modelfn)
            self.DNNmodel.load(modelfn)

    def _json_to_vec(self, json_input):
        """Windows of symbol ids, None, slot ids and slot grid times of a list of alerts.

        The alerts are first put in ascending time order (stable), so that the grid spans them.
        """
        assert self.fea_encoder is not None
        if isinstance(json_input, list):
            json_input = sorted_by_time(json_input, self.timefield)
        alert_feavecs, alert_ids, alert_encoding_descr = self.fea_encoder.encode(alerts=json_input)
        assert len(alert_feavecs) == len(json_input)
        alert_timestamps = [alert_epoch_time(a, self.timefield) for a in json_input]
        zero_pad_code = np.array([d[1] for d in alert_encoding_descr])
        aligner = sentrava.timeStampedToTimeEquidistant(
            time_resolution=self.time_resolution, padding_object=zero_pad_code,
            bucket_assignment_func=sentrava.timeStampedToTimeEquidistant._min_distance_bucket_assignment_function,
            reconciliation_func=sentrava.timeStampedToTimeEquidistant._default_reconciliation_function,
            verbose=self.verbose)
        feavecs, feavecs_timestamps, feavecs_origidx = aligner.transform(
            events=alert_feavecs, timestamp_list=alert_timestamps, drop_n_consecutive_paddings=2 * self.seq_len)
        if self.verbose:
            print("INFO: Windowing features...")
        windower = sentrava.timeEquidistantToWindowed(
            wlen=self.seq_len, padding_mode=sentrava.timeEquidistantToWindowed.PADDING_MODE_TAILPADDING,
            verbose=self.verbose)
        winfeavecs = np.asarray(windower.fit(np.asarray(feavecs), zeroobj=zero_pad_code, dropz=True,
                                             drop_non_tail=True))
        marker = sentrava.timeEquidistantToWindowed.PADDING_INDEX_MARKER
        S = len(feavecs)
        N = len(json_input)
        winfeavecs_indexes = np.asarray(windower.getOriginalIndexes(), dtype=np.int64).reshape(-1, self.seq_len)
        if winfeavecs.size == 0:
            winfeavecs = np.zeros((0, self.seq_len, len(zero_pad_code)), dtype=np.int64)
        aux = np.where(winfeavecs_indexes == marker, S, winfeavecs_indexes)
        origidx = np.append(np.asarray(feavecs_origidx, dtype=np.int64), marker)
        winfeavecs_orig_idx = origidx[aux]
        aux2 = np.where(winfeavecs_orig_idx == marker, N, winfeavecs_orig_idx)
        alert_ids = np.asarray(alert_ids)
        ids = np.append(alert_ids, str(marker) if alert_ids.dtype.kind in "US" else marker)
        winfeavecs_orig_ids = ids[aux2]
        times = np.asarray(feavecs_timestamps, dtype=np.float64)
        slot_times = times[np.where(winfeavecs_indexes == marker, 0, winfeavecs_indexes)] if S else \
            np.zeros(winfeavecs_indexes.shape)
        return winfeavecs, None, winfeavecs_orig_ids, slot_times

    def _get_feed(self, fea_vec):
        """One-hot feed list (one W x L x C_f array per field) of a windows array."""
        return trolvanek.create_input_feed_list(self.X_descr, fea_vec)

    def _get_output_probs(self, X_feed):
        """The model's prediction as probabilities over the last axis (max-shifted softmax)."""
        preds = self.DNNmodel.predict(X_feed + X_feed + X_feed)
        return normalised_exp(preds)

    def _get_embeddings(self, X_feed):
        """Encoder's final hidden state h for every window (top layer's h for several layers)."""
        with self.graph.as_default():
            feed = tflearn.utils.feed_dict_builder(X_feed, None, self.DNNmodel.inputs, None)
            state = self.DNNmodel.session.run(
                tf.compat.v1.get_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE), feed_dict=feed)[0]
        if hasattr(state, "_asdict"):
            return state._asdict()["h"]
        return state[-1]._asdict()["h"] if hasattr(state[-1], "_asdict") else state[-1][1]

    def _windows(self, json_inp):
        """Vectorise, refusing an alert list that yields no window."""
        X, _, ids, timestamps = self._json_to_vec(json_inp)
        if len(X) == 0:
            raise ValueError("ERROR: the %d alerts yield no window of %d time steps" % (len(json_inp), self.seq_len))
        return X, ids, timestamps

    def get_embeddings(self, json_inp):
        """(embeddings W x H, id of each window's last alert, grid time of each window's last alert)."""
        X, ids, timestamps = self._windows(json_inp)
        E = self._get_embeddings(self._get_feed(X))
        return E, ids[:, -1], timestamps[:, -1]

    def get_oh_encodings(self, json_inp):
        """(one-hot encoding of each window's first slot, per-slot ids W x L, per-slot times W x L)."""
        X, info, timeids = self._windows(json_inp)
        X_oh = np.concatenate(self._get_feed(X), axis=-1)[:, 0, :]
        return X_oh, info, timeids
