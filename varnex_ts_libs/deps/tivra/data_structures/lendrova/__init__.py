"""Keyed multi-series."""
