"""Operator ``StandardRowMeanCenter`` of the pipeline search: the row standardiser as a transformer
operator, with its hyper-parameter and data schemas. ``transform`` takes the target as well and returns
the pair of standardised rows and correspondingly scaled targets."""

from varnex_ts_libs.sklearn.jurmexa import StandardRowMeanCenter as model_to_be_wrapped

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms


class _StandardRowMeanCenterImpl:
    """Builds the row standardiser (seed 42) and forwards ``fit`` and ``transform`` to it."""

    def __init__(self, add_noise=True, noise_var=1e-05):
        self._hyperparams = {"add_noise": add_noise, "noise_var": noise_var}
        self._wrapped_model = model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y=None):
        self._wrapped_model.fit(X, y)
        return self

    def transform(self, X, y=None):
        return self._wrapped_model.transform(X, y)


_hyperparams_schema = _forms.hyperparams(
    {
        "add_noise": {
            "description": "Whether zero-mean Gaussian noise should be added to the data rows before standardizing. "
                           "Only affects rows which have zero standard deviation.",
            "type": "boolean",
            "default": True,
        },
        "noise_var": {
            "description": "Variance of the noise to be added. Only affects rows which have zero standard deviation.",
            "type": "number",
            "default": 1e-05,
        },
    },
    required=["add_noise", "noise_var"],
    relevant=[],
)
_input_fit_schema = _forms.input_fit(required=["X"])
_input_transform_schema = _forms.input_transform(y="required")
_output_transform_schema = _forms.output("rows")
_combined_schemas = _forms.combined(
    __name__, "varnex_ts_libs.sklearn.jurmexa", ["transformer"],
    hyperparams=_hyperparams_schema,
    input_fit=_input_fit_schema,
    input_transform=_input_transform_schema,
    output_transform=_output_transform_schema,
)

StandardRowMeanCenter = pellis.operators.make_operator(_StandardRowMeanCenterImpl, _combined_schemas)
pellis.docstrings.set_docstrings(StandardRowMeanCenter)
