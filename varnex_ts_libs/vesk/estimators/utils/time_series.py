"""Window length, parallelism and estimator-type helpers of the windowed estimators.

`get_max_lookback` is the one definition of the number of consecutive rows a lookback
specification spans; `get_optimized_n_jobs` resolves an ``n_jobs`` setting; the two type tests
recognise Keras regressor wrappers and scikit-learn estimators; `prepare_regressor` builds the
automated regression estimator of a windowed pipeline by name.
"""

from multiprocessing import cpu_count

from sklearn.base import BaseEstimator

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

    -1 means the CPU count minus one; the result is never below 1.
    """
    if n_jobs == -1:
        n_jobs = cpu_count() - 1
    if n_jobs < 1:
        n_jobs = 1
    if n_jobs < no_outputs:
        return n_jobs
    if no_outputs < 1:
        return 1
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
