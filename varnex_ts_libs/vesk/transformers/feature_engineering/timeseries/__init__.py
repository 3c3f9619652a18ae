"""Window features of series: the registry of feature names and the feature functions."""
