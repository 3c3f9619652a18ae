"""Estimators: regression ensembles and the helpers of the windowed estimators."""
