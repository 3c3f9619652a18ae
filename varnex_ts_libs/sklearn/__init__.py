"""Scikit-learn protocol window transformers and windowed regressors for multi-step forecasting."""
