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


# --------------------------------------------------------------- admitted enum values

def _series():
    t = np.arange(96)
    return np.column_stack([10 + np.sin(2 * np.pi * t / 12) + 0.02 * t, 5 + np.cos(2 * np.pi * t / 12)])


def _forecast(op):
    X = _series()[:, :1]
    trained = op.fit(X, X)
    return [trained.predict(None), trained.predict_proba(None)]


def _multi_target(op):
    X = _series()
    trained = op.fit(X, X)
    return [trained.predict(), trained.predict(X[-30:])]


def _trend(op):
    X = _series()
    return [op.fit(X, X).predict(X[-30:])]


def _fill(op):
    X = _series()
    X[[3, 40], 0] = np.nan
    X[17, 1] = np.nan
    return [op.fit(X).transform(X)]


# module, required hyper-parameters, run; every "enum" value of every property is run once. The
# statistical forecaster's exogenous algorithms ("arimax" and its variants) need feature columns
# and are left out.
ENUM_RUNS = [("kelmaruv", {"prediction_horizon": 3, "samples_per_season": 12}, _forecast),
             ("jaskovu", {"feature_columns": [0, 1], "target_columns": [0, 1], "prediction_win": 3}, _multi_target),
             ("kudrelix", {"prediction_win": 3}, _trend),
             ("fill", {}, _fill)]


def _enum_cases():
    for name, required, run in ENUM_RUNS:
        for prop, schema in _object_schema(name)["properties"].items():
            for value in schema.get("enum", ()):
                if prop == "algorithm" and value.startswith("arimax"):
                    continue
                yield pytest.param(name, {**required, prop: value}, run, id=f"{name}-{prop}-{value}")


@pytest.mark.parametrize("name, hyperparams, run", list(_enum_cases()))
def test_every_enum_value_fits_and_predicts(name, hyperparams, run):
    """Each value that an "enum" of the schema admits configures, fits and predicts finite values."""
    for out in run(_operator(name)(**hyperparams)):
        out = np.asarray(out, dtype=float)
        assert out.size and np.isfinite(out).all()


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


# Values of `dag_granularity` whose search graphs hold per-output wrappers (MultiOutputRegressor,
# RegressorChain) or multi-output regressors.
MULTI_OUTPUT_GRAPHS = ["multioutput_tiny", "multioutput_flat", "regression_chain_flat", "regression_chain_tiny",
                       "MINO_complete_flat", "multi_xgboost", "multi_lgbm"]


@pytest.mark.parametrize("name, granularity", [("jovremta", value) for value in MULTI_OUTPUT_GRAPHS]
                         + [("kasemur", "multioutput_tiny"), ("jeltoria", "regression_chain_tiny")])
def test_auto_ensembler_with_a_multi_output_graph_forecasts_one_step(name, granularity):
    """Mended: with `pred_win` 1 the windowed target has one column, and every such graph failed in
    the bagged ensemble ("y must have at least two dimensions for multi-output regression",
    "tuple index out of range")."""
    if granularity == "multi_lgbm":
        pytest.importorskip("lightgbm")
    X = _series()[:60]
    # the search bounded by count (every stage combination scored once), not by seconds
    impl = _operator(name)._impl_class(feature_columns=[0], target_columns=[0], lookback_win=4, pred_win=1,
                                       total_execution_time=None, execution_time_per_pipeline=None,
                                       dag_granularity=granularity, n_leaders_for_ensemble=2,
                                       n_estimators_for_pred_interval=2, n_jobs=1)
    impl._wrapped_model.set_params(AutoEnsemble__dampelor__level="Early")
    trained = impl.fit(X, X)
    forecast, bounds = trained.predict(X[-10:]), trained.predict_proba(X[-10:])
    assert forecast.shape == (1, 1) and np.isfinite(forecast.astype(float)).all()
    assert bounds.shape[0] == 1 and bounds.shape[-1] == 2 and np.all(bounds[..., 0] <= bounds[..., 1])
    assert abs(float(forecast[0, 0]) - _series()[60, 0]) < 0.5
