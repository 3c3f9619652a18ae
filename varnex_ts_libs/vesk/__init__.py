"""Estimators, transformers and automated pipeline searches of the forecasting toolkit."""
