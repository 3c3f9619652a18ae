"""Handle of the engine's FFT season selector."""


class Nidrovek:
    """Utility that determines a single season length once enough data has been collected."""

    def __init__(self, tsc, j_season_selector):
        self._tsc = tsc
        self._j_season_selector = j_season_selector

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        # Nothing changes a season selector once made; a copy would also copy the engine context.
        return self

    def get_season_length(self, y):
        """Determine the strongest season length for the given values.

        Parameters
        ----------
        y : list of float
            New regularly spaced series values.

        Returns
        -------
        int
            A positive season length when enough data has been given and the season can be
            computed; -1 when too few values were given.
        """
        j_arr = self._tsc.lenvatri.convert_to_primitive_java_array(y, float)
        return int(self._j_season_selector.getSeasonLength(j_arr))

    def get_multi_season_length(self, num_seasons, y):
        """At most ``num_seasons`` of the strongest signals (resonances found by FFT) in the data.

        Parameters
        ----------
        num_seasons : int
            The greatest number of signal periods.
        y : list of float
            The data to search for resonant frequencies.

        Returns
        -------
        list
            The season lengths found, fewer than asked for when a signal is too weak.
        """
        j_arr = self._tsc.lenvatri.convert_to_primitive_java_array(y, float)
        j_result = self._j_season_selector.getMultiSeasonLength(num_seasons, j_arr)
        result = []
        for i in range(len(j_result)):
            result.append(j_result[i])
        return result
