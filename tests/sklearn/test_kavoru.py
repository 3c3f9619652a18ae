"""Multi-output adapter: wraps a regressor per target column only when the target has several."""

import numpy as np
import pytest
from sklearn.linear_model import Ridge
from sklearn.multioutput import MultiOutputRegressor
from sklearn.tree import DecisionTreeRegressor

from varnex_ts_libs.sklearn.kavoru import VarnexWindowedWrappedRegressor


class _Named(VarnexWindowedWrappedRegressor):
    pass


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 4))
    Y = np.column_stack([X @ rng.normal(size=4) + rng.normal(scale=0.1, size=60) for _ in range(3)])
    return X, Y


@pytest.mark.parametrize("make", [lambda: Ridge(alpha=0.5), lambda: DecisionTreeRegressor(random_state=0)])
def test_several_columns_match_multioutput_regressor(data, make):
    X, Y = data
    configured = make()
    adapter = VarnexWindowedWrappedRegressor(regressor=configured, n_jobs=1).fit(X, Y)
    reference = MultiOutputRegressor(make()).fit(X, Y)
    assert isinstance(adapter.regressor_, MultiOutputRegressor) and adapter.regressor_.n_jobs == 1
    np.testing.assert_allclose(adapter.predict(X[:7]), reference.predict(X[:7]))
    fitted = adapter.get_estimators
    assert len(fitted) == 3 and all(e is not configured for e in fitted)
    assert not hasattr(configured, "coef_") and not hasattr(configured, "tree_")
    assert repr(adapter) == "VarnexWindowedWrappedRegressor({})".format(type(configured).__name__)


@pytest.mark.parametrize("target", [lambda Y: Y[:, 0], lambda Y: Y[:, :1]], ids=["1-d", "one-column"])
def test_single_target_fits_the_regressor_itself(data, target):
    X, Y = data
    seen = {}

    class Recording(Ridge):
        def fit(self, X, y, sample_weight=None):
            seen["ndim"] = np.ndim(y)
            return super().fit(X, y, sample_weight)

    configured = Recording()
    adapter = VarnexWindowedWrappedRegressor(regressor=configured)
    # A wrapped fit first: a later single-column fit goes back to the regressor itself.
    adapter.fit(X, Y)
    y = target(Y)
    adapter.fit(X, y)
    assert adapter.regressor_ is configured and seen["ndim"] == y.ndim
    assert adapter.get_estimators == [configured]
    np.testing.assert_allclose(adapter.predict(X[:5]), Ridge().fit(X, y).predict(X[:5]))


def test_unfitted_adapter():
    assert VarnexWindowedWrappedRegressor().get_estimators == [None]
    ridge = Ridge()
    adapter = _Named(regressor=ridge)
    assert adapter.get_estimators == [ridge]
    assert repr(adapter) == "_Named(Ridge)" and repr(VarnexWindowedWrappedRegressor()) == \
        "VarnexWindowedWrappedRegressor(NoneType)"
    with pytest.raises(AttributeError):
        adapter.predict(np.zeros((1, 4)))
    with pytest.raises(AttributeError):
        adapter.fit(np.zeros((2, 1)), [1.0, 2.0])
