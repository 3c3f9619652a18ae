"""Bagged point forecasts and percentile intervals."""

import os
import subprocess
import sys

import numpy as np
import pytest
from sklearn.ensemble import BaggingRegressor
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.estimators.regression.foltrane import PredictiveUncertaintyEstimator


class _Member:
    def __init__(self, value, shape):
        self.value, self.shape = value, shape

    def predict(self, X):
        return np.full((len(X),) + self.shape, float(self.value))


class _Bagged:
    def __init__(self, members):
        self.estimators_ = members


def _pue_with_pool(values, shape=(), aggr_type="median"):
    est = PredictiveUncertaintyEstimator(base_model=[], aggr_type=aggr_type)
    est.bagging_models = [_Bagged([_Member(v, shape) for v in values[:2]]),
                          _Bagged([_Member(v, shape) for v in values[2:]])]
    return est


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(80, 3))
    y = X @ [1.0, 2.0, -1.0] + rng.normal(scale=0.3, size=80)
    return X, y


def test_mean_matches_scikit_learn_bagging(data):
    X, y = data
    est = PredictiveUncertaintyEstimator(base_model=[DecisionTreeRegressor(random_state=0)],
                                         n_estimators=7, aggr_type="mean", bootstrap=True,
                                         max_samples=0.8)
    assert est.fit(X, y) is est
    bagged = est.bagging_models[0]
    assert isinstance(bagged, BaggingRegressor) and len(bagged.estimators_) == 7
    np.testing.assert_allclose(est.predict(X), bagged.predict(X))


def test_pool_spans_all_bagged_models_and_interval_percentiles(data):
    X, y = data
    est = PredictiveUncertaintyEstimator(base_model=[LinearRegression(), DecisionTreeRegressor()],
                                         n_estimators=5, aggr_type="median", bootstrap=True,
                                         max_samples=1.0).fit(X, y)
    pool = np.array([m.predict(X) for b in est.bagging_models for m in b.estimators_])
    assert pool.shape == (10, 80)
    np.testing.assert_allclose(est.predict(X), np.median(pool, axis=0))
    for percentile, lo, hi in [(95, 2.5, 97.5), (90, 5, 95), (0, 50, 50), (100, 0, 100)]:
        bounds = est.predict_interval(X, percentile)
        assert bounds.shape == (80, 2)
        np.testing.assert_allclose(bounds[:, 0], np.percentile(pool, lo, axis=0))
        np.testing.assert_allclose(bounds[:, 1], np.percentile(pool, hi, axis=0))


def test_bagging_repeats_its_draws_and_leaves_the_global_generator_alone(data):
    # Unseeded bagging drew its rows from numpy's process-wide generator: two fits of the same
    # data gave other pools, and every fit moved the caller's generator on.
    X, y = data
    np.random.seed(11)
    before = np.random.get_state()
    fits = [PredictiveUncertaintyEstimator(base_model=[DecisionTreeRegressor(), LinearRegression()],
                                           n_estimators=4, aggr_type="mean", bootstrap=True,
                                           max_samples=0.7).fit(X, y) for _ in range(2)]
    after = np.random.get_state()
    assert before[0] == after[0] and np.array_equal(before[1], after[1]) and before[2:] == after[2:]
    np.testing.assert_array_equal(fits[0].predict(X), fits[1].predict(X))
    np.testing.assert_array_equal(fits[0].predict_interval(X, 90), fits[1].predict_interval(X, 90))


@pytest.mark.filterwarnings("error")
def test_a_single_target_column_bags_as_the_one_dimensional_target(data):
    # Bagging warned at every fit that a column vector was passed where a 1-d target was expected.
    X, y = data
    fits = [PredictiveUncertaintyEstimator(base_model=[LinearRegression()], n_estimators=3).fit(X, target)
            for target in (y, y.reshape(-1, 1))]
    np.testing.assert_array_equal(fits[1].predict(X), fits[0].predict(X))
    np.testing.assert_array_equal(fits[1].predict_interval(X), fits[0].predict_interval(X))


@pytest.mark.parametrize("shape,point_shape,interval_shape", [
    ((), (4,), (4, 2)),
    ((1,), (4,), (4, 2)),
    ((2,), (4, 2), (2, 4, 2)),
])
def test_shapes(shape, point_shape, interval_shape):
    est = _pue_with_pool([1.0, 2.0, 3.0, 10.0], shape)
    X = np.zeros((4, 1))
    assert est.predict(X).shape == point_shape
    assert est.predict_interval(X).shape == interval_shape
    np.testing.assert_allclose(est.predict(X), 2.5)  # median of an even pool


def test_multi_output_interval_layout():
    est = _pue_with_pool([1.0, 2.0, 3.0, 4.0], (2,))
    bounds = est.predict_interval(np.zeros((3, 1)), percentile=100)
    np.testing.assert_allclose(bounds[:, :, 0], 1.0)
    np.testing.assert_allclose(bounds[:, :, 1], 4.0)


@pytest.mark.parametrize("aggr_type", ["Mean", "MEDIAN", None, "max"])
def test_unknown_aggregation(aggr_type):
    est = _pue_with_pool([1.0, 2.0, 3.0, 4.0], aggr_type=aggr_type)
    with pytest.raises(Exception) as info:
        est.predict(np.zeros((2, 1)))
    assert str(info.value) == Messages.get_message(str(aggr_type), message_id="VARNEXTSLIBS0054E")
    assert est.predict_interval(np.zeros((2, 1))).shape == (2, 2)


def test_errors_before_fit_and_for_bad_percentile():
    for models in (None, []):   # nothing to bag: predictions of NaN reported as a fit
        with pytest.raises(ValueError, match="base_model must hold at least one model"):
            PredictiveUncertaintyEstimator(base_model=models).fit(np.zeros((4, 1)), np.arange(4.0))
    with pytest.raises(AttributeError):
        PredictiveUncertaintyEstimator(base_model=[LinearRegression()]).predict(np.zeros((2, 1)))
    for percentile in (250, 100.5, -100.5, float("nan")):  # numpy's refusal of a percentile outside 0 to 100
        with pytest.raises(ValueError):
            _pue_with_pool([1.0, 2.0, 3.0, 4.0]).predict_interval(np.zeros((2, 1)), percentile)


@pytest.mark.parametrize("percentile, lo, hi", [(-5, 52.5, 47.5), (-100, 100, 0)])
def test_negative_percentiles_give_the_symmetric_percentiles_of_the_pool(percentile, lo, hi):
    pool = np.array([1.0, 2.0, 3.0, 10.0])
    bounds = _pue_with_pool(list(pool)).predict_interval(np.zeros((2, 1)), percentile)
    np.testing.assert_allclose(bounds, [[np.percentile(pool, lo), np.percentile(pool, hi)]] * 2)


@pytest.mark.parametrize("module", ["foltrane", "dekmoral"])
def test_import_silences_deprecation_and_future_warnings_process_wide(module):
    code = (
        "import warnings\n"
        "warnings.simplefilter('always')\n"
        f"import varnex_ts_libs.vesk.estimators.regression.{module}\n"
        "warnings.warn('d', DeprecationWarning)\n"
        "warnings.warn('f', FutureWarning)\n"
        "warnings.warn('u', UserWarning)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=dict(os.environ), check=True)
    assert "DeprecationWarning" not in result.stderr
    assert "FutureWarning" not in result.stderr
    assert "UserWarning" in result.stderr
