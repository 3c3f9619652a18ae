"""The write format of a series writer."""

import abc


class Molvendra(metaclass=abc.ABCMeta):
    """A format that says how to write to a data source."""

    @abc.abstractmethod
    def write(self, observations, encode_value_func, options):
        """Writes the observations to the data source that the format stands for.

        Parameters
        ----------
        observations : ObservationCollection
            The in-memory observations of one series to write.
        encode_value_func : callable
            Turns one value into a string (the writer's default is ``str``).
        options : dict
            Option keys to option values (strings), as set on the writer.
        """
        pass
