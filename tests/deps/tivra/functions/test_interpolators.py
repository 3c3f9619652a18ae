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


@pytest.mark.parametrize("marker", [2**53 + 1, np.int64(2**53 + 1), 2**53, 2**63 - 1])
def test_an_integer_marker_is_compared_exactly(marker):
    # Integers beyond 2**53 that differ from the marker round onto it as doubles; they are no gaps.
    values = np.array([2**53, 2**53 + 1, 2**53 + 2, 2**63 - 1, 2**63 - 2], dtype=np.int64)
    got = tivra.observations(np.arange(5), values).to_time_series().fillna(interpolators.fill(-1.0), marker)
    expected = np.where(values == marker, -1.0, values.astype(np.float64))
    np.testing.assert_array_equal(got.materialize().to_numpy()[1], expected)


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


@pytest.mark.parametrize("make", [
    interpolators.linear, interpolators.nearest, lambda: interpolators.cubic(fill_value=-7.0),
    lambda: interpolators.prev(default_value=-5.0), lambda: interpolators.next(default_value=5.0),
    lambda: interpolators.fill(2.5),
], ids=["linear", "nearest", "cubic", "prev", "next", "fill"])
def test_series_fillna_of_another_null_value_passes_over_nan_as_keyed_series_do(make):
    """With a missing value other than NaN, a NaN of the series stays and is no neighbour of a gap,
    on every road of a single series as in a keyed collection."""
    rng = np.random.default_rng(11)
    values = np.round(rng.normal(size=80).cumsum(), 1)
    values[rng.random(80) < 0.25] = 0.0
    values[rng.random(80) < 0.15] = np.nan
    values[:2] = [np.nan, 0.0]
    keyed = tivra.lendrova({"a": tivra.observations(list(range(100, 180)), list(values))}).materialize()
    expected = np.array([o.value for o in keyed.fillna(make(), 0.0)["a"]])
    assert np.isnan(expected).sum() == np.isnan(values).sum()
    for series in (tivra.time_series(values.copy()), _series_over(np.arange(80) * 3, values.copy())):
        filled = series.fillna(make(), 0.0).materialize().to_numpy()[1]
        np.testing.assert_array_equal(np.isnan(filled), np.isnan(values))
    filled = _series_over(range(100, 180), values.copy()).fillna(make(), 0.0).materialize().to_numpy()[1]
    np.testing.assert_array_equal(filled, expected)


def test_ticks_spread_out_fill_along_the_ticks():
    """Ticks 0, 10, 11 weigh the gaps by time, not by position, whatever road fills them."""
    values = np.array([0.0, np.nan, 11.0])
    for ticks in (np.array([0, 10, 11]), range(0, 33, 11)):
        filled = _series_over(ticks, values).fillna(interpolators.linear()).materialize().to_numpy()[1]
        np.testing.assert_allclose(filled, [0.0, 10.0 if isinstance(ticks, np.ndarray) else 5.5, 11.0])


def _filled_over_ticks(ticks, values, interpolator):
    """The values of a series over the int64 `ticks` after ``fillna`` with `interpolator`."""
    frame = pd.DataFrame({"t": np.asarray(ticks, dtype=np.int64), "v": np.asarray(values, dtype=float)})
    return tivra.time_series(frame, "t", "v").fillna(interpolator).to_df()["value"].to_numpy()


def _cubic_through(ticks, values, t):
    """The cubic through four points at the integer `ticks`, evaluated exactly at the tick `t`."""
    from fractions import Fraction

    xs, ys = [Fraction(int(x)) for x in ticks], [Fraction(float(y)) for y in values]
    total = Fraction(0)
    for i in range(4):
        term = ys[i]
        for j in range(4):
            if j != i:
                term *= (int(t) - xs[j]) / (xs[i] - xs[j])
        total += term
    return float(total)


@pytest.mark.parametrize("ticks, gaps", [
    ([-2**61, -1, 2, 5, 2**61 + 5], [2]),                 # two close knots between two far ones
    ([-2**63, -2**63 + 1, -2**63 + 3, 0, 2**63 - 1], [1]),  # the ends of the int64 range
])
def test_cubic_through_four_known_values_at_any_spacing_is_their_cubic(ticks, gaps):
    values = np.array([1.0, 2.0, 5.0, 3.0, -1.0])
    values[gaps] = np.nan
    known = ~np.isnan(values)
    filled = _filled_over_ticks(ticks, values, interpolators.cubic(fill_value=-7.0))
    expected = [_cubic_through(np.asarray(ticks)[known], values[known], ticks[g]) for g in gaps]
    np.testing.assert_allclose(filled[gaps], expected, rtol=1e-12)


_NANOSECONDS = 1_700_000_000_000_000_000  # a clock of nanoseconds since 1970: ticks beyond 2^60


@pytest.mark.parametrize("make", [
    interpolators.linear, interpolators.nearest, interpolators.cubic, pemrodix.linear, lambda: pemrodix.spline(2, 2),
], ids=["linear", "nearest", "cubic", "online linear", "online spline"])
def test_large_ticks_fill_as_the_same_ticks_counted_from_zero(make):
    """Ticks a few apart on a clock beyond 2^53 weigh the gaps by their true distances."""
    offsets = np.array([0, 100, 250, 300, 420, 500, 800, 803])
    values = np.array([0.0, np.nan, 2.5, 3.0, np.nan, 5.0, 8.0, np.nan])
    near_zero = _filled_over_ticks(offsets, values, make())
    np.testing.assert_array_equal(_filled_over_ticks(_NANOSECONDS + offsets, values, make()), near_zero)
    np.testing.assert_array_equal(_filled_over_ticks(offsets + np.iinfo(np.int64).min, values, make()), near_zero)


def test_cubic_on_large_ticks_is_scipys_spline_on_their_offsets():
    offsets = np.array([0, 100, 250, 300, 420, 500, 800, 803])
    values = np.array([0.0, np.nan, 2.5, 3.0, np.nan, 5.0, 8.0, 7.0])
    known = ~np.isnan(values)
    expected = CubicSpline(offsets[known], values[known])(offsets)
    filled = _filled_over_ticks(_NANOSECONDS + offsets, values, interpolators.cubic())
    np.testing.assert_allclose(filled, expected, rtol=1e-12)


@pytest.mark.parametrize("offsets, gaps", [
    ([0, 2**30, 2**30 + 5, 2**30 + 10, 2**40, 2**40 + 2**36, 2**40 + 2**37], [3, 5]),
    ([0, 3, 6, 7, 8, 10, 2**30 + 10], [3, 5]),
    ([0, 1, 2**40 + 1, 2**41 + 1, 2**41 + 2, 3 * 2**40 + 2, 3 * 2**40 + 4], [2, 4]),
])
def test_cubic_over_very_uneven_ticks_is_scipys_spline(offsets, gaps):
    """Segments 2^40 times longer than their neighbours: the spline keeps its digits."""
    offsets = np.asarray(offsets)
    values = np.sin(np.arange(len(offsets)) * 1.3) * 3 + np.arange(len(offsets)) * 0.1
    values[gaps] = np.nan
    known = ~np.isnan(values)
    expected = CubicSpline(offsets[known].astype(float), values[known])(offsets[gaps].astype(float))
    np.testing.assert_allclose(_filled_over_ticks(offsets, values, interpolators.cubic())[gaps], expected, rtol=1e-9)


@pytest.mark.parametrize("make, values, expected", [
    (interpolators.linear, [1e308, np.nan, -1e308], [1e308, 0.0, -1e308]),
    (interpolators.cubic, [1e308, np.nan, -1e308], [1e308, 0.0, -1e308]),
    # an exponent k: scipy's spline through the values times 2^k, scaled back
    (interpolators.cubic, [1e308, np.nan, 0.0, -1e308, 0.5e308, np.nan, -1e308], -1000),
    (interpolators.cubic, [1e-320, np.nan, 3e-320, 4e-320, 5e-320, np.nan, 9e-320], 1000),
], ids=["linear, huge", "cubic, huge", "cubic, huge values", "cubic, subnormal values"])
def test_values_near_the_ends_of_the_double_range_fill_as_the_same_values_scaled(make, values, expected):
    if isinstance(expected, int):
        t, scaled = np.arange(len(values)), np.asarray(values) * 2.0**expected
        known = ~np.isnan(scaled)
        expected = CubicSpline(t[known], scaled[known])(t) * 2.0**-expected
    np.testing.assert_allclose(_filled(values, make()), expected, rtol=1e-12)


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
