"""Transformers: feature engineering and preprocessing of series tables."""
