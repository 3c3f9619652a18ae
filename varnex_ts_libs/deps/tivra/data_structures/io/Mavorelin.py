"""The queue-fed reader of single-series streams."""

from varnex_ts_libs.deps.tivra.data_structures.io.PullMovakrinReader import PullMovakrinReader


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

        An item that is not an observation (it has no engine observation) raises AttributeError;
        a stream fed by this reader then stops with that error.
        """
        batch = []
        for _ in range(self._py_queue.qsize()):
            batch.append(self._py_queue.get(block=False)._j_observation)
        return batch

    def parse(self, message):
        """The message itself: ``poll`` has converted it already."""
        return message
