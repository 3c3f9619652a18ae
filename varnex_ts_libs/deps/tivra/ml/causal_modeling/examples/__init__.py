"""Example applications built on the causal-modelling components."""
