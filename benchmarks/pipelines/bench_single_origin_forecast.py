"""One-origin recursive forecast of the windowed regressor against the bare loops it replaces.

A univariate series of 100,000 points, lookback 24, horizon 24:
1. a Ridge pipeline (lag windows, imputer, standard scaler, Ridge): `predict(new_row)` against a
   numpy loop of 24 dot products over the fitted coefficients (target: at most 2x its time);
2. a random forest pipeline: `predict(new_row)` against a bare loop of 24 `predict` calls of the
   forest on the rolled window (target: at most 1x its time).
Both sides forecast the same origin; the script checks that they agree. The two sides of a
ratio are timed in turn (best of the repeats). Prints the times, the ratios and the peak
resident memory.

    python benchmarks/pipelines/bench_single_origin_forecast.py [--points N] [--repeat N]
"""

import argparse
import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
from sklearn.ensemble import RandomForestRegressor
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Ridge
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from _common import best_of_interleaved, peak_memory_text
from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer

LOOKBACK, HORIZON = 24, 24


def fitted(estimator, series, scaler):
    steps = [("window", SmallDataWindowTransformer(lookback_window=LOOKBACK)), ("impute", SimpleImputer())]
    if scaler:
        steps.append(("scale", StandardScaler()))
    steps.append(("est", estimator))
    reg = VarnexWindowTransformedTargetRegressor(
        feature_columns=[0], target_columns=[0], regressor=Pipeline(steps),
        lookback_window=LOOKBACK, prediction_horizon=HORIZON)
    return reg.fit(series, None)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=2000)
    args = parser.parse_args()
    warnings.simplefilter("ignore")  # scikit-learn's note on the column-shaped one-step target
    rng = np.random.default_rng(0)
    t = np.arange(args.points)
    series = (np.sin(t / 12.0) + 0.1 * rng.normal(size=args.points)).reshape(-1, 1)
    new_row = series[-1:] + 0.05

    ridge = fitted(Ridge(alpha=1.0), series, scaler=True)
    pipe = ridge.regressor_
    scaler, model = pipe.named_steps["scale"], pipe.named_steps["est"]
    coef = model.coef_.ravel() / scaler.scale_
    intercept = float(np.ravel(model.intercept_)[0]) - float(coef @ scaler.mean_)
    start = np.concatenate((series[-(LOOKBACK - 1):, 0], new_row[:, 0]))

    def dot_loop():
        window = start.copy()
        out = np.empty(HORIZON)
        for k in range(HORIZON):
            y = window @ coef + intercept
            out[k] = y
            window[:-1] = window[1:]
            window[-1] = y
        return out

    np.testing.assert_allclose(ridge.predict(new_row).ravel(), dot_loop(), rtol=1e-9)
    t_ours, t_dot = best_of_interleaved([lambda: ridge.predict(new_row), dot_loop], args.repeat)
    print(f"Ridge, one-origin forecast (predict):       {t_ours * 1e3:8.3f} ms")
    print(f"numpy dot loop over the coefficients:       {t_dot * 1e3:8.3f} ms")
    print(f"ratio forecast / numpy dot loop:            {t_ours / t_dot:8.2f}  (target <= 2)")

    forest_rows = min(args.points, 5_000)
    forest = fitted(RandomForestRegressor(n_estimators=20, max_depth=8, random_state=0), series[-forest_rows:],
                    scaler=False)
    trees = forest.regressor_.named_steps["est"]

    def predict_loop():
        window = start.copy().reshape(1, -1)
        out = np.empty(HORIZON)
        for k in range(HORIZON):
            y = trees.predict(window)[0]
            out[k] = y
            window[0, :-1] = window[0, 1:]
            window[0, -1] = y
        return out

    np.testing.assert_allclose(forest.predict(new_row).ravel(), predict_loop(), rtol=1e-9)
    repeat = max(5, args.repeat // 100)
    t_forest, t_loop = best_of_interleaved([lambda: forest.predict(new_row), predict_loop], repeat)
    print(f"random forest, one-origin forecast:         {t_forest * 1e3:8.3f} ms")
    print(f"bare loop of forest predict calls:          {t_loop * 1e3:8.3f} ms")
    print(f"ratio forecast / predict loop:              {t_forest / t_loop:8.2f}  (target <= 1)")
    print(peak_memory_text())


if __name__ == "__main__":
    main()
