"""Helpers of the windowed estimators: window lengths, job counts, estimator types."""
