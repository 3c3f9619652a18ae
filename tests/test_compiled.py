"""The installed package is compiled, and its estimators keep the scikit-learn contract."""

import importlib
import importlib.machinery
import importlib.util
import inspect
import pathlib
import pickle
import pkgutil

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression

import varnex_ts_libs
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import Flatten

# Modules that run a command line when imported, or switch TensorFlow to its version-1 behaviour for
# the whole process (through tflearn); their tests import them in child interpreters.
_NOT_IMPORTED = {"varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline." + name
                 for name in ("tilvardo", "trolvanek")}
# The serving half: the merger runs on import, the others import tflearn or switch TensorFlow to graph
# mode and filter all warnings for the whole process.
_NOT_IMPORTED |= {"varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline." + name
                  for name in ("wunkoral", "wabrintel", "tulmarend", "tobraskel", "torquimel", "tenvoraks")}

class _IndependenceTest:
    """A conditional-independence test object for the max-min discovery core: every pair independent."""

    measure = "none"

    def set_data(self, data):
        self.data = data

    def run_test(self, x, y, z, tau_max):
        return 1.0

    def set_params(self, **params):
        pass


# Constructor arguments for estimators that have required parameters.
_REQUIRED_KWARGS = {
    "SmallDataWindowTargetTransformer": {"prediction_horizon": 2},
    "VarnexTSPipeline": {"steps": []},
    "TSPipeline": {"steps": []},
    "StackRegressor": {"base_models": [], "meta_model": None},
    "FourierTermEstimator": {"period": 12},
    "StandardRowMeanCenterMTS": {"lookback_window": 3},
    "FlattenImputer": {"base_imputer": SimpleImputer(), "model_imputer": SimpleImputer()},
    "VESKTimeSeriesEstimator": {"steps": [("f", Flatten([0], [0])), ("lr", LinearRegression())],
                                "feature_columns": [0], "target_columns": [0]},
    **{name: {"feature_columns": [0], "target_columns": [0], "lookback_win": 3, "pred_win": 1}
       for name in ("FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler", "LocalizedFlattenAutoEnsembler")},
    **{name: {"feature_col_index": [0], "target_col_index": [0]}
       for name in ("TimeTensorTransformer", "Flatten", "NormalizedFlatten", "DifferenceFlatten",
                    "DifferenceNormalizedFlatten", "LocalizedFlatten", "DifferenceFlattenX",
                    "LocalizedFlattenX", "NormalizedFlattenX", "WaveletFeatures", "FFTFeatures",
                    "SummaryStatistics", "AdvancedSummaryStatistics", "HigherOrderStatistics",
                    "TimeSeriesFeatureUnion", "RandomTimeTensorTransformer", "RandomTimeSeriesFeatures")},
    "customTimeSeriesFeatures": {"feature_col_index": [0], "target_col_index": [0], "func_list": None,
                                 "pd_func_list": ["mean"]},
    "Rulvane": {"num_nodes": 2, "num_features": 1},
    "sarquinBase": {"dataset": np.zeros((6, 2)), "cond_ind_test": _IndependenceTest()},
    "PandriloEstimator": {"estimator": None},
    "Pindravok": {"num_features": 1, "sampling_rate": 1, "interpolator": None, "seq_len": 4, "config": None},
}

# Parameters reported by a read-only property, which set_params cannot assign.
_READ_ONLY_PARAMS = {"Dosparel": {"lookback_win"}}
# Bases that take any arguments (*argv, **kwargs) and so have no scikit-learn parameters.
_NO_PARAMETER_CONTRACT = {"CausalityEstimator"}

# Estimators whose printed form is that of the regressor they wrap.
_REPR_OF_REGRESSOR = {"VarnexWindowTransformedTargetRegressor"}


def _package_modules():
    names = []
    for info in pkgutil.walk_packages(varnex_ts_libs.__path__, prefix="varnex_ts_libs."):
        if info.name not in _NOT_IMPORTED:
            names.append((info.name, info.ispkg))
    return names


def _is_extension(module):
    return module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


MODULES = _package_modules()


@pytest.mark.parametrize("name,ispkg", MODULES, ids=[m for m, _ in MODULES])
def test_every_module_is_compiled(name, ispkg):
    module = importlib.import_module(name)
    if ispkg:
        assert module.__file__.endswith("__init__.py")
    else:
        assert _is_extension(module), f"{name} is not an extension module: {module.__file__}"


def _estimator_classes():
    found = {}
    for name, ispkg in MODULES:
        if ispkg:
            continue
        module = importlib.import_module(name)
        for attr, obj in vars(module).items():
            if (inspect.isclass(obj) and issubclass(obj, BaseEstimator)
                    and obj.__module__ == name and not inspect.isabstract(obj)
                    and not attr.startswith("_") and attr not in _NO_PARAMETER_CONTRACT):
                found[f"{name}.{attr}"] = obj
    return found


ESTIMATORS = _estimator_classes()


def _build(cls):
    kwargs = _REQUIRED_KWARGS.get(cls.__name__, {})
    return cls(**kwargs)


@pytest.mark.parametrize("cls", list(ESTIMATORS.values()), ids=list(ESTIMATORS))
def test_estimator_contract(cls):
    est = _build(cls)
    params = est.get_params(deep=False)
    assert set(inspect.signature(cls.__init__).parameters) - {"self"} >= set(params)
    read_only = _READ_ONLY_PARAMS.get(cls.__name__, set())
    est.set_params(**{k: v for k, v in params.items() if k not in read_only})
    twin = clone(est)
    assert type(twin) is cls and twin.get_params(deep=False).keys() == params.keys()
    if cls.__name__ in _REPR_OF_REGRESSOR:
        assert repr(est) == str(est.regressor)
    else:
        assert cls.__name__ in repr(est)
    restored = pickle.loads(pickle.dumps(est))
    assert type(restored) is cls
    assert restored.get_params(deep=False).keys() == params.keys()
    assert _is_extension(inspect.getmodule(cls))


def test_not_imported_modules_and_top_level_modules_are_compiled():
    for name in _NOT_IMPORTED:
        spec = importlib.util.find_spec(name)
        assert spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), spec.origin
    assert _is_extension(importlib.import_module("modified_multi_rnn"))
    assert _is_extension(importlib.import_module("mmd"))


def test_no_python_source_beside_compiled_modules():
    root = pathlib.Path(varnex_ts_libs.__file__).parent
    sources = [p.relative_to(root).as_posix() for p in root.rglob("*.py") if p.name != "__init__.py"]
    assert sources == []
