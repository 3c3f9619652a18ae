"""Row-wise exogenous prediction: batched origin windows against the per-segment peer.

The windowed regressor forecasts H steps from every row of a table of three
series and one exogenous column. The batched path builds the origin windows of
all rows of one step at once and calls the imputer and the regressor once per
step; the peer passes every segment through the pipeline's steps on its own
(n x H segment transforms). Prints both times, the ratio (peer / batched) and the process's peak
memory.

    python benchmarks/pipelines/bench_rowwise_exog.py [rows] [horizon] [lookback]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline

from _common import peak_memory_text, timed
from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowExogenousTransformer


def _data(rows, seed=0):
    rng = np.random.default_rng(seed)
    X = np.zeros((rows, 4))
    X[:, 3] = np.sin(np.arange(rows) / 7.0) + 0.2 * rng.normal(size=rows)
    for t in range(1, rows):
        X[t, :3] = 0.6 * X[t - 1, :3] + 0.3 * X[t, 3] + rng.normal(size=3)
    return X


def main(rows=1000, horizon=24, lookback=8):
    train, X = _data(2 * rows)[:rows], _data(2 * rows)[rows:]
    pipeline = Pipeline([
        ("window", SmallDataWindowExogenousTransformer(lookback_window=lookback, lookahead_columns=[3])),
        ("impute", SimpleImputer()),
        ("est", LinearRegression()),
    ])
    reg = VarnexWindowTransformedTargetRegressor(
        feature_columns=[0, 1, 2, 3], target_columns=[0, 1, 2], regressor=pipeline,
        lookback_window=lookback, prediction_horizon=horizon,
    ).fit(train, None)
    t_batched, batched = timed(lambda: reg.predict(X, prediction_type="rowwise_2d"), repeat=3)
    t_segments, segments = timed(lambda: reg._roll_segments(X, None, batched=False))
    assert batched.shape == (rows, horizon * 3)
    assert np.allclose(batched, segments, rtol=1e-12, atol=1e-12)
    print(f"row-wise exogenous prediction, {rows} rows, H={horizon}, 3 series + 1 exogenous, "
          f"linear regressor: batched {t_batched:.3f} s, per-segment {t_segments:.3f} s, "
          f"ratio per-segment/batched {t_segments / t_batched:.1f}x")
    print(peak_memory_text())


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
