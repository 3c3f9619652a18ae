"""Windowed time-series models."""
