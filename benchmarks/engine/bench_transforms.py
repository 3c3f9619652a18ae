"""Engine expressions and unary transforms against their Python peers, with peak memory.

1. `map(sqrt(add(id(), 1)))` over 10 million doubles (series in, numpy out) against the same
   function as a Python callback proxy and against numpy's `np.sqrt(x + 1)`.
2. On one million points, from an engine series to the result's numpy view: `zscore`
   (scipy.stats.zscore), `ema` (pandas ewm), `difference` (numpy.diff and pandas Series.diff),
   `minMaxScaler` (numpy), `decompose` (statsmodels seasonal_decompose); the outputs are checked to
   agree (of `decompose`, the trend).
3. `ljungBox` (window 256, step 16, 20 lags) against statsmodels' acorr_ljungbox called per window
   (the peer is timed on the first 300 windows and compared per window).

Ratios are peer time / ours. Peak memory is the growth of the peak resident set of a forked child that runs the call once.

    python benchmarks/engine/bench_transforms.py
"""

import math
import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np

from _common import best_of, forked_peak_mib


def row(label, ours, peer, peer_name, ours_fn, peer_fn):
    print(f"{label:<34} ours {ours * 1e3:9.3f} ms  {peer_name:>11} {peer * 1e3:10.3f} ms  "
          f"ratio peer/ours {peer / ours:7.2f}x  peak ours {forked_peak_mib(ours_fn):7.1f} MiB  "
          f"peer {forked_peak_mib(peer_fn):7.1f} MiB")


def main():
    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.functions import expressions as e
    from varnex_ts_libs.deps.tivra.functions import transformers as tr

    tsc = tivra._get_context()
    rng = np.random.default_rng(0)

    x = rng.random(10_000_000)
    series = tivra.time_series(x)._j_ts
    expr = e.sqrt(e.add(e.id(), 1))
    proxy = tsc.lenvatri.java_implementations.UnaryMapFunction(lambda v: math.sqrt(v + 1))

    def ours_map():
        return np.asarray(series.map(expr).materialize().getValueBuffer())

    def proxy_map():
        return series.map(proxy).materialize().size()

    np.testing.assert_allclose(ours_map(), np.sqrt(x + 1))
    t_ours = best_of(ours_map, 5)
    t_numpy = best_of(lambda: np.sqrt(x + 1), 5)
    t_proxy = best_of(proxy_map, 1)
    print("10 million doubles, map(sqrt(add(id(), 1))):")
    row("  expression vs Python proxy", t_ours, t_proxy, "proxy", ours_map, proxy_map)
    row("  expression vs numpy", t_ours, t_numpy, "numpy", ours_map, lambda: np.sqrt(x + 1))

    import pandas as pd
    import scipy.stats
    from statsmodels.stats.diagnostic import acorr_ljungbox
    from statsmodels.tsa.seasonal import seasonal_decompose

    y = rng.normal(size=1_000_000).cumsum() + 100.0 + np.sin(np.arange(1_000_000) * 2 * np.pi / 24)
    y_pandas = pd.Series(y)

    y_series = tivra.time_series(y)._j_ts

    def through_engine(t):
        def run():
            out = y_series.transform(t).materialize()
            return np.asarray(out.getValueBuffer())
        return run

    def same(ours, peer):
        np.testing.assert_allclose(ours, peer, rtol=1e-9, atol=1e-9)

    def same_trend(ours, peer):  # (seasonal, trend, residual) per point with a centred trend
        defined = ~np.isnan(peer.trend)
        np.testing.assert_allclose(ours.reshape(-1, 3)[:, 1], peer.trend[defined], rtol=1e-9, atol=1e-9)

    cases = [
        ("zscore", tr.z_score(), lambda: scipy.stats.zscore(y), "scipy", same),
        ("ema(0.9)", tr.ema(0.9), lambda: pd.Series(y).ewm(alpha=0.1, adjust=False).mean().to_numpy(), "pandas",
         same),
        ("difference", tr.difference(), lambda: np.diff(y), "numpy", same),
        ("difference", tr.difference(), lambda: y_pandas.diff(), "pandas",
         lambda ours, peer: same(ours, peer.to_numpy()[1:])),
        ("minMaxScaler", tr.min_max_scaler(), lambda: (y - y.min()) / (y.max() - y.min()), "numpy", same),
        ("decompose(24, additive)", tr.decompose(24, False),
         lambda: seasonal_decompose(y, model="additive", period=24), "statsmodels", same_trend),
    ]
    print("one million points, series in and out:")
    for label, t, peer, peer_name, check in cases:
        ours = through_engine(t)
        check(ours(), peer())
        row("  " + label, best_of(ours, 20), best_of(peer, 20), peer_name, ours, peer)

    window, step, lags, n_peer = 256, 16, 20, 300
    ours = through_engine(tr.ljung_box(window, step, lags, 1))
    windows = (y.size - window) // step + 1

    def peer():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.concatenate([acorr_ljungbox(y[s:s + window], lags=[lags]).to_numpy().ravel()
                                   for s in range(0, n_peer * step, step)])

    np.testing.assert_allclose(ours()[:2 * n_peer], peer(), rtol=1e-9, atol=1e-12)  # (statistic, p-value) per window

    t_ours = best_of(ours, 3) / windows
    t_peer = best_of(peer, 1) / n_peer
    print(f"ljungBox, window {window}, step {step}, {lags} lags ({windows} windows), per window:")
    row("  ljungBox vs acorr_ljungbox", t_ours, t_peer, "statsmodels", ours, peer)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
