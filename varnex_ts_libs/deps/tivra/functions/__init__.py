"""Factories of engine functions (online interpolators)."""
