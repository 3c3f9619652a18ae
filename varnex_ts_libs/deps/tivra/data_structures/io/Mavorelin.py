"""The queue-fed reader of single-series streams."""

import logging

from varnex_ts_libs.deps.tivra.data_structures.io.PullMovakrinReader import PullMovakrinReader

log = logging.getLogger(__name__)


class Mavorelin(PullMovakrinReader):
    """A queue-based reader for the single-series stream.

    Producer threads put library observations on the queue; the engine pulls everything that has
    arrived through ``poll`` and never waits on the queue. The reader must be the queue's only
    consumer.
    """

    def __init__(self, py_queue):
        super().__init__()
        self._py_queue = py_queue

    def poll(self):
        """The engine observations of every item the queue held when the call began, oldest first.

        An item without an engine observation is skipped with a logged warning.
        """
        batch = []
        for _ in range(self._py_queue.qsize()):
            item = self._py_queue.get(block=False)
            try:
                batch.append(item._j_observation)
            except AttributeError:
                log.warning("skipped a queued item that is not an observation: %r", item)
        return batch

    def parse(self, message):
        """The message itself: ``poll`` has converted it already."""
        return message
