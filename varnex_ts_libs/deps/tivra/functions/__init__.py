"""Factories of engine functions: expressions, unary transforms and online interpolators."""
