"""Time-series pipeline class read by the pipeline storage and naming utilities."""

from sklearn.pipeline import Pipeline


class VarnexTSPipeline(Pipeline):
    """A scikit-learn pipeline of time-series steps.

    Indexing with -1 gives the last step's estimator and `steps` lists the (name, estimator) pairs
    in order; the last estimator carries the window and column settings of the pipeline
    (`target_columns`, `feature_columns`, `lookback_window`, `prediction_horizon`).

    Parameters
    ----------
    steps : list of (str, estimator) tuples
        The steps in order, as for scikit-learn's ``Pipeline``; the last one is the forecaster.
    transform_input : list of str or None, default=None
        Names of fit parameters that are passed through the steps' ``transform``, as for
        scikit-learn's ``Pipeline``.
    memory : str, object with the joblib.Memory interface or None, default=None
        Where fitted transformers are cached, as for scikit-learn's ``Pipeline``.
    verbose : bool, default=False
        Print the time each step takes to fit.
    """
