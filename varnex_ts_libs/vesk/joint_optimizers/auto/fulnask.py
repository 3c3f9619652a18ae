"""Abstract roots of the automated pipeline searches, and the search over stage graphs.

The search explores a stage graph (a list of steps, each a list of alternative estimators)
bottom-up within a time budget:

1. every option of the last step (the regressors) is scored on the first option of each
   earlier step;
2. the best ``_top_k_bottom_nodes`` regressors are scored on every other combination of the
   earlier steps;
3. unless ``level`` is "Early", the best paths are tuned with random hyper-parameter settings,
   ``execution_round`` times: on the random-search platforms every scored path receives up to
   ``num_options_per_pipeline_for_random_search`` settings, best paths first; on any other
   platform the best ``_top_k_paths`` paths receive up to
   ``num_option_per_pipeline_for_intelligent_search`` settings each.

Each candidate is scored with the mean of ``scoring`` over the time-ordered folds of ``cv``: a
number of folds becomes scikit-learn's ``TimeSeriesSplit`` (with fewer folds on a short series,
so that every test fold keeps two rows), None a single split that holds out the last 30 % of
the rows, and a splitter or a list of (train, test) pairs is used as given. Behind a windowed
forecaster, whose windows' targets hold the next values of the series, a fold trains only on the
rows whose targets end before those of its test rows: the forecaster sets ``_target_overlap``, the
rows whose targets overlap, and the rows that near a fold's test rows are left out of its training
(on a series too short for that in any fold, the widest gap that leaves a fold a training row).
``total_execution_time`` and ``execution_time_per_pipeline`` are budgets in seconds, and the
search keeps them: before a regressor's first full fold it is timed on two small samples of
the largest training fold, and its cost per fold is extrapolated from them (at least linearly
in the rows, at most quadratically; real folds then replace the estimate); a fold whose expected
cost no longer fits the budget is not started; a candidate that cannot finish within its own or
the total budget is abandoned, and a gradient-boosting fit (xgboost, lightgbm, scikit-learn's
gradient boosting) that runs past the deadline is stopped between two boosting rounds and its
candidate abandoned. The first candidate is always scored. The total budget keeps back the time
that training the best pipeline so far on every row is expected to take (its scoring time scaled
from the training rows of the folds to all rows). The inner parallelism of every candidate is
capped to the cores this process may use and that other processes leave free: a per-output
wrapper's jobs times the threads of its estimator never exceed them, and the thread pools of the
native libraries (OpenMP, BLAS) are held to them while the search runs. All platforms, "spark"
and "celery" included, run in this process.

The random settings come from `PARAM_SPACES`, by the class name of each step's estimator (the
estimator inside a per-output wrapper); a ``param_grid`` dictionary of the same form, class
name to {parameter: a list of choices, a range in the form of `PARAM_SPACES` or a distribution
with ``rvs``}, extends or overrides it.
"""

import copy
import itertools
import logging
import math
import numbers
import os
import time
import warnings
from abc import ABC, abstractmethod

import numpy as np
from joblib import hash as _data_hash
from scipy import stats
from sklearn.base import BaseEstimator, clone
from sklearn.exceptions import NotFittedError
from sklearn.metrics import check_scoring
from sklearn.model_selection import TimeSeriesSplit
from sklearn.multioutput import MultiOutputRegressor, RegressorChain
from sklearn.pipeline import make_pipeline
from sklearn.utils import _safe_indexing, indexable
from sklearn.utils.validation import _num_samples
from threadpoolctl import threadpool_limits

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils.progress import Progress
from varnex_ts_libs.vesk.joint_optimizers.pipeline.dolvanth import VESKParamGrid  # noqa: F401
from varnex_ts_libs.vesk.joint_optimizers.pipeline.fresquel import VESKPipeline
from varnex_ts_libs.vesk.joint_optimizers.pipeline.graph import VESKGraph
from varnex_ts_libs.utils._shown import shown

LOGGER = logging.getLogger(__file__)
# Progress of a search (INFO) and its failed candidates (DEBUG), under the package's logger names:
# `LOGGER` is named by the module's file path, outside them.
_PROGRESS_LOGGER = logging.getLogger(__name__)

_EARLY_LEVEL = "Early"
_RANDOM_SEARCH_SUFFIX = "random_search"
_SEED = 0

# Random hyper-parameter spaces by estimator class name: ("log", lo, hi) is a log-uniform float,
# ("float", lo, hi) a uniform float and ("int", lo, hi) a uniform integer, both ends included; a
# list is a set of choices, each a value or one of these ranges. Every space but that of
# `LinearRegression` holds a continuous range, so a tuned path keeps receiving new settings.
_TREE_SPACE = {
    "n_estimators": ("int", 50, 300),
    "max_features": ("float", 0.2, 1.0),
    "min_samples_leaf": ("int", 1, 12),
    "max_depth": [None, ("int", 3, 24)],
}
_BOOSTING_SPACE = {
    "n_estimators": ("int", 50, 400),
    "learning_rate": ("log", 0.01, 0.3),
    "max_depth": ("int", 2, 8),
    "subsample": ("float", 0.5, 1.0),
}
PARAM_SPACES = {
    "LinearRegression": {"fit_intercept": [True, False]},
    "Ridge": {"alpha": ("log", 1e-3, 1e3)},
    "Lasso": {"alpha": ("log", 1e-4, 10.0)},
    "KNeighborsRegressor": {"n_neighbors": ("int", 1, 40), "weights": ["uniform", "distance"],
                            "p": [1, 2]},
    "SVR": {"C": ("log", 0.1, 1e3), "epsilon": ("log", 1e-3, 1.0),
            "gamma": ["scale", ("log", 1e-4, 1.0)]},
    "RandomForestRegressor": _TREE_SPACE,
    "ExtraTreesRegressor": _TREE_SPACE,
    "GradientBoostingRegressor": _BOOSTING_SPACE,
    "XGBRegressor": _BOOSTING_SPACE,
    "LGBMRegressor": {"n_estimators": ("int", 50, 400), "learning_rate": ("log", 0.01, 0.3),
                      "num_leaves": ("int", 8, 63), "subsample": ("float", 0.5, 1.0)},
    "HistGradientBoostingRegressor": {"learning_rate": ("log", 0.01, 0.3),
                                      "max_leaf_nodes": ("int", 8, 63),
                                      "l2_regularization": ("log", 1e-4, 1.0)},
}


class VESKAuto(ABC):
    """Base, abstract class that implements the default version of the pipeline on which the
    other automated pipelines build."""

    @abstractmethod
    def fit(self, X, y, **fit_params):
        pass

    @abstractmethod
    def predict(self, X):
        pass


class _StageDigraph(object):
    """Directed graph of a stage graph: a source node, one node per option, and an edge from
    every option of a step to every option of the next step."""

    def __init__(self, stages):
        self.nodes = [VESKPipeline.SOURCE_NODE_LABEL]
        self.edges = []
        previous = [VESKPipeline.SOURCE_NODE_LABEL]
        for step_index, options in enumerate(stages):
            current = [(step_index, option_index) for option_index in range(len(options))]
            self.nodes.extend(current)
            self.edges.extend(itertools.product(previous, current))
            previous = current

    def number_of_nodes(self):
        return len(self.nodes)

    def number_of_edges(self):
        return len(self.edges)


def _check_stages(stages):
    if not isinstance(stages, (list, tuple)) or len(stages) == 0:
        raise ValueError("the stages of the search must be a non-empty list of steps")
    for options in stages:
        if not isinstance(options, (list, tuple)) or len(options) == 0:
            raise ValueError("every step of the search must be a non-empty list of estimators")


def _seconds(budget, name):
    """The budget `name` in seconds: None is no limit, an integer too large for a float is an
    infinite budget of its sign; what is not a number of seconds (NaN, a bool, a text) is refused,
    since NaN would never be reached and end no search."""
    if budget is None:
        return math.inf
    if not isinstance(budget, (bool, np.bool_, str, bytes)):
        try:
            seconds = float(budget)
        except OverflowError:
            seconds = math.inf if budget > 0 else -math.inf
        except (TypeError, ValueError):
            seconds = math.nan
        if not math.isnan(seconds):
            return seconds
    raise ValueError("%s must be a number of seconds or None, got %r" % (name, budget))


def _resolve_cv(cv, n_samples):
    from varnex_ts_libs.vesk.joint_optimizers.cv.fenwarly import TimeSeriesTrainTestSplit

    if isinstance(cv, bool):
        raise ValueError("cv must be a positive number of folds, a splitter or a list of splits")
    # A test part of one row leaves a score such as r2 undefined: short series test on two rows
    # wherever a training row remains (from three rows on).
    least_test = 2 if n_samples >= 3 else 1
    if cv is None or (isinstance(cv, numbers.Integral) and cv == 1):
        return TimeSeriesTrainTestSplit(n_test_size=max(least_test, int(n_samples * 0.3)))
    if isinstance(cv, numbers.Integral):
        if cv < 1:
            raise ValueError("cv must be a positive number of folds, a splitter or a list of splits")
        if n_samples < 6:
            # two folds of n_samples // 3 rows would test on one row each, and fewer than three
            # rows hold no two folds: two folds of two rows where they fit, else one split
            if n_samples == 5:
                return TimeSeriesSplit(n_splits=2, test_size=2)
            return TimeSeriesTrainTestSplit(n_test_size=least_test)
        # keep at least two rows in every test fold of a short series
        n_splits = min(int(cv), max(2, n_samples // 3 - 1))
        return TimeSeriesSplit(n_splits=n_splits)
    return cv


def _distances(train, test):
    """For every row of `train`, its distance in rows to the nearest row of `test`."""
    train = np.asarray(train)
    test = np.sort(np.asarray(test))
    at = np.searchsorted(test, train)
    below = np.abs(train - test[np.clip(at - 1, 0, len(test) - 1)])
    above = np.abs(test[np.clip(at, 0, len(test) - 1)] - train)
    return np.minimum(below, above)


def _apart(train, test, gap):
    """The rows of `train` more than `gap` rows away from every row of `test`."""
    train = np.asarray(train)
    if gap <= 0 or len(train) == 0 or len(test) == 0:
        return train
    return train[_distances(train, test) > gap]


def _widest_gap(splits):
    """The widest gap that leaves at least one fold of `splits` a training row."""
    rooms = [int(_distances(train, test).max()) for train, test in splits if len(train) and len(test)]
    return max(rooms, default=1) - 1


def _splits(cv, X, y, gap=0):
    """The (train, test) folds of `cv` on (X, y). With a `gap`, a fold trains only on the rows
    more than `gap` rows away from its test rows (rows whose targets overlap those of the test
    rows, as the targets of neighbouring windows of a series do); a fold left without training
    rows is dropped. On a series too short to keep the whole gap in any fold, the gap narrows to
    the widest that leaves a fold a training row."""
    splitter = _resolve_cv(cv, _num_samples(X))
    if hasattr(splitter, "split"):
        splits = list(splitter.split(X, y))
    else:
        splits = list(splitter)
    if not splits:
        raise ValueError("cv must give at least one (train, test) split, got none")
    if gap > 0:
        narrowed = min(gap, _widest_gap(splits))
        if narrowed < gap:
            _PROGRESS_LOGGER.info("the series is too short to keep %d rows between the training and "
                                  "the test rows of a fold: the folds keep %d", gap, max(0, narrowed))
        apart = [(_apart(train, test, narrowed), test) for train, test in splits]
        splits = [(train, test) for train, test in apart if len(train)] or splits
    return splits


def _inner_estimator(step):
    """The estimator inside a per-output wrapper, with the parameter prefix that reaches it."""
    if isinstance(step, (MultiOutputRegressor, RegressorChain)):
        return step.estimator, "estimator__"
    return step, ""


def _is_range(spec):
    return (isinstance(spec, tuple) and len(spec) == 3
            and isinstance(spec[0], str) and spec[0] in ("log", "float", "int"))


def _check_space(class_name, space):
    """Refuse a `param_grid` entry that `_draw` cannot draw from, naming the class and the
    parameter: every space maps parameter names to a range of `PARAM_SPACES` (positive ends
    for "log", low <= high and an integer between them for "int"), a distribution with ``rvs``
    or a non-empty collection of choices."""
    try:
        space = dict(space)
    except (TypeError, ValueError):
        raise ValueError("param_grid[%r] must map parameter names to their choices, got %s"
                         % (class_name, shown(space))) from None
    for param, spec in space.items():
        what = "param_grid[%r][%r]" % (class_name, param)
        if hasattr(spec, "rvs"):
            continue
        if _is_range(spec):
            ranges = [spec]
        else:
            try:
                if isinstance(spec, (str, bytes)):
                    # its characters are no choices: "linear" drew the kernels "l", "i", ...
                    raise TypeError
                choices = list(spec)
            except TypeError:
                raise ValueError("%s must be a range, a distribution or a list of choices, got %s"
                                 % (what, shown(spec))) from None
            if not choices:
                raise ValueError("%s must hold at least one choice" % what)
            ranges = [choice for choice in choices if _is_range(choice)]
        for kind, low, high in ranges:
            if kind == "log" and not (low > 0 and high > 0):
                raise ValueError("%s: a log range needs positive ends, got %s" % (what, shown((kind, low, high))))
            if kind == "int" and not low <= high:
                raise ValueError("%s: an int range needs low <= high, got %s" % (what, shown((kind, low, high))))
            if kind == "int" and math.ceil(low) > math.floor(high):
                raise ValueError("%s: an int range needs an integer between its ends, got %s"
                                 % (what, shown((kind, low, high))))


def _draw(rng, spec):
    if _is_range(spec):
        kind, low, high = spec
        if kind == "log":
            return float(math.exp(rng.uniform(math.log(low), math.log(high))))
        if kind == "float":
            return float(rng.uniform(low, high))
        # the integers between fractional ends, not those of the truncated ends
        return int(rng.integers(math.ceil(low), math.floor(high) + 1))
    if hasattr(spec, "rvs"):
        return spec.rvs(random_state=int(rng.integers(0, 2 ** 31 - 1)))
    choices = list(spec)
    choice = choices[int(rng.integers(0, len(choices)))]
    return _draw(rng, choice) if _is_range(choice) else choice


def _as_searched(value):
    """`value`, a setting of the search, as the search reads it: a frozen scipy distribution (at
    any depth of dictionaries, lists and tuples) without its own generator. `_draw` seeds every
    draw and never reads that generator, numpy's global one unless the distribution was given
    one, yet a pickled distribution holds it, so that any use of numpy's global generator between
    two fits made the same settings look changed."""
    if isinstance(value, dict):
        return {key: _as_searched(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)) and type(value) in (list, tuple):
        return type(value)(_as_searched(item) for item in value)
    if hasattr(value, "rvs") and isinstance(getattr(value, "dist", None), (stats.rv_continuous, stats.rv_discrete)):
        value = copy.deepcopy(value)
        value.random_state = 0
    return value


def _available_cores():
    """The number of cores this process may run on that other processes do not keep busy: the
    cores of its affinity less the recent load of the others (at least one)."""
    try:
        cores = max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        cores = max(1, os.cpu_count() or 1)
    try:
        others = max(0.0, os.getloadavg()[0] - 1.0)
    except (AttributeError, OSError):
        return cores
    return max(1, min(cores, int(cores - others + 0.5)))


# Estimators whose n_jobs=None means every core (their own thread pools), not one.
_ALL_CORES_WHEN_UNSET = frozenset(("XGBRegressor", "LGBMRegressor"))


def _jobs(estimator, cores):
    """The number of parallel workers `estimator` would use, resolved against `cores`."""
    n_jobs = estimator.get_params(deep=False).get("n_jobs")
    if n_jobs is None:
        return cores if type(estimator).__name__ in _ALL_CORES_WHEN_UNSET else 1
    n_jobs = int(n_jobs)
    if n_jobs < 0:
        n_jobs = cores + 1 + n_jobs
    return max(1, n_jobs)


def _cap_jobs(pipeline, cores):
    """Caps the ``n_jobs`` of every step of `pipeline` so that its workers never exceed `cores`:
    a per-output wrapper keeps at most `cores` jobs and its estimator at most the cores left
    to each of them."""
    for _, step in pipeline.steps:
        if not hasattr(step, "get_params"):
            continue
        inner, _ = _inner_estimator(step)
        outer = 1
        if "n_jobs" in step.get_params(deep=False):
            outer = min(_jobs(step, cores), cores)
            _set_jobs(step, outer)
        if inner is not step and "n_jobs" in inner.get_params(deep=False):
            _set_jobs(inner, min(_jobs(inner, cores), max(1, cores // outer)))
    return pipeline


def _set_jobs(estimator, n_jobs):
    """Sets ``n_jobs`` where it changes the number of workers, or where leaving it unset would
    let the estimator's own thread pool take every core."""
    current = estimator.get_params(deep=False).get("n_jobs")
    unset_means_all = current is None and type(estimator).__name__ in _ALL_CORES_WHEN_UNSET
    if unset_means_all or (current is not None and current != n_jobs):
        estimator.set_params(n_jobs=n_jobs)


class _Deadline(object):
    """True once `deadline` (a `time.perf_counter` reading, the same clock in every process of the
    machine) has passed; called as scikit-learn's boosting monitor. Defined at module level so that
    a regressor holding it pickles into the worker processes of a parallel wrapper."""

    def __init__(self, deadline):
        self.deadline = deadline

    def __call__(self, *args):
        return time.perf_counter() >= self.deadline


class _LGBMDeadline(_Deadline):
    """lightgbm callback: stops the fit between two rounds once the deadline has passed."""

    def __call__(self, env):
        if _Deadline.__call__(self):
            from lightgbm.callback import EarlyStopException

            raise EarlyStopException(env.iteration, env.evaluation_result_list or [])


_XGB_DEADLINE_CLASS = []


def _xgb_deadline(deadline):
    """xgboost callback stopping the fit between two rounds once `deadline` has passed, or None
    when xgboost is not installed. Its class derives from xgboost's callback base, which is only
    imported here; an instance pickles as a call of this function."""
    if not _XGB_DEADLINE_CLASS:
        try:
            from xgboost.callback import TrainingCallback
        except ImportError:
            return None

        class _XGBDeadline(TrainingCallback):
            def __init__(self, deadline):
                super().__init__()
                self.passed = _Deadline(deadline)

            def after_iteration(self, model, epoch, evals_log):
                return self.passed()

            def __reduce__(self):
                return _xgb_deadline, (self.passed.deadline,)

        _XGB_DEADLINE_CLASS.append(_XGBDeadline)
    return _XGB_DEADLINE_CLASS[0](deadline)


def _deadline_callbacks(deadline):
    """Stops a boosting fit between two rounds once `deadline` (a `time.perf_counter` reading)
    has passed: (xgboost callback or None, lightgbm callback or None, scikit-learn monitor).
    All three pickle, so that they reach the workers of a parallel multi-output wrapper."""
    lgbm_callback = None
    try:
        import lightgbm.callback  # noqa: F401

        lgbm_callback = _LGBMDeadline(deadline)
    except ImportError:
        pass
    return _xgb_deadline(deadline), lgbm_callback, _Deadline(deadline)


def _stop_at(model, deadline):
    """Makes the regressor of a fold's `model` stop at `deadline` where it allows it; returns
    the fit parameters that carry the stop (constructor callbacks are set on `model` itself)."""
    name, step = model.steps[-1]
    inner, prefix = _inner_estimator(step)
    kind = type(inner).__name__
    xgb_callback, lgbm_callback, monitor = _deadline_callbacks(deadline)
    if kind == "XGBRegressor" and xgb_callback is not None:
        step.set_params(**{prefix + "callbacks": [xgb_callback]})
        return {}
    if kind == "LGBMRegressor" and lgbm_callback is not None:
        return {name + "__callbacks": [lgbm_callback]}
    if kind == "GradientBoostingRegressor":
        return {name + "__monitor": monitor}
    return {}


class _Candidate(object):
    __slots__ = ("path", "pipeline", "params")

    def __init__(self, path, pipeline, params):
        self.path = path
        self.pipeline = pipeline
        self.params = params


class _Clock(object):
    """Time budgets of one search and the cost per training row seen per regressor."""

    def __init__(self, total, per_pipeline):
        self.start = time.perf_counter()
        self.deadline = self.start + total
        self.per_pipeline = per_pipeline
        # seconds per training row of a fold, at the size scale 1, per regressor option
        self.row_cost = {}
        # regressors timed on real folds (the others hold an estimate from small samples)
        self.measured = set()
        # time kept back for training the best pipeline on all rows once the search ends
        self.reserve = 0.0

    def now(self):
        return time.perf_counter()

    def limit(self):
        return self.deadline - self.reserve

    def expired(self):
        return self.now() >= self.limit()

    @staticmethod
    def _size_scale(candidate):
        """How much longer than a 100-tree model a candidate's ensembles take to fit."""
        n_estimators = [value for key, value in candidate.params.items()
                        if key.endswith("n_estimators") and isinstance(value, numbers.Number)]
        return max(1.0, max(n_estimators) / 100.0) if n_estimators else 1.0

    def known(self, candidate):
        return candidate.path[-1] in self.row_cost

    def expected_fold_cost(self, candidate, train_rows):
        return self.row_cost.get(candidate.path[-1], 0.0) * train_rows * self._size_scale(candidate)

    def estimate(self, candidate, seconds, train_rows):
        """An estimate of a fold of `train_rows` rows, from small samples."""
        self.row_cost[candidate.path[-1]] = seconds / max(1, train_rows) / self._size_scale(candidate)

    def record(self, candidate, seconds, train_rows):
        """A real fold's time: it replaces an estimate and raises an earlier measurement."""
        key = candidate.path[-1]
        rate = seconds / max(1, train_rows) / self._size_scale(candidate)
        if key in self.measured:
            rate = max(rate, self.row_cost[key])
        self.row_cost[key] = rate
        self.measured.add(key)


class VESKAutoPipeline(VESKAuto, BaseEstimator):
    """Base, abstract class."""

    @abstractmethod
    def __init__(self, level, save_prefix, execution_platform, cv, scoring, stages,
                 execution_time_per_pipeline, num_options_per_pipeline_for_random_search,
                 num_option_per_pipeline_for_intelligent_search, total_execution_time,
                 bayesian_paramgrid, rbopt_paramgrid, param_grid, execution_round, **kwarg):
        self.level = level
        self.save_prefix = save_prefix
        self.execution_platform = execution_platform
        self.cv = cv
        self.scoring = scoring
        self.stages = stages
        self.execution_time_per_pipeline = execution_time_per_pipeline
        self.num_options_per_pipeline_for_random_search = num_options_per_pipeline_for_random_search
        self.num_option_per_pipeline_for_intelligent_search = num_option_per_pipeline_for_intelligent_search
        self.total_execution_time = total_execution_time
        self.bayesian_paramgrid = bayesian_paramgrid
        self.rbopt_paramgrid = rbopt_paramgrid
        self.execution_round = execution_round
        self._top_k_bottom_nodes = 3
        self._top_k_paths = 3
        self.best_score_so_far = None
        self.explored_estimator = []
        self.explored_score = []
        self.csv_filename = ""
        self.dill_filename = ""
        self.estimator_id = 1
        self.best_path_info = None
        self.number_of_combinations = 0
        self.param_grid = param_grid
        if execution_platform == "spark":
            self.execution_platform = "spark_node_random_search"
        elif execution_platform == "celery":
            self.execution_platform = "celery_node_random_search"
        if execution_platform is None:
            self.execution_platform = "spark_node_random_search"
        if kwarg and "best_estimator_so_far" in kwarg:
            self.best_estimator_so_far = kwarg["best_estimator_so_far"]
        else:
            self.best_estimator_so_far = None

    @abstractmethod
    def _initialize_default_stages(self):
        pass

    def _get_sklearn_str_repr(self, sk_pipeline):
        text = "["
        for step in sk_pipeline.steps:
            text += str(step) + ","
        text += "]"
        return text.replace(" ", "").replace("\n", "")

    @abstractmethod
    def fit(self, X, y):
        if self.best_estimator_so_far:
            self.best_estimator_so_far.fit(X, y)
            return self
        raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0016E"))

    @abstractmethod
    def predict(self, X):
        if self.best_estimator_so_far:
            return self.best_estimator_so_far.predict(X)
        raise NotFittedError(Messages.get_message(message_id="VARNEXTSLIBS0016E"))

    def predict_proba(self, X):
        if not self.best_estimator_so_far:
            return None
        names = dir(self.best_estimator_so_far)
        if "predict_proba" in names:
            return self.best_estimator_so_far.predict_proba(X)
        if "decision_function" in names:
            return self.best_estimator_so_far.decision_function(X)
        raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0017E"))

    def get_params(self, deep=True):
        params = BaseEstimator.get_params(self, deep=deep)
        params.pop("best_estimator_so_far", None)
        params["best_estimator_so_far"] = self.best_estimator_so_far
        return params

    # ------------------------------------------------------------------ the search

    def get_leaders(self, num_leader):
        """Unfitted copies of the ``num_leader`` best pipelines of the last search, best first
        (all of them when fewer were scored)."""
        board = getattr(self, "_leaderboard", None)
        if not board:
            raise NotFittedError(Messages.get_message(message_id="VARNEXTSLIBS0016E"))
        count = max(0, int(num_leader))
        return [clone(pipeline) for _, pipeline in board[:count]]

    def _fold_gap(self):
        """Rows kept between the training and the test rows of every fold: a windowed
        forecaster sets it (``_target_overlap``) to the rows whose targets overlap."""
        return max(0, int(getattr(self, "_target_overlap", 0) or 0))

    def _search_settings(self):
        """The settings the search reads, by name: each value's hash, or for a value that cannot be
        pickled (a lambda as scoring) the object itself, compared by identity. The best pipeline
        is left out: the search itself sets it."""
        params = BaseEstimator.get_params(self, deep=False)
        params.pop("best_estimator_so_far", None)
        settings = []
        for name in sorted(params):
            try:
                settings.append((name, _data_hash(_as_searched(params[name]))))
            except Exception:
                settings.append((name, "id", id(params[name])))
        return tuple(settings)

    def _search_if_needed(self, X, y, need_leaders=True):
        """Run the search on (X, y) unless the last search ran on the same data with the same
        settings, or a best pipeline was handed in and only that pipeline is needed."""
        key = _data_hash((X, y, self._fold_gap(), self._search_settings()))
        searched_on = getattr(self, "_searched_on", None)
        if searched_on == key:
            return
        if searched_on is None and not need_leaders and self.best_estimator_so_far:
            return
        self._search(X, y)
        self._searched_on = key

    def _search(self, X, y):
        cores = _available_cores()
        with threadpool_limits(limits=cores):
            self._search_on(X, y, cores)

    def _search_on(self, X, y, cores):
        clock = _Clock(_seconds(self.total_execution_time, "total_execution_time"),
                       _seconds(self.execution_time_per_pipeline, "execution_time_per_pipeline"))
        stages = self._initialize_default_stages()
        if stages is None:
            from varnex_ts_libs.vesk.joint_optimizers.utils.fimbrolt import get_flat_dag
            stages = get_flat_dag()
        _check_stages(stages)
        if self.level != _EARLY_LEVEL and isinstance(self.param_grid, dict):
            for class_name, space in self.param_grid.items():
                _check_space(class_name, space)
        X, y = indexable(X, y)
        splits = _splits(self.cv, X, y, self._fold_gap())
        n_samples = _num_samples(X)
        train_rows = max(1, sum(len(train) for train, _ in splits))
        # A per-output wrapper around a single output is its regressor alone. A target of one
        # column counts as one output: the bagged ensembles built from the leaders hand their
        # members such a target as a one-dimensional array, which the wrappers refuse.
        single_output = np.ndim(y) == 1 or (np.ndim(y) == 2 and np.shape(y)[1] == 1)
        graph = VESKGraph()
        graph._stages = stages
        graph._graph = _StageDigraph(stages)
        graph.paths = list(itertools.product(*[range(len(options)) for options in stages]))
        self.search_pipeline_ = VESKPipeline()
        self.search_pipeline_._veskgraph = graph

        self.number_of_combinations = len(graph.paths)
        self.explored_estimator = []
        self.explored_score = []
        self.estimator_id = 1
        board = []
        best_by_path = {}
        tried = set()
        state = {"first": True, "error": None}
        rng = np.random.default_rng(_SEED)
        progress = Progress(_PROGRESS_LOGGER, "regression search")

        def build(path):
            steps = []
            for step_index, option_index in enumerate(path):
                step = clone(stages[step_index][option_index])
                if single_output and isinstance(step, (MultiOutputRegressor, RegressorChain)):
                    step = clone(step.estimator)
                steps.append(step)
            return _cap_jobs(make_pipeline(*steps), cores)

        def evaluate(candidate):
            signature = (candidate.path, self._setting(candidate.pipeline))
            if signature in tried:
                return
            tried.add(signature)
            left = clock.limit() - clock.now()
            progress.step("candidate {} ({} stage combinations; {})".format(
                " -> ".join(type(step).__name__ for _, step in candidate.pipeline.steps), len(graph.paths),
                "no time budget" if math.isinf(left) else "%.1f s of the budget left" % max(0.0, left)))
            started = clock.now()
            score = self._score_candidate(candidate, X, y, splits, clock, state)
            self.estimator_id += 1
            if score is None:
                return
            if not board or score > max(entry[0] for entry in board):
                # a new best: keep back what training it on every row is expected to take
                clock.reserve = (clock.now() - started) * n_samples / train_rows
            self.explored_estimator.append(candidate.pipeline)
            self.explored_score.append(score)
            board.append((score, candidate.pipeline))
            if candidate.path not in best_by_path or best_by_path[candidate.path] < score:
                best_by_path[candidate.path] = score

        def ranked_paths():
            return sorted(best_by_path, key=lambda path: -best_by_path[path])

        last = len(stages) - 1
        upstream_default = tuple(0 for _ in range(last))
        # 1. bottom nodes on the default upstream options
        for option_index in range(len(stages[last])):
            if clock.expired() and not state["first"]:
                break
            path = upstream_default + (option_index,)
            evaluate(_Candidate(path, build(path), {}))
        # 2. the best bottom nodes on every other upstream combination
        bottom_scores = {}
        for path, score in best_by_path.items():
            bottom_scores[path[-1]] = max(score, bottom_scores.get(path[-1], -math.inf))
        top_bottom = sorted(bottom_scores, key=lambda node: -bottom_scores[node])
        top_bottom = top_bottom[:self._top_k_bottom_nodes]
        upstream_all = list(itertools.product(*[range(len(options)) for options in stages[:last]]))
        for option_index in top_bottom:
            for upstream in upstream_all:
                if clock.expired():
                    break
                path = tuple(upstream) + (option_index,)
                if path not in best_by_path:
                    evaluate(_Candidate(path, build(path), {}))
        # 3. random tuning of the best paths
        if self.level != _EARLY_LEVEL:
            random_mode = str(self.execution_platform).endswith(_RANDOM_SEARCH_SUFFIX)
            if random_mode:
                n_settings = self.num_options_per_pipeline_for_random_search
            else:
                n_settings = self.num_option_per_pipeline_for_intelligent_search
            n_settings = int(n_settings) if n_settings else 0
            rounds = max(1, int(self.execution_round or 1))
            # The counts of rounds and settings bound the tuning, the clock ends it: once the budget
            # is spent (or no path was scored) no further round or setting is gone through.
            for _ in range(rounds):
                paths = ranked_paths()
                if not random_mode:
                    paths = paths[:self._top_k_paths]
                if not paths or clock.expired():
                    break
                for _ in range(n_settings):
                    if clock.expired():
                        break
                    for path in paths:
                        if clock.expired():
                            break
                        pipeline = build(path)
                        params = self._draw_params(pipeline, rng)
                        if not params:
                            continue
                        pipeline.set_params(**params)
                        evaluate(_Candidate(path, pipeline, params))

        if not board:
            error = state["error"]
            raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0016E")) from error
        board.sort(key=lambda entry: -entry[0])
        self._leaderboard = board
        self.best_score_so_far = board[0][0]
        self.best_estimator_so_far = clone(board[0][1])
        self.best_path_info = self._get_sklearn_str_repr(board[0][1])
        progress.done(f"best {self.best_path_info}, score {self.best_score_so_far:.4g}, "
                      f"{len(board)} of {self.estimator_id - 1} candidates scored")
        _PROGRESS_LOGGER.debug("search scored %d of %d candidates in %.2f s", len(board),
                               self.estimator_id - 1, clock.now() - clock.start)

    def _tunable(self, pipeline):
        """(parameter key of `pipeline`, its space) of every parameter that tuning draws; the
        ``param_grid`` is read only where tuning draws from it (and checked it first)."""
        tuning = self.level != _EARLY_LEVEL and isinstance(self.param_grid, dict)
        grid = self.param_grid if tuning else {}
        tunable = []
        for name, step in pipeline.steps:
            inner, prefix = _inner_estimator(step)
            class_name = type(inner).__name__
            space = dict(PARAM_SPACES.get(class_name, {}))
            space.update(grid.get(class_name, {}))
            known = inner.get_params(deep=False)
            for param, spec in space.items():
                if param in known:
                    tunable.append((name + "__" + prefix + param, spec))
        return tunable

    def _draw_params(self, pipeline, rng):
        return {key: _draw(rng, spec) for key, spec in self._tunable(pipeline)}

    def _setting(self, pipeline):
        """The values that `pipeline` holds for the tuned parameters, as text: a drawn setting that
        repeats an option's own values (Ridge's alpha 1.0, LinearRegression's fit_intercept True)
        is the setting of the untuned path, and the same pipeline is scored once."""
        values = pipeline.get_params(deep=True)
        return tuple(sorted((key, repr(values[key])) for key, _ in self._tunable(pipeline)))

    def _probe(self, candidate, X, y, splits, clock, state):
        """Times the candidate on two small samples of the newest rows of the largest training
        fold (the second twice the first) and records the cost it extrapolates for a full fold:
        at least linear and at most quadratic in the rows. False when the candidate failed or
        the probe itself ran out of time: its own or the total budget, or what is left of them is
        less than the second sample takes at least (twice the first)."""
        train, test = max(splits, key=lambda split: len(split[0]))
        n_train = len(train)
        small = min(n_train, max(32, n_train // 16))
        sizes = [small] if 2 * small >= n_train else [small, 2 * small]
        times = []
        deadline = min(clock.limit(), clock.now() + clock.per_pipeline)
        for size in sizes:
            if clock.now() + 2.0 * sum(times) >= deadline:
                return False
            rows = train[n_train - size:]
            started = clock.now()
            try:
                model = clone(candidate.pipeline)
                fit_params = _stop_at(model, deadline)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    model.fit(_safe_indexing(X, rows), _safe_indexing(y, rows), **fit_params)
                    if clock.now() >= deadline:
                        return False
                    model.predict(_safe_indexing(X, test))
            except Exception as error:  # a failing candidate is skipped, the search goes on
                _PROGRESS_LOGGER.debug("candidate %s failed on a sample: %s", candidate.path, error)
                state["error"] = error
                return False
            times.append(max(clock.now() - started, 1e-6))
        if len(sizes) == 1:
            cost = times[0] * n_train / sizes[0] if sizes[0] < n_train else times[0]
        else:
            exponent = min(2.0, max(1.0, math.log(times[1] / times[0]) / math.log(2.0)))
            cost = times[1] * (n_train / sizes[1]) ** exponent
        clock.estimate(candidate, cost, n_train)
        return True

    def _score_candidate(self, candidate, X, y, splits, clock, state):
        """Mean score of the candidate over the folds, or None when it failed or ran out of
        time."""
        forced = state["first"]
        if not forced and not clock.known(candidate):
            if not self._probe(candidate, X, y, splits, clock, state):
                return None
        fold_costs = [clock.expected_fold_cost(candidate, len(train)) for train, _ in splits]
        if not forced and sum(fold_costs) > clock.per_pipeline:
            return None
        started = clock.now()
        deadline = min(clock.limit(), started + clock.per_pipeline)
        scores = []
        scorer = None
        for fold_index, (train, test) in enumerate(splits):
            fold_start = clock.now()
            if not forced and fold_start + clock.expected_fold_cost(candidate, len(train)) > deadline:
                return None
            try:
                model = clone(candidate.pipeline)
                fit_params = {} if forced else _stop_at(model, deadline)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    model.fit(_safe_indexing(X, train), _safe_indexing(y, train), **fit_params)
                    if not forced and clock.now() >= deadline:
                        return None  # stopped at the deadline, or past it: abandoned
                    if scorer is None:
                        scorer = check_scoring(model, scoring=self.scoring)
                    score = float(scorer(model, _safe_indexing(X, test), _safe_indexing(y, test)))
            except Exception as error:  # a failing candidate is skipped, the search goes on
                _PROGRESS_LOGGER.debug("candidate %s failed: %s", candidate.path, error)
                state["error"] = error
                return None
            clock.record(candidate, clock.now() - fold_start, len(train))
            if not np.isfinite(score):
                return None
            scores.append(score)
            # abandon a candidate that cannot finish within its own or the total budget
            remaining = len(splits) - fold_index - 1
            if not forced and remaining:
                now = clock.now()
                still_needed = sum(clock.expected_fold_cost(candidate, len(train))
                                   for train, _ in splits[fold_index + 1:])
                if (now - started + still_needed > clock.per_pipeline
                        or now + still_needed > clock.limit()):
                    return None
        state["first"] = False
        return float(np.mean(scores)) if scores else None
