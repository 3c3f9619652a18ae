"""Checks that the pinned third-party stack imports and works together.

The graph-mode tflearn check runs in a child interpreter, because
``tf.compat.v1.disable_v2_behavior()`` changes TensorFlow for the whole process.
"""

import importlib
import json
import os
import re
import subprocess
import sys
import textwrap
from importlib import metadata
from pathlib import Path

import pytest

CONSTRAINTS = Path(__file__).resolve().parents[1] / "requirements" / "constraints.txt"

RUNTIME_MODULES = [
    "numpy",
    "pandas",
    "sklearn",
    "scipy",
    "statsmodels.api",
    "pywt",
    "joblib",
    "tensorflow",
    "torch",
    "matplotlib",
    "seaborn",
    "networkx",
    "graphviz",
    "pybnesian",
    "pyarrow",
    "h5py",
    "nltk",
    "openpyxl",
    "dateutil",
    "six",
    "lazy_import",
    "jsonschema",
]


@pytest.mark.parametrize("name", RUNTIME_MODULES)
def test_runtime_module_imports(name):
    importlib.import_module(name)


def _pins():
    pins = {}
    for line in CONSTRAINTS.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        name, sep, version = line.partition("==")
        assert sep, f"constraint not pinned with ==: {line!r}"
        pins[re.sub(r"[-_.]+", "-", name).lower()] = version
    return pins


def test_installed_versions_match_constraints():
    pins = _pins()
    assert pins, "constraints file is empty"
    wrong = {}
    for name, want in pins.items():
        try:
            have = metadata.version(name)
        except metadata.PackageNotFoundError:
            have = None
        if have != want:
            wrong[name] = (want, have)
    assert not wrong, f"pinned vs installed: {wrong}"


def test_numeric_stack_is_the_expected_generation():
    import keras
    import numpy as np
    import tensorflow as tf
    import torch

    assert int(np.__version__.split(".")[0]) == 1
    assert tf.__version__.startswith("2.15.")
    # Keras 2 behind tf.keras, not Keras 3.
    assert keras.__version__.startswith("2.")
    layer = tf.keras.layers.Dense(2)
    assert isinstance(layer, keras.layers.Dense)
    assert layer(np.ones((3, 4), dtype="float32")).shape == (3, 2)
    # CPU-only torch that shares memory with numpy.
    assert torch.version.cuda is None
    a = np.arange(4.0)
    t = torch.from_numpy(a)
    t += 1
    assert a.tolist() == [1.0, 2.0, 3.0, 4.0]


def test_sklearn_pipeline_target_transform_and_iterative_imputer():
    import numpy as np
    from sklearn.compose import TransformedTargetRegressor
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer
    from sklearn.linear_model import LinearRegression
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler

    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    y = np.exp(0.1 * (X @ np.array([1.0, -2.0, 0.5])))
    X_missing = X.copy()
    X_missing[::5, 1] = np.nan
    model = TransformedTargetRegressor(
        regressor=Pipeline(
            [("impute", IterativeImputer(random_state=0)),
             ("scale", StandardScaler()),
             ("fit", LinearRegression())]
        ),
        func=np.log,
        inverse_func=np.exp,
    ).fit(X, y)
    np.testing.assert_allclose(model.predict(X), y, rtol=1e-6)
    pred = model.predict(X_missing)
    assert pred.shape == (60,)
    assert np.all(np.isfinite(pred))
    np.testing.assert_allclose(pred[1::5], y[1::5], rtol=1e-6)


def test_pybnesian_fits_on_pandas_frame():
    import numpy as np
    import pandas as pd
    import pybnesian as pb

    rng = np.random.default_rng(1)
    a = rng.normal(size=300)
    df = pd.DataFrame({"a": a, "b": 2.0 * a + rng.normal(scale=0.1, size=300)})
    net = pb.GaussianNetwork(["a", "b"], [("a", "b")])
    net.fit(df)
    assert abs(net.cpd("b").beta[1] - 2.0) < 0.05
    assert np.all(np.isfinite(net.logl(df)))


TFLEARN_SCRIPT = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf

    tf.compat.v1.disable_v2_behavior()

    # tflearn 0.5.0 still names two APIs that were renamed upstream.
    from tensorflow.python.util import nest
    if not hasattr(nest, "is_sequence"):
        nest.is_sequence = nest.is_nested
    from PIL import Image
    if not hasattr(Image, "ANTIALIAS"):
        Image.ANTIALIAS = Image.LANCZOS
    import tflearn

    rng = np.random.default_rng(0)
    X = rng.normal(size=(64, 4)).astype("float32")
    y = (X @ np.array([[1.0], [-2.0], [0.5], [3.0]], dtype="float32"))
    with tf.Graph().as_default():
        tflearn.config.init_graph(seed=1)
        net = tflearn.input_data(shape=[None, 4])
        net = tflearn.fully_connected(net, 16, activation="relu")
        net = tflearn.fully_connected(net, 1, activation="linear")
        net = tflearn.regression(net, optimizer="adam", learning_rate=0.05,
                                 loss="mean_square")
        model = tflearn.DNN(net, tensorboard_verbose=0, tensorboard_dir=sys.argv[1])
        before = float(np.mean((np.asarray(model.predict(X)) - y) ** 2))
        model.fit(X, y, n_epoch=30, batch_size=16, show_metric=False)
        pred = np.asarray(model.predict(X))
        after = float(np.mean((pred - y) ** 2))
    print("RESULT " + json.dumps({"shape": list(pred.shape), "before": before, "after": after,
                      "executing_eagerly": tf.executing_eagerly()}))
    """
)


def test_tflearn_two_layer_model_trains_in_graph_mode(tmp_path):
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2")
    proc = subprocess.run(
        [sys.executable, "-c", TFLEARN_SCRIPT, str(tmp_path)],
        capture_output=True, text=True, timeout=600, env=env, cwd=tmp_path,  # two minutes on a loaded machine
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    found = re.search(r"RESULT (\{.*\})", proc.stdout)
    assert found, proc.stdout[-4000:]
    result = json.loads(found.group(1))
    assert result["executing_eagerly"] is False
    assert result["shape"] == [64, 1]
    assert result["after"] < 0.25 * result["before"], result
