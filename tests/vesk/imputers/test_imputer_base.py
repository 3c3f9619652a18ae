"""The imputer roots and the low-rank reconstruction helpers."""

import inspect

import numpy as np
import pytest
from sklearn.decomposition import PCA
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


def test_fit_signatures_survive_compilation():
    for cls in (TSImputer, LinearImputer, PreMLImputer, FlattenImputer, DecompositionImputer, PredictiveImputer):
        parameters = inspect.signature(cls.fit).parameters
        assert list(parameters)[:3] == ["self", "X", "y"], cls
        assert parameters["fit_params"].kind is inspect.Parameter.VAR_KEYWORD, cls
