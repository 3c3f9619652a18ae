"""Operator ``SmallDataWindowTransformer`` of the pipeline search: the small-data lag-window transformer
as a transformer operator, with its hyper-parameter and data schemas; the window length is the one
hyper-parameter the search tunes."""

from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer as model_to_be_wrapped

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms


class _SmallDataWindowTransformerImpl:
    """Builds the small-data lag-window transformer and forwards ``fit`` and ``transform`` to it."""

    def __init__(self, lookback_window=None, cache_last_window_trainset=False):
        self._hyperparams = {"lookback_window": lookback_window,
                             "cache_last_window_trainset": cache_last_window_trainset}
        self._wrapped_model = model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y=None):
        self._wrapped_model.fit(X, y)
        return self

    def transform(self, X):
        return self._wrapped_model.transform(X)


_hyperparams_schema = _forms.hyperparams(
    {
        "lookback_window": {
            "description": "The number of time points to include in each of the generated feature windows.",
            "anyOf": [{"type": "integer"}, {"enum": [None]}],
            "default": None,
        },
        "cache_last_window_trainset": {
            "description": "Cache the last window of train set to prepend the test set, if True",
            "type": "boolean",
            "default": False,
        },
    },
    required=["lookback_window", "cache_last_window_trainset"],
    relevant=["lookback_window"],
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

SmallDataWindowTransformer = pellis.operators.make_operator(_SmallDataWindowTransformerImpl, _combined_schemas)
pellis.docstrings.set_docstrings(SmallDataWindowTransformer)
