"""Time-series forecasting models."""
