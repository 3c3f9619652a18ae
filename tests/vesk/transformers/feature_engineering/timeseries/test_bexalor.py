"""The feature registry and the feature-name tables of the transformer module."""

import random

import pytest

from varnex_ts_libs.vesk.transformers.feature_engineering.timeseries import bexalor, functions
from varnex_ts_libs.vesk.transformers.preprocessing import cadrimo

PANDAS_NAMES = ["mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt"]
RENAMED = {"absoluate_sum_of_change": "absoluate_sum_of_changes",
           "mean_second_derivate_central": "mean_second_derivative_central",
           "wavelet_feature_haar": "cotrenva"}


def test_mapping_holds_the_pandas_names_then_one_function_per_key():
    keys = list(bexalor.MAPPING)
    assert len(keys) == 138 and keys[:9] == PANDAS_NAMES
    assert keys[9] == "quantile_25" and keys[-2:] == ["wavelet_feature_haar", "identity"]
    assert all(bexalor.MAPPING[k] == k for k in PANDAS_NAMES)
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
