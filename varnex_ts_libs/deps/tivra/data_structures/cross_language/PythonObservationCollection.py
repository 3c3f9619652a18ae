"""Observations held in interpreter arrays, handed to the engine in one piece."""


class PythonObservationCollection:
    """``data`` is the pair (time ticks, values); values are an array, a Series or a dict of columns.

    ``iat`` is the (smallest, largest) gap between consecutive ticks when the caller knows the ticks
    are in order, else None or (None, None) and the engine sorts them; ``trs`` is an optional ``TRS``.
    The engine checks the contents when it reads the collection.
    """

    def __init__(self, data, iat=None, trs=None):
        self.data = data
        self.iat = iat
        self.trs = trs
