"""Stage graphs of the searches and their identity step."""
