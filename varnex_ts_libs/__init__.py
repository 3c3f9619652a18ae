"""Time-series forecasting components for automated machine learning."""

__version__ = "0.1.0"
