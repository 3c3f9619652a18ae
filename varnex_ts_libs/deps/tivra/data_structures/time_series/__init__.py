"""Single series."""
