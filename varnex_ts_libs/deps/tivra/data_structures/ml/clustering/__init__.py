"""Views of clustering models."""
