"""The time-budgeted automated regression search and its ensembles."""
