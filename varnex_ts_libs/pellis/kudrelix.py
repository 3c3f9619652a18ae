"""Operator ``Fravlund`` of the pipeline search: the trend-to-residual forecaster as an estimator and
forecaster operator (point forecasts), with its hyper-parameter and data schemas."""

from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund as model_to_be_wrapped

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms


class _FravlundImpl:
    """Builds the trend-to-residual forecaster from the hyper-parameters and forwards ``fit`` and
    ``predict`` to it."""

    def __init__(self, time_column=-1, feature_columns=[0], target_columns=[0], trend="Linear",
                 residual="Linear", lookback_win="auto", prediction_win=12):
        self._hyperparams = {
            "time_column": time_column,
            "feature_columns": feature_columns,
            "target_columns": target_columns,
            "trend": trend,
            "residual": residual,
            "lookback_win": lookback_win,
            "prediction_win": prediction_win,
        }
        self._wrapped_model = model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y):
        self._wrapped_model.fit(X, y)
        return self

    def predict(self, X=None, **predict_params):
        return self._wrapped_model.predict(X, **predict_params)


_hyperparams_schema = _forms.hyperparams(
    {
        "time_column": {
            "description": "Column index for column containing timestamps for the time series data.",
            "type": "integer",
            "default": -1,
        },
        "feature_columns": {
            "description": "Column indices for columns to be included as features in the model.",
            "anyOf": [{"type": "array", "items": {"type": "integer"}}, {"enum": [None]}],
            "default": [0],
        },
        "target_columns": {
            "description": "Column indices for columns to be forecasted.",
            "anyOf": [{"type": "array", "items": {"type": "integer"}}, {"enum": [None]}],
            "default": [0],
        },
        "trend": {
            "description": "Estimator to use for the trend in the data.",
            "enum": ["Linear", "Mean", "Poly"],
            "default": "Linear",
        },
        "residual": {
            "description": "Estimator to use for the residuals.",
            "enum": ["Linear", "Difference", "GeneralizedMean"],
            "default": "Linear",
        },
        "lookback_win": {
            "description": "The number of time points in the window of data to use as predictors in the estimator.",
            "enum": ["auto"],
            "default": "auto",
        },
        "prediction_win": {
            "description": "The number of time points to predict into the future. The estimator(s) will be "
                           "trained to predict all of these time points.",
            "type": "integer",
            "default": 12,
        },
    },
    required=["time_column", "feature_columns", "target_columns", "trend", "residual", "lookback_win",
              "prediction_win"],
    relevant=["trend", "residual"],
)
_input_fit_schema = _forms.input_fit()
_input_predict_schema = _forms.input_predict()
_output_predict_schema = _forms.output("samples")
_combined_schemas = _forms.combined(
    __name__, "varnex_ts_libs.vesk.estimators.time_series.models.Fravlund", ["estimator", "forecaster"],
    hyperparams=_hyperparams_schema,
    input_fit=_input_fit_schema,
    input_predict=_input_predict_schema,
    output_predict=_output_predict_schema,
)

Fravlund = pellis.operators.make_operator(_FravlundImpl, _combined_schemas)
pellis.docstrings.set_docstrings(Fravlund)
