"""Tables in containers other than a dense numpy array: each entry point either takes the container
as the dense table it stands for (the same numbers as from the array) or refuses it with a
TypeError that names the container and the conversion, never an error from inside numpy or pandas
about an index, a sequence or a missing attribute."""

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import make_pipeline

from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.sklearn.jurmexa import (StandardRowMeanCenter, StandardRowMeanCenterMTS,
                                            WindowStandardRowMeanCenterMTS, WindowStandardRowMeanCenterUTS,
                                            WindowTransformerMTS)
from varnex_ts_libs.sklearn.kestrune import (SmallDataWindowExogenousTransformer, SmallDataWindowTargetTransformer,
                                             SmallDataWindowTransformer)
from varnex_ts_libs.transforms import imputers
from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel
from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import VESKTimeSeriesEstimator
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import Flatten


def _table(rows=60, gaps=False):
    t = np.arange(float(rows))
    X = np.column_stack([10 + np.sin(t / 3) + 0.02 * t, 20 + np.cos(t / 4)])
    if gaps:
        X[[4, 11, 12, 30], 0] = np.nan
        X[[7, 41], 1] = np.nan
    return X


def _bristel_forecast(X):
    return BristelForecaster(algorithm="hw", prediction_horizon=3, samples_per_season=6).fit(X).predict(None)


def _filled(kind):
    return lambda X: kind().fit(X).transform(X)


_SPARSE_TAKEN = {
    # the table check accepts a sparse matrix: the engine columns are read from its dense values
    "forecaster fit": (_bristel_forecast, _table()),
    "previous": (_filled(imputers.previous), _table(gaps=True)),
    "fill": (_filled(imputers.fill), _table(gaps=True)),
    "next": (_filled(imputers.next), _table(gaps=True)),
}


@pytest.mark.parametrize("call, table", _SPARSE_TAKEN.values(), ids=_SPARSE_TAKEN.keys())
def test_a_sparse_table_gives_what_its_dense_table_gives(call, table):
    expected = call(table)
    got = call(scipy.sparse.csr_matrix(table))
    assert np.shape(got) == np.shape(expected)
    np.testing.assert_allclose(got, expected, rtol=1e-12)


def _windowed_fit(X):
    return VarnexWindowTransformedTargetRegressor(
        feature_columns=[0, 1], target_columns=[0, 1], lookback_window=4, prediction_horizon=2,
        regressor=make_pipeline(SmallDataWindowTransformer(lookback_window=4), Ridge())).fit(X, None)


def _fitted_per_target():
    return Dosparel(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=4, prediction_win=2,
                    n_jobs=1).fit(_table())


_CALLS = {
    "windowed regressor fit": (_windowed_fit, "fit takes X as a numpy array"),
    "per-target fit": (lambda X: Dosparel(target_columns=[0, 1], lookback_win=4, prediction_win=2, n_jobs=1).fit(X),
                       "Dosparel.fit takes X as a numpy array"),
    "per-target sliding window": (lambda X: _fitted_per_target().predict_sliding_window(X),
                                  "Dosparel.predict_sliding_window takes X as a numpy array"),
    "per-target multi-step sliding window": (lambda X: _fitted_per_target().predict_multi_step_sliding_window(X, 2),
                                             "Dosparel.predict_multi_step_sliding_window takes X as a numpy array"),
    "per-target intervals": (lambda X: _fitted_per_target().predict_proba(X),
                             "Dosparel.predict_proba takes X as a numpy array"),
}

_CONTAINERS = {
    "list of rows": (lambda X: X.tolist(), "not a list: pass numpy.asarray(X)"),
    "tuple of rows": (lambda X: tuple(map(tuple, X.tolist())), "not a tuple: pass numpy.asarray(X)"),
    "sparse": (scipy.sparse.csr_matrix, "not a csr_matrix"),
}


@pytest.mark.parametrize("call, call_text", _CALLS.values(), ids=_CALLS.keys())
@pytest.mark.parametrize("container, container_text", _CONTAINERS.values(), ids=_CONTAINERS.keys())
def test_a_table_that_columns_are_not_picked_from_by_position_is_refused(call, call_text, container, container_text):
    with pytest.raises(TypeError) as refused:
        call(container(_table()))
    assert call_text in str(refused.value) and container_text in str(refused.value)


@pytest.mark.parametrize("call", [v[0] for k, v in _CALLS.items() if k.startswith("per-target")],
                         ids=[k for k in _CALLS if k.startswith("per-target")])
@pytest.mark.parametrize("columns", [["a", "b"], [0, 1], pd.MultiIndex.from_tuples([("x", 1), ("x", 2)])],
                         ids=["text labels", "integer labels", "multi-index"])
def test_a_data_frame_is_refused_by_the_per_target_forecaster_whatever_its_labels(call, columns):
    with pytest.raises(TypeError, match="takes X as a numpy array .* not a DataFrame"):
        call(pd.DataFrame(_table(), columns=columns))


def _windowed_estimator():
    flatten = Flatten([0, 1], [0, 1], look_ahead_fcol_index=[], lookback_win=4, pred_win=1)
    return VESKTimeSeriesEstimator([("t", flatten), ("lr", LinearRegression())], [0, 1], [0, 1],
                                   look_ahead_fcolumns=[], lookback_win=4, pred_win=1)


@pytest.mark.parametrize("call", [
    lambda X: _windowed_estimator().fit(X),
    lambda X: _windowed_estimator().fit(_table()).predict_sliding_window(X),
    lambda X: _windowed_estimator().fit(_table()).predict(X),
], ids=["fit", "predict_sliding_window", "predict"])
def test_the_windowed_estimator_refuses_a_sparse_table_as_scikit_learn_does(call):
    with pytest.raises(TypeError, match="Sparse data was passed, but dense data is required"):
        call(scipy.sparse.csr_matrix(_table()))



def _fitted_windowed():
    return VarnexWindowTransformedTargetRegressor(
        feature_columns=[0, 1], target_columns=[0, 1], lookback_window=4, prediction_horizon=2,
        regressor=make_pipeline(SmallDataWindowTransformer(lookback_window=4), SimpleImputer(), Ridge())).fit(
            _table(), None)


def _fitted_trend_to_residual():
    return Fravlund(feature_columns=None, lookback_win=3, prediction_win=2).fit(_table()[:, :1])


_DENSE_ONLY = {
    # entry point: (call, table of the right width, as a dense array)
    "windowed regressor predict_rowwise": (lambda X: _fitted_windowed().predict_rowwise(X), _table()),
    "windowed regressor predict_rowwise_2d": (lambda X: _fitted_windowed().predict_rowwise_2d(X), _table()),
    "series windows": (lambda X: WindowTransformerMTS(lookback_window=4).fit_transform(X), _table()),
    "series row standardiser fit": (lambda X: StandardRowMeanCenterMTS(lookback_window=1).fit(X), _table()),
    "series row standardiser transform":
        (lambda X: StandardRowMeanCenterMTS(lookback_window=1).fit(_table()).transform(X), _table()),
    "windowed series row standardiser fit":
        (lambda X: WindowStandardRowMeanCenterMTS(lookback_window=4).fit(X), _table()),
    "windowed series row standardiser transform":
        (lambda X: WindowStandardRowMeanCenterMTS(lookback_window=4).fit(_table()).transform(X), _table()),
    "windowed row standardiser of one series":
        (lambda X: WindowStandardRowMeanCenterUTS(lookback_window=4).fit_transform(X), _table()[:, :1]),
    "row standardiser fit": (lambda X: StandardRowMeanCenter().fit(X), _table()),
    "row standardiser transform": (lambda X: StandardRowMeanCenter().fit(_table()).transform(X), _table()),
    "small-data windows fit": (lambda X: SmallDataWindowTransformer(lookback_window=4).fit(X), _table()),
    "small-data windows transform":
        (lambda X: SmallDataWindowTransformer(lookback_window=4).fit(_table()).transform(X), _table()),
    "small-data windows after kept rows":
        (lambda X: SmallDataWindowTransformer(lookback_window=4, cache_last_window_trainset=True).fit(
            _table()).transform(X), _table()),
    "small-data exogenous windows": (lambda X: SmallDataWindowExogenousTransformer(
        lookback_window=4, lookahead_columns=[1]).fit(_table()).transform(X), _table()),
    "small-data target windows":
        (lambda X: SmallDataWindowTargetTransformer(prediction_horizon=2).transform(X), _table()),
    "trend-to-residual fit":
        (lambda X: Fravlund(feature_columns=None, lookback_win=3, prediction_win=2).fit(X), _table()[:, :1]),
    "trend-to-residual predict": (lambda X: _fitted_trend_to_residual().predict(X), _table()[:, :1]),
    "trend-to-residual sliding window":
        (lambda X: _fitted_trend_to_residual().predict_sliding_window(X), _table()[:, :1]),
}


@pytest.mark.parametrize("sparse", [scipy.sparse.csr_matrix, scipy.sparse.csc_array], ids=["csr_matrix", "csc_array"])
@pytest.mark.parametrize("call, table", _DENSE_ONLY.values(), ids=_DENSE_ONLY.keys())
def test_entry_points_that_index_their_table_densely_refuse_a_sparse_one_as_scikit_learn_does(call, table, sparse):
    call(table)  # the dense table is taken
    with pytest.raises(TypeError, match="^Sparse data was passed.*but dense data is required"):
        call(sparse(table))
