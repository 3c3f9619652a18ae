"""Every module, package and public class of the installed package says what it is for; a
compiled class keeps its own text."""

import importlib
import inspect
import pkgutil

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


@pytest.mark.parametrize("name", _modules())
def test_modules_and_their_public_classes_have_docstrings(name):
    module = importlib.import_module(name)
    assert (module.__doc__ or "").strip(), name
    undocumented = [cls for cls, obj in _public_classes(module)
                    if not (obj.__dict__.get("__doc__") or "").strip()]
    assert undocumented == [], name


@pytest.mark.parametrize("obj", [_engine.EngineError, _engine.PrimitiveArray])
def test_engine_classes_have_docstrings(obj):
    assert len((obj.__doc__ or "").strip()) > 20


def test_estimators_document_parameters_and_attributes():
    from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
    from varnex_ts_libs.sklearn.jurmexa import StandardRowMeanCenter, WindowStandardRowMeanCenterMTS
    from varnex_ts_libs.sklearn.kavoru import VarnexWindowedWrappedRegressor

    for cls in (VarnexWindowTransformedTargetRegressor, StandardRowMeanCenter, WindowStandardRowMeanCenterMTS,
                VarnexWindowedWrappedRegressor):
        doc = cls.__doc__
        assert "Parameters\n    ----------" in doc and "Attributes\n    ----------" in doc, cls.__name__
        for parameter in inspect.signature(cls.__init__).parameters:
            if parameter != "self":
                assert parameter in doc, (cls.__name__, parameter)
