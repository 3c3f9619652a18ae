"""Interpolation imputers, the best-interpolator imputer and its lookback cut and fold.

`InterpolateImputer` fills each column along time with the data frame's `interpolate` and,
optionally, a forward, backward and constant fill; seven subclasses fix the method.
`PreMLImputer` hides a tenth of the known cells of a table, scores a menu of interpolation
imputers on them and fills the table with the best. Its `get_X` cuts a table into its
lookback-window matrix (on the native gather kernel) and `get_TS` / `get_TS_old` fold a
window matrix back (native kernel passes).
"""

import contextlib
import logging
import math
import operator
import random
import warnings

import numpy as np
import pandas as pd
from sklearn.metrics import mean_absolute_error
from sklearn.utils.validation import check_array
from threadpoolctl import threadpool_limits

from varnex_ts_libs import _kernels
from varnex_ts_libs.utils.capacity import check_fits_in_memory
from varnex_ts_libs.utils.messages.messages import Messages  # noqa: F401  (the catalogue must load)
from varnex_ts_libs.utils.progress import Progress
from varnex_ts_libs.vesk.imputers.base import TSImputer, _catalogue_error
from varnex_ts_libs.utils._plain_numbers import plain_numbers

LOGGER = logging.getLogger(__name__)

_NAN = np.nan
_CONTEXT_ROWS = 5
# scipy's barycentric interpolation multiplies the factors of each node weight in a random
# order, drawn afresh at every call unless it is given a generator; through a polynomial of
# high degree that order changes the result beyond rounding. A fixed seed makes every call
# on the same column give the same values.
_BARYCENTRIC_RNG_SEED = 0
# Its evaluation sums the weighted node values in one matrix product: the BLAS library splits
# that sum among its threads, and the order of the partial sums, amplified by the weights of
# a high degree, moved values by a quarter of the data's scale between one, two and four
# threads. One BLAS thread gives every call the same sum, whatever the thread settings.
_BARYCENTRIC_BLAS_THREADS = 1
# scipy's polynomial interpolation of order k builds its knot vector from tuples of k + 1
# references and arrays of about 2 k floats, whatever the length of the column: about 48 bytes
# per unit of order (measured), so that an order of 10**9 asks for some 48 GB.
_BYTES_PER_POLYNOMIAL_ORDER = 48


def _check_polynomial_order(order):
    """Refuse, with ValueError naming the order, a polynomial order whose knot vector cannot fit
    in the memory this process can use (a value that is not an integer is left to pandas)."""
    try:
        k = operator.index(order)
    except TypeError:
        return
    check_fits_in_memory(_BYTES_PER_POLYNOMIAL_ORDER * (max(k, 0) + 1), "order={}".format(k))


class InterpolateImputer(TSImputer):
    """Imputer that interpolates each column along time with the data frame's `interpolate`.

    A table of fewer than five rows is interpolated with the last five rows of the table
    of the latest `fit` of at least five rows in front of it (alone when there is none, or
    when that table had another number of columns).
    The rows are the time points in their order, equally spaced: the index of a data
    frame plays no part.

    Parameters
    ----------
    time_column : int, default=-1
        Only -1 (no time column) passes `fit`.
    missing_values : scalar, default=NaN
        The marker of a missing cell.
    enable_fillna : bool or None, default=None
        When true, what the interpolation leaves missing is filled forward, then backward,
        then with 0.0.
    method : str, default="linear"
        The interpolation method.
    **kwargs
        Further options passed unchanged to `interpolate`.

    Attributes
    ----------
    kwargs : dict
        The further options.
    X_last_ : ndarray of shape (5, n_columns)
        The last five rows of the latest fitted table of at least five rows.
    """

    def __init__(self, time_column=-1, missing_values=_NAN, enable_fillna=None, method="linear", **kwargs):
        self.enable_fillna = enable_fillna
        self.method = method
        self.kwargs = dict(kwargs)
        super().__init__(time_column=time_column, missing_values=missing_values, enable_fillna=enable_fillna)

    def fit(self, X, y=None, **fit_params):
        """Check the parameters and keep the last five rows of a table of at least five rows."""
        super().fit(X, y, **fit_params)
        if X.shape[0] >= _CONTEXT_ROWS:
            values = plain_numbers(X).values if isinstance(X, pd.DataFrame) else X
            self.X_last_ = np.array(values[X.shape[0] - _CONTEXT_ROWS:, :])
        return self

    def _interpolation_options(self):
        """Keyword options of `interpolate`: `kwargs`, with the current `order` of an ordered method.

        The barycentric method gets a fixed generator seed unless `kwargs` holds its own.
        """
        options = dict(self.kwargs)
        if "order" in options and hasattr(self, "order"):
            options["order"] = self.order
        if isinstance(options.get("order"), np.integer):
            # As the Python int of its value: the polynomial road refuses any other type of integer
            # ("3 is unsupported: Use fitpack routines for other types").
            options["order"] = int(options["order"])
        if self.method == "barycentric":
            options.setdefault("rng", _BARYCENTRIC_RNG_SEED)
        return options

    def transform(self, X):
        """Return the table as a two-dimensional array with its gaps interpolated (None for None)."""
        if X is None:
            return None
        frame = pd.DataFrame(X) if isinstance(X, (np.ndarray, np.generic)) else X.reset_index(drop=True)
        marked = not np.isnan(self.missing_values)
        if marked:
            frame = frame.mask(frame == self.missing_values)
        if not frame.isnull().values.any():
            return frame.values
        # The stored rows stand before a short table of their own width only: a table of another
        # width is interpolated alone, as when there are none.
        prepended = (frame.shape[0] < _CONTEXT_ROWS and hasattr(self, "X_last_")
                     and np.shape(self.X_last_)[1] == frame.shape[1])
        if prepended:
            frame = pd.DataFrame(np.concatenate([self.X_last_, frame.values], axis=0))
            if marked:
                # The stored rows hold the gaps of the fitted table as given.
                frame = frame.mask(frame == self.missing_values)
        # Columns of objects (numbers with None among them) are interpolated as numbers, in a
        # table of objects alone or beside numeric columns.
        objects = [j for j, dtype in enumerate(frame.dtypes) if pd.api.types.is_object_dtype(dtype)]
        if len(objects) == frame.shape[1]:
            frame = frame.astype("float64")
        elif objects:
            frame = frame.copy()
            for j in objects:
                frame.isetitem(j, frame.iloc[:, j].astype("float64"))
        options = self._interpolation_options()
        if self.method == "polynomial" and "order" in options:
            _check_polynomial_order(options["order"])
        blas = (threadpool_limits(limits=_BARYCENTRIC_BLAS_THREADS, user_api="blas")
                if self.method == "barycentric" else contextlib.nullcontext())
        with blas:
            frame = frame.interpolate(method=self.method, **options)
        if self.enable_fillna:
            frame = frame.ffill().bfill().fillna(0.0)
        values = frame.values
        return values[_CONTEXT_ROWS:, :] if prepended else values


def _method_imputer(name, method, ordered=False):
    """A subclass of `InterpolateImputer` fixed to `method`.

    An ordered method (polynomial, spline) takes `order`, stored as the attribute and as the
    entry "order" of `kwargs`; `transform` reads the attribute.
    """
    if ordered:
        def __init__(self, time_column=-1, missing_values=_NAN, enable_fillna=True, order=1):
            self.order = order
            InterpolateImputer.__init__(self, time_column=time_column, missing_values=missing_values,
                                        enable_fillna=enable_fillna, method=method, order=self.order)
    else:
        def __init__(self, time_column=-1, missing_values=_NAN, enable_fillna=True):
            InterpolateImputer.__init__(self, time_column=time_column, missing_values=missing_values,
                                        enable_fillna=enable_fillna, method=method)

    order_doc = """
    order : int, default=1
        The interpolation order, read at every `transform`.""" if ordered else ""
    kwargs_doc = "; here the constructor's `order` under the key \"order\"" if ordered else "; here empty"
    doc = f"""{method.capitalize()} interpolation imputer.

    Parameters
    ----------
    time_column : int, default=-1
        Only -1 passes `fit`.
    missing_values : scalar, default=NaN
        The marker of a missing cell.
    enable_fillna : bool, default=True
        Fill forward, backward and with 0.0 what the interpolation leaves missing.{order_doc}

    Attributes
    ----------
    kwargs : dict
        The further options of `interpolate`{kwargs_doc}.
    X_last_ : ndarray of shape (5, n_columns)
        The last five rows of the latest fitted table of at least five rows.
    """
    return type(name, (InterpolateImputer,), {"__init__": __init__, "__doc__": doc, "__module__": __name__})


PolynomialImputer = _method_imputer("PolynomialImputer", "polynomial", ordered=True)
SplineImputer = _method_imputer("SplineImputer", "spline", ordered=True)
CubicImputer = _method_imputer("CubicImputer", "cubic")
QuadraticImputer = _method_imputer("QuadraticImputer", "quadratic")
AkimaImputer = _method_imputer("AkimaImputer", "akima")
LinearImputer = _method_imputer("LinearImputer", "linear")
BaryCentricImputer = _method_imputer("BaryCentricImputer", "barycentric")

# The menu of the best-interpolator imputer: (class, order), in menu order.
_MENU = (
    (PolynomialImputer, 1), (PolynomialImputer, 2), (PolynomialImputer, 3), (PolynomialImputer, 5),
    (SplineImputer, 3), (SplineImputer, 4), (SplineImputer, 5),
    (CubicImputer, None), (LinearImputer, None), (AkimaImputer, None), (QuadraticImputer, None),
)
_HIDDEN_FRACTION = 0.1


def _window_values(X):
    """The window matrix `X` as float64; a matrix of complex numbers or of texts is refused with
    ValueError, as the cut refuses such a table (a conversion would drop the imaginary parts or
    read the texts as numbers)."""
    X = np.asarray(X)
    if np.iscomplexobj(X):
        raise ValueError("Complex data not supported")
    if X.dtype.kind in "USV":
        raise ValueError("the window matrix must hold numbers, not {}".format(X.dtype))
    return np.asarray(X, dtype=np.float64)


def _rows_and_columns(shape):
    """Rows and columns of a table of `shape` (a series of one dimension has one column)."""
    return shape[0], (1 if len(shape) < 2 else shape[1])


class PreMLImputer(TSImputer):
    """Imputer that fills a table with whichever interpolation imputer reproduces it best.

    Every `transform` hides a tenth of the known cells of the table (or of its newest rows),
    scores each menu imputer by its mean absolute error on the hidden cells and fills the
    table with the lowest-scoring one (the earliest on a tie).

    Parameters
    ----------
    time_column : int, default=-1
        Handed to every menu imputer; only -1 passes their check.
    missing_values : scalar, default=NaN
        The marker of a missing cell.
    random_state : int or None, default=0
        Seed of the draw of the hidden cells (a private generator, seeded at every call).
    random_sample_size : int, float or None, default=None
        Rows scored: None all, an integer that many newest rows, a float that fraction of
        the rows (rounded up).

    Attributes
    ----------
    default_options : list
        The menu of imputers.
    options_score : list of float
        Score of each menu entry on the last table transformed, NaN for a failed entry.
    selected_options : list of int or None
        Menu positions with the lowest score; [0] when no score is a number.
    original_shape : tuple
        Shape of the table of the latest `get_X`.
    """

    def __init__(self, time_column=-1, missing_values=_NAN, random_state=0, random_sample_size=None):
        self.random_state = random_state
        self.random_sample_size = random_sample_size
        self.selected_options = None
        super().__init__(time_column=time_column, missing_values=missing_values)

    def _prepare_options(self):
        """A new list of the eleven menu imputers."""
        options = []
        for cls, order in _MENU:
            kwargs = {"time_column": self.time_column, "missing_values": self.missing_values}
            if order is not None:
                kwargs["order"] = order
            options.append(cls(**kwargs))
        return options

    def fit(self, X, y=None, **fit_params):
        """Put a fresh menu in place (unless "skip_fit" is true) and return the imputer."""
        if fit_params.get("skip_fit", False):
            return self
        self.default_options = self._prepare_options()
        return self

    def _score(self, imputer, X_original, X_imputed):
        """Mean absolute error of `imputer` on the cells hidden in `X_imputed`; NaN on any failure."""
        try:
            filled = np.asarray(imputer.fit_transform(X_imputed), dtype=np.float64)
            if filled.shape != X_original.shape:
                raise ValueError("the imputer changed the shape of the table")
            hidden = np.isnan(X_imputed) & ~np.isnan(X_original)
            return float(mean_absolute_error(X_original[hidden], filled[hidden]))
        except Exception:
            return np.nan

    def fit_transform(self, X, y=None, **fit_params):
        """`fit`, then `transform` of the same table with the menu that this `fit` put in place.

        The table is scored on that menu even when a call made meanwhile on the same object
        puts another menu in place (whose entries that call fits on its own table).
        """
        if fit_params.get("skip_fit", False):
            return self.transform(X)
        options = self._prepare_options()
        self.default_options = options
        return self._fill(X, options)

    def __sklearn_is_fitted__(self):
        """True: ``transform`` builds the menu when no ``fit`` has (scikit-learn's pipelines ask
        before they transform)."""
        return True

    def transform(self, X):
        """Return the table filled by the best menu imputer (None for None)."""
        return self._fill(X, None)

    def _fill(self, X, options):
        """`transform` scoring on `options`, or on `default_options` (built if absent) when None."""
        if X is None:
            return None
        if isinstance(X, pd.DataFrame):
            X = plain_numbers(X).values
        if np.iscomplexobj(X):
            # as the other imputers refuse them: the conversion below would drop the imaginary parts
            raise ValueError("Complex data not supported")
        X = np.array(X, dtype=np.float64)
        if not np.isnan(self.missing_values):
            X[X == self.missing_values] = np.nan
        if X.ndim == 1:
            X = X.reshape(-1, 1)
        if options is None:
            if not hasattr(self, "default_options"):
                self.default_options = self._prepare_options()
            options = self.default_options
        # The scores and the selection of this call are its own: the attributes are written once
        # they are complete, so a call made meanwhile on the same object neither shortens the
        # scores nor changes the selection that this call fills with.
        seed = self.random_state
        if isinstance(seed, np.integer):
            seed = int(seed)  # the generator takes the seed types of the language alone
        rng = random.Random(seed)
        scoring = X.copy()
        if self.random_sample_size is not None:
            size = self.random_sample_size
            if isinstance(size, (float, np.floating)):
                # A fraction is taken of the first table transformed; later tables score that
                # many newest rows.
                size = math.ceil(size * scoring.shape[0])
                self.random_sample_size = size
            n = min(scoring.shape[0], size)
            scoring = scoring[scoring.shape[0] - n:, :] if n > 0 else scoring[:0, :]
        candidates = np.argwhere(~np.isnan(scoring))
        k = math.ceil(len(candidates) * _HIDDEN_FRACTION)
        drawn = candidates[rng.sample(range(len(candidates)), k)]
        hidden = scoring.copy()
        hidden[drawn[:, 0], drawn[:, 1]] = np.nan
        progress = Progress(LOGGER, "imputer search", len(options))
        options_score = []
        for entry in options:
            progress.step(f"scoring {type(entry).__name__} on {scoring.shape[0]} rows")
            options_score.append(self._score(entry, scoring, hidden))
        scores = np.asarray(options_score, dtype=np.float64)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            lowest = np.nanmin(scores)
        selected = np.flatnonzero(scores == lowest).tolist() or [0]
        self.options_score = options_score
        self.selected_options = selected
        progress.done(f"best {type(options[selected[0]]).__name__}, "
                      f"mean absolute error {scores[selected[0]]:.4g}")
        return options[selected[0]].fit_transform(X)

    def get_best_imputer(self):
        """The selected menu entry and its score."""
        if self.selected_options is None:
            raise _catalogue_error("VARNEXTSLIBS0059E")
        i = self.selected_options[0]
        return self.default_options[i], self.options_score[i]

    def get_performance_score(self):
        """(menu entry, score) pairs in menu order."""
        if not hasattr(self, "default_options"):
            raise _catalogue_error("VARNEXTSLIBS0063E")
        return list(zip(self.default_options, self.options_score))

    def get_X(self, X, order, is_imputed=False):
        """The lookback-window matrix of the table `X` for windows of `order` rows.

        Row w holds table rows w .. w + order - 1, row by row; a table shorter than one
        window gives the empty array of shape (0,). Records the table's shape in
        `original_shape`. With `is_imputed` the table is first filled by the selected
        menu entry.
        """
        X = check_array(plain_numbers(X), ensure_all_finite="allow-nan")
        order = operator.index(order)
        if order < 1:
            raise ValueError(f"order must be a positive whole number, got {order}")
        self.original_shape = X.shape
        if is_imputed:
            X = np.asarray(self.default_options[self.selected_options[0]].fit_transform(X))
        n, n_cols = X.shape
        if n < order:
            return np.array([])
        cols = np.tile(np.arange(n_cols, dtype=np.int64), order)
        offsets = np.repeat(np.arange(order, dtype=np.int64) - order, n_cols)
        if not X.flags.aligned:
            X = np.require(X, requirements="A")
        return _kernels.gather_windows(X, order, n - order + 1, cols, offsets)

    def _recorded_shape(self):
        """Rows and columns of the table of the latest `get_X`."""
        return _rows_and_columns(self.original_shape)

    def get_TS(self, X, order=None):
        """Fold a window matrix back into the table of the latest `get_X`.

        Every cell is the mean of all its copies (a NaN copy gives NaN); the window length is
        the matrix width divided by the column count, whatever `order` says.
        """
        return self._fold_to_shape(X, self.original_shape)

    def _fold_to_shape(self, X, shape):
        """Fold a window matrix back into a table of `shape` (rows and columns), as `get_TS` does.

        The shape is given by the caller, so the fold does not read `original_shape`: a caller
        that cut the table itself folds to that table's shape even while another cut on the
        same object records another.
        """
        n_rows, n_cols = _rows_and_columns(shape)
        return _kernels.fold_windows_mean(_window_values(X), n_rows, n_cols)

    def get_TS_old(self, X, order=None):
        """Fold a window matrix back, every cell the mean of its copies that are not NaN.

        The row count follows from the matrix; only the recorded column count is read.
        """
        _, n_cols = self._recorded_shape()
        return _kernels.fold_windows_nanmean(_window_values(X), n_cols)
