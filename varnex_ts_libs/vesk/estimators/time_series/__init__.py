"""Time-series estimators."""
