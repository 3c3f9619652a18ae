"""Operator ``VarnexWindowedWrappedRegressor`` of the pipeline search: the multi-output regressor
adapter as an estimator and regressor operator, with its hyper-parameter and data schemas; the
implementation turns a regressor given as an operator into a scikit-learn pipeline."""

from varnex_ts_libs.sklearn.kavoru import VarnexWindowedWrappedRegressor as model_to_be_wrapped
from sklearn.pipeline import Pipeline, make_pipeline

import pellis.docstrings
import pellis.operators

from varnex_ts_libs.pellis import _schema_forms as _forms


class _VarnexWindowedWrappedRegressorImpl:
    """Builds the multi-output adapter from the hyper-parameters and forwards ``fit`` and ``predict``.

    ``regressor`` may be None, an operator (a one-step pipeline around its implementation object),
    an operator pipeline (its exported scikit-learn pipeline), a scikit-learn ``Pipeline`` (kept) or an
    estimator with ``fit`` and ``predict`` (a one-step pipeline around it); anything else raises a
    TypeError.
    """

    def __init__(self, regressor=None, n_jobs=None):
        if regressor is None:
            pass
        elif isinstance(regressor, pellis.operators.TrainableIndividualOp):
            regressor = make_pipeline(regressor.impl)
        elif isinstance(regressor, pellis.operators.BasePipeline):
            regressor = regressor.export_to_sklearn_pipeline()
        elif isinstance(regressor, Pipeline):
            pass
        elif not isinstance(regressor, type) and hasattr(regressor, "fit") and hasattr(regressor, "predict"):
            regressor = make_pipeline(regressor)
        else:
            raise TypeError("regressor must be None, an operator, an operator pipeline, a scikit-learn "
                            "Pipeline or an estimator with fit and predict, not {}".format(type(regressor).__name__))
        self._hyperparams = {"regressor": regressor, "n_jobs": n_jobs}
        self._wrapped_model = model_to_be_wrapped(**dict(self._hyperparams))

    def fit(self, X, y):
        self._wrapped_model.fit(X, y)
        return self

    def predict(self, X, **predict_params):
        return self._wrapped_model.predict(X, **predict_params)


_hyperparams_schema = _forms.hyperparams(
    {
        "regressor": {
            "description": "Regressor object.\n"
                           "For a multi-variate case, this is wrapped in sklearn.multioutput.MultiOutputRegressor.",
            "anyOf": [{"pellisType": "operator"}, {"enum": [None]}],
            "default": None,
        },
        "n_jobs": {
            "description": "Number of CPU cores when parallelizing over targets in the case of a  multivariate "
                           "time series.",
            "anyOf": [
                {"description": "1 unless in joblib.parallel_backend context.", "enum": [None]},
                {"description": "Use all processors.", "enum": [-1]},
                {"description": "Number of CPU cores.", "type": "integer", "minimum": 1},
            ],
            "default": None,
        },
    },
    required=["regressor", "n_jobs"],
    relevant=[],
)
_input_fit_schema = _forms.input_fit()
_input_predict_schema = _forms.input_predict()
_output_predict_schema = _forms.output("samples")
_combined_schemas = _forms.combined(
    __name__, "varnex_ts_libs.sklearn.kavoru", ["estimator", "regressor"],
    hyperparams=_hyperparams_schema,
    input_fit=_input_fit_schema,
    input_predict=_input_predict_schema,
    output_predict=_output_predict_schema,
)

VarnexWindowedWrappedRegressor = pellis.operators.make_operator(_VarnexWindowedWrappedRegressorImpl,
                                                               _combined_schemas)
pellis.docstrings.set_docstrings(VarnexWindowedWrappedRegressor)
