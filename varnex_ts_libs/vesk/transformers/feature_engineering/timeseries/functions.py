"""Univariate window feature functions.

Every function takes one window of one series (a pandas Series, or any one-dimensional
sequence of numbers, oldest value first) and returns one number or a list whose length
depends only on the window length. Missing values are not filtered: a NaN in the window
gives NaN wherever the arithmetic carries it (`count_nan` counts them).
"""

import functools
import inspect
import math

import numpy as np
from scipy import fft, optimize, signal, special


def _values(x):
    return np.asarray(x, dtype=float).ravel()


def _quiet():
    return np.errstate(divide="ignore", invalid="ignore")


def _pstd(v):
    return float(np.std(v))


def _longest_run(mask):
    best = run = 0
    for flag in mask:
        run = run + 1 if flag else 0
        best = max(best, run)
    return best


def _acf(v, max_lag):
    """Autocorrelation for lags 0..max_lag with the sample mean and the biased (1/n) covariance."""
    n = len(v)
    d = v - v.mean()
    denom = float(np.dot(d, d))
    out = []
    for lag in range(max_lag + 1):
        num = float(np.dot(d[: n - lag], d[lag:])) if lag < n else 0.0
        out.append(num / denom if denom != 0 else np.nan)
    return np.asarray(out)


def _fft_moments(v):
    mag = np.abs(np.fft.rfft(v))
    total = mag.sum()
    idx = np.arange(len(mag), dtype=float)
    if total == 0:
        return np.nan, np.nan, np.nan, np.nan
    p = mag / total
    centroid = float(np.sum(idx * p))
    var = float(np.sum((idx - centroid) ** 2 * p))
    with _quiet():
        skew = float(np.sum((idx - centroid) ** 3 * p) / var ** 1.5)
        kurt = float(np.sum((idx - centroid) ** 4 * p) / var ** 2)
    return centroid, var, skew, kurt


def _embed(v, order, delay=1):
    n = len(v) - (order - 1) * delay
    if n <= 0:
        return np.empty((0, order))
    return np.stack([v[i * delay: i * delay + n] for i in range(order)], axis=1)


def _chunks(v, parts):
    return [c for c in np.array_split(v, parts) if len(c)]


# --- location and spread ----------------------------------------------------------------

def quantile_25(x):
    """25th percentile of the values (linear interpolation between the sorted values)."""
    return float(np.quantile(_values(x), 0.25))


def quantile_75(x):
    """75th percentile of the values (linear interpolation between the sorted values)."""
    return float(np.quantile(_values(x), 0.75))


def quantile_range(x):
    """Interquartile range: the 75th percentile minus the 25th."""
    v = _values(x)
    return float(np.quantile(v, 0.75) - np.quantile(v, 0.25))


def variance(x):
    """Population variance (divisor n)."""
    return float(np.var(_values(x)))


def median_abs_dev(x):
    """Median of the absolute deviations from the median."""
    v = _values(x)
    return float(np.median(np.abs(v - np.median(v))))


def mean_abs_dev(x):
    """Mean of the absolute deviations from the mean."""
    v = _values(x)
    return float(np.mean(np.abs(v - v.mean())))


def trimmed_mean(x):
    """Mean after cutting 10 % of the values from each end of the sorted window."""
    v = np.sort(_values(x))
    cut = int(0.1 * len(v))
    return float(v[cut: len(v) - cut].mean())


def geometric_mean(x):
    """Geometric mean, exp of the mean of the natural logarithms (NaN when a value is negative)."""
    with _quiet():
        return float(np.exp(np.mean(np.log(_values(x)))))


def coefficient_variation(x):
    """Population standard deviation over the mean."""
    v = _values(x)
    with _quiet():
        return float(np.std(v) / np.mean(v))


def mean_variance(x):
    """Standard deviation over mean."""
    return coefficient_variation(x)


def amplitude(x):
    """Half the range, (max - min) / 2."""
    v = _values(x)
    return float((v.max() - v.min()) / 2.0)


def percent_amplitude(x):
    """Largest absolute distance from the median, over the median."""
    v = _values(x)
    med = np.median(v)
    with _quiet():
        return float(np.max(np.abs(v - med)) / med)


def moments(x):
    """Mean, population variance, skewness and excess kurtosis (biased estimators)."""
    v = _values(x)
    m = v.mean()
    var = np.mean((v - m) ** 2)
    with _quiet():
        skew = np.mean((v - m) ** 3) / var ** 1.5
        kurt = np.mean((v - m) ** 4) / var ** 2 - 3.0
    return [float(m), float(var), float(skew), float(kurt)]


def mle_gaussian(x):
    """Maximum-likelihood mean and standard deviation of a normal distribution."""
    v = _values(x)
    return [float(v.mean()), float(np.std(v))]


def mle_uniform(x):
    """Maximum-likelihood location and width of a uniform distribution."""
    v = _values(x)
    return [float(v.min()), float(v.max() - v.min())]


def small_kurtosis(x):
    """Sample excess kurtosis with the small-sample correction (G2)."""
    v = _values(x)
    n = len(v)
    m = v.mean()
    s2 = np.sum((v - m) ** 2) / (n - 1)
    with _quiet():
        term = n * (n + 1) / ((n - 1) * (n - 2) * (n - 3)) * np.sum((v - m) ** 4) / s2 ** 2
        return float(term - 3 * (n - 1) ** 2 / ((n - 2) * (n - 3)))


def g_skew(x):
    """Adjusted Fisher-Pearson sample skewness (G1)."""
    v = _values(x)
    n = len(v)
    m = v.mean()
    with _quiet():
        g1 = np.mean((v - m) ** 3) / np.mean((v - m) ** 2) ** 1.5
        return float(g1 * math.sqrt(n * (n - 1)) / (n - 2))


def pearson_skewness(x):
    """Pearson's second skewness coefficient, 3 (mean - median) / standard deviation."""
    v = _values(x)
    with _quiet():
        return float(3.0 * (v.mean() - np.median(v)) / np.std(v))


def bowley_skewness(x):
    """Quartile skewness (Q3 + Q1 - 2 Q2) / (Q3 - Q1)."""
    q1, q2, q3 = np.quantile(_values(x), [0.25, 0.5, 0.75])
    with _quiet():
        return float((q3 + q1 - 2 * q2) / (q3 - q1))


def histogram_mode(x):
    """Centre of the most populated of 10 equal-width bins (the first one on ties)."""
    v = _values(x)
    if v.size and v.min() == v.max() and v[0] - 0.5 == v[0] + 0.5:
        # np.histogram widens the range of a constant window by 0.5 on either side; where that
        # is lost to rounding (|value| from about 1e16) its ten bins have no width and it fails,
        # while the one value of the window is its mode.
        return float(v[0])
    counts, edges = np.histogram(v, bins=10)
    k = int(np.argmax(counts))
    return float((edges[k] + edges[k + 1]) / 2)


def p_left(x):
    """Distance from the mean beyond which 10 % of the values lie, in standard deviations."""
    v = _values(x)
    with _quiet():
        return float(np.quantile(np.abs(v - v.mean()), 0.9) / np.std(v))


def high_low_mu(x):
    """(mean of values above the mean - mean) / (mean - mean of values below the mean)."""
    v = _values(x)
    mu = v.mean()
    hi, lo = v[v > mu], v[v < mu]
    if len(hi) == 0 or len(lo) == 0:
        return np.nan
    return float((hi.mean() - mu) / (mu - lo.mean()))


def burstiness(x):
    """(std - mean) / (std + mean)."""
    v = _values(x)
    s, m = np.std(v), v.mean()
    with _quiet():
        return float((s - m) / (s + m))


def improved_burstiness(x):
    """Burstiness corrected for the window length n, with r = std / mean."""
    v = _values(x)
    n = len(v)
    with _quiet():
        r = np.std(v) / v.mean()
        a, b = math.sqrt(n + 1), math.sqrt(n - 1) if n > 1 else 0.0
        return float((a * r - b) / ((a - 2) * r + b))


# --- changes and trend -----------------------------------------------------------------

def rate_of_change(x):
    """(last - first) / first."""
    v = _values(x)
    with _quiet():
        return float((v[-1] - v[0]) / v[0])


def sum_of_change(x):
    """Sum of the changes x[i+1] - x[i], that is the newest value minus the oldest."""
    return float(np.sum(np.diff(_values(x))))


def absoluate_sum_of_changes(x):
    """Sum of the absolute changes |x[i+1] - x[i]|."""
    return float(np.sum(np.abs(np.diff(_values(x)))))


def mean_abs_change(x):
    """Mean of the absolute changes |x[i+1] - x[i]| (NaN for fewer than two values)."""
    return float(np.mean(np.abs(np.diff(_values(x))))) if len(_values(x)) > 1 else np.nan


def mean_change(x):
    """Mean of the changes x[i+1] - x[i] (NaN for fewer than two values)."""
    v = _values(x)
    return float(np.mean(np.diff(v))) if len(v) > 1 else np.nan


def mean_second_derivative_central(x):
    """Mean of (x[i+2] - 2 x[i+1] + x[i]) / 2."""
    v = _values(x)
    if len(v) < 3:
        return np.nan
    return float(np.mean((v[2:] - 2 * v[1:-1] + v[:-2]) / 2.0))


def delta_diff(x):
    """The newest change, x[-1] - x[-2]."""
    v = _values(x)
    return float(v[-1] - v[-2]) if len(v) > 1 else np.nan


def past_value(x):
    """The newest value of the window."""
    return float(_values(x)[-1])


def trend_slop(x):
    """Least-squares slope of the values against their positions 0, 1, ..."""
    v = _values(x)
    t = np.arange(len(v), dtype=float)
    tc = t - t.mean()
    with _quiet():
        return float(np.dot(tc, v - v.mean()) / np.dot(tc, tc))


def corr_coefficient(x):
    """Pearson correlation of the values with their positions."""
    v = _values(x)
    t = np.arange(len(v), dtype=float)
    tc, vc = t - t.mean(), v - v.mean()
    top = np.max(np.abs(vc)) if len(vc) else 0.0
    if np.isfinite(top) and top > 0:
        # In the unit of the largest deviation (a power of two: exact), where the squares neither
        # vanish (values near 1e-300 gave -inf or inf) nor overflow (near 1e300, 0).
        vc = np.ldexp(vc, -np.frexp(top)[1])
    with _quiet():
        return float(np.dot(tc, vc) / math.sqrt(np.dot(tc, tc) * np.dot(vc, vc)))


def pair_slope_trend(x):
    """Over the last 30 values: (rising steps - falling steps) / steps; a flat step counts as neither."""
    d = np.diff(_values(x)[-30:])
    if len(d) == 0:
        return np.nan
    return float((np.sum(d > 0) - np.sum(d < 0)) / len(d))


def cid_ce(x):
    """Complexity estimate: square root of the sum of squared changes."""
    return float(math.sqrt(np.sum(np.diff(_values(x)) ** 2)))


def mode_abs_change(x):
    """Most frequent absolute change (the smallest on ties)."""
    d = np.abs(np.diff(_values(x)))
    if len(d) == 0:
        return np.nan
    vals, counts = np.unique(d, return_counts=True)
    return float(vals[np.argmax(counts)])


def rate_of_cumulative_sum(x):
    """Range of the cumulative sum of (x - mean) / (n std)."""
    v = _values(x)
    with _quiet():
        s = np.cumsum(v - v.mean()) / (len(v) * np.std(v))
    return float(np.max(s) - np.min(s))


# --- counts, locations and proportions --------------------------------------------------

def count_above_mean(x):
    """Number of values greater than the mean."""
    v = _values(x)
    return int(np.sum(v > v.mean()))


def count_below_mean(x):
    """Number of values less than the mean."""
    v = _values(x)
    return int(np.sum(v < v.mean()))


def normalised_count_above_mean(x):
    """Share of the values that are greater than the mean."""
    return count_above_mean(x) / len(_values(x))


def normalised_count_below_mean(x):
    """Share of the values that are less than the mean."""
    return count_below_mean(x) / len(_values(x))


def last_location_of_maximum(x):
    """Relative position of the last occurrence of the maximum, (index + 1) / n."""
    v = _values(x)
    return 1.0 - np.argmax(v[::-1]) / len(v)


def last_location_of_minimum(x):
    """Relative position of the last occurrence of the minimum, (index + 1) / n."""
    v = _values(x)
    return 1.0 - np.argmin(v[::-1]) / len(v)


def first_location_of_maximum(x):
    """Relative position of the first occurrence of the maximum, index / n."""
    v = _values(x)
    return np.argmax(v) / len(v)


def first_location_of_minimum(x):
    """Relative position of the first occurrence of the minimum, index / n."""
    v = _values(x)
    return np.argmin(v) / len(v)


def ratio_beyond_r_sigma(x):
    """Share of values farther than one standard deviation from the mean."""
    v = _values(x)
    return float(np.mean(np.abs(v - v.mean()) > np.std(v)))


def large_standard_deviation(x):
    """Whether the standard deviation exceeds a quarter of the range."""
    v = _values(x)
    return bool(np.std(v) > 0.25 * (v.max() - v.min()))


def variance_larger_than_standard_deviation(x):
    """Whether the population variance exceeds the standard deviation (that is, exceeds 1)."""
    v = _values(x)
    return bool(np.var(v) > np.std(v))


def symmetry_looking(x):
    """Whether |mean - median| is below a tenth of the range."""
    v = _values(x)
    return bool(abs(v.mean() - np.median(v)) < 0.1 * (v.max() - v.min()))


def longest_strike_below_mean(x):
    """Length of the longest run of consecutive values less than the mean."""
    v = _values(x)
    return _longest_run(v < v.mean())


def longest_strike_above_mean(x):
    """Length of the longest run of consecutive values greater than the mean."""
    v = _values(x)
    return _longest_run(v > v.mean())


def percentage_of_reoccurring_datapoints_to_all_datapoints(x):
    """Share of the values whose value occurs more than once in the window."""
    v = _values(x)
    _, inverse, counts = np.unique(v, return_inverse=True, return_counts=True)
    return float(np.mean(counts[inverse] > 1))


def percentage_of_reoccurring_values_to_all_values(x):
    """Share of the distinct values that occur more than once."""
    _, counts = np.unique(_values(x), return_counts=True)
    return float(np.mean(counts > 1))


def sum_of_reoccurring_values(x):
    """Sum of the distinct values that occur more than once, each counted once."""
    vals, counts = np.unique(_values(x), return_counts=True)
    return float(np.sum(vals[counts > 1]))


def sum_of_reoccurring_data_points(x):
    """Sum of all values whose value occurs more than once, every occurrence counted."""
    vals, counts = np.unique(_values(x), return_counts=True)
    return float(np.sum(vals[counts > 1] * counts[counts > 1]))


def ratio_unique_value_number_to_time_series_length(x):
    """Number of distinct values over the window length."""
    v = _values(x)
    return len(np.unique(v)) / len(v)


def unique_prop(x):
    """Share of the values that occur exactly once."""
    _, counts = np.unique(_values(x), return_counts=True)
    return float(np.sum(counts == 1) / np.sum(counts))


def has_duplicate_max(x):
    """Whether the maximum occurs more than once."""
    v = _values(x)
    return bool(np.sum(v == v.max()) > 1)


def has_duplicate_min(x):
    """Whether the minimum occurs more than once."""
    v = _values(x)
    return bool(np.sum(v == v.min()) > 1)


def has_duplicate(x):
    """Whether some value occurs more than once."""
    v = _values(x)
    return bool(len(np.unique(v)) < len(v))


def proportion_values_positive(x):
    """Share of the values greater than 0."""
    return float(np.mean(_values(x) > 0))


def proportion_values_zero(x):
    """Share of the values equal to 0."""
    return float(np.mean(_values(x) == 0))


def proportion_within_std_mean(x):
    """Share of the values at most one population standard deviation from the mean."""
    v = _values(x)
    return float(np.mean(np.abs(v - v.mean()) <= np.std(v)))


def proportion_within_std_median(x):
    """Share of the values at most one population standard deviation from the median."""
    v = _values(x)
    return float(np.mean(np.abs(v - np.median(v)) <= np.std(v)))


def median_buffer_range_percentage(x):
    """Share of values closer to the median than a tenth of the range."""
    v = _values(x)
    med = np.median(v)
    band = (v.max() - v.min()) / 10.0
    return float(np.mean(np.abs(v - med) < band))


def count_nan(x):
    """Number of NaN values in the window."""
    return int(np.sum(np.isnan(_values(x))))


def index_mass_quantile(x):
    """Relative position at which half of the absolute mass of the window is reached."""
    a = np.abs(_values(x))
    total = a.sum()
    if total == 0:
        return np.nan
    return float((np.argmax(np.cumsum(a) / total >= 0.5) + 1) / len(a))


def median_crossing_points(x):
    """Number of times consecutive values fall on different sides of the median."""
    v = _values(x)
    side = v <= np.median(v)
    return int(np.sum(side[1:] != side[:-1]))


def mean_crossing_points(x):
    """Number of times consecutive values fall on different sides of the mean."""
    v = _values(x)
    side = v <= v.mean()
    return int(np.sum(side[1:] != side[:-1]))


def outlier_segment_count(x):
    """Number of runs of consecutive values more than two standard deviations from the mean."""
    v = _values(x)
    out = np.abs(v - v.mean()) > 2 * np.std(v)
    return int(np.sum(out[1:] & ~out[:-1]) + (1 if len(out) and out[0] else 0))


def flat_spots(x):
    """Longest run of consecutive values in one of 10 equal-width bins of the range."""
    v = _values(x)
    lo, hi = v.min(), v.max()
    if hi == lo:
        return len(v)
    bins = np.minimum(((v - lo) / (hi - lo) * 10).astype(int), 9)
    return _longest_run(np.r_[False, bins[1:] == bins[:-1]]) + 1


def mean_outlier_test(x):
    """Grubbs statistic: largest distance from the mean in sample standard deviations."""
    v = _values(x)
    with _quiet():
        return float(np.max(np.abs(v - v.mean())) / np.std(v, ddof=1))


def std_outlier_test(x):
    """Standard deviation without the value farthest from the mean, over the full one."""
    v = _values(x)
    rest = np.delete(v, np.argmax(np.abs(v - v.mean())))
    with _quiet():
        return float(np.std(rest) / np.std(v))


# --- percentiles of the distribution ----------------------------------------------------

def _flux_ratio(v, width):
    p5, p95 = np.percentile(v, [5, 95])
    lo, hi = np.percentile(v, [50 - width / 2, 50 + width / 2])
    with _quiet():
        return float((hi - lo) / (p95 - p5))


def flux_percentile_ratio_mid20(x):
    """(60th - 40th percentile) / (95th - 5th percentile)."""
    return _flux_ratio(_values(x), 20)


def flux_percentile_ratio_mid35(x):
    """(67.5th - 32.5th percentile) / (95th - 5th percentile)."""
    return _flux_ratio(_values(x), 35)


def flux_percentile_ratio_mid50(x):
    """(75th - 25th percentile) / (95th - 5th percentile)."""
    return _flux_ratio(_values(x), 50)


def flux_percentile_ratio_mid65(x):
    """(82.5th - 17.5th percentile) / (95th - 5th percentile)."""
    return _flux_ratio(_values(x), 65)


def flux_percentile_ratio_mid80(x):
    """(90th - 10th percentile) / (95th - 5th percentile)."""
    return _flux_ratio(_values(x), 80)


def percent_difference_flux_percentile(x):
    """(95th - 5th percentile) / median."""
    v = _values(x)
    p5, p95 = np.percentile(v, [5, 95])
    with _quiet():
        return float((p95 - p5) / np.median(v))


def anderson_darling(x):
    """Anderson-Darling statistic of normality, mean and sample deviation estimated."""
    v = np.sort(_values(x))
    n = len(v)
    z = (v - v.mean()) / np.std(v, ddof=1)
    logcdf = special.log_ndtr(z)
    logsf = special.log_ndtr(-z)
    i = np.arange(1, n + 1)
    return float(-n - np.sum((2 * i - 1) / n * (logcdf + logsf[::-1])))


# --- energy, autocorrelation and models -------------------------------------------------

def abs_energy(x):
    """Sum of the squared values."""
    v = _values(x)
    return float(np.dot(v, v))


def sum_log_values(x):
    """Sum of the natural logarithms of the values."""
    with _quiet():
        return float(np.sum(np.log(_values(x))))


def energy_ratio_by_chunks(x):
    """Share of the energy in each of 4 consecutive chunks of the window."""
    v = _values(x)
    total = np.dot(v, v)
    with _quiet():
        return [float(np.dot(c, c) / total) for c in np.array_split(v, 4)]


def auto_correlation(x):
    """Lag-1 autocorrelation (biased estimator)."""
    return float(_acf(_values(x), 1)[1])


def auto_covariance(x):
    """Lag-1 autocovariance with divisor n."""
    v = _values(x)
    d = v - v.mean()
    return float(np.dot(d[:-1], d[1:]) / len(v))


def autocor_length(x):
    """First lag at which the autocorrelation falls below 1/e (the window length if never)."""
    v = _values(x)
    ac = _acf(v, len(v) - 1)
    below = np.nonzero(ac < math.exp(-1))[0]
    return int(below[0]) if len(below) else len(v)


def _agg_acf(x):
    v = _values(x)
    n = len(v)
    max_lag = min(10, n - 1)
    d = v - v.mean()
    var = np.mean(d * d)
    with _quiet():
        return np.array([np.dot(d[: n - k], d[k:]) / ((n - k) * var) for k in range(1, max_lag + 1)])


def agg_auto_correlation_mean(x):
    """Mean of the autocorrelations of lags 1..10 (each over its n - lag pairs)."""
    return float(np.mean(_agg_acf(x)))


def agg_auto_correlation_median(x):
    """Median of the autocorrelations of lags 1..10 (each over its n - lag pairs)."""
    return float(np.median(_agg_acf(x)))


def agg_auto_correlation_var(x):
    """Population variance of the autocorrelations of lags 1..10 (each over its n - lag pairs)."""
    return float(np.var(_agg_acf(x)))


def agg_auto_correlation_std(x):
    """Population standard deviation of the autocorrelations of lags 1..10 (each over its n - lag pairs)."""
    return float(np.std(_agg_acf(x)))


def partial_auto_correlation(x):
    """Partial autocorrelations of lags 1 to 3 (Durbin-Levinson on the biased autocorrelation)."""
    v = _values(x)
    max_lag = 3
    r = _acf(v, max_lag)
    pacf = []
    phi = np.zeros(0)
    for k in range(1, max_lag + 1):
        if k == 1:
            a = r[1]
        else:
            with _quiet():
                a = (r[k] - np.dot(phi, r[k - 1:0:-1])) / (1 - np.dot(phi, r[1:k]))
        phi = np.r_[phi - a * phi[::-1], a]
        pacf.append(float(a))
    return pacf


def time_reversal_asymmetry_statistic(x):
    """Mean of x[i+2]^2 x[i+1] - x[i+1] x[i]^2 (lag 1)."""
    v = _values(x)
    if len(v) < 3:
        return 0.0
    return float(np.mean(v[2:] ** 2 * v[1:-1] - v[1:-1] * v[:-2] ** 2))


def c3(x):
    """Mean of x[i+2] x[i+1] x[i] (lag 1)."""
    v = _values(x)
    if len(v) < 3:
        return 0.0
    return float(np.mean(v[2:] * v[1:-1] * v[:-2]))


def ar_coefficient(x):
    """Constant and two coefficients of an AR(2) model fitted by least squares."""
    v = _values(x)
    if len(v) < 4:
        return [np.nan, np.nan, np.nan]
    design = np.column_stack([np.ones(len(v) - 2), v[1:-1], v[:-2]])
    coef, *_ = np.linalg.lstsq(design, v[2:], rcond=None)
    return [float(c) for c in coef]


def friedrich_coefficients(x):
    """Coefficients (highest power first) of a cubic fitted to the change x[i+1] - x[i] against x[i]."""
    v = _values(x)
    if len(v) < 5:
        return [np.nan] * 4
    # The polynomial module's fit scales a column of zeros by 1; np.polyfit divides it by its
    # zero norm, so a window of zeros (or of values whose cubes underflow) failed to converge.
    return [float(c) for c in np.polynomial.polynomial.polyfit(v[:-1], np.diff(v), 3)[::-1]]


def max_langevin_fixed_point(x):
    """Largest real root of the cubic of `friedrich_coefficients`."""
    coef = friedrich_coefficients(x)
    if np.any(np.isnan(coef)):
        return np.nan
    roots = np.roots(coef)
    real = roots[np.abs(roots.imag) < 1e-9].real
    return float(real.max()) if len(real) else np.nan


@functools.lru_cache(maxsize=None)
def _adf_tuple_arguments():
    """The keyword that keeps statsmodels' `adfuller` returning its plain tuple: from 0.15 it
    announces (a FutureWarning at every call) that its default becomes a result object."""
    from statsmodels.tsa.stattools import adfuller
    return {"result_object": False} if "result_object" in inspect.signature(adfuller).parameters else {}


def _adf(v):
    from statsmodels.tsa.stattools import adfuller
    try:
        return adfuller(v, autolag="AIC", **_adf_tuple_arguments())
    except (ValueError, np.linalg.LinAlgError):
        return (np.nan, np.nan, np.nan)


def augmented_dickey_fuller_teststat(x):
    """Augmented Dickey-Fuller test statistic, lags chosen by AIC (NaN where the test cannot run)."""
    return float(_adf(_values(x))[0])


def augmented_dickey_fuller_p_value(x):
    """MacKinnon p-value of the augmented Dickey-Fuller test, lags chosen by AIC (NaN where it cannot run)."""
    return float(_adf(_values(x))[1])


def augmented_dickey_fuller_used_lag(x):
    """Number of lags that the augmented Dickey-Fuller test chose by AIC (NaN where it cannot run)."""
    return float(_adf(_values(x))[2])


def lumpiness(x):
    """Variance of the variances of consecutive chunks of 10 values."""
    v = _values(x)
    chunks = [v[i: i + 10] for i in range(0, len(v), 10)]
    return float(np.var([np.var(c) for c in chunks]))


def stability(x):
    """Variance of the means of consecutive chunks of 10 values."""
    v = _values(x)
    chunks = [v[i: i + 10] for i in range(0, len(v), 10)]
    return float(np.var([np.mean(c) for c in chunks]))


# --- spectrum and complexity ------------------------------------------------------------

def fft_coefficient_real(x):
    """Real parts of the one-sided discrete Fourier transform (n // 2 + 1 values)."""
    return [float(c) for c in np.fft.rfft(_values(x)).real]


def fft_coefficient_abs(x):
    """Magnitudes of the one-sided discrete Fourier transform (n // 2 + 1 values)."""
    return [float(c) for c in np.abs(np.fft.rfft(_values(x)))]


def fft_aggregated_centroid(x):
    """Centroid of the spectral magnitudes over the frequency indices."""
    return _fft_moments(_values(x))[0]


def fft_aggregated_variance(x):
    """Variance of the frequency indices weighted by the spectral magnitudes."""
    return _fft_moments(_values(x))[1]


def fft_aggregated_skew(x):
    """Skewness of the frequency indices weighted by the spectral magnitudes."""
    return _fft_moments(_values(x))[2]


def fft_aggregated_kurtosis(x):
    """Kurtosis (not the excess) of the frequency indices weighted by the spectral magnitudes."""
    return _fft_moments(_values(x))[3]


def _normalised_entropy(power):
    total = power.sum()
    if total == 0 or len(power) < 2:
        return np.nan
    p = power / total
    p = p[p > 0]
    return float(-np.sum(p * np.log2(p)) / math.log2(len(power)))


def fft_spectral_entropy(x):
    """Shannon entropy of the normalised periodogram, divided by log2 of its length."""
    v = _values(x)
    return _normalised_entropy(np.abs(np.fft.rfft(v - v.mean())) ** 2)


def welch_spectral_entropy(x):
    """Spectral entropy of Welch's power-spectrum estimate (segments of up to 256 values)."""
    v = _values(x)
    _, power = signal.welch(v, nperseg=min(256, len(v)))
    return _normalised_entropy(power)


def perm_entropy(x):
    """Permutation entropy of order 3 and delay 1, normalised by log2(3!)."""
    emb = _embed(_values(x), 3)
    if len(emb) == 0:
        return np.nan
    patterns = np.argsort(emb, axis=1, kind="stable")
    _, counts = np.unique(patterns, axis=0, return_counts=True)
    p = counts / counts.sum()
    return float(-np.sum(p * np.log2(p)) / math.log2(6))


def svd_entropy(x):
    """Entropy of the normalised singular values of the order-3 delay embedding, over log2(3)."""
    emb = _embed(_values(x), 3)
    if len(emb) == 0:
        return np.nan
    s = np.linalg.svd(emb, compute_uv=False)
    p = s / s.sum()
    p = p[p > 0]
    return float(-np.sum(p * np.log2(p)) / math.log2(3))


# Template pairs of one block of approximate_entropy's distances (32 MB of floats).
_APEN_BLOCK_CELLS = 1 << 22


def approximate_entropy(x):
    """Approximate entropy with embedding 2 and tolerance 0.2 standard deviations."""
    v = _values(x)
    r = 0.2 * np.std(v)

    def phi(m):
        emb = _embed(v, m)
        n = len(emb)
        if n == 0:
            return np.nan
        # The Chebyshev distances of a block of templates to all templates at a time, coordinate
        # by coordinate: the whole n x n x m difference array of a long window (60 GB for 50000
        # values) is never held.
        rows = max(1, _APEN_BLOCK_CELLS // n)
        share = np.empty(n)
        for start in range(0, n, rows):
            block = emb[start:start + rows]
            dist = np.abs(block[:, None, 0] - emb[None, :, 0])
            for j in range(1, m):
                np.maximum(dist, np.abs(block[:, None, j] - emb[None, :, j]), out=dist)
            share[start:start + rows] = np.mean(dist <= r, axis=1)
        return float(np.mean(np.log(share)))

    return phi(2) - phi(3)


def petrosian_fd(x):
    """Petrosian fractal dimension from the sign changes of the first differences."""
    v = _values(x)
    n = len(v)
    d = np.diff(v)
    n_delta = int(np.sum(d[1:] * d[:-1] < 0))
    with _quiet():
        return float(np.log10(n) / (np.log10(n) + np.log10(n / (n + 0.4 * n_delta))))


def katz_fd(x):
    """Katz fractal dimension of the curve (i, x[i])."""
    v = _values(x)
    steps = np.abs(np.diff(v))
    length = steps.sum()
    a = steps.mean()
    d = np.max(np.abs(v - v[0]))
    with _quiet():
        return float(np.log10(length / a) / np.log10(d / a))


def discrete_cosine(x):
    """Orthonormal type-II discrete cosine transform of the window."""
    # The fast transform: the n x n cosine basis of a long window (20 GB for 50000 values) is
    # never built.
    return [float(c) for c in fft.dct(_values(x), type=2, norm="ortho")]


def cotrenva(x):
    """Energies of the bands of a multilevel Haar wavelet decomposition.

    The window is decomposed to level floor(log2(n)) with periodic extension (an odd-length
    band is extended by repeating its last value); the result holds the energy of the
    approximation band followed by the detail bands from the coarsest to the finest.
    """
    approx = _values(x)
    level = int(math.floor(math.log2(len(approx)))) if len(approx) else 0
    details = []
    for _ in range(level):
        if len(approx) % 2:
            approx = np.r_[approx, approx[-1]]
        even, odd = approx[0::2], approx[1::2]
        details.append((even - odd) / math.sqrt(2.0))
        approx = (even + odd) / math.sqrt(2.0)
    bands = [approx] + details[::-1]
    return [float(np.dot(b, b)) for b in bands]


# --- whole-window transforms (one value per window value) -------------------------------

def identity(x):
    """The values of the window, as a list of floats."""
    return [float(c) for c in _values(x)]


def cumsum(x):
    """Cumulative sums of the values."""
    return [float(c) for c in np.cumsum(_values(x))]


def differencing(x):
    """Changes x[i+1] - x[i] (one value fewer than the window)."""
    return [float(c) for c in np.diff(_values(x))]


def relative_differencing(x):
    """Relative changes (x[i+1] - x[i]) / x[i]."""
    v = _values(x)
    with _quiet():
        return [float(c) for c in np.diff(v) / v[:-1]]


def z_score(x):
    """Values standardised by the window's mean and population standard deviation."""
    v = _values(x)
    with _quiet():
        return [float(c) for c in (v - v.mean()) / np.std(v)]


def quantize(x):
    """Index (0 to 9) of the equal-width bin of the window's range that holds each value."""
    v = _values(x)
    lo, hi = v.min(), v.max()
    if hi == lo:
        return [0] * len(v)
    return [int(b) for b in np.minimum(((v - lo) / (hi - lo) * 10).astype(int), 9)]


def logit(x):
    """log(p / (1 - p)) of the values clipped to the open interval (1e-6, 1 - 1e-6)."""
    p = np.clip(_values(x), 1e-6, 1 - 1e-6)
    return [float(c) for c in np.log(p / (1 - p))]


def ans_combe(x):
    """Anscombe transform 2 sqrt(x + 3/8)."""
    with _quiet():
        return [float(c) for c in 2.0 * np.sqrt(_values(x) + 0.375)]


def fisher(x):
    """Fisher z-transform artanh of the values clipped to (-1 + 1e-9, 1 - 1e-9)."""
    v = np.clip(_values(x), -1 + 1e-9, 1 - 1e-9)
    return [float(c) for c in 0.5 * np.log((1 + v) / (1 - v))]


def box_cox(x):
    """Box-Cox transform with the maximum-likelihood exponent.

    A window with values at or below 0 is first shifted so that its minimum is 1.
    """
    v = _values(x)
    if v.min() <= 0:
        v = v - v.min() + 1.0
    logv = np.log(v)
    n = len(v)

    def neg_llf(lmb):
        y = logv if abs(lmb) < 1e-12 else (v ** lmb - 1) / lmb
        return -((lmb - 1) * logv.sum() - n / 2 * math.log(np.var(y)))

    lmb = optimize.brent(neg_llf, brack=(-2.0, 2.0))
    y = logv if abs(lmb) < 1e-12 else (v ** lmb - 1) / lmb
    return [float(c) for c in y]


def piecewise_aggregate_mean(x):
    """Means of 4 consecutive segments of the window."""
    return [float(np.mean(c)) for c in _chunks(_values(x), 4)]


def piecewise_aggregate_median(x):
    """Medians of 4 consecutive segments of the window."""
    return [float(np.median(c)) for c in _chunks(_values(x), 4)]
