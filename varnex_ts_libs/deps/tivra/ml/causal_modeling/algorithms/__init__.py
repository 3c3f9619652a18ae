"""Causal-modelling algorithms and their input data."""
