"""Main job: forecast three US macroeconomic series with the windowed regressor.

Fits VarnexWindowTransformedTargetRegressor on the quarterly US macro data set that
statsmodels ships (real GDP, real consumption and real investment, 1959-2009, as
quarter-on-quarter growth in percent), holds back the last eight quarters,
forecasts them from the quarters before, and prints the forecast beside the
actual values with the mean absolute error.
"""

import numpy as np
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from statsmodels.datasets import macrodata

from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer

COLUMNS = ["realgdp", "realcons", "realinv"]
HOLDOUT = 8
LOOKBACK = 4


def main():
    frame = macrodata.load_pandas().data
    quarters = [f"{int(y)}Q{int(q)}" for y, q in zip(frame["year"], frame["quarter"])][1:]
    growth = 100.0 * np.diff(np.log(frame[COLUMNS].to_numpy(dtype=float)), axis=0)
    train, actual = growth[:-HOLDOUT], growth[-HOLDOUT:]

    pipeline = Pipeline([
        ("window", SmallDataWindowTransformer(lookback_window=LOOKBACK)),
        ("impute", SimpleImputer()),
        ("est", LinearRegression()),
    ])
    model = VarnexWindowTransformedTargetRegressor(
        regressor=pipeline, lookback_window=LOOKBACK, prediction_horizon=HOLDOUT
    ).fit(train, None)
    forecast = model.predict()

    print("Windowed regressor on statsmodels' US macro data (quarter-on-quarter growth, %):")
    print(f"{len(train)} quarters of training, lookback {LOOKBACK}, "
          f"forecast of the last {HOLDOUT} quarters")
    print("quarter " + "".join(f"{c + ' actual':>17}{c + ' forecast':>19}" for c in COLUMNS))
    for k in range(HOLDOUT):
        cells = "".join(f"{actual[k, j]:17.2f}{forecast[k, j]:19.2f}" for j in range(len(COLUMNS)))
        print(f"{quarters[len(train) + k]:<8}{cells}")
    mae = np.abs(forecast - actual).mean(axis=0)
    print("MAE     " + "".join(f"{'':>17}{m:19.2f}" for m in mae))
    print(f"MAE over all three series: {mae.mean():.2f}")


if __name__ == "__main__":
    main()
