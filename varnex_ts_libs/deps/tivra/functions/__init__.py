"""Factories of engine expressions and engine unary transforms."""
