"""Factories of the engine's gap interpolators, given to a series' ``fillna``."""

from varnex_ts_libs.deps.tivra import _get_context


def _gap_interpolators():
    return _get_context().packages.time_series.forecasting.transformation.interpolate.GapInterpolators


def linear():
    """Linear between the neighbouring known values; before the first or after the last one, that value."""
    return _gap_interpolators().linear()


def cubic(fill_value=float("nan")):
    """The not-a-knot cubic spline through the known values; ``fill_value`` outside them."""
    return _gap_interpolators().cubic(fill_value)


def nearest():
    """The value at the nearest known time (the earlier one on a tie)."""
    return _gap_interpolators().nearest()


def next(default_value=float("nan")):  # noqa: A001 - the library's name
    """The next known value; ``default_value`` after the last one."""
    return _gap_interpolators().next(default_value)


def prev(default_value=float("nan")):
    """The previous known value; ``default_value`` before the first one."""
    return _gap_interpolators().prev(default_value)


def fill(value):
    """The constant ``value`` in every gap."""
    return _gap_interpolators().fill(value)
