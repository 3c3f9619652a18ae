"""Iterative low-rank reconstruction of the missing cells of a matrix.

`_fit_decomposition` fits a matrix decomposition again and again on the current estimate of
a matrix, projecting it onto the decomposition and back and writing the reconstruction into
the missing cells only, until the change score settles; `_transform_decomposition` applies a
fitted decomposition once to fill the missing cells of another matrix. The change score and
its stop test are shared with the predictive imputer.
"""

import numpy as np
from sklearn.base import clone


def _change_score(working, reference, gap_mask):
    """How far `working` has moved from `reference`, per gap cell and in column-variance units.

    The sum over all cells of (working - reference)^2 / (1e-6 + variance of the cell's column
    in `working`), divided by 1e-6 + the number of gap cells.
    """
    variance = np.var(working, axis=0)
    total = np.sum((working - reference) ** 2 / (0.000001 + variance))
    return total / (0.000001 + np.sum(gap_mask))


def _settled(history, tol):
    """True once the last two change scores differ by less than `tol`."""
    return len(history) >= 2 and abs(history[-1] - history[-2]) < tol


def _fit_decomposition(estimator, imputed, new_imputed, X_nan, max_iter, tol):
    """Fit a clone of `estimator` by iterative reconstruction of the cells flagged in `X_nan`.

    `imputed` is the provisional fill (read only), `new_imputed` the working matrix whose
    flagged cells are overwritten in place. Returns the clone as fitted in the last iteration.
    """
    gamma_ = []
    working = clone(estimator)
    for _ in range(max_iter):
        working.fit(new_imputed)
        reconstruction = working.inverse_transform(working.transform(new_imputed))
        new_imputed[X_nan] = reconstruction[X_nan]
        gamma_.append(_change_score(new_imputed, imputed, X_nan))
        if _settled(gamma_, tol):
            break
    return working


def _transform_decomposition(estimator, scaler, X, X_nan):
    """Fill the cells of `X` flagged in `X_nan` with their reconstruction by a fitted `estimator`.

    With a fitted `scaler` the matrix is scaled before the projection and the reconstruction
    scaled back. Returns `X` itself, changed in place at the flagged cells only.
    """
    if scaler:
        reconstruction = scaler.inverse_transform(
            estimator.inverse_transform(estimator.transform(scaler.transform(X))))
    else:
        reconstruction = estimator.inverse_transform(estimator.transform(X))
    X[X_nan] = reconstruction[X_nan]
    return X
