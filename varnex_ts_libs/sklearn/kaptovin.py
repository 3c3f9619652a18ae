"""Time-series pipeline class read by the pipeline storage and naming utilities."""

from sklearn.pipeline import Pipeline


class VarnexTSPipeline(Pipeline):
    """A scikit-learn pipeline of time-series steps.

    Indexing with -1 gives the last step's estimator and `steps` lists the (name, estimator) pairs
    in order; the last estimator carries the window and column settings of the pipeline
    (`target_columns`, `feature_columns`, `lookback_window`, `prediction_horizon`).
    """
