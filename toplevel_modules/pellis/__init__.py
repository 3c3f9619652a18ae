"""Operator library of the pipeline search: operators made from an implementation class and its JSON
Schema documents (``pellis.operators``), and their documentation strings (``pellis.docstrings``)."""
