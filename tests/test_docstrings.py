"""Every module, package, public class and public function of the installed package says what it
is for; a compiled class keeps its own text; estimators document their parameters and fitted
attributes in numpydoc form."""

import ast
import importlib
import inspect
import pathlib
import pkgutil
import re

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


_ROOT = pathlib.Path(__file__).resolve().parents[1]
_SOURCES = sorted(path for folder in ("varnex_ts_libs", "toplevel_modules")
                  for suffix in ("*.py", "*.pyx") for path in (_ROOT / folder).rglob(suffix)
                  if not any(part.startswith("_") and part != "__init__.py" for part in path.relative_to(_ROOT).parts))


# Sources whose estimators' public methods start with a docstring as well.
_WITH_METHOD_TEXTS = ("varnex_ts_libs/sklearn/", "varnex_ts_libs/vesk/estimators/regression/",
                      "varnex_ts_libs/vesk/transformers/preprocessing/", "varnex_ts_libs/vesk/joint_optimizers/utils/durnix.py",
                      "varnex_ts_libs/vesk/transformers/feature_engineering/base.py")


def _undocumented_definitions(tree, methods=False):
    """Public classes and functions at the top level of a module's source that do not start with
    a docstring, and with `methods` the public methods of its classes ("Class.method")."""
    missing = []
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) and not node.name.startswith("_"):
            if not (ast.get_docstring(node) or "").strip():
                missing.append(node.name)
            if methods and isinstance(node, ast.ClassDef):
                missing += ["%s.%s" % (node.name, member.name) for member in node.body
                            if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef))
                            and not member.name.startswith("_") and not (ast.get_docstring(member) or "").strip()]
    return missing


@pytest.mark.parametrize("path", _SOURCES, ids=[str(p.relative_to(_ROOT)) for p in _SOURCES])
def test_every_source_module_and_its_public_definitions_start_with_a_docstring(path):
    """The sources themselves, the modules that no test imports (the example application's command
    line tools) and the top-level modules included."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    assert (ast.get_docstring(tree) or "").strip(), path
    relative = path.relative_to(_ROOT).as_posix()
    assert _undocumented_definitions(tree, methods=relative.startswith(_WITH_METHOD_TEXTS)) == [], path


@pytest.mark.parametrize("obj", [_engine.EngineError, _engine.PrimitiveArray])
def test_engine_classes_have_docstrings(obj):
    assert len((obj.__doc__ or "").strip()) > 20


def _entry_lines(doc, title):
    """The unindented entry lines of the numpydoc section `title` of `doc` (None without it)."""
    lines = inspect.cleandoc(doc or "").splitlines()
    for i, line in enumerate(lines[:-1]):
        if line.strip() == title and set(lines[i + 1].strip()) == {"-"}:
            entries = []
            for entry, below in zip(lines[i + 2:], lines[i + 3:] + [""]):
                if entry and set(below.strip()) == {"-"}:
                    break  # the title of the next section
                if entry and not entry[0].isspace():
                    entries.append(entry)
            return entries
    return None


def _section(doc, title):
    """Names documented in the numpydoc section `title` of `doc` (None without that section)."""
    entries = _entry_lines(doc, title)
    if entries is None:
        return None
    return [name.strip() for entry in entries for name in entry.split(" : ")[0].split(",")]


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
_SERIES = "series"  # fit on the first column of the series table alone, as a one-column table
_GAPS = "X with gaps"  # fit_transform of the series table with a few missing cells
_CADRIMO = [("TimeTensorTransformer", {}), ("Flatten", {}), ("NormalizedFlatten", {}), ("DifferenceFlatten", {}),
            ("DifferenceFlattenX", {"targets": [0]}), ("DifferenceNormalizedFlatten", {}), ("LocalizedFlatten", {}),
            ("LocalizedFlattenX", {"targets": [0]}), ("NormalizedFlattenX", {"targets": [0]}),
            ("WaveletFeatures", {}), ("FFTFeatures", {}), ("SummaryStatistics", {}),
            ("AdvancedSummaryStatistics", {}), ("HigherOrderStatistics", {}), ("TimeSeriesFeatureUnion", {}),
            ("customTimeSeriesFeatures", {"func_list": ["mean_change"], "pd_func_list": ["mean"]}),
            ("RandomTimeTensorTransformer", {"random_state": 0}), ("RandomTimeSeriesFeatures", {"random_state": 0})]
_IMPUTERS = "varnex_ts_libs.vesk.imputers."
_FRAVLUND = "varnex_ts_libs.vesk.estimators.time_series.models.Fravlund"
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
    "WindowTransformerMTS": (_estimator("varnex_ts_libs.sklearn.jurmexa", "WindowTransformerMTS", lookback_window=3),
                             _X),
    "StandardRowMeanCenterMTS": (_estimator("varnex_ts_libs.sklearn.jurmexa", "StandardRowMeanCenterMTS",
                                            lookback_window=3), _X),
    "WindowStandardRowMeanCenterUTS": (_estimator("varnex_ts_libs.sklearn.jurmexa", "WindowStandardRowMeanCenterUTS"),
                                       _SERIES),
    "SmallDataWindowTransformer": (_estimator("varnex_ts_libs.sklearn.kestrune", "SmallDataWindowTransformer",
                                              lookback_window=3), _X),
    "Fravlund": (_estimator(_FRAVLUND, "Fravlund", lookback_win=4, prediction_win=2), _SERIES),
    "MeanEstimator": (_estimator(_FRAVLUND, "MeanEstimator"), _SERIES),
    "FourierTermEstimator": (_estimator(_FRAVLUND, "FourierTermEstimator", 5), _SERIES),
    **{name: (_cadrimo(name, **settings), _XX) for name, settings in _CADRIMO},
    **_IMPUTER_ESTIMATORS,
}


# Classes whose state beyond the parameters is documented even where fitting sets nothing public.
_WITH_ATTRIBUTES = {"VarnexWindowTransformedTargetRegressor", "StandardRowMeanCenter", "WindowStandardRowMeanCenterMTS",
                    "VarnexWindowedWrappedRegressor", "SmallDataWindowExogenousTransformer", "StackRegressor",
                    "PredictiveUncertaintyEstimator", "EnsembleRegressor", "AutoRegression", "KerasRegressor",
                    "Dosparel", "StandardRowMeanCenterMTS", "WindowStandardRowMeanCenterUTS", "SmallDataWindowTransformer",
                    "Fravlund", "MeanEstimator", "FourierTermEstimator", *(name for name, _ in _CADRIMO),
                    "DecompositionImputer", "InterpolateImputer",
                    *_METHOD_IMPUTERS, "PreMLImputer", "PredictiveImputer", "BristelInterpolator"}
# Documented attributes that a fit on the table of the test does not set: other calls or other
# inputs set them, as their entries say.
_SET_OUTSIDE_FIT = {
    "VarnexWindowTransformedTargetRegressor": {"feature_names_in_"},  # only for X with named columns
    "Dosparel": {"ret_ans"},  # by the sliding-window calls
    "PreMLImputer": {"original_shape"},  # by get_X
    "Fravlund": {"exo_mean"},  # by a fit with exogenous columns
}
# Classes whose text is a summary line and the parameter list alone: the state that fitting sets
# (X_order_) is FlattenImputer's.
_PARAMETERS_ONLY = {"FlattenIterativeImputer", "FlattenKNNImputer"}


@pytest.mark.parametrize("name", list(_ESTIMATORS))
def test_estimators_document_parameters_and_fitted_attributes(name):
    """The numpydoc Parameters section names exactly the constructor's parameters, and the
    Attributes section every public attribute ending in "_" that fitting sets (for an imputer,
    `fit_transform` of a table with gaps); every attribute it names exists after that fit."""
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
        estimator.fit(*{_XY: (X, X[:, 0]), _XX: (X, X), _X: (X,), _SERIES: (X[:, :1],)}[fit])
    fitted = sorted(k for k in vars(estimator) if k.endswith("_") and not k.startswith("_"))
    attributes = _section(cls.__doc__, "Attributes") or []
    assert set(fitted) <= set(attributes), (name, fitted)
    absent = [a for a in attributes if a not in _SET_OUTSIDE_FIT.get(name, ()) and not hasattr(estimator, a)]
    assert absent == [], (name, absent)


@pytest.mark.parametrize("name", list(_ESTIMATORS))
def test_documented_defaults_are_the_constructor_s(name):
    """A default written as a literal ("default 10", "default=None", "default "auto"") is the one
    the signature gives; defaults written in words (a shared object, cpu_count() - 1) are not read."""
    cls = type(_ESTIMATORS[name][0]())
    signature = inspect.signature(cls.__init__).parameters
    wrong = []
    for entry in _entry_lines(cls.__doc__, "Parameters") or []:
        parameter, _, text = entry.partition(" : ")
        parameter = parameter.strip()
        found = re.search(r"default\s*(?:=|:|\s)\s*(.+?)\s*(?:$|[,)]\s|\.\s|\.$|\)$)", text)
        if parameter not in signature or not found:
            continue
        try:
            documented = ast.literal_eval(found.group(1))
        except (ValueError, SyntaxError):
            continue
        real = signature[parameter].default
        if documented != real or type(documented) is not type(real):
            wrong.append((parameter, found.group(1), real))
    assert wrong == [], (name, wrong)


@pytest.mark.parametrize("name", ["TrainableIndividualOp", "TrainedIndividualOp", "ExportedPipeline",
                                  "TrainablePipeline", "TrainedPipeline"])
def test_operator_classes_document_their_parameters(name):
    from pellis import operators

    cls = getattr(operators, name)
    expected = [p for p in inspect.signature(cls.__init__).parameters if p != "self"]
    assert sorted(_section(cls.__doc__, "Parameters") or []) == sorted(expected), name


_TIVRA = "varnex_ts_libs.deps.tivra."
_CAUSAL = _TIVRA + "ml.causal_modeling."
_BREZALIN = "varnex_ts_libs.vesk.transformers.feature_engineering.timeseries.brezalin"
_XY_LINES = ("x (numpy array, required): magnitude array.", "y (numpy array, required): time array.")
_OFAC_LINE = "ofac(float): float. Default 6.0."


def _feature_lines(summary, *parameters):
    return ("lines", (summary, "Parameters:") + (parameters or _XY_LINES) + ("Return:", "float."))


def _harmonic_features():
    return ["freq%d_harmonics_%s_%d" % (k, kind, j)
            for k in (1, 2, 3) for kind in ("amplitude", "rel_phase") for j in range(4)]


_ARRAY = "x (numpy array, required): array of numbers."
_ATTENTION_PARAMETERS = (
    ":param config: model architecture config",
    ":param sequences: list of arrays representing all the sequences that we want to get attention on",
    ":param labels: list representing corresponding class labels for the sequences",
    ":param epochs: number of epochs to train the model for",
    ":param batch_size: batch size to be used when training the model",
    ":param max_len: maximum length of attention sequences to be returned",
    ":return: the truncated sequences with states that have the highest attention")
_BRIDGE = _TIVRA + "data_structures.cross_language.lenvatri"
_TRANSFORMERS = _TIVRA + "functions.transformers"
# (module, dotted attribute or "" for the module, expected), expected being one of
#   ("exact", text)      the whole docstring;
#   ("lines", lines)     the lines that carry text, stripped, and nothing else;
#   ("summary", text)    the first line;
#   ("begins", text)     the docstring with its indentation removed starts so;
#   ("holds", lines)     the lines, stripped, include these in this order (the others around them);
#   ("none", None)       no docstring at all.
_QUOTED_DOCSTRINGS = [
    ("varnex_ts_libs.bristel.hembrisk", "BristelUtils.adjusted_smape", ("exact", "SMAPE")),
    ("varnex_ts_libs.bristel.hembrisk", "BristelUtils.mean_absolute_percentage_error", ("none", None)),
    ("varnex_ts_libs.bristel.hembrisk", "BristelUtils.smape", ("none", None)),
    ("varnex_ts_libs.vesk.estimators.regression.drisvane", "EnsembleRegressor.predict_proba",
     ("exact", "Prediction probability")),
    ("varnex_ts_libs.vesk.transformers.utils.bulmaset", "check_single_dimensional_array",
     ("lines", ("Check if input is single dimensional array.", "Parameters:", _ARRAY, "Return:",
                "return array or exception."))),
    ("varnex_ts_libs.vesk.transformers.utils.bulmaset", "remove_nan_single_dimensional_array",
     ("lines", ("remove nan from single dimensional array.", "Parameters:", _ARRAY, "Return:", "return array."))),
    ("varnex_ts_libs.vesk.transformers.utils.bulmaset", "remove_zero_single_dimensional_array",
     ("lines", ("remove zero from single dimensional array.", "Parameters:", _ARRAY, "Return:", "return array."))),
    (_BREZALIN, "covariance", _feature_lines("Computes covariance.", _ARRAY, _ARRAY.replace("x (", "y ("))),
    (_BREZALIN, "correlation", _feature_lines("Computes correlation.", _ARRAY, _ARRAY.replace("x (", "y ("))),
    (_BREZALIN, "max_slope", _feature_lines("Computes max slope of x and y.")),
    (_BREZALIN, "linear_trend", _feature_lines("Computes linear trend of x and y.")),
    (_BREZALIN, "eta_e", _feature_lines("Computes eta_e.")),
    (_BREZALIN, "period_ls", _feature_lines("Computes period ls.", *_XY_LINES, _OFAC_LINE)),
    (_BREZALIN, "period_prob", _feature_lines("Computes period probablitiy.", *_XY_LINES, _OFAC_LINE)),
    (_BREZALIN, "psi_cs", _feature_lines("Computes psi cs.", *_XY_LINES, _OFAC_LINE)),
    (_BREZALIN, "psi_eta", _feature_lines("Computes psi eta.", *_XY_LINES, _OFAC_LINE)),
    *[(_BREZALIN, name, _feature_lines("Computes %s." % name)) for name in _harmonic_features()],
    *[(_BREZALIN, name, _feature_lines("Computes %s." % name))
      for name in ("structure_function_index_21", "structure_function_index_31", "structure_function_index_32")],
    (_BREZALIN, "__cal_freq_harmonics_amplitude__", ("none", None)),
    (_BREZALIN, "__structure_function__", ("none", None)),
    (_BRIDGE, "JavaBridge", ("exact", "a JavaBridge abstract class for Python code")),
    (_BRIDGE, "JavaBridge.startJVM", ("exact", "start the jvm or set up the jvm")),
    (_BRIDGE, "JavaBridge.stopJVM", ("exact", "stop the jvm")),
    (_BRIDGE, "JavaBridge.is_instance_of_java_class",
     ("exact", "check if given object is an instance of the fully qualified class")),
    (_BRIDGE, "JavaBridge.is_java_obj", ("exact", "check if the given object is a JObject object")),
    (_BRIDGE, "JavaBridge.convert_to_primitive_java_array",
     ("exact", "convert the python list to a primitive java array")),
    (_BRIDGE, "JavaBridge.convert_to_java_map", ("exact", "convert the python dict to a java HashMap")),
    (_BRIDGE, "JavaBridge.convert_to_java_list", ("exact", "convert the python list to a java ArrayList")),
    (_BRIDGE, "JavaBridge.convert_to_java_set", ("exact", "convert the python list to a java HashSet")),
    (_BRIDGE, "JavaBridge.java_implementations",
     ("exact", "an implementation of a set of interfaces needed by the library")),
    (_BRIDGE, "JavaBridge.package_root", ("exact", "the root to all java packages needed for the library")),
    (_TRANSFORMERS, "",
     ("exact", "\nmain entry point for all transformers (given time-series, return new time-series)\n")),
    (_TRANSFORMERS, "z_score", ("summary", "map each value to a number of standard deviations above/below the mean")),
    (_TRANSFORMERS, "difference", ("summary", "take the difference between the current observation value and its "
                                              "previous observation value")),
    (_TRANSFORMERS, "detect_anomalies", ("summary", "filter for anomalies within the time-series given a forecasting "
                                                    "model and its definition of confidence intervals")),
    (_TRANSFORMERS, "mwgn", ("summary", "add noise given a standard-deviation")),
    (_TRANSFORMERS, "decompose", ("summary", "get the residuals, trend, and seasonal components of a time-series")),
    (_TRANSFORMERS, "ljung_box", ("summary", "test for the absence of serial correlation, up to a specified lag")),
    (_TRANSFORMERS, "combine_duplicate_time_ticks", ("summary", "combine the observations which have the same "
                                                                "time-tick")),
    (_TRANSFORMERS, "remove_consecutive_duplicate_values",
     ("summary", "trim the time-series by removing consecutive duplicate values")),
    *[(_TIVRA + "forecasters", name, ("summary", "Build a %s model" % name.upper()))
      for name in ("arima", "arma", "bats", "auto")],
    (_TIVRA + "data_structures.transforms.Melcatrin", "Melcatrin.evaluate",
     ("exact", "given a data_structures return a realized time series (ObservationCollection)")),
    (_TIVRA + "ml.dl.nuvrosk", "LSTMSequenceAttention.get_predictions_with_highest_attention_states",
     ("lines", _ATTENTION_PARAMETERS)),
    (_TIVRA + "ml.dl.nuvrosk", "LSTMSequenceAttention.get_attention_map", ("none", None)),
    (_TIVRA + "ml.dl.nuvrosk", "LSTMSequenceAttention.get_prediction_with_highest_attention_states", ("none", None)),
    (_CAUSAL + "algorithms.estimators", "",
     ("exact", "\nCausalityEstimator class: to be inherited by causal algorithm implementations\n")),
    (_CAUSAL + "algorithms.sorvane", "Inputdata",
     ("begins", "Base class for input data objects that are consumed by causal algorithms.\n\n"
                "Causal algorithms included in the toolkit generally accept two types of data objects:")),
    (_CAUSAL + "algorithms.sorvane", "tes",
     ("exact", "Base class for Timestamped event sequence(tes) data objects consumed by causal algorithms")),
    (_CAUSAL + "algorithms.sorvane", "mts",
     ("exact", "Base class for multivarite timeseries data objects consumed by causal algorithms")),
    (_CAUSAL + "util", "",
     ("exact", "\nThis file contains a set of routines common useful in multiple modules across 'causal_modeling'\n")),
    (_CAUSAL + "util", "timeseries_to_numpy",
     ("lines", ("Convert varnex_ts_libs.deps.tivra.TimeSeries to two numpy objects: data and timestamps",
                "Returns: numpy (data), numpy (timeseries)"))),
    (_CAUSAL + "algorithms.datasets", "SockShopDataset.compute_gt_graph",
     ("lines", ("returns ground truth causal graph for sockshop dataset", "in the form of a binary numpy matrix"))),
    (_CAUSAL + "algorithms.sentrava", "InputAdapterRawToEncoded",
     ("begins", "Main user-application adapter template for extracting/transforming raw data (e.g. json)\n"
                "to an encoded format (e.g., one-hot)")),
    (_CAUSAL + "algorithms.sentrava", "embedder",
     ("begins", "adapter abstraction for transforming encoded data to vectors in an embedding space. "
                "These may include")),
    (_CAUSAL + "algorithms.sentrava", "staticPCAEmbedder", ("exact", "Implements linear PCA projection")),
    (_CAUSAL + "algorithms.rastemol", "update_beta",
     ("begins", "Updates beta (decay parameter) in the Minorization-Maximization algorithm.")),
    (_CAUSAL + "algorithms.rastemol", "update_beta3",
     ("begins", "A variant of update_beta(). For N<1000, this is faster than update_beta()")),
    (_CAUSAL + "algorithms.rastemol", "update_mu",
     ("begins", "Update mu (baseline intensity) in the Minorization-Maximization algorithm")),
    (_CAUSAL + "algorithms.Sivorne", "", ("exact", "Implementation of partial correlation conditional independence test")),
    (_CAUSAL + "algorithms.Sivorne", "Sivorne",
     ("exact", "\n    Processes inputs and invokes the partial correlation test using LinearCorrelation function from "
               "pybnesian library.\n    ")),
    (_CAUSAL + "examples.public_cloud_IA_pipeline.tavrelin", "",
     ("exact", " Useful routines for the Incident-Alert Pipeline and Demo ")),
    (_TIVRA + "functions.expressions", "",
     ("exact", "\nmain entry point for all time-series expressions (fast lambdas)\n")),
    (_TIVRA + "ml.dl.attention", "BiLSTMAttention", ("begins", "Computes a weighted average attention mechanism from:")),
    (_TIVRA + "ml.dl.attention", "LSTMAttention", ("begins", "Attention mechanism from:")),
    (_FRAVLUND, "Fravlund",
     ("holds", ("Trend-to-Residual Multi-Step Singal Predictor.", "", "Parameters", "----------",
                "trend : (string, default = Linear) It can be Linear, Mean, Poly.",
                "residual : (string, default = Linear) It can be Linear, Difference.",
                "lookback_win : (int or string, default = auto) Look-back window for the model.",
                "prediction_win : (int, optional, default = 12) Look-ahead window for the model."))),
    (_FRAVLUND, "Fravlund.predict",
     ("holds", ("This method  is used for predicting future.", "Parameters", "----------", "X : None.",
                "prediction_win : (int, default=12) look ahead to be used for prediction.", "Returns", "-------",
                "numpy array."))),
    (_FRAVLUND, "Fravlund._prepare_predict_X", ("exact", "This is the internal method for predict.")),
    ("varnex_ts_libs.vesk.imputers.hedvarin", "FlattenIterativeImputer", ("summary", "Flatten Iterative Imputer.")),
    ("varnex_ts_libs.vesk.imputers.hedvarin", "FlattenKNNImputer", ("summary", "Flatten KNNImputer.")),
]


@pytest.mark.parametrize("module, path, expected", _QUOTED_DOCSTRINGS,
                         ids=["%s:%s" % (module.rsplit(".", 1)[-1], path) for module, path, _ in _QUOTED_DOCSTRINGS])
def test_quoted_docstrings_are_their_whole_text(module, path, expected):
    """Callers read these texts as they stand: no call signature or other line comes before them."""
    obj = importlib.import_module(module)
    for name in filter(None, path.split(".")):
        obj = inspect.getattr_static(obj, name) if inspect.isclass(obj) else getattr(obj, name)
    obj = getattr(obj, "__func__", obj)  # class and static methods
    doc = obj.__doc__ if not isinstance(obj, property) else obj.fget.__doc__
    if inspect.isclass(obj):
        doc = obj.__dict__.get("__doc__")
    kind, text = expected
    if kind == "none":
        assert doc is None
    elif kind == "exact":
        assert doc == text
    elif kind == "lines":
        assert tuple(line.strip() for line in doc.splitlines() if line.strip()) == text
    elif kind == "summary":
        assert doc.splitlines()[0] == text
    elif kind == "holds":
        lines = iter(line.strip() for line in doc.strip().splitlines())
        assert all(line in lines for line in text)
    else:
        assert inspect.cleandoc(doc).startswith(text)
