"""Attention layers against the same formulas computed with numpy from the layers' own weights."""

import importlib.machinery
import logging

import numpy as np
import pytest
import tensorflow as tf

from varnex_ts_libs.deps.tivra.ml.dl import attention
from varnex_ts_libs.deps.tivra.ml.dl.attention import BiLSTMAttention, LSTMAttention

RNG = np.random.default_rng(5)
H = RNG.normal(size=(3, 5, 4)).astype(np.float32)
MASK = np.array([[1, 1, 1, 0, 0], [1, 1, 1, 1, 1], [0, 1, 0, 1, 1]], dtype=bool)


def _bilstm_reference(layer, h, mask):
    logits = (np.tanh(h) @ layer.w.numpy())[..., 0]
    alpha = np.exp(logits - logits.max(axis=1, keepdims=True)) * mask
    alpha /= alpha.sum(axis=1, keepdims=True)
    return np.tanh((h * alpha[..., None]).sum(axis=1)), alpha


def _additive_reference(layer, h, mask):
    W, V = layer.W, layer.V
    score = (np.tanh(h @ W.kernel.numpy() + W.bias.numpy()) @ V.kernel.numpy() + V.bias.numpy())[..., 0]
    a = np.exp(score) * mask
    a /= a.sum(axis=1, keepdims=True)
    return (h * a[..., None]).sum(axis=1), a


def test_modules_are_compiled():
    assert attention.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


@pytest.mark.parametrize("masked", [False, True])
def test_weighted_average_attention(masked):
    layer = BiLSTMAttention(return_attention=True)
    mask = MASK if masked else np.ones(MASK.shape, bool)
    h_star, alpha = layer(H, mask=MASK) if masked else layer(H)
    ref_h, ref_alpha = _bilstm_reference(layer, H, mask)
    np.testing.assert_allclose(alpha, ref_alpha, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(h_star, ref_h, rtol=1e-5, atol=1e-6)
    assert alpha.shape == (3, 5) and h_star.shape == (3, 4)
    assert np.all(alpha.numpy()[~mask] == 0.0)
    assert tuple(layer.w.shape) == (4, 1) and layer.w.name.split("/")[-1] == layer.name + "_w:0"
    assert BiLSTMAttention()(H).shape == (3, 4)  # the vector alone by default


@pytest.mark.parametrize("masked", [False, True])
def test_additive_attention(masked):
    layer = LSTMAttention(units=6)
    mask = MASK if masked else np.ones(MASK.shape, bool)
    context, weights = layer(H, mask=MASK) if masked else layer(H)
    ref_c, ref_a = _additive_reference(layer, H, mask)
    assert weights.shape == ((3, 5) if masked else (3, 5, 1)) and context.shape == (3, 4)
    np.testing.assert_allclose(np.reshape(weights, (3, 5)), ref_a, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(context, ref_c, rtol=1e-5, atol=1e-6)
    assert np.all(np.reshape(weights, (3, 5))[~mask] == 0.0)


def test_masked_values_do_not_reach_the_output():
    changed = H.copy()
    changed[~MASK] = 1e6
    for layer in (BiLSTMAttention(return_attention=True), LSTMAttention()):
        np.testing.assert_allclose(layer(H, mask=MASK)[0], layer(changed, mask=MASK)[0], rtol=1e-6)


def test_a_fully_masked_sample_gets_zero_weights():
    mask = MASK.copy()
    mask[0] = False
    for layer in (BiLSTMAttention(return_attention=True), LSTMAttention()):
        vector, weights = layer(H, mask=mask)
        assert np.all(np.isfinite(vector)) and np.all(np.asarray(weights)[0] == 0.0)
        assert np.all(np.asarray(vector)[0] == 0.0)
        np.testing.assert_allclose(np.asarray(weights)[1:].sum(axis=1), 1.0, rtol=1e-6)


def test_equal_scores_single_step_and_large_logits():
    layer = BiLSTMAttention(return_attention=True)
    layer.build((None, 5, 4))
    layer.w.assign(np.zeros((4, 1), np.float32))
    np.testing.assert_allclose(layer(H)[1], np.full((3, 5), 0.2), rtol=1e-6)
    layer.w.assign(np.full((4, 1), 1e4, np.float32))
    assert np.all(np.isfinite(layer(H)[1]))
    one = H[:, :1, :]
    np.testing.assert_allclose(BiLSTMAttention(return_attention=True)(one)[0], np.tanh(one[:, 0]), rtol=1e-6)
    context, weights = LSTMAttention()(one)
    np.testing.assert_allclose(context, one[:, 0], rtol=1e-6)
    np.testing.assert_allclose(weights, np.ones((3, 1, 1)))


def test_construction_configuration_and_input_check():
    layer = LSTMAttention()
    assert layer.units == 10 and layer.get_config()["units"] == 10
    assert LSTMAttention(units=3, name="att").get_config()["name"] == "att"
    with pytest.raises(AssertionError):
        BiLSTMAttention().build((2, 3))
    with pytest.raises(AssertionError):
        BiLSTMAttention()(H[..., None])
    built = BiLSTMAttention()
    built(H)
    with pytest.raises(ValueError):
        built(H[..., None])  # the input spec refuses four dimensions once built


@pytest.mark.parametrize("cls", [BiLSTMAttention, LSTMAttention])
def test_call_is_left_to_python_and_keras_hands_it_the_mask(cls, caplog):
    caplog.set_level(logging.WARNING, logger="tensorflow")
    inp = tf.keras.Input((5, 4))
    tf.keras.Model(inp, cls()(inp)[0] if cls is LSTMAttention else cls()(inp))
    assert "AutoGraph" not in caplog.text  # a compiled call has no source for AutoGraph to read
    layer = cls()
    assert layer._call_spec.expects_mask_arg and not layer._call_spec.expects_training_arg
    assert layer.compute_mask(H, MASK) is None
    # Inside a traced function the layer runs as written, mask included.
    traced = tf.function(lambda h, m: layer(h, mask=m))
    eager = layer(H, mask=MASK)
    np.testing.assert_allclose(np.asarray(traced(H, MASK)[0] if cls is LSTMAttention else traced(H, MASK)),
                               np.asarray(eager[0] if cls is LSTMAttention else eager), rtol=1e-6)
