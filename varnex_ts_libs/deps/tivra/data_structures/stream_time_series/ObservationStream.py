"""The observations of a single-series stream, one at a time."""

from varnex_ts_libs.deps.tivra.data_structures.observations.Observation import Observation


class ObservationStream:
    """A stream read observation by observation (``poll``, ``peek``, ``next`` and iteration)."""

    def __init__(self, tsc, j_stream):
        self._tsc = tsc
        self._j_stream = j_stream

    def _observation(self, j_observation):
        return Observation(self._tsc, j_observation.getTimeTick(), j_observation.getValue())

    def __iter__(self):
        """Observations until the stream ends."""
        from varnex_ts_libs.deps.tivra.exceptions import EndOfStream

        j_iterator = self._j_stream.iterator()
        while True:
            try:
                j_observation = j_iterator.next()
            except EndOfStream:
                return
            yield self._observation(j_observation)

    def __next__(self):
        return self._observation(self._j_stream.poll())

    def poll(self, polling_interval=-1):
        """The next observation, taken from the stream (waiting for it)."""
        return self._observation(self._j_stream.poll(polling_interval))

    def peek(self):
        """The next observation without taking it, or None."""
        j_optional = self._j_stream.peek()
        return self._observation(j_optional.get()) if j_optional.isPresent() else None
