"""The catalogue of user-facing messages and its lookup."""
