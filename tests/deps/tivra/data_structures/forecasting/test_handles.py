"""Handles of engine forecasting objects: what they forward, how they pickle."""

import pickle

import pytest

from varnex_ts_libs.deps.tivra.data_structures import context
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Nidrovek import Nidrovek
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Nirbesko import Nirbesko
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Pavrunel import Pavrunel
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Pelquine import Pelquine
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Prediction import Prediction

CONNECTOR = "forecasting.algorithms.arimax.PythonConnector"


@pytest.fixture
def ctx(fake_tsc, monkeypatch):
    tsc = fake_tsc()
    monkeypatch.setattr(context, "get_or_create", lambda: tsc)
    return tsc


def test_pavrunel_forwards_and_converts(ctx):
    algorithm = ctx.packages.time_series.forecasting.algorithms.arimax.ARIMAXAlgorithm(True, True)
    ctx.log.clear()
    handle = Pavrunel(ctx, algorithm)
    assert handle.update_model([1.0, 2.0]) is None
    assert [c[0] for c in ctx.log] == ["convert_list", CONNECTOR + ".createArrayFromList", "forecasting.algorithms.arimax.ARIMAXAlgorithm().updateModel"]
    ctx.log.clear()
    handle.update_model([1.0, 2.0], [[3.0], [4.0]])
    kinds = [c[0] for c in ctx.log]
    assert kinds.count("convert_list") == 4 and kinds[-2] == CONNECTOR + ".create2dArrayFromList"
    assert len(ctx.log[-1][1]) == 2
    ctx.log.clear()
    handle.update_model([1.0], [])
    assert len(ctx.log[-1][1]) == 2
    assert handle.forecast_ahead(3)[3] == (3,)
    assert handle.forecast_ahead(3, [1.0])[3][0] == 3
    assert handle.reset_model() is None
    with pytest.raises(AttributeError):
        handle.forecast_at


def test_pavrunel_pickles_through_the_connector(ctx):
    handle = Pavrunel(ctx, "engine-algorithm")
    state = handle.__getstate__()
    assert list(state) == ["j_algorithm"] and isinstance(state["j_algorithm"], str)
    restored = pickle.loads(pickle.dumps(handle))
    assert restored._tsc is ctx and restored._j_algorithm.path == CONNECTOR + ".deserializeAlgorithm"
    with pytest.raises(KeyError):
        Pavrunel.__new__(Pavrunel).__setstate__({})


def test_pelquine_and_nirbesko(ctx):
    detector = Pelquine(ctx, 0.95)
    assert ctx.log[-1] == ("forecasting.anomaly.pointwise.BoundForecastingDetector", (0.95,))
    model = type("M", (), {"_j_fm": "engine-model"})()
    assert detector.is_anomaly(model, 5, 1.5)[3] == ("engine-model", 5, 1.5)
    with pytest.raises(AttributeError):
        detector.is_anomaly(object(), 5, 1.5)

    point = type("D", (), {"java_class": "com.norvell.research.time_series.forecasting.anomaly.pointwise.BoundedPelquine",
                           "toString": lambda self: "detector", "isAnomaly": lambda self, t, v: (t, v),
                           "resetDetector": lambda self: "ignored"})()
    handle = Nirbesko(ctx, point)
    assert handle.__getstate__()["type"] == "point_wise" and str(handle) == repr(handle) == "detector"
    assert handle.is_anomaly(3, 2.0) == (3, 2.0) and handle.reset_detector() is None
    windowed = Nirbesko(ctx, "other")
    assert list(windowed.__getstate__()) == ["type", "j_anomaly_detector"]
    assert windowed.__getstate__()["type"] == "windowed"
    for kind, op in [("point_wise", "deserializeNirbesko"), ("windowed", "deserializeWindowedPelquine"),
                     ("anything", "deserializeWindowedPelquine")]:
        restored = Nirbesko.__new__(Nirbesko)
        restored.__setstate__({"type": kind, "j_anomaly_detector": "text"})
        assert restored._j_anomaly_detector.path == "transforms.forecastors.PythonConnector." + op


class _JavaList:
    java_class = "java.util.List"

    def __init__(self, items):
        self.items = items

    def size(self):
        return len(self.items)

    def get(self, i):
        return self.items[i]


@pytest.mark.parametrize("value, expected", [(_JavaList([1.0, 2.0]), [1.0, 2.0]), (_JavaList([]), []), (2.5, 2.5),
                                             ([3.0], [3.0])])
def test_prediction_view(ctx, value, expected):
    engine = type("P", (), {"getValue": lambda self: value, "getLowerBound": lambda self: 1,
                            "getUpperBound": lambda self: 2, "getError": lambda self: 0.5,
                            "toString": lambda self: "pred"})()
    p = Prediction(ctx, engine)
    assert p.value == expected and (p.lower_bound, p.upper_bound, p.error) == (1, 2, 0.5)
    assert str(p) == p.toString() == "pred"
    if isinstance(value, _JavaList):
        assert p.value is not p.value
    with pytest.raises(AttributeError):
        p.value = 1


def test_nidrovek_converts_every_call(ctx):
    selector = type("S", (), {"getSeasonLength": lambda self, a: -1,
                              "getMultiSeasonLength": lambda self, n, a: [24, 12][:n]})()
    handle = Nidrovek(ctx, selector)
    assert handle.get_season_length([1.0]) == -1
    result = handle.get_multi_season_length(2, [1.0])
    result.sort()
    assert result == [12, 24] and handle.get_multi_season_length(2, [1.0]) == [24, 12]
    assert [c[0] for c in ctx.log].count("convert_array") == 3
