"""Operator ``WindowStandardRowMeanCenterUTS`` of the pipeline search: the single-series window
row-centring transformer as a transformer operator, with its hyper-parameter and data schemas. The
windows are centred by their own statistics, so ``transform`` needs no ``fit``; it returns the pair of
row-centred windows and targets."""

from varnex_ts_libs.sklearn.jurmexa import WindowStandardRowMeanCenterUTS as model_to_be_wrapped

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms


class _WindowStandardRowMeanCenterUTSImpl:
    """Builds the single-series window row-centring transformer (seed 42) and forwards ``fit`` and
    ``transform`` to it."""

    def __init__(self, lookback_window=10, prediction_horizon=1):
        self._hyperparams = {"lookback_window": lookback_window, "prediction_horizon": prediction_horizon}
        self._wrapped_model = model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y=None):
        self._wrapped_model.fit(X, y)
        return self

    def transform(self, X, y=None):
        return self._wrapped_model.transform(X, y)


_hyperparams_schema = _forms.hyperparams(
    {
        "lookback_window": {
            "description": "The number of time points to include in each of the generated feature windows.",
            "type": "integer",
            "default": 10,
        },
        "prediction_horizon": {
            "description": "The number of time points to include in each of the generated target windows.",
            "type": "integer",
            "default": 1,
        },
    },
    required=["prediction_horizon"],
    relevant=["lookback_window"],
)
_input_fit_schema = _forms.input_fit(required=["X"])
_input_transform_schema = _forms.input_transform(y="required")
_output_transform_schema = _forms.output("any")
_combined_schemas = _forms.combined(
    __name__, "varnex_ts_libs.sklearn.jurmexa", ["transformer"],
    hyperparams=_hyperparams_schema,
    input_fit=_input_fit_schema,
    input_transform=_input_transform_schema,
    output_transform=_output_transform_schema,
)

WindowStandardRowMeanCenterUTS = pellis.operators.make_operator(_WindowStandardRowMeanCenterUTSImpl,
                                                                _combined_schemas)
pellis.docstrings.set_docstrings(WindowStandardRowMeanCenterUTS)
