"""Factories of engine functions: expressions, unary transforms, interpolators, online interpolators and reducers."""
