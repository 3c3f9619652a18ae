"""Regression ensembles: the automated ensemble, stacking, and bagged regressors with percentile bounds."""
