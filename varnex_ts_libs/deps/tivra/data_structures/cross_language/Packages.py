"""Root of the engine's class tree."""


class Packages:
    """``time_series`` is the engine's class tree, ``java`` the platform classes."""

    def __init__(self):
        from varnex_ts_libs import _engine

        self.time_series = _engine.time_series
        self.java = _engine.java
