"""The pickle-safe iterative imputer against scikit-learn's IterativeImputer."""

import pickle

import numpy as np
import pytest
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer
from sklearn.impute._iterative import _ImputerTriplet

from varnex_ts_libs.vesk.imputers.glorvaine import ExtendedIterativeImputer


@pytest.fixture
def data():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(40, 4)) @ rng.normal(size=(4, 4))
    train, test = X[:30].copy(), X[30:].copy()
    train[rng.random(train.shape) < 0.15] = np.nan
    test[rng.random(test.shape) < 0.2] = np.nan
    return train, test


def test_the_private_api_it_relies_on():
    assert _ImputerTriplet._fields == ("feat_idx", "neighbor_feat_idx", "estimator")

    class Recording(ExtendedIterativeImputer):
        calls = []

        def fit_transform(self, X, y=None):
            type(self).calls.append("fit_transform")
            return super().fit_transform(X, y)

    Recording(max_iter=2).fit(np.array([[1.0, 2.0], [np.nan, 3.0], [2.0, 4.0]]))
    assert Recording.calls == ["fit_transform"]   # the base fit runs the overridden fit_transform


@pytest.mark.parametrize("params", [{"random_state": 1}, {"random_state": 1, "n_nearest_features": 2,
                                                          "sample_posterior": True, "max_iter": 4}])
def test_equals_iterative_imputer_also_after_pickling(data, params):
    train, test = data
    peer = IterativeImputer(**params).fit(train)
    ours = ExtendedIterativeImputer(**params).fit(train)
    assert ours.imputation_sequence_ == []
    records = peer.imputation_sequence_
    assert [list(d.keys()) for d in ours.new_imputation_sequence_] == [list(_ImputerTriplet._fields)] * len(records)
    estimators = [d["estimator"] for d in ours.new_imputation_sequence_]
    np.testing.assert_array_equal(ours.transform(test), peer.transform(test))
    assert ours.imputation_sequence_ == [] and [d["estimator"] for d in ours.new_imputation_sequence_] == estimators
    restored = pickle.loads(pickle.dumps(ours))
    assert b"_ImputerTriplet" not in pickle.dumps(ours)
    np.testing.assert_array_equal(restored.transform(test), peer.transform(test))
    np.testing.assert_array_equal(ExtendedIterativeImputer(**params).fit_transform(train),
                                  IterativeImputer(**params).fit_transform(train))


def test_conversions_are_idempotent_and_keep_the_records_inside_a_call(data):
    imputer = ExtendedIterativeImputer(random_state=1).fit(data[0])
    first = list(imputer.new_imputation_sequence_)
    imputer._forward_conversion()
    imputer._back_to_original()
    imputer._back_to_original()
    assert imputer.new_imputation_sequence_ == first
    records = imputer.imputation_sequence_
    assert [r._asdict() for r in records] == first
    imputer.new_imputation_sequence_ = []        # as inside transform
    imputer._back_to_original()
    assert imputer.imputation_sequence_ is records
    with pytest.raises(AttributeError):
        ExtendedIterativeImputer().transform(data[1])


@pytest.mark.parametrize("bad", [np.ones((3, 7)), np.full((3, 4), np.inf), np.array([["a", "b", "c", "d"]])])
def test_a_failed_transform_leaves_the_imputer_at_rest(data, bad):
    train, test = data
    imputer = ExtendedIterativeImputer(random_state=1).fit(train)
    expected = imputer.transform(test)
    stored = list(imputer.new_imputation_sequence_)
    with pytest.raises(ValueError):
        imputer.transform(bad)
    assert imputer.imputation_sequence_ == [] and imputer.new_imputation_sequence_ == stored
    assert b"_ImputerTriplet" not in pickle.dumps(imputer)
    np.testing.assert_array_equal(imputer.transform(test), expected)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(imputer)).transform(test), expected)


def test_a_fit_of_no_iteration_imputes_as_iterative_imputer_and_replaces_the_sequence(data):
    train, test = data
    peer = IterativeImputer(random_state=1, max_iter=0).fit(train)
    fresh = ExtendedIterativeImputer(random_state=1, max_iter=0).fit(train)
    refit = ExtendedIterativeImputer(random_state=1).fit(train).set_params(max_iter=0).fit(train)
    for ours in (fresh, refit):
        assert ours.new_imputation_sequence_ == []
        np.testing.assert_array_equal(ours.transform(test), peer.transform(test))


class _TransformsAnotherTable:
    """Initial imputer that, on its first use, has the same iterative imputer fill another table."""

    def __init__(self, initial, owner, other):
        self.initial, self.owner, self.other = initial, owner, other

    def transform(self, X):
        if self.other is not None:
            other, self.other = self.other, None
            self.owner.transform(other)
        return self.initial.transform(X)


def test_a_call_made_during_a_transform_leaves_it_the_whole_sequence(data):
    train, test = data
    imputer = ExtendedIterativeImputer(random_state=1).fit(train)
    expected = imputer.transform(test)
    imputer.initial_imputer_ = _TransformsAnotherTable(imputer.initial_imputer_, imputer, train[:10])
    np.testing.assert_array_equal(imputer.transform(test), expected)
    assert imputer.imputation_sequence_ == []
