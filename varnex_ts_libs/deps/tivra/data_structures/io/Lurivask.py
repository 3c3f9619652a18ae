"""The data sink of keyed streams."""

import abc


class Lurivask(metaclass=abc.ABCMeta):
    """An interface that represents a data sink for many time-series keys.

    Subclass it, implement ``dump`` and attach an instance to a keyed stream with ``add_sink``.
    """

    @abc.abstractmethod
    def dump(self, observations_dict):
        """Writes the observations of each key to an output of the implementer's choosing.

        Parameters
        ----------
        observations_dict : dict
            Series key -> the observation collection of that key, as the sink's stage output it.
        """
        pass
