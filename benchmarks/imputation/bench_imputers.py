"""Accuracy and time of every time-series imputer on a real table, beside three peers.

Table: statsmodels' macrodata, 8 quarterly series (203 rows), each standardised to zero mean
and unit variance so that the errors of the columns are comparable; 5% of the cells are hidden
at random (seed 0). For every imputer: the mean absolute error on the hidden cells and the time
of `fit_transform` (best of a few runs for the fast ones), with the peak memory (numpy and Python allocations,
traced with tracemalloc). Peers: scikit-learn's `KNNImputer` and `IterativeImputer` (the latter
also with the same random forest as `PredictiveImputer`) and pandas' linear interpolation.
Printed checks: `PreMLImputer` against linear interpolation (MAE ratio) and `PredictiveImputer`
against `IterativeImputer` with the same forest (time ratio).

    python benchmarks/imputation/bench_imputers.py
"""

import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer, KNNImputer
from sklearn.preprocessing import StandardScaler

from _common import MIB, macrodata, measure, timed
from varnex_ts_libs.vesk.imputers.gunvelle import PredictiveImputer
from varnex_ts_libs.vesk.imputers.harquend import (
    IncrementalPCAImputer, KernelPCAImputer, NMFImputer, PCAImputer, TruncatedSVDImputer)
from varnex_ts_libs.vesk.imputers.hedvarin import FlattenIterativeImputer, FlattenKNNImputer
from varnex_ts_libs.vesk.imputers.interpolators import (
    AkimaImputer, CubicImputer, LinearImputer, PolynomialImputer, PreMLImputer, SplineImputer)

SERIES = ["realgdp", "realcons", "realinv", "realgovt", "realdpi", "cpi", "m1", "tbilrate"]
HIDDEN_SHARE = 0.05


def forest():
    return RandomForestRegressor(n_estimators=10, n_jobs=-1, random_state=33)


class PandasLinear:
    """pandas' linear interpolation, ends filled from the nearest value."""

    def fit_transform(self, X):
        return pd.DataFrame(X).interpolate(method="linear").ffill().bfill().values


def candidates():
    return {
        "LinearImputer": LinearImputer(),
        "CubicImputer": CubicImputer(),
        "AkimaImputer": AkimaImputer(),
        "PolynomialImputer(order=2)": PolynomialImputer(order=2),
        "SplineImputer(order=3)": SplineImputer(order=3),
        "PreMLImputer": PreMLImputer(),
        "FlattenKNNImputer(order=5)": FlattenKNNImputer(order=5),
        "FlattenIterativeImputer(order=5)": FlattenIterativeImputer(order=5),
        "PCAImputer(n_components=3)": PCAImputer(n_components=3),
        "KernelPCAImputer(3, scaled)": KernelPCAImputer(n_components=3, scaler=StandardScaler()),
        "TruncatedSVDImputer(n_components=3)": TruncatedSVDImputer(n_components=3),
        "NMFImputer(3, shifted data)": NMFImputer(n_components=3),
        "IncrementalPCAImputer(n_components=3)": IncrementalPCAImputer(n_components=3),
        "PredictiveImputer": PredictiveImputer(),
        "peer: pandas linear interpolation": PandasLinear(),
        "peer: KNNImputer": KNNImputer(),
        "peer: IterativeImputer": IterativeImputer(random_state=0),
        "peer: IterativeImputer(same forest)": IterativeImputer(estimator=forest(), max_iter=10, tol=0.001,
                                                                random_state=0),
    }


def main():
    data = macrodata()[SERIES].to_numpy(dtype=float)
    full = StandardScaler().fit_transform(data)
    rng = np.random.default_rng(0)
    hidden = rng.random(full.shape) < HIDDEN_SHARE
    X = np.where(hidden, np.nan, full)
    shift = 5.0 - np.nanmin(X)           # NMF needs non-negative input
    print(f"macrodata: {X.shape[0]} rows x {X.shape[1]} series, {hidden.sum()} hidden cells")
    print(f"  {'imputer':<40}{'MAE':>8}{'time [ms]':>11}{'peak [MiB]':>12}")
    results = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, imputer in candidates().items():
            offset = shift if name.startswith("NMF") else 0.0
            seconds, peak, out = measure(lambda: imputer.fit_transform(X + offset), long_run=0.2)
            mae = np.abs(out - offset - full)[hidden].mean()
            results[name] = (mae, seconds)
            print(f"  {name:<40}{mae:8.4f}{seconds * 1e3:11.1f}{peak / MIB:12.2f}")
    preml, linear = results["PreMLImputer"][0], results["peer: pandas linear interpolation"][0]
    # The forests run on all processors: one more run of each, interleaved, against the load of the machine.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours = min(results["PredictiveImputer"][1], timed(lambda: PredictiveImputer().fit_transform(X))[0])
        peer = min(results["peer: IterativeImputer(same forest)"][1],
                   timed(lambda: IterativeImputer(estimator=forest(), max_iter=10, tol=0.001,
                                                  random_state=0).fit_transform(X))[0])
    print(f"PreMLImputer MAE / linear interpolation MAE: {preml / linear:.3f}")
    print(f"PredictiveImputer time / IterativeImputer(same forest) time: {ours / peer:.3f}")


if __name__ == "__main__":
    main()
