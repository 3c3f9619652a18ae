"""Imputer catalogue: the seventeen classes, their shared defaults, the default list and its routing of
keywords, filtering and names."""

import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import RandomForestRegressor
from sklearn.impute import KNNImputer

import varnex_ts_libs.transforms.imputers as catalogue
from varnex_ts_libs.transforms.imputers import IMPUTER_DISPLAY_NAMES, VarnexTSImputer
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.imputers.glorvaine import ExtendedIterativeImputer
from varnex_ts_libs.vesk.imputers.harquend import PCAImputer
from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer

DEFAULT_ORDER = ["previous", "fill", "next", "pca", "kernel_pca", "truncated_svd", "incremental_pca", "kufranel",
                 "flatten_knn", "predictive", "polynomial", "spline", "cubic", "akima", "linear", "barycentric",
                 "quadratic"]
MODEL_BASED = ["pca", "kernel_pca", "truncated_svd", "incremental_pca", "kufranel", "flatten_knn", "predictive"]


def _catalogue_exception(message_id):
    return Messages.get_message(message_id=message_id)


def _smooth_table():
    t = np.arange(60, dtype=float)
    return np.c_[10 + np.sin(t / 4.0), 5 + 0.1 * t, 3 + np.cos(t / 6.0)]


@pytest.fixture(scope="module")
def gappy():
    X = _smooth_table()
    for column, rows in enumerate(([3, 17, 40], [8, 9, 31], [22, 50])):
        X[rows, column] = np.nan
    return X


def test_module_is_compiled_and_classes_keep_their_names():
    assert catalogue.__file__.endswith(".so")
    for name in DEFAULT_ORDER:
        cls = getattr(catalogue, name)
        assert cls.__name__ == cls.__qualname__ == name and cls.__module__ == "varnex_ts_libs.transforms.imputers"
        assert [k for k, v in vars(cls).items() if callable(v) and not k.startswith("_sklearn")] == ["__init__"]


def test_default_list_is_new_every_call_in_catalogue_order():
    first, second = VarnexTSImputer.get_default_imputer_list(), VarnexTSImputer.get_default_imputer_list()
    assert [type(i).__name__ for i in first] == DEFAULT_ORDER
    assert len({id(i) for i in first + second}) == 34
    assert set(IMPUTER_DISPLAY_NAMES) == set(DEFAULT_ORDER)


def test_default_list_routes_keywords():
    marker = np.float64(-999.0)
    spread = {"missing_val_identifier": marker, "default_value": 5, "imputer_fill_type": "median",
              "imputer_fill_value": 1.5}
    imputers = VarnexTSImputer.get_default_imputer_list(**spread)
    assert spread["imputer_fill_type"] == "median"  # the caller's dictionary is left alone
    previous, fill, nxt = imputers[:3]
    for engine_backed in (previous, nxt):
        assert engine_backed.default_value == 5 and engine_backed.input_missing_val_identifier is marker
        assert (engine_backed.imputer_fill_type, engine_backed.imputer_fill_value) == ("value", 0.0)
    assert fill.default_value == 5 and fill.imputer_fill_type == "median" and fill.imputer_fill_value is None
    assert fill.input_missing_val_identifier == marker and fill.input_missing_val_identifier is not marker
    for imputer in imputers[3:]:
        assert imputer.missing_val_identifier is marker and imputer.missing_values is marker
        assert not hasattr(imputer, "default_value") and not hasattr(imputer, "imputer_fill_type")


@pytest.mark.parametrize("kwargs, exc, message_id", [
    ({"append_tranform": True}, TypeError, None),
    ({"enable_fillna": False}, TypeError, None),
    ({"ts_icol_loc": 0}, Exception, "VARNEXTSLIBS0058E"),
    ({"imputer_fill_type": "max"}, Exception, "VARNEXTSLIBS0062E"),
])
def test_default_list_stops_at_the_first_refusing_constructor(monkeypatch, kwargs, exc, message_id):
    built = []
    for name in DEFAULT_ORDER:
        cls = getattr(catalogue, name)
        original = cls.__init__

        def recording(self, *args, _name=name, _original=original, **kw):
            _original(self, *args, **kw)
            built.append(_name)
        monkeypatch.setattr(cls, "__init__", recording)
    with pytest.raises(exc) as info:
        VarnexTSImputer.get_default_imputer_list(**kwargs)
    if message_id:
        assert info.type is Exception and info.value.args == (_catalogue_exception(message_id),)
    first_refusal = {"append_tranform": 3, "enable_fillna": 0, "ts_icol_loc": 3, "imputer_fill_type": 1}
    assert built == DEFAULT_ORDER[:first_refusal[next(iter(kwargs))]]


def test_default_list_takes_no_positional_argument():
    with pytest.raises(TypeError):
        VarnexTSImputer.get_default_imputer_list({"default_value": 1})


def test_filter_display_and_step_names():
    imputers = VarnexTSImputer.get_default_imputer_list()
    chosen = VarnexTSImputer.filtered_imputer_list(imputers, ["linear", "pca"])
    assert [type(i).__name__ for i in chosen] == ["pca", "linear"] and chosen[0] is imputers[3]
    assert VarnexTSImputer.filtered_imputer_list(imputers, ["PCA"]) == []
    assert VarnexTSImputer.filtered_imputer_list([], ["pca"]) == []
    assert VarnexTSImputer.get_display_name(catalogue.kufranel()) == "FlattenIterative"
    assert VarnexTSImputer.get_display_name(catalogue.barycentric()) == "Barycentric"
    with pytest.raises(KeyError, match="PCAImputer"):
        VarnexTSImputer.get_display_name(PCAImputer())
    assert VarnexTSImputer.get_imputer_name(catalogue.linear()) == "linear_imputer"
    assert VarnexTSImputer.get_imputer_name(object()) == "object_imputer"
    assert [VarnexTSImputer.get_display_name(i) for i in imputers[:4]] == ["Previous", "Fill", "Next", "PCA"]


@pytest.mark.parametrize("name, expected", [
    ("previous", {"append_tranform": False, "ts_icol_loc": -1, "ts_ocol_loc": -1, "default_value": 0.0}),
    ("fill", {"append_tranform": False, "ts_icol_loc": -1, "ts_ocol_loc": -1, "default_value": 0.0,
              "imputer_fill_type": "value", "imputer_fill_value": 0.0}),
    ("next", {"append_tranform": False, "ts_icol_loc": -1, "ts_ocol_loc": -1, "default_value": 0.0}),
    ("pca", {"ts_icol_loc": -1, "enable_fillna": True, "order": 5, "scaler": None, "max_iter": 10, "tol": 0.001,
             "n_components": 3, "whiten": False, "svd_solver": "auto", "random_state": 42}),
    ("kernel_pca", {"order": 5, "n_components": 3, "kernel": "linear", "random_state": 42}),
    ("truncated_svd", {"order": 5, "n_components": 3, "algorithm": "randomized"}),
    ("incremental_pca", {"order": 5, "n_components": 3, "whiten": False, "batch_size": None}),
    ("kufranel", {"ts_icol_loc": -1, "enable_fillna": True, "order": 5}),
    ("flatten_knn", {"order": 5}),
    ("predictive", {"order": 5, "max_iter": 10, "tol": 0.001}),
    ("polynomial", {"ts_icol_loc": -1, "enable_fillna": True, "order": 5}),
    ("spline", {"order": 3}),
    ("cubic", {"ts_icol_loc": -1, "enable_fillna": True}),
    ("quadratic", {"enable_fillna": True}),
    ("akima", {"enable_fillna": True}),
    ("linear", {"enable_fillna": True}),
    ("barycentric", {"enable_fillna": True}),
])
def test_class_defaults_and_parameters(name, expected):
    cls = getattr(catalogue, name)
    imputer = cls()
    params = imputer.get_params(deep=False)
    assert list(params) == sorted(p for p in inspect.signature(cls.__init__).parameters if p != "self")
    assert {k: params[k] for k in expected} == expected
    assert np.isnan(params["missing_val_identifier"])
    if name not in ("previous", "fill", "next"):
        assert imputer.time_column == -1 and np.isnan(imputer.missing_values)
    twin = clone(imputer)
    assert type(twin) is cls and twin.get_params(deep=False).keys() == params.keys()
    restored = pickle.loads(pickle.dumps(imputer))
    assert type(restored) is cls and restored.get_params(deep=False).keys() == params.keys()


def test_first_positional_parameter():
    assert catalogue.previous(True).append_tranform is True
    assert catalogue.pca(-1).ts_icol_loc == -1
    with pytest.raises(TypeError):
        catalogue.cubic(-1, np.nan, True, 3)


def test_default_objects_are_built_once_per_class_and_never_fitted(gappy):
    a, b = catalogue.pca(), catalogue.pca()
    assert a.base_imputer is b.base_imputer and isinstance(a.base_imputer, PreMLImputer)
    assert len({id(getattr(catalogue, n)().base_imputer) for n in MODEL_BASED}) == 7
    own = PreMLImputer()
    assert catalogue.pca(base_imputer=own).base_imputer is own
    forest = catalogue.predictive().base_model
    assert forest is catalogue.predictive().base_model and isinstance(forest, RandomForestRegressor)
    assert (forest.n_estimators, forest.n_jobs, forest.random_state) == (10, -1, 33)
    iterative = catalogue.kufranel().model_imputer
    assert type(iterative) is ExtendedIterativeImputer and iterative.random_state == 1
    assert type(catalogue.flatten_knn().model_imputer) is KNNImputer
    a.fit(gappy)
    assert a.base_imputer.selected_options is None and not hasattr(a.base_imputer, "options_score")


@pytest.mark.parametrize("build, exc, message_id", [
    (lambda: catalogue.pca(ts_icol_loc=0), Exception, "VARNEXTSLIBS0058E"),
    (lambda: catalogue.pca(ts_icol_loc=-2), ValueError, None),
    (lambda: catalogue.cubic(ts_icol_loc=0).fit(np.ones((6, 2))), Exception, "VARNEXTSLIBS0058E"),
    (lambda: catalogue.fill(imputer_fill_type="max"), Exception, "VARNEXTSLIBS0062E"),
    (lambda: catalogue.fill(imputer_fill_value="1"), Exception, "VARNEXTSLIBS0066E"),
    (lambda: catalogue.previous(enable_fillna=True), TypeError, None),
    (lambda: catalogue.pca(default_value=0), TypeError, None),
    (lambda: catalogue.next(imputer_fill_type="value"), TypeError, None),
])
def test_constructor_refusals(build, exc, message_id):
    with pytest.raises(exc) as info:
        build()
    if message_id:
        assert info.type is Exception and info.value.args == (_catalogue_exception(message_id),)


def test_fill_settings_and_markers():
    mean_fill = catalogue.fill(imputer_fill_type="mean")
    assert (mean_fill.imputer_fill_type, mean_fill.imputer_fill_value) == ("mean", None)
    marked = catalogue.previous(missing_val_identifier=-999)
    assert marked.input_missing_val_identifier == -999 and marked.get_params()["missing_val_identifier"] == -999
    decomposition = catalogue.pca(missing_val_identifier=-999)
    assert decomposition.missing_val_identifier == -999 and decomposition.missing_values == -999


@pytest.mark.parametrize("position", range(17), ids=DEFAULT_ORDER)
def test_every_default_imputer_fills_a_table(gappy, position):
    imputer = VarnexTSImputer.get_default_imputer_list()[position]
    filled = np.asarray(imputer.fit_transform(gappy.copy()))
    assert filled.shape == gappy.shape and np.isfinite(filled).all()
    known = ~np.isnan(gappy)
    np.testing.assert_allclose(filled[known], gappy[known])
    # Every fill lands nearer the truth of these smooth columns than the constant 0.0 does, except the
    # constant fill itself and the kernel-PCA reconstruction (its linear-kernel inverse has no intercept:
    # the column means are lost).
    if type(imputer).__name__ not in ("fill", "kernel_pca"):
        assert np.mean(np.abs(filled[~known] - _smooth_table()[~known])) < 0.5 * np.mean(_smooth_table()[~known])


def test_previous_and_next_match_pandas(gappy):
    import pandas as pd

    frame = pd.DataFrame(gappy)
    np.testing.assert_array_equal(catalogue.previous().transform(gappy), frame.ffill().fillna(0.0).to_numpy())
    np.testing.assert_array_equal(catalogue.next(default_value=-1.0).transform(gappy),
                                  frame.bfill().fillna(-1.0).to_numpy())
    np.testing.assert_allclose(catalogue.fill(imputer_fill_type="median").transform(gappy),
                               frame.fillna(frame.median()).to_numpy())


def _outcome(imputer, X):
    """The filled table, or the type of the exception raised."""
    try:
        return np.asarray(imputer.transform(X))
    except Exception as exc:
        return type(exc)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("name", DEFAULT_ORDER)
def test_a_number_as_gap_marker_fills_as_nan_does(gappy, name):
    # Fitted on a table with a gap among its last rows, then given that table and a short one that is
    # interpolated with the stored last rows in front of it (the decomposition and predictive imputers
    # refuse a short table with gaps, whatever marks them).
    cls = getattr(catalogue, name)
    long = gappy.copy()
    long[-1, 0] = np.nan
    short = _smooth_table()[-3:] + 0.05
    short[0, 0] = short[1, 2] = np.nan

    def marked(X):
        return np.where(np.isnan(X), -999.0, X)

    with_nan, with_marker = cls().fit(long.copy()), cls(missing_val_identifier=-999).fit(marked(long))
    for X in (long, short):
        expected, got = _outcome(with_nan, X.copy()), _outcome(with_marker, marked(X))
        if isinstance(expected, type):
            assert got is expected
        else:
            np.testing.assert_allclose(got, expected)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("name", DEFAULT_ORDER[3:])
def test_set_params_with_the_catalogue_names_reaches_the_base(gappy, name):
    # `set_params(missing_val_identifier=...)` set an attribute that the bases never read: the marked
    # cells stayed in the output as values, while a clone of the same imputer filled them.
    cls = getattr(catalogue, name)
    marked = np.where(np.isnan(gappy), -999.0, gappy)
    expected = np.asarray(cls().fit_transform(gappy.copy()))
    imputer = cls().set_params(missing_val_identifier=-999.0)
    np.testing.assert_allclose(np.asarray(imputer.fit_transform(marked.copy())), expected)
    np.testing.assert_allclose(np.asarray(clone(imputer).fit_transform(marked.copy())), expected)
    assert imputer.get_params()["missing_val_identifier"] == -999.0
    if name in ("polynomial", "spline", "cubic", "quadratic", "akima", "linear", "barycentric"):
        # the interpolation bases check the time column at fit, as for one given to the constructor
        with pytest.raises(Exception) as info:
            cls().set_params(ts_icol_loc=0).fit(gappy)
        assert info.value.args == (_catalogue_exception("VARNEXTSLIBS0058E"),)
