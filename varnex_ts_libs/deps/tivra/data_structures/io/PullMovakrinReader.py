"""The base of readers that a single-series stream pulls its observations from."""


class PullMovakrinReader:
    """A reader polled by the engine on its own thread.

    ``poll()`` returns the messages that are waiting (it must not block) and ``parse(message)`` turns
    one of them into an engine observation (here: the message as it is). A stream is made of a reader
    through the ``JavaPullMovakrinReader`` proxy of the bridge, as ``stream_time_series.queue`` does.
    """

    def __init__(self):
        pass

    def poll(self):
        """The messages waiting (none by default)."""
        return []

    def parse(self, message):
        """The engine observation of a message."""
        return message
