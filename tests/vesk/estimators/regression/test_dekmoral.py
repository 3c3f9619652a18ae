"""Two-level stacking regressor."""

import numpy as np
import pytest
import scipy.sparse as sparse
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.neighbors import KNeighborsRegressor

from varnex_ts_libs.vesk.estimators.regression.dekmoral import StackRegressor


class _RecordingMeta(BaseEstimator, RegressorMixin):
    def fit(self, X, y):
        self.seen_ = X
        return self

    def predict(self, X):
        self.asked_ = X
        return np.zeros(X.shape[0])


class _TwoOutputs(BaseEstimator, RegressorMixin):
    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.column_stack([np.full(X.shape[0], 7.0), np.full(X.shape[0], 8.0)])


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(40, 5))
    return X, X @ rng.normal(size=5)


@pytest.mark.parametrize("augment,width", [(True, 8), (False, 3)])
def test_meta_input_layout(data, augment, width):
    X, y = data
    bases = [LinearRegression(), Ridge(), KNeighborsRegressor(n_neighbors=3)]
    stack = StackRegressor(bases, _RecordingMeta(), use_meta_features_only=augment).fit(X, y)
    seen = stack.meta_model_.seen_
    assert seen.shape == (40, width)
    expected_meta = np.column_stack([clone_fit(b, X, y).predict(X) for b in bases])
    np.testing.assert_allclose(seen[:, -3:], expected_meta)
    if augment:
        np.testing.assert_allclose(seen[:, :5], X)
    stack.predict(X)
    np.testing.assert_allclose(stack.meta_model_.asked_, seen)


def clone_fit(model, X, y):
    from sklearn.base import clone
    return clone(model).fit(X, y)


def test_multi_output_base_adds_adjacent_columns(data):
    X, y = data
    stack = StackRegressor([LinearRegression(), _TwoOutputs()], _RecordingMeta(),
                           use_meta_features_only=False).fit(X, y)
    np.testing.assert_allclose(stack.meta_model_.seen_[:, 1:], [[7.0, 8.0]] * 40)


@pytest.mark.parametrize("augment,is_sparse,width", [(True, True, 6), (False, False, 1)])
def test_sparse_input(data, augment, is_sparse, width):
    X, y = data
    stack = StackRegressor([Ridge()], _RecordingMeta(), use_meta_features_only=augment)
    stack.fit(sparse.csr_matrix(X), y)
    assert sparse.issparse(stack.meta_model_.seen_) is is_sparse
    assert stack.meta_model_.seen_.shape == (40, width)


@pytest.mark.parametrize("refit", [True, False])
def test_refit_flag(data, refit):
    X, y = data
    bases, meta = [LinearRegression()], LinearRegression()
    stack = StackRegressor(base_models=bases, meta_model=meta, refit=refit).fit(X, y)
    assert (stack.base_models_ is bases) is (not refit)
    assert hasattr(bases[0], "coef_") is (not refit)
    assert hasattr(meta, "coef_") is (not refit)
    # an exact linear target is reproduced by the stack
    np.testing.assert_allclose(stack.predict(X), y, atol=1e-8)


def test_failures(data):
    X, y = data
    with pytest.raises(AttributeError):
        StackRegressor([Ridge()], Ridge()).predict(X)
    with pytest.raises(ValueError):
        StackRegressor([], Ridge()).fit(X, y)
    with pytest.raises(TypeError):
        StackRegressor([Ridge()])
    stack = StackRegressor([Ridge()], Ridge()).fit(X, y)
    stack.use_meta_features_only = False
    with pytest.raises(ValueError):
        stack.predict(X)


@pytest.mark.parametrize("augmented", [True, False])
def test_predictions_match_scikit_learn_stacking_of_prefitted_models(augmented):
    """Both stack in-sample predictions of models fitted on the whole data; scikit-learn's
    passthrough puts X after the predictions, which a linear meta regressor does not notice."""
    from sklearn.base import clone
    from sklearn.ensemble import StackingRegressor
    from sklearn.tree import DecisionTreeRegressor

    rng = np.random.default_rng(1)
    X = rng.normal(size=(60, 4))
    y = X @ [1.0, -2.0, 0.5, 3.0] + np.sin(X[:, 0]) + rng.normal(size=60) * 0.1
    base = [Ridge(alpha=2.0), DecisionTreeRegressor(max_depth=3, random_state=0)]
    ours = StackRegressor(base, LinearRegression(), use_meta_features_only=augmented).fit(X, y)
    prefitted = [(str(k), clone(model).fit(X, y)) for k, model in enumerate(base)]
    reference = StackingRegressor(prefitted, final_estimator=LinearRegression(), cv="prefit",
                                  passthrough=augmented).fit(X, y)
    np.testing.assert_allclose(ours.predict(X), reference.predict(X))
