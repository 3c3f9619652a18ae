"""Automated regression search: construction and its voting and stacked ensembles."""

import numpy as np
import pytest
from sklearn.datasets import load_diabetes
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import Pipeline

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.estimators.regression.dekmoral import StackRegressor
from varnex_ts_libs.vesk.estimators.regression.foltrane import PredictiveUncertaintyEstimator
from varnex_ts_libs.vesk.joint_optimizers.auto import dampelor
from varnex_ts_libs.vesk.joint_optimizers.auto.dampelor import AutoRegression
from varnex_ts_libs.vesk.joint_optimizers.utils.durnix import NoOp

DEFAULTS = {
    "level": "Early", "save_prefix": "dampelor_output_",
    "execution_platform": "spark_node_random_search", "cv": 5, "scoring": None, "stages": None,
    "execution_time_per_pipeline": 2, "num_options_per_pipeline_for_random_search": 10,
    "num_option_per_pipeline_for_intelligent_search": 30, "total_execution_time": 10,
    "param_grid": None, "execution_round": 1,
}
VOTING, STACKED = "VARNEXTSLIBS0015E", "VARNEXTSLIBS0014E"


@pytest.fixture(scope="module")
def data():
    X, y = load_diabetes(return_X_y=True)
    return X[:200], y[:200]


def _search():
    """A search of three candidates, every one scored: no time budget, so none is dropped."""
    return AutoRegression(stages=[[NoOp()], [Ridge(), KNeighborsRegressor(), LinearRegression()]],
                          cv=2, total_execution_time=None, execution_time_per_pipeline=None)


def test_defaults_and_keywords():
    search = AutoRegression()
    for key, value in DEFAULTS.items():
        assert getattr(search, key) == value
    assert search.voting_ensemble_estimator is None and search.stacked_ensemble_estimator is None
    params = search.get_params(deep=False)
    assert set(params) == set(DEFAULTS) | {"best_estimator_so_far"}
    assert list(params)[-1] == "best_estimator_so_far"
    for repeated in ["bayesian_paramgrid", "rbopt_paramgrid"]:
        with pytest.raises(TypeError):
            AutoRegression(**{repeated: {}})
    assert AutoRegression(execution_platform=None).execution_platform is None
    assert AutoRegression(execution_platform="spark").execution_platform == "spark"


@pytest.mark.parametrize("method,message_id", [
    ("predict_voting_ensemble", VOTING), ("predict_voting_ensemble_interval", VOTING),
    ("predict_stacked_ensemble", STACKED), ("predict_stacked_ensemble_interval", STACKED),
])
def test_predictions_before_the_ensemble_exists(method, message_id):
    with pytest.raises(NotFittedError) as info:
        getattr(AutoRegression(), method)(np.zeros((2, 1)))
    assert str(info.value) == Messages.get_message(message_id=message_id)


def test_voting_ensemble(data):
    X, y = data
    search = _search()
    assert search.fit_voting_ensemble(X, y, num_leader=2, n_estimators=4) is search
    ensemble = search.voting_ensemble_estimator
    assert isinstance(ensemble, PredictiveUncertaintyEstimator)
    assert len(ensemble.base_model) == 2 and all(isinstance(m, Pipeline) for m in ensemble.base_model)
    assert (ensemble.n_estimators, ensemble.aggr_type, ensemble.bootstrap, ensemble.max_samples) == \
        (4, "median", True, 1.0)
    point = search.predict_voting_ensemble(X[:10])
    bounds = search.predict_voting_ensemble_interval(X[:10])
    assert point.shape == (10,) and bounds.shape == (10, 2)
    assert np.all(bounds[:, 0] <= point) and np.all(point <= bounds[:, 1])
    narrow = search.predict_voting_ensemble_interval(X[:10], 50)
    assert np.all(narrow[:, 0] >= bounds[:, 0]) and np.all(narrow[:, 1] <= bounds[:, 1])
    with pytest.raises(NotFittedError):
        search.predict_stacked_ensemble(X)


def test_stacked_ensemble_and_shared_default_meta_regressor(data):
    X, y = data
    search = _search()
    search.fit_stacked_ensemble(X, y, num_leader=3, n_estimators=3, aggr_type="mean")
    first = search.stacked_ensemble_estimator
    (pipeline,) = first.base_model
    stack = pipeline.named_steps["stackregressor"]
    assert isinstance(stack, StackRegressor) and len(stack.base_models) == 3
    assert stack.meta_model is dampelor._DEFAULT_META_REGRESSOR
    assert not hasattr(stack.meta_model, "coef_")
    assert search.predict_stacked_ensemble(X[:7]).shape == (7,)
    assert search.predict_stacked_ensemble_interval(X[:7], 90).shape == (7, 2)
    search.fit_stacked_ensemble(X, y, num_leader=1, n_estimators=2)
    assert search.stacked_ensemble_estimator is not first
    assert search.stacked_ensemble_estimator.base_model[0][0].meta_model is stack.meta_model
    with pytest.raises(NotFittedError):
        search.predict_voting_ensemble(X)


def test_failed_refit_keeps_the_previous_ensemble(data):
    X, y = data
    search = _search().fit_voting_ensemble(X, y, num_leader=1, n_estimators=2)
    previous = search.voting_ensemble_estimator
    with pytest.raises(ValueError):
        search.fit_voting_ensemble(X, y, num_leader=1, n_estimators=0)
    assert search.voting_ensemble_estimator is previous
    assert search.predict_voting_ensemble(X[:3]).shape == (3,)


@pytest.mark.parametrize("kind", ["voting", "stacked"])
@pytest.mark.parametrize("num_leader", [0, -1])
def test_an_ensemble_of_no_leader_is_refused(data, kind, num_leader):
    # before, a voting ensemble of no pipeline was fitted and predicted NaN
    X, y = data
    search = _search()
    with pytest.raises(ValueError, match="num_leader must be at least 1"):
        getattr(search, f"fit_{kind}_ensemble")(X, y, num_leader=num_leader, n_estimators=2)
    assert getattr(search, f"{kind}_ensemble_estimator") is None


def test_unknown_aggregation_fails_only_at_prediction(data):
    X, y = data
    search = _search().fit_voting_ensemble(X, y, num_leader=1, n_estimators=2, aggr_type="mode")
    with pytest.raises(Exception) as info:
        search.predict_voting_ensemble(X[:3])
    assert str(info.value) == Messages.get_message("mode", message_id="VARNEXTSLIBS0054E")
    assert search.predict_voting_ensemble_interval(X[:3]).shape == (3, 2)


def test_search_runs_once_per_data_set(data):
    X, y = data
    search = _search().fit_voting_ensemble(X, y, num_leader=1, n_estimators=2)
    explored = search.explored_estimator
    search.fit_stacked_ensemble(X, y, num_leader=1, n_estimators=2).fit(X, y)
    assert search.explored_estimator is explored
    search.fit(X[:150], y[:150])
    assert search.explored_estimator is not explored


@pytest.mark.parametrize("setting", [
    {"cv": 3},
    {"scoring": "neg_mean_squared_error"},
    {"stages": [[NoOp()], [Ridge(alpha=50.0), KNeighborsRegressor(n_neighbors=2)]]},
    {"param_grid": {"Ridge": {"alpha": [0.01]}}, "level": "default", "num_options_per_pipeline_for_random_search": 1},
])
def test_a_changed_setting_searches_the_same_data_again(data, setting):
    """A refit after set_params gives what a new search with those settings gives, not the
    leaders of the search before."""
    X, y = data
    search = _search().fit(X, y)
    search.set_params(**setting).fit(X, y).fit_voting_ensemble(X, y, num_leader=2, n_estimators=2)
    fresh = _search().set_params(**setting).fit_voting_ensemble(X, y, num_leader=2, n_estimators=2)
    assert search.best_score_so_far == fresh.best_score_so_far
    assert search.explored_score == fresh.explored_score
    assert [str(p) for p in search.get_leaders(3)] == [str(p) for p in fresh.get_leaders(3)]
    np.testing.assert_array_equal(search.predict_voting_ensemble(X[:5]), fresh.predict_voting_ensemble(X[:5]))


def test_distributions_in_the_param_grid_search_once_whatever_draws_numpys_generator(data):
    """The search seeds its draws from a distribution and never reads the distribution's own
    generator, numpy's global one; a pickled distribution holds that generator's state, so that a
    draw from numpy's generator between two calls on the same data searched again. A changed
    distribution still searches again."""
    from scipy.stats import loguniform, randint

    X, y = data
    search = _search().set_params(
        level="default", num_options_per_pipeline_for_random_search=2,
        param_grid={"Ridge": {"alpha": loguniform(1e-3, 1e2)}, "KNeighborsRegressor": {"n_neighbors": randint(1, 5)}})
    search.fit(X, y)
    explored = search.explored_estimator
    np.random.random()
    search.fit_voting_ensemble(X, y, num_leader=1, n_estimators=2).fit(X, y)
    assert search.explored_estimator is explored
    search.set_params(param_grid={"Ridge": {"alpha": loguniform(1e-2, 1e2)},
                                  "KNeighborsRegressor": {"n_neighbors": randint(1, 5)}}).fit(X, y)
    assert search.explored_estimator is not explored


@pytest.mark.parametrize("kind", ["voting", "stacked"])
def test_ensembles_report_their_bagging_at_info(data, caplog, kind):
    import logging
    X, y = data
    with caplog.at_level(logging.INFO, logger="varnex_ts_libs"):
        getattr(_search(), f"fit_{kind}_ensemble")(X, y, num_leader=2, n_estimators=3)
    lines = [r.getMessage() for r in caplog.records if r.name == dampelor.__name__]
    assert lines[0].startswith(f"{kind} ensemble: 1 of 1: bagging 2 leading pipelines into 3 members on 200 rows")
    assert lines[1].startswith(f"{kind} ensemble: done after 1 steps in ")
