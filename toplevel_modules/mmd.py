"""Maximum mean discrepancy between sets of vectors under Gaussian (RBF) kernels.

Module beside the package that the incident-alert example's search engine imports by its own
name; the computation is the compiled kernel ``varnex_ts_libs._kernels.rbf_mmd``.
"""

from varnex_ts_libs._kernels import rbf_mmd as _rbf_mmd


def rbf_mmd(X, Y, gammas, squared=True, n_jobs=1, ret_X_diag=False):
    """Biased squared maximum mean discrepancy of every pair of sets of ``X`` and ``Y``.

    With the kernel k(a, b) = exp(-gamma * |a - b|^2) (scikit-learn's ``rbf_kernel``), the
    entry [g, i, j] of the result is max(0, mean K(X[i], X[i]) + mean K(Y[j], Y[j])
    - 2 mean K(X[i], Y[j])) for gamma = ``gammas[g]``.

    Parameters
    ----------
    X, Y : list of 2-D arrays
        Sets of row vectors, all of one width; every set holds at least one row.
    gammas : float or list of float
        Kernel parameters.
    squared : bool
        False returns the square root of every entry.
    n_jobs : int
        Threads to use, at most the machine's cores; the result does not depend on it.
    ret_X_diag : bool
        Also return the (len(gammas), len(X)) means of K(X[i], X[i]).

    Returns
    -------
    ndarray of shape (len(gammas), len(X), len(Y)), or the pair (that array, X means).

    Raises
    ------
    ValueError
        A set that is not two-dimensional, is empty, has another width or holds a value that is
        not finite.
    """
    return _rbf_mmd(X, Y, gammas, bool(squared), int(n_jobs), bool(ret_X_diag))
