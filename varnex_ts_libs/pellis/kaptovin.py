"""Operator ``VarnexTSPipeline`` of the pipeline search: the time-series pipeline class as an estimator
and regressor operator, with its hyper-parameter and data schemas."""

from varnex_ts_libs.sklearn.kaptovin import VarnexTSPipeline as model_to_be_wrapped

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms


class _VarnexTSPipelineImpl:
    """Builds the time-series pipeline from its steps and forwards ``fit`` and ``predict`` to it."""

    def __init__(self, steps, memory=None, verbose=False):
        self._hyperparams = {"steps": steps, "memory": memory, "verbose": verbose}
        self._wrapped_model = model_to_be_wrapped(steps=steps, memory=memory, verbose=verbose)

    def fit(self, X, y=None, **fit_params):
        self._wrapped_model.fit(X, y, **fit_params)
        return self

    def predict(self, X=None, **predict_params):
        return self._wrapped_model.predict(X, **predict_params)


_hyperparams_schema = _forms.hyperparams(
    {
        "steps": {
            "description": "The pipeline steps.",
            "type": "array",
            "items": _forms.any_value(),
        },
        "memory": {
            "description": "str or object with the joblib.Memory interface.\n"
                           "Used to cache the fitted transformers of the pipeline. By default,\n"
                           "no caching is performed. If a string is given, it is the path to\n"
                           "the caching directory. Enabling caching triggers a clone of\n"
                           "the transformers before fitting. Therefore, the transformer\n"
                           "instance given to the pipeline cannot be inspected\n"
                           "directly. Use the attribute ``named_steps`` or ``steps`` to\n"
                           "inspect estimators within the pipeline. Caching the\n"
                           "transformers is advantageous when fitting is time consuming.",
            "pellisType": "Any",
            "default": None,
        },
        "verbose": {
            "description": "If True, the time elapsed while fitting each step will be printed as it is completed.",
            "type": "boolean",
            "default": False,
        },
    },
    required=["steps", "memory", "verbose"],
    relevant=[],
)
_input_fit_schema = _forms.input_fit(required=["X"])
_input_predict_schema = _forms.input_predict()
_output_predict_schema = _forms.output("samples")
_combined_schemas = _forms.combined(
    __name__, "varnex_ts_libs.sklearn.kaptovin", ["classifer", "regressor", "estimator"], line_breaks=1,
    hyperparams=_hyperparams_schema,
    input_fit=_input_fit_schema,
    input_predict=_input_predict_schema,
    output_predict=_output_predict_schema,
)

VarnexTSPipeline = pellis.operators.make_operator(_VarnexTSPipelineImpl, _combined_schemas)
pellis.docstrings.set_docstrings(VarnexTSPipeline)
