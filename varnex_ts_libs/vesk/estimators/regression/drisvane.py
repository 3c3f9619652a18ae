"""Automated ensemble regressor."""

import numbers
from abc import ABC

from sklearn.base import BaseEstimator, RegressorMixin

from varnex_ts_libs.utils.capacity import check_fits_in_memory
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.joint_optimizers.auto.dampelor import AutoRegression
from varnex_ts_libs.utils._shown import shown


def check_leader_count(n_leaders_for_ensemble, setting="n_leaders_for_ensemble"):
    """Refuse a leader count that is no whole number of at least 1: an ensemble of no pipeline
    would be fitted after the whole search and answer with nothing. `setting` names the count in
    the message."""
    n = n_leaders_for_ensemble
    if isinstance(n, bool) or not isinstance(n, numbers.Integral):
        raise TypeError("%s must be a whole number, got %s" % (setting, shown(n)))
    if n < 1:
        raise ValueError("%s must be at least 1, got %s" % (setting, shown(n)))


# Bytes that one bagged member of an ensemble surely takes: its seed in the seed array, its
# places in the lists of members and of their feature positions, the feature-position array
# object and the fitted copy of the estimator object (each several times more in fact).
_BYTES_PER_BAGGED_MEMBER = 256


# The settings that the constructor hands to the search object.
_SEARCH_SETTINGS = ("level", "save_prefix", "execution_platform", "cv", "scoring", "stages",
                    "execution_time_per_pipeline", "num_options_per_pipeline_for_random_search",
                    "num_option_per_pipeline_for_intelligent_search", "total_execution_time", "param_grid")


class VESKEnsemble(ABC):
    """Marker base of the ensemble estimators of the toolkit."""


class EnsembleRegressor(BaseEstimator, RegressorMixin, VESKEnsemble):
    """Automated regression by a "Bottom-Up" heuristic whose model stages are set up beforehand.

    With one leader and one bagged member the estimator answers with the best pipeline of its
    search; otherwise with a voting ensemble (``ensemble_type`` "voting") or a stacked ensemble
    (any other type) over the leading pipelines, which also gives percentile bounds: the spread of
    the bagged members' predictions, not a calibrated prediction interval.
    ``total_execution_time`` bounds the search; bagging the leaders of an ensemble comes after
    it.

    The first eleven parameters are the settings of the search, handed to ``AutoRegression``.

    Parameters
    ----------
    level : str, default="default"
        Search level; "default" (anything but "Early") also tunes the best paths.
    save_prefix : str, default="dampelor_output_"
        Prefix of the search's output files (stored only).
    execution_platform : str or None, default="spark_node_random_search"
        How the search tunes its paths.
    cv : int, splitter, list of (train, test) pairs or None, default=5
        Time-ordered folds of the search.
    scoring : str, callable or None, default=None
        Score of a candidate on a fold.
    stages : list of lists of estimators or None, default=None
        The stage graph, the regressors last.
    execution_time_per_pipeline : float, default=2
        Budget in seconds of one candidate.
    num_options_per_pipeline_for_random_search : int, default=10
        Random settings per path, random-search platforms.
    num_option_per_pipeline_for_intelligent_search : int, default=30
        Random settings per best path, other platforms.
    total_execution_time : float, default=10
        Budget in seconds of the whole search.
    param_grid : dict or None, default=None
        Extra or overriding hyper-parameter spaces.
    n_estimators_for_pred_interval : int, default=30
        Bagged copies of each leader (of the stack, for a stacked ensemble).
    bootstrap_for_pred_interval : bool, default=True
        Draw the rows of each copy with replacement.
    prediction_percentile : float, default=95
        Coverage in per cent of the bounds of ``predict_proba``.
    aggr_type_for_pred_interval : {"median", "mean"}, default="median"
        How the members' predictions are combined.
    n_leaders_for_ensemble : int, default=5
        Leading pipelines in an ensemble; with 1 and one bagged copy the best pipeline answers
        alone.
    max_samples_for_pred_interval : float or int, default=1.0
        Rows drawn for each copy: a fraction, or a count (a count above the rows means all).
    ensemble_type : str, default="voting"
        "voting" bags the leaders; any other value bags a stack of them.
    dampelor : AutoRegression or None, default=None
        A search object to use instead of a new one (how ``clone`` hands it back).

    Attributes
    ----------
    dampelor : AutoRegression
        The search, which holds the best pipeline and the fitted ensembles.
    """

    def __init__(self, level="default", save_prefix="dampelor_output_",
                 execution_platform="spark_node_random_search", cv=5, scoring=None, stages=None,
                 execution_time_per_pipeline=2, num_options_per_pipeline_for_random_search=10,
                 num_option_per_pipeline_for_intelligent_search=30, total_execution_time=10,
                 param_grid=None, n_estimators_for_pred_interval=30, bootstrap_for_pred_interval=True,
                 prediction_percentile=95, aggr_type_for_pred_interval="median",
                 n_leaders_for_ensemble=5, max_samples_for_pred_interval=1.0,
                 ensemble_type="voting", *, dampelor=None, **kwarg):
        search_settings = dict(
            level=level, save_prefix=save_prefix, execution_platform=execution_platform, cv=cv,
            scoring=scoring, stages=stages, execution_time_per_pipeline=execution_time_per_pipeline,
            num_options_per_pipeline_for_random_search=num_options_per_pipeline_for_random_search,
            num_option_per_pipeline_for_intelligent_search=num_option_per_pipeline_for_intelligent_search,
            total_execution_time=total_execution_time, param_grid=param_grid)
        self.dampelor = AutoRegression(**search_settings)
        for name, value in search_settings.items():
            setattr(self, name, value)
        self.n_estimators_for_pred_interval = n_estimators_for_pred_interval
        self.bootstrap_for_pred_interval = bootstrap_for_pred_interval
        self.prediction_percentile = prediction_percentile
        self.aggr_type_for_pred_interval = aggr_type_for_pred_interval
        self.n_leaders_for_ensemble = n_leaders_for_ensemble
        self.max_samples_for_pred_interval = max_samples_for_pred_interval
        self.ensemble_type = ensemble_type
        if dampelor is not None:
            self.dampelor = dampelor

    def set_params(self, **params):
        """Set parameters as scikit-learn's ``set_params`` does; a setting of the search (``cv``,
        ``total_execution_time``, ``stages``, ...) is also given to the search object, which holds
        its own copy from construction, so that the search runs with it (scikit-learn's model
        selection sets the parameters of a clone this way)."""
        super().set_params(**params)
        for name in _SEARCH_SETTINGS:
            if name in params:
                setattr(self.dampelor, name, params[name])
        return self

    def _single_pipeline_mode(self):
        return self.n_leaders_for_ensemble == 1 and self.n_estimators_for_pred_interval == 1

    def fit(self, X, y):
        """Search the stages and fit the best pipeline, or the voting or stacked ensemble of the leaders;
        returns self."""
        if self._single_pipeline_mode():
            # The best pipeline answers alone: no leaders are asked for, so a count of 1.0 is 1.
            self.dampelor.fit(X, y)
            return self
        check_leader_count(self.n_leaders_for_ensemble)
        # Checked before the search, which spends its whole time budget before the bagging
        # refuses a count below 1 or runs out of memory drawing the seeds of 2**31 members.
        n_members = self.n_estimators_for_pred_interval
        check_leader_count(n_members, "n_estimators_for_pred_interval")
        check_fits_in_memory(int(n_members) * _BYTES_PER_BAGGED_MEMBER, "n_estimators_for_pred_interval=%d" % n_members)
        max_samples = self.max_samples_for_pred_interval
        if isinstance(max_samples, numbers.Integral) and max_samples > X.shape[0]:
            max_samples = 1.0
        options = dict(n_estimators=int(n_members),  # numpy's unsigned counts fail in the bagging's job split
                       aggr_type=self.aggr_type_for_pred_interval,
                       bootstrap=self.bootstrap_for_pred_interval, max_samples=max_samples)
        if self.ensemble_type == "voting":
            self.dampelor.fit_voting_ensemble(X, y, self.n_leaders_for_ensemble, **options)
        else:
            self.dampelor.fit_stacked_ensemble(X, y, self.n_leaders_for_ensemble, **options)
        return self

    def predict(self, X):
        """The predictions for ``X`` of the best pipeline or of the fitted ensemble."""
        if self._single_pipeline_mode():
            return self.dampelor.predict(X)
        if self.ensemble_type == "voting":
            return self.dampelor.predict_voting_ensemble(X)
        return self.dampelor.predict_stacked_ensemble(X)

    def get_params(self, deep=True):
        """The constructor parameters, and the owned search object under "dampelor"."""
        params = BaseEstimator.get_params(self, deep=deep)
        params["dampelor"] = self.dampelor
        return params

    def predict_proba(self, X):
        """Prediction probability"""
        if self._single_pipeline_mode():
            raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0052E"))
        if self.ensemble_type == "voting":
            return self.dampelor.predict_voting_ensemble_interval(
                X, prediction_percentile=self.prediction_percentile)
        return self.dampelor.predict_stacked_ensemble_interval(
            X, prediction_percentile=self.prediction_percentile)
