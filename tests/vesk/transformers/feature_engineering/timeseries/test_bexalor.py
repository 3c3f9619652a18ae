"""The feature registry and the feature-name tables of the transformer module."""

import random

import pytest

from varnex_ts_libs.vesk.transformers.feature_engineering.timeseries import bexalor, functions
from varnex_ts_libs.vesk.transformers.preprocessing import cadrimo

PANDAS_NAMES = ["mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt"]
# Every key of the registry in its order (the order of a random draw depends on it).
KEYS = [
    "mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt", "quantile_25", "quantile_75",
    "quantile_range", "rate_of_change", "sum_of_change", "absoluate_sum_of_change", "trend_slop", "abs_energy",
    "mean_abs_change", "mean_change", "mean_second_derivate_central", "count_above_mean", "count_below_mean",
    "corr_coefficient", "delta_diff", "past_value", "fft_coefficient_real", "fft_coefficient_abs",
    "fft_aggregated_centroid", "fft_aggregated_skew", "variance", "last_location_of_maximum",
    "last_location_of_minimum", "first_location_of_maximum", "first_location_of_minimum", "ratio_beyond_r_sigma",
    "large_standard_deviation", "longest_strike_below_mean", "longest_strike_above_mean",
    "percentage_of_reoccurring_datapoints_to_all_datapoints", "percentage_of_reoccurring_values_to_all_values",
    "sum_of_reoccurring_values", "sum_of_reoccurring_data_points", "ratio_unique_value_number_to_time_series_length",
    "amplitude", "rate_of_cumulative_sum", "mean_variance", "autocor_length", "outlier_segment_count",
    "small_kurtosis", "median_abs_dev", "median_buffer_range_percentage", "pair_slope_trend",
    "flux_percentile_ratio_mid20", "flux_percentile_ratio_mid35", "flux_percentile_ratio_mid50",
    "flux_percentile_ratio_mid65", "flux_percentile_ratio_mid80", "percent_difference_flux_percentile",
    "percent_amplitude", "anderson_darling", "g_skew", "cumsum", "quantize", "box_cox", "differencing",
    "relative_differencing", "logit", "ans_combe", "fisher", "lumpiness", "stability", "median_crossing_points",
    "mean_crossing_points", "flat_spots", "high_low_mu", "burstiness", "improved_burstiness", "pearson_skewness",
    "bowley_skewness", "histogram_mode", "moments", "mean_outlier_test", "std_outlier_test",
    "piecewise_aggregate_mean", "piecewise_aggregate_median", "p_left", "proportion_values_positive",
    "proportion_values_zero", "mean_abs_dev", "trimmed_mean", "unique_prop", "proportion_within_std_mean",
    "proportion_within_std_median", "coefficient_variation", "mle_gaussian", "mle_uniform",
    "variance_larger_than_standard_deviation", "has_duplicate_max", "has_duplicate_min", "has_duplicate",
    "approximate_entropy", "auto_correlation", "auto_covariance", "time_reversal_asymmetry_statistic", "c3",
    "cid_ce", "ar_coefficient", "symmetry_looking", "agg_auto_correlation_var", "agg_auto_correlation_median",
    "agg_auto_correlation_mean", "agg_auto_correlation_std", "energy_ratio_by_chunks", "index_mass_quantile",
    "friedrich_coefficients", "augmented_dickey_fuller_teststat", "augmented_dickey_fuller_p_value",
    "augmented_dickey_fuller_used_lag", "partial_auto_correlation", "fft_aggregated_variance",
    "fft_aggregated_kurtosis", "max_langevin_fixed_point", "petrosian_fd", "katz_fd", "perm_entropy",
    "fft_spectral_entropy", "welch_spectral_entropy", "svd_entropy", "discrete_cosine",
    "normalised_count_above_mean", "normalised_count_below_mean", "sum_log_values", "mode_abs_change",
    "geometric_mean", "count_nan", "z_score", "wavelet_feature_haar", "identity",
]
RENAMED = {"absoluate_sum_of_change": "absoluate_sum_of_changes",
           "mean_second_derivate_central": "mean_second_derivative_central",
           "wavelet_feature_haar": "cotrenva"}


def test_mapping_holds_the_pandas_names_then_one_function_per_key():
    keys = list(bexalor.MAPPING)
    assert keys == KEYS and keys[:9] == PANDAS_NAMES
    assert keys[9] == "quantile_25" and keys[-2:] == ["wavelet_feature_haar", "identity"]
    assert all(bexalor.MAPPING[k] is k for k in keys[:9])
    funcs = [bexalor.MAPPING[k] for k in keys[9:]]
    assert len({id(f) for f in funcs}) == 129
    for key, func in zip(keys[9:], funcs):
        assert func is getattr(functions, RENAMED.get(key, key)) is getattr(bexalor, func.__name__)


def test_mapper_resolves_only_registry_keys():
    assert bexalor.mapper("absoluate_sum_of_change") is functions.absoluate_sum_of_changes
    assert bexalor.mapper(name="wavelet_feature_haar") is functions.cotrenva
    assert bexalor.mapper("mean") == "mean"
    for missing in ("absoluate_sum_of_changes", "mean_second_derivative_central", "cotrenva", "Mean"):
        with pytest.raises(KeyError):
            bexalor.mapper(missing)


def test_random_featureset_splits_the_draw():
    assert bexalor.get_random_featureset(0) == (None, None)
    pd_names, np_names = bexalor.get_random_featureset(138)
    assert sorted(pd_names) == sorted(PANDAS_NAMES) and len(np_names) == 129
    with pytest.raises(ValueError):
        bexalor.get_random_featureset(139)
    random.seed(7)
    first = bexalor.get_random_featureset(12)
    random.seed(7)
    assert bexalor.get_random_featureset(feature_set_size=12) == first
    drawn = (first[0] or []) + (first[1] or [])
    assert len(set(drawn)) == 12 and all(name in bexalor.MAPPING for name in drawn)


def test_feature_tables_of_the_transformer_module():
    assert cadrimo.FUNC_LIST_UNION == cadrimo.FUNC_LIST_ASS + [
        "wavelet_feature_haar", "fft_coefficient_real", "quantile_25", "quantile_75", "quantile_range"]
    assert len(cadrimo.FUNC_LIST_ASS) == 13 and len(cadrimo.FUNC_LIST_UNION) == 18
    assert cadrimo.PD_FUNC_LIST_UNION == ["mean", "max", "min", "median", "sum", "std", "var", "sum", "skew", "kurt"]
    assert cadrimo.FUNC_LIST_UNION is not cadrimo.FUNC_LIST_ASS
    for name in cadrimo.FUNC_LIST_UNION:
        assert callable(cadrimo.mapper(name))
