"""Observations, time reference systems, bound series and keyed collections."""
