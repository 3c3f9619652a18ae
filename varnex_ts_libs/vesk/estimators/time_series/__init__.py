"""Time-series estimators: windowed estimators, auto-ensemblers and trend-to-residual forecasters."""
