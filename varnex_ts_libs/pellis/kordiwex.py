"""Operator ``SmallDataWindowTargetTransformer`` of the pipeline search: the small-data lead-target
transformer as a transformer operator, with its hyper-parameter and data schemas. Its horizon defaults
to None, with which ``transform`` raises a ValueError: a horizon must be given to transform."""

from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTargetTransformer as model_to_be_wrapped

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms


class _SmallDataWindowTargetTransformerImpl:
    """Builds the lead-target transformer and forwards ``fit`` and ``transform`` to it; ``transform``
    without a horizon raises a ValueError naming ``prediction_horizon``."""

    def __init__(self, prediction_horizon=None):
        self._hyperparams = {"prediction_horizon": prediction_horizon}
        self._wrapped_model = model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y=None):
        self._wrapped_model.fit(X, y)
        return self

    def transform(self, X):
        if self._wrapped_model.prediction_horizon is None:
            raise ValueError("prediction_horizon is None: the lead-target transformer needs a horizon (a positive "
                             "integer) to transform")
        return self._wrapped_model.transform(X)


_hyperparams_schema = _forms.hyperparams(
    {
        "prediction_horizon": {
            "description": "The number of time points to include in each of the generated target windows.",
            "anyOf": [{"type": "integer"}, {"enum": [None]}],
            "default": None,
        },
    },
    required=["prediction_horizon"],
    relevant=[],
)
_input_fit_schema = _forms.input_fit(required=["X"])
_input_transform_schema = _forms.input_transform()
_output_transform_schema = _forms.output("rows")
_combined_schemas = _forms.combined(
    __name__, "varnex_ts_libs.sklearn.kestrune", ["transformer"],
    hyperparams=_hyperparams_schema,
    input_fit=_input_fit_schema,
    input_transform=_input_transform_schema,
    output_transform=_output_transform_schema,
)

SmallDataWindowTargetTransformer = pellis.operators.make_operator(_SmallDataWindowTargetTransformerImpl,
                                                                  _combined_schemas)
pellis.docstrings.set_docstrings(SmallDataWindowTargetTransformer)
