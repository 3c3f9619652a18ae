"""Imputer catalogue of the pipeline search.

Seventeen imputer classes with short lower-case names, each a subclass of an engine-backed
interpolator or of a time-series imputer that only adds a constructor with tuned defaults;
their display names (`IMPUTER_DISPLAY_NAMES`); and `VarnexTSImputer`, which builds the default
list of one configured imputer of each class, filters a list by class name and names imputers
for display and for pipeline steps.

Every class presents the timestamp column and the gap marker as ``ts_icol_loc`` and
``missing_val_identifier``. The estimator objects among the constructor defaults (a
``PreMLImputer`` for each model-based class, and the model objects of `kufranel`,
`flatten_knn` and `predictive`) are built once, when this module is imported, and shared by
every instance built without its own value; the bases fit and transform with clones of them,
so they never change by fitting.
"""

from varnex_ts_libs.vesk.imputers.gunvelle import PredictiveImputer
from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer
from varnex_ts_libs.bristel.hostrabel import BristelInterpolator
from varnex_ts_libs.vesk.imputers.harquend import (PCAImputer, KernelPCAImputer, TruncatedSVDImputer,  # noqa: F401
                                                  NMFImputer, IncrementalPCAImputer)
from varnex_ts_libs.vesk.imputers.hedvarin import FlattenIterativeImputer, FlattenKNNImputer
from varnex_ts_libs.vesk.imputers.interpolators import (PolynomialImputer, SplineImputer, CubicImputer,
                                                        QuadraticImputer, AkimaImputer, LinearImputer,
                                                        BaryCentricImputer, PreMLImputer)  # noqa: F811
from sklearn.ensemble import RandomForestRegressor
from sklearn.impute import KNNImputer
from varnex_ts_libs.vesk.imputers.glorvaine import ExtendedIterativeImputer
import numpy as np
from typing import List
import copy

IMPUTER_DISPLAY_NAMES = {
    "previous": "Previous",
    "fill": "Fill",
    "next": "Next",
    "kufranel": "FlattenIterative",
    "cubic": "Cubic",
    "linear": "Linear",
    "kernel_pca": "KernelPCA",
    "pca": "PCA",
    "truncated_svd": "TruncatedSVD",
    "incremental_pca": "IncrementalPCA",
    "flatten_knn": "FlattenKNN",
    "akima": "Akima",
    "barycentric": "Barycentric",
    "polynomial": "Polynomial",
    "predictive": "Predictive",
    "quadratic": "Quadratic",
    "spline": "Spline",
}

# Keywords that only the engine-backed imputers take, and those that only `fill` takes.
_ENGINE_ONLY_KEYS = ("ts_ocol_loc", "default_value")
_FILL_ONLY_KEYS = ("imputer_fill_type", "imputer_fill_value")


class VarnexTSImputer:
    """The catalogue's operations: the default imputer list, filtering by class name, display and step names."""

    @staticmethod
    def get_default_imputer_list(**parameters):
        """A new list of seventeen imputers, one of each catalogue class, built with `parameters`.

        The engine-backed ``previous`` and ``next`` get every keyword but the fill settings
        ``imputer_fill_type`` and ``imputer_fill_value``; ``fill`` gets deep copies of all of
        them; the fourteen time-series imputers get every keyword but the fill settings,
        ``ts_ocol_loc`` and ``default_value``.
        """
        fill_parameters = copy.deepcopy(parameters)
        for key in _FILL_ONLY_KEYS:
            parameters.pop(key, None)
        engine_backed = [previous(**parameters), fill(**fill_parameters), next(**parameters)]
        for key in _ENGINE_ONLY_KEYS:
            parameters.pop(key, None)
        return engine_backed + [cls(**parameters) for cls in (
            pca, kernel_pca, truncated_svd, incremental_pca, kufranel, flatten_knn, predictive, polynomial, spline,
            cubic, akima, linear, barycentric, quadratic)]

    @staticmethod
    def filtered_imputer_list(available_imputers: List, valid_imputers: List[str]) -> List:
        """The imputers whose class name is one of the given names.

        Parameters
        ----------
        available_imputers : list
            Initialised imputers, for instance the result of `get_default_imputer_list`.
        valid_imputers : list of str
            Class names of the imputers to include.

        Returns
        -------
        list
            The selected initialised imputers, in the order of `available_imputers`.
        """
        selected = []
        for imputer in available_imputers:
            if type(imputer).__name__ in valid_imputers:
                selected.append(imputer)
        return selected

    @staticmethod
    def get_display_name(imputer: object) -> str:
        """The display name of the imputer's class (`IMPUTER_DISPLAY_NAMES`; KeyError for other classes)."""
        return IMPUTER_DISPLAY_NAMES[type(imputer).__name__]

    @staticmethod
    def get_imputer_name(imputer: object) -> str:
        """The pipeline step name of an imputer: its class name followed by "_imputer"."""
        return type(imputer).__name__ + "_imputer"


class previous(BristelInterpolator):
    """Engine-backed imputer that gives a gap the previous known value of its column.

    Parameters
    ----------
    append_tranform : bool, default=False
        Whether the output keeps the input value columns before their filled copies.
    ts_icol_loc : -1 or sequence of int, default=-1
        Position of the timestamp column in the input ([p]); -1: none.
    ts_ocol_loc : -1 or sequence of int, default=-1
        Position of the timestamp column in the output ([p]); -1: none.
    missing_val_identifier : float, default=NaN
        The value that marks a gap.
    default_value : float, default=0.0
        Value of a gap before the first known value.
    """

    def __init__(self, append_tranform=False, ts_icol_loc=-1, ts_ocol_loc=-1, missing_val_identifier=np.nan,
                 default_value=0.0):
        super().__init__(interpolator_type="prev", append_tranform=append_tranform, ts_icol_loc=ts_icol_loc,
                         ts_ocol_loc=ts_ocol_loc, missing_val_identifier=missing_val_identifier,
                         default_value=default_value)


class fill(BristelInterpolator):
    """Engine-backed imputer that fills every gap of a column with one value.

    Parameters
    ----------
    append_tranform, ts_icol_loc, ts_ocol_loc, missing_val_identifier, default_value
        As in `previous`.
    imputer_fill_type : {"value", "mean", "median"}, default="value"
        The fill: `imputer_fill_value`, or the column's mean or median without its gaps.
    imputer_fill_value : int or float, default=0.0
        The fill of the type "value".
    """

    def __init__(self, append_tranform=False, ts_icol_loc=-1, ts_ocol_loc=-1, missing_val_identifier=np.nan,
                 default_value=0.0, imputer_fill_type="value", imputer_fill_value=0.0):
        super().__init__(interpolator_type="fill", append_tranform=append_tranform, ts_icol_loc=ts_icol_loc,
                         ts_ocol_loc=ts_ocol_loc, missing_val_identifier=missing_val_identifier,
                         default_value=default_value, imputer_fill_type=imputer_fill_type,
                         imputer_fill_value=imputer_fill_value)


class next(BristelInterpolator):  # noqa: A001 - the catalogue's name
    """Engine-backed imputer that gives a gap the next known value of its column.

    Parameters
    ----------
    append_tranform, ts_icol_loc, ts_ocol_loc, missing_val_identifier
        As in `previous`.
    default_value : float, default=0.0
        Value of a gap after the last known value.
    """

    def __init__(self, append_tranform=False, ts_icol_loc=-1, ts_ocol_loc=-1, missing_val_identifier=np.nan,
                 default_value=0.0):
        super().__init__(interpolator_type="next", append_tranform=append_tranform, ts_icol_loc=ts_icol_loc,
                         ts_ocol_loc=ts_ocol_loc, missing_val_identifier=missing_val_identifier,
                         default_value=default_value)


class pca(PCAImputer):
    """PCA reconstruction of lookback windows of 5 rows, started from the best interpolation.

    Parameters
    ----------
    ts_icol_loc : int, default=-1
        Timestamp column; only -1 is accepted.
    missing_val_identifier : float, default=NaN
        The value that marks a gap.
    enable_fillna, scaler, max_iter, tol, whiten, svd_solver, random_state
        As in ``PCAImputer``.
    order : int, default=5
        Lookback window length in rows.
    base_imputer : estimator, default=a ``PreMLImputer()`` shared by the class
        First fill of the gaps.
    n_components : int, default=3
        Components of the reconstruction.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True, order=5,
                 base_imputer=PreMLImputer(), scaler=None, max_iter=10, tol=0.001, n_components=3, whiten=False,
                 svd_solver="auto", random_state=42):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, scaler=scaler, max_iter=max_iter, tol=tol,
                         n_components=n_components, whiten=whiten, svd_solver=svd_solver, random_state=random_state)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class kernel_pca(KernelPCAImputer):
    """Kernel-PCA reconstruction of lookback windows of 5 rows, started from the best interpolation.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna, order, base_imputer, scaler, max_iter, tol
        As in `pca` (a ``PreMLImputer()`` shared by this class).
    n_components : int, default=3
        Components of the reconstruction.
    kernel, random_state
        As in ``KernelPCAImputer``.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True, order=5,
                 base_imputer=PreMLImputer(), scaler=None, max_iter=10, tol=0.001, n_components=3, kernel="linear",
                 random_state=42):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, scaler=scaler, max_iter=max_iter, tol=tol,
                         n_components=n_components, kernel=kernel, random_state=random_state)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class truncated_svd(TruncatedSVDImputer):
    """Truncated-SVD reconstruction of lookback windows of 5 rows, started from the best interpolation.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna, order, base_imputer, scaler, max_iter, tol
        As in `pca` (a ``PreMLImputer()`` shared by this class).
    n_components : int, default=3
        Components of the reconstruction.
    algorithm
        As in ``TruncatedSVDImputer``.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True, order=5,
                 base_imputer=PreMLImputer(), scaler=None, max_iter=10, tol=0.001, n_components=3,
                 algorithm="randomized"):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, scaler=scaler, max_iter=max_iter, tol=tol,
                         n_components=n_components, algorithm=algorithm)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class incremental_pca(IncrementalPCAImputer):
    """Incremental-PCA reconstruction of lookback windows of 5 rows, started from the best interpolation.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna, order, base_imputer, scaler, max_iter, tol
        As in `pca` (a ``PreMLImputer()`` shared by this class).
    n_components : int, default=3
        Components of the reconstruction.
    whiten, batch_size
        As in ``IncrementalPCAImputer``.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True, order=5,
                 base_imputer=PreMLImputer(), scaler=None, max_iter=10, tol=0.001, n_components=3, whiten=False,
                 batch_size=None):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, scaler=scaler, max_iter=max_iter, tol=tol,
                         n_components=n_components, whiten=whiten, batch_size=batch_size)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class kufranel(FlattenIterativeImputer):
    """Iterative regression over lookback windows of 5 rows, started from the best interpolation.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna, order, base_imputer
        As in `pca` (a ``PreMLImputer()`` shared by this class).
    model_imputer : estimator, default=an ``ExtendedIterativeImputer(random_state=1)`` shared by the class
        Fills the window matrix.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True, order=5,
                 base_imputer=PreMLImputer(), model_imputer=ExtendedIterativeImputer(random_state=1)):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, model_imputer=model_imputer)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class flatten_knn(FlattenKNNImputer):
    """Nearest-neighbour fill of lookback windows of 5 rows, started from the best interpolation.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna, order, base_imputer
        As in `pca` (a ``PreMLImputer()`` shared by this class).
    model_imputer : estimator, default=a ``KNNImputer()`` shared by the class
        Fills the window matrix.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True, order=5,
                 base_imputer=PreMLImputer(), model_imputer=KNNImputer()):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, model_imputer=model_imputer)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class predictive(PredictiveImputer):
    """Random-forest prediction of every column over lookback windows of 5 rows.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna, order, base_imputer
        As in `pca` (a ``PreMLImputer()`` shared by this class).
    max_iter, tol
        As in ``PredictiveImputer``.
    base_model : regressor, default=a ``RandomForestRegressor(n_estimators=10, n_jobs=-1, random_state=33)``
        shared by the class
        Template of the per-column regressor.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True, order=5, max_iter=10,
                 tol=0.001, base_imputer=PreMLImputer(),
                 base_model=RandomForestRegressor(n_estimators=10, n_jobs=-1, random_state=33)):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna,
                         order=order, max_iter=max_iter, tol=tol, base_imputer=base_imputer, base_model=base_model)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class polynomial(PolynomialImputer):
    """Polynomial interpolation of order 5 of every column.

    Parameters
    ----------
    ts_icol_loc : int, default=-1
        Timestamp column; only -1 passes `fit`.
    missing_val_identifier : float, default=NaN
        The value that marks a gap.
    enable_fillna : bool, default=True
        Fill forward, backward and with 0.0 what the interpolation leaves.
    order : int, default=5
        Order of the polynomial.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True, order=5):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna,
                         order=order)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class spline(SplineImputer):
    """Spline interpolation of order 3 of every column.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna
        As in `polynomial`.
    order : int, default=3
        Order of the spline.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True, order=3):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna,
                         order=order)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class cubic(CubicImputer):
    """Cubic interpolation of every column.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna
        As in `polynomial`.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class quadratic(QuadraticImputer):
    """Quadratic interpolation of every column.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna
        As in `polynomial`.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class akima(AkimaImputer):
    """Akima interpolation of every column.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna
        As in `polynomial`.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class linear(LinearImputer):
    """Linear interpolation of every column.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna
        As in `polynomial`.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


class barycentric(BaryCentricImputer):
    """Barycentric interpolation of every column.

    Parameters
    ----------
    ts_icol_loc, missing_val_identifier, enable_fillna
        As in `polynomial`.
    """

    def __init__(self, ts_icol_loc=-1, missing_val_identifier=np.nan, enable_fillna=True):
        super().__init__(time_column=ts_icol_loc, missing_values=missing_val_identifier, enable_fillna=enable_fillna)
        self.ts_icol_loc = ts_icol_loc
        self.missing_val_identifier = missing_val_identifier


def _alias_of(base_name):
    """A property that reads and writes the base's attribute `base_name` under the catalogue's name.

    The bases of the fourteen time-series classes read `time_column` and `missing_values`; the
    catalogue's `ts_icol_loc` and `missing_val_identifier` are the same values, so that `set_params`
    with a catalogue name changes what `fit` and `transform` read (as a clone built from the
    parameters does).
    """
    return property(lambda self: getattr(self, base_name), lambda self, value: setattr(self, base_name, value),
                    doc=f"The base's `{base_name}`, under the catalogue's name.")


for _cls in (pca, kernel_pca, truncated_svd, incremental_pca, kufranel, flatten_knn, predictive, polynomial, spline,
             cubic, quadratic, akima, linear, barycentric):
    _cls.ts_icol_loc = _alias_of("time_column")
    _cls.missing_val_identifier = _alias_of("missing_values")
del _cls
