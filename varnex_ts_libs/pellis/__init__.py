"""Operator wrappers: the library's estimators, forecasters, transformers and imputers as operators of
the pipeline search's operator library ``pellis``, one module per operator, each with its JSON Schema
documents."""
