"""Version of the time-series library."""

__version__ = "2.11.0"
