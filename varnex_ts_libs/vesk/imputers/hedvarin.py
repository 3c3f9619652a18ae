"""Ready-made flatten imputers: lookback windows filled by nearest neighbours or by iterative regression."""

import numpy as np
from sklearn.impute import KNNImputer

from varnex_ts_libs.vesk.imputers.base import FlattenImputer
from varnex_ts_libs.vesk.imputers.glorvaine import ExtendedIterativeImputer
from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer


class FlattenIterativeImputer(FlattenImputer):
    """Flatten Iterative Imputer.

    Parameters
    ----------
    time_column : int, default=-1
        Time column (stored only).
    missing_values : float, default=NaN
        The value that marks a missing cell to be imputed.
    enable_fillna : bool, default=True
        Fill what remains backward and forward (stored only).
    order : int, default=-1
        Lookback window.
    base_imputer : estimator, default=a shared ``PreMLImputer()``
        Base imputer object; it cuts and folds the windows.
    model_imputer : estimator, default=a shared ``ExtendedIterativeImputer(random_state=1)``
        Model imputer object; it fills the window matrix.
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=-1,
                 base_imputer=PreMLImputer(), model_imputer=ExtendedIterativeImputer(random_state=1)):
        super().__init__(time_column=time_column, missing_values=missing_values, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, model_imputer=model_imputer)


class FlattenKNNImputer(FlattenImputer):
    """Flatten KNNImputer.

    Parameters
    ----------
    time_column : int, default=-1
        Time column (stored only).
    missing_values : float, default=NaN
        The value that marks a missing cell to be imputed.
    enable_fillna : bool, default=True
        Fill what remains backward and forward (stored only).
    order : int, default=-1
        Lookback window.
    base_imputer : estimator, default=a shared ``PreMLImputer()``
        Base imputer object; it cuts and folds the windows.
    model_imputer : estimator, default=a shared ``KNNImputer()``
        Model imputer object; it fills the window matrix.
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=-1,
                 base_imputer=PreMLImputer(), model_imputer=KNNImputer()):
        super().__init__(time_column=time_column, missing_values=missing_values, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, model_imputer=model_imputer)
