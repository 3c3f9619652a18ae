"""Every window feature function against an independent computation on a few windows."""

import io
import itertools
import math
import subprocess
import sys
import textwrap
from collections import Counter

import numpy as np
import pandas as pd
import pytest
import pywt
from scipy import fft, linalg, signal, special, stats
from statsmodels.tsa import stattools
from statsmodels.tsa.adfvalues import mackinnonp
from statsmodels.tsa.ar_model import AutoReg

from varnex_ts_libs.vesk.transformers.feature_engineering.timeseries import bexalor, functions

pytestmark = [pytest.mark.filterwarnings("error::FutureWarning"),
              pytest.mark.filterwarnings("ignore::RuntimeWarning")]

_rng = np.random.default_rng(11)
NORMAL = _rng.normal(size=32)
SMALL_INTS = _rng.integers(0, 6, size=40).astype(float)  # repeats, ties and zeros
POSITIVE = 5 + _rng.gamma(2.0, size=24)
UNIT = _rng.uniform(0.05, 0.95, size=20)
TREND = np.cumsum(_rng.normal(0.3, 1.0, size=64))
DEFAULT = (NORMAL, SMALL_INTS, POSITIVE)


def _n(v):
    return len(v)


def _runs(mask):
    return max((len(list(g)) for k, g in itertools.groupby(mask) if k), default=0)


def _weighted_moments(v):
    mag = np.abs(fft.rfft(v))
    idx = np.arange(len(mag))
    c = np.average(idx, weights=mag)
    var = np.average((idx - c) ** 2, weights=mag)
    return c, var, np.average((idx - c) ** 3, weights=mag) / var ** 1.5, np.average((idx - c) ** 4, weights=mag) / var ** 2


def _pct(v, q):
    return stats.scoreatpercentile(v, q)


def _flux(v, width):
    return (_pct(v, 50 + width / 2) - _pct(v, 50 - width / 2)) / (_pct(v, 95) - _pct(v, 5))


def _agg_acf(v):
    n, d = len(v), v - v.mean()
    full = np.correlate(d, d, mode="full")[n - 1:]
    lags = np.arange(1, min(10, n - 1) + 1)
    return full[lags] / ((n - lags) * np.var(v))


def _approximate_entropy(v, m=2, k=0.2):
    r = k * np.std(v)

    def phi(mm):
        templates = [v[i:i + mm] for i in range(len(v) - mm + 1)]
        share = [sum(np.max(np.abs(a - b)) <= r for b in templates) / len(templates) for a in templates]
        return np.mean(np.log(share))

    return phi(m) - phi(m + 1)


def _adf_oracle(v):
    stat, _, lag, *_ = stattools.adfuller(v, autolag="AIC", result_object=False)
    dy = np.diff(v)
    rows = len(dy) - lag
    cols = [v[lag:-1], np.ones(rows)] + [dy[lag - j: len(dy) - j] for j in range(1, lag + 1)]
    design = np.column_stack(cols)
    target = dy[lag:]
    beta, res, *_ = np.linalg.lstsq(design, target, rcond=None)
    resid = target - design @ beta
    sigma2 = resid @ resid / (rows - design.shape[1])
    se = math.sqrt(sigma2 * np.linalg.inv(design.T @ design)[0, 0])
    return beta[0] / se, lag


def _haar_energies(v):
    level = int(math.floor(math.log2(len(v))))
    return [np.sum(b ** 2) for b in pywt.wavedec(v, "haar", mode="periodization", level=level)]


def _embedding(v, order=3):
    return np.array([v[i:i + order] for i in range(len(v) - order + 1)])


def _perm_entropy(v):
    counts = Counter(tuple(np.argsort(w, kind="stable")) for w in _embedding(v))
    return stats.entropy(list(counts.values()), base=2) / math.log2(6)


def _bins10(v):
    return stats.binned_statistic(v, v, bins=10).binnumber - 1


def _cross(v, level):
    side = np.where(v <= level, 0, 1)
    return int(np.count_nonzero(np.diff(side)))


# name: (oracle, windows)
ORACLES = {
    "quantile_25": (lambda v: _pct(v, 25), DEFAULT),
    "quantile_75": (lambda v: _pct(v, 75), DEFAULT),
    "quantile_range": (lambda v: stats.iqr(v), DEFAULT),
    "rate_of_change": (lambda v: v[-1] / v[0] - 1, DEFAULT),
    "sum_of_change": (lambda v: v[-1] - v[0], DEFAULT),
    "absoluate_sum_of_changes": (lambda v: sum(abs(b - a) for a, b in zip(v, v[1:])), DEFAULT),
    "trend_slop": (lambda v: stats.linregress(np.arange(_n(v)), v).slope, DEFAULT + (TREND,)),
    "abs_energy": (lambda v: np.linalg.norm(v) ** 2, DEFAULT),
    "mean_abs_change": (lambda v: np.mean([abs(b - a) for a, b in zip(v, v[1:])]), DEFAULT),
    "mean_change": (lambda v: (v[-1] - v[0]) / (_n(v) - 1), DEFAULT),
    "mean_second_derivative_central": (lambda v: np.mean(np.convolve(v, [1, -2, 1], "valid")) / 2, DEFAULT),
    "count_above_mean": (lambda v: sum(x > np.mean(v) for x in v), DEFAULT),
    "count_below_mean": (lambda v: sum(x < np.mean(v) for x in v), DEFAULT),
    "corr_coefficient": (lambda v: stats.pearsonr(np.arange(_n(v)), v)[0], DEFAULT + (TREND,)),
    "delta_diff": (lambda v: v[-1] - v[-2], DEFAULT),
    "past_value": (lambda v: v[-1], DEFAULT),
    "fft_coefficient_real": (lambda v: fft.rfft(v).real, DEFAULT),
    "fft_coefficient_abs": (lambda v: np.abs(fft.rfft(v)), DEFAULT),
    "fft_aggregated_centroid": (lambda v: _weighted_moments(v)[0], DEFAULT),
    "fft_aggregated_variance": (lambda v: _weighted_moments(v)[1], DEFAULT),
    "fft_aggregated_skew": (lambda v: _weighted_moments(v)[2], DEFAULT),
    "fft_aggregated_kurtosis": (lambda v: _weighted_moments(v)[3], DEFAULT),
    "variance": (lambda v: stats.describe(v).variance * (_n(v) - 1) / _n(v), DEFAULT),
    "last_location_of_maximum": (lambda v: (np.flatnonzero(v == v.max())[-1] + 1) / _n(v), DEFAULT),
    "last_location_of_minimum": (lambda v: (np.flatnonzero(v == v.min())[-1] + 1) / _n(v), DEFAULT),
    "first_location_of_maximum": (lambda v: np.flatnonzero(v == v.max())[0] / _n(v), DEFAULT),
    "first_location_of_minimum": (lambda v: np.flatnonzero(v == v.min())[0] / _n(v), DEFAULT),
    "ratio_beyond_r_sigma": (lambda v: np.mean(np.abs(stats.zscore(v)) > 1), DEFAULT),
    "large_standard_deviation": (lambda v: np.std(v) > 0.25 * np.ptp(v), DEFAULT + (np.r_[0.0, 0, 0, 10],)),
    "longest_strike_below_mean": (lambda v: _runs(v < v.mean()), DEFAULT),
    "longest_strike_above_mean": (lambda v: _runs(v > v.mean()), DEFAULT),
    "percentage_of_reoccurring_datapoints_to_all_datapoints": (
        lambda v: sum(c for c in Counter(v).values() if c > 1) / _n(v), DEFAULT),
    "percentage_of_reoccurring_values_to_all_values": (
        lambda v: sum(c > 1 for c in Counter(v).values()) / len(Counter(v)), DEFAULT),
    "sum_of_reoccurring_values": (lambda v: sum(k for k, c in Counter(v).items() if c > 1), DEFAULT),
    "sum_of_reoccurring_data_points": (lambda v: sum(k * c for k, c in Counter(v).items() if c > 1), DEFAULT),
    "ratio_unique_value_number_to_time_series_length": (lambda v: len(set(v)) / _n(v), DEFAULT),
    "amplitude": (lambda v: np.ptp(v) / 2, DEFAULT),
    "rate_of_cumulative_sum": (lambda v: np.ptp(np.cumsum(stats.zscore(v))) / _n(v), DEFAULT),
    "mean_variance": (lambda v: stats.variation(v), DEFAULT),
    "autocor_length": (lambda v: int(np.argmax(stattools.acf(v, nlags=_n(v) - 1, fft=False) < math.exp(-1))),
                       DEFAULT + (TREND,)),
    "outlier_segment_count": (lambda v: sum(1 for k, _ in itertools.groupby(np.abs(stats.zscore(v)) > 2) if k),
                              DEFAULT + (np.r_[np.zeros(20), 9, 9, 0, 0, -9, np.zeros(10)],)),
    "small_kurtosis": (lambda v: stats.kurtosis(v, bias=False), DEFAULT),
    "median_abs_dev": (lambda v: stats.median_abs_deviation(v), DEFAULT),
    "median_buffer_range_percentage": (lambda v: np.mean(np.abs(v - np.median(v)) < np.ptp(v) / 10), DEFAULT),
    "pair_slope_trend": (lambda v: np.mean(np.sign(np.diff(v[-30:]))), DEFAULT),
    "flux_percentile_ratio_mid20": (lambda v: _flux(v, 20), DEFAULT),
    "flux_percentile_ratio_mid35": (lambda v: _flux(v, 35), DEFAULT),
    "flux_percentile_ratio_mid50": (lambda v: _flux(v, 50), DEFAULT),
    "flux_percentile_ratio_mid65": (lambda v: _flux(v, 65), DEFAULT),
    "flux_percentile_ratio_mid80": (lambda v: _flux(v, 80), DEFAULT),
    "percent_difference_flux_percentile": (lambda v: (_pct(v, 95) - _pct(v, 5)) / np.median(v), DEFAULT),
    "percent_amplitude": (lambda v: np.max(np.abs(v - np.median(v))) / np.median(v), DEFAULT),
    "anderson_darling": (lambda v: stats.anderson(v, dist="norm", method="interpolate").statistic, DEFAULT),
    "g_skew": (lambda v: stats.skew(v, bias=False), DEFAULT),
    "cumsum": (lambda v: list(itertools.accumulate(v)), DEFAULT),
    "quantize": (_bins10, (NORMAL, POSITIVE)),
    "box_cox": (lambda v: stats.boxcox(v)[0], (POSITIVE, UNIT, SMALL_INTS + 1)),
    "differencing": (lambda v: v[1:] - v[:-1], DEFAULT),
    "relative_differencing": (lambda v: v[1:] / v[:-1] - 1, (POSITIVE, UNIT)),
    "logit": (lambda v: special.logit(v), (UNIT,)),
    "ans_combe": (lambda v: 2 * np.sqrt(v + 3 / 8), (SMALL_INTS, POSITIVE)),
    "fisher": (lambda v: np.arctanh(v), (UNIT, UNIT - 0.5)),
    "lumpiness": (lambda v: np.var(np.var(v.reshape(-1, 10), axis=1)), (SMALL_INTS, UNIT)),
    "stability": (lambda v: np.var(np.mean(v.reshape(-1, 10), axis=1)), (SMALL_INTS, UNIT)),
    "median_crossing_points": (lambda v: _cross(v, np.median(v)), DEFAULT),
    "mean_crossing_points": (lambda v: _cross(v, np.mean(v)), DEFAULT),
    "flat_spots": (lambda v: max(len(list(g)) for _, g in itertools.groupby(_bins10(v))), DEFAULT),
    "high_low_mu": (lambda v: (v[v > v.mean()].mean() - v.mean()) / (v.mean() - v[v < v.mean()].mean()), DEFAULT),
    "burstiness": (lambda v: (np.std(v) - np.mean(v)) / (np.std(v) + np.mean(v)), DEFAULT),
    "improved_burstiness": (
        lambda v: (math.sqrt(_n(v) + 1) * stats.variation(v) - math.sqrt(_n(v) - 1))
        / ((math.sqrt(_n(v) + 1) - 2) * stats.variation(v) + math.sqrt(_n(v) - 1)), DEFAULT),
    "pearson_skewness": (lambda v: 3 * (np.mean(v) - np.median(v)) / np.std(v), DEFAULT),
    "bowley_skewness": (lambda v: (_pct(v, 75) + _pct(v, 25) - 2 * np.median(v)) / stats.iqr(v), DEFAULT),
    "histogram_mode": (lambda v: (lambda r: (r.bin_edges[np.argmax(r.statistic)] + r.bin_edges[np.argmax(
        r.statistic) + 1]) / 2)(stats.binned_statistic(v, v, "count", bins=10)), DEFAULT),
    "moments": (lambda v: [np.mean(v), np.var(v), stats.skew(v), stats.kurtosis(v)], DEFAULT),
    "mean_outlier_test": (lambda v: np.max(np.abs(stats.zscore(v, ddof=1))), DEFAULT),
    "std_outlier_test": (lambda v: np.std(np.delete(v, np.argmax(np.abs(stats.zscore(v))))) / np.std(v), DEFAULT),
    "piecewise_aggregate_mean": (lambda v: v.reshape(4, -1).mean(axis=1), DEFAULT),
    "piecewise_aggregate_median": (lambda v: np.median(v.reshape(4, -1), axis=1), DEFAULT),
    "p_left": (lambda v: np.quantile(np.abs(stats.zscore(v)), 0.9), DEFAULT),
    "proportion_values_positive": (lambda v: sum(x > 0 for x in v) / _n(v), DEFAULT),
    "proportion_values_zero": (lambda v: sum(x == 0 for x in v) / _n(v), DEFAULT),
    "mean_abs_dev": (lambda v: np.mean(np.abs(v - np.mean(v))), DEFAULT),
    "trimmed_mean": (lambda v: stats.trim_mean(v, 0.1), DEFAULT),
    "unique_prop": (lambda v: sum(c == 1 for c in Counter(v).values()) / _n(v), DEFAULT),
    "proportion_within_std_mean": (lambda v: np.mean(np.abs(stats.zscore(v)) <= 1), DEFAULT),
    "proportion_within_std_median": (lambda v: np.mean(np.abs(v - np.median(v)) <= np.std(v)), DEFAULT),
    "coefficient_variation": (lambda v: stats.variation(v), DEFAULT),
    "mle_gaussian": (lambda v: stats.norm.fit(v), DEFAULT),
    "mle_uniform": (lambda v: stats.uniform.fit(v), DEFAULT),
    "variance_larger_than_standard_deviation": (lambda v: np.var(v) > 1, DEFAULT + (UNIT,)),
    "has_duplicate_max": (lambda v: Counter(v)[max(v)] > 1, DEFAULT + (SMALL_INTS[:5],)),
    "has_duplicate_min": (lambda v: Counter(v)[min(v)] > 1, DEFAULT),
    "has_duplicate": (lambda v: len(set(v)) < _n(v), DEFAULT),
    "approximate_entropy": (_approximate_entropy, DEFAULT),
    "auto_correlation": (lambda v: stattools.acf(v, nlags=1, fft=False)[1], DEFAULT),
    "auto_covariance": (lambda v: stattools.acovf(v, nlag=1)[1], DEFAULT),
    "time_reversal_asymmetry_statistic": (
        lambda v: np.mean([v[i + 2] ** 2 * v[i + 1] - v[i + 1] * v[i] ** 2 for i in range(_n(v) - 2)]), DEFAULT),
    "c3": (lambda v: np.mean([v[i + 2] * v[i + 1] * v[i] for i in range(_n(v) - 2)]), DEFAULT),
    "cid_ce": (lambda v: np.linalg.norm(np.diff(v)), DEFAULT),
    "ar_coefficient": (lambda v: AutoReg(v, lags=2, trend="c").fit().params, DEFAULT + (TREND,)),
    "symmetry_looking": (lambda v: abs(np.mean(v) - np.median(v)) < 0.1 * np.ptp(v), DEFAULT),
    "agg_auto_correlation_var": (lambda v: np.var(_agg_acf(v)), DEFAULT),
    "agg_auto_correlation_median": (lambda v: np.median(_agg_acf(v)), DEFAULT),
    "agg_auto_correlation_mean": (lambda v: np.mean(_agg_acf(v)), DEFAULT),
    "agg_auto_correlation_std": (lambda v: np.std(_agg_acf(v)), DEFAULT),
    "energy_ratio_by_chunks": (lambda v: (v.reshape(4, -1) ** 2).sum(axis=1) / np.sum(v ** 2), DEFAULT),
    "index_mass_quantile": (lambda v: (np.searchsorted(np.cumsum(np.abs(v)), np.sum(np.abs(v)) / 2) + 1) / _n(v),
                            DEFAULT),
    "friedrich_coefficients": (lambda v: np.polynomial.polynomial.polyfit(v[:-1], np.diff(v), 3)[::-1], DEFAULT),
    "max_langevin_fixed_point": (
        lambda v: max(r.real for r in np.polynomial.Polynomial(
            np.polynomial.polynomial.polyfit(v[:-1], np.diff(v), 3)).roots() if abs(r.imag) < 1e-9), DEFAULT),
    "augmented_dickey_fuller_teststat": (lambda v: _adf_oracle(v)[0], (NORMAL, TREND)),
    "augmented_dickey_fuller_p_value": (lambda v: mackinnonp(_adf_oracle(v)[0], regression="c", N=1),
                                        (NORMAL, TREND)),
    "augmented_dickey_fuller_used_lag": (lambda v: _adf_oracle(v)[1], (NORMAL, TREND)),
    "partial_auto_correlation": (lambda v: stattools.pacf(v, nlags=3, method="ldb")[1:], DEFAULT + (TREND,)),
    "petrosian_fd": (lambda v: (lambda n, nd: math.log10(n) / (math.log10(n) + math.log10(n / (n + 0.4 * nd))))(
        _n(v), sum(1 for a, b in zip(np.diff(v), np.diff(v)[1:]) if a * b < 0)), DEFAULT),
    "katz_fd": (lambda v: (lambda L, a, d: math.log10(L / a) / math.log10(d / a))(
        sum(abs(np.diff(v))), np.mean(abs(np.diff(v))), max(abs(x - v[0]) for x in v)), DEFAULT),
    "perm_entropy": (_perm_entropy, DEFAULT),
    "fft_spectral_entropy": (
        lambda v: stats.entropy(np.abs(fft.rfft(v - v.mean())) ** 2, base=2) / math.log2(_n(v) // 2 + 1), DEFAULT),
    "welch_spectral_entropy": (
        lambda v: stats.entropy(signal.welch(v, nperseg=min(256, _n(v)))[1], base=2)
        / math.log2(len(signal.welch(v, nperseg=min(256, _n(v)))[1])), DEFAULT),
    "svd_entropy": (lambda v: stats.entropy(linalg.svdvals(_embedding(v)), base=2) / math.log2(3), DEFAULT),
    "discrete_cosine": (lambda v: fft.dct(v, norm="ortho"), DEFAULT),
    "normalised_count_above_mean": (lambda v: np.mean(v > np.mean(v)), DEFAULT),
    "normalised_count_below_mean": (lambda v: np.mean(v < np.mean(v)), DEFAULT),
    "sum_log_values": (lambda v: _n(v) * math.log(stats.gmean(v)), (POSITIVE, UNIT)),
    "mode_abs_change": (lambda v: stats.mode(np.abs(np.diff(v))).mode, DEFAULT),
    "geometric_mean": (lambda v: stats.gmean(v), (POSITIVE, UNIT)),
    "count_nan": (lambda v: int(pd.isna(v).sum()), (NORMAL, np.r_[1.0, np.nan, 2.0, np.nan])),
    "z_score": (lambda v: stats.zscore(v), DEFAULT),
    "cotrenva": (_haar_energies, DEFAULT + (np.arange(7.0),)),
    "identity": (lambda v: v, DEFAULT),
}


def test_every_registry_function_has_an_oracle():
    names = {f.__name__ for f in bexalor.MAPPING.values() if callable(f)}
    assert names == set(ORACLES) and len(names) == 129


@pytest.mark.parametrize("name", ORACLES)
def test_feature_function_matches_an_independent_computation(name):
    oracle, windows = ORACLES[name]
    func = getattr(functions, name)
    for window in windows:
        got = func(pd.Series(window))
        want = oracle(np.asarray(window, dtype=float))
        if isinstance(got, list):
            assert len(got) == len(np.ravel(want))
        else:
            assert np.ndim(got) == 0
        np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float).ravel()
                                   if isinstance(got, list) else float(want), rtol=1e-6, atol=1e-9,
                                   equal_nan=True, err_msg=f"{name} on a window of {len(window)}")


# Flat windows: a run of zeros or of one large value (counts, prices in cents, epoch stamps).
FLAT_WINDOWS = {
    "histogram_mode-of-1e16": ("histogram_mode", np.full(8, 1e16), 1e16),
    "histogram_mode-of-epoch-ns": ("histogram_mode", np.full(8, 1.7e18), 1.7e18),
    "histogram_mode-of-3": ("histogram_mode", np.full(8, 3.0), 3.05),
    "friedrich_coefficients-of-zeros": ("friedrich_coefficients", np.zeros(8), [0.0] * 4),
    "friedrich_coefficients-of-denormals": ("friedrich_coefficients", np.full(8, 1e-310), [0.0] * 4),
    "max_langevin_fixed_point-of-zeros": ("max_langevin_fixed_point", np.zeros(8), np.nan),
}


@pytest.mark.filterwarnings("ignore:The fit may be poorly conditioned")
@pytest.mark.parametrize("case", FLAT_WINDOWS.values(), ids=FLAT_WINDOWS.keys())
def test_flat_window_features(case):
    name, window, want = case
    got = getattr(functions, name)(pd.Series(window))
    np.testing.assert_allclose(np.asarray(got, dtype=float), want, rtol=1e-12, atol=0, equal_nan=True)


@pytest.mark.parametrize("name", ["approximate_entropy", "discrete_cosine"])
def test_long_window_feature_memory_stays_linear(name):
    """A window of 4500 values is computed with 256 MB of address space to spare (an all-pairs
    array of the window needs 162 MB or more, and the computations held several at once)."""
    code = textwrap.dedent("""
        import resource
        import sys
        import numpy as np
        from varnex_ts_libs.vesk.transformers.feature_engineering.timeseries import functions
        window = np.random.default_rng(5).normal(size=4500)
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), used + (256 << 20)))
        np.save(sys.stdout.buffer, np.asarray(functions.%s(window), dtype=float))
        """) % name
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=240)
    assert run.returncode == 0, run.stderr.decode()[-2000:]
    got = np.load(io.BytesIO(run.stdout))
    window = np.random.default_rng(5).normal(size=4500)
    want = ORACLES[name][0](window) if name == "discrete_cosine" else _approximate_entropy_of_blocks(window)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)


def _approximate_entropy_of_blocks(v, m=2, k=0.2):
    r = k * np.std(v)

    def phi(mm):
        emb = np.stack([v[i:len(v) - mm + 1 + i] for i in range(mm)], axis=1)
        share = np.concatenate([np.mean(np.max(np.abs(rows[:, None, :] - emb[None, :, :]), axis=2) <= r, axis=1)
                                for rows in np.array_split(emb, 60)])
        return np.mean(np.log(share))

    return phi(m) - phi(m + 1)
