"""Accuracy metrics and splits for the statistical forecasters."""
