"""Causal modelling: estimator base, input containers, event data sets and input adapters."""
