"""Automated regression search with voting and stacked ensembles of its leading pipelines."""

import logging

from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import make_pipeline

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils.progress import Progress
from varnex_ts_libs.vesk.estimators.regression.dekmoral import StackRegressor as StackingRegressor
from varnex_ts_libs.vesk.estimators.regression.foltrane import PredictiveUncertaintyEstimator
from varnex_ts_libs.vesk.joint_optimizers.auto.fulnask import VESKAutoPipeline

_DEFAULT_META_REGRESSOR = LinearRegression()
LOGGER = logging.getLogger(__name__)


def _check_num_leader(num_leader):
    """Refuse a leader count below 1: an ensemble of no pipeline predicts NaN."""
    from varnex_ts_libs.vesk.estimators.regression.drisvane import check_leader_count  # it imports this module

    check_leader_count(num_leader, "num_leader")


def _fit_reported(ensemble, X, y, task, n_leaders):
    """Fit the bagged `ensemble` of `n_leaders` leading pipelines, reporting it at INFO."""
    progress = Progress(LOGGER, task, 1)
    progress.step(f"bagging {n_leaders} leading pipelines into {ensemble.n_estimators} members on {len(X)} rows")
    ensemble.fit(X, y)
    progress.done("fitted")


class AutoRegression(VESKAutoPipeline):
    """Automated search for a regression pipeline by a bottom-up heuristic over a set of model
    stages.

    ``fit`` searches the stages for the best pipeline (unless it already searched the same
    data, or a best pipeline was handed in through ``best_estimator_so_far``) and trains it;
    ``fit_voting_ensemble`` and ``fit_stacked_ensemble`` search the data they are given and
    bag the leading pipelines, or a stack of them, for aggregated predictions and percentile
    bounds. The bounds are percentiles of the bagged members' predictions: they show the spread
    of the bagged fits, not a calibrated prediction interval.

    Parameters
    ----------
    level : str, default="Early"
        "Early" scores the stage combinations only; any other level also tunes the best paths
        with random hyper-parameter settings.
    save_prefix : str, default="dampelor_output_"
        Prefix of the search's output files; stored only, the search writes no files.
    execution_platform : str or None, default="spark_node_random_search"
        A name ending in "random_search" gives every scored path up to
        ``num_options_per_pipeline_for_random_search`` settings; any other name tunes the best
        paths with ``num_option_per_pipeline_for_intelligent_search`` settings each. The search
        runs in this process on every platform.
    cv : int, splitter, list of (train, test) pairs or None, default=5
        Time-ordered folds that score a candidate: a number of ``TimeSeriesSplit`` folds (fewer
        on a short series), None for one split holding out the last 30 % of the rows.
    scoring : str, callable or None, default=None
        Score of a candidate on a fold, as scikit-learn's ``check_scoring`` reads it (None: the
        estimator's own ``score``).
    stages : list of lists of estimators or None, default=None
        The stage graph: one list of alternative estimators per step, the regressors last.
    execution_time_per_pipeline : float, default=2
        Budget in seconds of one candidate.
    num_options_per_pipeline_for_random_search : int, default=10
        Random settings per scored path on a random-search platform.
    num_option_per_pipeline_for_intelligent_search : int, default=30
        Random settings per best path on any other platform.
    total_execution_time : float, default=10
        Budget in seconds of the whole search.
    param_grid : dict or None, default=None
        Extra or overriding hyper-parameter spaces: estimator class name to {parameter: a list of
        choices, a range or a distribution with ``rvs``}.
    execution_round : int, default=1
        Rounds of tuning.
    best_estimator_so_far : estimator or None, default=None
        A best pipeline handed in: ``fit`` then trains it without searching.

    Attributes
    ----------
    best_estimator_so_far : estimator or None
        The best pipeline of the search (or the one handed in), trained by ``fit``.
    best_score_so_far : float or None
        Its mean fold score.
    search_pipeline_ : VESKPipeline
        The stage graph that the last search explored.
    voting_ensemble_estimator : PredictiveUncertaintyEstimator or None
        The bagged leaders, after ``fit_voting_ensemble``.
    stacked_ensemble_estimator : PredictiveUncertaintyEstimator or None
        The bagged stack of the leaders, after ``fit_stacked_ensemble``.
    """

    def __init__(self, level="Early", save_prefix="dampelor_output_",
                 execution_platform="spark_node_random_search", cv=5, scoring=None, stages=None,
                 execution_time_per_pipeline=2, num_options_per_pipeline_for_random_search=10,
                 num_option_per_pipeline_for_intelligent_search=30, total_execution_time=10,
                 param_grid=None, execution_round=1, *, best_estimator_so_far=None, **kwarg):
        kwarg["best_estimator_so_far"] = best_estimator_so_far
        super().__init__(
            level=level, save_prefix=save_prefix, execution_platform=execution_platform, cv=cv,
            scoring=scoring, stages=stages, execution_time_per_pipeline=execution_time_per_pipeline,
            num_options_per_pipeline_for_random_search=num_options_per_pipeline_for_random_search,
            num_option_per_pipeline_for_intelligent_search=num_option_per_pipeline_for_intelligent_search,
            total_execution_time=total_execution_time, bayesian_paramgrid=None, rbopt_paramgrid=None,
            param_grid=param_grid, execution_round=execution_round, **kwarg)
        # The base stored every setting unchanged but the platform, which it normalises: the
        # platform reads back as given.
        self.execution_platform = execution_platform
        self.stacked_ensemble_estimator = None
        self.voting_ensemble_estimator = None

    def _initialize_default_stages(self):
        return self.stages

    def fit(self, X, y):
        self._search_if_needed(X, y, need_leaders=False)
        super().fit(X, y)
        return self

    def predict(self, X):
        return super().predict(X)

    def fit_voting_ensemble(self, X, y, num_leader=5, n_estimators=30, aggr_type="median",
                            bootstrap=True, max_samples=1.0):
        _check_num_leader(num_leader)
        self._search_if_needed(X, y)
        leaders = self.get_leaders(num_leader)
        ensemble = PredictiveUncertaintyEstimator(
            base_model=leaders, n_estimators=n_estimators, aggr_type=aggr_type,
            bootstrap=bootstrap, max_samples=max_samples)
        _fit_reported(ensemble, X, y, "voting ensemble", len(leaders))
        self.voting_ensemble_estimator = ensemble
        return self

    def predict_voting_ensemble(self, X):
        if self.voting_ensemble_estimator:
            return self.voting_ensemble_estimator.predict(X)
        raise NotFittedError(Messages.get_message(message_id="VARNEXTSLIBS0015E"))

    def predict_voting_ensemble_interval(self, X, prediction_percentile=95):
        if self.voting_ensemble_estimator:
            return self.voting_ensemble_estimator.predict_interval(X, prediction_percentile)
        raise NotFittedError(Messages.get_message(message_id="VARNEXTSLIBS0015E"))

    def fit_stacked_ensemble(self, X, y, num_leader=5, n_estimators=30, aggr_type="median",
                             bootstrap=True, max_samples=1.0,
                             meta_regressor_for_stack=_DEFAULT_META_REGRESSOR):
        _check_num_leader(num_leader)
        self._search_if_needed(X, y)
        leaders = self.get_leaders(num_leader)
        stack = StackingRegressor(base_models=leaders, meta_model=meta_regressor_for_stack)
        ensemble = PredictiveUncertaintyEstimator(
            base_model=[make_pipeline(stack)], n_estimators=n_estimators, aggr_type=aggr_type,
            bootstrap=bootstrap, max_samples=max_samples)
        _fit_reported(ensemble, X, y, "stacked ensemble", len(leaders))
        self.stacked_ensemble_estimator = ensemble
        return self

    def predict_stacked_ensemble(self, X):
        if self.stacked_ensemble_estimator:
            return self.stacked_ensemble_estimator.predict(X)
        raise NotFittedError(Messages.get_message(message_id="VARNEXTSLIBS0014E"))

    def predict_stacked_ensemble_interval(self, X, prediction_percentile=95):
        if self.stacked_ensemble_estimator:
            return self.stacked_ensemble_estimator.predict_interval(X, prediction_percentile)
        raise NotFittedError(Messages.get_message(message_id="VARNEXTSLIBS0014E"))
