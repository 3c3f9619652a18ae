"""Transforms that the pipeline search combines with its forecasters: the imputer catalogue."""
