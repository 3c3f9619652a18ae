"""Operator ``linear`` of the pipeline search: the catalogue's linear interpolation imputer itself as a
transformer and imputer operator (gaps interpolated down each column), with its hyper-parameter and data
schemas."""

import numpy as np
from varnex_ts_libs.transforms.imputers import linear as model_to_be_wrapped

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms

_hyperparams_schema = _forms.hyperparams(
    _forms.column_imputer_properties(_forms.TS_ICOL_LOC_DESCRIPTION, np.nan),
    required=["ts_icol_loc", "missing_val_identifier", "enable_fillna"],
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

linear = pellis.operators.make_operator(model_to_be_wrapped, _combined_schemas)
pellis.docstrings.set_docstrings(linear)
