"""Operator ``Dosparel`` of the pipeline search: the multi-target trend-to-residual forecaster as an
estimator and forecaster operator with prediction intervals, with its hyper-parameter and data schemas."""

from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel as model_to_be_wrapped

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms


class _DosparelImpl:
    """Builds the multi-target forecaster from the hyper-parameters and forwards ``fit``, ``predict``
    and ``predict_proba`` to it.

    ``feature_columns`` defaults to the list [0] here, while the schema's default is null: an object
    built without it hands [0] to the forecaster, whose ``fit`` then requires every target column to
    be column 0. The list defaults are made once and shared by every object built without them."""

    def __init__(self, time_column=-1, feature_columns=[0], target_columns=[0], trend="Linear",
                 residual="Linear", lookback_win="auto", prediction_win=12, n_jobs=-1):
        self._hyperparams = {
            "time_column": time_column,
            "feature_columns": feature_columns,
            "target_columns": target_columns,
            "trend": trend,
            "residual": residual,
            "lookback_win": lookback_win,
            "prediction_win": prediction_win,
            "n_jobs": n_jobs,
        }
        self._wrapped_model = model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y):
        self._wrapped_model.fit(X, y)
        return self

    def predict(self, X=None, **predict_params):
        return self._wrapped_model.predict(X, **predict_params)

    def predict_proba(self, X=None):
        return self._wrapped_model.predict_proba(X)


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
            "default": None,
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
            "description": "Estimator to use for the residuals",
            "enum": ["Linear", "Difference", "GeneralizedMean"],
            "default": "Linear",
        },
        "lookback_win": {
            "description": "The number of time points in the window of data to use as predictors in the estimator.",
            "anyOf": [{"enum": ["auto"]}, {"type": "integer"}],
            "default": "auto",
        },
        "prediction_win": {
            "description": "The number of time points to predict into the future. The estimator(s) will be "
                           "trained to predict all of these time points.",
            "type": "integer",
            "default": 12,
        },
        "n_jobs": {
            "description": "Number of processors to use when fitting a multivariate model.",
            "anyOf": [
                {"description": "Use all processors.", "enum": [-1]},
                {"description": "Number of CPU cores.", "type": "integer", "minimum": 1},
            ],
            "default": -1,
        },
    },
    required=["time_column", "feature_columns", "target_columns", "trend", "residual", "lookback_win",
              "prediction_win", "n_jobs"],
    relevant=["trend", "residual"],
)
_input_fit_schema = _forms.input_fit()
_input_predict_schema = _forms.input_predict(x_may_be_none=True)
_output_predict_schema = _forms.output("samples")
_input_predict_proba_schema = _forms.input_predict(x_may_be_none=True)
_output_predict_proba_schema = _forms.output("samples")
_combined_schemas = _forms.combined(
    __name__, "varnex_ts_libs.vesk.estimators.time_series.models.Dosparel", ["estimator", "forecaster"],
    hyperparams=_hyperparams_schema,
    input_fit=_input_fit_schema,
    input_predict=_input_predict_schema,
    output_predict=_output_predict_schema,
    input_predict_proba=_input_predict_proba_schema,
    output_predict_proba=_output_predict_proba_schema,
)

Dosparel = pellis.operators.make_operator(_DosparelImpl, _combined_schemas)
pellis.docstrings.set_docstrings(Dosparel)
