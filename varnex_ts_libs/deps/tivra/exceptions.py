"""Exceptions of the time-series library."""


class TSError(Exception):
    """A failure of the time-series library."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class TSErrorWithMessage(TSError):
    """A failure reported with a message for the caller."""


class EndOfStream(StopIteration):
    """The stream has ended: its source ended and every result was taken."""
