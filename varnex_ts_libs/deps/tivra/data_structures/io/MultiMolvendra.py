"""The write format of the keyed-series writer."""

import abc


class MultiMolvendra(metaclass=abc.ABCMeta):
    """A format that says how to write keyed series to a data source (``Lacomvir.save``)."""

    @abc.abstractmethod
    def write(self, observations_dict, encode_key_func, encode_value_func, options):
        """Writes the observations of every key.

        Parameters
        ----------
        observations_dict : dict
            Series key -> the observations of that key (a ``BoundTimeSeries``).
        encode_key_func, encode_value_func : callable
            Turn a key, a value into a string (``str`` unless set on the writer).
        options : dict
            The options set on the writer.
        """
        pass
