"""Decomposition imputers: PCA, kernel PCA, truncated SVD, NMF and incremental PCA.

Each class only builds its decomposition from its own parameters and hands it, with the
family's defaults, to `DecompositionImputer`; `set_params` passes those own parameters on
to the held decomposition.
"""

from sklearn.impute import SimpleImputer
from varnex_ts_libs.vesk.imputers.base import DecompositionImputer
from sklearn.decomposition import KernelPCA, PCA, TruncatedSVD, IncrementalPCA, NMF
import numpy as np


class PCAImputer(DecompositionImputer):
    """Imputer using PCA.

    Parameters
    ----------
    time_column, missing_values, enable_fillna, order, base_imputer, scaler, max_iter, tol
        As in `DecompositionImputer`; here `base_imputer` defaults to a ``SimpleImputer()``
        shared by the class, `max_iter` to 10 and `tol` to 0.001.
    n_components, whiten, svd_solver, random_state
        Passed to ``PCA`` (defaults None, False, "auto", 42).
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=-1,
                 base_imputer=SimpleImputer(), scaler=None, max_iter=10, tol=0.001,
                 n_components=None, whiten=False, svd_solver="auto", random_state=42):
        self.n_components = n_components
        self.whiten = whiten
        self.svd_solver = svd_solver
        self.random_state = random_state
        decomposer = PCA(n_components=n_components, whiten=whiten, svd_solver=svd_solver,
                         random_state=random_state)
        super().__init__(time_column=time_column, missing_values=missing_values, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, scaler=scaler, decomposer=decomposer,
                         max_iter=max_iter, tol=tol)


class KernelPCAImputer(DecompositionImputer):
    """Imputer using KernelPCA.

    Parameters
    ----------
    time_column, missing_values, enable_fillna, order, base_imputer, scaler, max_iter, tol
        As in `DecompositionImputer`; here `base_imputer` defaults to a ``SimpleImputer()``
        shared by the class, `max_iter` to 10 and `tol` to 0.001.
    n_components, kernel, random_state
        Passed to ``KernelPCA`` (defaults None, "linear", 42), built with
        ``fit_inverse_transform=True``.
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=-1,
                 base_imputer=SimpleImputer(), scaler=None, max_iter=10, tol=0.001,
                 n_components=None, kernel="linear", random_state=42):
        self.n_components = n_components
        self.kernel = kernel
        self.random_state = random_state
        decomposer = KernelPCA(n_components=n_components, kernel=kernel, random_state=random_state,
                               fit_inverse_transform=True)
        super().__init__(time_column=time_column, missing_values=missing_values, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, scaler=scaler, decomposer=decomposer,
                         max_iter=max_iter, tol=tol)


class TruncatedSVDImputer(DecompositionImputer):
    """Imputer using TruncatedSVD.

    Parameters
    ----------
    time_column, missing_values, enable_fillna, order, base_imputer, scaler, max_iter, tol
        As in `DecompositionImputer`; here `base_imputer` defaults to a ``SimpleImputer()``
        shared by the class, `max_iter` to 10 and `tol` to 0.001.
    n_components, algorithm
        Passed to ``TruncatedSVD`` (defaults None, "randomized"); a number of components
        must be set before `fit`.
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=-1,
                 base_imputer=SimpleImputer(), scaler=None, max_iter=10, tol=0.001,
                 n_components=None, algorithm="randomized"):
        self.n_components = n_components
        self.algorithm = algorithm
        decomposer = TruncatedSVD(n_components=n_components, algorithm=algorithm)
        super().__init__(time_column=time_column, missing_values=missing_values, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, scaler=scaler, decomposer=decomposer,
                         max_iter=max_iter, tol=tol)


class NMFImputer(DecompositionImputer):
    """Imputer using NMF.

    Parameters
    ----------
    time_column, missing_values, enable_fillna, order, base_imputer, scaler, max_iter, tol
        As in `DecompositionImputer`; here `base_imputer` defaults to a ``SimpleImputer()``
        shared by the class, `max_iter` to 10 and `tol` to 0.001.
    n_components, l1_ratio
        Passed to ``NMF`` (defaults None, 0.2); the input (or the scaler's output) must be
        non-negative.
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=-1,
                 base_imputer=SimpleImputer(), scaler=None, max_iter=10, tol=0.001,
                 n_components=None, l1_ratio=0.2):
        self.n_components = n_components
        self.l1_ratio = l1_ratio
        decomposer = NMF(n_components=n_components, l1_ratio=l1_ratio)
        super().__init__(time_column=time_column, missing_values=missing_values, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, scaler=scaler, decomposer=decomposer,
                         max_iter=max_iter, tol=tol)


class IncrementalPCAImputer(DecompositionImputer):
    """Imputer using IncrementalPCA.

    Parameters
    ----------
    time_column, missing_values, enable_fillna, order, base_imputer, scaler, max_iter, tol
        As in `DecompositionImputer`; here `base_imputer` defaults to a ``SimpleImputer()``
        shared by the class, `max_iter` to 10 and `tol` to 0.001.
    n_components, whiten, batch_size
        Passed to ``IncrementalPCA`` (defaults None, False, None).
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=-1,
                 base_imputer=SimpleImputer(), scaler=None, max_iter=10, tol=0.001,
                 n_components=None, whiten=False, batch_size=None):
        self.n_components = n_components
        self.whiten = whiten
        self.batch_size = batch_size
        decomposer = IncrementalPCA(n_components=n_components, whiten=whiten, batch_size=batch_size)
        super().__init__(time_column=time_column, missing_values=missing_values, enable_fillna=enable_fillna,
                         order=order, base_imputer=base_imputer, scaler=scaler, decomposer=decomposer,
                         max_iter=max_iter, tol=tol)
