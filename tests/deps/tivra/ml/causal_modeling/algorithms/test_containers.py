"""Causal estimator base and the input-data containers."""

import numpy as np
import pytest
from sklearn.base import BaseEstimator

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.estimators import CausalityEstimator
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sorvane import Inputdata, mts, tes


def test_base_accepts_anything_and_raises_until_overridden():
    est = CausalityEstimator(1, 2, a=3)
    assert vars(est) == {} and isinstance(est, BaseEstimator)
    for method in (est.fit, est.get_weighted_causes):
        with pytest.raises(NotImplementedError) as err:
            method(np.ones(3), k=1)
        assert str(err.value) == ""
    assert CausalityEstimator.fit.__isabstractmethod__ and CausalityEstimator.get_weighted_causes.__isabstractmethod__

    class OnlyFit(CausalityEstimator):
        def fit(self, x):
            return self

    with pytest.raises(NotImplementedError):
        OnlyFit().get_weighted_causes()


def test_containers_start_empty():
    assert tes().get_ts() is None and mts().get_dm() is None and Inputdata().get_dm() is None
    with pytest.raises(KeyError):
        tes().get_eid()


@pytest.mark.parametrize("method,args,shape,dtype", [
    ("create_dm", (5, 3), (5, 3), np.float64),
    ("create_dm", (5, 3, 2), (5, 6), np.float64),
    ("create_dm3d", (5, 3), (5, 3, 1), np.float64),
    ("create_dm", (5, 3, 1, int), (5, 3), np.int64),
])
def test_create_dm(method, args, shape, dtype):
    data = mts()
    getattr(data, method)(*args)
    assert data.get_dm().shape == shape and data.get_dm().dtype == dtype


def test_columns_share_memory_and_lists_convert():
    seq = tes()
    ts = np.array([1.0, 2.0, 3.0])
    seq.set_ts(ts)
    ts[0] = 9.0
    assert seq.get_ts().shape == (3, 1) and seq.get_ts()[0, 0] == 9.0
    seq.set_eid(np.arange(6).reshape(2, 3))
    np.testing.assert_array_equal(seq.get_eid().ravel(), np.arange(6))
    seq.set_ts([])
    assert seq.get_ts().shape == (0, 1)
    with pytest.raises(AttributeError):
        tes().set_eid((1, 2))
