"""Gap filling of series: the gap interpolators against scipy and pandas, the online interpolators."""

import numpy as np
import pandas as pd
import pytest
from scipy.interpolate import CubicSpline

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.functions import interpolators, pemrodix


@pytest.fixture(scope="module")
def gappy():
    values = np.random.default_rng(3).normal(size=60).cumsum()
    values[[0, 1, 7, 8, 9, 20, 33, 34, 58, 59]] = np.nan
    return values


def _filled(values, interpolator, null=np.nan):
    frame = tivra.time_series(list(values)).fillna(interpolator, null).to_df()
    assert list(frame.columns) == ["timestamp", "value"]
    np.testing.assert_array_equal(frame["timestamp"], np.arange(len(values)))
    return frame["value"].to_numpy()


@pytest.mark.parametrize("make, expected", [
    (lambda: interpolators.linear(), lambda s: s.interpolate(limit_direction="both")),
    (lambda: interpolators.prev(default_value=-5.0), lambda s: s.ffill().fillna(-5.0)),
    (lambda: interpolators.next(default_value=-5.0), lambda s: s.bfill().fillna(-5.0)),
    (lambda: interpolators.fill(2.5), lambda s: s.fillna(2.5)),
    (lambda: interpolators.nearest(), lambda s: s.interpolate("nearest").ffill().bfill()),
])
def test_gap_interpolators_match_pandas(gappy, make, expected):
    np.testing.assert_allclose(_filled(gappy, make()), expected(pd.Series(gappy)).to_numpy(), atol=1e-12)


def test_cubic_is_scipys_not_a_knot_spline_with_the_fill_value_outside(gappy):
    t = np.arange(len(gappy))
    known = ~np.isnan(gappy)
    expected = np.where(known, gappy, CubicSpline(t[known], gappy[known])(t))
    expected[(t < t[known][0]) | (t > t[known][-1])] = 9.0
    np.testing.assert_allclose(_filled(gappy, interpolators.cubic(fill_value=9.0)), expected, atol=1e-10)


@pytest.mark.parametrize("known, expected", [
    ([1.0, np.nan, 3.0], [1.0, 2.0, 3.0]),                       # two knots: a line
    ([0.0, np.nan, 1.0, np.nan, 4.0], [0.0, 0.25, 1.0, 2.25, 4.0]),  # three knots: the parabola
    ([np.nan, 5.0, np.nan], [-1.0, 5.0, -1.0]),                  # one knot: outside everywhere
])
def test_cubic_with_few_known_values(known, expected):
    np.testing.assert_allclose(_filled(known, interpolators.cubic(fill_value=-1.0)), expected)


def test_a_marker_value_is_the_gap_and_integers_come_back_as_floats():
    filled = _filled(np.array([1, -999, 3, -999]), interpolators.linear(), -999)
    np.testing.assert_array_equal(filled, [1.0, 2.0, 3.0, 3.0])
    assert filled.dtype == np.float64


def test_fillna_refuses_what_is_not_an_interpolator():
    series = tivra.time_series([1.0, np.nan])
    with pytest.raises(TypeError):
        series.fillna(lambda h, f, t: 0.0, np.nan)
    with pytest.raises(TypeError):
        series.fillna(interpolators.linear(), "x")


@pytest.mark.parametrize("make, expected", [
    (lambda: pemrodix.linear(), 4.5),
    (lambda: pemrodix.linear(2, 2), np.polyval(np.polyfit([2, 3, 5, 6], [3, 4, 5, 8], 1), 4)),
    (lambda: pemrodix.average(1, 1), 4.5),
    (lambda: pemrodix.average(2, 1), 4.0),
    (lambda: pemrodix.spline(2, 2), float(CubicSpline([2, 3, 5, 6], [3.0, 4.0, 5.0, 8.0])(4))),
])
def test_online_interpolators_use_the_values_around_each_gap(make, expected):
    filled = _filled([1.0, 2.0, 3.0, 4.0, np.nan, 5.0, 8.0], make())
    np.testing.assert_allclose(filled, [1.0, 2.0, 3.0, 4.0, expected, 5.0, 8.0])


def test_forecasting_interpolator_fills_with_the_model_forecast():
    from varnex_ts_libs.deps.tivra import forecasters

    model = forecasters.arima(force_model=True, min_training_data=10, p_max=0, q_max=0, d=1)
    values = list(np.arange(40, dtype=float))
    values[30] = np.nan
    filled = _filled(values, pemrodix.forecast(model))
    assert filled[30] == pytest.approx(30.0, abs=1e-6)
    assert not model.is_initialized()  # the handle's own model is untouched


@pytest.mark.parametrize("args", [(0, 0), (-1, 2), (1.5, 1)])
def test_online_interpolators_refuse_bad_counts(args):
    with pytest.raises((ValueError, TypeError)):
        pemrodix.linear(*args)


def _series_over(ticks, values):
    """An engine series over the time ticks `ticks` (an array, or a range kept as its rule)."""
    from varnex_ts_libs.deps.tivra.data_structures.cross_language.PythonObservationCollection import (
        PythonObservationCollection,
    )
    from varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries import TimeSeries

    tsc = tivra._get_context()
    pkgs = tsc.packages.time_series.core.timeseries
    observations = pkgs.BoundTimeSeries(PythonObservationCollection((ticks, values), iat=(1, 1)))
    return TimeSeries(tsc, pkgs.TimeSeries.fromObservations(observations, False, None))


_GAPPY_CASES = {
    "gaps at both ends": [np.nan, np.nan, 1.0, np.nan, 4.0, 2.0, np.nan, np.nan, -3.0, np.nan],
    "all missing": [np.nan] * 5,
    "empty": [],
    "one known value": [np.nan, 2.0, np.nan],
    "no gap": [1.0, 2.0, 4.0, 8.0],
    "random": np.where(np.random.default_rng(5).random(500) < 0.3, np.nan,
                       np.random.default_rng(6).normal(size=500).cumsum()),
}


@pytest.mark.parametrize("make", [
    interpolators.linear, interpolators.nearest, lambda: interpolators.cubic(fill_value=-7.0),
    lambda: interpolators.prev(default_value=-5.0), lambda: interpolators.next(default_value=5.0),
    lambda: interpolators.fill(2.5),
], ids=["linear", "nearest", "cubic", "prev", "next", "fill"])
@pytest.mark.parametrize("case", list(_GAPPY_CASES))
def test_series_fillna_equals_the_table_road_for_any_ticks(make, case):
    """A series of counted ticks fills as a table column does (fillColumns); one over the same or
    shifted ticks held in a buffer (filled along its ticks) gives the same values, bit for bit."""
    values = np.asarray(_GAPPY_CASES[case], dtype=float)
    n = len(values)
    interpolator = make()
    table = np.asfortranarray(np.column_stack([values, values[::-1]])) if n else np.empty((0, 2), order="F")
    out = np.full((n, 2), -1.0, order="F")
    interpolator.fillColumns(table, [0], out, [1])
    roads = {
        "counted ticks": tivra.time_series(values.copy()),
        "counted ticks from 1000": _series_over(range(1000, 1000 + n), values.copy()),
        "ticks in a buffer": _series_over(np.arange(n), values.copy()),
        "shifted ticks in a buffer": _series_over(np.arange(n) - 2**40, values.copy()),
    }
    for name, series in roads.items():
        filled = series.fillna(interpolator).materialize()
        np.testing.assert_array_equal(filled.to_numpy()[1], out[:, 1], err_msg=name)
    ticks = np.asarray(roads["counted ticks from 1000"].fillna(interpolator).materialize().to_numpy()[0])
    np.testing.assert_array_equal(ticks, np.arange(1000, 1000 + n))


def test_ticks_spread_out_fill_along_the_ticks():
    """Ticks 0, 10, 11 weigh the gaps by time, not by position, whatever road fills them."""
    values = np.array([0.0, np.nan, 11.0])
    for ticks in (np.array([0, 10, 11]), range(0, 33, 11)):
        filled = _series_over(ticks, values).fillna(interpolators.linear()).materialize().to_numpy()[1]
        np.testing.assert_allclose(filled, [0.0, 10.0 if isinstance(ticks, np.ndarray) else 5.5, 11.0])


@pytest.mark.parametrize("make", [
    interpolators.linear, interpolators.nearest, interpolators.cubic,
    lambda: pemrodix.linear(2, 2), lambda: pemrodix.spline(2, 2),
], ids=["linear", "nearest", "cubic", "online-linear", "online-spline"])
@pytest.mark.parametrize("origin", [1_700_000_000 * 10**9, 2**62, -2**63])
def test_ticks_beyond_2_to_the_53_fill_by_their_exact_distances(make, origin):
    """Instants in nanoseconds lie beyond 2^53, where a double does not tell neighbouring ticks apart:
    the series over origin + offsets fills as the one over the offsets."""
    offsets = np.array([0, 1, 3, 4, 7, 8, 10])
    values = np.array([0.0, np.nan, 3.0, 4.0, np.nan, 8.0, 10.0])
    expected = _series_over(offsets, values.copy()).fillna(make()).materialize().to_numpy()[1]
    filled = _series_over(offsets + origin, values.copy()).fillna(make()).materialize()
    np.testing.assert_array_equal(filled.to_numpy()[0], offsets + origin)
    np.testing.assert_array_equal(filled.to_numpy()[1], expected)


@pytest.mark.parametrize("make, values, expected", [
    (interpolators.linear, [-1e308, np.nan, 1e308], 0.0),
    (lambda: pemrodix.average(1, 1), [1e308, np.nan, 1.5e308], 1.25e308),
    (lambda: pemrodix.linear(1, 1), [1e308, np.nan, 1.5e308], 1.25e308),
])
def test_fill_between_values_near_the_largest_double(make, values, expected):
    np.testing.assert_allclose(_filled(values, make()), [values[0], expected, values[2]], rtol=1e-15)
