"""
Unit tests for the Tensorflow autoencoder embedder.
"""

from unittest import TestCase
import numpy as np
from copy import deepcopy
import contextlib


@contextlib.contextmanager
def _fresh_checkpoint_dir():
    """Yield (folder, checkpoint path) of a new folder under /tmp; remove the folder afterwards."""
    import uuid
    import shutil
    import os
    checkpointdir = None
    try:
        checkpointdir = "/tmp/%s" % str(uuid.uuid4())
        yield checkpointdir, checkpointdir + "/checkpoints"
    finally:
        if checkpointdir is not None and os.path.exists(checkpointdir):
            shutil.rmtree(checkpointdir)


class TestTrolvanek(TestCase):
    """Self-check of the encoder-decoder model: graph construction, training with checkpoints,
    reloading a checkpoint into a prediction graph and predicting, on random symbol data."""

    def _generate_mock_data(self, batch_size, inp_seq_len, inp_symbols):
        """Random symbol ids (samples, steps, fields), a copy of them and the input description."""
        if not isinstance(inp_symbols, list):
            inp_symbols = [inp_symbols]
        raw_input = np.zeros((batch_size, inp_seq_len, len(inp_symbols)), dtype=np.float64)
        inp_def = []
        for c, nsym in enumerate(inp_symbols):
            raw_input[:, :, c:c + 1] = np.random.randint(nsym, size=(batch_size, inp_seq_len, 1))
            inp_def.append(("discrete", nsym))
        raw_output = deepcopy(raw_input)
        return raw_input, raw_output, inp_def

    def test_get_model_graph(self):
        """The training graph of the standard configuration builds."""
        from trolvanek import trolvanek
        batch_size = 100
        inp_seq_len = 10
        inp_symbols = [5, 3]
        _, _, inp_def = self._generate_mock_data(batch_size, inp_seq_len, inp_symbols)
        mdl = trolvanek(inp_seq_len, inp_def, verbose=4, l2_weight=0.001)
        _, _ = mdl.get_model_graph("train", num_layers=1, cell_size=10)

    def _fit(self, checkpointpath, batch_size, inp_seq_len, inp_symbols, l2_weight):
        from trolvanek import trolvanek
        raw_input, raw_output, inp_def = self._generate_mock_data(batch_size, inp_seq_len, inp_symbols)
        mdl = trolvanek(inp_seq_len, inp_def, verbose=4, l2_weight=l2_weight)
        model, graph = mdl.get_model_graph("train", num_layers=1, cell_size=10, checkpoint_path=checkpointpath,
                                           tensorboard_verbose=3)
        X_train_feed = mdl.create_input_feed_list(inp_def, raw_input)
        if not isinstance(X_train_feed, list):
            X_train_feed = [X_train_feed]
        feed = X_train_feed + X_train_feed + X_train_feed
        model.fit(feed, None, n_epoch=2, shuffle=False, validation_set=(feed, None), show_metric=True,
                  batch_size=100, run_id="unit_test")
        return inp_def, X_train_feed

    def test_fit(self):
        """Two epochs of training write checkpoints into a fresh folder, removed afterwards."""
        from trolvanek import trolvanek  # noqa: F401
        batch_size = 100
        inp_seq_len = 10
        with _fresh_checkpoint_dir() as (_, checkpointpath):
            self._fit(checkpointpath, batch_size, inp_seq_len, [5, 3], 0.001)

    def test_fit_and_load_and_predict(self):
        """A checkpoint of training step 1 loads into a prediction graph whose output has the input's shape."""
        import tensorflow as tf
        tf.compat.v1.disable_v2_behavior()
        from trolvanek import trolvanek
        batch_size = 100
        inp_seq_len = 10
        with _fresh_checkpoint_dir() as (_, checkpointpath):
            inp_def, X_train_feed = self._fit(checkpointpath, batch_size, inp_seq_len, [5, 3], 0.001)
            tf.compat.v1.reset_default_graph()
            r2 = trolvanek(inp_seq_len, inp_def, verbose=0, l2_weight=0.001)
            model2, graph2 = r2.get_model_graph("predict", num_layers=1, cell_size=10)
            mdlfn = checkpointpath + "-1"
            with graph2.as_default():
                model2.load(mdlfn)
            pred = model2.predict(X_train_feed + X_train_feed + X_train_feed)
            assert np.asarray(pred).shape == np.concatenate(X_train_feed, axis=-1).shape
