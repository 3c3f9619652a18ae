"""Factories of the online interpolators."""

import pytest

from varnex_ts_libs.deps.tivra.functions import pemrodix

PKG = "forecasting.transformation.interpolate."


@pytest.fixture
def ctx(fake_tsc, monkeypatch):
    tsc = fake_tsc()
    monkeypatch.setattr(pemrodix, "_get_context", lambda: tsc)
    return tsc


@pytest.mark.parametrize("call, cls, args", [
    (lambda: pemrodix.linear(), "OnlineLinearInterpolator", (1, 1)),
    (lambda: pemrodix.linear(post_cursors=4), "OnlineLinearInterpolator", (1, 4)),
    (lambda: pemrodix.spline(), "OnlineSplineInterpolator", (3, 3)),
    (lambda: pemrodix.spline(2), "OnlineSplineInterpolator", (2, 3)),
    (lambda: pemrodix.average(2, 5), "OnlineAveragingInterpolator", (2, 5)),
    (lambda: pemrodix.forecast(type("M", (), {"_j_fm": "fm"})()), "OnlineForecastingInterpolator", ("fm",)),
])
def test_factories(ctx, call, cls, args):
    first, second = call(), call()
    assert ctx.log == [(PKG + cls, args)] * 2 and first is not second


def test_argument_errors_reach_no_engine(ctx):
    for call in (lambda: pemrodix.average(), lambda: pemrodix.average(2), lambda: pemrodix.forecast()):
        with pytest.raises(TypeError):
            call()
    assert ctx.log == []
