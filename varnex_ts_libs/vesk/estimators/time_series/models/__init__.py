"""Time-series forecasting models: the windowed estimator, the flatten auto-ensemblers and the trend-to-residual forecasters."""
