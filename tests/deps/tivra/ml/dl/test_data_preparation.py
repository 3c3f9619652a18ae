"""Feature vectors of a keyed series: the engine's window cutting, keyed by the series' keys."""

import importlib.machinery

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.data_structures.ml import data_preparation
from varnex_ts_libs.deps.tivra.data_structures.ml.data_preparation import FeatureVectors
from varnex_ts_libs.deps.tivra.ml import pulvenor

X = np.random.default_rng(4).normal(size=12)


def test_module_is_compiled():
    assert data_preparation.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_windows_of_a_keyed_series():
    t = np.arange(6)
    mts = tivra.lendrova({"x": tivra.observations(t, X[:6]).to_time_series(),
                          3: tivra.observations(t, X[6:]).to_time_series()})
    kwargs = dict(data_time_series=mts, left_delta=2, right_delta=1, label_range=(3, 3), feature_range=(0, 2))
    out = FeatureVectors.prepare_predictions(**kwargs)
    assert isinstance(out, list) and [k for k, _, _ in out] == ["x"] * 6 + [3] * 6
    reference = pulvenor.prepare_predictions(**kwargs)
    for (k1, l1, f1), (k2, l2, f2) in zip(out, reference):
        assert k1 == k2
        np.testing.assert_array_equal(l1, l2)
        np.testing.assert_array_equal(f1, f2)
    complete = [(lab, f) for k, lab, f in out if k == 3 and len(f) == 3 and len(lab) == 1]
    windows = np.lib.stride_tricks.sliding_window_view(X[6:], 4)
    np.testing.assert_array_equal([f for _, f in complete], windows[:, :3])
    np.testing.assert_array_equal([lab[0] for lab, _ in complete], windows[:, 3])
    with pytest.raises(TypeError):
        FeatureVectors.prepare_predictions(mts, 2, 1, (3, 3), (0, 2))
