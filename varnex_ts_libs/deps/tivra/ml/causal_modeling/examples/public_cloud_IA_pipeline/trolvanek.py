"""
Encoder-Decoder architecture definitions (Tensorflow) with multi-embedding input and regression output
"""

# tflearn 0.5.0 still calls two APIs under their former names.
from tensorflow.python.util import nest as _nest

if not hasattr(_nest, "is_sequence"):
    _nest.is_sequence = _nest.is_nested
from PIL import Image as _Image

if not hasattr(_Image, "ANTIALIAS"):
    _Image.ANTIALIAS = _Image.LANCZOS

import tflearn
import tensorflow as tf
import copy
import numpy as np
from tensorflow.python.ops import rnn_cell
from tensorflow.python.ops import rnn
import glob
import inspect
import modified_multi_rnn as altrnn

from varnex_ts_libs.utils.regular_file import claim_folder, refuse_special_files

tf.compat.v1.logging.set_verbosity(tf.compat.v1.logging.ERROR)

if hasattr(inspect, "getfullargspec"):
    getargspec = inspect.getfullargspec
else:  # pragma: no cover
    getargspec = inspect.getargspec

DISCRETE_KEYWORD = "discrete"

_INT32_MIN, _INT32_MAX = -2 ** 31, 2 ** 31 - 1


def refuse_special_checkpoint_files(path):
    """Raise a ValueError when a file of the checkpoint saved under the base path ``path`` (the path
    itself, its .index and .data-* files) is a FIFO, a device or a socket, which the checkpoint
    reader would wait on for ever."""
    refuse_special_files([path, path + ".index"] + glob.glob(glob.escape(path) + ".data-*"))


def _symbol_id_range(ids):
    """Smallest and largest symbol id of the numeric array ``ids`` as 32-bit integers, for the range check.

    Ids are read as 32-bit signed integers (fractions truncated toward zero). An id beyond that type
    would wrap into it (2**32 + 1 becomes 1) and pass the range check as another symbol, so when one
    is there the range is reported as given (truncated toward zero), which no vocabulary admits.
    """
    ids = np.asarray(ids)
    as_int32 = ids.astype(np.int32)
    small, big = as_int32.min(), as_int32.max()
    if ids.dtype.kind in "iuf":
        lo, hi = ids.min(), ids.max()
        if lo < _INT32_MIN or hi > _INT32_MAX:
            if ids.dtype.kind in "iu":
                return str(int(lo)), str(int(hi))
            return tuple(str(int(np.trunc(v))) if np.isfinite(v) else str(v) for v in (lo, hi))
    return small, big


tf.compat.v1.GraphKeys.ATTENTION_MASKS = "attention_masks"
tf.compat.v1.GraphKeys.WHITEBOX_FEATURES = "whitebox_features"
tf.compat.v1.GraphKeys.HIDDEN_STATE = "hidden_state"
tf.compat.v1.GraphKeys.BOTTLENECK_FEATURES = "bottleneck_features"


def rnn_decoder(decoder_inputs, initial_state, cell, projection_dim=None, loop_function=None,
                use_previous_from_t=0, loop_fuse_range=None, scope=None, verbose=True):
    """Unroll ``cell`` over ``decoder_inputs``; returns (per-step outputs, per-step states).

    From step ``use_previous_from_t`` on (and never at step 0) a given ``loop_function`` feeds the
    previous output back, or, with ``loop_fuse_range`` (from, to), only the inclusive feature range
    of the given input is replaced by the previous output. ``projection_dim`` adds a shared linear
    projection of every cell output.
    """
    if loop_fuse_range is not None:
        di = decoder_inputs[0].get_shape().as_list()[-1]
        assert len(loop_fuse_range) == 2
        assert np.max(loop_fuse_range) < di
        assert np.min(loop_fuse_range) >= 0
    with tf.compat.v1.variable_scope(scope if scope else "rnn_decoder"):
        state = initial_state
        outputs = []
        states = []
        prev = None
        for i, inp in enumerate(decoder_inputs):
            if prev is not None:
                if i >= use_previous_from_t:
                    if loop_fuse_range is None:
                        if verbose:
                            print("INFO: using previous decoder output for time slot t=%d" % i)
                        with tf.compat.v1.variable_scope("loop_function", reuse=True):
                            inp = loop_function(prev, i)
                    else:
                        fromi, toi = loop_fuse_range[0], loop_fuse_range[1]
                        if verbose:
                            print("INFO: using masked FUSION (from/to=%d/%d) of previous decoder output for "
                                  "time slot t=%d" % (int(fromi), int(toi), int(i)))
                        with tf.compat.v1.variable_scope("loop_function", reuse=True):
                            inp = tf.concat([inp[..., :fromi], prev[..., fromi:toi + 1], inp[..., toi + 1:]],
                                            axis=-1)
                elif verbose:
                    print("INFO: using decoder inputs (GT) for time slot t=%d" % i)
            if i > 0:
                tf.compat.v1.get_variable_scope().reuse_variables()
            output, state = cell(inp, state)
            if projection_dim is not None:
                output = tflearn.fully_connected(output, projection_dim, activation="linear", scope="cell_proj",
                                                 reuse=(i > 0))
            outputs.append(output)
            states.append(state)
            if loop_function is not None:
                prev = output
    return outputs, states


class trolvanek(object):
    """
    Main class for encoder-decoder regressor
    """

    AVAILABLE_MODELS = ["basic_rnn", "attention_rnn", "basic_rnn_with_variances", "basic_rnn_with_vardropout"]

    def __init__(self, in_seq_len, input_descr, seq2seq_model=None, verbose=None, name=None, data_dir=None,
                 go_value=-1, l2_weight=None, num_att_heads=1, att_look_at_all_layers=False, nll_variance_mode=0,
                 hidden_state_ae_layers=None, out_seq_len=None):
        """Store the configuration of one encoder-decoder auto-encoder (no graph is built here)."""
        self.seq2seq_model = seq2seq_model if seq2seq_model else "basic_rnn"
        assert self.seq2seq_model in self.AVAILABLE_MODELS
        self.in_seq_len = in_seq_len
        self.out_seq_len = out_seq_len if out_seq_len is not None else self.in_seq_len
        self.out_seq_dim = None
        self.dec_inp_dim = self.out_seq_dim
        self.verbose = verbose if verbose else 0
        self.input_descr = input_descr
        assert isinstance(input_descr, list) and len(input_descr) > 0
        self.model_instance = None
        self.name = name
        self.data_dir = data_dir
        self.go_value = go_value
        self.initializer = None
        if l2_weight is None:
            self.l2_weight = None
        elif isinstance(l2_weight, float):
            self.l2_weight = l2_weight
        else:
            self.l2_weight = float(l2_weight)
        self.regularizer = None
        if self.l2_weight and self.l2_weight > 0.0:
            self.regularizer = tf.keras.regularizers.l2(l=0.5 * self.l2_weight)
        self.graph = None
        self.num_att_heads = num_att_heads
        self.att_look_at_all_layers = att_look_at_all_layers
        self.nll_variance_mode = nll_variance_mode
        self.hidden_state_ae = hidden_state_ae_layers
        if self.verbose and in_seq_len != self.out_seq_len:
            print("WARN: AE re-configured for prediction!")

    @staticmethod
    def _mean_square_loss(targets, preds):
        """Mean over all elements of (preds - targets) squared."""
        with tf.compat.v1.name_scope("MeanSquare"):
            return tf.reduce_mean(input_tensor=tf.square(preds - targets))

    @staticmethod
    def _cross_entropy(targets, preds):
        """Mean over rows of the softmax cross-entropy of logits ``preds`` against labels ``targets``."""
        with tf.compat.v1.name_scope("CE"):
            return tf.reduce_mean(input_tensor=tf.nn.softmax_cross_entropy_with_logits(labels=targets, logits=preds))

    @staticmethod
    def _mean_loglikelihood_loss(targets, preds, lvariance):
        """Mean over elements of (preds - targets)^2 / exp(lvariance) + lvariance."""
        with tf.compat.v1.name_scope("NegLogLikelihood"):
            sq = tf.square(preds - targets)
            return tf.reduce_mean(input_tensor=sq / tf.exp(lvariance) + lvariance)

    @staticmethod
    def _mean_loglikelihood_loss_no_variance(targets, preds, lvariance):
        """Mean over elements of (preds - targets)^2; ``lvariance`` is not used."""
        with tf.compat.v1.name_scope("NegLogLikelihood"):
            return tf.reduce_mean(input_tensor=tf.square(preds - targets))

    @staticmethod
    def _seq_loss_by_example(logits, targets, average_across_timesteps=True, loss_function=_mean_square_loss,
                             name=None, normfactor=1.0):
        """Element loss per time step (targets divided by ``normfactor``), averaged over the steps."""
        if len(targets) != len(logits):
            raise ValueError("Lengths of logits, and targets must be the same %d, %d." % (len(logits), len(targets)))
        with tf.compat.v1.name_scope(name, "sequence_loss_by_example", list(logits) + list(targets)):
            L = []
            for logit, target in zip(logits, targets):
                L.append(loss_function(target / normfactor, logit))
            if average_across_timesteps:
                L = tf.reduce_mean(input_tensor=L)
            return L

    @staticmethod
    def _seq_loss_with_variance_by_example(logits, targets, average_across_timesteps=True,
                                           loss_function=_mean_loglikelihood_loss, name=None):
        """Likelihood loss per time step of (means, log-variances) predictions, averaged over the steps."""
        if len(targets) != len(logits):
            raise ValueError("Lengths of logits, and targets must be the same %d, %d." % (len(logits), len(targets)))
        targsdim = int(targets[0].get_shape()[-1])
        assert 2 * targsdim == logits[0].get_shape()[-1]
        with tf.compat.v1.name_scope(name, "sequence_likelihood_loss_by_example", list(logits) + list(targets)):
            L = []
            for logit, target in zip(logits, targets):
                L.append(loss_function(target, logit[..., :targsdim], logit[..., targsdim:]))
            if average_across_timesteps:
                L = tf.reduce_mean(input_tensor=L)
            return L

    @staticmethod
    def _direct_loop_function(prev, _):
        """Feed the previous output back unchanged."""
        return prev

    @staticmethod
    def _direct_loop_function_with_variances(prev, _):
        """Feed back the first half (the means) of the previous output's last axis."""
        m = prev.get_shape().as_list()[-1]
        assert m % 2 == 0
        return prev[..., :int(int(m) / 2)]

    def _add_l2_term(self, cost):
        if self.graph is None:
            return cost
        reg = tf.compat.v1.get_collection(tf.compat.v1.GraphKeys.REGULARIZATION_LOSSES)
        if reg:
            cost = cost + tf.add_n(reg, name="acc_L2_loss")
        return cost

    def _sequence_loss(self, y_pred, y_true):
        """Mean-square reconstruction cost of ``y_true`` (plus the graph's L2 terms)."""
        if self.verbose > 2:
            print("my_sequence_loss y_pred=" + str(y_pred) + ", y_true=" + str(y_true))
        logits = tf.unstack(y_pred, axis=1)
        targets = tf.unstack(y_true, axis=1)
        with tf.compat.v1.name_scope("sequence_loss"):
            cost = tf.reduce_sum(input_tensor=self._seq_loss_by_example(logits, targets,
                                                                         loss_function=self._mean_square_loss))
            return self._add_l2_term(cost)

    def _sequence_ae_loss_ce(self, y_pred, y_true):
        """Cross-entropy reconstruction cost of the graph's one-hot targets (``y_true`` is not read)."""
        if self.verbose > 2:
            print("my_sequence_loss y_pred=%s" % str(y_pred))
        logits = tf.unstack(y_pred, axis=1)
        targets = self.outputs
        normfactor = float(len(self.input_descr))
        with tf.compat.v1.name_scope("sequence_ae_loss_ce"):
            cost = tf.reduce_sum(input_tensor=self._seq_loss_by_example(
                logits, targets, loss_function=self._cross_entropy, normfactor=normfactor))
            return self._add_l2_term(cost)

    def _sequence_loss_with_variances(self, y_pred, y_true):
        """Negative log-likelihood cost of (mean, log-variance) predictions of ``y_true``."""
        if self.verbose > 2:
            print("_sequence_likelihood_loss y_pred=" + str(y_pred) + ", y_true=" + str(y_true))
        logits = tf.unstack(y_pred, axis=1)
        targets = tf.unstack(y_true, axis=1)
        loss_fn = self._mean_loglikelihood_loss
        if self.nll_variance_mode == 2:
            loss_fn = self._mean_loglikelihood_loss_no_variance
        with tf.compat.v1.name_scope("sequence_likelihood_loss"):
            cost = tf.reduce_sum(input_tensor=self._seq_loss_with_variance_by_example(logits, targets,
                                                                                       loss_function=loss_fn))
            return self._add_l2_term(cost)

    @staticmethod
    def rectify_tf2_tflearn_issues():
        """Replace lazily evaluated entries of the regularisation-loss collection by their tensors."""
        coll = tf.compat.v1.get_collection_ref(tf.compat.v1.GraphKeys.REGULARIZATION_LOSSES)
        n = len(coll)
        for i in range(n):
            if "_LazyEvalTensor" in str(type(coll[i])):
                coll[i] = coll[i]._as_tensor()
            else:
                coll[i] = coll[i]

    @staticmethod
    def create_input_feed_list(input_descr, X):
        """Per-field one-hot arrays (samples, steps, cardinality) of the symbol-id array ``X``."""
        assert X.shape[-1] == len(input_descr)
        feeds = []
        nsamples, nsteps = X.shape[0], X.shape[1]
        for c, entry in enumerate(input_descr):
            kind, card = entry
            block = X[:, :, c]
            if kind != DISCRETE_KEYWORD:
                raise RuntimeError("ERROR: unsupported keyword in inp_def (%s)" % kind)
            oh = np.zeros((nsamples, nsteps, card), dtype=np.float64)
            if nsamples > 0:
                rows = np.arange(nsamples)
                for t in range(nsteps):
                    ids = block[:, t].astype(np.int32)
                    lo, hi = _symbol_id_range(block[:, t])
                    if isinstance(lo, str) or lo < 0 or hi >= card:
                        raise RuntimeError("ERROR: interpreting input data segment " + str(c)
                                           + " as discrete symbol seq.(range=[" + str(lo) + "," + str(hi)
                                           + "] but vocab is [0," + str(card - 1) + "])")
                    oh[rows, t, ids] = 1
            feeds.append(oh)
        return feeds

    def get_model_graph(self, mode="train", num_layers=1, cell_size=32, cell_type="BasicLSTMCell",
                        learning_rate=0.0001, tensorboard_verbose=0, tensorboard_dir="/tmp/tensorboard_log",
                        checkpoint_path=None, max_checkpoints=0, use_previous_from_t=0,
                        dec_fuse_previous_from_to=None, input_keep_prob=1.0, output_keep_prob=1.0,
                        state_keep_prob=1.0, apply_encoder_dropout=False):
        """Build the auto-encoder in a new graph; returns (tflearn model, graph)."""
        assert mode == "train" or mode == "predict"
        if not checkpoint_path:
            checkpoint_path = (self.data_dir if self.data_dir else "") + ("/" if self.data_dir else "") \
                + "s2s_checkpoint.tfl"
        GO_VALUE = self.go_value
        tfG = tf.Graph()
        self.graph = tfG
        oh_inputs, oh_outputs, oh_decinputs = [], [], []
        with tfG.as_default():
            segc = 0
            for segtup in self.input_descr:
                segtype, cardinality = segtup
                if segtype == DISCRETE_KEYWORD:
                    ph = tf.compat.v1.placeholder(tf.float32, [None, self.in_seq_len, cardinality],
                                                  name="seg%d_inputoh" % segc)
                    tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.INPUTS, ph)
                    oh_inputs.append(ph)
                else:
                    raise RuntimeError("This implementation does not allow vector input.")
                segc += 1
            for ph_list, pattern in ((oh_decinputs, "seg%d_decinoh"), (oh_outputs, "seg%d_outputoh")):
                segc = 0
                for segtup in self.input_descr:
                    _, cardinality = segtup
                    ph = tf.compat.v1.placeholder(tf.float32, [None, self.out_seq_len, cardinality],
                                                  name=pattern % segc)
                    tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.INPUTS, ph)
                    ph_list.append(ph)
                    segc += 1
            enc_concat = tf.concat(oh_inputs, 2)
            self.dec_inp_dim = enc_concat.get_shape().as_list()[-1]
            self.out_seq_dim = self.dec_inp_dim
            encoder_inputs = tf.unstack(enc_concat, axis=1)
            dec_unstacked = tf.unstack(tf.concat(oh_decinputs, 2), axis=1)
            go_input = tf.multiply(tf.ones_like(dec_unstacked[0], dtype=tf.float32), GO_VALUE)
            decoder_inputs = [go_input] + dec_unstacked[:self.out_seq_len - 1]
            decoder_outputs = tf.unstack(tf.concat(oh_outputs, 2), axis=1)
            self.inputs = decoder_inputs
            self.outputs = decoder_outputs

            def _get_a_cell(size):
                return getattr(rnn_cell, cell_type)(size, state_is_tuple=True)

            if num_layers == 1:
                dec_cell = _get_a_cell(cell_size)
            elif self.att_look_at_all_layers:
                if "output_is_tuple" in getargspec(altrnn.MultiRNNCell).args:
                    dec_cell = altrnn.MultiRNNCell([_get_a_cell(cell_size) for _ in range(num_layers)],
                                                   output_is_tuple=self.att_look_at_all_layers)
                else:
                    raise RuntimeError("ERROR: User requested a feature (attention from all layers)that is not "
                                       "supported by currently installed TF version. The multi-layer cell "
                                       "module needs a version that accepts output_is_tuple.")
            else:
                dec_cell = altrnn.MultiRNNCell([_get_a_cell(cell_size) for _ in range(num_layers)])
            which_loss_function = self._sequence_ae_loss_ce
            if self.seq2seq_model != "basic_rnn":
                raise NotImplementedError("Unknown seq2seq model requested %s" % self.seq2seq_model)
            with tf.compat.v1.variable_scope("basic_rnn_seq2seq", regularizer=self.regularizer):
                enc_cell = copy.deepcopy(dec_cell)
                _, enc_state = rnn.static_rnn(enc_cell, encoder_inputs, dtype=tf.float32)
                tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE, enc_state)
                enc_state = self._state_bottleneck(enc_state, num_layers, cell_size)
                loop_function = None if mode == "train" else self._direct_loop_function
                model_outputs, states = rnn_decoder(decoder_inputs, enc_state, dec_cell,
                                                    projection_dim=self.out_seq_dim, loop_function=loop_function,
                                                    use_previous_from_t=use_previous_from_t,
                                                    loop_fuse_range=dec_fuse_previous_from_to, verbose=self.verbose)
                tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.WHITEBOX_FEATURES, states)
            tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.LAYER_VARIABLES + "/" + "seq2seq_model",
                                           model_outputs)
            network = tf.stack(model_outputs, axis=1)
            if self.verbose > 3:
                all_vars = tf.compat.v1.get_collection(tf.compat.v1.GraphKeys.VARIABLES)
                print("INFO: all_vars = %s" % str(all_vars))
            network = tflearn.regression(network, placeholder=None, optimizer="adam", learning_rate=learning_rate,
                                         loss=which_loss_function, metric=None, name="Y", trainable_vars=None)
            self.rectify_tf2_tflearn_issues()
            model = tflearn.DNN(network, tensorboard_verbose=tensorboard_verbose, tensorboard_dir=tensorboard_dir,
                                checkpoint_path=checkpoint_path, max_checkpoints=max_checkpoints)
            # The default log folder lies in /tmp, where another user may have made it first (the
            # model writes into it when it trains; it has taken the folder's name as a text).
            claim_folder(tensorboard_dir)
        return model, tfG

    def _state_bottleneck(self, enc_state, num_layers, cell_size):
        """Pass the encoder's final state through the linear auto-encoder of ``hidden_state_ae`` widths."""
        if self.hidden_state_ae is None:
            return enc_state
        init_state = []
        assert isinstance(self.hidden_state_ae, list)
        for l in range(num_layers):
            if num_layers == 1:
                htensor = enc_state._asdict()["h"]
                ctensor = enc_state._asdict()["c"]
            else:
                htensor = tf.concat([enc_state[j]._asdict()["h"] for j in range(len(enc_state))], axis=-1)
                ctensor = tf.concat([enc_state[j]._asdict()["c"] for j in range(len(enc_state))], axis=-1)
            net_h, net_c = htensor, ctensor
            bottleneck_id = np.argmin(self.hidden_state_ae)
            i = -1
            for i, ls in enumerate(self.hidden_state_ae):
                net_h = tflearn.fully_connected(net_h, ls, activation="linear", scope="hidden_ae_h_%d_%d" % (i, l))
                net_c = tflearn.fully_connected(net_c, ls, activation="linear", scope="hidden_ae_c_%d_%d" % (i, l))
                if i == bottleneck_id:
                    tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.BOTTLENECK_FEATURES, net_h)
            n = i + 1
            net_h = tflearn.fully_connected(net_h, cell_size, activation="linear", scope="hidden_ae_h_%d_%d" % (n, l))
            net_c = tflearn.fully_connected(net_c, cell_size, activation="linear", scope="hidden_ae_c_%d_%d" % (n, l))
            init_state.append(tf.compat.v1.nn.rnn_cell.LSTMStateTuple(net_c, net_h))
        return init_state[0] if num_layers == 1 else tuple(init_state)
