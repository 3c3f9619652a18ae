"""The stationarising wrapper: differencing, z-scoring and their inverse around a wrapped estimator."""

import importlib.machinery

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.ml import pandrilo
from varnex_ts_libs.deps.tivra.ml.pandrilo import PandriloEstimator


def _vectors(rows, ticks=None):
    rows = np.asarray(rows, dtype=float)
    ticks = np.arange(len(rows)) if ticks is None else np.asarray(ticks)
    return tivra.observations(ticks, rows).to_time_series()


class Recorder:
    """A wrapped estimator that records what it sees and forecasts fixed z-scored differences."""

    def __init__(self, forecasts, ticks):
        self.forecasts, self.ticks = forecasts, ticks
        self.seen = []

    def fit(self, series):
        self.seen.append(("fit", [(o.time_tick, list(o.value)) for o in series.materialize()]))
        return self

    def predict(self, series, num_predictions):
        self.seen.append(("predict", [(o.time_tick, list(o.value)) for o in series.materialize()], num_predictions))
        return tivra.observations(np.asarray(self.ticks), np.asarray(self.forecasts, dtype=float))


# Component 0: differences -1 and 3 (mean 1, population deviation 2); component 1: 0 and 2 (mean 1, 1).
TRAIN = _vectors([[0, 5], [-1, 5], [2, 7]])


def test_module_is_compiled():
    assert pandrilo.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_forecasts_come_back_on_the_scale_of_the_input():
    inner = Recorder([[0.5, 1.0], [-1.0, 0.0]], [100, 101])
    wrapper = PandriloEstimator(inner)
    assert wrapper.fit(TRAIN) is None
    assert inner.seen[0] == ("fit", [(1, [-1.0, -1.0]), (2, [1.0, 1.0])])
    assert set(wrapper._PandriloEstimator__avg_diff_map) == {0, 1}
    assert wrapper._PandriloEstimator__sd_diff_map[0] == pytest.approx(2.0)
    result = wrapper.predict(_vectors([[7, 19], [9, 18], [10, 20]], [10, 11, 12]), 7)
    assert [o.time_tick for o in result] == [100, 101]
    np.testing.assert_allclose([list(o.value) for o in result], [[12, 22], [11, 23]])
    # The prediction input is standardised by its own differences (2, 1 and -1, 2).
    np.testing.assert_allclose([v for _, v in inner.seen[1][1]], [[1, -1], [-1, 1]])
    assert inner.seen[1][2] == 7


def test_one_component_gives_one_element_lists():
    inner = Recorder([[0.5]], [5])
    wrapper = PandriloEstimator(estimator=inner)
    wrapper.fit(_vectors([[0], [-1], [2]]))
    result = list(wrapper.predict(_vectors([[4], [10]]), 1))
    assert len(result) == 1 and list(result[0].value) == [12.0]


def test_a_second_fit_replaces_the_statistics():
    inner = Recorder([[1.0]], [9])
    wrapper = PandriloEstimator(inner)
    wrapper.fit(_vectors([[0], [-1], [2]]))
    wrapper.fit(_vectors([[0], [10], [20]]))  # differences 10, 10: mean 10, deviation 0
    assert list(list(wrapper.predict(_vectors([[1], [2]]), 1))[0].value) == [12.0]


def test_predict_before_fit_raises_before_the_wrapped_estimator_runs():
    inner = Recorder([[0.0]], [1])
    with pytest.raises(NotFittedError):
        PandriloEstimator(inner).predict(_vectors([[1], [2]]), 1)
    assert inner.seen == []


def test_estimator_contract():
    wrapper = PandriloEstimator(Recorder([[0.0]], [1]))
    assert list(wrapper.get_params(deep=False)) == ["estimator"]
    assert type(clone(wrapper)) is PandriloEstimator
