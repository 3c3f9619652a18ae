"""Operator ``kufranel`` of the pipeline search: the catalogue's flatten-iterative imputer itself as a
transformer and imputer operator (windows of ``order`` rows flattened, filled by an iterative model
imputer and folded back), with its hyper-parameter and data schemas. Two schema defaults are imputer
objects made once, at import: a ``PreMLImputer`` and a scikit-learn ``IterativeImputer`` with all
defaults."""

import numpy as np
from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer
from varnex_ts_libs.transforms.imputers import kufranel as model_to_be_wrapped
from sklearn.experimental import enable_iterative_imputer  # noqa: F401 - makes IterativeImputer importable
from sklearn.impute import IterativeImputer

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms

_hyperparams_schema = _forms.hyperparams(
    {
        **_forms.column_imputer_properties(_forms.TS_ICOL_LOC_DESCRIPTION, np.nan),
        "order": {"description": "Lookback window.", "type": "integer", "default": 5},
        "base_imputer": {"description": "Base imputer object.", "pellisType": "Any", "default": PreMLImputer()},
        "model_imputer": {"description": "Model imputer object.", "pellisType": "Any",
                          "default": IterativeImputer()},
    },
    required=["ts_icol_loc", "missing_val_identifier", "enable_fillna", "order", "base_imputer", "model_imputer"],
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

kufranel = pellis.operators.make_operator(model_to_be_wrapped, _combined_schemas)
pellis.docstrings.set_docstrings(kufranel)
