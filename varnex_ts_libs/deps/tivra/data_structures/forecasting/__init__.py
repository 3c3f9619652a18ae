"""Handles of the engine's forecasting models, season selectors, detectors and predictions."""
