"""Handle of one engine forecasting algorithm of the exogenous (ARIMAX) family."""


class Pavrunel:
    """An exogenous forecasting algorithm: learns a target with exogenous series, forecasts ahead."""

    def __init__(self, tsc, j_algorithm):
        self._tsc = tsc
        self._j_algorithm = j_algorithm

    def reset_model(self):
        """Return the algorithm to its untrained state."""
        self._j_algorithm.resetModel()

    def forecast_ahead(self, steps_ahead, exogenous_variables=None):
        """The forecast ``steps_ahead`` steps after the last value, given one row of exogenous values."""
        if exogenous_variables is None:
            return self._j_algorithm.forecastAhead(steps_ahead)
        connector = self._tsc.packages.time_series.forecasting.algorithms.arimax.PythonConnector
        java_array_ex = connector.createArrayFromList(self._tsc.lenvatri.convert_to_java_list(exogenous_variables))
        return self._j_algorithm.forecastAhead(steps_ahead, java_array_ex)

    def is_initialized(self):
        """Whether the algorithm is trained enough to forecast."""
        return self._j_algorithm.isInitialized()

    def update_model(self, y, exogenous_variables=None):
        """Feed the target values ``y`` (in time order) and, optionally, one exogenous row per value."""
        connector = self._tsc.packages.time_series.forecasting.algorithms.arimax.PythonConnector
        java_array_y = connector.createArrayFromList(self._tsc.lenvatri.convert_to_java_list(y))
        if exogenous_variables is None:
            self._j_algorithm.updateModel(java_array_y)
            return None
        java_list_ex = []
        for i in range(len(exogenous_variables)):
            java_list_ex.append(self._tsc.lenvatri.convert_to_java_list(exogenous_variables[i]))
        java_list_ex_all = self._tsc.lenvatri.convert_to_java_list(java_list_ex)
        java_array_ex = connector.create2dArrayFromList(java_list_ex_all)
        self._j_algorithm.updateModel(java_array_y, java_array_ex)
        return None

    def __getstate__(self):
        connector = self._tsc.packages.time_series.forecasting.algorithms.arimax.PythonConnector
        j_algorithm_str = connector.serializeAlgorithm(self._j_algorithm)
        return {"j_algorithm": str(j_algorithm_str)}

    def __setstate__(self, d):
        from varnex_ts_libs.deps.tivra.data_structures.context import get_or_create

        self._tsc = get_or_create()
        connector = self._tsc.packages.time_series.forecasting.algorithms.arimax.PythonConnector
        self._j_algorithm = connector.deserializeAlgorithm(d["j_algorithm"])
