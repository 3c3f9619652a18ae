"""Operator library stand-in ``pellis``: operators from an implementation class and its schema
document, hyper-parameter validation, training, pipelines and their scikit-learn export."""

import copy
import gc
import importlib.machinery
import pathlib
import subprocess
import sys
import textwrap
import weakref

import jsonschema
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline

import pellis.docstrings
import pellis.operators
from pellis.operators import (BasePipeline, TrainableIndividualOp, TrainedIndividualOp, TrainedPipeline,
                              make_operator, make_pipeline)

_CALLS = []


class _ScalerImpl:
    """Multiplies X by `factor`; records its constructor keywords."""

    def __init__(self, factor=2.0, tag=None):
        _CALLS.append({"factor": factor, "tag": tag})
        self._hyperparams = {"factor": factor, "tag": tag}

    def fit(self, X, y=None):
        self.fitted_ = True
        return self

    def transform(self, X):
        return np.asarray(X) * self._hyperparams["factor"]


class _PairImpl:
    """Returns the pair (X + 1, y * 10), as the window transformers do."""

    def fit(self, X, y=None):
        return self

    def transform(self, X, y=None):
        return np.asarray(X) + 1, (None if y is None else np.asarray(y) * 10)


class _MeanImpl:
    """Predicts the mean of the targets seen in fit; records the keywords of predict."""

    def __init__(self, shift=0.0):
        self.shift = shift
        self.seen = None

    def fit(self, X, y):
        self.mean_ = float(np.mean(y)) + self.shift
        self.X_ = np.asarray(X)
        return self

    def predict(self, X=None, **kw):
        self.seen = kw
        n = 1 if X is None else len(X)
        return np.full(n, self.mean_)


def _schemas(properties, required, fit_required=("X",), predict_x_nullable=False):
    predict_x = {"anyOf": [{"enum": [None]}, {"type": "array"}]} if predict_x_nullable else {"type": "array"}
    return {
        "description": "Test operator.",
        "tags": {"pre": [], "op": ["transformer"], "post": []},
        "properties": {
            "hyperparams": {"allOf": [{"type": "object", "additionalProperties": False, "required": required,
                                       "relevantToOptimizer": [], "properties": properties}]},
            "input_fit": {"type": "object", "required": list(fit_required),
                          "properties": {"X": {"type": "array"}, "y": {"pellisType": "Any"}}},
            "input_predict": {"type": "object", "required": ["X"], "properties": {"X": predict_x}},
            "input_transform": {"type": "object", "required": ["X"], "properties": {"X": {"type": "array"}}},
        },
    }


SCALER_SCHEMAS = _schemas(
    {"factor": {"description": "Multiplier.", "type": "number", "minimum": 0, "default": 2.0},
     "tag": {"description": "A label.", "anyOf": [{"enum": [None, "a"]}, {"type": "integer"}],
             "default": "a"}},
    required=["factor"])
MEAN_SCHEMAS = _schemas({"shift": {"description": "Shift.", "type": "number", "default": 0.0}}, ["shift"],
                        fit_required=("X", "y"), predict_x_nullable=True)


def _holding_itself():
    """A list whose one element is the list itself."""
    items = []
    items.append(items)
    return items


@pytest.fixture
def scaler():
    _CALLS.clear()
    return make_operator(_ScalerImpl, SCALER_SCHEMAS)


def test_library_modules_are_compiled():
    for module in (pellis.operators, pellis.docstrings):
        assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), module.__file__
    assert [p.name for p in pathlib.Path(pellis.__file__).parent.glob("*.py")] == ["__init__.py"]


def test_operator_name_and_defaults(scaler):
    assert isinstance(scaler, TrainableIndividualOp) and scaler.name() == "Scaler"
    assert make_operator(LinearRegression, {}).name() == "LinearRegression"
    assert scaler.hyperparams() == {}
    assert isinstance(scaler.impl, _ScalerImpl) and _CALLS == [{"factor": 2.0, "tag": None}]


def test_call_validates_completed_document_and_builds_impl_with_given_values_only(scaler):
    configured = scaler(factor=np.int64(3))
    assert configured is not scaler and scaler.hyperparams() == {}
    assert configured.hyperparams() == {"factor": 3}
    # The schema default of "tag" ("a") completes the validated document but never reaches the
    # constructor: the class default None applies.
    assert _CALLS[-1] == {"factor": 3, "tag": None}
    assert configured(tag="a").hyperparams() == {"factor": 3, "tag": "a"}


@pytest.mark.parametrize("hyperparams", [
    {"factor": -1.0},            # minimum
    {"factor": True},            # a boolean is no number
    {"tag": "b"},                # enum
    {"tag": 1.0},                # Draft 4: 1.0 is no integer
    {"colour": 1},               # additionalProperties false
    {"factor": 1j},              # a JSON number is real (the bound raised a TypeError)
    {"factor": np.complex128(2)},
    {"tag": np.array([1, 2])},   # an array is no enum member (element-wise equality raised a ValueError)
    {"tag": np.array(["a"])},    # (one element passed for that element)
    {"tag": _holding_itself()},  # a list that holds itself is looked into once
])
def test_invalid_hyperparameters_raise_validation_error(scaler, hyperparams):
    with pytest.raises(jsonschema.ValidationError):
        scaler(**hyperparams)


@pytest.mark.parametrize("hyperparams", [{"tag": None}, {"tag": 4}, {"tag": np.int32(4)}, {"factor": 0},
                                         {"factor": np.float32(0.5)}, {"tag": np.str_("a")}])
def test_valid_edge_values(scaler, hyperparams):
    assert scaler(**hyperparams).hyperparams() == hyperparams


def test_references_resolve_inside_the_schema_only(tmp_path):
    # A reference to another document was fetched while hyper-parameters were validated (here a
    # local file; a web address the same way, with no timeout): only the schema's own parts resolve.
    outside = tmp_path / "integer.json"
    outside.write_text('{"type": "integer"}')
    local = _schemas({"n": {"$ref": "#/definitions/count"}}, ["n"])
    local["properties"]["hyperparams"]["definitions"] = {"count": {"type": "integer", "minimum": 1}}
    op = make_operator(_MeanImpl, local)
    with pytest.raises(jsonschema.ValidationError):
        op.validate_hyperparams({"n": 0})
    op.validate_hyperparams({"n": 3})
    remote = _schemas({"n": {"$ref": outside.as_uri()}}, ["n"])
    with pytest.raises(Exception, match="Unresolvable") as refused:
        make_operator(_MeanImpl, remote).validate_hyperparams({"n": "x"})
    assert not isinstance(refused.value, jsonschema.ValidationError)


def test_required_member_is_checked_on_the_completed_document():
    schemas = _schemas({"factor": {"type": "number"}}, required=["factor"])
    op = make_operator(_ScalerImpl, schemas)
    with pytest.raises(jsonschema.ValidationError, match="'factor' is a required property"):
        op()
    assert op(factor=1.5).impl._hyperparams["factor"] == 1.5


def test_pellis_type_operator_admits_operators_and_pipelines(scaler):
    schema = {"properties": {"r": {"anyOf": [{"pellisType": "operator"}, {"enum": [None]}]},
                             "a": {"pellisType": "Any"}}}
    validator = pellis.operators.Validator(schema)
    for value in (scaler, scaler(factor=1.0), make_pipeline(scaler), None):
        assert validator.is_valid({"r": value, "a": object()})
    assert not validator.is_valid({"r": LinearRegression()})


def test_fit_trains_a_fresh_impl_and_keeps_the_trainable_untouched():
    op = make_operator(_MeanImpl, MEAN_SCHEMAS)(shift=1.0)
    X, y = np.zeros((4, 2)), np.array([1.0, 2.0, 3.0, 4.0])
    trained = op.fit(X, y)
    assert isinstance(trained, TrainedIndividualOp) and isinstance(trained, TrainableIndividualOp)
    assert trained.impl is not op.impl and not hasattr(op.impl, "mean_")
    assert trained.hyperparams() == {"shift": 1.0}
    np.testing.assert_array_equal(trained.predict(X[:2], prediction_type="rowwise", extra=3), [3.5, 3.5])
    assert trained.impl.seen == {"prediction_type": "rowwise", "extra": 3}
    # X may be None for this predict schema; y is required in fit.
    assert trained.predict().shape == (1,)
    with pytest.raises(TypeError, match="missing required input 'y'"):
        op.fit(X)


# y of this fit schema is required and of pellisType "Any": None is a value like any other.
SCALER_FIT_Y_SCHEMAS = _schemas(SCALER_SCHEMAS["properties"]["hyperparams"]["allOf"][0]["properties"], ["factor"],
                                fit_required=("X", "y"))


@pytest.mark.parametrize("fit", [
    lambda op, X: op.fit(X, None),
    lambda op, X: op.fit(X, y=None),
    lambda op, X: make_pipeline(op).fit(X, None)._final_estimator,
    lambda op, X: make_pipeline(make_operator(_PairImpl, {}), op).fit(X, None)._final_estimator,
], ids=["positional", "keyword", "pipeline", "after-a-pair-step"])
def test_required_input_passed_as_none_is_present(fit):
    op = make_operator(_ScalerImpl, SCALER_FIT_Y_SCHEMAS)
    trained = fit(op, np.ones((3, 2)))
    assert isinstance(trained, TrainedIndividualOp) and trained.impl.fitted_


@pytest.mark.parametrize("fit", [
    lambda op, X: op.fit(X),
    lambda op, X: make_pipeline(op).fit(X),
    lambda op, X: make_pipeline(make_operator(_PairImpl, {}), op).fit(X),
], ids=["operator", "pipeline", "after-a-pair-step"])
def test_required_input_left_out_is_refused(fit):
    with pytest.raises(TypeError, match="missing required input 'y'"):
        fit(make_operator(_ScalerImpl, SCALER_FIT_Y_SCHEMAS), np.ones((3, 2)))


def test_transform_checks_required_input(scaler):
    with pytest.raises(TypeError, match="missing required input 'X'"):
        scaler.transform(None)
    np.testing.assert_array_equal(scaler.fit(np.ones((2, 2))).transform(np.ones((1, 2))), [[2.0, 2.0]])


def test_pipeline_feeds_outputs_passes_pairs_and_hands_keywords_to_the_last_step(scaler):
    pair = make_operator(_PairImpl, {})
    mean = make_operator(_MeanImpl, MEAN_SCHEMAS)
    pipeline = make_pipeline(scaler(factor=3.0), pair, mean)
    assert isinstance(pipeline, BasePipeline) and [op.name() for op in pipeline.steps] == ["Scaler", "Pair", "Mean"]
    X, y = np.arange(6.0).reshape(3, 2), np.array([1.0, 2.0, 3.0])
    trained = pipeline.fit(X, y)
    assert isinstance(trained, TrainedPipeline) and isinstance(trained, BasePipeline)
    final = trained._final_estimator
    assert isinstance(final, TrainedIndividualOp) and final.impl.mean_ == 20.0  # y * 10 from the pair
    np.testing.assert_array_equal(final.impl.X_, X * 3 + 1)
    assert trained.predict(X[:2], supporting_features=7).tolist() == [20.0, 20.0]
    assert final.impl.seen == {"supporting_features": 7}
    assert trained.predict().tolist() == [20.0]  # no data: the steps before the last are not run


def test_make_pipeline_flattens_pipelines_and_refuses_other_objects(scaler):
    inner = make_pipeline(scaler, scaler(factor=1.0))
    assert len(make_pipeline(inner, scaler).steps) == 3
    with pytest.raises(TypeError, match="LinearRegression"):
        make_pipeline(scaler, LinearRegression())


def test_export_is_a_scikit_learn_pipeline_of_the_implementation_objects():
    linear = make_operator(LinearRegression, {})
    scaler = make_operator(_ScalerImpl, SCALER_SCHEMAS)
    pipeline = make_pipeline(scaler, scaler(factor=0.5), linear)
    exported = pipeline.export_to_sklearn_pipeline()
    assert isinstance(exported, Pipeline)
    assert [name for name, _ in exported.steps] == ["scaler-1", "scaler-2", "linearregression"]
    assert [step for _, step in exported.steps] == [op.impl for op in pipeline.steps]
    rng = np.random.default_rng(0)
    X = rng.normal(size=(30, 3))
    y = X @ [1.0, -2.0, 0.5] + 3.0
    twin = clone(exported)
    assert twin.steps[0][1] is not exported.steps[0][1]
    np.testing.assert_allclose(twin.fit(X, y).predict(X[:4]), y[:4])
    # A plain implementation object as the last step: fitted once the pipeline was fitted.
    plain = make_pipeline(scaler, make_operator(_MeanImpl, MEAN_SCHEMAS)).export_to_sklearn_pipeline()
    with pytest.raises(NotFittedError):
        plain.predict(X)
    assert plain.fit(X, y).predict(X[:2]).tolist() == [pytest.approx(y.mean())] * 2
    trained = make_pipeline(scaler, make_operator(_MeanImpl, MEAN_SCHEMAS)).fit(X, y)
    assert trained.export_to_sklearn_pipeline().predict(X[:1]).tolist() == [pytest.approx(y.mean())]


class _CountImpl:
    """Learns the number of rows it was fitted on; `transform` drops the first row."""

    def fit(self, X, y=None):
        self.rows_ = len(X)
        return self

    def transform(self, X):
        return np.asarray(X)[1:]


@pytest.mark.parametrize("twice", [
    lambda op: make_pipeline(op, op),
    lambda op: make_pipeline(make_pipeline(op), make_pipeline(op)),
], ids=["operator", "nested-pipelines"])
def test_one_operator_in_two_steps_gives_each_step_its_own_object(twice):
    pipeline = twice(make_operator(_CountImpl, {}))
    exported = pipeline.export_to_sklearn_pipeline()
    first, second = (step for _, step in exported.steps)
    exported.fit(np.ones((5, 1)))
    assert first is not second and (first.rows_, second.rows_) == (5, 4)
    trained = pipeline.fit(np.ones((5, 1)))
    assert trained.steps[0].impl is not trained.steps[1].impl
    assert [step.impl.rows_ for step in trained.steps] == [5, 4]


def _ridge_pipeline_operator():
    from sklearn.linear_model import Ridge

    from varnex_ts_libs.pellis.kaptovin import VarnexTSPipeline

    return VarnexTSPipeline(steps=[("est", Ridge(alpha=1e-6))])


def test_fits_of_one_operator_do_not_share_the_estimators_given_as_hyperparameters():
    # a search fits one configured operator on several folds: the pipeline of each trained
    # operator fits its step estimators in place, and they are its own
    rng = np.random.default_rng(0)
    X1, X2 = rng.normal(size=(30, 2)), rng.normal(size=(30, 2))
    op = _ridge_pipeline_operator()
    first = op.fit(X1, X1 @ [1.0, 2.0])
    second = op.fit(X2, X2 @ [-3.0, 5.0])
    np.testing.assert_allclose(first.predict(np.eye(2)), [1.0, 2.0], atol=1e-4)
    np.testing.assert_allclose(second.predict(np.eye(2)), [-3.0, 5.0], atol=1e-4)
    given = op.hyperparams()["steps"][0][1]
    assert not hasattr(given, "coef_") and first.hyperparams()["steps"][0][1] is given
    exported = make_pipeline(op, op).export_to_sklearn_pipeline()
    assert exported.steps[0][1]._wrapped_model.steps[0][1] is not exported.steps[1][1]._wrapped_model.steps[0][1]


def test_trained_operator_in_two_steps_is_copied_with_its_state():
    trained = make_operator(_CountImpl, {}).fit(np.ones((9, 1)))
    first, second = (step for _, step in make_pipeline(trained, trained).export_to_sklearn_pipeline().steps)
    assert first is trained.impl and second is not first and second.rows_ == 9


def test_set_docstrings_writes_the_schema_descriptions(scaler):
    pellis.docstrings.set_docstrings(scaler)
    doc = scaler.__doc__
    assert doc.startswith("Test operator.")
    assert "factor : number >= 0, default 2.0\n    Multiplier." in doc
    assert "tag : one of None, 'a' or integer, default 'a'\n    A label." in doc
    assert "Tags: transformer." in doc
    assert scaler(factor=1.0).__doc__ == doc


class _Marker:
    """A schema default whose copies can be watched for being freed."""


def test_copied_operators_do_not_keep_their_schemas_alive():
    # The validators were cached by schema without a bound: every copied (or unpickled) operator that
    # validated kept its schemas, some kilobytes each, for as long as the process ran.
    schemas = {"properties": {"hyperparams": {"type": "object",
                                              "properties": {"mark": {"default": _Marker()}, "n": {"type": "integer"}}}}}
    op = make_operator(_ScalerImpl, schemas)
    marks = []
    for _ in range(1000):
        twin = copy.deepcopy(op)
        twin.validate_hyperparams({"n": 1})
        marks.append(weakref.ref(twin._schemas["properties"]["hyperparams"]["properties"]["mark"]["default"]))
        del twin
    gc.collect()
    assert sum(mark() is not None for mark in marks) <= pellis.operators._VALIDATORS_KEPT
    with pytest.raises(jsonschema.ValidationError):
        copy.deepcopy(op).validate_hyperparams({"n": 1.5})



# Compiled, recursion does not meet the interpreter's limit: these recursed into the C stack and
# killed the process. Each script prints "refused" for the exception it expects; they run in a
# child interpreter.
_RECURSIVE_INPUTS = {
    # The look for numpy arrays in an enum value, one level per list: 200,000 levels.
    "deeply-nested-value": """
        import jsonschema, numpy as np
        from pellis.operators import make_operator

        class Impl:
            def __init__(self, tag=None):
                self.tag = tag

        op = make_operator(Impl, {"properties": {"hyperparams": {"properties": {"tag": {"enum": [None, "a"]}}}}})
        value = np.array([1])
        for _ in range(200_000):
            value = [value]
        try:
            op(tag=value)
        except jsonschema.ValidationError:
            print("refused")
    """,
    # The description of a property's type, for a schema that holds itself.
    "schema-holding-itself": """
        import pellis.docstrings

        prop = {"description": "Holds itself."}
        prop["anyOf"] = [prop, {"type": "integer"}]
        try:
            pellis.docstrings.operator_docstring({"properties": {"hyperparams": {"properties": {"a": prop}}}})
        except RecursionError:
            print("refused")
    """,
}


@pytest.mark.parametrize("script", _RECURSIVE_INPUTS.values(), ids=_RECURSIVE_INPUTS.keys())
def test_recursive_inputs_are_refused_without_crashing(script):
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["refused"]
