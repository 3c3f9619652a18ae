"""Every module, package, public class and public function of the installed package says what it
is for; a compiled class keeps its own text; estimators document their parameters and fitted
attributes in numpydoc form."""

import importlib
import inspect
import pkgutil

import numpy as np
import pytest

import varnex_ts_libs
from varnex_ts_libs import _engine

# Modules of the example application that run a command line, import tflearn or switch TensorFlow to
# graph mode for the whole process when imported: their own tests check them in child interpreters.
_EXAMPLE = "varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline."
_NOT_IMPORTED = {_EXAMPLE + name for name in ("tilvardo", "trolvanek", "wunkoral", "wabrintel", "tulmarend",
                                               "tobraskel", "torquimel", "tenvoraks")}


def _modules():
    names = ["varnex_ts_libs"]
    for info in pkgutil.walk_packages(varnex_ts_libs.__path__, prefix="varnex_ts_libs."):
        if not info.name.rsplit(".", 1)[-1].startswith("_") and info.name not in _NOT_IMPORTED:
            names.append(info.name)
    return names


def _public_classes(module):
    return [(name, obj) for name, obj in vars(module).items()
            if inspect.isclass(obj) and not name.startswith("_") and obj.__module__ == module.__name__]


def _public_functions(module):
    # Compiled functions are not `inspect.isfunction`; whatever is routine-like and defined here counts.
    return [(name, obj) for name, obj in vars(module).items()
            if not name.startswith("_") and not inspect.isclass(obj) and callable(obj)
            and getattr(obj, "__module__", None) == module.__name__ and hasattr(obj, "__code__")]


@pytest.mark.parametrize("name", _modules())
def test_modules_and_their_public_classes_and_functions_have_docstrings(name):
    module = importlib.import_module(name)
    assert (module.__doc__ or "").strip(), name
    undocumented = [cls for cls, obj in _public_classes(module)
                    if not (obj.__dict__.get("__doc__") or "").strip()]
    undocumented += [fn for fn, obj in _public_functions(module) if not (obj.__doc__ or "").strip()]
    assert undocumented == [], name


@pytest.mark.parametrize("obj", [_engine.EngineError, _engine.PrimitiveArray])
def test_engine_classes_have_docstrings(obj):
    assert len((obj.__doc__ or "").strip()) > 20


def _section(doc, title):
    """Names documented in the numpydoc section `title` of `doc` (None without that section)."""
    lines = inspect.cleandoc(doc or "").splitlines()
    for i, line in enumerate(lines[:-1]):
        if line.strip() == title and set(lines[i + 1].strip()) == {"-"}:
            names = []
            for entry, below in zip(lines[i + 2:], lines[i + 3:] + [""]):
                if entry and set(below.strip()) == {"-"}:
                    break  # the title of the next section
                if entry and not entry[0].isspace():
                    names += [name.strip() for name in entry.split(" : ")[0].split(",")]
            return names
    return None


def _cadrimo(name, features=(0, 1), targets=(0, 1), **settings):
    from varnex_ts_libs.vesk.transformers.preprocessing import cadrimo

    return lambda: getattr(cadrimo, name)(list(features), list(targets), lookback_win=4, **settings)


def _windowed_regressor():
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import Ridge
    from sklearn.pipeline import make_pipeline

    from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
    from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer

    return VarnexWindowTransformedTargetRegressor(
        feature_columns=[0, 1], target_columns=[0, 1], lookback_window=3, prediction_horizon=2,
        regressor=make_pipeline(SmallDataWindowTransformer(lookback_window=3), SimpleImputer(), Ridge()))


def _estimator(module, name, *args, **kwargs):
    def make():
        cls = getattr(importlib.import_module(module), name)
        return cls(*[arg() if callable(arg) and not inspect.isclass(arg) else arg for arg in args], **kwargs)

    return make


def _ridge():
    from sklearn.linear_model import Ridge

    return Ridge()


_XY = "X, y"  # fit on the series table and its first column
_XX = "X, X"  # fit on the series table as both inputs and targets
_X = "X"
_GAPS = "X with gaps"  # fit_transform of the series table with a few missing cells
_CADRIMO = [("TimeTensorTransformer", {}), ("Flatten", {}), ("NormalizedFlatten", {}), ("DifferenceFlatten", {}),
            ("DifferenceFlattenX", {"targets": [0]}), ("DifferenceNormalizedFlatten", {}), ("LocalizedFlatten", {}),
            ("LocalizedFlattenX", {"targets": [0]}), ("NormalizedFlattenX", {"targets": [0]}),
            ("WaveletFeatures", {}), ("FFTFeatures", {}), ("SummaryStatistics", {}),
            ("AdvancedSummaryStatistics", {}), ("HigherOrderStatistics", {}), ("TimeSeriesFeatureUnion", {}),
            ("customTimeSeriesFeatures", {"func_list": ["mean_change"], "pd_func_list": ["mean"]}),
            ("RandomTimeTensorTransformer", {"random_state": 0}), ("RandomTimeSeriesFeatures", {"random_state": 0})]
_IMPUTERS = "varnex_ts_libs.vesk.imputers."
_METHOD_IMPUTERS = ("PolynomialImputer", "SplineImputer", "CubicImputer", "QuadraticImputer", "AkimaImputer",
                    "LinearImputer", "BaryCentricImputer")


def _nmf_imputer():
    from sklearn.preprocessing import MinMaxScaler

    from varnex_ts_libs.vesk.imputers.harquend import NMFImputer

    return NMFImputer(n_components=1, scaler=MinMaxScaler())  # the decomposition takes no negative value


# Imputers not listed: the class texts of TSImputer and FlattenImputer are their one summary line;
# ExtendedIterativeImputer takes scikit-learn's IterativeImputer's parameters unchanged and keeps its
# own text to what it changes; the seventeen classes of varnex_ts_libs.transforms.imputers only set
# defaults of the classes listed here and keep their short texts.
_IMPUTER_ESTIMATORS = {
    "DecompositionImputer": (_estimator(_IMPUTERS + "base", "DecompositionImputer", max_iter=10, tol=0.001), _GAPS),
    "InterpolateImputer": (_estimator(_IMPUTERS + "interpolators", "InterpolateImputer"), _GAPS),
    **{name: (_estimator(_IMPUTERS + "interpolators", name), _GAPS) for name in _METHOD_IMPUTERS},
    "PreMLImputer": (_estimator(_IMPUTERS + "interpolators", "PreMLImputer"), _GAPS),
    "PCAImputer": (_estimator(_IMPUTERS + "harquend", "PCAImputer"), _GAPS),
    "KernelPCAImputer": (_estimator(_IMPUTERS + "harquend", "KernelPCAImputer"), _GAPS),
    "TruncatedSVDImputer": (_estimator(_IMPUTERS + "harquend", "TruncatedSVDImputer", n_components=1), _GAPS),
    "NMFImputer": (_nmf_imputer, _GAPS),
    "IncrementalPCAImputer": (_estimator(_IMPUTERS + "harquend", "IncrementalPCAImputer"), _GAPS),
    "FlattenIterativeImputer": (_estimator(_IMPUTERS + "hedvarin", "FlattenIterativeImputer", order=3), _GAPS),
    "FlattenKNNImputer": (_estimator(_IMPUTERS + "hedvarin", "FlattenKNNImputer", order=3), _GAPS),
    "PredictiveImputer": (_estimator(_IMPUTERS + "gunvelle", "PredictiveImputer"), _GAPS),
    "BristelInterpolator": (_estimator("varnex_ts_libs.bristel.hostrabel", "BristelInterpolator"), _GAPS),
}
# (estimator factory, how it is fitted or None where fitting takes a search, a network or an engine).
_ESTIMATORS = {
    "VarnexWindowTransformedTargetRegressor": (_windowed_regressor, _XX),
    "StandardRowMeanCenter": (_estimator("varnex_ts_libs.sklearn.jurmexa", "StandardRowMeanCenter"), _XX),
    "WindowStandardRowMeanCenterMTS": (
        _estimator("varnex_ts_libs.sklearn.jurmexa", "WindowStandardRowMeanCenterMTS", lookback_window=3), _XX),
    "VarnexWindowedWrappedRegressor": (_estimator("varnex_ts_libs.sklearn.kavoru", "VarnexWindowedWrappedRegressor",
                                                  _ridge), _XX),
    "SmallDataWindowExogenousTransformer": (_estimator("varnex_ts_libs.sklearn.kestrune",
                                                       "SmallDataWindowExogenousTransformer", 3, [1]), _X),
    "SmallDataWindowTargetTransformer": (_estimator("varnex_ts_libs.sklearn.kestrune",
                                                    "SmallDataWindowTargetTransformer", 2), _X),
    "VarnexTSPipeline": (_estimator("varnex_ts_libs.sklearn.kaptovin", "VarnexTSPipeline", [("est", _ridge())]), _XY),
    "StackRegressor": (_estimator("varnex_ts_libs.vesk.estimators.regression.dekmoral", "StackRegressor",
                                  [_ridge()], _ridge()), _XY),
    "PredictiveUncertaintyEstimator": (_estimator("varnex_ts_libs.vesk.estimators.regression.foltrane",
                                                  "PredictiveUncertaintyEstimator", [_ridge()], n_estimators=2), _XY),
    "EnsembleRegressor": (_estimator("varnex_ts_libs.vesk.estimators.regression.drisvane", "EnsembleRegressor"), None),
    "AutoRegression": (_estimator("varnex_ts_libs.vesk.joint_optimizers.auto.dampelor", "AutoRegression"), None),
    "KerasRegressor": (_estimator("varnex_ts_libs.vesk.estimators.utils.time_series", "KerasRegressor"), None),
    "Dosparel": (_estimator("varnex_ts_libs.vesk.estimators.time_series.models.Dosparel", "Dosparel",
                            target_columns=[0, 1], prediction_win=3, n_jobs=1), _X),
    **{name: (_cadrimo(name, **settings), _XX) for name, settings in _CADRIMO},
    **_IMPUTER_ESTIMATORS,
}


# Classes whose state beyond the parameters is documented even where fitting sets nothing public.
_WITH_ATTRIBUTES = {"VarnexWindowTransformedTargetRegressor", "StandardRowMeanCenter", "WindowStandardRowMeanCenterMTS",
                    "VarnexWindowedWrappedRegressor", "SmallDataWindowExogenousTransformer", "StackRegressor",
                    "PredictiveUncertaintyEstimator", "EnsembleRegressor", "AutoRegression", "KerasRegressor",
                    "Dosparel", *(name for name, _ in _CADRIMO), "DecompositionImputer", "InterpolateImputer",
                    *_METHOD_IMPUTERS, "PreMLImputer", "PredictiveImputer", "BristelInterpolator"}
# Classes whose text is a summary line and the parameter list alone: the state that fitting sets
# (X_order_) is FlattenImputer's.
_PARAMETERS_ONLY = {"FlattenIterativeImputer", "FlattenKNNImputer"}


@pytest.mark.parametrize("name", list(_ESTIMATORS))
def test_estimators_document_parameters_and_fitted_attributes(name):
    """The numpydoc Parameters section names exactly the constructor's parameters, and the
    Attributes section every public attribute ending in "_" that fitting sets (for an imputer,
    `fit_transform` of a table with gaps)."""
    make, fit = _ESTIMATORS[name]
    estimator = make()
    cls = type(estimator)
    expected = [p.name for p in inspect.signature(cls.__init__).parameters.values()
                if p.name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    documented = _section(cls.__doc__, "Parameters")
    assert documented is not None, name
    # "*args" and "**kwargs" entries document what the signature gathers beyond the named parameters.
    documented = [entry for entry in documented if not entry.startswith("*")]
    assert sorted(documented) == sorted(expected), (name, documented)
    if name in _WITH_ATTRIBUTES:
        assert _section(cls.__doc__, "Attributes"), name
    if fit is None or name in _PARAMETERS_ONLY:
        return
    t = np.arange(48.0)
    X = np.column_stack([np.sin(t / 3) + 0.05 * t, np.cos(t / 4) + 10])
    if fit == _GAPS:
        X[[5, 17, 30], 0] = np.nan
        X[[9, 40], 1] = np.nan
        estimator.fit_transform(X)
    else:
        estimator.fit(*{_XY: (X, X[:, 0]), _XX: (X, X), _X: (X,)}[fit])
    fitted = sorted(k for k in vars(estimator) if k.endswith("_") and not k.startswith("_"))
    assert set(fitted) <= set(_section(cls.__doc__, "Attributes") or []), (name, fitted)


@pytest.mark.parametrize("name", ["TrainableIndividualOp", "TrainedIndividualOp", "ExportedPipeline",
                                  "TrainablePipeline", "TrainedPipeline"])
def test_operator_classes_document_their_parameters(name):
    from pellis import operators

    cls = getattr(operators, name)
    expected = [p for p in inspect.signature(cls.__init__).parameters if p != "self"]
    assert sorted(_section(cls.__doc__, "Parameters") or []) == sorted(expected), name
