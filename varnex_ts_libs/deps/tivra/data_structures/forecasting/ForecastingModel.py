"""Handle of one engine forecasting model: feed it observations, ask it for forecasts."""


class ForecastingModel:
    """A forecasting model held by the engine.

    ``ForecastingModel(tsc, algorithm)`` builds a new model over an engine algorithm (the model
    starts from an independent copy of it); ``ForecastingModel(tsc, None, j_fm)`` wraps an
    existing engine model. The model pickles as its engine text.
    """

    def __init__(self, tsc, j_algorithm, j_fm=None):
        self._tsc = tsc
        if j_fm is None:
            j_fm = tsc.packages.time_series.forecasting.ForecastingModel(j_algorithm)
        self._j_fm = j_fm

    def update_model(self, timestamp, value):
        """Feed one observation, or a batch (sequences of ticks and values in tick order).

        A batch gives the model that the same observations fed one at a time give: the model
        trains on the values up to its training size and steps through the rest. Ticks must
        increase strictly and values be finite; otherwise ``ValueError`` is raised and the model
        is unchanged.
        """
        self._j_fm.updateModel(timestamp, value)

    def is_initialized(self):
        """Whether the model has trained and can forecast."""
        return self._j_fm.isInitialized()

    def forecast_at(self, timestamp):
        """The forecast at ``timestamp`` (NaN while the model is not initialized)."""
        return self._j_fm.forecastAt(timestamp)

    def bounds_at(self, timestamp, confidence):
        """The forecast at ``timestamp`` with its interval at ``confidence``, as a ``Prediction``."""
        from varnex_ts_libs.deps.tivra.data_structures.forecasting.Prediction import Prediction

        return Prediction(self._tsc, self._j_fm.boundsAt(timestamp, confidence))

    def reset_model(self):
        """Return the model to its untrained state."""
        self._j_fm.resetModel()

    @property
    def last_time_updated(self):
        """The tick of the last observation fed (-1 when none was); read-only."""
        return self._j_fm.lastTimeUpdated()

    @property
    def average_interval(self):
        """The mean distance between the ticks fed so far; read-only."""
        return self._j_fm.averageInterval()

    def __getstate__(self):
        connector = self._tsc.packages.time_series.transforms.forecastors.PythonConnector
        return {"j_fm": str(connector.serializeForecastingModel(self._j_fm))}

    def __setstate__(self, d):
        from varnex_ts_libs.deps.tivra.data_structures.context import get_or_create

        self._tsc = get_or_create()
        connector = self._tsc.packages.time_series.transforms.forecastors.PythonConnector
        self._j_fm = connector.deserializeForecastingModel(d["j_fm"])

    def __str__(self):
        return str(self._j_fm.toString())

    def __repr__(self):
        return self.__str__()


