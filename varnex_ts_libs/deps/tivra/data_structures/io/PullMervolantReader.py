"""The base of readers that a keyed stream pulls its observations from."""


class PullMervolantReader:
    """A reader polled by the engine on its own thread.

    ``poll()`` returns the messages that are waiting (it must not block) and ``parse(message)`` turns
    one of them into a (key, engine observation) pair (here: the message as it is). A keyed stream is
    made of a reader through the ``JavaPullMervolantReader`` proxy of the bridge, as
    ``stream_lendrova.queue`` does.
    """

    def __init__(self):
        pass

    def poll(self):
        """The messages waiting (none by default)."""
        return []

    def parse(self, message):
        """The (key, engine observation) pair of a message."""
        return message
