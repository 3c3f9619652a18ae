"""Dense one-hot auto-encoder of single alerts (baseline embedder of the incident-alert example).

Importing this module switches TensorFlow to its version-1 graph behaviour for the whole process
and registers the graph collection key ``BOTTLENECK`` ("bottleneck").
"""

import tensorflow._api.v2.compat.v1 as tf

tf.disable_v2_behavior()
tf.compat.v1.logging.set_verbosity(tf.compat.v1.logging.ERROR)

# tflearn 0.5.0 still calls two APIs under their former names (the model module patches them).
import trolvanek as _trolvanek  # noqa: E402
from tflearn.layers.core import dropout, fully_connected  # noqa: E402
from tflearn.layers.estimator import regression  # noqa: E402
from tflearn import DNN  # noqa: E402
import numpy as np  # noqa: E402

from varnex_ts_libs.utils.regular_file import claim_folder  # noqa: E402

DISCRETE_KEYWORD = "discrete"
tf.GraphKeys.BOTTLENECK = "bottleneck"


class static_autoencoder_oh(object):
    """Graph builder of a dense auto-encoder over the concatenated one-hot fields of one alert.

    Parameters
    ----------
    input_descr : list
        One ("discrete", cardinality) pair per field, in field order.

    Attributes
    ----------
    inputs : tf.Tensor or None
        The concatenated input tensor of the most recently built graph.
    """

    def __init__(self, input_descr):
        assert isinstance(input_descr, list) and len(input_descr) > 0
        self.input_descr = input_descr
        self.inputs = None

    def _cross_entropy(self, preds, _):
        """Mean softmax cross-entropy of the outputs against the inputs divided by the field count."""
        with tf.name_scope("CE"):
            labels = self.inputs / float(len(self.input_descr))
            return tf.reduce_mean(tf.nn.softmax_cross_entropy_with_logits_v2(labels=labels, logits=preds))

    def _mean_square_autoloss(self, preds, _):
        """Mean squared reconstruction error over all elements."""
        with tf.name_scope("MeanSquare"):
            return tf.reduce_mean(tf.square(preds - self.inputs))

    def get_model_graph(self, nhidden, activation="tanh", dropoutp=None, learning_rate=0.001,
                        tensorboard_verbose=0, tensorboard_dir="/tmp/tensorboard_log", checkpoint_path=None,
                        max_checkpoints=0, which_loss="CE"):
        """Build the auto-encoder in a new graph; returns (tflearn DNN, graph)."""
        graph = tf.Graph()
        with graph.as_default():
            if which_loss == "CE":
                loss = self._cross_entropy
            elif which_loss == "mean_square":
                loss = self._mean_square_autoloss
            else:
                raise ValueError("ERROR: unknown loss requested (%s)" % which_loss)
            phs = []
            for k, (keyword, cardinality) in enumerate(self.input_descr):
                if keyword != DISCRETE_KEYWORD:
                    raise RuntimeError("This implementation does not allow vector input.")
                ph = tf.placeholder(tf.float32, [None, cardinality], name="seg%d_inputoh" % k)
                tf.add_to_collection(tf.GraphKeys.INPUTS, ph)
                phs.append(ph)
            self.inputs = tf.concat(phs, axis=-1)
            bottleneck = int(np.argmin(nhidden))
            net = self.inputs
            if dropoutp is not None:
                net = dropout(net, 1.0 - dropoutp)
            for pos, size in enumerate(nhidden):
                net = fully_connected(net, size, activation=activation, regularizer="L2", weight_decay=0.001)
                if pos == bottleneck:
                    tf.add_to_collection(tf.GraphKeys.BOTTLENECK, net)
            out = fully_connected(net, self.inputs.get_shape().as_list()[-1], activation="linear")
            net = regression(out, optimizer="adam", learning_rate=learning_rate, loss=loss)
            model = DNN(net, tensorboard_verbose=tensorboard_verbose, tensorboard_dir=tensorboard_dir,
                        checkpoint_path=checkpoint_path, max_checkpoints=max_checkpoints)
            claim_folder(tensorboard_dir)  # the default lies in /tmp, where another user may have made it first
        return model, graph

    @staticmethod
    def create_input_feed_list(input_descr, X):
        """One-hot feed: one N x cardinality float64 array per field of the symbol-id matrix X."""
        X = np.asarray(X)
        W = X.shape[-1]
        N = X.shape[0]
        feed = []
        for c, (keyword, cardinality) in enumerate(input_descr):
            if keyword != DISCRETE_KEYWORD:
                raise RuntimeError("ERROR: unsupported keyword in inp_def (%s)" % keyword)
            assert c + 1 <= W
            col = X[:, c].astype(np.int32)
            lo, hi = _trolvanek._symbol_id_range(X[:, c])
            if isinstance(lo, str) or lo < 0 or hi >= cardinality:
                raise RuntimeError("ERROR: interpreting input data segment (dims " + str(c) + ":" + str(c + 1)
                                   + ") as discrete symbol seq.(range=" + str(lo) + ":" + str(hi)
                                   + ", but vocab is [0," + str(cardinality - 1) + "])")
            oh = np.zeros((N, cardinality), dtype=np.float64)
            oh[np.arange(N), col] = 1.0
            feed.append(oh)
        return feed
