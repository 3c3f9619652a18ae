"""Holder of a discriminatory sub-sequence model."""


class PomtrevikModel:
    """A discriminatory sub-sequence model: the sub-sequences that tell a left set of sequences from a
    right set, each viewed as a ``Pomtrevik``. This system mines none; the class holds the engine's
    model object ``_j_model`` that a caller provides."""

    def __init__(self, j_model):
        self._j_model = j_model
