"""Runtime of the static embedder of Ostrel alerts. Used only as a baseline in experiments.

``RuntimeStaticAEServer`` is an in-process object (no socket, no port) that embeds every alert on
its own with the bottleneck of a restored dense one-hot auto-encoder.
"""

import tensorflow._api.v2.compat.v1 as tf

tf.disable_v2_behavior()
tf.compat.v1.logging.set_verbosity(tf.compat.v1.logging.ERROR)

from trolvanek import trolvanek, refuse_special_checkpoint_files  # noqa: F401,E402
from tulmarend import static_autoencoder_oh  # noqa: E402
import tavrelin as com  # noqa: F401,E402
import trezvilan as fe  # noqa: E402
import numpy as np  # noqa: E402
import tflearn  # noqa: E402
from wabrintel import normalised_exp, sorted_by_time  # noqa: E402
from varnex_ts_libs.utils.regular_file import open_regular_file  # noqa: E402


def descriptors_equal(a, b):
    """Whether two descriptor lists hold equal pairs, position by position (tuples equal lists)."""
    return len(a) == len(b) and all(list(p) == list(q) for p, q in zip(a, b))


class RuntimeStaticAEServer(object):
    """Per-alert embeddings from the bottleneck of a restored dense one-hot auto-encoder.

    Parameters
    ----------
    modelfn : str
        Saved model of the auto-encoder.
    layer_sizes : list of int
        Hidden-layer sizes the model was built with.
    dropout_prob : float or None
        Input drop probability the model was built with.
    l2_weight : float
        Kept for reference.
    dicts_fn : str
        Pickled encoder dictionaries (plain data only).
    fea_descr : list
        Input descriptor the model was built with.
    verbose : bool
        Print the dictionaries line.
    encoder_version : str
        Kept for reference; rows are always encoded with format v4.
    timefield, idfield : str
        Alert members of the time record and of the id.

    Attributes
    ----------
    dicts : object
        The encoder's master dictionaries.
    DNNmodel : tflearn.DNN
        The restored model.
    graph : tf.Graph
        Its graph.
    """

    def __init__(self, modelfn, layer_sizes, dropout_prob, l2_weight, dicts_fn, fea_descr, verbose=True,
                 encoder_version="v2", timefield="updateTime", idfield="id"):
        self.layer_sizes = layer_sizes
        self.l2_weight = l2_weight
        self.modelfn = modelfn
        self.X_descr = fea_descr
        self.dicts_fn = dicts_fn
        self.dropout_prob = dropout_prob
        self.dicts = None
        self.tokenize_func = fe.appAdapterOstrelFeatures.my_tokenize
        self.verbose = verbose
        self.timefield = timefield
        self.idfield = idfield
        self.encoder_version = encoder_version
        self.static_encoder_func = fe.appAdapterOstrelFeatures.encode_one_ostrel_alert_v4
        self.DNNmodel = None
        self.graph = None
        with open_regular_file(dicts_fn, "rb") as fh:
            self.dicts = fe.PlainDataUnpickler.load_file(fh)
        if verbose:
            print("INFO: Read dictionaries from %s" % dicts_fn)
        ae = static_autoencoder_oh(self.X_descr)
        self.DNNmodel, self.graph = ae.get_model_graph(layer_sizes, dropoutp=dropout_prob,
                                                       tensorboard_dir="/dev/null", checkpoint_path="/dev/null",
                                                       which_loss="CE")
        with self.graph.as_default():
            print("INFO: loading model from %s" % modelfn)
            refuse_special_checkpoint_files(modelfn)
            self.DNNmodel.load(modelfn)

    def _json_to_vec(self, json_input):
        """(encoded rows, (id, time record) pairs, positions), alerts in ascending time order."""
        alerts = sorted_by_time(list(json_input), self.timefield)
        _, descr = self.static_encoder_func(alerts[0], master_dict=self.dicts, text_preproc_fct=self.tokenize_func,
                                            generate_descr=True)
        assert descriptors_equal(descr, self.X_descr), "ERROR: feature encoder discrepancy?"
        rows, info, timeids = [], [], []
        for c, alert in enumerate(alerts):
            rows.append(self.static_encoder_func(alert, master_dict=self.dicts, text_preproc_fct=self.tokenize_func,
                                                 generate_descr=False))
            info.append((alert[self.idfield], alert[self.timefield]))
            timeids.append(c)
        return rows, info, timeids

    def _get_feed(self, fea_vec):
        """One-hot feed of a symbol-id matrix (one row per alert)."""
        return static_autoencoder_oh.create_input_feed_list(self.X_descr, fea_vec)

    def _get_embeddings(self, X_feed):
        """Bottleneck activations, one row per row of the feed."""
        with self.graph.as_default():
            feed = tflearn.utils.feed_dict_builder(X_feed, None, self.DNNmodel.inputs, None)
            return self.DNNmodel.session.run(tf.get_collection(tf.GraphKeys.BOTTLENECK), feed_dict=feed)[0]

    def _get_output_probs(self, X_feed):
        """The model's prediction as probabilities over all output units (max-shifted softmax)."""
        return normalised_exp(self.DNNmodel.predict(X_feed))

    def get_embeddings(self, json_inp):
        """(embeddings, n x 2 array of (id, time record), positions 0 .. n-1), oldest alert first."""
        rows, info, timeids = self._json_to_vec(json_inp)
        E = self._get_embeddings(self._get_feed(np.array(rows)))
        info_arr = np.empty((len(info), 2), dtype=object)
        for k, (i, t) in enumerate(info):
            info_arr[k, 0] = i
            info_arr[k, 1] = t
        return E, info_arr, timeids

    @staticmethod
    def ids_and_times(info):
        """One id and one integer epoch time per row from the (id, time record) rows of ``info``."""
        ids = fe._ids_array([row[0] for row in info])
        times = np.array([int(float(row[1]["epoch_time"])) for row in info], dtype=np.int64)
        return ids, times

