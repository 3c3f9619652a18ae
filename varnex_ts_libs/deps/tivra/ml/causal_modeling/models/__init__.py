"""Networks of the causal-modelling estimators."""
