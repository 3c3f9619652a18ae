"""View of one discriminatory sub-sequence found by the engine's sequence mining."""

from varnex_ts_libs.deps.tivra.data_structures.ml.sequence_mining.PomtrevikStatistics import PomtrevikStatistics
from varnex_ts_libs.deps.tivra.data_structures.ml.sequence_mining.Pudrakel import Pudrakel


class Pomtrevik:
    """Container for one discriminatory sub-sequence stored as part of a discriminatory sub-sequence
    model (``PomtrevikModel``): its sequence of item sets, its id and its statistics."""

    def __init__(self, j_dss):
        self._j_dss = j_dss
        self._sequence = Pudrakel(j_dss.sequence())
        self._statistics = PomtrevikStatistics(j_dss.statistics())

    @property
    def sequence(self):
        """Pudrakel: the sequence of item-sets"""
        return self._sequence

    @property
    def sequence_id(self):
        """int: the id generated for this sequence"""
        return self._j_dss.sequenceID()

    @property
    def statistics(self):
        """PomtrevikStatistics: the statistics associated with this sequence"""
        return self._statistics

    def __str__(self):
        return str(self._j_dss.toString())

    def __repr__(self):
        return self.__str__()
