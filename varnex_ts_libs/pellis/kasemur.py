"""Operator ``LocalizedFlattenAutoEnsembler`` of the pipeline search: the localized-flatten
auto-ensembler as an estimator and forecaster operator with prediction intervals, with its
hyper-parameter and data schemas."""

from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import \
    LocalizedFlattenAutoEnsembler as model_to_be_wrapped  # noqa: F401 - the implementation class builds it

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _ensembler_forms
from varnex_ts_libs.pellis import _schema_forms as _forms

_LocalizedFlattenAutoEnsemblerImpl = _ensembler_forms.implementation_class(
    "_LocalizedFlattenAutoEnsemblerImpl", __name__)

_hyperparams_schema = _ensembler_forms.hyperparams_schema("Estimator object")
_input_fit_schema = _forms.input_fit()
_input_predict_schema = _forms.input_predict(x_may_be_none=True)
_output_predict_schema = _forms.output("samples")
_input_predict_proba_schema = _forms.input_predict(x_may_be_none=True)
_output_predict_proba_schema = _forms.output("samples")
_combined_schemas = _ensembler_forms.combined(
    "varnex_ts_libs.kasemur", _hyperparams_schema, _input_fit_schema, _input_predict_schema,
    _output_predict_schema, _input_predict_proba_schema, _output_predict_proba_schema)

LocalizedFlattenAutoEnsembler = pellis.operators.make_operator(_LocalizedFlattenAutoEnsemblerImpl,
                                                               _combined_schemas)
pellis.docstrings.set_docstrings(LocalizedFlattenAutoEnsembler)
