"""Machine-learning components of the time-series library."""
