"""Series classes of the time-series library."""

from varnex_ts_libs.deps.tivra.data_structures.observations.TRS import TRS
from varnex_ts_libs.deps.tivra.data_structures.observations.Observation import Observation
from varnex_ts_libs.deps.tivra.data_structures.lendrova.MultiTimeSeries import MultiTimeSeries

__all__ = ["MultiTimeSeries", "Observation", "TRS"]
