"""A direct numpy/scipy transcription of the season-length guess (`felvosk.guess_period`), every step
value by value as the algorithm reads: the reference of the season kernels' tests and the peer of the
guess-period benchmark (`benchmarks/spectral/bench_guess_period.py`)."""

import numpy as np
from scipy import signal, stats
from scipy.interpolate import LSQUnivariateSpline


def median_filter(data, window):
    """The running median of `window` values, one `np.median` per position; the ends are kept."""
    filtered = np.copy(data)
    half = window // 2
    for i in range(half, len(data) - half):
        filtered[i] = np.median(data[max(i - half, 0):i + half + 1])
    return filtered


def aglet(src, window):
    """`src` with its half-window ends replaced by Theil-Sen lines (`scipy.stats.theilslopes`)."""
    dst = np.copy(src)
    half = window // 2
    n = len(src)
    leftslope = stats.theilslopes(src[:window])[0]
    rightslope = stats.theilslopes(src[-window:])[0]
    for j in range(half):
        dst[j] = src[half] + (j - half) * leftslope
    for k in range(1, half + 1):
        dst[n - half - 1 + k] = src[n - half - 1] + k * rightslope
    return dst


def spline(data, nsegs):
    """The least-squares cubic spline of `data` over `nsegs` segments of equal length."""
    index = np.arange(len(data))
    nknots = max(2, nsegs + 1)
    knots = np.linspace(index[0], index[-1], nknots + 2)[1:-2]
    return LSQUnivariateSpline(index, data, knots)(index)


def periodogram(data, min_period=4, max_fft_period=512, min_fft_cycles=3.0):
    """(whole periods, powers) of Welch's periodogram, equal periods merged with `np.delete` in a
    loop, cut to the periods that the guess considers."""
    max_period = int(min(len(data) / min_fft_cycles, max_fft_period))
    nperseg = min(max_period * 2, len(data) // 2)
    freqs, power = signal.welch(data, 1.0, scaling="spectrum", nperseg=nperseg)
    periods = np.array([int(round(1.0 / f)) for f in freqs[1:]])
    power = power[1:]
    idx = 1
    while idx < len(periods):
        if periods[idx] == periods[idx - 1]:
            power[idx - 1] = max(power[idx - 1], power[idx])
            periods, power = np.delete(periods, idx), np.delete(power, idx)
        else:
            idx += 1
    power[periods == nperseg] = 0
    h = np.sum(periods >= max_period)
    low = np.sum(periods < min_period)
    return periods[max(h - 1, 0):len(periods) - low], power[max(h - 1, 0):len(periods) - low]


def peaks(data, thresh=0.9):
    """[period, power, next shorter period, next longer period] of every peak of at least `thresh`
    times the largest power, largest first; None without one."""
    periods, power = periodogram(data)
    if np.all(np.isclose(power, 0.0)):
        return None
    keep = max(abs(power)) * thresh
    peaks = []
    while True:
        i = int(np.argmax(abs(power)))
        if abs(power[i]) < keep:
            break
        peaks.append([periods[i], power[i], periods[min(i + 1, len(periods) - 1)], periods[max(i - 1, 0)]])
        power[i] = 0
    return peaks or None


def gcv(data, period):
    """Value-by-value transcription of the periodic-mean leave-one-out error."""
    cycles, sum_y2, sum_y = np.zeros(period), np.zeros(period), np.zeros(period)
    idx = 0
    for y in data:
        sum_y[idx] += y
        sum_y2[idx] += y * y
        cycles[idx] += 1
        idx = (idx + 1) % period
    with np.errstate(divide="ignore", invalid="ignore"):
        cv_mse = np.sum((cycles / (cycles - 1.0)) ** 2 * (sum_y2 - sum_y ** 2 / cycles)) / len(data)
    return 0.0 if np.isclose(cv_mse, 0.0) else cv_mse


def guess_period(data, periodogram_thresh=0.5, max_period=512):
    """The season length that `felvosk.guess_period` returns, step by step (0 for none)."""
    n = len(data)
    adj = min(max_period, n // 3)
    window = 2 * adj - 1
    found = peaks(data - aglet(median_filter(data, window), window))
    if found is None:
        return 0
    periods, scores, _, _ = zip(*found)
    period = int(np.round(np.average(periods, weights=scores)))
    window = 2 * period - 1
    residual = data - aglet(spline(data, n // (window * 2) + 1), window)
    var = np.var(residual)
    if np.isclose(var, 0.0):
        return 0
    found = peaks(residual, thresh=periodogram_thresh)
    if found is None:
        return 0
    cv_mse, cv_period, period = np.inf, 0, 0
    for interval in sorted(found):
        period = max(period, interval[2])
        while period <= interval[3]:
            score = gcv(residual, period)
            if score < cv_mse:
                cv_mse, cv_period = score, period
            period += 1
    return cv_period if 0.05 <= 1 - cv_mse / var or np.isclose(cv_mse, 0.0) else 0
