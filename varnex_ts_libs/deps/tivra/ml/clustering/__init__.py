"""Clustering of keyed series."""
