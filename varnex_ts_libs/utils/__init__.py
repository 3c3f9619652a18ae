"""Shared utilities: holdout splits, the store of fitted pipelines, display names and the message catalogue."""
