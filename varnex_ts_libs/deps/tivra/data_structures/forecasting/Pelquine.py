"""Handle of the engine's bounded forecasting anomaly detector."""


class Pelquine:
    """A basic anomaly detector which, used together with a forecasting model, can identify anomalies."""

    def __init__(self, tsc, confidence):
        self._tsc = tsc
        self._j_anomaly_detector = self._tsc.packages.time_series.forecasting.anomaly.pointwise.BoundForecastingDetector(
            confidence
        )

    def is_anomaly(self, forecasting_model, timestamp, value):
        """Whether ``value`` at ``timestamp`` lies outside the model's bounds at the confidence (or is NaN)."""
        is_anomaly = self._j_anomaly_detector.isAnomaly
        return is_anomaly(forecasting_model._j_fm, timestamp, value)
