"""What the operators of the difference-flatten and localized-flatten auto-ensemblers share: the
implementation class, made once per wrapper module, and the hyper-parameter schema of their 22
constructor arguments (a new document at every call)."""

import sys

from varnex_ts_libs.pellis import _schema_forms as _forms

#: The constructor arguments, in order; all of them are required in the hyper-parameter schema.
ARGUMENTS = ("feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
             "init_time_optimization", "data_transformation_scheme", "total_execution_time",
             "execution_time_per_pipeline", "dag_granularity", "execution_platform", "n_leaders_for_ensemble",
             "n_estimators_for_pred_interval", "max_samples_for_pred_interval", "multistep_prediction_strategy",
             "multistep_prediction_win", "ensemble_type", "multivariate_column_encoding", "store_lookback_history",
             "n_jobs", "look_ahead_fcolumns", "estimator")


def implementation_class(name, module_name):
    """A new implementation class `name` of the wrapper module `module_name`.

    Its constructor takes the 22 arguments (four required), keeps them in `_hyperparams` in that
    order and builds `_wrapped_model` from the module global ``model_to_be_wrapped`` of
    `module_name`; ``fit`` returns the implementation object, ``predict`` and ``predict_proba``
    return the wrapped model's results. The default of ``look_ahead_fcolumns`` is one empty list
    made here, shared by the instances built without that argument.
    """

    def __init__(self, feature_columns, target_columns, lookback_win, pred_win, time_column=-1,
                 init_time_optimization=False, data_transformation_scheme=None, total_execution_time=2,
                 execution_time_per_pipeline=1, dag_granularity="default",
                 execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                 n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                 multistep_prediction_strategy=None, multistep_prediction_win=1, ensemble_type="voting",
                 multivariate_column_encoding=False, store_lookback_history=False, n_jobs=-1,
                 look_ahead_fcolumns=[], estimator=None):
        self._hyperparams = {
            "feature_columns": feature_columns,
            "target_columns": target_columns,
            "lookback_win": lookback_win,
            "pred_win": pred_win,
            "time_column": time_column,
            "init_time_optimization": init_time_optimization,
            "data_transformation_scheme": data_transformation_scheme,
            "total_execution_time": total_execution_time,
            "execution_time_per_pipeline": execution_time_per_pipeline,
            "dag_granularity": dag_granularity,
            "execution_platform": execution_platform,
            "n_leaders_for_ensemble": n_leaders_for_ensemble,
            "n_estimators_for_pred_interval": n_estimators_for_pred_interval,
            "max_samples_for_pred_interval": max_samples_for_pred_interval,
            "multistep_prediction_strategy": multistep_prediction_strategy,
            "multistep_prediction_win": multistep_prediction_win,
            "ensemble_type": ensemble_type,
            "multivariate_column_encoding": multivariate_column_encoding,
            "store_lookback_history": store_lookback_history,
            "n_jobs": n_jobs,
            "look_ahead_fcolumns": look_ahead_fcolumns,
            "estimator": estimator,
        }
        self._wrapped_model = sys.modules[module_name].model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y):
        self._wrapped_model.fit(X, y)
        return self

    def predict(self, X=None, **predict_params):
        return self._wrapped_model.predict(X, **predict_params)

    def predict_proba(self, X=None):
        return self._wrapped_model.predict_proba(X)

    namespace = {"__module__": module_name, "__qualname__": name, "__doc__": None}
    for method in (__init__, fit, predict, predict_proba):
        method.__qualname__ = name + "." + method.__name__
        namespace[method.__name__] = method
    return type(name, (), namespace)


def hyperparams_schema(estimator_description):
    """The hyper-parameter schema of the 22 arguments; `estimator_description` is the help text of
    ``estimator``, the one text in which the two operators differ."""
    column = {"type": "integer", "min": 0}
    properties = {
        "feature_columns": {"description": "Column indices for columns to be included as features in the model.",
                            "type": "array", "items": dict(column)},
        "target_columns": {"description": "Column indices for columns to be forecasted.",
                           "type": "array", "items": dict(column)},
        "lookback_win": {"description": "The number of time points to include in the generated feature windows.",
                         "type": "integer"},
        "pred_win": {"description": "The number of time points to include in the generated target windows.",
                     "type": "integer"},
        "time_column": {"description": "Column index for column containing timestamps for the time series data.",
                        "type": "integer", "default": -1},
        "init_time_optimization": {
            "description": "Boolean indicating if optimization should occur only at the start of automation.",
            "type": "boolean", "default": False},
        "data_transformation_scheme": {
            "description": "Data transformation to be applied to input and output of the estimator.",
            "enum": ["auto", "log", "mean_division", "mean_substraction", "mean_division_log",
                     "mean_substraction_log", "sqrt", "reciprocal", "anscombe", "fisher", None],
            "default": None},
        "total_execution_time": {"description": "Approximate maximum runtime allowed.", "type": "integer",
                                 "default": 2},
        "execution_time_per_pipeline": {"description": "Maximum execution time per pipeline allowed.",
                                        "type": "integer", "default": 1},
        "dag_granularity": {
            "description": "Granularity for execution.",
            "enum": ["default", "tiny", "flat", "multioutput_tiny", "multioutput_flat", "regression_chain_flat",
                     "regression_chain_tiny", "MIMO_flat", "MINO_complete_flat", "multi_xgboost", "multi_lgbm",
                     "xgboost", "lgbm"],
            "default": "default"},
        "execution_platform": {"description": "Platform for execution from vesk pipeline.",
                               "enum": ["spark_node_random_search"], "default": "spark_node_random_search"},
        "n_leaders_for_ensemble": {"description": "Number of models to use when creating the ensemble model.",
                                   "type": "integer", "default": 5},
        "n_estimators_for_pred_interval": {
            "description": "Number of estimators to used to estimate prediction intervals.",
            "type": "integer", "default": 30},
        "max_samples_for_pred_interval": {
            "description": "Maximum number of samples to use when generating prediction intervals.",
            "type": "number", "default": 1.0},
        "multistep_prediction_strategy": {"description": "Strategy to apply for multistep predictions.",
                                          "enum": [None, "recursive", "multioutput"], "default": None},
        "multistep_prediction_win": {"description": "Multistep prediction window.", "type": "integer",
                                     "default": 1},
        "ensemble_type": {"description": "Ensemble method used to combine predictors.", "enum": ["voting"],
                          "default": "voting"},
        "multivariate_column_encoding": {"description": "Enable multivariate column encoding.", "type": "boolean",
                                         "default": False},
        "store_lookback_history": {"description": "Whether the last lookback window should be stored in the model.",
                                   "type": "boolean", "default": False},
        "n_jobs": {
            "description": "Number of CPU cores to use.",
            "anyOf": [{"description": "Use all processors.", "enum": [-1]},
                      {"description": "Number of CPU cores.", "type": "integer", "minimum": 1}],
            "default": -1},
        "look_ahead_fcolumns": {
            "description": "Columns to be used for future exogenous feature transformations.",
            "anyOf": [{"type": "array", "items": _forms.any_value()}, {"enum": [None]}],
            "default": []},
        "estimator": {"description": estimator_description, "anyOf": [_forms.any_value(), {"enum": [None]}],
                      "default": None},
    }
    return _forms.hyperparams(properties, required=list(ARGUMENTS), relevant=[])


def combined(page, hyperparams, input_fit, input_predict, output_predict, input_predict_proba,
             output_predict_proba):
    """The combined document of an auto-ensembler operator whose documentation page is `page`
    (for example "varnex_ts_libs.jovremta"); the six documents are held themselves."""
    return _forms.combined(
        "lib." + page, "varnex_ts_libs.vesk.estimators.time_series.models.dovremik", ["estimator", "forecaster"],
        hyperparams=hyperparams, input_fit=input_fit, input_predict=input_predict, output_predict=output_predict,
        input_predict_proba=input_predict_proba, output_predict_proba=output_predict_proba)
