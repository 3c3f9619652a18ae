"""Window length, parallelism and estimator-type helpers of the windowed estimators.

`get_max_lookback` is the one definition of the number of consecutive rows a lookback
setting spans; `get_optimized_n_jobs` resolves an ``n_jobs`` setting; the two type tests
recognise Keras regressor wrappers and scikit-learn estimators; `prepare_regressor` builds the
automated regression estimator of a windowed pipeline by name.
"""

from multiprocessing import cpu_count

from sklearn.base import BaseEstimator

from varnex_ts_libs.utils.messages.messages import Messages, _printable
from varnex_ts_libs.vesk.estimators.regression.drisvane import EnsembleRegressor
from varnex_ts_libs.vesk.joint_optimizers.auto.dampelor import AutoRegression
from varnex_ts_libs.vesk.joint_optimizers.utils import fimbrolt
from varnex_ts_libs.vesk.joint_optimizers.utils.fimbrolt import (  # noqa: F401
    complete_mino_flat_dag, flat_reg_dag, lgbm_dag, lgbm_multi_dag, mimo_flat_dag,
    multi_output_flat_dag, multi_output_tiny_dag, regression_chain_flat_dag,
    regression_chain_tiny_dag, tiny_reg_dag, xgb_dag, xgboost_multi_dag)

try:
    from tensorflow.keras.wrappers.scikit_learn import KerasRegressor
except ImportError:
    try:
        from scikeras.wrappers import KerasRegressor
    except ImportError:
        KerasRegressor = None

if KerasRegressor is None:
    try:
        import tensorflow  # noqa: F401  (loads TensorFlow when it is installed)
    except ImportError:
        pass

    from sklearn.base import RegressorMixin

    class KerasRegressor(BaseEstimator, RegressorMixin):
        """Scikit-learn regressor around a Keras model.

        ``model`` is a compiled Keras model or a callable that returns one; ``fit`` trains it
        for ``epochs`` with ``batch_size`` and ``predict`` returns its predictions, flattened
        to one dimension for a single output.

        Parameters
        ----------
        model : Keras model, callable or None, default=None
            A compiled Keras model, or a callable without ``fit`` that builds one at each
            ``fit``; ``fit`` needs one of them. A compiled model is trained in place, so a
            second ``fit`` goes on from the weights of the first; a callable starts every
            ``fit`` from a new model.
        epochs : int, default=1
            Training epochs of ``fit``.
        batch_size : int, default=32
            Rows per training batch.
        verbose : int, default=0
            Keras' verbosity of ``fit`` and ``predict``.

        Attributes
        ----------
        model_ : Keras model
            The trained model.
        """

        def __init__(self, model=None, epochs=1, batch_size=32, verbose=0):
            self.model = model
            self.epochs = epochs
            self.batch_size = batch_size
            self.verbose = verbose

        def fit(self, X, y):
            if self.model is None:
                raise ValueError("KerasRegressor needs a model or a function that builds one")
            model = self.model() if callable(self.model) and not hasattr(self.model, "fit") else self.model
            model.fit(X, y, epochs=self.epochs, batch_size=self.batch_size, verbose=self.verbose)
            self.model_ = model
            return self

        def predict(self, X):
            if not hasattr(self, "model_"):
                from sklearn.exceptions import NotFittedError
                raise NotFittedError("KerasRegressor is not fitted")
            pred = self.model_.predict(X, verbose=self.verbose)
            if getattr(pred, "ndim", 1) == 2 and pred.shape[1] == 1:
                pred = pred.ravel()
            return pred

MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING = [KerasRegressor]
MODEL_TYPES_SUPPORTED_AS_ESTIMATOR = [KerasRegressor, BaseEstimator]


def get_max_lookback(lookback_win):
    """Return the number of rows one window of ``lookback_win`` spans.

    An integer is its own length; a list holds one entry per feature column, either a window
    length or a list of lags (whose span is the largest lag plus one), and the longest entry
    decides. Anything that is not a list is returned unchanged.
    """
    if not isinstance(lookback_win, list):
        return lookback_win
    longest = -1
    for entry in lookback_win:
        if isinstance(entry, list):
            candidate = max(entry) + 1
        else:
            candidate = entry
        if longest < candidate:
            longest = candidate
    return longest


def get_optimized_n_jobs(n_jobs=-1, no_outputs=1):
    """Resolve ``n_jobs`` against the CPU count and cap it at the number of outputs.

    -1 means the CPU count minus one and a setting below 1 becomes 1; the cap is applied after
    that, so a ``no_outputs`` below 1 is returned unchanged.
    """
    if n_jobs == -1:
        n_jobs = cpu_count() - 1
    if n_jobs < 1:
        n_jobs = 1
    if n_jobs < no_outputs:
        return n_jobs
    return no_outputs


def check_model_type_is_dl(model):
    """True when ``model`` is a Keras regressor wrapper."""
    for model_type in MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING:
        if isinstance(model, model_type):
            return True
    return False


def check_object_is_estimator(model):
    """True when ``model`` is an estimator instance (scikit-learn or Keras wrapper)."""
    for model_type in MODEL_TYPES_SUPPORTED_AS_ESTIMATOR:
        if isinstance(model, model_type):
            return True
    return False


def prepare_regressor(dag_granularity, total_execution_time, execution_time_per_pipeline, r_type,
                      execution_platform="spark_node_random_search", n_leaders_for_ensemble=1,
                      n_estimators_for_pred_interval=5, max_samples_for_pred_interval=1.0,
                      ensemble_type="voting", n_jobs=-1):
    """Build the automated regressor ``r_type`` ("AutoRegressor" or "AutoEnsemble") over the
    stage graph named ``dag_granularity``; return the pair (``r_type``, estimator)."""
    if n_jobs == 0:
        n_jobs = 1
    options = {
        "total_execution_time": total_execution_time,
        "execution_time_per_pipeline": execution_time_per_pipeline,
        "execution_platform": execution_platform,
    }
    regressors = {"AutoRegressor": AutoRegression, "AutoEnsemble": EnsembleRegressor}
    if r_type not in regressors:
        # str(): the catalogue drops a None argument, and the text would then lack a value to fill
        raise Exception(Messages.get_message(str(_printable(r_type)), message_id="VARNEXTSLIBS0036E"))
    if r_type == "AutoEnsemble":
        options["n_leaders_for_ensemble"] = n_leaders_for_ensemble
        options["n_estimators_for_pred_interval"] = n_estimators_for_pred_interval
        options["max_samples_for_pred_interval"] = max_samples_for_pred_interval
        options["ensemble_type"] = ensemble_type
    regressor_class = regressors[r_type]
    if dag_granularity == "default":
        return r_type, regressor_class(**options)
    if dag_granularity == "tiny":
        stages = tiny_reg_dag
    elif dag_granularity == "flat":
        stages = fimbrolt.get_flat_dag()
    elif dag_granularity == "multioutput_tiny":
        stages = fimbrolt.get_multi_output_tiny_dag(n_jobs)
    elif dag_granularity == "multioutput_flat":
        stages = fimbrolt.get_multi_output_flat_dag(n_jobs)
    elif dag_granularity == "regression_chain_flat":
        stages = regression_chain_flat_dag
    elif dag_granularity == "regression_chain_tiny":
        stages = regression_chain_tiny_dag
    elif dag_granularity == "MIMO_flat":
        stages = mimo_flat_dag
    elif dag_granularity == "MINO_complete_flat":
        stages = complete_mino_flat_dag
    elif dag_granularity == "multi_xgboost":
        stages = fimbrolt.get_xgboost_multi_dag(n_jobs)
    elif dag_granularity == "multi_lgbm":
        stages = fimbrolt.get_lgbm_multi_dag(n_jobs)
    elif dag_granularity == "xgboost":
        stages = xgb_dag
    elif dag_granularity == "lgbm":
        stages = lgbm_dag
    else:
        raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0037E"))
    return r_type, regressor_class(stages=stages, **options)
