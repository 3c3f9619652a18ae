"""The keyed observation stream: per time tick, the values of every key of a keyed stream."""

from varnex_ts_libs.deps.tivra.data_structures.observations.Observation import Observation


class Lotravin:
    """A queue, read as a stream, of keyed observations.

    Each one gathers, for one time tick, the values of every series of a keyed stream that has a
    value at that tick; it is handed out as an ``Observation`` whose value maps series keys to
    values. Iteration, ``__next__``, ``poll`` and ``peek`` read the same engine stream.
    """

    def __init__(self, tsc, j_multi_observation_stream):
        self._tsc = tsc
        self._j_multi_observation_stream = j_multi_observation_stream
        self._obj_type = None

    def _convert(self, j_observation):
        values = {}
        for key, value in j_observation.getValue().items():
            converted = self._tsc.lenvatri.cast_to_py_if_necessary(value, self._obj_type)
            py_value, self._obj_type = converted
            values[key] = py_value
        return Observation(self._tsc, j_observation.getTimeTick(), values)

    def __iter__(self):
        """Keyed observations until the stream ends, read through the engine's iterator."""
        from varnex_ts_libs.deps.tivra.exceptions import EndOfStream

        j_iterator = self._j_multi_observation_stream.iterator()
        while True:
            try:
                j_observation = j_iterator.next()
            except EndOfStream:
                return
            yield self._convert(j_observation)

    def __next__(self):
        return self._convert(self._j_multi_observation_stream.poll())

    def poll(self, polling_interval=1000):
        """The next keyed observation, taken from the stream; while there is none, checks again every
        ``polling_interval`` milliseconds."""
        return self._convert(self._j_multi_observation_stream.poll(polling_interval))

    def peek(self):
        """The next keyed observation without taking it, or None when there is none."""
        j_optional = self._j_multi_observation_stream.peek()
        if j_optional.isPresent():
            return self._convert(j_optional.get())
        return None
