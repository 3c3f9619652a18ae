"""Hyper-parameter schemas of all 21 operators against the classes that the operators construct:
each schema is a valid draft-04 document whose defaults it admits, whose names are the constructor's
parameters in order, with the constructor's defaults; and configurations that the schemas admit, at
their edges, which the operators either run or refuse with an error of their own."""

import importlib
import inspect
import math

import numpy as np
import pytest
from jsonschema import Draft4Validator

from pellis.operators import Validator

MODULES = ["kelmaruv", "jovremta", "kasemur", "jeltoria", "jaskovu", "jevrasto", "korbelu", "kudrelix",
           "kaptovin", "kibrovan", "juskaden", "kavrinel", "jompasel", "kordiwex", "jastrivu", "fill", "kufranel",
           "jidrosta", "next", "cubic", "linear"]

# Defaults in which the constructor and the schema differ on purpose: the multi-target forecaster's
# implementation hands the feature columns [0] on while its schema's default is null; the fill
# imputer's schema holds the integer 0 for the constructor's 0.0; the flatten-iterative schema holds
# imputer objects of its own, while the catalogue class keeps its own defaults.
DIFFERENT_DEFAULTS = {("jaskovu", "feature_columns"), ("fill", "default_value"), ("kufranel", "base_imputer"),
                      ("kufranel", "model_imputer")}


def _module(name):
    return importlib.import_module("varnex_ts_libs.pellis." + name)


def _operator(name):
    module = _module(name)
    return getattr(module, module.model_to_be_wrapped.__name__)


def _object_schema(name):
    return _module(name)._hyperparams_schema["allOf"][0]


def _parameters(name):
    """The named constructor parameters of the class the operator constructs."""
    signature = inspect.signature(_operator(name)._impl_class.__init__)
    return [p for p in list(signature.parameters.values())[1:]
            if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


def _same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("name", MODULES)
def test_schema_is_draft_04_and_admits_its_defaults(name):
    module = _module(name)
    Draft4Validator.check_schema(module._combined_schemas)
    Draft4Validator.check_schema(module._hyperparams_schema)
    schema = _object_schema(name)
    properties = schema["properties"]
    for key in ("required", "relevantToOptimizer"):
        assert set(schema.get(key, ())) <= set(properties), key
    for prop_name, prop in properties.items():
        if "default" in prop:
            assert Validator(prop).is_valid(prop["default"]), prop_name
    # The defaults as one document, against the schema that requires only the names with a default.
    defaults = {n: p["default"] for n, p in properties.items() if "default" in p}
    required = [n for n in schema.get("required", ()) if n in defaults]
    Validator({**schema, "required": required}).validate(defaults)


@pytest.mark.parametrize("name", MODULES)
def test_schema_names_the_constructor_parameters_with_their_defaults(name):
    properties = _object_schema(name)["properties"]
    parameters = _parameters(name)
    if name == "jidrosta":
        # The ensemble regressor's schema is open: no property, further properties admitted.
        assert properties == {} and _object_schema(name)["additionalProperties"] is True
        return
    assert [p.name for p in parameters] == list(properties)
    for parameter in parameters:
        prop = properties[parameter.name]
        if parameter.default is inspect.Parameter.empty:
            assert "default" not in prop, parameter.name
        elif (name, parameter.name) in DIFFERENT_DEFAULTS:
            assert "default" in prop and not _same(parameter.default, prop["default"])
        else:
            assert _same(parameter.default, prop["default"]), parameter.name


# ------------------------------------------------------------------ mended configurations

def test_multi_target_operator_without_targets_refuses_to_forecast():
    """Mended: with `target_columns` [] the forecaster fits nothing, and its forecast then failed with
    "'NoneType' object has no attribute 'flatten'"."""
    X = np.column_stack([np.sin(np.arange(60) / 5), np.cos(np.arange(60) / 7)])
    trained = _module("jaskovu").Dosparel(target_columns=[], prediction_win=3).fit(X, X)
    assert trained.impl._wrapped_model.trained_models == []
    for call in (lambda: trained.predict(), lambda: trained.predict(X[-20:])):
        with pytest.raises(ValueError, match="no target column to forecast"):
            call()
    with pytest.raises(ValueError, match="no target column"):
        trained.predict_proba()
