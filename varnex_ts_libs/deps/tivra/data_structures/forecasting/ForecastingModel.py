"""Handle of one engine forecasting model: feed it observations, ask it for forecasts."""

import warnings

import numpy as np

from varnex_ts_libs.deps.tivra.data_structures.context import get_or_create

# A gap between ticks this many times the shortest interval seen is told to the caller.
_IRREGULAR_GAP = 1.5
_INF = float("inf")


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

        The models take their values as one regularly spaced sequence: a gap in the ticks (an
        interval more than 1.5 times the shortest one seen) changes nothing in what they learn.
        The first such gap raises a ``UserWarning``, once per model.
        """
        self._ahead = None
        self._check_spacing(*self._j_fm.updateModelSpan(timestamp, value))

    def _update_and_look_ahead(self, timestamp, value, horizon, confidence, from_log=False, log1p_values=False):
        """`update_model`, then, in the same engine call, the forecasts that `_forecasts_at` and the
        predictions that `_predictions_at` at `confidence` give at the `horizon` steps after the last
        tick (each time the previous one plus `average_interval`, from `last_time_updated`). They are
        kept with the engine model's revision, for `_looked_ahead` to answer while the model
        stays as it is (whoever changes it, this handle or an engine object that holds it); none
        are kept when the model is not trained or cannot forecast there. With `from_log`, the
        engine also keeps the forecasts and bounds taken back from a log scale, e^f - 2 of each
        as numpy's ``expm1(f) - 1`` gives it, when every one of them is finite. With
        `log1p_values`, the model takes ln(1 + v) of every value v, as numpy's ``log1p`` gives it,
        computed inside the engine call while other threads run."""
        span, looked = self._j_fm.updateModelAhead(timestamp, value, horizon, confidence, from_log, log1p_values)
        if looked is not None:  # the engine hands the arrays out read-only
            looked = (horizon, confidence) + looked
        self._ahead = looked
        self._check_spacing(*span)

    def _looked_ahead(self, horizon, confidence):
        """What the last `_update_and_look_ahead` kept for `horizon` steps at `confidence`, as
        (last tick, interval, forecasts, predictions, whether every forecast is finite, forecasts
        and bounds taken back from the log scale) with read-only arrays, or None when it kept
        nothing for them or the model changed since. The last two are None unless the update asked
        for them and they are finite; else of shape (horizon, 1) and (horizon, 1, 2), the lower and
        upper bound last."""
        looked = getattr(self, "_ahead", None)
        if looked is None or looked[0] != horizon or looked[1] != confidence or looked[2] != self._j_fm.revision():
            return None
        return looked[3:]

    def _check_spacing(self, count, first, last_tick, shortest, widest):
        """Tell of the first gap in the ticks: `count` ticks were taken, from `first` to `last_tick`,
        their neighbours, and the model's last tick before them and `first`, at least `shortest`
        and at most `widest` apart (the engine measured them, also from a last tick that another
        holder of the engine model fed). The intervals of earlier updates count too: a gap is an
        interval more than 1.5 times the shortest of all seen, whichever update brought either."""
        if getattr(self, "_gap_told", False) or count == 0:
            return
        self._last_tick = last_tick
        if widest < shortest:  # a single tick and no earlier one: no interval yet
            return
        shortest = min(shortest, getattr(self, "_shortest_step", _INF))
        widest = max(widest, getattr(self, "_widest_step", -_INF))
        self._shortest_step, self._widest_step = shortest, widest
        if shortest > 0 and widest > _IRREGULAR_GAP * shortest:
            self._gap_told = True
            warnings.warn(
                f"the ticks are not regularly spaced (a gap of {widest:g} where the shortest interval is "
                f"{shortest:g}): the model takes the values as one regular sequence and ignores the gap",
                UserWarning, stacklevel=1)  # compiled callers have no frames: this is the caller's line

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

    def _forecasts_at(self, timestamps):
        """The values of ``forecast_at`` at each of ``timestamps`` (a sequence of times), as a
        float array, in one engine call (no update made meanwhile lands between them)."""
        return self._j_fm.forecastsAt(timestamps)

    def _predictions_at(self, timestamps, confidence):
        """The forecast and its interval at ``confidence`` at each of ``timestamps``, as a float
        array of shape (len(timestamps), 3): the forecast, lower and upper bound that ``bounds_at``
        gives, in one engine call."""
        return self._j_fm.predictionsAt(timestamps, confidence)

    def reset_model(self):
        """Return the model to its untrained state."""
        self._j_fm.resetModel()
        self._ahead = None
        self._last_tick = None
        self._shortest_step = np.inf
        self._widest_step = -np.inf
        self._gap_told = False

    @property
    def last_time_updated(self):
        """The tick of the last observation fed (-1 when none was); read-only."""
        return self._j_fm.lastTimeUpdated()

    @property
    def average_interval(self):
        """The mean distance between the ticks fed so far; read-only."""
        return self._j_fm.averageInterval()

    def _spacing(self):
        """The shortest and widest intervals seen and whether a gap was told, as plain values, or
        None before any interval: a copy goes on telling of gaps as this model does."""
        if not hasattr(self, "_shortest_step") or self._widest_step < self._shortest_step:
            return None
        return [float(self._shortest_step), float(self._widest_step), bool(getattr(self, "_gap_told", False))]

    def _take_spacing(self, spacing):
        if spacing is not None:
            self._shortest_step, self._widest_step, self._gap_told = float(spacing[0]), float(spacing[1]), \
                bool(spacing[2])

    def __copy__(self):
        """An independent copy, in the state that a pickled copy has (the engine copies the model
        without the round trip through its text)."""
        copied = type(self).__new__(type(self))
        copied._tsc = get_or_create()
        copied._j_fm = self._j_fm.copy()
        copied._ahead = getattr(self, "_ahead", None)  # the copy's state is the same; its arrays are read-only
        last = copied._j_fm.lastTimeUpdated()
        copied._last_tick = None if last < 0 else float(last)
        copied._take_spacing(self._spacing())
        return copied

    def __deepcopy__(self, memo):
        return self.__copy__()

    def __getstate__(self):
        connector = self._tsc.packages.time_series.transforms.forecastors.PythonConnector
        state = {"j_fm": str(connector.serializeForecastingModel(self._j_fm))}
        spacing = self._spacing()
        if spacing is not None:
            state["spacing"] = spacing
        return state

    def __setstate__(self, d):
        self._tsc = get_or_create()
        connector = self._tsc.packages.time_series.transforms.forecastors.PythonConnector
        self._j_fm = connector.deserializeForecastingModel(d["j_fm"])
        self._ahead = None  # what a fit looked ahead is not stored
        last = self._j_fm.lastTimeUpdated()
        self._last_tick = None if last < 0 else float(last)
        self._take_spacing(d.get("spacing"))

    def __str__(self):
        return str(self._j_fm.toString())

    def __repr__(self):
        return self.__str__()


