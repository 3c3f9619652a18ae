"""Operator ``VarnexWindowTransformedTargetRegressor`` of the pipeline search: the windowed
target-transformed regressor as an estimator and regressor operator, with its hyper-parameter and data
schemas; the implementation turns a regressor given as an operator into a scikit-learn pipeline."""

from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor as model_to_be_wrapped
from sklearn.pipeline import Pipeline, make_pipeline

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms


class _VarnexWindowTransformedTargetRegressorImpl:
    """Builds the windowed regressor from the hyper-parameters and forwards ``fit`` and ``predict``.

    ``regressor`` may be None (the regressor's default pipeline), an operator (a one-step pipeline
    around its implementation object), an operator pipeline (its exported scikit-learn pipeline), a
    scikit-learn ``Pipeline`` (kept) or an estimator with ``fit`` and ``predict`` (a one-step
    pipeline around it); anything else raises a TypeError.
    """

    def __init__(self, feature_columns=None, target_columns=None, regressor=None, lookback_window=10,
                 prediction_horizon=1, scaling_func=None, inverse_scaling_func=None, check_inverse=False,
                 short_name="", one_shot=False, row_mean_center=False, estimator_prediction_type="forecast",
                 time_column=-1, random_state=42):
        if regressor is None:
            pass
        elif isinstance(regressor, pellis.operators.TrainableIndividualOp):
            regressor = make_pipeline(regressor.impl)
        elif isinstance(regressor, pellis.operators.BasePipeline):
            regressor = regressor.export_to_sklearn_pipeline()
        elif isinstance(regressor, Pipeline):
            pass
        elif not isinstance(regressor, type) and hasattr(regressor, "fit") and hasattr(regressor, "predict"):
            regressor = make_pipeline(regressor)
        else:
            raise TypeError("regressor must be None, an operator, an operator pipeline, a scikit-learn "
                            "Pipeline or an estimator with fit and predict, not {}".format(type(regressor).__name__))
        self._hyperparams = {
            "feature_columns": feature_columns,
            "target_columns": target_columns,
            "regressor": regressor,
            "lookback_window": lookback_window,
            "prediction_horizon": prediction_horizon,
            "scaling_func": scaling_func,
            "inverse_scaling_func": inverse_scaling_func,
            "check_inverse": check_inverse,
            "short_name": short_name,
            "one_shot": one_shot,
            "row_mean_center": row_mean_center,
            "estimator_prediction_type": estimator_prediction_type,
            "time_column": time_column,
            "random_state": random_state,
        }
        self._wrapped_model = model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y):
        self._wrapped_model.fit(X, y)
        return self

    def predict(self, X=None, prediction_type=None, **predict_params):
        return self._wrapped_model.predict(X, prediction_type, **predict_params)


_hyperparams_schema = _forms.hyperparams(
    {
        "feature_columns": {
            "description": "Column indices for columns to be included as features in the model.",
            "pellisType": "Any",
            "default": None,
        },
        "target_columns": {
            "description": "Column indices for columns to be forecasted.",
            "pellisType": "Any",
            "default": None,
        },
        "regressor": {
            "description": "Regressor object.\n"
                           "This regressor will automatically be cloned each time prior to fitting.\n"
                           "If regressor is None, LinearRegression() is created and used.",
            "anyOf": [{"pellisType": "operator"}, {"enum": [None]}],
            "default": None,
        },
        "lookback_window": {
            "description": "The number of time points in the window of data to use as predictors in the estimator.",
            "type": "integer",
            "default": 10,
        },
        "prediction_horizon": {
            "description": "The number of time points to predict into the future. The estimator(s) will be "
                           "trained to predict all of these time points.",
            "type": "integer",
            "default": 1,
        },
        "scaling_func": {
            "description": "(deprecated) Function to apply to y before passing to fit.\n"
                           "The function needs to return a 2-dimensional array.\n"
                           "If func is None, the function used will be the identity function.",
            "pellisType": "Any",
            "default": None,
        },
        "inverse_scaling_func": {
            "description": "(deprecated) Function to apply to the prediction of the regressor.\n"
                           "The function needs to return a 2-dimensional array.\n"
                           "The inverse function is used to return predictions to the same space of the "
                           "original training labels.",
            "pellisType": "Any",
            "default": None,
        },
        "check_inverse": {
            "description": "Whether to check that transform followed by inverse_transform or func followed by "
                           "inverse_func leads to the original targets.",
            "type": "boolean",
            "default": False,
        },
        "short_name": {
            "description": "Short name to be used for this estimator.",
            "type": "string",
            "default": "",
        },
        "one_shot": {
            "description": "(deprecated)",
            "anyOf": [{"type": "boolean"}, {"enum": [None]}],
            "default": False,
        },
        "row_mean_center": {
            "description": "Whether to apply the row mean center transformation to the data. If true, windows of "
                           "the data according to lookback_window aree created and then those rows are normalized.",
            "type": "boolean",
            "default": False,
        },
        "estimator_prediction_type": {
            "description": "Defines what predictions are returned by the predict functionality. Forecast: only "
                           "generate predictions for the out of sample data, i.e., for the prediction window "
                           "immediately following the input data. Rowwise: make predictions for each time point "
                           "in the input data.",
            "enum": ["forecast", "rowwise"],
            "default": "forecast",
        },
        "time_column": {
            "description": "Column index for column containing timestamps for the time series data.",
            "pellisType": "Any",
            "default": -1,
        },
        "random_state": {
            "description": "Random state.",
            "pellisType": "Any",
            "default": 42,
        },
    },
    required=["feature_columns", "target_columns", "regressor", "lookback_window", "prediction_horizon",
              "scaling_func", "inverse_scaling_func", "check_inverse", "short_name", "one_shot",
              "row_mean_center", "estimator_prediction_type", "time_column", "random_state"],
    relevant=["lookback_window"],
)
_input_fit_schema = _forms.input_fit()
_input_predict_schema = _forms.input_predict(prediction_type={"enum": ["forecast", "rowwise"]})
_output_predict_schema = _forms.output("samples")
_combined_schemas = _forms.combined(
    __name__, "varnex_ts_libs.sklearn.jorvakel", ["estimator", "regressor"],
    hyperparams=_hyperparams_schema,
    input_fit=_input_fit_schema,
    input_predict=_input_predict_schema,
    output_predict=_output_predict_schema,
)

VarnexWindowTransformedTargetRegressor = pellis.operators.make_operator(
    _VarnexWindowTransformedTargetRegressorImpl, _combined_schemas)
pellis.docstrings.set_docstrings(VarnexWindowTransformedTargetRegressor)
