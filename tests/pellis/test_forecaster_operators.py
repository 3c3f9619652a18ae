"""Operators of the statistical forecaster (kelmaruv) and of the difference-flatten and localized-flatten
auto-ensemblers (jovremta, kasemur): module globals, implementation classes and what they hand on,
the schema documents (member order through ``json.dumps``, identity of the combined documents'
members, draft-04 validation of edge cases), and the operators configured, fitted and used."""

import importlib.machinery
import inspect
import json
import warnings

import numpy as np
import pytest
import statsmodels.api as sm
from jsonschema import Draft4Validator

import pellis.operators
from varnex_ts_libs.bristel.gorvantel import BristelForecaster as Forecaster
from varnex_ts_libs.pellis import jovremta, kasemur, kelmaruv
from varnex_ts_libs.vesk.estimators.regression.drisvane import EnsembleRegressor
from varnex_ts_libs.vesk.joint_optimizers.utils.fimbrolt import get_tiny_dag

MODULES = {"kelmaruv": (kelmaruv, "BristelForecaster", "_BristelForecasterImpl", "varnex_ts_libs.bristel.gorvantel"),
           "jovremta": (jovremta, "DifferenceFlattenAutoEnsembler", "_DifferenceFlattenAutoEnsemblerImpl",
                        "varnex_ts_libs.vesk.estimators.time_series.models.dovremik"),
           "kasemur": (kasemur, "LocalizedFlattenAutoEnsembler", "_LocalizedFlattenAutoEnsemblerImpl",
                       "varnex_ts_libs.vesk.estimators.time_series.models.dovremik")}
SCHEMAS = ["_hyperparams_schema", "_input_fit_schema", "_input_predict_schema", "_output_predict_schema",
           "_input_predict_proba_schema", "_output_predict_proba_schema"]
ROLES = ["hyperparams", "input_fit", "input_predict", "output_predict", "input_predict_proba", "output_predict_proba"]

FORECASTER_ARGS = ["algorithm", "use_full_error_history", "error_horizon_length", "force_model", "min_training_data",
                   "p_min", "p_max", "q_min", "q_max", "algorithm_type", "samples_per_season",
                   "initial_training_seasons", "compute_seasonality", "error_history_length", "box_cox_transform",
                   "ts_icol_loc", "prediction_horizon", "log_transform", "lookback_win", "target_column_indices",
                   "debug"]
FORECASTER_DEFAULTS = ["hw", True, 1, False, -1, 0, -1, 0, 0, "additive", 2, 2, False, 1, False, -1, 1, True, 1, -1,
                       False]
ENSEMBLER_ARGS = ["feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
                  "init_time_optimization", "data_transformation_scheme", "total_execution_time",
                  "execution_time_per_pipeline", "dag_granularity", "execution_platform", "n_leaders_for_ensemble",
                  "n_estimators_for_pred_interval", "max_samples_for_pred_interval", "multistep_prediction_strategy",
                  "multistep_prediction_win", "ensemble_type", "multivariate_column_encoding",
                  "store_lookback_history", "n_jobs", "look_ahead_fcolumns", "estimator"]
ENSEMBLER_DEFAULTS = [-1, False, None, 2, 1, "default", "spark_node_random_search", 5, 30, 1.0, None, 1, "voting",
                      False, False, -1, [], None]


@pytest.mark.parametrize("name", MODULES)
def test_module_globals_in_order(name):
    module, operator, impl, _ = MODULES[name]
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    names = list(vars(module))
    order = ["model_to_be_wrapped", "pellis", impl, *SCHEMAS, "_combined_schemas", operator]
    assert [n for n in names if n in order] == order
    assert isinstance(getattr(module, operator), pellis.operators.TrainableIndividualOp)
    assert getattr(module, operator).name() == operator and "Parameters" in getattr(module, operator).__doc__


@pytest.mark.parametrize("name", MODULES)
def test_implementation_class_is_plain(name):
    module, _, impl, _ = MODULES[name]
    cls = getattr(module, impl)
    methods = ["__init__", "fit", "predict", "predict_proba"] + (["viz_label"] if name == "kelmaruv" else [])
    assert cls.__bases__ == (object,) and cls.__module__ == module.__name__ and cls.__name__ == impl
    assert [k for k in vars(cls) if callable(vars(cls)[k])] == methods
    assert not cls.__doc__


# ------------------------------------------------------------------------------ kelmaruv


def test_forecaster_implementation_defaults_and_label():
    impl = kelmaruv._BristelForecasterImpl()
    assert list(impl._hyperparams) == FORECASTER_ARGS and list(impl._hyperparams.values()) == FORECASTER_DEFAULTS
    assert [p.default for p in inspect.signature(kelmaruv._BristelForecasterImpl).parameters.values()][:21] == \
        FORECASTER_DEFAULTS
    model = impl._wrapped_model
    assert isinstance(model, Forecaster) and (model.algorithm, model.algorithm_type) == ("hw", "additive")
    assert model.log_transformed is True and model.all_args["q_max"] == 0
    assert impl.viz_label() == "BristelForecaster_hw"


@pytest.mark.parametrize("given, algorithm, algorithm_type", [
    ("arima", "arima", "additive"),
    ("hw_additive", "hw", "additive"),
    ("hw_multiplicative", "hw", "multiplicative"),
    ("arimax_palr", "arimax", "palr"),
    ("arimax_rsar", "arimax", "rsar"),
    ("arimax_rar", "arimax", "rar"),
    ("arimax_dmlr", "arimax", "dmlr"),
    ("a_b_c", "a", "b"),
    ("hw_", "hw", ""),
])
def test_combined_algorithm_names_are_split(given, algorithm, algorithm_type):
    impl = kelmaruv._BristelForecasterImpl(algorithm=given, algorithm_type="additive")
    assert (impl._hyperparams["algorithm"], impl._hyperparams["algorithm_type"]) == (algorithm, algorithm_type)
    assert (impl._wrapped_model.algorithm, impl._wrapped_model.algorithm_type) == (algorithm, algorithm_type)
    assert impl.viz_label() == "BristelForecaster_" + algorithm


def test_extra_keywords_follow_and_reach_the_forecaster():
    impl = kelmaruv._BristelForecasterImpl(difference_all_data=False, log_transform=False)
    assert list(impl._hyperparams)[-2:] == ["debug", "difference_all_data"]
    assert impl._wrapped_model.difference_all_data is False and impl._wrapped_model.log_transformed is False


@pytest.mark.parametrize("algorithm", [None, 3])
def test_algorithm_that_is_not_text_is_refused(algorithm):
    with pytest.raises(TypeError):
        kelmaruv._BristelForecasterImpl(algorithm=algorithm)


@pytest.fixture(scope="module")
def co2():
    data = sm.datasets.co2.load_pandas().data["co2"]
    return data.resample("MS").mean().ffill().to_numpy()[:240].reshape(-1, 1)


def test_forecaster_implementation_forwards(co2):
    impl = kelmaruv._BristelForecasterImpl(algorithm="hw_additive", prediction_horizon=3, samples_per_season=12,
                                           initial_training_seasons=2)
    assert impl.fit(co2, None) is impl
    np.testing.assert_array_equal(impl.predict(), impl._wrapped_model.predict(None))
    np.testing.assert_array_equal(impl.predict(co2[-5:], prediction_type="sliding_window"),
                                  impl._wrapped_model.predict(co2[-5:], prediction_type="sliding_window"))
    assert impl.predict_proba().shape == (3, 1, 2)
    with pytest.raises(TypeError):
        impl.predict_proba(None, confidence=0.9)
    with pytest.raises(TypeError):
        impl.fit(co2)


@pytest.fixture(scope="module")
def macro_growth():
    data = sm.datasets.macrodata.load_pandas().data[["realcons", "realdpi", "realinv"]].to_numpy()
    return np.diff(np.log(data), axis=0) * 100


@pytest.mark.parametrize("variant", ["palr", "rsar", "rar", "dmlr"])
def test_arimax_variant_operator_builds_the_variant(macro_growth, variant):
    """Mended: "arimax_palr" and its kin were split into "arimax" and the type, and then trained plain
    ARIMAX."""
    common = {"target_column_indices": [0], "log_transform": False, "prediction_horizon": 3}
    op = kelmaruv.BristelForecaster(algorithm="arimax_" + variant, **common, feature_column_indices=[0, 1, 2])
    trained = op.fit(macro_growth[:160], macro_growth[:160])
    future = macro_growth[160:163, 1:]
    expected = Forecaster("arimax_" + variant, feature_column_indices=[0, 1, 2], target_column_indices=[0],
                          log_transformed=False, prediction_horizon=3).fit(macro_growth[:160])
    np.testing.assert_array_equal(trained.predict(None, supporting_features=future),
                                  expected.predict(None, supporting_features=future))


@pytest.mark.parametrize("fit", [lambda op, X: op.fit(X, None),
                                 lambda op, X: pellis.operators.make_pipeline(op).fit(X, None)],
                         ids=["operator", "pipeline"])
def test_forecaster_operator_takes_targets_given_as_none(co2, fit):
    """y is required in fit but may be None: only y left out is refused."""
    op = kelmaruv.BristelForecaster(algorithm="hw", prediction_horizon=3, samples_per_season=12)
    expected = kelmaruv._BristelForecasterImpl(algorithm="hw", prediction_horizon=3, samples_per_season=12)
    np.testing.assert_array_equal(fit(op, co2).predict(None), expected.fit(co2, None).predict())
    with pytest.raises(TypeError, match="missing required input 'y'"):
        op.fit(co2)


def test_forecaster_operator_configures_and_runs(co2):
    op = kelmaruv.BristelForecaster(algorithm="hw_multiplicative", prediction_horizon=4)
    trained = pellis.operators.make_pipeline(op).fit(co2, co2)
    forecast = trained.predict(None)
    bounds = trained.predict_proba(None)
    assert forecast.shape == (4, 1) and bounds.shape == (4, 1, 2)
    assert (bounds[..., 0] <= forecast).all() and (forecast <= bounds[..., 1]).all()
    assert np.abs(forecast.ravel() - co2[-12:-8].ravel()).max() < 10


def test_default_forecaster_operator_forecasts(co2):
    """Mended: the default minimum training size -1 trained no Holt-Winters model, so the default operator
    never forecast."""
    trained = kelmaruv.BristelForecaster(prediction_horizon=6).fit(co2[:96], co2[:96])
    forecast = trained.predict(None)
    assert forecast.shape == (6, 1) and np.isfinite(forecast).all()
    assert np.isfinite(trained.predict_proba(None)).all()


@pytest.mark.parametrize("horizon", [0, -2, -5, -1])
@pytest.mark.parametrize("algorithm", ["hw_additive", "arima"])
def test_forecaster_operator_forecasts_no_step_for_a_horizon_of_zero_or_below(co2, algorithm, horizon):
    """Mended: a negative horizon other than -1 was refused with ValueError instead of giving no
    step; in a call, -1 stands for the operator's horizon."""
    trained = kelmaruv.BristelForecaster(algorithm=algorithm, prediction_horizon=horizon).fit(co2, co2)
    assert trained.predict(None).shape == (0,)
    assert trained.predict(co2[-4:], prediction_type="sliding_window").shape == (0,)
    assert trained.predict_proba(None).shape == (0, 1, 2)
    trained = kelmaruv.BristelForecaster(algorithm=algorithm, prediction_horizon=2).fit(co2, co2)
    expected = (2, 1) if horizon == -1 else (0,)
    assert trained.predict(None, prediction_horizon=horizon).shape == expected
    assert trained.predict(co2[-3:], prediction_horizon=horizon).shape == expected


# ------------------------------------------------------------------------ jovremta, kasemur


class _Recorder:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.mark.parametrize("name", ["jovremta", "kasemur"])
def test_ensembler_implementation_defaults(monkeypatch, name):
    module, _, impl_name, _ = MODULES[name]
    monkeypatch.setattr(module, "model_to_be_wrapped", _Recorder)
    cls = getattr(module, impl_name)
    impl = cls([0], [0], 5, 2)
    assert list(impl._hyperparams) == ENSEMBLER_ARGS
    assert list(impl._hyperparams.values())[4:] == ENSEMBLER_DEFAULTS
    assert impl._wrapped_model.kwargs == impl._hyperparams and "estimator" in impl._wrapped_model.kwargs
    assert cls([1], [1], 3, 1)._hyperparams["look_ahead_fcolumns"] is impl._hyperparams["look_ahead_fcolumns"]
    positional = cls([0], [0], 5, 2, -1, False, None, 2, 1, "default", "spark_node_random_search", 5, 30, 1.0, None,
                     1, "voting", "eighteenth", "nineteenth")
    assert positional._hyperparams["multivariate_column_encoding"] == "eighteenth"
    assert positional._hyperparams["store_lookback_history"] == "nineteenth"
    for bad in (lambda: cls([0], [0], 5), lambda: cls([0], [0], 5, 2, colour="red"),
                lambda: cls(*range(23)), lambda: impl.fit(np.ones((3, 1))),
                lambda: impl.predict_proba(None, alpha=0.1)):
        with pytest.raises(TypeError):
            bad()


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(3)
    t = np.arange(160)
    return np.column_stack([10 + np.sin(2 * np.pi * t / 12) + 0.02 * t + 0.1 * rng.normal(size=t.size),
                            5 + np.cos(2 * np.pi * t / 12) + 0.1 * rng.normal(size=t.size)])


@pytest.mark.parametrize("name", ["jovremta", "kasemur"])
def test_ensembler_operator_configures_fits_and_predicts(series, name):
    module, operator, _, _ = MODULES[name]
    # the operators take their search budgets in seconds only: the final estimator is given instead,
    # an ensemble regressor whose search is bounded by count (every candidate of the tiny graph once)
    ensemble = EnsembleRegressor(stages=get_tiny_dag(), level="Early", total_execution_time=None,
                                 execution_time_per_pipeline=None, n_leaders_for_ensemble=2,
                                 n_estimators_for_pred_interval=4)
    op = getattr(module, operator)(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=6, pred_win=1,
                                   init_time_optimization=True, estimator=ensemble)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        trained = op.fit(series[:140], series[:140])
        impl = trained.impl
        assert impl.fit(series[:140], None) is impl
        forecast = trained.predict(series[134:140])
        bounds = trained.predict_proba(series[134:140])
        sliding = trained.predict(series[134:150], prediction_type="sliding_window")
    assert isinstance(impl._wrapped_model, module.model_to_be_wrapped)
    np.testing.assert_allclose(np.asarray(forecast, dtype=float).ravel(), impl._wrapped_model.predict(
        series[134:140]).astype(float).ravel())
    assert np.abs(np.asarray(forecast, dtype=float).ravel() - series[140]).max() < 1.0
    assert np.asarray(bounds).size == 4 and len(sliding) == 16


# ----------------------------------------------------------------------------------- schemas


def _validator(schema):
    return Draft4Validator(schema)


def _hyper_object(module):
    return module._hyperparams_schema["allOf"][0]


def _walk(node, seen, owner, shared):
    if isinstance(node, (dict, list)):
        if id(node) in seen and seen[id(node)] != owner:
            shared.append(node)
        seen[id(node)] = owner
        for child in (node.values() if isinstance(node, dict) else node):
            _walk(child, seen, owner, shared)


@pytest.mark.parametrize("name", MODULES)
def test_combined_schema(name):
    module, _, _, import_from = MODULES[name]
    combined = module._combined_schemas
    assert list(combined) == ["$schema", "description", "documentation_url", "import_from", "type", "tags",
                              "properties"]
    assert combined["$schema"] == "http://json-schema.org/draft-04/schema#"
    assert combined["description"].startswith("Operator from `varnex_ts_libs`_.\n\n.. _`varnex_ts_libs`: https://")
    assert combined["import_from"] == import_from and combined["type"] == "object"
    assert json.dumps(combined["tags"]) == '{"pre": [], "op": ["estimator", "forecaster"], "post": []}'
    assert list(combined["properties"]) == ROLES
    for role, schema in zip(ROLES, SCHEMAS):
        assert combined["properties"][role] is getattr(module, schema)
    seen, shared = {}, []
    for schema in SCHEMAS:
        _walk(getattr(module, schema), seen, schema, shared)
    assert shared == []
    if name != "kelmaruv":
        assert "/en/latest/modules/" in combined["documentation_url"]
        assert combined["documentation_url"].endswith(f"varnex_ts_libs.{name}.html")


@pytest.mark.parametrize("name", MODULES)
def test_data_schemas(name):
    module = MODULES[name][0]
    any_array = '{"type": "array", "items": {"pellisType": "Any"}}'
    rows = '{"type": "array", "items": {"type": "array", "items": {"pellisType": "Any"}}}'
    assert json.dumps(module._input_fit_schema) == (
        '{"type": "object", "required": ["X", "y"], "additionalProperties": false, "properties": {"X": {"anyOf": ['
        + any_array + ', ' + rows + ']}, "y": {"pellisType": "Any"}}}')
    predict = ('{"type": "object", "additionalProperties": false, "required": ["X"], "properties": {"X": {"anyOf": '
               '[{"enum": [null]}, ' + any_array + ', ' + rows + ']}}}')
    output = '{"description": "Features; the outer array is over samples.", "anyOf": [' + any_array + ', ' + rows + ']}'
    assert json.dumps(module._input_predict_schema) == json.dumps(module._input_predict_proba_schema) == predict
    assert json.dumps(module._output_predict_schema) == json.dumps(module._output_predict_proba_schema) == output
    assert module._input_predict_schema is not module._input_predict_proba_schema
    fit, pred, out = (_validator(module._input_fit_schema), _validator(module._input_predict_schema),
                      _validator(module._output_predict_schema))
    assert fit.is_valid({"X": [[1, 2]], "y": None}) and not fit.is_valid({"X": [[1, 2]]})
    assert not fit.is_valid({"X": [1], "y": [1], "sample_weight": [1]}) and not fit.is_valid({"X": None, "y": 1})
    assert pred.is_valid({"X": None}) and pred.is_valid({"X": [1.0, [2]]}) and not pred.is_valid({"X": 3})
    assert not pred.is_valid({"X": [1], "y": [1]}) and not pred.is_valid({})
    assert out.is_valid([[1.0, 2.0]]) and not out.is_valid(None) and not out.is_valid(3.0)


def _properties(module):
    return _hyper_object(module)["properties"]


@pytest.mark.parametrize("name", MODULES)
def test_hyperparameter_schema_members_in_order(name):
    module = MODULES[name][0]
    assert list(module._hyperparams_schema) == ["allOf"] and len(module._hyperparams_schema["allOf"]) == 1
    body = _hyper_object(module)
    assert list(body) == ["description", "type", "additionalProperties", "required", "relevantToOptimizer",
                          "properties"]
    assert body["description"] == ("This first object lists all constructor arguments with their types, but omits "
                                   "constraints for conditional hyperparameters.")
    args = FORECASTER_ARGS if name == "kelmaruv" else ENSEMBLER_ARGS
    assert body["required"] == args and list(body["properties"]) == args and body["relevantToOptimizer"] == []
    assert body["additionalProperties"] is (name == "kelmaruv")
    impl = getattr(module, MODULES[name][2])
    for parameter in list(inspect.signature(impl).parameters.values())[:len(args)]:
        prop = body["properties"][parameter.name]
        keys = list(prop)
        assert keys[0] == "description" and keys[1] in ("type", "enum", "anyOf")
        assert keys[2:] in ([], ["items"], ["default"], ["default", "minimum"], ["items", "default"]), keys
        if parameter.default is not inspect.Parameter.empty:
            assert prop["default"] == parameter.default and type(prop["default"]) is type(parameter.default)
        else:
            assert "default" not in prop


def test_forecaster_descriptions():
    props = _properties(kelmaruv)
    assert json.dumps([list(props[k]) for k in ("p_min", "q_min", "initial_training_seasons")]) == \
        json.dumps([["description", "type", "default", "minimum"]] * 3)
    d1, d10 = props["algorithm"]["description"].split("\n"), props["algorithm_type"]["description"].split("\n")
    assert len(d1) == len(d10) == 16
    assert d1[9].startswith("Reference: ") and d1[9].endswith(', "Forecasting time series with complex seasonal')
    assert d1[10].startswith('patterns using exponential smoothing," Journal of the American Statistical')
    assert d10[4].startswith("See https://") and d10[4].endswith(" for more information.")
    assert d10[14].startswith("in a multiplicative manner (see ref. 1, ") and d10[14].endswith(", pp. 329).")
    assert props["error_history_length"]["description"] == " (hw ONLY)" and props["debug"]["description"] == ""
    assert "algroithm='arima'" in props["error_horizon_length"]["description"]
    assert props["use_full_error_history"]["description"].count("\n") == 8


def test_ensembler_schemas_differ_only_in_the_estimator_text():
    jo, ka = _properties(jovremta), _properties(kasemur)
    assert jo["estimator"]["description"] == "Estimator object." and ka["estimator"]["description"] == "Estimator object"
    assert json.dumps({k: v for k, v in jo.items() if k != "estimator"}) == \
        json.dumps({k: v for k, v in ka.items() if k != "estimator"})
    assert json.dumps(jo["feature_columns"]["items"]) == '{"type": "integer", "min": 0}'
    assert [k for k, v in jo.items() if "minimum" in json.dumps(v)] == ["n_jobs"]
    assert jo["data_transformation_scheme"]["enum"][-1] is None and jo["multistep_prediction_strategy"]["enum"][0] is None
    assert all(None not in jo[k]["enum"] for k in ("dag_granularity", "execution_platform", "ensemble_type"))
    assert type(jo["max_samples_for_pred_interval"]["default"]) is float


FORECASTER_CASES = [
    ({}, True),
    ({"algorithm": "arima"}, True),
    ({"algorithm": "arimax_dmlr"}, True),
    ({"algorithm": "arma"}, False),
    ({"algorithm_type": None}, True),
    ({"algorithm_type": "palr"}, False),
    ({"log_transform": None}, True),
    ({"log_transform": False}, True),
    ({"log_transform": "true"}, False),
    ({"ts_icol_loc": []}, True),
    ({"ts_icol_loc": [0]}, True),
    ({"ts_icol_loc": 0}, False),
    ({"target_column_indices": [1, 2]}, True),
    ({"target_column_indices": -2}, False),
    ({"samples_per_season": 12.5}, True),
    ({"samples_per_season": "12"}, False),
    ({"p_min": -1}, False),
    ({"q_min": -1}, False),
    ({"p_max": -7, "min_training_data": -30}, True),
    ({"initial_training_seasons": 1}, False),
    ({"initial_training_seasons": 2}, True),
    ({"prediction_horizon": 1.5}, False),
    ({"difference_all_data": False}, True),
]


def _complete(defaults, document):
    return {**defaults, **document}


@pytest.mark.parametrize("document, valid", FORECASTER_CASES, ids=[json.dumps(d) for d, _ in FORECASTER_CASES])
def test_forecaster_hyperparameters_validate(document, valid):
    defaults = dict(zip(FORECASTER_ARGS, FORECASTER_DEFAULTS))
    assert _validator(kelmaruv._hyperparams_schema).is_valid(_complete(defaults, document)) is valid
    missing = dict(defaults)
    del missing["debug"]
    assert not _validator(kelmaruv._hyperparams_schema).is_valid(missing)


ENSEMBLER_CASES = [
    ({}, True),
    ({"feature_columns": [-1]}, True),  # "min" is no draft-04 keyword: it bounds nothing
    ({"feature_columns": [0.5]}, False),
    ({"n_jobs": -1}, True),
    ({"n_jobs": 4}, True),
    ({"n_jobs": 0}, False),
    ({"n_jobs": -2}, False),
    ({"data_transformation_scheme": None}, True),
    ({"data_transformation_scheme": "logarithm"}, False),
    ({"ensemble_type": "stacked"}, False),
    ({"multistep_prediction_strategy": "recursive"}, True),
    ({"dag_granularity": None}, False),
    ({"look_ahead_fcolumns": None}, True),
    ({"estimator": object()}, True),
    ({"execution_time_per_pipeline": 1.5}, False),
    ({"colour": "red"}, False),
]


@pytest.mark.parametrize("name", ["jovremta", "kasemur"])
@pytest.mark.parametrize("document, valid", ENSEMBLER_CASES, ids=[str(sorted(d)) + str(v) for d, v in ENSEMBLER_CASES])
def test_ensembler_hyperparameters_validate(name, document, valid):
    module = MODULES[name][0]
    defaults = {"feature_columns": [0, 1], "target_columns": [0], "lookback_win": 5, "pred_win": 1,
                **dict(zip(ENSEMBLER_ARGS[4:], ENSEMBLER_DEFAULTS))}
    validator = pellis.operators.Validator(module._hyperparams_schema)
    assert validator.is_valid(_complete(defaults, document)) is valid
    without_estimator = dict(defaults)
    del without_estimator["estimator"]
    assert not validator.is_valid(without_estimator)


@pytest.mark.parametrize("name", MODULES)
def test_combined_documents_are_draft_04(name):
    Draft4Validator.check_schema(MODULES[name][0]._combined_schemas)
    for schema in SCHEMAS:
        Draft4Validator.check_schema(getattr(MODULES[name][0], schema))
