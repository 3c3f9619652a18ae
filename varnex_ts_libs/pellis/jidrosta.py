"""Operator ``EnsembleRegressor`` of the pipeline search: the automated ensemble regressor itself as an
estimator and forecaster operator with prediction intervals; its hyper-parameter schema declares no
argument and admits every one, so the class's own defaults apply."""

from varnex_ts_libs.vesk.estimators.regression.drisvane import EnsembleRegressor as model_to_be_wrapped

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms

_hyperparams_schema = _forms.hyperparams({}, required=None, relevant=[], additional_properties=True)
_input_fit_schema = _forms.input_fit()
_input_predict_schema = _forms.input_predict(x_may_be_none=True)
_output_predict_schema = _forms.output("samples")
_input_predict_proba_schema = _forms.input_predict(x_may_be_none=True)
_output_predict_proba_schema = _forms.output("samples")
_combined_schemas = _forms.combined(
    __name__, "varnex_ts_libs.vesk.estimators.regression.drisvane", ["estimator", "forecaster"],
    hyperparams=_hyperparams_schema,
    input_fit=_input_fit_schema,
    input_predict=_input_predict_schema,
    output_predict=_output_predict_schema,
    input_predict_proba=_input_predict_proba_schema,
    output_predict_proba=_output_predict_proba_schema,
)

EnsembleRegressor = pellis.operators.make_operator(model_to_be_wrapped, _combined_schemas)
pellis.docstrings.set_docstrings(EnsembleRegressor)
