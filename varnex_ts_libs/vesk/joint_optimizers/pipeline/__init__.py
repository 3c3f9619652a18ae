"""Pipelines, parameter grids and stage graphs of the searches."""
