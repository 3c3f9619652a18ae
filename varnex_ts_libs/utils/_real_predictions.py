"""Predictions of a caller's estimator read as real numbers."""

import numpy as np


def real_predictions(values, owner):
    """`values` (an array) when it holds real numbers (floats, integers or booleans), an object array
    of numbers as floats; a TypeError naming `owner` (the estimator's role, "the estimator", ...) and
    the dtype otherwise: complex values, text or other objects are no prediction of a series' value."""
    if values.dtype.kind in "biuf":
        return values
    if values.dtype.kind == "O":
        try:
            return values.astype(np.float64)
        except (TypeError, ValueError):
            pass
    raise TypeError(f"{owner} predicted values of dtype {values.dtype}; expected real numbers")
