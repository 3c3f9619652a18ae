"""Factories of single-series streams, and the marker that ends a stream's source."""

from varnex_ts_libs.deps.tivra import _get_context


class _EndMarker:
    """The end of a stream's source: put it on the queue after the last observation. Its
    ``_j_observation`` is the engine's end-of-source marker."""

    @property
    def _j_observation(self):
        return _get_context().packages.time_series.streaming.EndOfSource.INSTANCE

    def __repr__(self):
        return "END"


END = _EndMarker()


def _trs(tsc, granularity, start_time):
    if granularity is None and start_time is None:
        return None
    import datetime

    from varnex_ts_libs.deps.tivra.data_structures.observations.TRS import TRS

    if granularity is None:
        granularity = datetime.timedelta(milliseconds=1)
    if start_time is None:
        start_time = datetime.datetime(1970, 1, 1, 0, 0, 0, 0, tzinfo=datetime.timezone.utc)
    return TRS(tsc, granularity, start_time)


def queue(q, granularity=None, start_time=None):
    """A stream (``Movakrin``) of the observations that producers put on the queue ``q``.

    The stream's reader, a ``Mavorelin``, is the queue's only consumer; put ``END`` on the queue to end
    the stream. With a ``granularity`` or a ``start_time`` the stream's time ticks are on that time
    reference (so that ``with_trs`` can re-base them).
    """
    from varnex_ts_libs.deps.tivra.data_structures.io.Mavorelin import Mavorelin
    from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.Movakrin import Movakrin

    tsc = _get_context()
    trs = _trs(tsc, granularity, start_time)
    proxy = tsc.lenvatri.java_implementations.JavaPullMovakrinReader(Mavorelin(q))
    j_stream = tsc.packages.time_series.streaming.StreamTimeSeries.fromReader(proxy, None if trs is None else trs._j_trs)
    return Movakrin(tsc, j_stream, trs)
