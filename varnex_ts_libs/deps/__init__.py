"""Libraries the package carries with it."""
