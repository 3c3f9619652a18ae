"""Search base and the time-budgeted search over stage graphs.

A search whose outcome a test checks runs without time budgets (`UNTIMED`), so that the number of
candidates is fixed by the stage graph and the option counts, not by the speed of the machine; the
budgets themselves are tested on a simulated clock."""

import math
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.datasets import load_diabetes
from sklearn.exceptions import NotFittedError
from scipy import stats
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.model_selection import TimeSeriesSplit, cross_val_score
from sklearn.multioutput import MultiOutputRegressor, RegressorChain
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.joint_optimizers.auto.dampelor import AutoRegression
from varnex_ts_libs.vesk.joint_optimizers.auto import fulnask
from varnex_ts_libs.vesk.joint_optimizers.auto.fulnask import VESKAuto, VESKAutoPipeline
from varnex_ts_libs.vesk.joint_optimizers.cv.fenwarly import TimeSeriesTrainTestSplit
from varnex_ts_libs.vesk.joint_optimizers.utils.durnix import NoOp
from varnex_ts_libs.vesk.joint_optimizers.utils.fimbrolt import get_flat_dag, get_tiny_dag


class _Classifier(BaseEstimator):
    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.zeros(len(X))

    def predict_proba(self, X):
        return np.full((len(X), 2), 0.5)

    def decision_function(self, X):
        return np.ones(len(X))


class _DecisionOnly(BaseEstimator):
    def fit(self, X, y):
        return self

    def decision_function(self, X):
        return np.ones(len(X))


class _TimeRecorder(BaseEstimator, RegressorMixin):
    """Regressor that records the time column (column 0) it is trained and asked on."""

    log = []

    def fit(self, X, y):
        self.mean_ = float(np.mean(y))
        self.train_last_ = float(np.max(X[:, 0]))
        return self

    def predict(self, X):
        _TimeRecorder.log.append((self.train_last_, float(np.min(X[:, 0]))))
        return np.full(len(X), self.mean_)


class _Broken(BaseEstimator, RegressorMixin):
    def fit(self, X, y):
        raise RuntimeError("cannot fit")


# no time budget: every candidate of the stage graph and of the option counts is scored
UNTIMED = {"total_execution_time": None, "execution_time_per_pipeline": None}


@pytest.fixture(scope="module")
def diabetes():
    X, y = load_diabetes(return_X_y=True)
    return X[:300], y[:300]


# ---------------------------------------------------------------- base behaviour

def test_bases_are_abstract():
    with pytest.raises(TypeError):
        VESKAuto()
    with pytest.raises(TypeError):
        VESKAutoPipeline(*([None] * 14))


@pytest.mark.parametrize("platform,stored", [
    ("spark", "spark_node_random_search"),
    ("celery", "celery_node_random_search"),
    (None, "spark_node_random_search"),
    ("spark_node_random_search", "spark_node_random_search"),
    ("local", "local"),
])
def test_platform_normalised_by_base_and_kept_by_subclass(platform, stored):
    search = AutoRegression(execution_platform=platform)
    assert search.execution_platform == platform
    base_only = object.__new__(AutoRegression)
    VESKAutoPipeline.__init__(base_only, *([None] * 2), platform, *([None] * 11))
    assert base_only.execution_platform == stored


def test_fresh_state_and_parameters():
    one, two = AutoRegression(), AutoRegression()
    assert one.explored_estimator is not two.explored_estimator
    assert (one._top_k_bottom_nodes, one._top_k_paths, one.estimator_id) == (3, 3, 1)
    assert one.best_score_so_far is None and one.number_of_combinations == 0
    params = one.get_params(deep=False)
    assert list(params)[-1] == "best_estimator_so_far" and params["best_estimator_so_far"] is None
    with pytest.raises(Exception) as info:
        VESKAutoPipeline.fit(one, None, None)
    assert str(info.value) == Messages.get_message(message_id="VARNEXTSLIBS0016E")
    assert one.predict_proba(np.zeros((2, 1))) is None


def test_predict_without_best_pipeline_raises_not_fitted():
    with pytest.raises(NotFittedError):
        AutoRegression().predict(np.zeros((2, 1)))


def test_best_estimator_keyword_set_params_and_clone():
    best = make_pipeline(StandardScaler(), LinearRegression())
    search = AutoRegression(best_estimator_so_far=best, unknown_option=3)
    assert search.best_estimator_so_far is best and not hasattr(search, "unknown_option")
    twin = clone(search)
    assert isinstance(twin.best_estimator_so_far, Pipeline) and twin.best_estimator_so_far is not best
    other = Ridge()
    assert search.set_params(best_estimator_so_far=other).best_estimator_so_far is other


def test_given_best_pipeline_is_fitted_in_place_without_search(diabetes):
    X, y = diabetes
    best = make_pipeline(StandardScaler(), LinearRegression())
    search = AutoRegression(best_estimator_so_far=best, stages=[[_Broken()]])
    assert search.fit(X, y) is search
    assert hasattr(best[-1], "coef_") and search.explored_score == []
    np.testing.assert_allclose(search.predict(X), best.predict(X))


@pytest.mark.parametrize("best,expected", [
    (_Classifier(), np.full((2, 2), 0.5)),
    (_DecisionOnly(), np.ones(2)),
])
def test_predict_proba_preference(best, expected):
    np.testing.assert_allclose(AutoRegression(best_estimator_so_far=best).predict_proba(np.zeros((2, 1))),
                               expected)


def test_predict_proba_without_either_method():
    with pytest.raises(Exception) as info:
        AutoRegression(best_estimator_so_far=LinearRegression()).predict_proba(np.zeros((2, 1)))
    assert str(info.value) == Messages.get_message(message_id="VARNEXTSLIBS0017E")


def test_sklearn_str_repr():
    search = AutoRegression()
    text = search._get_sklearn_str_repr(make_pipeline(StandardScaler(), Ridge(alpha=0.5)))
    assert text == "[('standardscaler',StandardScaler()),('ridge',Ridge(alpha=0.5)),]"

    class _Empty:
        steps = []

    assert search._get_sklearn_str_repr(_Empty()) == "[]"


# ---------------------------------------------------------------- the search

def test_search_ranks_candidates_and_answers_leaders(diabetes):
    X, y = diabetes
    search = AutoRegression(stages=get_tiny_dag(), cv=3, level="default",
                            num_options_per_pipeline_for_random_search=1, **UNTIMED)
    search.fit(X, y)
    scores = search.explored_score
    # five regressors after the first scaling, the best three after the other, one setting for each
    # but the two that draw LinearRegression's own fit_intercept, which repeat its untuned pipelines
    assert len(scores) == len(search.explored_estimator) == 5 + 3 + 8 - 2
    assert len({repr(p) for p in search.explored_estimator}) == len(scores)
    assert search.best_score_so_far == max(scores)
    assert search.number_of_combinations == 10
    leaders = search.get_leaders(4)
    assert len(leaders) == 4 and all(isinstance(p, Pipeline) for p in leaders)
    assert not hasattr(leaders[0][-1], "n_features_in_")       # unfitted copies
    # the first leader is the best pipeline, and its score is what cross-validation gives
    assert repr(leaders[0]) == repr(search.best_estimator_so_far)
    again = cross_val_score(leaders[0], X, y, cv=TimeSeriesSplit(3), scoring="r2").mean()
    assert again == pytest.approx(search.best_score_so_far)
    assert search.best_path_info == search._get_sklearn_str_repr(leaders[0])
    assert len(search.get_leaders(1000)) == len(scores)
    assert hasattr(search.best_estimator_so_far[-1], "n_features_in_")  # refitted by fit
    assert search.search_pipeline_.veskgraph.number_of_nodes == 1 + 2 + 5


@pytest.mark.parametrize("level,tuned", [("Early", False), ("default", True)])
def test_level_controls_tuning(diabetes, level, tuned):
    X, y = diabetes
    stages = [[StandardScaler()], [Ridge(), KNeighborsRegressor()]]
    search = AutoRegression(stages=stages, level=level, cv=2, num_options_per_pipeline_for_random_search=3,
                            **UNTIMED)
    search.fit(X, y)
    defaults = {repr(make_pipeline(StandardScaler(), Ridge())),
                repr(make_pipeline(StandardScaler(), KNeighborsRegressor()))}
    tuned_ones = [p for p in search.explored_estimator if repr(p) not in defaults]
    assert bool(tuned_ones) is tuned
    if tuned:
        assert len(search.explored_score) == 2 + 2 * 3


def test_scoring_and_time_ordered_folds():
    n = 60
    X = np.column_stack([np.arange(n, dtype=float), np.random.default_rng(0).normal(size=n)])
    y = X[:, 1] * 2
    for cv in [4, TimeSeriesTrainTestSplit(n_test_size=15), None]:
        _TimeRecorder.log.clear()
        search = AutoRegression(stages=[[NoOp()], [_TimeRecorder()]], cv=cv, level="Early",
                                scoring="neg_mean_absolute_error", **UNTIMED)
        search.fit(X, y)
        assert search.best_score_so_far < 0
        assert _TimeRecorder.log and all(last < first for last, first in _TimeRecorder.log)


def test_short_series_keep_two_rows_per_test_fold():
    X = np.arange(24.0).reshape(12, 2)
    _TimeRecorder.log.clear()
    search = AutoRegression(stages=[[NoOp()], [_TimeRecorder(), Ridge()]], cv=5, level="Early", **UNTIMED)
    search.fit(X, X[:, 1] * 3.0)
    assert len(search.explored_score) == 2 and len(_TimeRecorder.log) == 3  # three folds of 3 rows


class _TestRows(LinearRegression):
    """Linear regression that records the number of rows of every prediction."""

    log = []

    def predict(self, X):
        _TestRows.log.append(len(X))
        return super().predict(X)


@pytest.mark.parametrize("n, cv, scoring, folds, test_rows", [
    (3, 5, "r2", 1, 2), (4, 5, "r2", 1, 2), (5, 5, "r2", 2, 2), (6, 5, "r2", 2, 2),
    # one split of 30 % of the rows: one test row below seven rows
    (3, 1, "r2", 1, 2), (6, None, "r2", 1, 2), (10, 1, "r2", 1, 3),
    # two rows hold no two folds: the one split there is, a training row and a test row
    (2, 5, "neg_mean_squared_error", 1, 1), (2, 2, "neg_mean_squared_error", 1, 1)])
def test_short_series_test_on_two_rows(n, cv, scoring, folds, test_rows):
    # two folds of n // 3 rows, or one split of 30 % of the rows, tested on one row each: r2 was
    # undefined and every candidate failed; two rows were more than the folds could split
    X = np.arange(float(n)).reshape(-1, 1)
    y = np.array([0.0, 2.0, 1.0, 4.0, 3.0, 6.0, 5.0, 8.0, 7.0, 10.0])[:n]
    _TestRows.log.clear()
    search = AutoRegression(stages=[[NoOp()], [_TestRows()]], cv=cv, scoring=scoring, level="Early",
                            **UNTIMED).fit(X, y)
    assert _TestRows.log == [test_rows] * folds
    splitter = (TimeSeriesSplit(n_splits=2, test_size=2) if folds == 2
                else TimeSeriesTrainTestSplit(n_test_size=test_rows))
    assert search.best_score_so_far == pytest.approx(
        cross_val_score(LinearRegression(), X, y, cv=splitter, scoring=scoring).mean())


def test_sparse_and_data_frame_inputs(diabetes):
    import pandas as pd
    import scipy.sparse as sparse

    X, y = diabetes
    for data in [sparse.csr_matrix(X), pd.DataFrame(X, columns=[f"c{i}" for i in range(10)])]:
        search = AutoRegression(stages=[[NoOp()], [Ridge(), LinearRegression()]], cv=3,
                                level="Early", **UNTIMED).fit(data, pd.Series(y))
        assert search.predict(data).shape == (300,) and len(search.explored_score) == 2


def test_failing_candidates_are_skipped_and_total_failure_is_reported(diabetes):
    X, y = diabetes
    search = AutoRegression(stages=[[NoOp()], [_Broken(), Ridge()]], level="Early", **UNTIMED).fit(X, y)
    assert [type(p[-1]) for p in search.explored_estimator] == [Ridge]
    with pytest.raises(Exception) as info:
        AutoRegression(stages=[[NoOp()], [_Broken()]], **UNTIMED).fit(X, y)
    assert isinstance(info.value.__cause__, RuntimeError)


def test_per_output_wrappers_follow_the_target_shape(diabetes):
    X, y = diabetes
    stages = [[NoOp()], [MultiOutputRegressor(SVR()), MultiOutputRegressor(Ridge())]]
    single = AutoRegression(stages=stages, level="Early", cv=2, **UNTIMED).fit(X, y)
    assert len(single.explored_score) == 2
    assert not isinstance(single.best_estimator_so_far[-1], MultiOutputRegressor)
    Y = np.column_stack([y, y / 2])
    multi = AutoRegression(stages=stages, level="Early", cv=2, **UNTIMED).fit(X, Y)
    assert isinstance(multi.best_estimator_so_far[-1], MultiOutputRegressor)
    assert multi.predict(X).shape == (300, 2)


def test_a_target_of_one_column_is_one_output_for_the_per_output_wrappers(diabetes):
    """Mended: with a target of one column the leaders kept their per-output wrappers, and the
    bagged ensembles, which hand their members such a target as one-dimensional, failed with
    "y must have at least two dimensions" (MultiOutputRegressor) or an IndexError (RegressorChain)."""
    X, y = diabetes
    stages = [[NoOp()], [MultiOutputRegressor(Ridge()), RegressorChain(KNeighborsRegressor())]]
    for target in (y[:, None], y):
        search = AutoRegression(stages=stages, level="Early", cv=2, **UNTIMED)
        search.fit_voting_ensemble(X, target, num_leader=2, n_estimators=3)
        search.fit_stacked_ensemble(X, target, num_leader=2, n_estimators=3)
        assert {type(p[-1]) for p in search.get_leaders(2)} == {Ridge, KNeighborsRegressor}
        forecasts = [search.predict_voting_ensemble(X), search.predict_stacked_ensemble(X),
                     search.predict_voting_ensemble_interval(X), search.predict_stacked_ensemble_interval(X)]
        assert [f.shape for f in forecasts] == [(300,), (300,), (300, 2), (300, 2)]
        if target.ndim == 2:
            one_column = forecasts
    for a, b in zip(one_column, forecasts):  # the same ensembles as for the one-dimensional target
        np.testing.assert_allclose(a, b)


class _FakeClock:
    """`time.perf_counter` of a search whose regressors spend simulated seconds."""

    now = 1000.0

    def __call__(self):
        return _FakeClock.now


class _RowCost(BaseEstimator, RegressorMixin):
    """Regressor whose fit takes `rate` simulated seconds per training row; records the rows
    of every fit."""

    fits = []

    def __init__(self, rate=0.0):
        self.rate = rate

    def fit(self, X, y):
        _FakeClock.now += self.rate * len(X)
        _RowCost.fits.append((self.rate, len(X)))
        self.mean_ = float(np.mean(y))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)


class _Sleepy(BaseEstimator, RegressorMixin):
    """Regressor whose every fit takes `seconds` simulated seconds, whatever the rows."""

    def __init__(self, seconds=0.2):
        self.seconds = seconds

    def fit(self, X, y):
        _FakeClock.now += self.seconds
        self.mean_ = float(np.mean(y))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)


def test_budgets_bound_the_work(diabetes, monkeypatch):
    monkeypatch.setattr(time, "perf_counter", _FakeClock())
    X, y = diabetes
    # every candidate costs 0.4 s and more (two folds of 0.2 s, and the timing samples): a 2 s budget
    # leaves room for two, and for training the best of them on every row at the end
    stages = [[NoOp()], [_Sleepy(), _Sleepy(0.21), _Sleepy(0.22), _Sleepy(0.23), _Sleepy(0.24)]]
    start = _FakeClock.now
    search = AutoRegression(stages=stages, cv=2, total_execution_time=2, level="Early").fit(X, y)
    assert len(search.explored_score) == 2 and _FakeClock.now - start <= 2
    # a candidate that runs past its own budget is abandoned; the first one is always scored
    stages = [[NoOp()], [Ridge(), _Sleepy(0.3)]]
    search = AutoRegression(stages=stages, cv=3, execution_time_per_pipeline=0.4,
                            level="Early").fit(X, y)
    assert [type(p[-1]) for p in search.explored_estimator] == [Ridge]
    forced = AutoRegression(stages=[[NoOp()], [_Sleepy(0.3)]], cv=2, total_execution_time=0,
                            execution_time_per_pipeline=0).fit(X, y)
    assert len(forced.explored_score) == 1


@pytest.mark.parametrize("name", ["total_execution_time", "execution_time_per_pipeline"])
@pytest.mark.parametrize("budget", [float("nan"), np.float64("nan"), True, np.bool_(False), "abc", "3", b"3", [1]],
                         ids=["nan", "numpy-nan", "true", "numpy-false", "text", "numeric-text", "bytes", "list"])
def test_a_budget_that_is_no_number_of_seconds_is_refused_by_name(diabetes, name, budget):
    """NaN is never reached (the search ran without a limit) and a bool or text is no number of
    seconds: the search refuses them, naming the budget, before any candidate is fitted."""
    X, y = diabetes
    _RowCost.fits.clear()
    search = AutoRegression(stages=[[NoOp()], [_RowCost()]], cv=2, level="Early", **{name: budget})
    with pytest.raises(ValueError, match=name):
        search.fit(X, y)
    assert _RowCost.fits == []


@pytest.mark.parametrize("budget", [None, math.inf, 1e300, np.float32(1e30), 10 ** 400],
                         ids=["none", "inf", "1e300", "float32", "huge-int"])
def test_an_unbounded_or_huge_budget_scores_every_candidate(diabetes, monkeypatch, budget):
    monkeypatch.setattr(time, "perf_counter", _FakeClock())
    X, y = diabetes
    stages = [[NoOp()], [_Sleepy(10.0), _Sleepy(20.0), _Sleepy(30.0)]]
    search = AutoRegression(stages=stages, cv=2, level="Early", total_execution_time=budget,
                            execution_time_per_pipeline=budget).fit(X, y)
    assert len(search.explored_score) == 3


_SPENT_BUDGET = textwrap.dedent("""
    import sys
    import numpy as np
    from sklearn.linear_model import Ridge
    from varnex_ts_libs.vesk.joint_optimizers.auto.dampelor import AutoRegression
    X = np.random.default_rng(0).normal(size=(60, 3))
    search = AutoRegression(level="Full", cv=2, stages=[[Ridge()]], total_execution_time=0,
                            execution_time_per_pipeline=10, **eval(sys.argv[1])).fit(X, X @ [1.0, 2.0, 3.0])
    print(len(search.explored_score))
""")


@pytest.mark.parametrize("counts", ["dict(execution_round=10 ** 12)",
                                    "dict(num_options_per_pipeline_for_random_search=10 ** 12)"],
                         ids=["rounds", "settings"])
def test_a_spent_budget_ends_the_tuning_whatever_its_counts(counts):
    """Once the budget is spent no further round or setting is gone through (in a child: before,
    the loops ran through every count without work)."""
    run = subprocess.run([sys.executable, "-c", _SPENT_BUDGET, counts], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split()[-1] == "1"


@pytest.mark.parametrize("rate,scored", [(0.05, False), (0.0005, True)], ids=["too-slow", "fits-the-budget"])
def test_an_untimed_regressor_is_timed_on_samples_before_a_full_fold(monkeypatch, rate, scored):
    """A regressor not timed yet is timed on two small samples first; a full fold of it starts
    only when the extrapolated cost fits the budget, and the search keeps its budget."""
    monkeypatch.setattr(time, "perf_counter", _FakeClock())
    _RowCost.fits = []
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(400, 3)), rng.normal(size=400)
    start = _FakeClock.now
    search = AutoRegression(stages=[[NoOp()], [_RowCost(0.0), _RowCost(rate)]], cv=2, level="Early",
                            total_execution_time=10, execution_time_per_pipeline=100)
    search._search(X, y)
    assert _FakeClock.now - start <= 10
    slow_fits = [rows for r, rows in _RowCost.fits if r == rate]
    assert slow_fits[:2] == [32, 64]  # the samples: the newest rows of the largest fold
    assert (max(slow_fits) > 64) is scored
    assert (len(search.explored_score) == 2) is scored


@pytest.mark.parametrize("budgets", [dict(total_execution_time=3, execution_time_per_pipeline=100),
                                     dict(total_execution_time=100, execution_time_per_pipeline=3)],
                         ids=["total", "per-pipeline"])
def test_the_timing_samples_keep_the_budgets(monkeypatch, budgets):
    """The second sample takes at least twice the first: it is not started when what is left of
    the search's or the candidate's budget is less (before, 32 rows at 0.05 s a row left 1.4 s of
    3 s, and the 64-row sample ended the search 1.8 s past its budget)."""
    monkeypatch.setattr(time, "perf_counter", _FakeClock())
    _RowCost.fits = []
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(400, 3)), rng.normal(size=400)
    start = _FakeClock.now
    search = AutoRegression(stages=[[NoOp()], [_RowCost(0.0), _RowCost(0.05)]], cv=2, level="Early",
                            **budgets)
    search._search(X, y)
    assert _FakeClock.now - start <= 3
    assert [rows for rate, rows in _RowCost.fits if rate == 0.05] == [32]
    assert len(search.explored_score) == 1


@pytest.mark.parametrize("outer,inner,cores,want_outer,want_inner", [
    (-1, None, 4, 4, 1),        # every core per output, each booster again every core
    (-1, 1, 4, 4, 1),
    (2, -1, 8, 2, 4),
    (16, 16, 3, 3, 1),
    (None, None, 6, None, 6),   # one job: the booster may use the cores, but says so
    (1, 2, 6, 1, 2),
], ids=["all-by-all", "all-by-one", "two-by-all", "too-many", "unset", "within"])
def test_inner_jobs_never_oversubscribe_the_cores(outer, inner, cores, want_outer, want_inner):
    xgboost = pytest.importorskip("xgboost")
    pipeline = make_pipeline(NoOp(), MultiOutputRegressor(xgboost.XGBRegressor(n_jobs=inner), n_jobs=outer))
    fulnask._cap_jobs(pipeline, cores)
    wrapper = pipeline[-1]
    assert (wrapper.n_jobs, wrapper.estimator.n_jobs) == (want_outer, want_inner)


def test_capping_keeps_settings_that_fit():
    pipeline = make_pipeline(NoOp(), Ridge())
    forest = make_pipeline(NoOp(), MultiOutputRegressor(KNeighborsRegressor()))
    assert repr(fulnask._cap_jobs(clone(pipeline), 2)) == repr(pipeline)
    assert repr(fulnask._cap_jobs(clone(forest), 2)) == repr(forest)


def _boosters():
    from sklearn.ensemble import GradientBoostingRegressor

    cases = {"sklearn": (lambda: GradientBoostingRegressor(n_estimators=50), lambda m: m.n_estimators_)}
    try:
        import xgboost
        cases["xgboost"] = (lambda: xgboost.XGBRegressor(n_estimators=50, n_jobs=1),
                            lambda m: m.get_booster().num_boosted_rounds())
    except ImportError:
        pass
    try:
        import lightgbm
        cases["lightgbm"] = (lambda: lightgbm.LGBMRegressor(n_estimators=50, n_jobs=1, verbose=-1),
                             lambda m: m.booster_.current_iteration())
    except ImportError:
        pass
    return cases


@pytest.mark.parametrize("kind", list(_boosters()))
@pytest.mark.parametrize("wrapped", [0, 1, 2], ids=["bare", "per-output", "per-output-in-workers"])
def test_a_boosting_fit_past_the_deadline_stops_between_rounds(diabetes, kind, wrapped):
    """The deadline stops every booster between rounds, also inside the worker processes of a
    parallel multi-output wrapper, which must be able to pickle the stop."""
    make, rounds = _boosters()[kind]
    X, y = diabetes
    model = make_pipeline(NoOp(), MultiOutputRegressor(make(), n_jobs=wrapped) if wrapped else make())
    target = np.column_stack((y, y)) if wrapped else y
    model.fit(X, target, **fulnask._stop_at(model, time.perf_counter() - 1.0))
    fitted = model[-1].estimators_ if wrapped else [model[-1]]
    assert [rounds(m) for m in fitted] == [1] * len(fitted)
    # far from the deadline every round is trained
    model = make_pipeline(NoOp(), make())
    model.fit(X, y, **fulnask._stop_at(model, time.perf_counter() + 3600.0))
    assert rounds(model[-1]) == 50


@pytest.mark.parametrize("platform", ["spark", "celery", "spark_node_random_search", "other"])
def test_every_platform_runs_locally(diabetes, platform):
    X, y = diabetes
    search = AutoRegression(execution_platform=platform, stages=[[NoOp()], [Ridge()]],
                            num_option_per_pipeline_for_intelligent_search=2,
                            num_options_per_pipeline_for_random_search=2, cv=2, **UNTIMED)
    assert search.fit(X, y).predict(X[:5]).shape == (5,)


@pytest.mark.parametrize("grid,low,high,distinct", [
    ({"Ridge": {"alpha": [123.0]}, "NoOp": {}}, 123.0, 123.0, 1),
    (None, 1e-3, 1e3, 6),                                      # the built-in log-uniform range
    ({"Ridge": {"alpha": ("float", 2.0, 3.0)}}, 2.0, 3.0, 6),
    ({"Ridge": {"alpha": [("log", 1e-2, 1e-1)]}}, 1e-2, 1e-1, 6),
    ({"Ridge": {"alpha": ("int", 4, 4)}}, 4, 4, 1),
    ({"Ridge": {"alpha": ("int", 1.5, 3.5)}}, 2, 3, 2),      # the integers between fractional ends
    ({"Ridge": {"alpha": stats.uniform(5.0, 1.0)}}, 5.0, 6.0, 6),
])
def test_tuning_draws_from_the_parameter_spaces(diabetes, grid, low, high, distinct):
    X, y = diabetes
    search = AutoRegression(stages=[[NoOp()], [Ridge()]], level="default", cv=2, param_grid=grid,
                            num_options_per_pipeline_for_random_search=6, **UNTIMED)
    search.fit(X, y)
    tuned = [p[-1].alpha for p in search.explored_estimator[1:]]
    # continuous ranges give a new setting at every draw; repeated settings are scored once
    assert len(tuned) == len(set(tuned)) == distinct
    assert all(low <= alpha <= high for alpha in tuned)


@pytest.mark.parametrize("regressor, grid, settings", [
    (LinearRegression(), None, 2),                  # fit_intercept True is the option's own value
    (Ridge(), {"Ridge": {"alpha": [1.0]}}, 1),      # alpha 1.0 is Ridge's default
    (Ridge(alpha=2.0), {"Ridge": {"alpha": [1.0, 2.0]}}, 2),
    (Ridge(solver="sag", random_state=np.random.RandomState(0)), {"Ridge": {"alpha": [1.0, 2.0]}}, 2),
])
def test_a_drawn_setting_equal_to_the_untuned_one_is_not_scored_again(diabetes, regressor, grid, settings):
    X, y = diabetes
    search = AutoRegression(stages=[[NoOp()], [regressor]], level="default", cv=2, param_grid=grid,
                            num_options_per_pipeline_for_random_search=6, **UNTIMED)
    search.fit(X, y)
    texts = [repr(p) for p in search.explored_estimator]
    assert len(texts) == len(set(texts)) == settings
    assert len({repr(p) for p in search.get_leaders(6)}) == len(search.get_leaders(6)) == settings


def test_repeated_searches_score_alike(diabetes):
    X, y = diabetes
    regressors = [option.set_params(n_estimators=10) for option in get_flat_dag()[-1]
                  if "n_estimators" in option.get_params()]
    assert len(regressors) >= 3
    # no per-pipeline budget: a loaded machine must not drop a candidate from one of the runs
    scores = [AutoRegression(stages=[[NoOp()], regressors], level="Early", cv=2, total_execution_time=None,
                             execution_time_per_pipeline=None).fit(X[:120], y[:120]).explored_score
              for _ in range(2)]
    assert len(scores[0]) == len(regressors) and scores[0] == scores[1]


def test_invalid_stages_and_leaders_before_search(diabetes):
    X, y = diabetes
    for stages in [[], [[]], [[NoOp()], []], "flat"]:
        with pytest.raises(ValueError):
            AutoRegression(stages=stages).fit(X, y)
    with pytest.raises(NotFittedError):
        AutoRegression().get_leaders(2)


@pytest.mark.parametrize("settings,error", [
    (dict(cv=[]), "at least one"),
    (dict(cv=iter([])), "at least one"),
    (dict(cv=True), "cv must be"),
    (dict(param_grid={"Ridge": {"alpha": []}}), r"param_grid\['Ridge'\]\['alpha'\] must hold"),
    (dict(param_grid={"Ridge": {"alpha": 5}}), r"param_grid\['Ridge'\]\['alpha'\] must be"),
    (dict(param_grid={"Ridge": {"solver": "svd"}}), r"param_grid\['Ridge'\]\['solver'\] must be"),
    (dict(param_grid={"Ridge": {"alpha": ("log", 0.0, 1.0)}}), "positive ends"),
    (dict(param_grid={"Ridge": {"alpha": [2.0, ("log", -1.0, 1.0)]}}), "positive ends"),
    (dict(param_grid={"Ridge": {"alpha": ("int", 5, 1)}}), "low <= high"),
    (dict(param_grid={"Ridge": {"alpha": ("int", 1.2, 1.8)}}), "an integer between its ends"),
    (dict(param_grid={"Ridge": [1, 2]}), r"param_grid\['Ridge'\] must map"),
])
def test_unusable_splits_and_parameter_grids_are_refused_before_search(diabetes, settings, error):
    X, y = diabetes
    search = AutoRegression(stages=[[NoOp()], [LinearRegression(), Ridge()]], level="default", **UNTIMED,
                            **settings)
    with pytest.raises(ValueError, match=error):
        search.fit(X[:60], y[:60])
    assert search.explored_score == []
    # the same grids are never drawn from without tuning; a grid of pairs is still a mapping
    if "param_grid" in settings:
        AutoRegression(stages=[[NoOp()], [Ridge()]], level="Early", cv=2, param_grid=settings["param_grid"],
                       **UNTIMED).fit(X[:60], y[:60])
    AutoRegression(stages=[[NoOp()], [Ridge()]], level="default", cv=2, param_grid={"Ridge": [("alpha", [3.0])]},
                   num_options_per_pipeline_for_random_search=1, **UNTIMED).fit(X[:60], y[:60])


def test_failed_candidates_are_logged_under_the_package_s_logger_names(diabetes, caplog):
    # They went to a logger named by the module's file path, which the package's logger names,
    # set to DEBUG, did not reach.
    import logging
    X, y = diabetes
    with caplog.at_level(logging.DEBUG, logger="varnex_ts_libs"):
        AutoRegression(stages=[[NoOp()], [_Broken(), Ridge()]], level="Early", cv=2, **UNTIMED).fit(X, y)
    failed = [r for r in caplog.records if "cannot fit" in r.getMessage()]
    assert failed and {r.name for r in failed} == {fulnask.__name__}
    assert {r.levelno for r in failed} == {logging.DEBUG}


def test_search_reports_each_candidate_at_info_only(diabetes, caplog, capsys):
    import logging
    X, y = diabetes
    stages = [[StandardScaler()], [Ridge(), KNeighborsRegressor()]]

    def search():
        AutoRegression(stages=stages, level="Early", cv=2, **UNTIMED).fit(X, y)

    search()                                      # the default configuration: nothing shown
    assert [r for r in caplog.records if r.levelno < logging.WARNING] == []
    assert capsys.readouterr() == ("", "")
    with caplog.at_level(logging.INFO, logger="varnex_ts_libs"):
        search()
    lines = [r.getMessage() for r in caplog.records if r.name == fulnask.__name__]
    assert lines[0].startswith("regression search: 1: candidate StandardScaler -> Ridge (2 stage combinations;")
    assert lines[1].startswith("regression search: 2: candidate StandardScaler -> KNeighborsRegressor")
    assert lines[-1].startswith("regression search: done after 2 steps in ") and "2 of 2 candidates scored" in lines[-1]


@pytest.mark.parametrize("cv, gap, folds", [
    # a fold trains on the rows more than `gap` rows away from its test rows, on either side
    (TimeSeriesTrainTestSplit(n_test_size=4), 2, [(list(range(0, 8)), list(range(10, 14)))]),
    ([(np.r_[0:4, 8:14], np.r_[4:8])], 1, [(list(range(0, 3)) + list(range(9, 14)), list(range(4, 8)))]),
    # a fold left without training rows is dropped
    ([(np.r_[0:2], np.r_[2:4]), (np.r_[0:8], np.r_[8:10])], 2, [(list(range(0, 6)), [8, 9])]),
    ([(np.r_[0:2], np.r_[2:4])], 0, [([0, 1], [2, 3])]),
])
def test_folds_keep_the_gap_between_training_and_test_rows(cv, gap, folds):
    X = np.arange(14.0).reshape(-1, 1)
    splits = fulnask._splits(cv, X, X[:, 0], gap)
    assert [(list(train), list(test)) for train, test in splits] == folds


@pytest.mark.parametrize("cv, gap, folds", [
    # no fold keeps three rows apart: the gap narrows to the widest that leaves a training row
    ([(np.r_[0:3], np.r_[3:6])], 3, [([0], [3, 4, 5])]),
    ([(np.r_[0:2], np.r_[2:4]), (np.r_[0:4], np.r_[4:6])], 9, [([0], [4, 5])]),
    # training rows next to the test rows only: the folds stay as they are
    ([(np.r_[0:1], np.r_[1:3])], 2, [([0], [1, 2])]),
])
def test_a_gap_that_leaves_no_fold_narrows(cv, gap, folds):
    X = np.arange(6.0).reshape(-1, 1)
    splits = fulnask._splits(cv, X, X[:, 0], gap)
    assert [(list(train), list(test)) for train, test in splits] == folds
    search = AutoRegression(stages=[[NoOp()], [LinearRegression()]], cv=cv, level="Early", **UNTIMED)
    search._target_overlap = gap
    assert search.fit(X, X[:, 0]).best_score_so_far is not None
