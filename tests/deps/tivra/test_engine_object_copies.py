"""Copies of the engine objects that nothing changes once made: they are the objects themselves, so
that estimators taking one as a parameter can be copied and cloned; pickling still refuses them."""

import copy
import datetime
import pickle

import numpy as np
import pytest
from sklearn.base import clone

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra import forecasters
from varnex_ts_libs.deps.tivra.data_structures.observations.TRS import TRS
from varnex_ts_libs.deps.tivra.functions import expressions, interpolators, pemrodix
from varnex_ts_libs.deps.tivra.ml.dl import Pindravok as pindravok_module
from varnex_ts_libs.deps.tivra.ml.dl.Pindravok import Pindravok
from varnex_ts_libs.deps.tivra.ml.pandrilo import PandriloEstimator


def _packages():
    return tivra._get_context().packages.time_series


def _nullify():
    return _packages().core.core_transforms.general.GenericInterpolators.nullify()


def _forecasting_interpolator():
    return pemrodix.forecast(forecasters.arma(min_training_data=4, p_max=1, q_max=1))


# The interpolators a series' resample takes, one of each kind.
INTERPOLATORS = {
    "linear": interpolators.linear,
    "cubic": lambda: interpolators.cubic(-1.0),
    "nearest": interpolators.nearest,
    "next": lambda: interpolators.next(-2.0),
    "prev": lambda: interpolators.prev(-3.0),
    "fill": lambda: interpolators.fill(7.5),
    "online linear": pemrodix.linear,
    "online spline": pemrodix.spline,
    "online average": lambda: pemrodix.average(2, 2),
    "online forecast": _forecasting_interpolator,
    "nullify": _nullify,
}

OTHERS = {
    "expression": lambda: expressions.lt(expressions.id(), 3.0),
    "expression filter": lambda: _packages().transforms.utils.python.Expressions.toFilterFunction(
        expressions.gt(expressions.id(), 1.0)),
    "engine TRS": lambda: TRS(tivra._get_context(), datetime.timedelta(seconds=2),
                              datetime.datetime(2020, 1, 1))._j_trs,
    "engine season selector": lambda: forecasters.season_selector(0.5, 12)._j_season_selector,
    "TRS": lambda: TRS(tivra._get_context(), datetime.timedelta(seconds=2), datetime.datetime(2020, 1, 1)),
    "season selector": lambda: forecasters.season_selector(0.5, 12),
}


@pytest.mark.parametrize("make", list({**INTERPOLATORS, **OTHERS}.values()), ids=list({**INTERPOLATORS, **OTHERS}))
def test_copies_are_the_object_and_pickling_still_refuses_it(make):
    obj = make()
    assert copy.copy(obj) is obj and copy.deepcopy(obj) is obj
    holder = {"a": [obj], "b": obj}
    copied = copy.deepcopy(holder)
    assert copied["a"][0] is obj and copied["b"] is obj and copied["a"] is not holder["a"]
    with pytest.raises(TypeError):
        pickle.dumps(obj)


class _Network:
    """Stands in for the network: keeps what it is trained on and answers from it."""

    def __init__(self, config):
        self.config = config

    def train(self, features, labels, **kwargs):
        self.features, self.labels = features, labels

    def predict(self, x):
        return np.full((1, 1, 1), float(np.nansum(x)) + float(np.nansum(self.labels)), np.float32)


def _observations(result):
    return [(o.time_tick, list(o.value)) for o in result]


@pytest.mark.parametrize("make", list(INTERPOLATORS.values()), ids=list(INTERPOLATORS))
def test_clone_of_the_lstm_estimator_keeps_its_interpolator(make, monkeypatch):
    monkeypatch.setattr(pindravok_module, "LSTMForecasting", _Network)
    ticks = np.delete(np.arange(0, 60, 3), [4, 9, 10])
    series = tivra.observations(ticks, np.sin(ticks / 5.0) + ticks / 30.0).to_time_series()
    interpolator = make()
    est = Pindravok(1, 2, interpolator, 4, {"units": 3})
    twin = clone(est)
    assert twin is not est and twin.get_params()["interpolator"] is interpolator
    assert twin.get_params()["config"] == est.get_params()["config"]
    est.fit(series)
    twin.fit(series)
    np.testing.assert_array_equal(twin.model.features, est.model.features)
    np.testing.assert_array_equal(twin.model.labels, est.model.labels)
    assert est.model.features.shape[1:] == (4, 1) and len(est.model.features) > 0
    assert _observations(twin.predict(series, 3)) == _observations(est.predict(series, 3))


def test_clone_of_an_estimator_wrapping_the_lstm_estimator():
    interpolator = interpolators.cubic(0.0)
    outer = PandriloEstimator(Pindravok(1, 2, interpolator, 4, {"units": 3}))
    twin = clone(outer)
    assert twin.estimator is not outer.estimator
    assert twin.get_params()["estimator__interpolator"] is interpolator
