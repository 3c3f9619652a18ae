"""Operators of the wrapper modules: implementation objects that build and forward to the wrapped
classes, the regressor conversion, configuration through the operator library, and operator pipelines
that train, predict and export to scikit-learn."""

import importlib

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer, SimpleImputer
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.multioutput import MultiOutputRegressor
from sklearn.pipeline import Pipeline
from sklearn.pipeline import make_pipeline as sk_make_pipeline

from pellis.operators import BasePipeline, ExportedPipeline, TrainableIndividualOp, make_operator, make_pipeline
from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor as PlainRegressor
from varnex_ts_libs.sklearn.jurmexa import WindowStandardRowMeanCenterMTS, WindowStandardRowMeanCenterUTS
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer as PlainWindows
from varnex_ts_libs.transforms import imputers as catalogue
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel as PlainDosparel
from varnex_ts_libs.vesk.imputers.glorvaine import ExtendedIterativeImputer


def _module(name):
    return importlib.import_module("varnex_ts_libs.pellis." + name)


def _text(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


# Operators of plain scikit-learn classes with an open hyper-parameter schema, for the regressor pipelines.
_OPEN = {"properties": {"hyperparams": {"allOf": [{"type": "object", "additionalProperties": True,
                                                     "properties": {}}]}}}
Imputer = make_operator(SimpleImputer, _OPEN)
Linear = make_operator(LinearRegression, _OPEN)


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(7)
    t = np.arange(160)
    return np.column_stack([np.sin(t / 6) + 0.01 * t, np.cos(t / 9) + rng.normal(scale=0.05, size=160),
                            0.5 * np.sin(t / 4) + 2.0])


class _Recorder:
    """Stands in for a wrapped class: keeps its constructor keywords and every call."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.__dict__.update(kwargs)
        self.calls = []

    def _record(self, method, args, kwargs):
        self.calls.append((method, args, kwargs))
        return method + " result"

    def fit(self, *args, **kwargs):
        return self._record("fit", args, kwargs)

    def predict(self, *args, **kwargs):
        return self._record("predict", args, kwargs)

    def predict_proba(self, *args, **kwargs):
        return self._record("predict_proba", args, kwargs)

    def transform(self, *args, **kwargs):
        return self._record("transform", args, kwargs)


_FAE = {"feature_columns": [0], "target_columns": [0], "lookback_win": 3, "pred_win": 1}

# module, implementation class, required arguments, (call, expected call on the wrapped object)
FORWARDING = [
    ("kaptovin", "_VarnexTSPipelineImpl", {"steps": []}, [
        (lambda i: i.fit("X"), ("fit", ("X", None), {})),
        (lambda i: i.fit("X", "y", sample_weight="w"), ("fit", ("X", "y"), {"sample_weight": "w"})),
        (lambda i: i.predict(), ("predict", (None,), {})),
    ]),
    ("jevrasto", "_VarnexWindowTransformedTargetRegressorImpl", {}, [
        (lambda i: i.predict("X"), ("predict", ("X", None), {})),
        (lambda i: i.predict("X", "rowwise"), ("predict", ("X", "rowwise"), {})),
        (lambda i: i.predict("X", supporting_features="F"), ("predict", ("X", None), {"supporting_features": "F"})),
    ]),
    ("korbelu", "_VarnexWindowedWrappedRegressorImpl", {}, [
        (lambda i: i.predict("X", a=1), ("predict", ("X",), {"a": 1})),
    ]),
    ("jeltoria", "_FlattenAutoEnsemblerImpl", _FAE, [
        (lambda i: i.predict(prediction_type="sliding_window"),
         ("predict", (None,), {"prediction_type": "sliding_window"})),
        (lambda i: i.predict_proba(), ("predict_proba", (None,), {})),
    ]),
    ("jaskovu", "_DosparelImpl", {}, [
        (lambda i: i.predict(), ("predict", (None,), {})),
        (lambda i: i.predict("X", prediction_type="forecast"), ("predict", ("X",), {"prediction_type": "forecast"})),
        (lambda i: i.predict_proba("X"), ("predict_proba", ("X",), {})),
    ]),
    ("kudrelix", "_FravlundImpl", {}, [
        (lambda i: i.predict("X", prediction_win=3), ("predict", ("X",), {"prediction_win": 3})),
    ]),
    ("kibrovan", "_WindowTransformerMTSImpl", {}, [(lambda i: i.transform("X"), ("transform", ("X", None), {}))]),
    ("kavrinel", "_WindowStandardRowMeanCenterMTSImpl", {},
     [(lambda i: i.transform("X", "y"), ("transform", ("X", "y"), {}))]),
    ("jastrivu", "_WindowStandardRowMeanCenterUTSImpl", {},
     [(lambda i: i.transform("X"), ("transform", ("X", None), {}))]),
    ("jompasel", "_StandardRowMeanCenterImpl", {}, [(lambda i: i.transform("X"), ("transform", ("X", None), {}))]),
    ("juskaden", "_SmallDataWindowTransformerImpl", {}, [(lambda i: i.transform("X"), ("transform", ("X",), {}))]),
    ("kordiwex", "_SmallDataWindowTargetTransformerImpl", {"prediction_horizon": 2},
     [(lambda i: i.transform("X"), ("transform", ("X",), {}))]),
]


# Constructor defaults that differ from the schema's: the multi-target forecaster's implementation
# hands the feature columns [0] on, while its schema's default is null.
_CONSTRUCTOR_DEFAULTS = {"jaskovu": {"feature_columns": [0]}}


@pytest.mark.parametrize("name,impl_name,required,calls", FORWARDING, ids=[f[0] for f in FORWARDING])
def test_implementation_builds_from_defaults_and_forwards(monkeypatch, name, impl_name, required, calls):
    module = _module(name)
    monkeypatch.setattr(module, "model_to_be_wrapped", _Recorder)
    impl = getattr(module, impl_name)(**required)
    # The implementation's defaults are the schema's (but for the ones listed above); the wrapped
    # object gets exactly those keywords.
    schema = module._hyperparams_schema["allOf"][0]["properties"]
    expected = {k: required.get(k, p.get("default")) for k, p in schema.items()}
    expected.update(_CONSTRUCTOR_DEFAULTS.get(name, {}))
    assert list(impl._hyperparams) == list(schema) and impl._hyperparams == expected
    assert impl._wrapped_model.kwargs == expected
    assert impl.fit("X", "y") is impl
    for call, recorded in calls:
        impl._wrapped_model.calls.clear()
        result = call(impl)
        assert result is impl if recorded[0] == "fit" else result == recorded[0] + " result"
        assert impl._wrapped_model.calls == [recorded]


@pytest.mark.parametrize("name,impl_name,bad_call", [
    ("korbelu", "_VarnexWindowedWrappedRegressorImpl", lambda i: i.predict()),
    ("jeltoria", "_FlattenAutoEnsemblerImpl", lambda i: i.predict_proba(Z=1)),
    ("jaskovu", "_DosparelImpl", lambda i: i.fit("X")),
    ("kudrelix", "_FravlundImpl", lambda i: i.predict_proba("X")),
    ("juskaden", "_SmallDataWindowTransformerImpl", lambda i: i.transform("X", "y")),
])
def test_undeclared_arguments_fail_before_forwarding(monkeypatch, name, impl_name, bad_call):
    module = _module(name)
    monkeypatch.setattr(module, "model_to_be_wrapped", _Recorder)
    impl = getattr(module, impl_name)(**(_FAE if name == "jeltoria" else {}))
    with pytest.raises((TypeError, AttributeError)):
        bad_call(impl)
    assert impl._wrapped_model.calls == []


@pytest.mark.parametrize("name,impl_name,key", [
    ("jeltoria", "_FlattenAutoEnsemblerImpl", "look_ahead_fcolumns"),
    ("jaskovu", "_DosparelImpl", "feature_columns"),
    ("jaskovu", "_DosparelImpl", "target_columns"),
    ("kudrelix", "_FravlundImpl", "feature_columns"),
    ("kudrelix", "_FravlundImpl", "target_columns"),
])
def test_list_defaults_are_shared(monkeypatch, name, impl_name, key):
    module = _module(name)
    monkeypatch.setattr(module, "model_to_be_wrapped", _Recorder)
    cls = getattr(module, impl_name)
    required = _FAE if name == "jeltoria" else {}
    first, second = cls(**required), cls(**required)
    assert first._hyperparams[key] is second._hyperparams[key] is second._wrapped_model.kwargs[key]
    assert first._hyperparams[key] is not module._hyperparams_schema["allOf"][0]["properties"][key]["default"]


# ------------------------------------------------------------------------- regressor conversion

class _OperatorAndPipeline(TrainableIndividualOp, BasePipeline):
    """An individual operator that is an operator pipeline as well."""


def _conversions():
    window = _module("juskaden").SmallDataWindowTransformer(lookback_window=3)
    pipeline = make_pipeline(window, Imputer, Linear)
    sk_pipeline = Pipeline([("lr", LinearRegression())])
    bare = Ridge()
    both = _OperatorAndPipeline(LinearRegression, _OPEN)
    return [
        ("none", None, lambda r: r is None),
        ("operator", Linear, lambda r: isinstance(r, Pipeline) and [s for _, s in r.steps] == [Linear.impl]),
        # An individual operator that is also an operator pipeline counts as an individual operator.
        ("operator and pipeline", both,
         lambda r: type(r) is Pipeline and [s for _, s in r.steps] == [both.impl]),
        ("operator pipeline", pipeline,
         lambda r: isinstance(r, ExportedPipeline) and [s for _, s in r.steps] == [op.impl for op in pipeline.steps]),
        ("sklearn pipeline", sk_pipeline, lambda r: r is sk_pipeline),
        ("bare estimator", bare, lambda r: isinstance(r, Pipeline) and r.steps[0][1] is bare and len(r.steps) == 1),
    ]


@pytest.mark.parametrize("name", ["jevrasto", "korbelu"])
@pytest.mark.parametrize("case", _conversions(), ids=lambda c: c[0])
def test_regressor_conversion(name, case):
    _, regressor, check = case
    cls = {"jevrasto": "_VarnexWindowTransformedTargetRegressorImpl",
           "korbelu": "_VarnexWindowedWrappedRegressorImpl"}[name]
    impl = getattr(_module(name), cls)(regressor=regressor)
    assert check(impl._hyperparams["regressor"])
    assert impl._wrapped_model.regressor is impl._hyperparams["regressor"]


@pytest.mark.parametrize("name", ["jevrasto", "korbelu"])
@pytest.mark.parametrize("regressor", ["LinearRegression", LinearRegression, 3])
def test_other_regressors_are_refused(name, regressor):
    cls = {"jevrasto": "_VarnexWindowTransformedTargetRegressorImpl",
           "korbelu": "_VarnexWindowedWrappedRegressorImpl"}[name]
    with pytest.raises(TypeError, match="regressor must be"):
        getattr(_module(name), cls)(regressor=regressor)


def test_windowed_regressor_operator_matches_the_plain_regressor(series):
    op = _module("jevrasto").VarnexWindowTransformedTargetRegressor(
        lookback_window=8, prediction_horizon=4,
        regressor=make_pipeline(_module("juskaden").SmallDataWindowTransformer(lookback_window=8), Imputer, Linear))
    plain = PlainRegressor(lookback_window=8, prediction_horizon=4,
                           regressor=sk_make_pipeline(PlainWindows(lookback_window=8), SimpleImputer(),
                                                      LinearRegression()))
    trained = op.fit(series[:120], series[:120])
    plain.fit(series[:120], series[:120])
    np.testing.assert_allclose(trained.impl.predict(), plain.predict())
    with pytest.raises(TypeError, match="missing required input 'X'"):
        trained.predict()  # the operator's predict input requires X
    np.testing.assert_allclose(trained.predict(series[120:130]), plain.predict(series[120:130]))
    np.testing.assert_allclose(trained.predict(series[120:], prediction_type="rowwise"), plain.predict(series[120:], "rowwise"))
    with pytest.raises(Exception) as info:
        _module("jevrasto").VarnexWindowTransformedTargetRegressor(time_column=3)
    assert str(info.value) == _text("VARNEXTSLIBS0058E")


def test_windowed_regressor_operator_without_a_regressor(series):
    """regressor None reaches the wrapped regressor unchanged, whose fit then fails as it does
    without the operator."""
    op = _module("jevrasto").VarnexWindowTransformedTargetRegressor(lookback_window=8, prediction_horizon=4)
    assert op.impl._hyperparams["regressor"] is None and op.impl._wrapped_model.regressor is None
    with pytest.raises(AttributeError, match="steps") as plain:
        PlainRegressor(lookback_window=8, prediction_horizon=4).fit(series[:120], series[:120])
    with pytest.raises(AttributeError) as wrapped:
        op.fit(series[:120], series[:120])
    assert str(wrapped.value) == str(plain.value)


def test_wrapped_regressor_operator_with_a_bare_estimator(series):
    X, Y = series[:, :2], series[:, 1:]
    impl = _module("korbelu")._VarnexWindowedWrappedRegressorImpl(regressor=Ridge(alpha=0.3), n_jobs=1)
    np.testing.assert_allclose(impl.fit(X, Y).predict(X[:5]), MultiOutputRegressor(Ridge(alpha=0.3)).fit(X, Y)
                               .predict(X[:5]))
    with pytest.raises(TypeError):
        impl.predict(X, prediction_type="forecast")


# ------------------------------------------------------------------------------- forecasters

def test_multi_target_forecaster_hands_on_feature_column_zero_by_default(series):
    """Built without feature columns, the implementation gives the forecaster [0] (the schema's
    default is null), so a target other than column 0 is refused at fit; with feature columns None
    the forecaster fits each target on its own column."""
    impl = _module("jaskovu")._DosparelImpl(target_columns=[1], prediction_win=5, n_jobs=-1)
    assert impl._hyperparams["feature_columns"] == [0] and impl._wrapped_model.feature_columns == [0]
    assert impl._hyperparams["n_jobs"] == -1 and impl._wrapped_model.n_jobs == 1  # capped at one target
    with pytest.raises(Exception, match="1 or more `target_col_index` are not present in `feature_col_index`"):
        impl.fit(series, series)
    op = _module("jaskovu").Dosparel(target_columns=[1], feature_columns=None, prediction_win=5)
    trained = op.fit(series, series)
    reference = PlainDosparel(target_columns=[1], prediction_win=5).fit(series)
    np.testing.assert_allclose(trained.predict(), reference.predict())
    np.testing.assert_allclose(trained.predict_proba(), reference.predict_proba())


def test_trend_forecaster_operator(series):
    op = _module("kudrelix").Fravlund(trend="Mean", residual="Difference", prediction_win=6)
    trained = op.fit(series, series)
    assert trained.predict(series[-20:], prediction_win=3).shape[0] == 3
    assert not hasattr(trained.impl, "predict_proba")


def test_ensemble_regressor_operator_is_the_class_itself():
    from varnex_ts_libs.vesk.estimators.regression.drisvane import EnsembleRegressor as Plain

    op = _module("jidrosta").EnsembleRegressor
    impl = op(no_such_argument=3).impl
    assert type(impl) is Plain and not hasattr(impl, "no_such_argument")
    assert (impl.ensemble_type, impl.n_leaders_for_ensemble, impl.n_estimators_for_pred_interval,
            impl.prediction_percentile) == ("voting", 5, 30, 95)
    single = op(n_leaders_for_ensemble=1, n_estimators_for_pred_interval=1)
    with pytest.raises(Exception) as info:
        single.predict_proba(np.zeros((2, 2)))
    assert str(info.value) == _text("VARNEXTSLIBS0052E")


# ------------------------------------------------------------------------------ transformers

def test_lag_window_operator(series):
    op = _module("kibrovan").WindowTransformerMTS
    with pytest.raises(ValueError) as info:
        op.fit(series).transform(series)
    assert str(info.value) == _text("VARNEXTSLIBS0008E")
    trained = op(lookback_window=4).fit(series)
    windows, targets = trained.transform(series)
    assert windows.shape == (160, 12) and targets is None
    windows, targets = trained.transform(series, series)
    assert windows.shape == (156, 12) and targets.shape == (156, 3)


def test_window_row_centring_operators(series):
    mts = _module("kavrinel").WindowStandardRowMeanCenterMTS(lookback_window=5)
    with pytest.raises(NotFittedError) as info:
        mts.impl.transform(series, series)
    assert str(info.value) == _text("VARNEXTSLIBS0009E")
    got = mts.fit(series).transform(series, series)
    want = WindowStandardRowMeanCenterMTS(lookback_window=5).fit(series).transform(series, series)
    for a, b in zip(got, want):
        np.testing.assert_allclose(a, b)
    uts = _module("jastrivu").WindowStandardRowMeanCenterUTS(lookback_window=5)
    got = uts.impl.transform(series[:, 0])  # no fit needed, no targets
    assert got[1] is None
    np.testing.assert_allclose(got[0], WindowStandardRowMeanCenterUTS(lookback_window=5).transform(series[:, 0])[0])


def test_row_centring_operator_noise():
    X = np.array([[1.0, 2.0, 3.0], [5.0, 5.0, 5.0], [0.0, 4.0, 8.0]])
    op = _module("jompasel").StandardRowMeanCenter
    first, second = op.fit(X), op.fit(X)
    with pytest.raises(TypeError, match="missing required input 'y'"):
        first.transform(X)  # the operator's transform input requires y
    a, none = first.impl.transform(X)
    assert none is None
    np.testing.assert_array_equal(a, second.transform(X, X[:, :1])[0])  # seed 42 in both
    assert not np.array_equal(a[1], first.impl.transform(X)[0][1])  # fresh noise on every call
    quiet, _ = op(add_noise=False).fit(X).impl.transform(X)
    np.testing.assert_array_equal(quiet[1], [0.0, 0.0, 0.0])


@pytest.mark.parametrize("columns,window", [(6, 20), (5, 30)])
def test_small_data_window_operator_resolves_the_window_at_fit(columns, window):
    X = np.arange(40.0 * columns).reshape(40, columns)
    trained = _module("juskaden").SmallDataWindowTransformer.fit(X)
    assert trained.impl._hyperparams["lookback_window"] is None
    assert trained.transform(X).shape == (40, window * columns)


def test_lead_target_operator():
    X = np.arange(12.0).reshape(6, 2)
    out = _module("kordiwex").SmallDataWindowTargetTransformer(prediction_horizon=3).transform(X)
    assert out.shape == (6, 6)
    assert np.isnan(out[:, :2]).sum() == 2 and np.isnan(out[:, 2:4]).sum() == 4 and np.isnan(out[:, 4:]).sum() == 6
    with pytest.raises(ValueError, match="prediction_horizon"):
        _module("kordiwex").SmallDataWindowTargetTransformer.fit(X).transform(X)


# ----------------------------------------------------------------------------------- imputers

@pytest.fixture
def gappy():
    return np.array([[1.0, 10.0], [np.nan, 20.0], [3.0, np.nan], [4.0, 40.0], [np.nan, 50.0], [6.0, 60.0]])


def test_fill_operator(gappy):
    fill = _module("fill").fill
    np.testing.assert_array_equal(fill.fit(gappy).transform(gappy), np.nan_to_num(gappy, nan=0.0))
    with pytest.raises(Exception) as info:
        fill(imputer_fill_value=None)
    assert str(info.value) == _text("VARNEXTSLIBS0066E")
    mean = fill(imputer_fill_type="mean", imputer_fill_value=None).fit(gappy).transform(gappy)
    np.testing.assert_allclose(mean[[1, 4], 0], [3.5, 3.5])
    assert type(fill.impl) is catalogue.fill and fill.impl.default_value == 0.0


@pytest.mark.parametrize("position", [0, 1, 2])
def test_imputer_timestamp_output_position_given_as_an_integer(gappy, position):
    op = _module("next").next(ts_ocol_loc=position)
    out = op.fit(gappy).transform(gappy)
    assert out.shape == (6, 3)
    np.testing.assert_array_equal(out[:, position], np.arange(6))
    beyond = _module("next").next(ts_ocol_loc=3).fit(gappy).transform(gappy)
    np.testing.assert_array_equal(beyond[:, 0], np.arange(6))


def test_next_operator_default_equal_to_the_marker_becomes_zero():
    impl = _module("next").next(missing_val_identifier=-1, default_value=-1).impl
    assert impl.default_value == 0.0


@pytest.mark.parametrize("name,method", [("linear", "linear"), ("cubic", "cubic")])
def test_interpolation_operators_match_pandas(name, method):
    rng = np.random.default_rng(2)
    X = np.cumsum(rng.normal(size=(30, 3)), axis=0)
    X[[3, 4, 11, 20], 0] = np.nan
    X[[7, 8, 9], 2] = np.nan
    got = getattr(_module(name), name).fit(X).transform(X)
    want = pd.DataFrame(X).interpolate(method=method).to_numpy()
    np.testing.assert_allclose(got, want)


def test_interpolation_operator_checks_and_fillna():
    linear = _module("linear").linear
    X = np.array([[np.nan, 1.0], [np.nan, np.nan], [np.nan, 3.0], [np.nan, 4.0], [np.nan, 5.0]])
    with pytest.raises(Exception) as info:
        linear(ts_icol_loc=0).fit(X)
    assert str(info.value) == _text("VARNEXTSLIBS0058E")
    with pytest.raises(ValueError):
        linear(ts_icol_loc=-2).fit(X)
    np.testing.assert_array_equal(linear.fit(X).transform(X)[:, 0], np.zeros(5))
    assert np.isnan(linear(enable_fillna=False).fit(X).transform(X)[:, 0]).all()


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_flatten_iterative_operator_gets_the_class_defaults_not_the_schema_objects():
    module = _module("kufranel")
    properties = module._hyperparams_schema["allOf"][0]["properties"]
    assert type(properties["model_imputer"]["default"]) is IterativeImputer
    op = module.kufranel
    assert type(op.impl.model_imputer) is ExtendedIterativeImputer
    assert op.impl.model_imputer is catalogue.kufranel().model_imputer
    rng = np.random.default_rng(3)
    X = np.cumsum(rng.normal(size=(20, 2)), axis=0)
    X[[5, 12], 0] = np.nan
    trained = op.fit(X)
    assert not hasattr(op.impl.model_imputer, "imputation_sequence_")  # fit works on clones
    short = X[-3:].copy()
    short[1, 1] = np.nan
    assert trained.transform(short).shape == (3, 2) and not np.isnan(trained.transform(short)).any()
    assert op(order=3, model_imputer=properties["model_imputer"]["default"]).impl.model_imputer \
        is properties["model_imputer"]["default"]


# ----------------------------------------------------------------------------------- pipelines

def test_imputer_and_windowed_regressor_pipeline_exports_to_scikit_learn(series):
    X = series.copy()
    X[[10, 50, 51, 90], 1] = np.nan
    regressor = make_pipeline(_module("juskaden").SmallDataWindowTransformer(lookback_window=6), Imputer, Linear)
    pipeline = make_pipeline(_module("fill").fill(imputer_fill_type="mean"),
                             _module("jevrasto").VarnexWindowTransformedTargetRegressor(
                                 lookback_window=6, prediction_horizon=3, regressor=regressor))
    assert isinstance(pipeline, BasePipeline)
    trained = pipeline.fit(X[:120], X[:120])
    assert trained._final_estimator.name() == "VarnexWindowTransformedTargetRegressor"
    exported = clone(pipeline.export_to_sklearn_pipeline())
    exported.fit(X[:120], X[:120])
    np.testing.assert_allclose(trained.predict(X[120:]), exported.predict(X[120:]))
    np.testing.assert_allclose(trained.predict(X[120:], prediction_type="rowwise"),
                               exported.predict(X[120:], prediction_type="rowwise"))
    np.testing.assert_allclose(trained.export_to_sklearn_pipeline().predict(X[120:]), exported.predict(X[120:]))


def test_window_pair_passes_on_as_inputs_and_targets(series):
    pipeline = make_pipeline(_module("kibrovan").WindowTransformerMTS(lookback_window=4), Linear)
    trained = pipeline.fit(series, series)
    windows, targets = _module("kibrovan")._WindowTransformerMTSImpl(4).transform(series, series)
    reference = LinearRegression().fit(windows, targets)
    np.testing.assert_allclose(trained._final_estimator.impl.coef_, reference.coef_)
    np.testing.assert_allclose(trained.predict(series[-10:]),
                               reference.predict(_module("kibrovan")._WindowTransformerMTSImpl(4)
                                                 .transform(series[-10:])[0]))
