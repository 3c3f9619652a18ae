"""Views of the engine's machine-learning models and results."""
