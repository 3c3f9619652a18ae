"""Factories of engine functions (gap and online interpolators)."""
