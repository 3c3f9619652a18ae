"""Time-series library: series, keyed collections and conversions held by the native engine.

Importing the package starts no engine work. ``TIVRA_LAZY_JVM`` is accepted and changes nothing.
"""

from varnex_ts_libs.deps.tivra._root import _get_context, builder, observation, observations
from varnex_ts_libs.deps.tivra._root import time_series as _time_series_factory

# The module ``time_series`` is imported first, so that the package attribute can then be the
# factory function while ``import varnex_ts_libs.deps.tivra.time_series`` still finds the module.
from varnex_ts_libs.deps.tivra import time_series as _time_series_module  # noqa: F401

time_series = _time_series_factory

from varnex_ts_libs.deps.tivra.lendrova import lendrova  # noqa: E402
from varnex_ts_libs.deps.tivra import forecasters  # noqa: E402

__all__ = ["_get_context", "builder", "forecasters", "lendrova", "observation", "observations", "time_series"]
