"""Operators of the pipeline search.

An operator pairs an implementation class with its combined schema document. The class is
constructed with the hyper-parameters as keywords and offers ``fit`` and ``predict``,
``predict_proba`` or ``transform``; the document holds, under "properties", the JSON Schema
draft-04 documents of the hyper-parameters ("hyperparams") and of the data of each method
("input_fit", "input_predict", "output_transform", ...), which may use the keyword ``pellisType``:
"Any" admits any value, "operator" an operator or an operator pipeline.

- ``make_operator(impl, schemas)`` gives a `TrainableIndividualOp` with every default. Calling it
  with keywords validates them (completed with the schema defaults) and gives a configured copy;
  its ``fit`` gives a `TrainedIndividualOp`.
- ``make_pipeline(*ops)`` chains operators into a `TrainablePipeline`, whose ``fit`` gives a
  `TrainedPipeline`. Both export a scikit-learn ``Pipeline`` of their implementation objects.

An input that a method's schema lists as "required" must be passed (a TypeError otherwise); None is
passed like any value where the input's schema admits it (``pellisType`` "Any" does). The X of
``predict`` and ``predict_proba`` left out is None.
"""

import collections
import copy
import inspect
import numbers
import reprlib
import threading

import numpy as np
from jsonschema import Draft4Validator, ValidationError, validators
from referencing import Registry
from sklearn.base import clone
from sklearn.pipeline import Pipeline


class Operator:
    """Base of individual operators and operator pipelines: what ``pellisType`` "operator" admits."""


# ---------------------------------------------------------------------------------- validation

def _pellis_type(validator, kind, instance, schema):
    if kind == "Any":
        return
    if kind == "operator":
        if not isinstance(instance, Operator):
            yield ValidationError(f"{instance!r} is not an operator")
        return
    yield ValidationError(f"unknown pellisType {kind!r}")


def _is_integer(checker, instance):
    # Draft 4: no bool and no float, however integral; numpy's integer scalars count.
    return isinstance(instance, (int, np.integer)) and not isinstance(instance, (bool, np.bool_))


def _is_boolean(checker, instance):
    return isinstance(instance, (bool, np.bool_))


def _is_number(checker, instance):
    # A JSON number is real: complex numbers are numbers.Number too, and then failed "minimum" with
    # a TypeError or passed where no bound was given.
    if isinstance(instance, (bool, np.bool_)) or not isinstance(instance, numbers.Number):
        return False
    return not (isinstance(instance, numbers.Complex) and not isinstance(instance, numbers.Real))


def _holds_array(instance):
    """Whether `instance` is a numpy array or a list, tuple or dict value that holds one, at any
    depth. Walked without recursion (compiled, a deep one overflowed the C stack), each container
    once (so that one holding itself ends)."""
    pending, seen = [instance], set()
    while pending:
        item = pending.pop()
        if isinstance(item, np.ndarray):
            return True
        if isinstance(item, (list, tuple, dict)) and id(item) not in seen:
            seen.add(id(item))
            pending.extend(item.values() if isinstance(item, dict) else item)
    return False


_draft4_enum = Draft4Validator.VALIDATORS["enum"]


def _enum(validator, enums, instance, schema):
    # A numpy array is no JSON value and equals no member: compared element-wise it raised "truth
    # value ... is ambiguous" (a ValueError) or, holding one element, passed for that element.
    if _holds_array(instance):
        yield ValidationError(f"{reprlib.repr(instance)} is not one of {enums!r}")
        return
    yield from _draft4_enum(validator, enums, instance, schema)


#: The draft-04 validator extended by ``pellisType``; numpy integer and boolean scalars pass as
#: "integer" and "boolean", complex numbers are no "number", and a numpy array is no member of an
#: "enum".
Validator = validators.extend(
    Draft4Validator,
    {"pellisType": _pellis_type, "enum": _enum},
    type_checker=Draft4Validator.TYPE_CHECKER.redefine_many(
        {"integer": _is_integer, "boolean": _is_boolean, "number": _is_number}),
)

#: Validators of the schema objects validated last, by id, each beside the schema that it holds
#: (which keeps the id from being reused); the oldest are let go beyond `_VALIDATORS_KEPT`. Kept
#: without a bound, every copied or unpickled operator that validated held its schemas for good.
_validators = collections.OrderedDict()
_VALIDATORS_KEPT = 256
_validators_lock = threading.Lock()
_NO_REMOTE_SCHEMAS = Registry()


def _validator(schema):
    """The validator of `schema`, made once per schema object while it is among the ones in use."""
    with _validators_lock:
        entry = _validators.get(id(schema))
        if entry is not None and entry[0] is schema:
            _validators.move_to_end(id(schema))
            return entry[1]
    # An empty registry: a "$ref" resolves inside the schema itself. Without one, the validator
    # fetched any address a reference named (a web address with no timeout, a local file) while
    # it validated hyper-parameters; such a reference now fails to resolve.
    validator = Validator(schema, registry=_NO_REMOTE_SCHEMAS)
    with _validators_lock:
        _validators[id(schema)] = (schema, validator)
        _validators.move_to_end(id(schema))
        while len(_validators) > _VALIDATORS_KEPT:
            _validators.popitem(last=False)
    return validator


def _schema_defaults(schema):
    """Name -> "default" of every property of `schema` and of the objects of its "allOf"."""
    defaults = {}
    for part in [schema, *schema.get("allOf", ())]:
        for name, prop in part.get("properties", {}).items():
            if isinstance(prop, dict) and "default" in prop and name not in defaults:
                defaults[name] = prop["default"]
    return defaults


class _Missing:
    """The default of an input that the caller did not pass (None is a value that may be passed)."""

    def __repr__(self):
        return "<missing>"


_MISSING = _Missing()


def _given(value):
    """`value`, or None for an input that was not passed."""
    return None if value is _MISSING else value


def _admits_none(schema):
    """Whether the property schema `schema` admits the value None (null), as ``pellisType`` "Any"
    or an "enum" holding null do and {"type": "array"} does not; no schema admits any value."""
    if not isinstance(schema, dict):
        return True
    return _validator(schema).is_valid(None)


def _check_required(op, role, method, given):
    """Raise a TypeError when an input that the role's schema requires was not passed (`given` holds
    `_MISSING` for it, or nothing), or is None where its property schema does not admit None."""
    schema = op._schemas.get("properties", {}).get(role)
    if not isinstance(schema, dict):
        return
    properties = schema.get("properties", {})
    for name in schema.get("required", ()):
        value = given.get(name, _MISSING)
        if value is _MISSING or (value is None and not _admits_none(properties.get(name))):
            raise TypeError(f"{op.name()}.{method}() missing required input {name!r}")


# ---------------------------------------------------------------------------- individual ops

def _own_copy(value):
    """A hyper-parameter value for one new implementation object: a clone of an estimator (and of
    the estimators in lists, tuples and dictionaries, as scikit-learn's ``clone`` makes them), a deep
    copy of any other value; the value itself where it cannot be copied."""
    try:
        return clone(value, safe=False)
    except Exception:  # noqa: BLE001 - a value that cannot be copied is handed on as it is
        return value


def _new_impl(op):
    """A new implementation object of `op`, built from copies of its hyper-parameters, so that
    objects fitted in place by it (the estimators of a pipeline's steps) are its own and not shared
    with the implementation objects of earlier fits of the same operator."""
    return op._impl_class(**{name: _own_copy(value) for name, value in op._hyperparams.items()})


class TrainableIndividualOp(Operator):
    """An operator of one implementation class, configured by the hyper-parameters given so far.

    Call it with keywords to configure a copy; ``fit`` trains a fresh implementation object built
    from copies of the given hyper-parameters and returns a `TrainedIndividualOp`. ``predict``,
    ``predict_proba`` and ``transform`` forward to ``impl`` with every keyword.

    Parameters
    ----------
    impl_class : type
        The implementation class.
    schemas : dict
        The combined JSON Schema document of its hyper-parameters and data.
    hyperparams : dict or None, default=None
        The hyper-parameters given so far.

    Attributes
    ----------
    impl : object
        The implementation object, built (on first use) with the given hyper-parameters only, so
        that the class's own defaults apply to the others.
    """

    def __init__(self, impl_class, schemas, hyperparams=None):
        self._impl_class = impl_class
        self._schemas = schemas
        self._hyperparams = dict(hyperparams or {})
        self._impl = None

    def name(self):
        """The operator's name: the implementation class's name without a leading underscore and
        without the suffix "Impl"."""
        name = self._impl_class.__name__
        if name.startswith("_"):
            name = name[1:]
        if name.endswith("Impl"):
            name = name[:-4]
        return name

    def hyperparams(self):
        """The hyper-parameters given so far (a copy), without the defaults."""
        return dict(self._hyperparams)

    @property
    def impl(self):
        if self._impl is None:
            self._impl = self._impl_class(**self._hyperparams)
        return self._impl

    def _hyperparams_schema(self):
        return self._schemas.get("properties", {}).get("hyperparams")

    def validate_hyperparams(self, hyperparams):
        """Validate `hyperparams`, completed with the schema defaults, against the hyper-parameter
        schema; raises ``jsonschema.ValidationError`` when the document is invalid."""
        schema = self._hyperparams_schema()
        if schema is None:
            return
        document = _schema_defaults(schema)
        document.update(hyperparams)
        _validator(schema).validate(document)

    def __call__(self, **hyperparams):
        given = {**self._hyperparams, **hyperparams}
        self.validate_hyperparams(given)
        op = TrainableIndividualOp(self._impl_class, self._schemas, given)
        if "__doc__" in self.__dict__:
            op.__doc__ = self.__doc__
        op.impl  # the implementation's own argument errors surface here, not at fit
        return op

    def fit(self, X, y=_MISSING, **fit_params):
        """Train a new implementation object, built from copies of the hyper-parameters (a clone of
        each estimator among them), on X (and y) and return the trained operator; y left out
        reaches the implementation as None. Fitting the operator again leaves the operators that
        earlier fits returned as they were."""
        _check_required(self, "input_fit", "fit", {"X": X, "y": y, **fit_params})
        impl = _new_impl(self)
        impl.fit(X, _given(y), **fit_params)
        trained = TrainedIndividualOp(self._impl_class, self._schemas, self._hyperparams, impl)
        if "__doc__" in self.__dict__:
            trained.__doc__ = self.__doc__
        return trained

    def predict(self, X=None, **predict_params):
        """``impl.predict(X, **predict_params)``; X left out is None (no data)."""
        _check_required(self, "input_predict", "predict", {"X": X, **predict_params})
        return self.impl.predict(X, **predict_params)

    def predict_proba(self, X=None, **predict_proba_params):
        """``impl.predict_proba(X, **predict_proba_params)``; X left out is None (no data)."""
        _check_required(self, "input_predict_proba", "predict_proba", {"X": X, **predict_proba_params})
        return self.impl.predict_proba(X, **predict_proba_params)

    def transform(self, X, y=_MISSING, **transform_params):
        """``impl.transform(X, **transform_params)``, with y after X when it is given and not None."""
        _check_required(self, "input_transform", "transform", {"X": X, "y": y, **transform_params})
        y = _given(y)
        if y is None:
            return self.impl.transform(X, **transform_params)
        return self.impl.transform(X, y, **transform_params)

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in self._hyperparams.items())
        return f"{self.name()}({args})"


class TrainedIndividualOp(TrainableIndividualOp):
    """An operator whose implementation object ``impl`` has been fitted; ``fit`` trains anew.

    Parameters
    ----------
    impl_class, schemas
        As for `TrainableIndividualOp`.
    hyperparams : dict
        The hyper-parameters it was trained with.
    impl : object
        The fitted implementation object.
    """

    def __init__(self, impl_class, schemas, hyperparams, impl):
        super().__init__(impl_class, schemas, hyperparams)
        self._impl = impl


def make_operator(impl, schemas):
    """The operator of the implementation class `impl` (or of a scikit-learn style class used
    directly) with the combined schema document `schemas`, no hyper-parameter given."""
    if not isinstance(impl, type):
        raise TypeError(f"make_operator needs a class, not {type(impl).__name__}")
    if not isinstance(schemas, dict):
        raise TypeError(f"make_operator needs a schema document (dict), not {type(schemas).__name__}")
    return TrainableIndividualOp(impl, schemas)


# ------------------------------------------------------------------------------- pipelines

_takes_y_cache = {}


def _transform_takes_y(impl):
    """Whether ``impl.transform`` has a parameter y (or takes extra positional arguments)."""
    kind = type(impl)
    known = _takes_y_cache.get(kind)
    if known is None:
        try:
            params = inspect.signature(impl.transform).parameters.values()
            known = any(p.name == "y" or p.kind is inspect.Parameter.VAR_POSITIONAL for p in params)
        except (TypeError, ValueError):
            known = False
        _takes_y_cache[kind] = known
    return known


def _step_transform(impl, X, y):
    """The output of one transforming step: ``transform(X, y)`` where the step takes y, else
    ``transform(X)``; a pair (windowed X, windowed y) passes on as both."""
    if y is not None and _transform_takes_y(impl):
        out = impl.transform(X, y)
    else:
        out = impl.transform(X)
    if isinstance(out, tuple) and len(out) == 2:
        return out[0], out[1]
    return out, y


def _step_names(ops):
    """scikit-learn step names: each operator's lower-case name, numbered where names repeat."""
    names = [op.name().lower() for op in ops]
    counts = {n: names.count(n) for n in names}
    seen = {}
    out = []
    for n in names:
        if counts[n] > 1:
            seen[n] = seen.get(n, 0) + 1
            out.append(f"{n}-{seen[n]}")
        else:
            out.append(n)
    return out


class ExportedPipeline(Pipeline):
    """A scikit-learn ``Pipeline`` over operator implementation objects.

    Implementation objects carry no scikit-learn tags, so the fitted check is the pipeline's own:
    it counts as fitted once ``fit`` ran on it or when it was exported from a trained operator
    pipeline, unless its last step is a scikit-learn estimator, which answers for itself.

    Parameters
    ----------
    steps : list of (str, object) tuples
        The named implementation objects, in order.
    transform_input : list of str or None, default=None
        As for scikit-learn's ``Pipeline``.
    memory : str, object with the joblib.Memory interface or None, default=None
        As for scikit-learn's ``Pipeline``.
    verbose : bool, default=False
        Print the time each step takes to fit.
    """

    def fit(self, X, y=None, **params):
        super().fit(X, y, **params)
        self._steps_fitted = True
        return self

    def fit_transform(self, X, y=None, **params):
        out = super().fit_transform(X, y, **params)
        self._steps_fitted = True
        return out

    def fit_predict(self, X, y=None, **params):
        out = super().fit_predict(X, y, **params)
        self._steps_fitted = True
        return out

    def __sklearn_is_fitted__(self):
        last = None
        for _, step in reversed(self.steps):
            if step is not None and not (isinstance(step, str) and step == "passthrough"):
                last = step
                break
        if last is not None and hasattr(last, "__sklearn_tags__"):
            return super().__sklearn_is_fitted__()
        return getattr(self, "_steps_fitted", False)


class BasePipeline(Operator):
    """A chain of operators; each step's output is the next step's input.

    Parameters
    ----------
    steps : list of operators
        The operators, in order.
    """

    def __init__(self, steps):
        self._steps = list(steps)

    @property
    def steps(self):
        """The operators of the pipeline, in order (a new list)."""
        return list(self._steps)

    def export_to_sklearn_pipeline(self):
        """A scikit-learn ``Pipeline`` (an `ExportedPipeline`) of the steps' implementation objects,
        the very objects, named after their operators. An object that an earlier step already holds
        (the same operator twice) is not shared: the later step gets its own, built anew from the
        operator's hyper-parameters, or a copy of a trained one."""
        impls = []
        for op in self._steps:
            impl = op.impl
            if any(impl is earlier for earlier in impls):
                impl = copy.deepcopy(impl) if isinstance(op, TrainedIndividualOp) else _new_impl(op)
            impls.append(impl)
        pipeline = ExportedPipeline(list(zip(_step_names(self._steps), impls)))
        if isinstance(self, TrainedPipeline):
            pipeline._steps_fitted = True
        return pipeline

    def __repr__(self):
        return "make_pipeline({})".format(", ".join(repr(op) for op in self._steps))


class TrainablePipeline(BasePipeline):
    """An operator pipeline to be trained: ``fit`` returns a `TrainedPipeline`.

    Parameters
    ----------
    steps : list of operators
        The operators to train, in order.
    """

    def fit(self, X, y=_MISSING, **fit_params):
        """Train the steps in order, each on the output of the steps before it (a step that
        returns a pair of windowed inputs and targets hands on both); `fit_params` go to the last
        step. y left out stays left out for every step."""
        trained = []
        last = len(self._steps) - 1
        for position, op in enumerate(self._steps):
            if position == last:
                trained.append(op.fit(X, y, **fit_params))
            else:
                step = op.fit(X, y)
                trained.append(step)
                X, y_out = _step_transform(step.impl, X, _given(y))
                if y is not _MISSING:
                    y = y_out
        return TrainedPipeline(trained)


class TrainedPipeline(TrainablePipeline):
    """A trained operator pipeline: ``predict``, ``predict_proba`` and ``transform`` run the steps.

    Parameters
    ----------
    steps : list of operators
        The trained operators, in order.
    """

    @property
    def _final_estimator(self):
        """The last trained operator."""
        return self._steps[-1]

    def _through_prefix(self, X):
        # No data (a forecast from the end of the training data) passes on as None.
        if X is None:
            return None
        y = None
        for op in self._steps[:-1]:
            X, y = _step_transform(op.impl, X, y)
        return X

    def predict(self, X=None, **predict_params):
        """The last operator's prediction for X run through the steps before it; the keywords go
        to the last operator."""
        return self._final_estimator.predict(self._through_prefix(X), **predict_params)

    def predict_proba(self, X=None, **predict_proba_params):
        """As ``predict``, with the last operator's ``predict_proba``."""
        return self._final_estimator.predict_proba(self._through_prefix(X), **predict_proba_params)

    def transform(self, X, y=None):
        """X (and y) run through every step; the last step's output unchanged."""
        for op in self._steps[:-1]:
            X, y = _step_transform(op.impl, X, y)
        impl = self._final_estimator.impl
        if y is not None and _transform_takes_y(impl):
            return impl.transform(X, y)
        return impl.transform(X)


def make_pipeline(*steps):
    """A `TrainablePipeline` of the operators `steps`, in order; a pipeline among them contributes
    its own steps."""
    ops = []
    for step in steps:
        if isinstance(step, BasePipeline):
            ops.extend(step._steps)
        elif isinstance(step, TrainableIndividualOp):
            ops.append(step)
        else:
            raise TypeError(f"make_pipeline takes operators, not {type(step).__name__}")
    if not ops:
        raise ValueError("make_pipeline needs at least one operator")
    return TrainablePipeline(ops)
