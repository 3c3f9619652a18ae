"""Views of item-set mining results."""
