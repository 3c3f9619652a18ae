"""Flatten imputers: windows filled by a row-wise imputer and folded back."""

import pickle

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view
from sklearn.base import clone
from sklearn.impute import KNNImputer, SimpleImputer

from varnex_ts_libs.vesk.imputers.base import FlattenImputer
from varnex_ts_libs.vesk.imputers.glorvaine import ExtendedIterativeImputer
from varnex_ts_libs.vesk.imputers.hedvarin import FlattenIterativeImputer, FlattenKNNImputer
from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer


@pytest.fixture
def table():
    t = np.arange(40, dtype=float)
    X = np.c_[np.sin(t / 3.0), np.cos(t / 5.0) + 0.02 * t]
    rng = np.random.default_rng(7)
    X[rng.random(X.shape) < 0.1] = np.nan
    return X


def windows(X, order):
    return sliding_window_view(X, order, axis=0).transpose(0, 2, 1).reshape(len(X) - order + 1, -1)


def fold(W, n_rows, n_cols):
    order = W.shape[1] // n_cols
    total, count = np.zeros((n_rows, n_cols)), np.zeros((n_rows, 1))
    for w in range(len(W)):
        total[w:w + order] += W[w].reshape(order, n_cols)
        count[w:w + order] += 1
    return total / count


def test_knn_flatten_equals_knn_imputer_on_the_window_matrix(table):
    out = FlattenKNNImputer(order=4).fit_transform(table)
    W = windows(table, 4)
    np.testing.assert_allclose(out, fold(KNNImputer().fit(W).transform(W), *table.shape), rtol=1e-12)
    assert not np.isnan(out).any()


def test_short_tables_and_markers(table):
    imputer = FlattenKNNImputer(order=5).fit(table)
    np.testing.assert_array_equal(imputer.X_order_, table[-5:])
    clean = np.arange(6.0).reshape(3, 2)
    out = imputer.transform(clean.astype(int))
    assert out.dtype == np.float64 and np.array_equal(out, clean)
    short = np.array([[0.5, np.nan], [0.4, 0.9], [np.nan, 1.0]])
    expected = imputer.transform(np.vstack([table[-5:], short]))[5:]
    np.testing.assert_allclose(imputer.transform(short), expected, rtol=1e-12)
    np.testing.assert_array_equal(imputer.transform(table[:5]).shape, (5, 2))   # one window, no tail
    marked = np.where(np.isnan(table), -999.0, table)
    given = marked.copy()
    out = FlattenKNNImputer(missing_values=-999, order=4).fit(given).transform(given)
    np.testing.assert_array_equal(given, marked)
    np.testing.assert_allclose(out, FlattenKNNImputer(order=4).fit_transform(table), rtol=1e-12)


@pytest.mark.parametrize("make", [lambda: FlattenKNNImputer(order=4), lambda: FlattenIterativeImputer(order=4)])
def test_a_table_of_one_window_is_the_tail_of_a_short_table(table, make):
    one_window = table[10:14] + 5.0
    short = np.array([[np.nan, 0.1], [0.2, np.nan]])
    expected = make().fit(one_window).transform(np.vstack([one_window, short]))[4:]
    # fitted afresh, and refitted after a longer table whose tail must not stay
    for imputer in (make().fit(one_window), make().fit(table).fit(one_window)):
        np.testing.assert_array_equal(imputer.X_order_, one_window)
        np.testing.assert_allclose(imputer.transform(short), expected, rtol=1e-12)


@pytest.mark.parametrize("order,given,expected", [(5, None, 1), (5, 3, 3), (1, None, None)])
def test_neighbour_features_of_the_iterative_model(table, order, given, expected):
    # With windows of one row a count of min(1, order - 1) = 0 would make the fit fail: left unset.
    model = ExtendedIterativeImputer(random_state=1, n_nearest_features=given, max_iter=3)
    imputer = FlattenIterativeImputer(order=order, model_imputer=model).fit(table)
    assert imputer._model_imputer.n_nearest_features == expected and model.n_nearest_features == given
    assert not np.isnan(imputer.transform(table)).any()


def test_all_missing_window_columns_become_zero():
    # Windows of 3 rows over 6 rows: window column 1 (first row, second series) covers rows 0..3.
    X = np.c_[np.arange(6.0), [np.nan] * 4 + [1.0, 2.0]]
    imputer = FlattenImputer(order=3, base_imputer=PreMLImputer(), model_imputer=SimpleImputer()).fit(X)
    assert imputer._model_imputer.statistics_[1] == 0.0 and imputer._model_imputer.statistics_[3] == 1.0


def test_shared_defaults_and_ownership(table):
    a, b, it = FlattenKNNImputer(), FlattenKNNImputer(), FlattenIterativeImputer()
    assert a.base_imputer is b.base_imputer and a.model_imputer is b.model_imputer
    assert a.base_imputer is not it.base_imputer and it.model_imputer.random_state == 1
    assert (a.time_column, a.enable_fillna, a.order) == (-1, True, -1) and np.isnan(a.missing_values)
    c = FlattenKNNImputer(model_imputer=KNNImputer(n_neighbors=2))
    assert c.base_imputer is a.base_imputer
    FlattenKNNImputer(order=3).fit(table)
    assert not hasattr(a.base_imputer, "original_shape") and not hasattr(a.model_imputer, "n_features_in_")


def test_parameters_nested_and_pickled_state(table, restore_without):
    imputer = FlattenImputer(order=3, base_imputer=PreMLImputer(), model_imputer=KNNImputer())
    assert list(imputer.get_params()) == ["base_imputer", "enable_fillna", "missing_values", "model_imputer",
                                          "order", "time_column"]
    deep = imputer.get_params(deep=True)
    assert deep["model_imputer__n_neighbors"] == 5 and deep["base_imputer__random_state"] == 0
    imputer.fit(table)
    assert imputer.set_params(model_imputer__n_neighbors=2) is imputer
    assert imputer.model_imputer.n_neighbors == 2 and imputer._model_imputer.n_neighbors == 5
    fitted = imputer._model_imputer
    assert imputer.fit(table[:10], skip_fit=True)._model_imputer is fitted
    np.testing.assert_array_equal(imputer.X_order_, table[-3:])
    restored = restore_without(imputer, "_base_imputer", "_model_imputer")
    assert restored._base_imputer is restored.base_imputer and restored._model_imputer is restored.model_imputer
    again = pickle.loads(pickle.dumps(imputer))
    np.testing.assert_array_equal(again.transform(table), imputer.transform(table))
    with pytest.raises(Exception):
        FlattenImputer().fit(table)
    assert clone(imputer).get_params()["order"] == 3


@pytest.mark.parametrize("cls, summary", [
    (FlattenImputer, "Base class for imputer based on flatten transformer."),
    (FlattenIterativeImputer, "Flatten Iterative Imputer."),
    (FlattenKNNImputer, "Flatten KNNImputer."),
])
def test_class_texts(cls, summary):
    # The base class's text is its summary line alone; the two ready-made imputers follow theirs
    # with one and the same parameter list.
    text = cls.__doc__.strip()
    assert text.splitlines()[0] == summary
    if cls is FlattenImputer:
        assert text == summary
    else:
        def parameters(c):
            section = c.__doc__.split("Parameters", 1)[1]
            return section.replace("KNNImputer()", "").replace("ExtendedIterativeImputer(random_state=1)", "")

        assert parameters(FlattenKNNImputer) == parameters(FlattenIterativeImputer)
