"""Views of sequence mining results."""
