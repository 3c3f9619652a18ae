"""Keras attention layers that reduce the (batch, time, features) output of recurrent layers to one
vector per sample and give back the weights of the time steps.

Both layers end the mask: their outputs have no time axis, so no mask is handed on to the layers,
metrics and losses after them. A sample whose every step is masked gets all weights 0 (and so a zero
attended vector) instead of the 0 / 0 of the plain normalisation.
"""

import functools
import inspect

import tensorflow as tf

K = tf.keras.backend
initializers = tf.keras.initializers
Layer = tf.keras.layers.Layer
InputSpec = tf.keras.layers.InputSpec


def _plain_call(method):
    """``method`` marked not to be converted by AutoGraph (a compiled function has no source to
    read), with its own signature kept visible, so that Keras still hands it the mask."""
    wrapper = tf.autograph.experimental.do_not_convert(method)
    functools.update_wrapper(wrapper, method)
    wrapper.__signature__ = inspect.signature(method)
    return wrapper


def _normalise(weights, axis):
    """``weights`` over their sum along ``axis``; 0 where that sum is 0 (a fully masked sample)."""
    return tf.math.divide_no_nan(weights, tf.reduce_sum(weights, axis=axis, keepdims=True))


class BiLSTMAttention(Layer):
    """Computes a weighted average attention mechanism from:
    Zhou, Peng, Wei Shi, Jun Tian, Zhenyu Qi, Bingchen Li, Hongwei Hao and Bo Xu.
    "Attention-based bidirectional long short-term memory networks for relation classification."
    Proceedings of the 54th Annual Meeting of the Association for Computational Linguistics
    (Volume 2: Short Papers), 2016.

    alpha_t = softmax over time of w . tanh(h_t) (masked steps 0); output tanh(sum_t alpha_t h_t).

    Parameters
    ----------
    return_attention : bool, default False
        Whether ``call`` returns the pair (vector, weights) instead of the vector alone.
    **kwargs
        Passed to the Keras base layer (``name``, ``trainable``, ``dtype``, ...).

    Attributes
    ----------
    w : tf.Variable of shape (features, 1)
        The scoring vector, made on the first call.
    """

    def __init__(self, return_attention=False, **kwargs):
        self.init = initializers.get("uniform")
        self.supports_masking = True
        self.return_attention = return_attention
        super().__init__(**kwargs)

    def build(self, input_shape):
        self.input_spec = [InputSpec(ndim=3)]
        assert len(input_shape) == 3
        self.w = self.add_weight(shape=(input_shape[2], 1), name="{}_w".format(self.name), initializer=self.init)
        super().build(input_shape)

    @_plain_call
    def call(self, h, mask=None):
        h_shape = K.shape(h)
        batch_size, timesteps = h_shape[0], h_shape[1]
        m = K.tanh(h)
        logits = K.reshape(K.dot(m, self.w), (batch_size, timesteps))
        alpha = K.exp(logits - K.max(logits, axis=-1, keepdims=True))
        if mask is not None:
            alpha *= K.cast(mask, K.floatx())
        alpha = _normalise(alpha, 1)
        r = K.sum(h * K.expand_dims(alpha), axis=1)
        h_star = K.tanh(r)
        if self.return_attention:
            return [h_star, alpha]
        return h_star

    def compute_mask(self, inputs, mask=None):
        return None


class LSTMAttention(Layer):
    """Attention mechanism from:
    Bahdanau, Dzmitry, Kyunghyun Cho and Yoshua Bengio. "Neural machine translation by jointly learning
    to align and translate." International Conference on Learning Representations, 2015.

    Additive scores s_t = V(tanh(W(x_t))) over the sequence alone; weights exp(s_t) normalised over
    time (masked steps 0); output the weighted sum of the steps, with the weights: (batch, time, 1)
    without a mask, (batch, time) with one.

    Parameters
    ----------
    units : int, default 10
        Width of the hidden projection ``W``.
    **kwargs
        Passed to the Keras base layer.

    Attributes
    ----------
    W : tf.keras.layers.Dense
        The hidden projection, ``units`` wide.
    V : tf.keras.layers.Dense
        The one-unit score.
    """

    def __init__(self, units=10, **kwargs):
        super().__init__(**kwargs)
        self.units = units
        self.W = tf.keras.layers.Dense(units)
        self.V = tf.keras.layers.Dense(1)

    @_plain_call
    def call(self, values, mask=None):
        shp = tf.shape(values)
        batch_size, timesteps = shp[0], shp[1]
        score = self.V(tf.nn.tanh(self.W(values)))
        exp = tf.exp(score)
        if mask is not None:
            exp = tf.reshape(exp, (batch_size, timesteps)) * tf.cast(mask, tf.float32)
        attention_weights = _normalise(exp, 1)
        context_vector = tf.reshape(attention_weights, (batch_size, timesteps, 1)) * values
        context_vector = tf.reduce_sum(context_vector, axis=1)
        return context_vector, attention_weights

    def compute_mask(self, inputs, mask=None):
        return None

    def get_config(self):
        config = super().get_config()
        config["units"] = self.units
        return config
