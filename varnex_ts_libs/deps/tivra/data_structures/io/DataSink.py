"""The data sink of single-series streams."""

import abc


class DataSink(metaclass=abc.ABCMeta):
    """A data sink for one time series: attach an instance to a stream with ``add_sink``."""

    @abc.abstractmethod
    def dump(self, observations):
        """Writes the observations (a ``BoundTimeSeries``) that the sink's stage output."""
        pass
