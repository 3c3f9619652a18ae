"""Factories of engine functions: expressions, unary transforms, interpolators and reducers."""
