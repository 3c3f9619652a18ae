"""Holdout evaluation of windowed regressors on the US macroeconomic series that statsmodels ships.

1. Split the quarterly unemployment and treasury-bill rates (1959-2009) into a training part and a
   holdout of the last 20 % with `make_holdout_split`, the timestamps parsed and checked.
2. Fit one `VarnexWindowTransformedTargetRegressor` per regressor (ridge, random forest, support
   vector machine) on the training part.
3. Forecast the holdout from every origin (the horizon after each holdout row) and print the accuracy
   table of `compute_prediction_accuracy`: MAE, MSE, R2 and SMAPE per target.
4. Print the best pipeline's forecast of the first holdout year beside the actual values.
5. Store the best pipeline with `Score.save`, load it back with `Score.load` and read its metadata.

Run against the installed package: `./dev.sh run`.
"""

import os
import tempfile

import numpy as np
import pandas as pd
import statsmodels.api as sm
from sklearn.ensemble import RandomForestRegressor
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Ridge
from sklearn.multioutput import MultiOutputRegressor
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR

from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer
from varnex_ts_libs.utils.jelvanu import Jelvanu, compute_prediction_accuracy
from varnex_ts_libs.utils.jindrelo import make_holdout_split
from varnex_ts_libs.utils.score import Score

TARGETS = ["unemp", "tbilrate"]
LOOKBACK = 8      # two years of quarters
HORIZON = 4       # forecast one year ahead


def load_series():
    data = sm.datasets.macrodata.load_pandas().data
    months = (data["quarter"].astype(int) - 1) * 3 + 1
    stamps = [f"{int(y)}-{m:02d}-01" for y, m in zip(data["year"], months)]
    frame = pd.DataFrame({"date": stamps})
    for name in TARGETS:
        frame[name] = data[name]
    return frame


def regressor_pipeline(estimator, scale):
    steps = [("window", SmallDataWindowTransformer(lookback_window=LOOKBACK)), ("impute", SimpleImputer())]
    if scale:
        steps.append(("scale", StandardScaler()))
    steps.append(("est", estimator))
    return Pipeline(steps)


def candidates():
    n = len(TARGETS)
    columns = list(range(n))
    choices = [
        ("Ridge", Ridge(alpha=1.0), False),
        ("RandomForestRegressor", RandomForestRegressor(n_estimators=200, min_samples_leaf=2, random_state=0), False),
        ("SVR", MultiOutputRegressor(SVR(C=10.0, epsilon=0.05)), True),
    ]
    for short_name, estimator, scale in choices:
        yield short_name, VarnexWindowTransformedTargetRegressor(
            feature_columns=columns, target_columns=columns, regressor=regressor_pipeline(estimator, scale),
            lookback_window=LOOKBACK, prediction_horizon=HORIZON, short_name=short_name,
        )


def holdout_forecasts(model, X_test, n_holdout):
    """Forecasts of every holdout origin, origin after origin, one column per target.

    Row j of the row-wise forecasts holds the horizon after input row j; holdout position p is input
    row LOOKBACK + p, so the origin forecasting positions r .. r + HORIZON - 1 is input row
    LOOKBACK + r - 1.
    """
    rowwise = model.predict(X_test, prediction_type="rowwise_2d")
    n_targets = len(TARGETS)
    origins = rowwise[LOOKBACK - 1:LOOKBACK - 1 + n_holdout - HORIZON + 1]
    steps = origins.reshape(origins.shape[0], HORIZON, n_targets)
    return steps.reshape(-1, n_targets)


def main():
    frame = load_series()
    warnings = []
    X_train, X_test, y_train, y_test = make_holdout_split(
        frame, TARGETS, test_size=0.2, timestamp_column="date", lookback_window=LOOKBACK,
        warn_msg=warnings, return_indices=False,
    )
    print(f"macrodata: {len(frame)} quarters, training {len(y_train)}, holdout {len(y_test)}, "
          f"lookback {LOOKBACK}, horizon {HORIZON}")
    for text in warnings:
        print("warning:", text)

    print()
    print(f"{'model':<24}{'target':<10}{'MAE':>9}{'MSE':>9}{'R2':>9}{'SMAPE':>9}")
    results = []
    for short_name, model in candidates():
        model.fit(X_train, y_train)
        forecasts = holdout_forecasts(model, X_test, len(y_test))
        mae, mse, r2, smape, _, _ = compute_prediction_accuracy(y_test, forecasts, HORIZON)
        name, _ = Jelvanu.get_names_from_varnex_estimator(model)
        label = name or short_name
        for i, target in enumerate(TARGETS):
            print(f"{label:<24}{target:<10}{mae[i]:>9.3f}{mse[i]:>9.3f}{r2[i]:>9.3f}{smape[i]:>9.2f}")
        results.append((float(np.mean(smape)), label, model, forecasts))

    best_smape, best_label, best, best_forecasts = min(results, key=lambda item: item[0])
    print()
    print(f"best pipeline by mean SMAPE: {best_label} ({best_smape:.2f})")
    print(f"its forecast of the first {HORIZON} holdout quarters beside the actual values:")
    first, actual = best_forecasts[:HORIZON], np.asarray(y_test[:HORIZON], dtype=float)
    print("  " + "".join(f"{t + ' fcst':>16}{t + ' actual':>16}" for t in TARGETS))
    for k in range(HORIZON):
        print("  " + "".join(f"{first[k, i]:>16.3f}{actual[k, i]:>16.3f}" for i in range(len(TARGETS))))
    print("  MAE per target: " + ", ".join(f"{t} {v:.3f}" for t, v in zip(TARGETS, np.abs(first - actual).mean(axis=0))))

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "best_pipeline.gz")
        if not Score.save(best, path):
            raise SystemExit("could not store the best pipeline")
        restored = Score.load(path)
        same = np.allclose(holdout_forecasts(restored, X_test, len(y_test)), best_forecasts)
        print(f"stored and reloaded ({os.path.getsize(path)} bytes); same holdout forecasts: {same}")
        print(f"lookback {Score.get_lookback_win(restored)}, horizon {Score.get_prediction_win(restored)}, "
              f"targets {Score.get_target_columns(restored)}, {Score.get_model_type(restored)}")


if __name__ == "__main__":
    main()
