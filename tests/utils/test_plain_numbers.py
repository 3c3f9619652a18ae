"""Frames of pandas' nullable, Arrow-backed and sparse numbers give what the numpy frame of the same
numbers gives (NaN where they hold pd.NA), in the window transformers, the holdout split and the
trend-to-residual forecaster."""

import numpy as np
import pandas as pd
import pytest
import torch
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Ridge
from sklearn.pipeline import make_pipeline

from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.sklearn.jurmexa import WindowTransformerMTS
from varnex_ts_libs.sklearn.kestrune import (SmallDataWindowExogenousTransformer, SmallDataWindowTargetTransformer,
                                             SmallDataWindowTransformer)
from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.bristel.hostrabel import BristelInterpolator
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.rulvane import Rulvane
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.Sarquin import Sarquin
from varnex_ts_libs.utils._plain_numbers import plain_numbers
from varnex_ts_libs.utils.jindrelo import make_holdout_split
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import VESKTimeSeriesEstimator
from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund
from varnex_ts_libs.vesk.imputers.harquend import PCAImputer
from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import Flatten

ROWS = 40
_t = np.arange(ROWS)
VALUES = np.column_stack([np.round(20 + 3 * np.sin(_t / 3) + 0.2 * _t), np.round(10 + 2 * np.cos(_t / 5)), _t % 3])
MISSING_ROW = 5

# dtype, whether column 0 misses a value, and the numpy dtype of the same numbers
DTYPES = [
    ("Float64", False, "float64"), ("Float64", True, "float64"),
    ("float64[pyarrow]", False, "float64"), ("float64[pyarrow]", True, "float64"),
    ("Int64", False, "int64"), ("Int64", True, "float64"),
    ("int64[pyarrow]", False, "int64"), ("int32[pyarrow]", True, "float64"),
    (pd.SparseDtype(float, np.nan), False, "float64"), (pd.SparseDtype(float, np.nan), True, "float64"),
    (pd.SparseDtype(float, 0.0), False, "float64"), (pd.SparseDtype(float, 0.0), True, "float64"),
]


def _frames(dtype, missing, numpy_dtype):
    """The frame of `dtype` and the numpy frame of the same numbers (column 0 misses a value with
    `missing`; only that column then holds floats)."""
    typed, plain = {}, {}
    for i in range(VALUES.shape[1]):
        values = VALUES[:, i].copy()
        gap = missing and i == 0
        if gap:
            values[MISSING_ROW] = np.nan
        plain[i] = values if gap else values.astype(numpy_dtype)
        if isinstance(dtype, pd.SparseDtype):
            typed[i] = pd.arrays.SparseArray(values, fill_value=dtype.fill_value)
        else:
            typed[i] = pd.array([None if np.isnan(v) else v for v in values], dtype=dtype)
    return pd.DataFrame(typed), pd.DataFrame(plain)


def _holdout(X):
    return make_holdout_split(X, target_columns=[0], feature_columns=[0, 1], lookback_window=2, test_size=4)


def _parents(X):
    estimator = Sarquin()
    estimator.fit(X)
    return pd.DataFrame(estimator.get_weighted_causes()).to_numpy()


def _recurrent_unit_weights(X):
    torch.manual_seed(0)
    np.random.seed(0)  # the training windows are drawn with numpy's generator
    estimator = Rulvane(num_nodes=3, num_features=1, batch_size=10, block_size=5, max_iters=2)
    estimator.fit(X)
    return np.stack([np.asarray(w) for w in estimator.weight_dict.values()])


def _windowed_estimator(X):
    steps = [("flatten", Flatten([0, 1], [0], lookback_win=3)), ("ridge", Ridge())]
    return VESKTimeSeriesEstimator(steps, feature_columns=[0, 1], target_columns=[0], lookback_win=3).fit(X, X).predict(X)


def _flattened(X):
    windows, targets = Flatten([0, 1], [0], lookback_win=3).fit(X, X).transform(X, X)
    return windows, targets


def _windowed_regressor_forecast(X):
    # fitted on the numpy table (fit takes arrays only); the frame is the history predict rolls from
    model = VarnexWindowTransformedTargetRegressor(
        feature_columns=[0, 1], target_columns=[0, 1], lookback_window=3, prediction_horizon=2,
        regressor=make_pipeline(SmallDataWindowTransformer(lookback_window=3), SimpleImputer(), Ridge()))
    return model.fit(VALUES, VALUES).predict(X)


CALLS = {
    "lag-windows": lambda X: SmallDataWindowTransformer(lookback_window=3).fit(X).transform(X),
    "lag-windows-with-look-ahead": lambda X: SmallDataWindowExogenousTransformer(
        lookback_window=2, lookahead_columns=[1]).fit(X).transform(X),
    "lead-targets": lambda X: SmallDataWindowTargetTransformer(prediction_horizon=2).transform(X),
    "series-windows": lambda X: WindowTransformerMTS(lookback_window=3).fit_transform(X)[0],
    "series-windows-and-targets": lambda X: WindowTransformerMTS(lookback_window=3).fit_transform(X, X),
    "holdout-split": _holdout,
    "trend-to-residual": lambda X: Fravlund(target_columns=[0], prediction_win=3, lookback_win=2).fit(X).predict(None),
    "trend-to-residual-exogenous": lambda X: Fravlund(target_columns=[0], feature_columns=[0, 1], prediction_win=2,
                                                      lookback_win=2).fit(X).predict(X),
    "max-min-parents": _parents,
    "statistical-recurrent-unit": _recurrent_unit_weights,
    "flatten": _flattened,
    "windowed-estimator": _windowed_estimator,
    "statistical-forecaster": lambda X: BristelForecaster(algorithm="hw", prediction_horizon=3, samples_per_season=4,
                                                          target_columns=[0, 1]).fit(X).predict(None),
    "engine-interpolator": lambda X: BristelInterpolator(interpolator_type="linear").fit_transform(X),
    "decomposition-imputer": lambda X: PCAImputer().fit_transform(X),
    "best-interpolation-imputer": lambda X: PreMLImputer().fit(X).transform(X),
    "windowed-regressor-forecast": _windowed_regressor_forecast,
}


def _outcome(call, X):
    try:
        result = call(X)
    except Exception as e:  # the same refusal is expected of both frames
        return type(e)
    parts = result if isinstance(result, tuple) else (result,)
    return [np.asarray(p) for p in parts]


@pytest.mark.parametrize("dtype,missing,numpy_dtype", DTYPES,
                         ids=[f"{d}{'-NA' if m else ''}" for d, m, _ in DTYPES])
@pytest.mark.parametrize("name", CALLS)
def test_extension_numbers_give_what_numpy_numbers_give(name, dtype, missing, numpy_dtype):
    typed, plain = _frames(dtype, missing, numpy_dtype)
    assert typed.dtypes[0] == (dtype if isinstance(dtype, pd.SparseDtype) else pd.api.types.pandas_dtype(dtype))
    assert typed[0].isna().any() == missing
    want, got = _outcome(CALLS[name], plain), _outcome(CALLS[name], typed)
    if isinstance(want, type):
        assert got is want
        return
    assert not isinstance(got, type), f"{got.__name__} where the numpy frame gives a result"
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        np.testing.assert_array_equal(g, w)


def test_plain_numbers_keeps_other_columns_labels_and_index():
    frame = pd.DataFrame({"n": pd.array([1, None], dtype="Int64"), "s": ["a", "b"], "c": pd.Categorical([1, 2]),
                          "b": pd.array([True, False], dtype="bool[pyarrow]")}, index=[7, 7])
    plain = plain_numbers(frame)
    assert list(plain.columns) == ["n", "s", "c", "b"] and list(plain.index) == [7, 7]
    assert [str(d) for d in plain.dtypes[["n", "b"]]] == ["float64", "bool"]
    assert plain.dtypes["s"] == frame.dtypes["s"] and plain.dtypes["c"] == frame.dtypes["c"]
    assert np.isnan(plain["n"][1:]).all() and plain["s"].tolist() == ["a", "b"]
    numpy_frame = pd.DataFrame({"a": [1.0]})
    assert plain_numbers(numpy_frame) is numpy_frame
