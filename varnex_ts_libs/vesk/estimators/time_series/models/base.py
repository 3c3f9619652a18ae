"""Marker base of the time-series forecasters.

Holdout prediction and the pipeline tools recognise a forecaster by this base. It adds no
constructor, parameters or pickling behaviour of its own, so an estimator lists scikit-learn's
``BaseEstimator`` first and keeps that base's protocol unchanged.
"""


class VESKTimeSeriesForecaster:
    """Marker class of forecasters that predict the steps after a history."""
