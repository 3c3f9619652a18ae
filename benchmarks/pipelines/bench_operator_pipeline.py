"""Operator layer overhead: an operator pipeline against the scikit-learn Pipeline it exports.

Data: 10,000 rows x 4 random-walk series with 2 % of the entries missing. Pipeline: the fill imputer
operator (column means), then the windowed target-transformed regressor operator (lookback 24,
horizon 12) whose regressor is an operator pipeline (lag windows, mean imputer, linear regression).
One run is `fit` on all rows and a row-wise `predict` of the last 2,000 rows; the peer is the same
run of `export_to_sklearn_pipeline()` (cloned, so that every run trains anew). Both predictions must
agree. The two runs are timed in turn (best of `repeat` each, so that a change of the machine's load
reaches both alike); the script prints the best times, the ratio (ours / peer: the operator layer's
cost) and the peak memory one run adds (measured in a forked child).

    python benchmarks/pipelines/bench_operator_pipeline.py [rows] [repeat]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import best_of_interleaved, measure_forked, one_thread_per_numeric_library

one_thread_per_numeric_library()  # before numpy is imported

import numpy as np
from sklearn.base import clone
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression

from pellis.operators import make_operator, make_pipeline
from varnex_ts_libs.pellis.fill import fill
from varnex_ts_libs.pellis.jevrasto import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.pellis.juskaden import SmallDataWindowTransformer

LOOKBACK, HORIZON, SERIES = 24, 12, 4
_OPEN = {"properties": {"hyperparams": {"allOf": [{"type": "object", "additionalProperties": True,
                                                     "properties": {}}]}}}


def build():
    regressor = make_pipeline(SmallDataWindowTransformer(lookback_window=LOOKBACK),
                              make_operator(SimpleImputer, _OPEN), make_operator(LinearRegression, _OPEN))
    return make_pipeline(fill(imputer_fill_type="mean"),
                         VarnexWindowTransformedTargetRegressor(lookback_window=LOOKBACK, prediction_horizon=HORIZON,
                                                                regressor=regressor))


def main(rows, repeat):
    rng = np.random.default_rng(0)
    X = np.cumsum(rng.normal(size=(rows, SERIES)), axis=0)
    X[rng.random(X.shape) < 0.02] = np.nan
    tail = X[-2000:]
    pipeline = build()
    exported = pipeline.export_to_sklearn_pipeline()

    def ours():
        return pipeline.fit(X, X).predict(tail, prediction_type="rowwise")

    def peer():
        return clone(exported).fit(X, X).predict(tail, prediction_type="rowwise")

    np.testing.assert_allclose(ours(), peer())
    t_ours, t_peer = best_of_interleaved([ours, peer], repeat)
    m_ours = measure_forked(ours, 1)[1]
    m_peer = measure_forked(peer, 1)[1]
    print("%d x %d series, lookback %d, horizon %d: fit + row-wise predict of %d rows"
          % (rows, SERIES, LOOKBACK, HORIZON, len(tail)))
    print("operator pipeline %8.1f ms  %7.1f MiB" % (t_ours * 1e3, m_ours))
    print("sklearn Pipeline  %8.1f ms  %7.1f MiB" % (t_peer * 1e3, m_peer))
    print("ratio (operator / sklearn) %.3f" % (t_ours / t_peer))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10_000, int(sys.argv[2]) if len(sys.argv) > 2 else 9)
