"""Wrapper through which the time-series library's interface reaches the gap interpolators of the
forecasting engine: a scikit-learn transformer that fills the gaps of every column of a table."""

import logging
import numbers
import operator
import os

import numpy as np
import pandas as pd
import scipy.sparse
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_array

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils._plain_numbers import plain_numbers

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")

try:
    os.environ["TIVRA_LAZY_JVM"] = "true"
    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.functions import interpolators as tivra_interpolators
except Exception as first_error:  # noqa: BLE001 - the import is retried once, then only reported
    logger.warning("Exception importing tivra")
    logger.warning(first_error)
    try:
        os.environ["TIVRA_LAZY_JVM"] = "true"
        import varnex_ts_libs.deps.tivra as tivra
        from varnex_ts_libs.deps.tivra.functions import interpolators as tivra_interpolators
    except Exception as second_error:  # noqa: BLE001
        logger.warning("Exception importing tivra twice")
        logger.warning(second_error)


def _column_position(value):
    """`value` as a plain integer column position; a numpy truth value counts as 0 or 1, as Python's
    own does (numpy deprecates reading its truth values as indices)."""
    return int(value) if isinstance(value, np.bool_) else operator.index(value)


_KINDS = ["linear", "cubic", "prev", "next", "nearest", "fill"]
_NAMED = ("interpolator_type", "append_tranform", "ts_icol_loc", "ts_ocol_loc", "debug", "missing_val_identifier",
          "default_value")
_ADDED_KEYS = ("interpolator_type", "append_transform")


class BristelInterpolator(TransformerMixin, BaseEstimator):
    """Custom transformer giving access to the interpolators of the engine's library.

    Each value column of the table is filled by one interpolator of the library, chosen by
    ``interpolator_type``; the rows are the time points of the series. All columns are filled in one
    native pass over the table, spread over the engine's threads.

    Parameters
    ----------
    interpolator_type : str, default "nearest"
        "linear" (between the neighbouring values), "cubic" (not-a-knot spline; ``default_value``
        outside the known values), "nearest", "next" and "prev" (``default_value`` where no such
        value exists) or "fill" (``imputer_fill_type`` "mean", "median" or "value" with
        ``imputer_fill_value``). Compared without regard to case.
    append_tranform : bool, default False
        Whether the output keeps the input value columns before their filled copies.
    ts_icol_loc : -1 or sequence of int, default -1
        Position of the timestamp column in the input ([p]); -1: none, rows are equally spaced.
    ts_ocol_loc : -1, int or sequence of int, default -1
        Position of the timestamp column in the output (p or [p]); -1: none.
    debug : bool, default False
        Whether to write diagnostics.
    missing_val_identifier : float, default NaN
        The value that marks a missing entry.
    default_value : float, default 0.0
        Value of "next" and "prev" where no neighbour exists and of "cubic" outside the known values;
        None or the missing-value marker give 0.0.
    **kwargs
        ``imputer_fill_type`` and ``imputer_fill_value`` for the type "fill"; kept in ``all_args``.

    Attributes
    ----------
    all_args : dict
        The extra keywords with "interpolator_type" and "append_transform".
    imputer_fill_type, imputer_fill_value : str, and int, float or None
        The fill rule of the type "fill" (the value is the last column's statistic after a
        "mean" or "median" fill).
    n_features_ : int
        Number of columns of the last table filled.
    model : object
        The library interpolator of the last table filled.

    Examples
    --------
    >>> import numpy as np
    >>> from varnex_ts_libs.bristel.hostrabel import BristelInterpolator
    >>> X = np.array([[1.0, 10.0], [np.nan, 20.0], [3.0, np.nan], [4.0, 40.0]])
    >>> BristelInterpolator(interpolator_type="linear").fit_transform(X)
    array([[ 1., 10.],
           [ 2., 20.],
           [ 3., 30.],
           [ 4., 40.]])
    """

    def __init__(self, interpolator_type="nearest", append_tranform=False, ts_icol_loc=-1, ts_ocol_loc=-1,
                 debug=False, missing_val_identifier=np.nan, default_value=0.0, **kwargs):
        self.interpolator_type = interpolator_type
        self.append_tranform = append_tranform
        self.ts_icol_loc = ts_icol_loc
        self.ts_ocol_loc = ts_ocol_loc
        self.missing_val_identifier = missing_val_identifier
        self.input_missing_val_identifier = missing_val_identifier
        self.tivra_interpolators = tivra_interpolators
        self.debug = debug
        self.imputer_fill_type = None
        self.imputer_fill_value = None
        if "imputer_fill_type" in kwargs and interpolator_type == "fill":
            self.imputer_fill_type = kwargs["imputer_fill_type"]
            if self.imputer_fill_type not in ("mean", "median", "value"):
                raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0062E"))
            if self.imputer_fill_type == "value":
                if "imputer_fill_value" in kwargs:
                    self.imputer_fill_value = kwargs["imputer_fill_value"]
                    if not isinstance(self.imputer_fill_value, (int, float)):
                        raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0066E"))
                else:
                    self.imputer_fill_value = 0.0
        elif ("imputer_fill_type" in kwargs or "imputer_fill_value" in kwargs) and interpolator_type != "fill":
            raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0064E"))
        else:
            self.imputer_fill_type = "value"
            self.imputer_fill_value = 0.0
        self.default_value = default_value
        if default_value is None or default_value == self.input_missing_val_identifier:
            self.default_value = 0.0
        self.all_args = kwargs
        self.all_args["interpolator_type"] = interpolator_type
        self.all_args["append_transform"] = append_tranform
        self._timeseries = None
        self._timestamps = None
        if self.debug:
            logger.debug("Interpolator called with " + str(self.all_args))

    @classmethod
    def get_param_dist(cls, size=None):
        """The search space of the interpolator: every kind of interpolator."""
        return {"interpolator_type": list(_KINDS)}

    @classmethod
    def get_param_ranges(cls):
        """The parameter ranges and their categorical indices."""
        param_ranges = {"transform_name": list(_KINDS)}
        param_categorical_indices = {"transform_name": (0, 5, 0)}
        return param_ranges, param_categorical_indices

    def get_model_params(self):
        """The extra keywords with the interpolator type (the very dictionary ``transform`` reads)."""
        return self.all_args

    def get_params(self, deep=True):
        """The constructor parameters and the extra keywords given to the constructor or ``set_params``."""
        params = super().get_params(deep=deep)
        for key, value in self.all_args.items():
            if key not in _ADDED_KEYS and key not in params:
                params[key] = value
        return params

    def _interpolator_type(self, kwargs):
        return kwargs["interpolator_type"] if "interpolator_type" in kwargs else self.interpolator_type

    def _getTransform(self, kwargs):
        kind = kwargs["interpolator_type"].lower()
        model = None
        if kind == "linear":
            model = self.tivra_interpolators.linear()
        elif kind == "cubic":
            model = self.tivra_interpolators.cubic(fill_value=float(self.default_value))
        elif kind == "nearest":
            model = self.tivra_interpolators.nearest()
        elif kind == "next":
            model = self.tivra_interpolators.next(default_value=self.default_value)
        elif kind == "prev":
            model = self.tivra_interpolators.prev(default_value=self.default_value)
        elif kind == "fill":
            model = self.tivra_interpolators.fill(self.imputer_fill_value)
        return model

    def fit(self, X, y=None):
        """Nothing is done in fit: the interpolator works on whatever series it gets in transform."""
        return self

    def __sklearn_is_fitted__(self):
        """True: ``transform`` needs no ``fit`` (scikit-learn's pipelines ask before they transform)."""
        return True

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_timeseries"] = None
        state["model"] = None
        state["tivra_interpolators"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self.tivra_interpolators = tivra_interpolators

    def transform(self, X):
        """The table with every value column filled (after the input columns when appending),
        with the timestamp column where ``ts_ocol_loc`` puts it."""
        if X is None:
            return None
        X = check_array(plain_numbers(X), accept_sparse=True, ensure_all_finite=False)
        if scipy.sparse.issparse(X):
            X = X.toarray()  # the table it stands for: the fill reads dense columns
        if self.debug:
            text = str(self.__class__) + " transform \n X==" + str(X)
            print(text)
            logger.debug(text)
        marker = self.input_missing_val_identifier
        if isinstance(marker, float) and np.isnan(marker):
            X = np.asarray(X, dtype="float64")  # NaN marks the gaps already; may be the caller's table
            own = False
        else:
            X = np.where(X == marker, np.nan, X)
            own = True
        if not np.isnan(X).any():
            # Nothing to fill: the table comes back as it is, timestamps and layout untouched, as a
            # new array (changing it leaves the caller's table alone).
            return X if own else X.copy()
        # The native fill reads aligned float64 values: a float32 table (kept so by the marker's
        # replacement) and an unaligned view are copied.
        X = np.require(X, dtype=np.float64, requirements="A")
        rows, n_cols = X.shape
        # The call works with its own timestamps and interpolator and records them in the
        # attributes: another thread's transform of this object may replace the attributes
        # meanwhile (a table of another length gave its timestamps to this call's output).
        ts_col = -1
        if self.ts_icol_loc == -1:
            timestamps = np.arange(rows)
        else:
            ts_col = _column_position(self.ts_icol_loc[0])
            if ts_col < 0 or ts_col >= n_cols:
                raise AssertionError(Messages.get_message(str(ts_col), message_id="VARNEXTS0029E"))
            timestamps = [int(v) for v in X[:, ts_col]]
        self._timestamps = timestamps
        self.n_features_ = n_cols
        # Output columns: [pass-through value columns,] filled columns, with the timestamps
        # inserted at their output position.
        value_cols = [j for j in range(n_cols) if j != ts_col]
        if value_cols and ts_col != -1:
            # Each value column is read with the timestamps as 64-bit integers.
            outside = (X[:, ts_col] >= 2.0 ** 63) | (X[:, ts_col] < -2.0 ** 63)
            if outside.any():
                raise OverflowError("the timestamp %d lies outside the 64-bit integer range"
                                    % timestamps[int(np.argmax(outside))])
        m = len(value_cols)
        width = 2 * m if self.append_tranform else m
        ts_ocol = -1
        if self.ts_ocol_loc != -1:
            # An integer position k is read as [k]; a position is read as a plain integer (numpy
            # would take True as a mask over every column).
            loc = self.ts_ocol_loc
            ts_ocol = _column_position(loc if isinstance(loc, numbers.Integral) else loc[0])
            if ts_ocol < 0 or ts_ocol > width:
                print("Timestamp output location is outside range ts_ocol_loc=" + str(ts_ocol))
                ts_ocol = 0
        out = np.empty((rows, width + (ts_ocol != -1)), order="F")  # columns written whole
        positions = [p for p in range(out.shape[1]) if p != ts_ocol]
        if ts_ocol != -1:
            out[:, ts_ocol] = timestamps
        if self.append_tranform:
            out[:, positions[:m]] = X[:, value_cols]
        filled_at = positions[width - m:]
        kind = self._interpolator_type(self.all_args)
        args = self.all_args if "interpolator_type" in self.all_args else dict(self.all_args, interpolator_type=kind)
        # Every column filled by the library's interpolator in one native pass over the table; a
        # "mean" or "median" fill takes each column's own statistic.
        values = None
        if kind == "fill" and self.imputer_fill_type in ("mean", "median"):
            statistic = np.nanmean if self.imputer_fill_type == "mean" else np.nanmedian
            values = [statistic(X[:, j]) for j in value_cols]
            if values:
                self.imputer_fill_value = values[-1]
        model = self.model = self._getTransform(args)
        if model is None:
            raise ValueError("unknown interpolator type %r" % (kind,))
        model.fillColumns(X, value_cols, out, filled_at, values)
        return out

    def set_params(self, **params):
        """Replace the extra keywords by ``params`` and set the constructor parameters named in them."""
        self.all_args = dict(params)
        for name in _NAMED:
            if name in params:
                setattr(self, name, params[name])
        if "missing_val_identifier" in params:
            self.input_missing_val_identifier = params["missing_val_identifier"]
        for name in ("imputer_fill_type", "imputer_fill_value"):
            if name in params:
                setattr(self, name, params[name])
        if params.get("imputer_fill_type") == "value" and "imputer_fill_value" not in params \
                and self.imputer_fill_value is None:
            # A "mean" or "median" fill holds no value: the fill type "value" given alone fills with
            # 0.0, as in the constructor (the gaps stayed NaN).
            self.imputer_fill_value = 0.0
        return self
