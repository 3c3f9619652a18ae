"""Season-length detection: trend filters, periodogram peaks, GCV scores and the guessed period."""

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from scipy import signal
from scipy.interpolate import LSQUnivariateSpline

from varnex_ts_libs.vesk.estimators.time_series.models import felvosk


def _co2_weekly():
    return sm.datasets.co2.load_pandas().data["co2"].interpolate().values


def _elnino_monthly():
    return sm.datasets.elnino.load_pandas().data.iloc[:, 1:].values.ravel()


def _sunspots_yearly():
    return sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].values


def _seasonal(period, n=600, seed=1):
    t = np.arange(n)
    return np.sin(2 * np.pi * t / period) + 0.01 * t + np.random.default_rng(seed).normal(0, 0.2, n)


@pytest.mark.parametrize("series,expected", [
    (_co2_weekly, 52),
    (_elnino_monthly, 12),
    (_sunspots_yearly, 11),
    (lambda: _seasonal(7), 7),
    (lambda: _seasonal(24), 24),
    (lambda: _seasonal(30, n=900), 30),
    (lambda: np.arange(300.0) * 0.5 + 3, 0),
    (lambda: np.full(200, 4.0), 0),
    (lambda: np.random.default_rng(5).normal(size=400), 0),
    (lambda: np.array([1.0, 5.0, 2.0, 7.0, 3.0]), 0),
], ids=["co2", "elnino", "sunspots", "sine-7", "sine-24", "sine-30", "line", "constant", "noise", "five-values"])
def test_guess_period(series, expected):
    result = felvosk.guess_period(series())
    assert result == expected and type(result) is int


@pytest.mark.parametrize("scale", [2.0**600, 1e300, 2.0**1020])
@pytest.mark.parametrize("period", [7, 12])
def test_guess_period_of_huge_values_is_that_of_the_values_at_unit_scale(scale, period):
    """The Welch power of values beyond about 1e154 overflowed: the peak search refused the
    finite series."""
    data = _seasonal(period, n=300)
    assert felvosk.guess_period(data * scale) == felvosk.guess_period(data) == period


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_guess_period_refuses_a_gap_instead_of_hanging(bad):
    data = _seasonal(12, n=200)
    data[50] = bad
    with pytest.raises(ValueError):
        felvosk.guess_period(data)


@pytest.mark.parametrize("data,thresh", [
    (np.r_[np.arange(40.0), np.nan], 0.9),
    (np.r_[np.arange(40.0), -np.inf], 0.9),
    (np.sin(np.arange(80.0)), 0.0),
    (np.sin(np.arange(80.0)), -0.5),
    (np.sin(np.arange(80.0)), np.nan),
])
def test_peak_search_refuses_input_on_which_it_cannot_end(data, thresh):
    with pytest.raises(ValueError):
        felvosk.periodogram_peaks(data, thresh=thresh)


@pytest.mark.parametrize("data,period,expected", [
    ([1, 2, 1, 2, 1, 2], 2, (0.0, [1.0, 2.0])),
    ([1, 2, 1, 2, 1, 2], 1, (0.36, [1.5])),
    ([1, 2, 1, 2, 1, 2], 3, (1.0, [1.5, 1.5, 1.5])),
    ([1, 2, 1, 2, 1, 2], 4, (np.nan, [1.0, 2.0, 1.0, 2.0])),
    ([1, 2, 3, 1, 2, 3, 1, 2, 3], 3, (0.0, [1.0, 2.0, 3.0])),
    ([1, 2, 3], 5, (np.nan, [1.0, 2.0, 3.0, np.nan, np.nan])),
])
def test_generalized_cross_validation_error(data, period, expected):
    cv_mse, seasons = felvosk.generalized_cross_validation_error(np.array(data, dtype=float), period)
    np.testing.assert_allclose(cv_mse, expected[0], equal_nan=True)
    np.testing.assert_allclose(seasons, expected[1], equal_nan=True)


@pytest.mark.parametrize("period,error", [(0, "at least 1"), (-3, "at least 1"), (2 ** 31, "period=2147483648 asks")])
def test_periods_without_phases_or_beyond_memory_are_refused(address_space_cap, period, error):
    with pytest.raises(ValueError, match=error):
        felvosk.generalized_cross_validation_error(np.arange(10.0), period)


def test_scores_below_1e_8_become_exactly_zero():
    cv_mse, _ = felvosk.generalized_cross_validation_error(np.array([1, 1 + 1e-5, 1, 1 + 1e-5] * 3), 2)
    assert cv_mse == 0.0


@pytest.mark.parametrize("window,expected", [
    (3, [5, 4, 2, 3, 3]),
    (4, [5, 1, 3, 2, 3]),
    (1, [5, 1, 4, 2, 3]),
    (7, [5, 1, 4, 2, 3]),
])
def test_median_filter(window, expected):
    data = np.array([5, 1, 4, 2, 3])
    result = felvosk.median_filter(data, window)
    np.testing.assert_array_equal(result, expected)
    assert result.dtype == data.dtype


def test_aglet_continues_the_ends_with_robust_lines():
    src = np.array([10.0, 1.0, 2.0, 3.0, 4.0, 5.0, 60.0])
    np.testing.assert_allclose(felvosk.aglet(src, 3), [5.0, 1.0, 2.0, 3.0, 4.0, 5.0, 33.0])
    np.testing.assert_allclose(src, [10.0, 1.0, 2.0, 3.0, 4.0, 5.0, 60.0])
    dst = np.full(7, -1.0)
    assert felvosk.aglet(src, 3, dst) is dst
    np.testing.assert_allclose(dst, [5.0, -1, -1, -1, -1, -1, 33.0])
    line = 3.0 * np.arange(40) - 7
    np.testing.assert_allclose(felvosk.aglet(line, 9), line)
    truncated = felvosk.aglet(np.array([10, 1, 2, 3, 4, 5, 61]), 3)
    assert truncated.dtype.kind == "i" and truncated[-1] == 33  # 5 + 28.5 loses its fraction


@pytest.mark.parametrize("window", [3, 5])
def test_aglet_writes_only_the_end_stretches_of_a_longer_dst(window):
    src = 2.0 * np.arange(10)
    half = window // 2
    dst = np.full(14, -1.0)
    assert felvosk.aglet(src, window, dst) is dst
    expected = np.full(14, -1.0)
    expected[:half] = src[:half]
    expected[10 - half:10] = src[10 - half:]
    np.testing.assert_allclose(dst, expected)


@pytest.mark.parametrize("length", [0, 3, 9])
def test_aglet_refuses_a_dst_without_every_position_of_src(length):
    dst = np.full(length, -1.0)
    with pytest.raises(IndexError):
        felvosk.aglet(2.0 * np.arange(10), 3, dst)
    np.testing.assert_array_equal(dst, np.full(length, -1.0))


@pytest.mark.parametrize("window", [0, 1])
def test_aglet_refuses_windows_without_a_slope(window):
    with pytest.raises(ValueError):
        felvosk.aglet(np.arange(10.0), window)


def test_fit_median_trend_worked_example():
    data = np.array([3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0, 5.0, 3.0, 5.0])
    np.testing.assert_allclose(felvosk.fit_median_trend(data, period=2),
                               [4.0, 3.0, 1.0, 4.0, 5.0, 5.0, 6.0, 5.0, 5.0, 5.0, 5.0])
    np.testing.assert_allclose(felvosk.fit_median_trend(data, 2.5), felvosk.fit_median_trend(data, 2))


@pytest.mark.parametrize("n,nsegs,knots", [(101, 3, [20.0, 40.0, 60.0]), (100, 0, [99 / 3]), (100, -4, [99 / 3])])
def test_spline_filter_knots(n, nsegs, knots):
    data = np.random.default_rng(n).normal(size=n).cumsum()
    index = np.arange(n)
    np.testing.assert_allclose(felvosk.spline_filter(data, nsegs), LSQUnivariateSpline(index, data, knots)(index))


def test_periodogram_of_100_values():
    data = np.random.default_rng(0).normal(size=100)
    periods, power = felvosk.periodogram(data)
    np.testing.assert_array_equal(periods, [50, 25, 17, 12, 10, 8, 7, 6, 5, 4])
    freqs, welch = signal.welch(data, 1.0, scaling="spectrum", nperseg=50)
    assert power[0] == 0
    assert power[7] == max(welch[8], welch[9])          # period 6: frequencies 8/50 and 9/50
    assert power[9] == max(welch[12], welch[13], welch[14])  # period 4: 12/50 .. 14/50
    assert power[1] == welch[2]


def _welch_by_fft(data, nperseg):
    """Welch power ("spectrum" scaling) from numpy's FFT: periodic Hann segments overlapping by
    half, each with its mean removed, one-sided."""
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(nperseg) / nperseg)
    step = nperseg - nperseg // 2
    segments = [data[s:s + nperseg] for s in range(0, len(data) - nperseg + 1, step)]
    power = np.mean([np.abs(np.fft.rfft((seg - seg.mean()) * window)) ** 2 for seg in segments], axis=0)
    power = power / window.sum() ** 2
    power[1:(nperseg + 1) // 2] *= 2
    return np.fft.rfftfreq(nperseg), power


@pytest.mark.parametrize("n", [33, 101, 257, 3000])
def test_periodogram_is_the_fft_welch_power_by_rounded_period(n):
    t = np.arange(n)
    data = np.sin(2 * np.pi * t / 11) + np.random.default_rng(n).normal(size=n)
    nperseg = min(2 * int(min(n / 3.0, 512)), n // 2)
    freqs, welch = _welch_by_fft(data, nperseg)
    largest = {}
    for period, value in zip(np.round(1.0 / freqs[1:]).astype(int), welch[1:]):
        largest[period] = max(largest.get(period, 0.0), value)
    periods, power = felvosk.periodogram(data)
    expected = [0.0 if p == nperseg else largest[p] for p in periods]
    np.testing.assert_allclose(power, expected, rtol=1e-10)
    assert list(periods) == sorted((p for p in largest if 4 <= p <= periods[0]), reverse=True)


@pytest.mark.parametrize("n,kwargs,first,last", [
    (3000, {}, 512, 4),
    (20, {}, 10, 5),
    (300, {}, 150, 4),                        # the shortest period at or above max_period 100
    (300, {"max_period": 1000}, 150, 4),      # no period reaches it: the longest one
    (300, {"min_period": 2}, 150, 2),
])
def test_periodogram_cut(n, kwargs, first, last):
    periods, power = felvosk.periodogram(np.random.default_rng(n).normal(size=n), **kwargs)
    assert (periods[0], periods[-1]) == (first, last)
    assert np.all(np.diff(periods) < 0) and len(power) == len(periods)


@pytest.mark.parametrize("as_given", [list, lambda v: pd.DataFrame({"y": v}, index=np.arange(len(v)) + 7)["y"]])
def test_periodogram_of_a_list_or_a_data_frame_column_is_that_of_its_values(as_given):
    t = np.arange(200)
    values = np.sin(2 * np.pi * t / 10) + np.random.default_rng(3).normal(0, 0.2, 200)
    periods, power = felvosk.periodogram(as_given(values))
    expected = felvosk.periodogram(values)
    np.testing.assert_array_equal(periods, expected[0])
    np.testing.assert_array_equal(power, expected[1])
    assert felvosk.periodogram_peaks(as_given(values)) == felvosk.periodogram_peaks(values)


def test_periodogram_peaks():
    t = np.arange(400)
    data = np.sin(2 * np.pi * t / 20) + 0.8 * np.sin(2 * np.pi * t / 8)
    peaks = felvosk.periodogram_peaks(data, thresh=0.3)
    periods, power = felvosk.periodogram(data)
    assert [p[0] for p in peaks] == [20, 8]
    assert all(p[2] <= p[0] <= p[3] for p in peaks)
    assert [p[1] for p in peaks] == sorted((p[1] for p in peaks), reverse=True)
    i = list(periods).index(20)
    assert peaks[0][1:] == [power[i], periods[i + 1], periods[i - 1]]
    strongest = felvosk.periodogram_peaks(data, thresh=1.0)
    assert len(strongest) == 1 and strongest[0][0] == 20
    assert felvosk.periodogram_peaks(data, thresh=1.5) is None
    assert felvosk.periodogram_peaks(np.full(100, 3.0)) is None
    assert felvosk.periodogram_peaks(np.arange(7.0)) is None
