"""Time-series estimators of the automated search."""
