"""Feature engineering of series tables."""
