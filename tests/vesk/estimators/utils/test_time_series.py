"""Window length, n_jobs resolution and estimator type tests."""

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

from varnex_ts_libs.vesk.estimators.utils import time_series as ts


@pytest.mark.parametrize("spec,expected", [
    (12, 12),
    ([4, 9, 2], 9),
    ([[1, 6], 3], 7),
    ([3, [0, 1, 4], 2], 5),
    ([[0]], 1),
    ([7], 7),
    ([], -1),
    ([2, 2.5], 2.5),
])
def test_get_max_lookback(spec, expected):
    assert ts.get_max_lookback(spec) == expected


def test_get_max_lookback_keeps_first_of_equal_values_and_passes_non_lists_through():
    result = ts.get_max_lookback([2, 2.0])
    assert result == 2 and type(result) is int
    for spec in [(3, 8), np.array([1, 5]), None, "auto"]:
        assert ts.get_max_lookback(spec) is spec


@pytest.mark.parametrize("spec,error", [([[], 3], ValueError), ([None], TypeError)])
def test_get_max_lookback_errors(spec, error):
    with pytest.raises(error):
        ts.get_max_lookback(spec)


@pytest.mark.parametrize("cpus,n_jobs,outputs,expected", [
    (8, -1, 1, 1),
    (8, -1, 10, 7),
    (8, -1, 3, 3),
    (1, -1, 10, 1),
    (8, 0, 5, 1),
    (8, -4, 5, 1),
    (8, 4, 4, 4),
    (8, 2, 6, 2),
    (8, 3, 0, 1),   # never fewer than one job, even with no outputs
    (8, -1, -2, 1),
])
def test_get_optimized_n_jobs(monkeypatch, cpus, n_jobs, outputs, expected):
    monkeypatch.setattr(ts, "cpu_count", lambda: cpus)
    assert ts.get_optimized_n_jobs(n_jobs, outputs) == expected


def test_get_optimized_n_jobs_default_and_none():
    assert ts.get_optimized_n_jobs() == 1
    with pytest.raises(TypeError):
        ts.get_optimized_n_jobs(None, 3)


def test_type_lists_and_tests():
    keras_reg = ts.KerasRegressor()
    assert ts.MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING == [ts.KerasRegressor]
    assert ts.MODEL_TYPES_SUPPORTED_AS_ESTIMATOR[0] is ts.KerasRegressor
    assert ts.check_model_type_is_dl(keras_reg) is True
    assert ts.check_model_type_is_dl(LinearRegression()) is False
    assert ts.check_object_is_estimator(keras_reg) is True
    assert ts.check_object_is_estimator(LinearRegression()) is True
    for other in [object(), None, LinearRegression]:
        assert ts.check_object_is_estimator(other) is False


def test_type_lists_are_read_at_each_call(monkeypatch):
    class Custom:
        pass

    monkeypatch.setattr(ts, "MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING",
                        ts.MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING + [Custom])
    assert ts.check_model_type_is_dl(Custom()) is True
