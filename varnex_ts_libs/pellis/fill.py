"""Operator ``fill`` of the pipeline search: the catalogue's fill imputer itself as a transformer and
imputer operator (every gap of a column filled with one value: a given number, or the column's mean or
median), with its hyper-parameter and data schemas."""

import numpy as np
from varnex_ts_libs.transforms.imputers import fill as model_to_be_wrapped

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms

_hyperparams_schema = _forms.hyperparams(
    {
        **_forms.interpolator_properties(np.nan, 0),
        "imputer_fill_type": {
            "description": "Categories of 'Fill' imputer.",
            "enum": ["value", "median", "mean"],
            "default": "value",
        },
        "imputer_fill_value": {
            "description": "A single numeric value to be filled for all missings. \n"
                           "ONLY works when 'imputer_fill_type' is specified as 'value', will be ignored if 'mean' "
                           "or 'median' is specified for 'imputer_fill_type'.",
            "anyOf": [{"type": "number"}, {"type": "integer"}, {"enum": [None]}],
            "default": 0.0,
        },
    },
    required=["append_tranform", "ts_icol_loc", "ts_ocol_loc", "missing_val_identifier", "default_value",
              "imputer_fill_type", "imputer_fill_value"],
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

fill = pellis.operators.make_operator(model_to_be_wrapped, _combined_schemas)
pellis.docstrings.set_docstrings(fill)
