"""Identity step."""

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import make_pipeline

from varnex_ts_libs.vesk.joint_optimizers.utils.durnix import NoOp


@pytest.mark.parametrize("X", [[1, 2], np.ones((3, 2)), pd.DataFrame({"a": [1.0]}), None])
def test_identity(X):
    step = NoOp()
    assert step.fit(X, None) is step
    assert step.transform(X) is X
    assert step.fit_transform(X) is X
    assert step.fit_transform(X, [1]) is X


def test_contract_and_pipeline_use():
    assert NoOp().get_params() == {}
    assert type(clone(NoOp())) is NoOp
    with pytest.raises(TypeError):
        NoOp().fit([1], y=[1])
    X = np.arange(20.0).reshape(10, 2)
    y = X @ [1.0, -2.0]
    np.testing.assert_allclose(make_pipeline(NoOp(), LinearRegression()).fit(X, y).predict(X), y)
