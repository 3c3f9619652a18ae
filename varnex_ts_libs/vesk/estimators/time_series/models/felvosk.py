"""Season-length detection.

``guess_period`` removes a robust trend from a series in two stages, takes candidate periods from
the strongest peaks of the Welch periodogram of what is left and keeps the period whose
periodic-mean model has the smallest leave-one-out error, when that model explains at least 5 % of
the residual variance. The trend filters (running median, spline, robust straight ends) and the
periodogram helpers are public functions of their own. The running median, the Theil-Sen slope
and the scores of all candidate periods are computed by native kernels.
"""

import numbers
import operator

import numpy as np
import pandas as pd  # noqa: F401  (the module's public namespace offers it beside numpy and SciPy)
from scipy import interpolate, signal, stats  # noqa: F401
from scipy.interpolate import LSQUnivariateSpline

from varnex_ts_libs import _kernels
from varnex_ts_libs.utils._plain_numbers import python_int
from varnex_ts_libs.utils.capacity import check_fits_in_memory

# Series shorter than this have no defined first trend; guess_period reports no season for them.
_MIN_GUESS_LENGTH = 6


def generalized_cross_validation_error(data, period):
    """Leave-one-out error of the periodic-mean model of ``period``.

    Value i of ``data`` belongs to phase i mod ``period``. Returns the pair (``cv_mse``,
    ``seasons``): the mean squared leave-one-out error of predicting each value by the mean of
    its phase (NaN when a phase holds fewer than two values, exactly 0.0 within 1e-8 of zero),
    and the float array of the ``period`` phase means. A period below 1, or one whose phase
    arrays cannot fit in memory, raises ValueError.
    """
    period = operator.index(period)
    if period < 1:
        raise ValueError("generalized_cross_validation_error: the period must be at least 1, got %d" % period)
    # Six float arrays of one entry per phase are held at once.
    check_fits_in_memory(6 * 8 * period, "period=%d" % period)
    values = np.asarray(data, dtype=np.float64).ravel()
    phases = np.arange(values.size) % period
    cycles = np.bincount(phases, minlength=period).astype(np.float64)
    sum_y = np.bincount(phases, weights=values, minlength=period)
    sum_y2 = np.bincount(phases, weights=values * values, minlength=period)
    with np.errstate(divide="ignore", invalid="ignore"):
        seasons = sum_y / cycles
        sse = sum_y2 - sum_y ** 2 / cycles
        cv_mse = np.sum((cycles / (cycles - 1.0)) ** 2 * sse) / values.size
    if np.isclose(cv_mse, 0.0):
        cv_mse = 0.0
    return cv_mse, seasons


# Magnitudes beyond this one make the squares of the power estimate overflow.
_HUGE = 2.0 ** 500


def guess_period(data, periodogram_thresh=0.5, max_period=512):
    """Guess the season length of ``data`` in samples; 0 when there is none.

    Parameters
    ----------
    data : one-dimensional array of n values, oldest first, without NaN or infinite values.
    periodogram_thresh : fraction of the strongest power that a candidate peak of the
        detrended series must reach; greater than 0.
    max_period : cap of the period that sets the window of the first (median) trend.

    Series of fewer than six values give 0. A NaN or infinite value raises ValueError from the
    peak search.
    """
    data = np.asarray(data)
    n = len(data)
    if n < _MIN_GUESS_LENGTH:
        return 0
    top = np.max(np.abs(data))
    if np.isfinite(top) and top > _HUGE:
        # The Welch power of values beyond about 1e154 overflows; the season length does not
        # depend on the unit, so such a series is searched in the unit of its largest magnitude
        # (a power of two: the division is exact).
        data = data / 2.0 ** np.frexp(top)[1]
    adj_max_period = max_period if max_period < n // 3 else n // 3
    trend_s = fit_median_trend(data, period=adj_max_period)
    peaks = periodogram_peaks(data - trend_s)
    if peaks is None:
        return 0
    periods, scores, _, _ = zip(*peaks)
    period = int(np.round(np.average(periods, weights=scores)))
    window = int(2 * period) // 2 * 2 - 1
    nsegs = n // (window * 2) + 1
    trend = aglet(spline_filter(data, nsegs), window)
    residual = data - trend
    var = np.var(residual)
    if np.isclose(var, 0.0):
        return 0
    peaks = periodogram_peaks(residual, thresh=periodogram_thresh)
    if peaks is None:
        return 0
    candidates = []
    period = 0
    for interval in sorted(peaks):
        period = max(period, interval[2])
        while period <= interval[3]:
            candidates.append(period)
            period += 1
    if not candidates:
        return 0
    scores = _kernels.gcv_scores(np.asarray(residual, dtype=np.float64), np.asarray(candidates, dtype=np.int64))
    valid = ~np.isnan(scores)
    if not valid.any():
        return 0
    # The first of the smallest scores: a later candidate wins only with a strictly lower score.
    best = int(np.flatnonzero(valid)[np.argmin(scores[valid])])
    cv_mse = scores[best]
    cv_period = int(candidates[best])
    if 0.05 <= 1 - cv_mse / var or np.isclose(cv_mse, 0.0):
        return cv_period
    return 0


def fit_median_trend(data, period):
    """Running median over about two periods (window 2*period - 1) with robust straight ends."""
    window = int(2 * period) // 2 * 2 - 1
    return aglet(median_filter(data, window), window)


def median_filter(data, window):
    """Centred running median of ``window`` values (2*(window//2) + 1 of them).

    The first and last ``window // 2`` values are copied unchanged; a window holding a NaN gives
    NaN. The result has the element type of ``data``.
    """
    data = np.asarray(data)
    window = python_int(window)
    if window < 0:
        raise ValueError("median_filter: the window must not be negative")
    filtered = np.copy(data)
    half = window // 2
    n = len(data)
    if half == 0 or n <= 2 * half:
        return filtered
    medians = _kernels.running_median(np.asarray(data, dtype=np.float64), half)
    filtered[half:n - half] = medians[half:n - half]
    return filtered


def spline_filter(data, nsegs):
    """Least-squares cubic spline of ``data`` against its positions, with evenly spaced knots.

    ``max(2, nsegs + 1) - 1`` interior knots stand at k*(n-1)/(nknots+1), k = 1 .. nknots-1.
    """
    index = np.arange(len(data))
    nknots = max(2, python_int(nsegs) + 1)
    if isinstance(nknots, numbers.Integral):
        # The knot positions are laid out before the spline looks at them: refused up front when
        # they cannot fit (2**31 segments asked for 16 GiB at once, 2**63 failed in the layout).
        check_fits_in_memory(8 * (int(nknots) + 2), "nsegs=%d" % nsegs)
    knots = np.linspace(index[0], index[-1], nknots + 2)[1:-2]
    return LSQUnivariateSpline(index, data, knots)(index)


def aglet(src, window, dst=None):
    """Replace the first and last ``window // 2`` values by straight lines with Theil-Sen slopes.

    The left line ends at the value of position ``window // 2`` with the robust slope of the first
    ``window`` values; the right line starts at position ``n - window // 2 - 1`` with the slope of
    the last ``window`` values. Without ``dst`` a copy of ``src`` is written and returned;
    otherwise positions 0 .. ``window // 2`` - 1 and n - ``window // 2`` .. n - 1 of ``dst`` are
    written in place (n the length of ``src``; the rest of ``dst`` keeps what it held) and ``dst``
    is returned. Windows below 2, and series not longer than ``window // 2``, raise ValueError; a
    ``dst`` with fewer than n positions raises IndexError.
    """
    src = np.asarray(src)
    window = python_int(window)
    if window < 2:
        raise ValueError("aglet: the window must be at least 2")
    half = window // 2
    n = len(src)
    if n <= half:
        raise ValueError("aglet: the series must be longer than half the window")
    if dst is None:
        dst = np.copy(src)
    elif len(dst) < n:
        # Position n - 1 of dst is written: a shorter dst would lose the right end unseen.
        raise IndexError("aglet: dst has %d positions, fewer than the %d values of src" % (len(dst), n))
    leftslope = _kernels.theil_sen_slope(np.asarray(src[:window], dtype=np.float64))
    rightslope = _kernels.theil_sen_slope(np.asarray(src[-window:], dtype=np.float64))
    left_anchor = src[half]
    right_anchor = src[n - half - 1]
    steps = np.arange(half)
    dst[:half] = left_anchor + (steps - half) * leftslope
    dst[n - half:n] = right_anchor + (steps + 1) * rightslope
    return dst


def periodogram_peaks(data, min_period=4, max_period=None, thresh=0.9):
    """Periods whose Welch power reaches ``thresh`` times the strongest one, strongest first.

    Each record is [period, power, lower period, upper period], the neighbours taken from the
    periodogram table (the peak's own period at the table's ends). Returns None when the power
    is all close to zero or no entry reaches the cut-off. ``thresh`` must be greater than 0 and
    the series free of NaN and infinite values; otherwise ValueError is raised.
    """
    if not thresh > 0:
        raise ValueError("periodogram_peaks: thresh must be greater than 0")
    values = np.asarray(data)
    if not np.all(np.isfinite(values)):
        raise ValueError("periodogram_peaks: the series holds NaN or infinite values")
    periods, power = periodogram(data, min_period, max_period)
    magnitude = np.abs(power)
    if np.all(np.isclose(magnitude, 0.0)):
        return None
    keep = np.max(magnitude) * thresh
    if not np.isfinite(keep):
        raise ValueError("periodogram_peaks: the power of the series is not finite")
    order = np.argsort(-magnitude, kind="stable")
    order = order[magnitude[order] >= keep]
    last = len(periods) - 1
    peaks = [[periods[i], power[i], periods[min(i + 1, last)], periods[max(i - 1, 0)]] for i in order]
    return peaks or None


def periodogram(data, min_period=4, max_period=None, max_fft_period=512, min_fft_cycles=3.0):
    """Welch power of ``data`` as a table of whole periods, longest first.

    Frequencies that round to the same period are merged into the first of them, keeping the
    power of largest magnitude; the period equal to the segment length gets power 0; the table
    is cut to the shortest period at or above ``max_period`` through the shortest period at or
    above ``min_period``. Returns the pair (``periods``, ``power``).
    """
    # A data-frame column is taken by its values: Welch slices its input by position.
    data = np.asarray(data)
    n = len(data)
    if max_period is None:
        max_period = int(min(n / min_fft_cycles, max_fft_period))
    nperseg = min(max_period * 2, n // 2)
    freqs, power = signal.welch(data, 1.0, scaling="spectrum", nperseg=nperseg)
    with np.errstate(divide="ignore"):
        periods = np.array(np.round(1.0 / freqs[1:]), dtype=int)
    power = power[1:]
    if len(periods):
        starts = np.flatnonzero(np.r_[True, periods[1:] != periods[:-1]])
        magnitude = np.abs(power)
        run = np.cumsum(np.r_[True, periods[1:] != periods[:-1]]) - 1
        largest = np.maximum.reduceat(magnitude, starts)
        # The last position of each run whose magnitude equals the run's largest one.
        chosen = np.maximum.reduceat(np.where(magnitude == largest[run], np.arange(len(power)), -1), starts)
        periods = periods[starts]
        power = power[chosen]
    power[periods == nperseg] = 0
    h = int(np.sum(periods >= max_period))
    low = int(np.sum(periods < min_period))
    start = max(h - 1, 0)
    end = len(periods) - low
    return periods[start:end], power[start:end]
