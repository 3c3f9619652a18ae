"""Time-ordered cross-validation splitters of the searches."""
