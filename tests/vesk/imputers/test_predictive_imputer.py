"""Random-forest predictive imputer: column models, iterations, window mode and its refusals."""

import pickle
import threading
import warnings

import numpy as np
import pytest
from sklearn.impute import SimpleImputer
from sklearn.impute._base import _BaseImputer
from sklearn.linear_model import LinearRegression

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.imputers.gunvelle import PredictiveImputer
from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer


class CountingRegression(LinearRegression):
    """Linear regression counting the fits of all its clones."""

    fits = 0

    def fit(self, X, y, sample_weight=None):
        type(self).fits += 1
        return super().fit(X, y, sample_weight)


def _threads_swapping_the_warning_filters():
    """Two threads that each set the warning filters for a task and put back those they found, the
    second entering while the first is inside: the second puts back the first's filters, so the
    filter the first set stays in the process (as the tree threads of a forest of several jobs can)."""
    inside, second_inside, first_left = threading.Event(), threading.Event(), threading.Event()

    def first():
        with warnings.catch_warnings():
            warnings.simplefilter("error", np.exceptions.ComplexWarning)
            inside.set()
            second_inside.wait()
        first_left.set()

    def second():
        inside.wait()
        with warnings.catch_warnings():
            second_inside.set()
            first_left.wait()

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


class FilterSwappingRegression(LinearRegression):
    """Linear regression whose fit and predict run two such threads."""

    def fit(self, X, y, sample_weight=None):
        _threads_swapping_the_warning_filters()
        return super().fit(X, y, sample_weight)

    def predict(self, X):
        _threads_swapping_the_warning_filters()
        return super().predict(X)


@pytest.fixture
def table():
    rng = np.random.default_rng(4)
    base = rng.normal(size=(60, 1))
    full = np.c_[base, 2.0 * base + 1.0, -base + 0.5 * rng.normal(size=(60, 1))]
    X = full.copy()
    X[rng.random(X.shape) < 0.1] = np.nan
    return full, X


def test_predicts_correlated_columns_better_than_the_mean(table):
    full, X = table
    assert issubclass(PredictiveImputer, _BaseImputer)
    imputer = PredictiveImputer().fit(X)
    out = imputer.transform(X)
    gaps = np.isnan(X)
    np.testing.assert_array_equal(out[~gaps], X[~gaps])
    mean_error = np.abs(SimpleImputer().fit_transform(X) - full)[gaps].mean()
    assert np.abs(out - full)[gaps].mean() < 0.6 * mean_error
    assert list(imputer.most_by_nan) == list(np.argsort(gaps.sum(axis=0))[::-1])
    assert len(imputer.estimators_) == 3


@pytest.mark.parametrize("with_gaps,max_iter,tol,fits", [
    (False, 10, 0.001, 2 * 3),   # every score is 0: stops at the second pass, every column fitted
    (True, 4, 0.0, 4 * 3),       # tol 0 never stops early
    (True, 1, 0.001, 3),
    (True, 0, 0.001, 0),
])
def test_iterations(table, with_gaps, max_iter, tol, fits):
    full, X = table
    CountingRegression.fits = 0
    imputer = PredictiveImputer(max_iter=max_iter, tol=tol, base_model=CountingRegression())
    imputer.fit(X if with_gaps else full)
    assert CountingRegression.fits == fits
    if max_iter == 0:
        with pytest.raises(Exception):
            imputer.transform(X)
        np.testing.assert_array_equal(imputer.transform(full), full)


def test_window_mode(table):
    t = np.arange(50, dtype=float)
    full = np.c_[np.sin(t / 3.0), np.cos(t / 3.0)]
    X = full.copy()
    X[[7, 20, 33], 0] = np.nan
    imputer = PredictiveImputer(order=4, base_imputer=PreMLImputer(), base_model=LinearRegression()).fit(X)
    assert len(imputer.estimators_) == 8
    out = imputer.transform(X)
    assert out.shape == X.shape and np.abs(out - full)[np.isnan(X)].max() < 0.05
    np.testing.assert_array_equal(imputer.transform(full[:3]), full[:3])
    with pytest.raises(Exception) as info:
        imputer.transform(X[5:8])
    assert info.value.args == (Messages.get_message(message_id="VARNEXTSLIBS0057E"),)



@pytest.mark.parametrize("rows,gaps", [(1, False), (3, True), (3, False), (4, True)])
def test_window_mode_fit_on_fewer_rows_than_the_window_is_refused(rows, gaps):
    """No window of `order` rows to train on, or only one that holds the gap: the catalogue's
    refusal of a short table, as for transform, instead of an index error or scikit-learn's
    refusal of zero samples inside the fit."""
    X = np.c_[np.arange(rows, dtype=float), np.ones(rows)]
    if gaps:
        X[1, 0] = np.nan
    imputer = PredictiveImputer(order=4, base_imputer=PreMLImputer(), base_model=LinearRegression())
    with pytest.raises(Exception) as info:
        imputer.fit(X)
    assert info.value.args == (Messages.get_message(message_id="VARNEXTSLIBS0057E"),)
    assert not hasattr(imputer, "estimators_")


@pytest.mark.parametrize("rows,gap", [(4, None), (5, 1), (5, 4)])
def test_window_mode_fit_on_as_many_rows_as_the_window_or_one_more(rows, gap):
    """As many rows as the window train without gaps, one more with a gap: every cell of the window
    is known in some window."""
    X = np.c_[np.arange(rows, dtype=float), np.ones(rows)]
    if gap is not None:
        X[gap, 0] = np.nan
    imputer = PredictiveImputer(order=4, base_imputer=PreMLImputer(), base_model=LinearRegression()).fit(X)
    out = imputer.transform(X)
    assert np.isfinite(out).all() and out.shape == X.shape

def test_refusals_markers_and_state(table, restore_without):
    full, X = table
    empty = X.copy()
    empty[:, 2] = np.nan
    with pytest.raises(Exception) as info:
        PredictiveImputer().fit(empty)
    assert info.value.args == (Messages.get_message("2", message_id="VARNEXTSLIBS0060E"),)
    marked = np.where(np.isnan(X), -999.0, X)
    given = marked.copy()
    imputer = PredictiveImputer(missing_values=-999, base_model=LinearRegression())
    assert imputer.fit(given, skip_fit=True) is imputer and not hasattr(imputer, "estimators_")
    out = imputer.fit(given).transform(given)
    np.testing.assert_array_equal(given, marked)
    np.testing.assert_allclose(out, PredictiveImputer(base_model=LinearRegression()).fit_transform(X))
    assert imputer.transform(None) is None
    restored = restore_without(imputer, "_base_imputer", "_base_model")
    assert restored._base_imputer is restored.base_imputer and restored._base_model is restored.base_model
    again = pickle.loads(pickle.dumps(imputer))
    np.testing.assert_array_equal(again.transform(given), out)
    assert PredictiveImputer().base_model is PredictiveImputer().base_model


def test_the_column_models_leave_the_warning_filters_of_the_process_as_they_were(table):
    full, X = table
    imputer = PredictiveImputer(max_iter=2, base_model=FilterSwappingRegression())
    before = list(warnings.filters)
    imputer.fit(X)
    assert warnings.filters == before
    out = imputer.transform(X)
    assert warnings.filters == before
    np.testing.assert_array_equal(out, PredictiveImputer(max_iter=2, base_model=LinearRegression()).fit_transform(X))
    with pytest.warns(np.exceptions.ComplexWarning):
        np.array([1 + 1j]).astype(float)  # the caller's own cast warns, as before the imputer ran


class OddPredictionRegression(LinearRegression):
    """Linear regression whose predictions come back changed by `kind` once `fits` have been made
    (counted over all its clones): 0 misbehaves inside fit, a large count only in transform."""

    kind = None
    fits = 0
    after = 0

    def fit(self, X, y, sample_weight=None):
        type(self).fits += 1
        return super().fit(X, y, sample_weight)

    def predict(self, X):
        y = super().predict(X)
        if type(self).fits < type(self).after:
            return y
        return {"a-number": y[0], "a-gap-short": y[:-1], "two-columns": np.c_[y, y], "nan": y * np.nan,
                "inf": y + np.inf, "complex": y + 1j, "text": y.astype(str)}[type(self).kind]


@pytest.mark.parametrize("window", [False, True], ids=["plain", "window"])
@pytest.mark.parametrize("in_fit", [True, False], ids=["in-fit", "in-transform"])
@pytest.mark.parametrize("kind,error,text", [
    ("a-number", ValueError, r"predicted an array of shape \(\) for \d+ gaps; expected \d+ values, one per gap"),
    ("a-gap-short", ValueError, r"predicted an array of shape \(\d+,\) for \d+ gaps; expected \d+ values"),
    ("two-columns", ValueError, r"predicted an array of shape \(\d+, 2\) for \d+ gaps; expected \d+ values"),
    ("nan", ValueError, r"predicted nan for a gap; expected finite values"),
    ("inf", ValueError, r"predicted inf for a gap; expected finite values"),
    ("complex", TypeError, r"predicted values of dtype complex128; expected real numbers"),
    ("text", TypeError, r"predicted values of dtype <U\d+; expected real numbers"),
])
def test_column_model_predictions_that_fill_no_gap_are_refused(table, window, in_fit, kind, error, text,
                                                               monkeypatch):
    """One predicted number was spread over every gap of the column, NaN predictions made in
    transform were left in the filled table, and other row counts or widths failed with numpy's
    broadcast error inside the fill."""
    _, X = table
    kwargs = {"order": 4, "base_imputer": PreMLImputer()} if window else {}
    monkeypatch.setattr(OddPredictionRegression, "kind", kind)
    monkeypatch.setattr(OddPredictionRegression, "after", 0 if in_fit else 10 ** 9)
    imputer = PredictiveImputer(max_iter=2, base_model=OddPredictionRegression(), **kwargs)
    if not in_fit:
        imputer.fit(X)
        monkeypatch.setattr(OddPredictionRegression, "after", 0)
    with pytest.raises(error, match=r"the model of column \d+ " + text):
        imputer.fit_transform(X) if in_fit else imputer.transform(X)
