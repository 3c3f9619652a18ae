"""Handle of an updatable engine anomaly detector (point-wise or windowed)."""

_POINT_WISE = "com.norvell.research.time_series.forecasting.anomaly.pointwise.BoundedPelquine"


class Nirbesko:
    """An updatable anomaly detector which, used together with a forecasting model, can identify anomalies."""

    def __init__(self, tsc, j_anomaly_detector):
        self._tsc = tsc
        self._j_anomaly_detector = j_anomaly_detector

    def __getstate__(self):
        connector = self._tsc.packages.time_series.transforms.forecastors.PythonConnector
        if self._tsc.lenvatri.is_instance_of_java_class(self._j_anomaly_detector, _POINT_WISE):
            return {"type": "point_wise",
                    "j_anomaly_detector": str(connector.serializeNirbesko(self._j_anomaly_detector))}
        return {"type": "windowed",
                "j_anomaly_detector": str(connector.serializeWindowedPelquine(self._j_anomaly_detector))}

    def __setstate__(self, d):
        from varnex_ts_libs.deps.tivra.data_structures.context import get_or_create

        self._tsc = get_or_create()
        connector = self._tsc.packages.time_series.transforms.forecastors.PythonConnector
        if d["type"] == "point_wise":
            self._j_anomaly_detector = connector.deserializeNirbesko(d["j_anomaly_detector"])
        else:
            self._j_anomaly_detector = connector.deserializeWindowedPelquine(d["j_anomaly_detector"])

    def is_anomaly(self, timestamp, value):
        """Whether ``value`` at ``timestamp`` is an anomaly (the detector may learn from it)."""
        return self._j_anomaly_detector.isAnomaly(timestamp, value)

    def reset_detector(self):
        """Reset the model the detector uses."""
        self._j_anomaly_detector.resetDetector()

    def __str__(self):
        return str(self._j_anomaly_detector.toString())

    def __repr__(self):
        return self.__str__()
