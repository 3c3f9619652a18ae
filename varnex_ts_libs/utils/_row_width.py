"""The width that rows given to a fitted forecaster's ``predict`` must have.

A forecaster picks its feature, target and look-ahead columns from the rows of a prediction
by the positions it was given for the training table. Rows narrower than those positions need
would fail deep inside with an ``IndexError`` (or a failed concatenation); `check_row_width`
refuses them at the boundary with a ValueError that names the column count expected.
"""

import numbers

import numpy as np


def columns_needed(*position_lists):
    """The number of columns a table must have to hold every position of `position_lists`
    (lists of column positions, None or empty for none; a negative position counts from the end)."""
    needed = 0
    for positions in position_lists:
        if positions is None or isinstance(positions, (numbers.Integral, str)):
            continue  # none, or a single setting such as -1 that stands for other columns
        for position in positions:
            if isinstance(position, numbers.Integral) and not isinstance(position, bool):
                position = int(position)
                needed = max(needed, position + 1 if position >= 0 else -position)
    return needed


def check_row_width(X, needed, owner, what="the feature, target and look-ahead column positions"):
    """Refuse rows `X` with fewer than `needed` columns (a one-dimensional `X` counts as one column).

    `owner` names the estimator in the message, `what` what the columns are needed for. Returns `X`.
    """
    width = np.shape(X)[1] if np.ndim(X) >= 2 else 1
    if width < needed:
        raise ValueError(f"{owner}.predict: X has {width} column{'s' if width != 1 else ''}, but {what} need "
                         f"{needed} (rows laid out like the training table)")
    return X
