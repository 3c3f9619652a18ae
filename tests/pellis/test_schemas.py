"""Schema documents of the operator wrapper modules: module globals and their order, the shared data
forms (key order compared through ``json.dumps``), the combined documents holding the globals
themselves, the help texts that are kept word for word, and draft-04 validation of each operator's
hyper-parameters."""

import importlib
import json
import math

import numpy as np
import pytest
from jsonschema import Draft4Validator
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer
from sklearn.linear_model import LinearRegression

from pellis.operators import TrainableIndividualOp, Validator
from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer

P = ["hyperparams", "input_fit", "input_predict", "output_predict"]
PP = P + ["input_predict_proba", "output_predict_proba"]
T = ["hyperparams", "input_fit", "input_transform", "output_transform"]

DOVREMIK = "varnex_ts_libs.vesk.estimators.time_series.models.dovremik"
IMPUTERS = "varnex_ts_libs.transforms.imputers"

# module: operator, "import_from", tags, roles, impl (implementation class or wrapped class),
# further globals before pellis (after model_to_be_wrapped unless listed with "^"), X of predict may be None
MODULES = {
    "kaptovin": ("VarnexTSPipeline", "varnex_ts_libs.sklearn.kaptovin", ["classifer", "regressor", "estimator"],
                 P, True, [], False),
    "jevrasto": ("VarnexWindowTransformedTargetRegressor", "varnex_ts_libs.sklearn.jorvakel",
                 ["estimator", "regressor"], P, True, ["Pipeline", "make_pipeline"], False),
    "korbelu": ("VarnexWindowedWrappedRegressor", "varnex_ts_libs.sklearn.kavoru", ["estimator", "regressor"],
                P, True, ["Pipeline", "make_pipeline"], False),
    "jeltoria": ("FlattenAutoEnsembler", DOVREMIK, ["estimator", "forecaster"], PP, True, [], True),
    "jaskovu": ("Dosparel", "varnex_ts_libs.vesk.estimators.time_series.models.Dosparel",
                ["estimator", "forecaster"], PP, True, [], True),
    "kudrelix": ("Fravlund", "varnex_ts_libs.vesk.estimators.time_series.models.Fravlund",
                 ["estimator", "forecaster"], P, True, [], False),
    "jidrosta": ("EnsembleRegressor", "varnex_ts_libs.vesk.estimators.regression.drisvane",
                 ["estimator", "forecaster"], PP, False, [], True),
    "kibrovan": ("WindowTransformerMTS", "varnex_ts_libs.sklearn.jurmexa", ["transformer"], T, True, [], None),
    "kavrinel": ("WindowStandardRowMeanCenterMTS", "varnex_ts_libs.sklearn.jurmexa", ["transformer"], T, True, [],
                 None),
    "jastrivu": ("WindowStandardRowMeanCenterUTS", "varnex_ts_libs.sklearn.jurmexa", ["transformer"], T, True, [],
                 None),
    "jompasel": ("StandardRowMeanCenter", "varnex_ts_libs.sklearn.jurmexa", ["transformer"], T, True, [], None),
    "juskaden": ("SmallDataWindowTransformer", "varnex_ts_libs.sklearn.kestrune", ["transformer"], T, True, [], None),
    "kordiwex": ("SmallDataWindowTargetTransformer", "varnex_ts_libs.sklearn.kestrune", ["transformer"], T, True, [],
                 None),
    "fill": ("fill", IMPUTERS, ["transformer", "imputer"], T, False, ["^np"], None),
    "next": ("next", IMPUTERS, ["transformer", "imputer"], T, False, ["^np"], None),
    "cubic": ("cubic", IMPUTERS, ["transformer", "imputer"], T, False, ["^np"], None),
    "linear": ("linear", IMPUTERS, ["transformer", "imputer"], T, False, ["^np"], None),
    "kufranel": ("kufranel", IMPUTERS, ["transformer", "imputer"], T, False,
                 ["^np", "^PreMLImputer", "IterativeImputer"], None),
}

# module: property names in order, "required" (None: no member), "relevantToOptimizer",
# "additionalProperties", defaults (name -> value; absent: no "default")
HYPERPARAMS = {
    "kaptovin": (["steps", "memory", "verbose"], ["steps", "memory", "verbose"], [], False,
                 {"memory": None, "verbose": False}),
    "jevrasto": (["feature_columns", "target_columns", "regressor", "lookback_window", "prediction_horizon",
                  "scaling_func", "inverse_scaling_func", "check_inverse", "short_name", "one_shot",
                  "row_mean_center", "estimator_prediction_type", "time_column", "random_state"],
                 "all", ["lookback_window"], False,
                 {"feature_columns": None, "target_columns": None, "regressor": None, "lookback_window": 10,
                  "prediction_horizon": 1, "scaling_func": None, "inverse_scaling_func": None,
                  "check_inverse": False, "short_name": "", "one_shot": False, "row_mean_center": False,
                  "estimator_prediction_type": "forecast", "time_column": -1, "random_state": 42}),
    "korbelu": (["regressor", "n_jobs"], "all", [], False, {"regressor": None, "n_jobs": None}),
    "jeltoria": (["feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
                  "init_time_optimization", "data_transformation_scheme", "total_execution_time",
                  "execution_time_per_pipeline", "dag_granularity", "execution_platform", "n_leaders_for_ensemble",
                  "n_estimators_for_pred_interval", "max_samples_for_pred_interval",
                  "multistep_prediction_strategy", "multistep_prediction_win", "ensemble_type",
                  "store_lookback_history", "n_jobs", "look_ahead_fcolumns", "estimator"],
                 "all", ["lookback_win", "data_transformation_scheme"], False,
                 {"time_column": -1, "init_time_optimization": False, "data_transformation_scheme": None,
                  "total_execution_time": 2, "execution_time_per_pipeline": 1, "dag_granularity": "default",
                  "execution_platform": "spark_node_random_search", "n_leaders_for_ensemble": 5,
                  "n_estimators_for_pred_interval": 30, "max_samples_for_pred_interval": 1.0,
                  "multistep_prediction_strategy": None, "multistep_prediction_win": 1, "ensemble_type": "voting",
                  "store_lookback_history": False, "n_jobs": -1, "look_ahead_fcolumns": [], "estimator": None}),
    "jaskovu": (["time_column", "feature_columns", "target_columns", "trend", "residual", "lookback_win",
                 "prediction_win", "n_jobs"], "all", ["trend", "residual"], False,
                {"time_column": -1, "feature_columns": None, "target_columns": [0], "trend": "Linear",
                 "residual": "Linear", "lookback_win": "auto", "prediction_win": 12, "n_jobs": -1}),
    "kudrelix": (["time_column", "feature_columns", "target_columns", "trend", "residual", "lookback_win",
                  "prediction_win"], "all", ["trend", "residual"], False,
                 {"time_column": -1, "feature_columns": [0], "target_columns": [0], "trend": "Linear",
                  "residual": "Linear", "lookback_win": "auto", "prediction_win": 12}),
    "jidrosta": ([], None, [], True, {}),
    "kibrovan": (["lookback_window", "prediction_horizon"], ["prediction_horizon"], ["lookback_window"], False,
                 {"lookback_window": None, "prediction_horizon": 1}),
    "kavrinel": (["lookback_window", "prediction_horizon"], ["prediction_horizon"], ["lookback_window"], False,
                 {"lookback_window": 10, "prediction_horizon": 1}),
    "jastrivu": (["lookback_window", "prediction_horizon"], ["prediction_horizon"], ["lookback_window"], False,
                 {"lookback_window": 10, "prediction_horizon": 1}),
    "jompasel": (["add_noise", "noise_var"], "all", [], False, {"add_noise": True, "noise_var": 1e-05}),
    "juskaden": (["lookback_window", "cache_last_window_trainset"], "all", ["lookback_window"], False,
                 {"lookback_window": None, "cache_last_window_trainset": False}),
    "kordiwex": (["prediction_horizon"], "all", [], False, {"prediction_horizon": None}),
    "fill": (["append_tranform", "ts_icol_loc", "ts_ocol_loc", "missing_val_identifier", "default_value",
              "imputer_fill_type", "imputer_fill_value"], "all", [], False,
             {"append_tranform": False, "ts_icol_loc": -1, "ts_ocol_loc": -1, "missing_val_identifier": math.nan,
              "default_value": 0, "imputer_fill_type": "value", "imputer_fill_value": 0.0}),
    "next": (["append_tranform", "ts_icol_loc", "ts_ocol_loc", "missing_val_identifier", "default_value"], "all",
             [], False, {"append_tranform": False, "ts_icol_loc": -1, "ts_ocol_loc": -1,
                         "missing_val_identifier": math.nan, "default_value": 0.0}),
    "cubic": (["ts_icol_loc", "missing_val_identifier", "enable_fillna"], "all", [], False,
              {"ts_icol_loc": -1, "missing_val_identifier": math.nan, "enable_fillna": True}),
    "linear": (["ts_icol_loc", "missing_val_identifier", "enable_fillna"], "all", [], False,
               {"ts_icol_loc": -1, "missing_val_identifier": math.nan, "enable_fillna": True}),
    "kufranel": (["ts_icol_loc", "missing_val_identifier", "enable_fillna", "order", "base_imputer",
                  "model_imputer"], "all", [], False,
                 {"ts_icol_loc": -1, "missing_val_identifier": math.nan, "enable_fillna": True, "order": 5,
                  "base_imputer": PreMLImputer, "model_imputer": IterativeImputer}),
}

NAMES = list(MODULES)


def _module(name):
    return importlib.import_module("varnex_ts_libs.pellis." + name)


def _json(document):
    return json.dumps(document, default=lambda o: type(o).__name__)


def _expected_globals(name):
    op, _, _, roles, has_impl, further, _ = MODULES[name]
    before = [g[1:] for g in further if g.startswith("^")]
    after = [g for g in further if not g.startswith("^")]
    names = before + ["model_to_be_wrapped"] + after + ["pellis"]
    if has_impl:
        names.append("_" + op + "Impl")
    names += ["_" + role + "_schema" for role in roles] + ["_combined_schemas", op]
    return names


@pytest.mark.parametrize("name", NAMES)
def test_globals_in_binding_order_and_operator(name):
    module = _module(name)
    op_name = MODULES[name][0]
    bound = [g for g in vars(module) if not g.startswith("__")]
    expected = _expected_globals(name)
    helpers = {"_forms", "enable_iterative_imputer"}
    assert [g for g in bound if g not in helpers] == expected
    op = getattr(module, op_name)
    assert isinstance(op, TrainableIndividualOp) and op.name() == op_name
    assert op._schemas is module._combined_schemas
    assert op.__doc__.startswith("Operator from `varnex_ts_libs`_.")
    assert module.model_to_be_wrapped.__module__ == MODULES[name][1]


@pytest.mark.parametrize("name", NAMES)
def test_combined_document_holds_the_globals_themselves(name):
    module = _module(name)
    _, import_from, tags, roles, _, _, _ = MODULES[name]
    combined = module._combined_schemas
    assert list(combined) == ["$schema", "description", "documentation_url", "import_from", "type", "tags",
                              "properties"]
    assert combined["$schema"] == "http://json-schema.org/draft-04/schema#"
    breaks = "\n" if name == "kaptovin" else "\n\n"
    assert combined["description"] == ("Operator from `varnex_ts_libs`_." + breaks
                                       + ".. _`varnex_ts_libs`: https://pypi.org/project/varnex-ts-libs/")
    assert combined["documentation_url"].endswith("varnex_ts_libs.pellis.{}.html".format(name))
    assert combined["import_from"] == import_from and combined["type"] == "object"
    assert _json(combined["tags"]) == _json({"pre": [], "op": tags, "post": []})
    assert list(combined["properties"]) == roles
    Draft4Validator.check_schema(combined)  # a well-formed draft-04 document, roles included
    for role in roles:
        assert combined["properties"][role] is getattr(module, "_{}_schema".format(role))


def test_every_schema_object_is_its_own():
    """No dict or list is reachable twice, within a module or across modules."""
    seen = {}

    def walk(obj, where):
        if isinstance(obj, (dict, list)):
            assert id(obj) not in seen, (where, seen.get(id(obj)))
            seen[id(obj)] = where
            for key, value in (obj.items() if isinstance(obj, dict) else enumerate(obj)):
                walk(value, "{}/{}".format(where, key))

    for name in NAMES:
        walk(_module(name)._combined_schemas, name)


SAMPLES = [{"type": "array", "items": {"pellisType": "Any"}},
           {"type": "array", "items": {"type": "array", "items": {"pellisType": "Any"}}}]
OUTPUT = "Features; the outer array is over samples."


def _fit_form(name):
    estimator = MODULES[name][3] != T and name != "kaptovin"
    return {"type": "object", "required": ["X", "y"] if estimator else ["X"],
            "additionalProperties": MODULES[name][1] == IMPUTERS,
            "properties": {"X": {"anyOf": SAMPLES}, "y": {"pellisType": "Any"}}}


def _predict_form(name):
    if MODULES[name][6]:
        return {"type": "object", "additionalProperties": False, "required": ["X"],
                "properties": {"X": {"anyOf": [{"enum": [None]}] + SAMPLES}}}
    properties = {"X": {"anyOf": SAMPLES}}
    if name == "jevrasto":
        properties["prediction_type"] = {"enum": ["forecast", "rowwise"]}
    return {"type": "object", "required": ["X"], "additionalProperties": False, "properties": properties}


_TRANSFORM_Y = {"kibrovan": "optional", "kavrinel": "required", "jastrivu": "required", "jompasel": "required"}
_TRANSFORM_OUTPUT = {"kibrovan": "rows", "kavrinel": "rows", "jastrivu": "any", "jompasel": "rows",
                     "juskaden": "rows", "kordiwex": "rows"}


def _transform_forms(name):
    y = _TRANSFORM_Y.get(name)
    properties = {"X": {"anyOf": SAMPLES}}
    if y:
        properties["y"] = {"pellisType": "Any"}
    given = {"type": "object", "required": ["X", "y"] if y == "required" else ["X"],
             "additionalProperties": False, "properties": properties}
    output = {
        "rows": {"description": OUTPUT, "type": "array", "items": {"type": "array", "items": {"pellisType": "Any"}}},
        "any": {"description": OUTPUT, "pellisType": "Any"},
        "samples": {"description": OUTPUT, "anyOf": SAMPLES},
    }[_TRANSFORM_OUTPUT.get(name, "samples")]
    return given, output


@pytest.mark.parametrize("name", NAMES)
def test_data_schemas_in_the_shared_forms(name):
    module = _module(name)
    assert _json(module._input_fit_schema) == _json(_fit_form(name))
    roles = MODULES[name][3]
    if roles == T:
        given, output = _transform_forms(name)
        assert _json(module._input_transform_schema) == _json(given)
        assert _json(module._output_transform_schema) == _json(output)
        return
    assert _json(module._input_predict_schema) == _json(_predict_form(name))
    assert _json(module._output_predict_schema) == _json({"description": OUTPUT, "anyOf": SAMPLES})
    if roles == PP:
        assert module._input_predict_proba_schema is not module._input_predict_schema
        assert _json(module._input_predict_proba_schema) == _json(module._input_predict_schema)
        assert module._output_predict_proba_schema is not module._output_predict_schema
        assert _json(module._output_predict_proba_schema) == _json(module._output_predict_schema)


_MEMBER_ORDER = ["description", "type", "pellisType", "enum", "anyOf", "items", "minimum", "default"]


def _in_member_order(schema):
    keys = list(schema)
    return keys == sorted(keys, key=_MEMBER_ORDER.index)


@pytest.mark.parametrize("name", NAMES)
def test_hyperparameter_schema(name):
    document = _module(name)._hyperparams_schema
    names, required, relevant, additional, defaults = HYPERPARAMS[name]
    assert list(document) == ["allOf"] and len(document["allOf"]) == 1
    body = document["allOf"][0]
    members = ["description", "type", "additionalProperties", "required", "relevantToOptimizer", "properties"]
    if required is None:
        members.remove("required")
    assert list(body) == members
    assert body["description"] == ("This first object lists all constructor arguments with their types, but "
                                   "omits constraints for conditional hyperparameters.")
    assert body["type"] == "object" and body["additionalProperties"] is additional
    assert body.get("required") == (names if required == "all" else required)
    assert body["relevantToOptimizer"] == relevant
    assert list(body["properties"]) == names
    for prop, schema in body["properties"].items():
        assert _in_member_order(schema), (prop, list(schema))
        assert all(_in_member_order(alt) for alt in schema.get("anyOf", ())), prop
        assert schema["description"].strip(), prop
        if prop not in defaults:
            assert "default" not in schema, prop
            continue
        want, got = defaults[prop], schema["default"]
        if isinstance(want, type):
            assert type(got) is want, prop  # an object made at import, all defaults
        elif isinstance(want, float) and math.isnan(want):
            assert got is np.nan, prop
        else:
            assert got == want and type(got) is type(want), prop


# Help texts kept word for word (typos, double blanks, a blank before a line break, runs of blanks).
TEXTS = [
    ("jevrasto", "row_mean_center", "Whether to apply the row mean center transformation to the data. If true, "
     "windows of the data according to lookback_window aree created and then those rows are normalized."),
    ("jevrasto", "regressor", "Regressor object.\nThis regressor will automatically be cloned each time prior to "
     "fitting.\nIf regressor is None, LinearRegression() is created and used."),
    ("korbelu", "n_jobs", "Number of CPU cores when parallelizing over targets in the case of a  multivariate time "
     "series."),
    ("jaskovu", "residual", "Estimator to use for the residuals"),
    ("kudrelix", "residual", "Estimator to use for the residuals."),
    ("jeltoria", "n_estimators_for_pred_interval", "Number of estimators to used to estimate prediction intervals."),
    ("juskaden", "cache_last_window_trainset", "Cache the last window of train set to prepend the test set, if True"),
    ("cubic", "ts_icol_loc", "Time column."),
    ("fill", "imputer_fill_value", "A single numeric value to be filled for all missings. \nONLY works when "
     "'imputer_fill_type' is specified as 'value', will be ignored if 'mean' or 'median' is specified for "
     "'imputer_fill_type'."),
    ("next", "ts_ocol_loc", "This parameter tells the interpolator the absolute location of the timestamp column "
     "location in the output of the\ninterpolator, if set to -1 then timestamp will not be includeded otherwise it "
     "will be included on specified column\nnumber. if ts_ocol_loc is specified outside range i.e., < 0 or > 'total "
     "number of columns' then timestamp is\nappended at 0 i.e., the first column in the output of the interpolator."),
    ("kaptovin", "memory", "str or object with the joblib.Memory interface.\nUsed to cache the fitted transformers "
     "of the pipeline. By default,\nno caching is performed. If a string is given, it is the path to\nthe caching "
     "directory. Enabling caching triggers a clone of\nthe transformers before fitting. Therefore, the "
     "transformer\ninstance given to the pipeline cannot be inspected\ndirectly. Use the attribute ``named_steps`` "
     "or ``steps`` to\ninspect estimators within the pipeline. Caching the\ntransformers is advantageous when "
     "fitting is time consuming."),
]


@pytest.mark.parametrize("name,prop,text", TEXTS, ids=["{}.{}".format(n, p) for n, p, _ in TEXTS])
def test_help_texts_kept_word_for_word(name, prop, text):
    assert _module(name)._hyperparams_schema["allOf"][0]["properties"][prop]["description"] == text


def test_shared_imputer_texts():
    fill = _module("fill")._hyperparams_schema["allOf"][0]["properties"]
    lines = fill["append_tranform"]["description"].split("\n")
    assert len(lines) == 16 and lines[2] == " " * 16 + "input:" and lines[-1] == " " * 16 + "timestamp, transformed_col_a"
    long_text = fill["ts_icol_loc"]["description"]
    assert long_text.count("\n") == 3 and "\n " not in long_text
    for name in ("next", "linear", "kufranel"):
        properties = _module(name)._hyperparams_schema["allOf"][0]["properties"]
        assert properties["ts_icol_loc"]["description"] == long_text
        assert properties["missing_val_identifier"]["description"] == "Missing value to be imputed."


def _document(name, drop=(), **values):
    defaults = {}
    for prop, schema in _module(name)._hyperparams_schema["allOf"][0]["properties"].items():
        if "default" in schema:
            defaults[prop] = schema["default"]
    defaults.update(values)
    for prop in drop:
        defaults.pop(prop)
    return defaults


_OPERATOR = _module("juskaden").SmallDataWindowTransformer
_REQUIRED_FAE = {"feature_columns": [0], "target_columns": [0], "lookback_win": 3, "pred_win": 1}

# module, document changes, valid
VALIDATION = [
    ("kaptovin", {"steps": []}, True),
    ("kaptovin", {}, False),  # "steps" required, no default
    ("kaptovin", {"steps": [], "verbose": "yes"}, False),
    ("jevrasto", {"regressor": _OPERATOR}, True),
    ("jevrasto", {"regressor": LinearRegression()}, False),  # not an operator
    ("jevrasto", {"one_shot": None}, True),  # null in anyOf
    ("jevrasto", {"estimator_prediction_type": "rowwise_2d"}, False),
    ("jevrasto", {"lookback_window": 2.0}, False),  # draft 4: no float is an integer
    ("korbelu", {"n_jobs": None}, True),
    ("korbelu", {"n_jobs": -1}, True),
    ("korbelu", {"n_jobs": 0}, False),  # minimum 1
    ("korbelu", {"n_jobs": -2}, False),
    ("korbelu", {"regressor": _OPERATOR, "n_jobs": 3}, True),
    ("jeltoria", _REQUIRED_FAE, True),
    ("jeltoria", dict(_REQUIRED_FAE, drop=["estimator"]), False),  # required although defaulted
    ("jeltoria", {}, False),
    ("jeltoria", dict(_REQUIRED_FAE, data_transformation_scheme="fisher"), True),
    ("jeltoria", dict(_REQUIRED_FAE, data_transformation_scheme="box-cox"), False),
    ("jeltoria", dict(_REQUIRED_FAE, multistep_prediction_strategy="recursive"), True),
    ("jeltoria", dict(_REQUIRED_FAE, look_ahead_fcolumns=None), True),
    ("jeltoria", dict(_REQUIRED_FAE, feature_columns=[-1]), False),  # items minimum 0
    ("jeltoria", dict(_REQUIRED_FAE, n_jobs=0), False),
    ("jeltoria", dict(_REQUIRED_FAE, estimator=LinearRegression()), True),
    ("jaskovu", {"target_columns": None}, True),
    ("jaskovu", {"lookback_win": 7}, True),
    ("jaskovu", {"lookback_win": "7"}, False),
    ("jaskovu", {"trend": "Quadratic"}, False),
    ("jaskovu", {"n_jobs": 0}, False),
    ("jaskovu", {"n_jobs": np.int64(2)}, True),
    ("kudrelix", {"lookback_win": 7}, False),  # "auto" alone
    ("kudrelix", {"feature_columns": None, "residual": "Difference"}, True),
    ("jidrosta", {"anything": object(), "n_leaders_for_ensemble": "x"}, True),
    ("kibrovan", {"lookback_window": 5}, True),
    ("kibrovan", {"drop": ["lookback_window"]}, True),  # not required
    ("kibrovan", {"drop": ["prediction_horizon"]}, False),
    ("kibrovan", {"lookback_window": -3}, True),  # no bound
    ("kavrinel", {"lookback_window": None}, False),
    ("jastrivu", {"lookback_window": None}, False),
    ("jompasel", {"noise_var": 0}, True),
    ("jompasel", {"add_noise": 1}, False),
    ("juskaden", {"lookback_window": None}, True),
    ("juskaden", {"cache_last_window_trainset": "no"}, False),
    ("kordiwex", {"prediction_horizon": 3}, True),
    ("kordiwex", {"prediction_horizon": 2.5}, False),
    ("fill", {}, True),
    ("fill", {"ts_icol_loc": 0}, False),
    ("fill", {"ts_icol_loc": [0]}, True),
    ("fill", {"imputer_fill_value": None}, True),
    ("fill", {"imputer_fill_type": "max"}, False),
    ("fill", {"debug": True}, False),  # additionalProperties false
    ("fill", {"ts_ocol_loc": 2}, True),
    ("next", {"imputer_fill_type": "value"}, False),
    ("next", {"missing_val_identifier": -1, "default_value": -1}, True),
    ("cubic", {"ts_icol_loc": 0}, True),
    ("cubic", {"ts_icol_loc": [0]}, False),
    ("linear", {"enable_fillna": False, "missing_val_identifier": -999}, True),
    ("kufranel", {"model_imputer": "anything"}, True),
    ("kufranel", {"order": 2.0}, False),
]


@pytest.mark.parametrize("name,changes,valid", VALIDATION,
                         ids=["{}-{}".format(n, i) for i, (n, _, _) in enumerate(VALIDATION)])
def test_hyperparameter_validation(name, changes, valid):
    changes = dict(changes)
    document = _document(name, drop=changes.pop("drop", ()), **changes)
    assert Validator(_module(name)._hyperparams_schema).is_valid(document) is valid
