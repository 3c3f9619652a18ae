"""Factories of keyed streams, and the marker that ends a stream's source."""

from varnex_ts_libs.deps.tivra import _get_context
from varnex_ts_libs.deps.tivra.data_structures.io.PullMervolantReader import PullMervolantReader
from varnex_ts_libs.deps.tivra.stream_time_series import END, _trs


class _QueueReader(PullMervolantReader):
    """Takes the (key, observation) items of a queue, and ``END``, without waiting.

    An item that is not a (key, observation) pair raises (TypeError, ValueError or AttributeError),
    as the single-series reader does; the stream then stops with that error.
    """

    def __init__(self, py_queue):
        super().__init__()
        self._py_queue = py_queue

    def poll(self):
        batch = []
        for _ in range(self._py_queue.qsize()):
            item = self._py_queue.get(block=False)
            if item is END:
                batch.append(item._j_observation)
                continue
            key, observation = item
            batch.append((key, observation._j_observation))
        return batch


def queue(q, granularity=None, start_time=None):
    """A keyed stream (``Mervolant``) of the (key, observation) pairs that producers put on ``q``.

    The stream's reader is the queue's only consumer; put ``END`` on the queue to end the stream. With
    a ``granularity`` or a ``start_time`` the stream's time ticks are on that time reference.
    """
    from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.Mervolant import Mervolant

    tsc = _get_context()
    trs = _trs(tsc, granularity, start_time)
    proxy = tsc.lenvatri.java_implementations.JavaPullMervolantReader(_QueueReader(q))
    j_stream = tsc.packages.time_series.streaming.StreamTimeSeries.fromKeyedReader(proxy, None if trs is None else trs._j_trs)
    return Mervolant(tsc, j_stream, trs)
