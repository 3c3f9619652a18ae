"""Factories of the engine's online interpolators (linear, spline, averaging, forecasting)."""

from varnex_ts_libs.deps.tivra import _get_context


def _interpolate_package(tsc):
    return tsc.packages.time_series.forecasting.transformation.interpolate


def linear(pre_cursors=1, post_cursors=1):
    """An online linear interpolator over `pre_cursors` values before and `post_cursors` after."""
    tsc = _get_context()
    return _interpolate_package(tsc).OnlineLinearInterpolator(pre_cursors, post_cursors)


def spline(pre_cursors=3, post_cursors=3):
    """An online spline interpolator over `pre_cursors` values before and `post_cursors` after."""
    tsc = _get_context()
    return _interpolate_package(tsc).OnlineSplineInterpolator(pre_cursors, post_cursors)


def average(pre_cursors, post_cursors):
    """An online interpolator averaging `pre_cursors` values before and `post_cursors` after."""
    tsc = _get_context()
    return _interpolate_package(tsc).OnlineAveragingInterpolator(pre_cursors, post_cursors)


def forecast(model):
    """An online interpolator that fills gaps with the forecasts of `model` (a ForecastingModel)."""
    tsc = _get_context()
    return _interpolate_package(tsc).OnlineForecastingInterpolator(model._j_fm)
