"""Season-length guess: `felvosk.guess_period` against a direct numpy transcription.

The transcription computes every step value by value, as the algorithm reads: a running median
with one `np.median` per position, Theil-Sen slopes with `scipy.stats.theilslopes`, the merge of
equal periods with `np.delete` in a loop, the peak picking loop and the phase sums of every
candidate period in a Python loop. Both run on the same noisy seasonal series (period 24 on a
trend); the script prints the best-of-N times, their ratio, both results and the peak of the
numpy/Python allocations (tracemalloc) of each.

    python benchmarks/bench_guess_period.py
"""


import numpy as np
from scipy import signal, stats
from scipy.interpolate import LSQUnivariateSpline

from varnex_ts_libs.vesk.estimators.time_series.models import felvosk

from _timing import measure


def ref_median_filter(data, window):
    filtered = np.copy(data)
    half = window // 2
    for i in range(half, len(data) - half):
        filtered[i] = np.median(data[max(i - half, 0):i + half + 1])
    return filtered


def ref_aglet(src, window):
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


def ref_spline(data, nsegs):
    index = np.arange(len(data))
    nknots = max(2, nsegs + 1)
    knots = np.linspace(index[0], index[-1], nknots + 2)[1:-2]
    return LSQUnivariateSpline(index, data, knots)(index)


def ref_periodogram(data, min_period=4, max_fft_period=512, min_fft_cycles=3.0):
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


def ref_peaks(data, thresh=0.9):
    periods, power = ref_periodogram(data)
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


def ref_gcv(data, period):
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


def ref_guess_period(data, periodogram_thresh=0.5, max_period=512):
    n = len(data)
    adj = min(max_period, n // 3)
    window = 2 * adj - 1
    peaks = ref_peaks(data - ref_aglet(ref_median_filter(data, window), window))
    if peaks is None:
        return 0
    periods, scores, _, _ = zip(*peaks)
    period = int(np.round(np.average(periods, weights=scores)))
    window = 2 * period - 1
    residual = data - ref_aglet(ref_spline(data, n // (window * 2) + 1), window)
    var = np.var(residual)
    if np.isclose(var, 0.0):
        return 0
    peaks = ref_peaks(residual, thresh=periodogram_thresh)
    if peaks is None:
        return 0
    cv_mse, cv_period, period = np.inf, 0, 0
    for interval in sorted(peaks):
        period = max(period, interval[2])
        while period <= interval[3]:
            score = ref_gcv(residual, period)
            if score < cv_mse:
                cv_mse, cv_period = score, period
            period += 1
    return cv_period if 0.05 <= 1 - cv_mse / var or np.isclose(cv_mse, 0.0) else 0


def main():
    print(f"{'points':>8} {'numpy s':>9} {'ours s':>8} {'ratio':>7} {'numpy':>6} {'ours':>5} "
          f"{'numpy MiB':>10} {'ours MiB':>9}")
    for n in (10_000, 100_000):
        t = np.arange(n)
        data = 0.001 * t + np.sin(2 * np.pi * t / 24) + np.random.default_rng(n).normal(0, 0.5, n)
        ref_s, ref_peak, ref = measure(lambda: ref_guess_period(data), 1)
        our_s, our_peak, ours = measure(lambda: felvosk.guess_period(data), 3)
        print(f"{n:>8} {ref_s:>9.3f} {our_s:>8.4f} {ref_s / our_s:>7.1f} {ref:>6} {ours:>5} "
              f"{ref_peak / 2**20:>10.1f} {our_peak / 2**20:>9.1f}")
        assert ref == ours


if __name__ == "__main__":
    main()
