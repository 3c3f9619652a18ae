"""Means and population standard deviations of the rows of a table, each row in its own unit.

A row is divided by a power of two near its largest magnitude (exact: no digit of an ordinary row
changes) before its mean and spread are taken, and both are multiplied back. The squared
deviations of a row beyond about 1e154 would overflow (a spread of inf), those of a row below
about 1e-154 vanish (a spread of 0). Rows holding NaN or an infinite value, and tables of other
than numbers, keep the unit 1.
"""

import numpy as np


def row_mean_and_std(rows):
    """(means, population standard deviations) of the rows of the two-dimensional array `rows`,
    each of shape (n_rows, 1), of the float type numpy's mean gives for them (float32 rows give
    float32 statistics)."""
    if not (rows.size and rows.dtype.kind in "fiu"):
        return np.mean(rows, axis=1).reshape(-1, 1), np.std(rows, axis=1).reshape(-1, 1)
    # A power of two in the rows' own float type (numpy's for integers): the statistics keep the
    # precision and type that numpy's mean and std give for the rows.
    unit = np.ones((rows.shape[0], 1), dtype=rows.dtype if rows.dtype.kind == "f" else np.float64)
    top = np.max(np.abs(rows), axis=1)
    scalable = np.isfinite(top) & (top > 0)
    unit[scalable, 0] = np.ldexp(1.0, np.frexp(top[scalable])[1] - 1)
    scaled = rows / unit
    return np.mean(scaled, axis=1).reshape(-1, 1) * unit, np.std(scaled, axis=1).reshape(-1, 1) * unit
