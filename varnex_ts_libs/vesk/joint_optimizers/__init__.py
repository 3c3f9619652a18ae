"""Automated searches over pipelines of transformers and regressors."""
