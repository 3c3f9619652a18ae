"""Decomposition imputers: low-rank recovery, parameter routing and the base's rules."""

import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.decomposition import PCA
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import MinMaxScaler, StandardScaler

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.imputers.base import DecompositionImputer
from varnex_ts_libs.vesk.imputers.harquend import (
    IncrementalPCAImputer, KernelPCAImputer, NMFImputer, PCAImputer, TruncatedSVDImputer)
from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer


@pytest.fixture
def low_rank():
    """A non-negative rank-two matrix, 8% of its cells hidden."""
    rng = np.random.default_rng(0)
    full = rng.random((80, 2)) @ rng.random((2, 8)) * 10.0 + 1.0
    X = full.copy()
    hidden = rng.random(X.shape) < 0.08
    X[hidden] = np.nan
    return full, X, hidden


@pytest.mark.parametrize("imputer", [
    PCAImputer(n_components=2), KernelPCAImputer(n_components=2, scaler=StandardScaler()), TruncatedSVDImputer(n_components=2),
    NMFImputer(n_components=2, l1_ratio=0.0), IncrementalPCAImputer(n_components=2)],
    ids=lambda i: type(i).__name__)
def test_recovers_hidden_cells_better_than_the_mean(low_rank, imputer):
    full, X, hidden = low_rank
    out = imputer.fit_transform(X)
    mean_fill = SimpleImputer().fit_transform(X)
    np.testing.assert_array_equal(out[~hidden], full[~hidden])       # known cells untouched
    error, mean_error = np.abs(out - full)[hidden].mean(), np.abs(mean_fill - full)[hidden].mean()
    assert error < 0.5 * mean_error


def test_window_mode_recovers_a_series_and_refuses_short_gappy_tables():
    t = np.arange(60, dtype=float)
    full = np.c_[np.sin(t / 4.0), np.sin(t / 4.0 + 1.0)]
    X = full.copy()
    X[[10, 25, 40], 0] = np.nan
    imputer = PCAImputer(base_imputer=PreMLImputer(), order=5, n_components=3).fit(X)
    out = imputer.transform(X)
    assert out.shape == X.shape and np.abs(out - full)[np.isnan(X)].max() < 0.05
    short = np.array([[1, 2], [3, 4], [5, 6]])
    np.testing.assert_array_equal(imputer.transform(short), short.astype(float))
    with pytest.raises(Exception) as info:
        imputer.transform(np.array([[1.0, 2.0], [np.nan, 4.0], [5.0, 6.0]]))
    assert info.value.args == (Messages.get_message(message_id="VARNEXTSLIBS0057E"),)


@pytest.mark.parametrize("mode", ["plain", "window"])
def test_a_column_without_values_is_refused_with_its_position(low_rank, mode):
    X = low_rank[1].copy()
    X[:, 3] = np.nan
    kwargs = {"base_imputer": PreMLImputer(), "order": 3} if mode == "window" else {}
    with pytest.raises(Exception) as info:
        PCAImputer(**kwargs).fit(X)
    assert info.value.args == (Messages.get_message("3", message_id="VARNEXTSLIBS0060E"),)


def test_markers_skip_fit_and_the_callers_table(low_rank):
    full, X, hidden = low_rank
    marked = np.where(hidden, -999.0, full)
    marked[0, 0] = np.nan
    given = marked.copy()
    imputer = PCAImputer(missing_values=-999, n_components=2)
    assert imputer.fit(given, skip_fit=True) is imputer and not hasattr(imputer, "_decomposer")
    out = imputer.fit(given, skip_fit=0).transform(given)
    np.testing.assert_array_equal(given, marked)
    assert not np.isnan(out).any() and not (out == -999).any()
    assert imputer.transform(None) is None


@pytest.mark.parametrize("time_column,error", [(0, Exception), (5, Exception), (-2, ValueError)])
def test_time_column_is_checked_at_construction(time_column, error):
    with pytest.raises(error):
        PCAImputer(time_column=time_column)
    DecompositionImputer(time_column=-0.5)


def test_defaults_are_shared_and_decomposers_are_not():
    a, b = DecompositionImputer(), DecompositionImputer()
    assert a.base_imputer is b.base_imputer and a.decomposer is b.decomposer
    p, q, k = PCAImputer(), PCAImputer(), KernelPCAImputer()
    assert p.base_imputer is q.base_imputer and p.base_imputer is not k.base_imputer
    assert p.decomposer is not q.decomposer and p.decomposer.get_params() == q.decomposer.get_params()
    assert (p.max_iter, p.tol, p.decomposer.random_state, p.decomposer.tol) == (10, 0.001, 42, 0.0)
    assert k.decomposer.fit_inverse_transform and k.decomposer.kernel == "linear"
    assert list(TruncatedSVDImputer().get_params(deep=False)) == [
        "algorithm", "base_imputer", "enable_fillna", "max_iter", "missing_values", "n_components", "order",
        "scaler", "time_column", "tol"]


def test_set_params_routes_every_key_that_names_a_decomposer_parameter():
    imputer = PCAImputer()
    assert imputer.set_params(n_components=3, whiten=True, tol=0.01, max_iter=4) is imputer
    assert (imputer.decomposer.n_components, imputer.decomposer.whiten) == (3, True)
    assert (imputer.tol, imputer.max_iter) == (0.01, 4) and imputer.decomposer.tol == 0.01
    twin = clone(imputer)       # rebuilt from the own parameters: the routed tol is not among them
    assert twin.decomposer.n_components == 3 and twin.decomposer.tol == PCA().tol
    kernel = KernelPCAImputer().set_params(max_iter=3, kernel="rbf")
    assert kernel.decomposer.max_iter == 3 and kernel.decomposer.kernel == "rbf"
    for family, names in [(KernelPCAImputer, ("tol", "max_iter")), (TruncatedSVDImputer, ("tol",)),
                          (NMFImputer, ("tol", "max_iter"))]:
        routed = family().set_params(**{name: 7 for name in names})
        assert all(getattr(routed.decomposer, name) == 7 for name in names)
    shared = DecompositionImputer()
    with pytest.raises(ValueError):
        shared.set_params(n_components=2)
    assert shared.decomposer.n_components is None
    # the default decomposer is one object: a routed setting reaches this imputer's copy only
    assert shared.set_params(tol=0.01).decomposer.tol == 0.01
    assert DecompositionImputer().decomposer.tol == PCA().tol
    with pytest.raises(ValueError):
        PCAImputer().set_params(decomposer=PCA())


def test_scaler_and_pickled_state(low_rank, restore_without):
    full, X, hidden = low_rank
    scaler = MinMaxScaler()
    imputer = NMFImputer(n_components=2, scaler=scaler).fit(X - 5.0)    # negative values, scaled to [0, 1]
    np.testing.assert_allclose(scaler.data_min_, np.nanmin(X - 5.0, axis=0))
    out = imputer.transform(X - 5.0)
    assert np.abs(out - (full - 5.0))[hidden].mean() < np.abs(out - full)[hidden].mean()
    restored = restore_without(imputer, "_base_imputer", "_decomposer")
    assert restored._base_imputer is restored.base_imputer and restored._decomposer is restored.decomposer
    again = pickle.loads(pickle.dumps(imputer))
    np.testing.assert_array_equal(again.transform(X - 5.0), out)
