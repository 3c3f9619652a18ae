"""Time-series imputers: interpolation, best-interpolator, flatten-window, decomposition and predictive imputers."""
