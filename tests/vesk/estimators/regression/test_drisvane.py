"""Automated ensemble regressor."""

import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.datasets import load_diabetes
from sklearn.exceptions import NotFittedError
from sklearn.metrics import r2_score

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.estimators.regression.drisvane import EnsembleRegressor, VESKEnsemble
from varnex_ts_libs.vesk.joint_optimizers.auto.dampelor import AutoRegression
from varnex_ts_libs.vesk.joint_optimizers.utils.fimbrolt import get_tiny_dag

# a search bounded by count: the tiny stage graph, one tuned setting per path, no time budget
COUNTED = {"stages": get_tiny_dag(), "total_execution_time": None, "execution_time_per_pipeline": None,
           "num_options_per_pipeline_for_random_search": 1}

SEARCH_KEYS = ["level", "save_prefix", "execution_platform", "cv", "scoring", "stages",
               "execution_time_per_pipeline", "num_options_per_pipeline_for_random_search",
               "num_option_per_pipeline_for_intelligent_search", "total_execution_time",
               "param_grid"]


class _Recorder:
    """Stands in for the search object and records what the regressor asks of it."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return name
        return call


@pytest.fixture(scope="module")
def diabetes():
    X, y = load_diabetes(return_X_y=True)
    return X[:350], y[:350], X[350:], y[350:]


def test_construction_builds_the_search_from_eleven_settings():
    est = EnsembleRegressor(level="Early", cv=3, total_execution_time=7, other=1)
    assert isinstance(est, VESKEnsemble) and isinstance(est.dampelor, AutoRegression)
    assert est.dampelor.level == "Early" and est.dampelor.cv == 3
    assert est.dampelor.total_execution_time == 7
    params = est.get_params(deep=False)
    assert len(params) == 19 and params["dampelor"] is est.dampelor
    assert not hasattr(est, "other")
    given = AutoRegression()
    assert EnsembleRegressor(dampelor=given).dampelor is given
    twin = clone(est)
    assert twin.dampelor is not est.dampelor and twin.dampelor.cv == 3
    assert EnsembleRegressor().dampelor.level == "default"


def test_set_params_reaches_the_search_and_its_clones():
    """Model selection clones the estimator and sets the parameters of each candidate: a search
    setting must reach the search object, or every candidate searches with the defaults."""
    from sklearn.model_selection import ParameterGrid

    est = EnsembleRegressor()
    est.set_params(total_execution_time=60, cv=3, level="Early", n_leaders_for_ensemble=2)
    assert (est.dampelor.total_execution_time, est.dampelor.cv, est.dampelor.level) == (60, 3, "Early")
    twin = clone(est)
    assert (twin.dampelor.total_execution_time, twin.dampelor.cv) == (60, 3)
    budgets = [clone(EnsembleRegressor()).set_params(**p).dampelor.total_execution_time
               for p in ParameterGrid({"total_execution_time": [4, 8]})]
    assert budgets == [4, 8]
    given = AutoRegression(cv=4)
    est.set_params(dampelor=given, n_estimators_for_pred_interval=3)
    assert est.dampelor is given and given.cv == 4


@pytest.mark.parametrize("settings,fit_call,predict_call,proba_call", [
    ({}, "fit_voting_ensemble", "predict_voting_ensemble", "predict_voting_ensemble_interval"),
    ({"ensemble_type": "stacked"}, "fit_stacked_ensemble", "predict_stacked_ensemble",
     "predict_stacked_ensemble_interval"),
    ({"ensemble_type": "Voting"}, "fit_stacked_ensemble", "predict_stacked_ensemble",
     "predict_stacked_ensemble_interval"),
    ({"n_leaders_for_ensemble": 1}, "fit_voting_ensemble", "predict_voting_ensemble",
     "predict_voting_ensemble_interval"),
    ({"n_leaders_for_ensemble": 1, "n_estimators_for_pred_interval": 1.0}, "fit", "predict", None),
    ({"n_leaders_for_ensemble": 1.0, "n_estimators_for_pred_interval": 1}, "fit", "predict", None),
])
def test_mode_dispatch(settings, fit_call, predict_call, proba_call):
    recorder = _Recorder()
    est = EnsembleRegressor(dampelor=recorder, **settings)
    X, y = np.zeros((40, 2)), np.zeros(40)
    assert est.fit(X, y) is est
    assert est.predict(X) == predict_call
    name, args, kwargs = recorder.calls[0]
    assert name == fit_call
    if fit_call != "fit":
        assert args[2] == est.n_leaders_for_ensemble
        assert kwargs == {"n_estimators": est.n_estimators_for_pred_interval, "aggr_type": "median",
                          "bootstrap": True, "max_samples": 1.0}
        assert est.predict_proba(X) == proba_call
        assert recorder.calls[-1][2] == {"prediction_percentile": 95}
    else:
        with pytest.raises(Exception) as info:
            est.predict_proba(X)
        assert str(info.value) == Messages.get_message(message_id="VARNEXTSLIBS0052E")


@pytest.mark.parametrize("given,passed", [(50, 1.0), (40, 40), (0.5, 0.5), (True, True), (np.int64(50), 1.0),
                                          (np.int32(40), 40)])
def test_member_sample_size_guard(given, passed):
    recorder = _Recorder()
    EnsembleRegressor(dampelor=recorder, max_samples_for_pred_interval=given).fit(np.zeros((40, 1)),
                                                                                 np.zeros(40))
    assert recorder.calls[0][2]["max_samples"] == passed


def test_settings_are_read_at_each_call():
    recorder = _Recorder()
    est = EnsembleRegressor(dampelor=recorder).fit(np.zeros((5, 1)), np.zeros(5))
    est.ensemble_type = "stacked"
    assert est.predict(np.zeros((5, 1))) == "predict_stacked_ensemble"


@pytest.mark.parametrize("leaders,error", [(0, ValueError), (-1, ValueError), (2.5, TypeError), (None, TypeError)])
def test_leader_count_is_checked_before_the_search(leaders, error):
    recorder = _Recorder()
    with pytest.raises(error, match="n_leaders_for_ensemble"):
        EnsembleRegressor(dampelor=recorder, n_leaders_for_ensemble=leaders).fit(np.zeros((5, 1)), np.zeros(5))
    assert recorder.calls == []


def test_unfitted_modes():
    with pytest.raises(NotFittedError):
        EnsembleRegressor().predict(np.zeros((2, 1)))
    with pytest.raises(NotFittedError):
        EnsembleRegressor(n_leaders_for_ensemble=1, n_estimators_for_pred_interval=1).predict(
            np.zeros((2, 1)))


@pytest.mark.parametrize("ensemble_type", ["voting", "stacked"])
def test_fits_and_predicts_with_intervals_on_real_data(diabetes, ensemble_type):
    X, y, X_new, y_new = diabetes
    est = EnsembleRegressor(cv=3, n_leaders_for_ensemble=3, n_estimators_for_pred_interval=10,
                            ensemble_type=ensemble_type, **COUNTED)
    est.fit(X, y)
    point = est.predict(X_new)
    bounds = est.predict_proba(X_new)
    assert point.shape == (92,) and bounds.shape == (92, 2)
    assert np.all(bounds[:, 0] <= bounds[:, 1])
    assert r2_score(y_new, point) > 0.3
    if ensemble_type == "voting":
        assert np.all((bounds[:, 0] <= point) & (point <= bounds[:, 1]))
    restored = pickle.loads(pickle.dumps(est))
    np.testing.assert_allclose(restored.predict(X_new), point)


@pytest.mark.parametrize("ensemble_type", ["voting", "stacked"])
def test_a_fit_repeats_its_forecasts_and_intervals_and_leaves_numpy_s_generator_alone(diabetes, ensemble_type):
    # The bagging behind the intervals drew from numpy's process-wide generator: every fit moved
    # the caller's generator on, and a second fit of the same data gave other numbers.
    X, y, X_new, _ = diabetes
    np.random.seed(4)
    before = np.random.get_state()
    fits = []
    for _ in range(2):
        est = EnsembleRegressor(cv=2, level="Early", n_leaders_for_ensemble=2, n_estimators_for_pred_interval=5,
                                ensemble_type=ensemble_type, **COUNTED).fit(X[:150], y[:150])
        fits.append((est.predict(X_new), est.predict_proba(X_new)))
    after = np.random.get_state()
    assert np.array_equal(before[1], after[1]) and before[2:] == after[2:]
    np.testing.assert_array_equal(fits[0][0], fits[1][0])
    np.testing.assert_array_equal(fits[0][1], fits[1][1])


def test_multi_output_intervals(diabetes):
    X, y, X_new, _ = diabetes
    Y = np.column_stack([y, np.log(y)])
    est = EnsembleRegressor(cv=2, level="Early", n_leaders_for_ensemble=2, n_estimators_for_pred_interval=4,
                            **COUNTED).fit(X, Y)
    assert est.predict(X_new).shape == (92, 2)
    assert est.predict_proba(X_new).shape == (2, 92, 2)


def test_single_pipeline_mode_on_real_data(diabetes):
    X, y, X_new, y_new = diabetes
    est = EnsembleRegressor(cv=3, n_leaders_for_ensemble=1, n_estimators_for_pred_interval=1,
                            **COUNTED).fit(X, y)
    np.testing.assert_allclose(est.predict(X_new), est.dampelor.best_estimator_so_far.predict(X_new))
    assert est.score(X_new, y_new) > 0.3
