"""Prediction rows narrower than a fitted forecaster's column positions are refused at the boundary."""

import numpy as np
import pytest
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import make_pipeline

from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer
from varnex_ts_libs.utils.kepramo import TSPipeline
from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import VESKTimeSeriesEstimator
from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import Flatten

_T = np.arange(120.0)
TABLE = np.column_stack([np.sin(_T / 8) + 5, np.cos(_T / 8) + 5, np.sin(_T / 5) + 5, np.cos(_T / 3) + 5])


def _window(**kwargs):
    model = VarnexWindowTransformedTargetRegressor(
        lookback_window=5, prediction_horizon=3,
        regressor=make_pipeline(SmallDataWindowTransformer(lookback_window=5), SimpleImputer(), LinearRegression()),
        **kwargs)
    return model.fit(TABLE, TABLE)


def _vesk(**kwargs):
    columns = kwargs.pop("columns")
    steps = [("flatten", Flatten(columns, [0], lookback_win=6, pred_win=2)), ("lr", LinearRegression())]
    return VESKTimeSeriesEstimator(steps, feature_columns=columns, target_columns=[0], lookback_win=6, pred_win=2,
                                   multistep_prediction_strategy="multioutput", multistep_prediction_win=2,
                                   **kwargs).fit(TABLE)


MODELS = {
    "window-exogenous": lambda: _window(feature_columns=[0, 1, 3], target_columns=[0, 1]),
    "window-targets": lambda: _window(feature_columns=[0, 3], target_columns=[0, 3]),
    "vesk": lambda: _vesk(columns=[0, 3]),
    "vesk-look-ahead": lambda: _vesk(columns=[0, 1], look_ahead_fcolumns=[3]),
    "vesk-look-ahead-history": lambda: _vesk(columns=[0, 1], look_ahead_fcolumns=[3], store_lookback_history=True),
    "dosparel": lambda: Dosparel(feature_columns=[0, 1, 3], target_columns=[0, 1], prediction_win=3,
                                 n_jobs=1).fit(TABLE),
    "fravlund-exogenous": lambda: Fravlund(feature_columns=[0, 3], target_columns=[3], prediction_win=3).fit(TABLE),
    "pipeline-exogenous": lambda: TSPipeline([("fravlund", Fravlund(feature_columns=[0, 3], target_columns=[0],
                                                                    prediction_win=3))],
                                             feature_columns=[0, 3], target_columns=[0], prediction_horizon=3).fit(TABLE),
}

CALLS = {
    "window-exogenous": [{}, {"prediction_type": "rowwise"}, {"prediction_type": "rowwise_2d"}],
    "window-targets": [{}, {"prediction_type": "rowwise_2d"}],
    "vesk": [{}, {"prediction_type": "sliding_window"}],
    "vesk-look-ahead": [{"supporting_features": np.ones((2, 1))}],
    "vesk-look-ahead-history": [{}, {"supporting_features": np.ones((2, 1))}],
    "dosparel": [{}, {"prediction_type": "sliding_window"}],
    "fravlund-exogenous": [{}, {"prediction_type": "sliding"}],
    "pipeline-exogenous": [{}],
}

CASES = [(name, call) for name, calls in CALLS.items() for call in calls]
IDS = [f"{n}-{c.get('prediction_type', 'forecast')}{'-future' if 'supporting_features' in c else ''}" for n, c in CASES]


@pytest.fixture(scope="module")
def fitted():
    return {name: make() for name, make in MODELS.items()}


# Forecasts of these kinds report a failed prediction as the generic "prediction failed" error.
WRAPPED = {("window-exogenous", None), ("window-targets", None), ("dosparel", None)}
# The multi-target forecaster's sliding windows fail as their column selection would.
INDEXING = {("dosparel", "sliding_window")}


@pytest.mark.parametrize("name, call", CASES, ids=IDS)
def test_narrow_rows_are_refused_naming_the_columns_needed(fitted, name, call):
    model = fitted[name]
    kind = (name, call.get("prediction_type"))
    error = Exception if kind in WRAPPED else IndexError if kind in INDEXING else ValueError
    with pytest.raises(error, match=r"X has 2 columns, but .* need 4") as info:
        model.predict(TABLE[-20:, :2], **call)
    assert type(info.value) is error
    # rows of the training width still forecast
    assert np.isfinite(np.asarray(model.predict(TABLE[-20:], **call), dtype=float)).all()


@pytest.mark.parametrize("method, args", [("predict_sliding_window", ()), ("predict_multi_step_sliding_window", (2,))])
def test_sliding_window_methods_refuse_narrow_rows(fitted, method, args):
    for name, error in (("dosparel", IndexError), ("fravlund-exogenous", ValueError)):
        with pytest.raises(error, match=r"X has 2 columns, but .* need 4") as info:
            getattr(fitted[name], method)(TABLE[-20:, :2], *args)
        assert type(info.value) is error
