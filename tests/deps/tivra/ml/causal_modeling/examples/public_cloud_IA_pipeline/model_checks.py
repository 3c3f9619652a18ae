"""Checks of the sequence model, run by test_trolvanek.py in a child interpreter.

Importing the model imports tflearn, which switches TensorFlow to its version-1 behaviour for the
whole process; these checks therefore never run inside the main test process.
"""

import json
import os
import re
import textwrap

import numpy as np
import pytest
from sklearn.preprocessing import OneHotEncoder

from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.trolvanek import trolvanek

from .conftest import PKG

DESCR = [("discrete", 5), ["discrete", 3]]


def test_module_and_class_texts():
    import sys

    module = sys.modules[trolvanek.__module__]
    assert module.__doc__ == ("\nEncoder-Decoder architecture definitions (Tensorflow) with multi-embedding input and "
                              "regression output\n")
    assert trolvanek.__doc__ == "\n    Main class for encoder-decoder regressor\n    "


def test_constructor_defaults_and_conversions(capsys):
    m = trolvanek(10, [("discrete", 4)])
    assert (m.seq2seq_model, m.out_seq_len, m.verbose, m.go_value, m.l2_weight, m.regularizer, m.graph,
            m.hidden_state_ae) == ("basic_rnn", 10, 0, -1, None, None, None, None)
    assert trolvanek(10, DESCR, l2_weight="0.001").regularizer.l2 == pytest.approx(0.0005)
    assert trolvanek(10, DESCR, l2_weight=0).regularizer is None
    assert trolvanek(10, DESCR, l2_weight=1).l2_weight == 1.0
    assert capsys.readouterr().out == ""
    trolvanek(10, DESCR, verbose=1, out_seq_len=5)
    assert capsys.readouterr().out == "WARN: AE re-configured for prediction!\n"
    for bad in ({"seq2seq_model": "nope"}, {"input_descr": ()}, {"input_descr": []}):
        kwargs = {"in_seq_len": 10, "input_descr": DESCR, **bad}
        with pytest.raises(AssertionError):
            trolvanek(**kwargs)


def test_feed_list_matches_one_hot_encoder():
    rng = np.random.default_rng(0)
    X = np.stack([rng.integers(0, 5, (40, 6)), rng.integers(0, 3, (40, 6))], axis=-1).astype(float)
    X[0, 0, 0] = 4.7  # truncated to 4
    feeds = trolvanek.create_input_feed_list(DESCR, X)
    for c, (_, card) in enumerate(DESCR):
        ids = X[:, :, c].astype(np.int32).reshape(-1, 1)
        ref = OneHotEncoder(categories=[list(range(card))], sparse_output=False).fit_transform(ids)
        np.testing.assert_array_equal(feeds[c].reshape(-1, card), ref)
        assert feeds[c].dtype == np.float64 and feeds[c].shape == (40, 6, card)


def test_feed_list_errors_and_empty_inputs():
    X = np.zeros((4, 3, 2))
    X[2, 1, 1] = 3
    with pytest.raises(RuntimeError) as err:
        trolvanek.create_input_feed_list(DESCR, X)
    assert str(err.value) == ("ERROR: interpreting input data segment 1 as discrete symbol seq.(range=[0,3] "
                              "but vocab is [0,2])")
    with pytest.raises(RuntimeError, match=r"^ERROR: unsupported keyword in inp_def \(vector\)$"):
        trolvanek.create_input_feed_list([("vector", 2), ("discrete", 3)], np.zeros((1, 1, 2)))
    with pytest.raises(AssertionError):
        trolvanek.create_input_feed_list(DESCR, np.zeros((1, 1, 3)))
    assert [f.shape for f in trolvanek.create_input_feed_list(DESCR, np.zeros((0, 4, 2)))] == [(0, 4, 5), (0, 4, 3)]
    assert [f.shape for f in trolvanek.create_input_feed_list(DESCR, np.zeros((2, 0, 2)))] == [(2, 0, 5), (2, 0, 3)]


@pytest.mark.parametrize("value,dtype,reported", [
    (2 ** 32 + 1, np.int64, "1,4294967297"),  # wrapped to id 1 by the 32-bit reading
    (2 ** 64 - 1, np.uint64, "1,18446744073709551615"),  # wrapped to -1
    (-2 ** 32, np.int64, "-4294967296,1"),  # wrapped to id 0
    (1e10 + 2.5, np.float64, "1,10000000002"),
])
def test_feed_list_refuses_ids_beyond_32_bits(value, dtype, reported):
    X = np.ones((2, 1, 1), dtype=dtype)
    X[0, 0, 0] = value
    with pytest.raises(RuntimeError) as err:
        trolvanek.create_input_feed_list([("discrete", 3)], X)
    assert str(err.value) == ("ERROR: interpreting input data segment 0 as discrete symbol seq.(range=[%s] "
                              "but vocab is [0,2])" % reported)


GRAPH_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    import tensorflow as tf
    import trolvanek as short
    from {pkg}.trolvanek import trolvanek, rnn_decoder
    out = {{"same_module": short.trolvanek is trolvanek}}
    K = tf.compat.v1.GraphKeys

    m = trolvanek(10, [("discrete", 5), ("discrete", 3)], data_dir="runs/m1")
    model, g = m.get_model_graph("train", cell_size=6)
    out["inputs"] = [p.name for p in g.get_collection(K.INPUTS)]
    out["dims"] = [m.dec_inp_dim, m.out_seq_dim, len(m.inputs), len(m.outputs)]
    out["hidden"] = len(g.get_collection(K.HIDDEN_STATE))
    out["whitebox"] = len(g.get_collection(K.WHITEBOX_FEATURES)[0])
    out["ckpt"] = model.trainer.saver is not None and g is m.graph

    def names(graph):
        return sorted(v.name for v in graph.get_collection(K.GLOBAL_VARIABLES) if "Adam" not in v.name
                      and "beta" not in v.name)
    m2 = trolvanek(10, [("discrete", 5), ("discrete", 3)])
    _, g2 = m2.get_model_graph("predict", cell_size=6)
    out["same_vars"] = names(g) == names(g2)

    m3 = trolvanek(8, [("discrete", 4)], hidden_state_ae_layers=[8, 4, 4], l2_weight=0.01)
    _, g3 = m3.get_model_graph("train", num_layers=2, cell_size=5)
    out["bottleneck"] = [t.shape.as_list() for t in g3.get_collection(K.BOTTLENECK_FEATURES)]
    out["ae_scopes"] = sorted({{v.name.split("/")[1] for v in g3.get_collection(K.GLOBAL_VARIABLES)
                              if "hidden_ae_h" in v.name}})
    out["l2"] = len(g3.get_collection(K.REGULARIZATION_LOSSES)) > 0

    errors = {{}}
    for label, kwargs, call in (
            ("variant", {{"seq2seq_model": "attention_rnn"}}, {{}}),
            ("vector", {{"input_descr": [("discrete", 2), ("vector", 3)]}}, {{}}),
            ("fuse", {{}}, {{"mode": "predict", "dec_fuse_previous_from_to": [1, 4]}}),
            ("fuse_negative", {{}}, {{"mode": "predict", "dec_fuse_previous_from_to": [-1, 2]}}),
            ("fuse_three", {{}}, {{"mode": "predict", "dec_fuse_previous_from_to": [0, 1, 2]}}),
            # (k + 1, k) is an empty range: no position is fused, and the order is not checked
            ("fuse_empty", {{}}, {{"mode": "predict", "dec_fuse_previous_from_to": [2, 1]}})):
        args = {{"in_seq_len": 4, "input_descr": [("discrete", 4)]}}
        args.update(kwargs)
        try:
            trolvanek(**args).get_model_graph(**call)
            errors[label] = None
        except Exception as exc:
            errors[label] = type(exc).__name__ + ": " + str(exc)
    out["errors"] = errors

    with tf.Graph().as_default():
        cell = tf.compat.v1.nn.rnn_cell.BasicLSTMCell(6)
        inp = [tf.compat.v1.placeholder(tf.float32, [None, 6]) for _ in range(3)]
        o, s = rnn_decoder(inp, cell.zero_state(2, tf.float32), cell, projection_dim=6,
                           loop_function=trolvanek._direct_loop_function, loop_fuse_range=(2, 4),
                           use_previous_from_t=2, verbose=True)
        out["decoder"] = [len(o), len(s), o[0].shape.as_list()]
    print("RESULT " + json.dumps(out))
""")


def test_a_log_folder_planted_in_a_shared_folder_is_refused(tmp_path):
    # The default log folder lies in /tmp: a link planted there took the logs elsewhere.
    shared, elsewhere = tmp_path / "shared", tmp_path / "elsewhere"
    shared.mkdir()
    shared.chmod(0o1777)
    elsewhere.mkdir()
    os.symlink(elsewhere, shared / "tensorboard_log")
    model = trolvanek(4, [("discrete", 4)])
    with pytest.raises(PermissionError):
        model.get_model_graph("train", cell_size=3, tensorboard_dir=str(shared / "tensorboard_log"))
    model.get_model_graph("train", cell_size=3, tensorboard_dir=str(shared / "own"))
    assert os.stat(shared / "own").st_mode & 0o777 == 0o700


def test_graph_layout(capsys):
    exec(compile(GRAPH_SCRIPT.format(pkg=PKG), "graph_checks", "exec"), {})
    stdout = capsys.readouterr().out
    out = json.loads(re.search(r"RESULT (\{.*\})", stdout).group(1))
    assert out["same_module"]
    assert out["inputs"] == ["seg0_inputoh:0", "seg1_inputoh:0", "seg0_decinoh:0", "seg1_decinoh:0",
                             "seg0_outputoh:0", "seg1_outputoh:0"]
    assert out["dims"] == [8, 8, 10, 10] and out["hidden"] == 1 and out["whitebox"] == 10
    assert out["same_vars"] and out["ckpt"]
    assert out["bottleneck"] == [[None, 4], [None, 4]]
    assert out["ae_scopes"] == ["hidden_ae_h_%d_%d" % (i, l) for i in range(4) for l in range(2)]
    assert out["l2"]
    assert out["errors"]["variant"] == "NotImplementedError: Unknown seq2seq model requested attention_rnn"
    assert out["errors"]["vector"] == "RuntimeError: This implementation does not allow vector input."
    for label in ("fuse", "fuse_negative", "fuse_three"):
        assert out["errors"][label].startswith("AssertionError"), out["errors"][label]
    assert out["errors"]["fuse_empty"] is None
    assert out["decoder"] == [3, 3, [2, 6]]
    assert ("INFO: using decoder inputs (GT) for time slot t=1\n"
            "INFO: using masked FUSION (from/to=2/4) of previous decoder output for time slot t=2\n") in stdout


def test_multi_layer_cell():
    import copy
    import inspect

    import modified_multi_rnn
    import tensorflow as tf

    assert "output_is_tuple" in inspect.getfullargspec(modified_multi_rnn.MultiRNNCell).args
    with tf.Graph().as_default():
        def cells():
            return [tf.compat.v1.nn.rnn_cell.BasicLSTMCell(4, state_is_tuple=True) for _ in range(2)]

        cell = modified_multi_rnn.MultiRNNCell(cells())
        twin = copy.deepcopy(cell)
        x = tf.compat.v1.placeholder(tf.float32, [None, 3])
        with tf.compat.v1.variable_scope("a"):
            out, state = cell(x, cell.zero_state(5, tf.float32))
        with tf.compat.v1.variable_scope("b"):
            twin(x, twin.zero_state(5, tf.float32))
        assert out.shape.as_list() == [5, 4] and len(state) == 2
        assert all(isinstance(s, tf.compat.v1.nn.rnn_cell.LSTMStateTuple) for s in state)
        assert cell._cells[0] is not twin._cells[0] and len(tf.compat.v1.global_variables()) == 8
        wide = modified_multi_rnn.MultiRNNCell(cells(), output_is_tuple=True)
        with tf.compat.v1.variable_scope("c"):
            outs, _ = wide(x, wide.zero_state(5, tf.float32))
        assert isinstance(outs, tuple) and [o.shape.as_list() for o in outs] == [[5, 4], [5, 4]]
