"""Operator ``next`` of the pipeline search: the catalogue's next-value imputer itself as a transformer
and imputer operator (every gap filled through the time-series library's next-value interpolator), with
its hyper-parameter and data schemas."""

import numpy as np
from varnex_ts_libs.transforms.imputers import next as model_to_be_wrapped

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms

_hyperparams_schema = _forms.hyperparams(
    _forms.interpolator_properties(np.nan, 0.0),
    required=["append_tranform", "ts_icol_loc", "ts_ocol_loc", "missing_val_identifier", "default_value"],
    relevant=[],
)
_input_fit_schema = _forms.input_fit(required=["X"], additional_properties=True)
_input_transform_schema = _forms.input_transform()
_output_transform_schema = _forms.output("samples")
_combined_schemas = _forms.combined(
    __name__, "varnex_ts_libs.transforms.imputers", ["transformer", "imputer"],
    hyperparams=_hyperparams_schema,
    input_fit=_input_fit_schema,
    input_transform=_input_transform_schema,
    output_transform=_output_transform_schema,
)

next = pellis.operators.make_operator(model_to_be_wrapped, _combined_schemas)  # noqa: A001 - the operator's name
pellis.docstrings.set_docstrings(next)
