"""The imputer roots and the low-rank reconstruction helpers."""

import inspect

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.decomposition import PCA
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import StandardScaler

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.imputers.base import DecompositionImputer, FlattenImputer, TSImputer
from varnex_ts_libs.vesk.imputers.gunvelle import PredictiveImputer
from varnex_ts_libs.vesk.imputers.interpolators import LinearImputer, PreMLImputer
from varnex_ts_libs.vesk.imputers.utils import _fit_decomposition, _transform_decomposition

TIMESTAMP_TEXT = Messages.get_message(message_id="VARNEXTSLIBS0058E")


def test_ts_imputer_is_an_identity_with_three_parameters():
    X = np.array([[1.0, np.nan], [2.0, 3.0]])
    imputer = TSImputer()
    assert imputer.fit(X) is imputer
    assert imputer.transform(X) is X and imputer.transform(None) is None
    assert imputer.get_params() == {"time_column": -1, "missing_values": imputer.missing_values,
                                    "enable_fillna": True}
    for cls in (DecompositionImputer, FlattenImputer):
        assert not issubclass(cls, TSImputer)
    assert TSImputer.__doc__ == "Base class for time series based imputer."


@pytest.mark.parametrize("time_column,error,text", [
    (0, Exception, TIMESTAMP_TEXT), (5, Exception, TIMESTAMP_TEXT), (-2, ValueError, None), (-1, None, None)])
def test_time_column_check(time_column, error, text):
    imputer = TSImputer(time_column=time_column)
    if error is None:
        assert imputer.fit(None) is imputer
        return
    with pytest.raises(error) as info:
        imputer.fit(None)
    assert info.value.args == ((text,) if text else ())


@pytest.mark.parametrize("skip,raises", [(True, False), (1, False), (False, True), (0, True), (None, True)])
def test_skip_fit_switch(skip, raises):
    imputer = TSImputer(time_column=3)
    if raises:
        with pytest.raises(Exception):
            imputer.fit(None, skip_fit=skip)
    else:
        assert imputer.fit(None, skip_fit=skip) is imputer


class CountingPCA(PCA):
    """PCA that counts the fits of all its clones."""

    fits = 0

    def fit(self, X, y=None):
        type(self).fits += 1
        return super().fit(X, y)


def low_rank(rows=40, cols=6, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(rows, 2)) @ rng.normal(size=(2, cols)) + 5.0


@pytest.mark.parametrize("with_gaps,max_iter,tol,fits", [
    (False, 10, 0.1, 2),   # nothing moves: the score repeats and the loop stops at the second pass
    (True, 3, 0.0, 3),     # tol 0 never stops early
    (True, 1, 0.1, 1),
])
def test_fit_decomposition_iterations(with_gaps, max_iter, tol, fits):
    X = low_rank()
    mask = np.zeros(X.shape, dtype=bool)
    if with_gaps:
        mask[::7, 2] = True
    CountingPCA.fits = 0
    template = CountingPCA(n_components=2)
    imputed = X.copy()
    imputed[mask] = X.mean()
    working = imputed.copy()
    fitted = _fit_decomposition(template, imputed, working, mask, max_iter, tol)
    assert CountingPCA.fits == fits and fitted is not template and not hasattr(template, "components_")
    np.testing.assert_array_equal(working[~mask], X[~mask])
    if with_gaps:
        # A rank-two matrix: the reconstruction moves the gaps towards the truth.
        assert np.abs(working[mask] - X[mask]).mean() < np.abs(imputed[mask] - X[mask]).mean()


def test_fit_decomposition_without_iterations_returns_an_unfitted_clone():
    X = low_rank()
    fitted = _fit_decomposition(PCA(), X, X.copy(), np.zeros(X.shape, bool), 0, 0.1)
    with pytest.raises(Exception):
        _transform_decomposition(fitted, None, X.copy(), np.zeros(X.shape, bool))


def test_transform_decomposition_writes_only_the_gaps_in_the_unscaled_space():
    X = low_rank()
    scaler = StandardScaler().fit(X)
    pca = PCA(n_components=2).fit(scaler.transform(X))
    mask = np.zeros(X.shape, dtype=bool)
    mask[3, 1] = mask[10, 4] = True
    given = X.copy()
    given[mask] = 0.0
    out = _transform_decomposition(pca, scaler, given, mask)
    assert out is given
    np.testing.assert_array_equal(out[~mask], X[~mask])
    # The filled cells are back in the units of the table (its values lie near 5, not near 0).
    assert np.all(np.abs(out[mask] - X[mask]) < np.abs(X[mask]))


@pytest.mark.parametrize("cls, key, value", [
    ("DecompositionImputer", "decomposer__n_components", 2),
    ("DecompositionImputer", "base_imputer__strategy", "median"),
    ("PCAImputer", "base_imputer__strategy", "median"),
    ("PredictiveImputer", "base_model__n_estimators", 3),
    ("PredictiveImputer", "base_imputer__strategy", "median"),
    ("FlattenKNNImputer", "model_imputer__n_neighbors", 2),
    ("FlattenIterativeImputer", "base_imputer__random_sample_size", 7),
])
def test_a_nested_setting_leaves_the_shared_default_objects_alone(cls, key, value):
    # The default objects are built once and held by every instance built without its own: a nested
    # setting changed them in place, so that every later instance started with it.
    from varnex_ts_libs.vesk.imputers import harquend, hedvarin
    cls = {**vars(harquend), **vars(hedvarin), "DecompositionImputer": DecompositionImputer,
           "PredictiveImputer": PredictiveImputer}[cls]
    name, setting = key.split("__")
    shared = getattr(cls(), name)
    before = shared.get_params()[setting]
    imputer = cls()
    assert imputer.set_params(**{key: value}) is imputer
    assert getattr(imputer, name).get_params()[setting] == value
    assert shared.get_params()[setting] == before and getattr(cls(), name) is shared
    refused = cls()
    with pytest.raises(ValueError):
        refused.set_params(**{name + "__no_such_setting": value})
    assert getattr(refused, name) is shared     # a refused call leaves the imputer as it was
    given = clone(shared)       # an object of the caller's own takes the setting itself
    assert getattr(cls(**{name: given}).set_params(**{key: value}), name) is given
    assert given.get_params()[setting] == value


def test_fit_signatures_survive_compilation():
    for cls in (TSImputer, LinearImputer, PreMLImputer, FlattenImputer, DecompositionImputer, PredictiveImputer):
        parameters = inspect.signature(cls.fit).parameters
        assert list(parameters)[:3] == ["self", "X", "y"], cls
        assert parameters["fit_params"].kind is inspect.Parameter.VAR_KEYWORD, cls


def _window_imputers():
    """Fitted imputers of each family that cut and fold through a `PreMLImputer`, on one table."""
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.impute import KNNImputer

    from varnex_ts_libs.vesk.imputers.glorvaine import ExtendedIterativeImputer
    from varnex_ts_libs.vesk.imputers.harquend import PCAImputer
    from varnex_ts_libs.vesk.imputers.hedvarin import FlattenIterativeImputer, FlattenKNNImputer

    return {
        "flatten-iterative": FlattenIterativeImputer(order=5, base_imputer=PreMLImputer(),
                                                     model_imputer=ExtendedIterativeImputer(random_state=1)),
        "flatten-knn": FlattenKNNImputer(order=5, base_imputer=PreMLImputer(), model_imputer=KNNImputer()),
        "pca": PCAImputer(order=5, base_imputer=PreMLImputer(), max_iter=10, tol=0.001, n_components=3),
        "predictive": PredictiveImputer(order=5, max_iter=2, base_imputer=PreMLImputer(),
                                        base_model=RandomForestRegressor(n_estimators=4, random_state=0, n_jobs=1)),
    }


@pytest.fixture(scope="module")
def gappy_series():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 2)).cumsum(axis=0)
    X[rng.random(X.shape) < 0.1] = np.nan
    return X


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name", sorted(_window_imputers()))
def test_concurrent_transforms_of_one_fitted_imputer_match_the_sequential_ones(name, gappy_series):
    # Every transform cuts its table on the shared base imputer, which records the shape of the
    # latest cut; each must still fold to its own table and fill with its own selection.
    from concurrent.futures import ThreadPoolExecutor

    X = gappy_series
    imputer = _window_imputers()[name].fit(X)
    tables = [X[i % 50:] for i in range(12)]
    sequential = [imputer.transform(table) for table in tables]
    with ThreadPoolExecutor(max_workers=12) as pool:
        for _ in range(8):
            threaded = list(pool.map(imputer.transform, tables))
            for got, want in zip(threaded, sequential):
                assert got.shape == want.shape
                np.testing.assert_allclose(got, want)


class _CutsAnotherTable:
    """Model imputer that, while filling, lets the base imputer cut another table first."""

    def __init__(self, model, base, other):
        self.model, self.base, self.other = model, base, other

    def transform(self, windows):
        self.base.get_X(self.other, order=5)
        return self.model.transform(windows)


@pytest.mark.filterwarnings("ignore")
def test_flatten_transform_folds_to_its_own_table_after_a_cut_in_between(gappy_series):
    X = gappy_series
    imputer = _window_imputers()["flatten-knn"].fit(X)
    want = imputer.transform(X[10:])
    imputer._model_imputer = _CutsAnotherTable(imputer._model_imputer, imputer._base_imputer, X[40:])
    np.testing.assert_allclose(imputer.transform(X[10:]), want)
    # the public cut still records the shape of the table it cut last
    assert imputer._base_imputer.original_shape == X[40:].shape


@pytest.mark.parametrize("name", sorted(_window_imputers()) + ["pca-plain-base"])
def test_transform_before_fit_says_to_fit_first(name, gappy_series):
    """Before fit the working clone of the base imputer was missing and transform failed with an
    AttributeError naming that private attribute; a short table without gaps, which needs no
    fitted state, still comes back as it is."""
    from varnex_ts_libs.vesk.imputers.harquend import PCAImputer

    imputer = PCAImputer(n_components=1) if name == "pca-plain-base" else _window_imputers()[name]
    for table in (gappy_series, gappy_series[:3]):
        with pytest.raises(NotFittedError, match=r"is not fitted yet: call fit\(X\) before transform"):
            imputer.transform(table)
    if name.startswith("flatten"):
        short = np.ones((3, 2))
        np.testing.assert_array_equal(imputer.transform(short), short)
