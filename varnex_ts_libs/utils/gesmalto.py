"""Imputation helpers: choose the best of a list of imputers for a data set, examine a data set for
missing values, fill a series or chosen columns of a table with the previous known value, and build
the fit parameters that make a pipeline's imputer steps skip their fit.
"""

from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer
from varnex_ts_libs.bristel.hostrabel import BristelInterpolator
import numpy as np
from varnex_ts_libs.utils.messages.messages import Messages
from sklearn.pipeline import Pipeline
import inspect
import logging

LOGGER = logging.getLogger(__name__)

# Rows of the data on which the candidates are scored, at most (the newest ones).
_SCORING_ROWS = 3000
_FILL_KEYS = ("imputer_fill_type", "imputer_fill_value")


def search_best_imputer(X, imputers, **imputer_params):
    """Method to select the best imputer.

    Each candidate fills a copy of the newest rows of `X` (at most 3000) in which a tenth of the
    known cells were hidden; the one with the least mean absolute error on the hidden cells wins
    (the first on a tie) and is then fitted on all of `X`. The candidates themselves are fitted:
    they are neither copied nor cloned. A single candidate is returned as it is.

    Parameters
    ----------
    X : array-like or DataFrame of shape (n_rows, n_columns)
        The data, rows are time steps; NaN marks a missing cell.
    imputers : sequence of imputers
        The candidates, each with ``fit_transform``.
    **imputer_params
        Only ``imputer_fill_type`` and ``imputer_fill_value`` are read, to warn when they were
        given and do not apply to the winner.

    Returns
    -------
    best_imputer : imputer
        The winning candidate.
    best_imputer_score : float
        Its score (0.0 for a single candidate; NaN when every candidate failed).
    imputer_scores : list of (imputer, float)
        Every candidate with its score, in the order of `imputers`.
    """
    best_imputer = None
    best_imputer_score = 0.0
    imputer_scores = []
    if len(imputers) < 1:
        raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0061E"))
    if len(imputers) == 1:
        best_imputer = imputers[0]
        imputer_scores = [(best_imputer, 0.0)]
    else:
        sample_size = _SCORING_ROWS if len(X) > _SCORING_ROWS else None
        searcher = PreMLImputer(random_sample_size=sample_size)
        searcher.default_options = imputers
        searcher.transform(np.array(X, copy=True))
        best_imputer, best_imputer_score = searcher.get_best_imputer()
        imputer_scores = searcher.get_performance_score()
    winner = type(best_imputer).__name__
    if winner != "fill" and any(key in imputer_params for key in _FILL_KEYS):
        LOGGER.warning(Messages.get_message(message_id="VARNEXTSLIBS0003W"))
    if (winner == "fill" and imputer_params.get("imputer_fill_type", None) in ("mean", "median")
            and "imputer_fill_value" in imputer_params):
        LOGGER.warning(Messages.get_message(message_id="VARNEXTSLIBS0002W"))
    return best_imputer, best_imputer_score, imputer_scores


def examine_missing_values(X, missing_val_identifier, imputation_threshold, only_detect=True):
    """Method to check if the input data X has missing values and the missing ratio is under the given threshold.

    Parameters
    ----------
    X : ndarray of shape (n_rows, n_columns), nested lists of that shape, DataFrame or None
        The data.
    missing_val_identifier : float
        NaN: NaN cells are missing; any other number: cells equal to it are missing.
    imputation_threshold : float
        Largest share of missing cells allowed in one column.
    only_detect : bool, default=True
        Stop after detecting missing values.

    Returns
    -------
    bool
        False for no data or no missing value; True otherwise (and, unless `only_detect`, when no
        column exceeds the threshold).

    Raises
    ------
    Exception
        VARNEXTSLIBS0060E with the one-based number of the first column over the threshold.
    """
    if X is None:
        return False
    if np.isnan(missing_val_identifier):
        mask = np.isnan(X)
    else:
        # As an array: "==" of a list of rows and a number is one False, whatever the rows hold.
        mask = np.asarray(X) == missing_val_identifier
    # A DataFrame's mask is a DataFrame: take it as an array, so that columns count by position.
    mask = np.asarray(mask)
    if not np.any(mask):
        return False
    if only_detect:
        return True
    n_rows = mask.shape[0]
    for i in range(mask.shape[1]):
        ratio = np.count_nonzero(mask[:, i]) / n_rows
        if ratio > imputation_threshold:
            print(i, ratio)
            raise Exception(Messages.get_message(str(i + 1), message_id="VARNEXTSLIBS0060E"))
    return True


def impute_list(x, default_value=0, missing_val_identifier=np.nan, ts_icol_loc=-1):
    """A series with every gap given the previous known value (`default_value` before the first one).

    Parameters
    ----------
    x : sequence of numbers
        The series, oldest first.
    default_value : float, default=0
        Value of the gaps before the first known value.
    missing_val_identifier : float, default=NaN
        The mark of a gap.
    ts_icol_loc : int or sequence of int, default=-1
        Handed to the interpolator unchanged.

    Returns
    -------
    ndarray of shape (len(x),)
        The filled series.
    """
    table = [[v] for v in x]
    if not table:
        # Nothing to fill (the interpolator refuses a table without rows).
        return np.empty(0, dtype=np.float64)
    interpolator = BristelInterpolator(interpolator_type="prev", missing_val_identifier=missing_val_identifier,
                                       default_value=default_value, ts_icol_loc=ts_icol_loc, debug=False)
    return np.asarray(interpolator.transform(table)).flatten()


def impute_multi_array(X, default_values, impute_column_indices, missing_val_identifier=np.nan):
    """A table whose chosen columns have every gap given the previous known value.

    The listed columns are filled from left to right and take the defaults in that order: the
    k-th listed column met in `X` gets ``default_values[k]`` before its first known value. The
    other columns, and numbers that are not columns of `X`, are left as they are.

    Parameters
    ----------
    X : ndarray of shape (n_rows, n_columns)
        The table, rows are time steps.
    default_values : sequence of float
        One default per entry of `impute_column_indices`.
    impute_column_indices : sequence of int
        Columns to fill (a column listed twice is filled once).
    missing_val_identifier : float, default=NaN
        The mark of a gap.

    Returns
    -------
    numpy.matrix of shape (n_rows, n_columns)
        The filled table.

    Raises
    ------
    Exception
        When the two sequences differ in length.
    """
    if len(impute_column_indices) != len(default_values):
        raise Exception("Function impute_multi_array: Length of X is not same as default values for interpolation")
    columns = []
    filled = 0
    for c in range(X.shape[1]):
        column = X[:, c]
        if c in impute_column_indices:
            column = impute_list(column, default_value=default_values[filled],
                                 missing_val_identifier=missing_val_identifier)
            filled += 1
        columns.append(column)
    return np.matrix(columns).T


def get_skip_imputer_params(pipeline):
    """Fit parameters that make every imputer step of a scikit-learn pipeline skip its fit.

    A step counts when its name ends with "_imputer" and its ``fit`` declares a ``fit_params``
    catch-all; it gets ``<step name>__skip_fit`` mapped to True. Steps without a ``fit`` ("passthrough"
    or None) do not count.

    Parameters
    ----------
    pipeline : object
        A ``Pipeline``; anything else gives an empty dictionary.

    Returns
    -------
    dict
    """
    params = {}
    if isinstance(pipeline, Pipeline):
        for name, step in pipeline.named_steps.items():
            if not name.endswith("_imputer"):
                continue
            if not hasattr(step, "fit"):
                # A step set to "passthrough" or None fits nothing.
                continue
            if "fit_params" not in inspect.signature(step.fit).parameters:
                continue
            params[name + "__skip_fit"] = True
    return params
