"""Speed at scale: the windowed regressor's fit, gap filling, keyed frames and engine maps against
the plain roads, pandas, polars and numexpr.

Every row times both contenders (best of a few runs, each contender in a forked child so that the
peak resident memory it adds, native allocations included, is its own) and prints the ratio peer
time / ours with the peaks beside it; the outputs are checked to agree first.

1. fit of the windowed regressor (Ridge, 3 series, lookback 24, horizon 12) at 10k / 100k / 1M rows:
   windows imputed in place against the plain pipeline road (same model to 1e-10); the window block
   is rows x 72 doubles.
2. gap filling, 100,000 x 10 with 10 % gaps: "prev" against pandas ffill and polars forward_fill,
   "linear" against pandas interpolate and polars interpolate (ends filled as ours are). Then the
   engine series' own fillna over 10 series of 1,000,000 values (the same gaps), read back as arrays,
   against polars on the 1,000,000 x 10 frame and against the table road (BristelInterpolator, as above).
3. observations frame -> keyed engine series, 1,000 keys x 10,000 rows, keys interleaved and sorted,
   against polars partition_by and a pandas groupby into per-key arrays.
4. engine map of x*x + sin(x) over 10M doubles against numexpr on the same number of threads and
   numpy; a series from a writable array of 10M doubles against one numpy.copy.

    python benchmarks/engine/bench_speed_at_scale.py [fit|gaps|keyed|map ...]

On one core: `taskset -c N` with VARNEX_NUM_THREADS=1 (numexpr then runs on the engine's thread count,
one; polars with POLARS_MAX_THREADS=1).
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
import pandas as pd

from _common import MIB, measure_forked


def row(label, peer, peer_run, ours_run):
    (t_peer, m_peer, _), (t_ours, m_ours, _) = peer_run, ours_run
    print("%-44s %-26s %9.1f %9.1f %8.0f %8.0f %7.2fx" % (label, peer, t_ours * 1e3, t_peer * 1e3, m_ours, m_peer,
                                                        t_peer / t_ours))


def header(title):
    print("\n" + title)
    print("%-44s %-26s %9s %9s %8s %8s %8s" % ("work", "peer", "ours ms", "peer ms", "ours MiB", "peer MiB", "peer/ours"))


def values_of(series):
    """The values of an engine series as a numpy view of the engine's buffer, without its ticks."""
    return np.asarray(series.materialize()._j_observations.getValueBuffer())


# ------------------------------------------------------------------ windowed regressor fit


def fit_rows():
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import Ridge
    from sklearn.pipeline import Pipeline

    from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor as Regressor
    from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer

    def fit(X, plain):
        pipe = Pipeline([("w", SmallDataWindowTransformer(lookback_window=24)), ("i", SimpleImputer()),
                         ("r", Ridge())])
        model = Regressor(feature_columns=[0, 1, 2], target_columns=[0, 1, 2], regressor=pipe, lookback_window=24,
                          prediction_horizon=12)
        if plain:  # the pipeline's own road: windows, then SimpleImputer.fit_transform, then Ridge
            model._fit_windows_in_place = lambda X, y: False
        model.fit(X, X)
        return model.forecasts_, model.regressor_.steps[-1][1].coef_

    header("1. windowed regressor fit (Ridge, 3 series, lookback 24, horizon 12)")
    for n in (10_000, 100_000, 1_000_000):
        X = np.cumsum(np.random.default_rng(0).normal(size=(n, 3)), axis=0)
        repeat = 5 if n < 1_000_000 else 2
        plain = measure_forked(lambda: fit(X, True), repeat)
        ours = measure_forked(lambda: fit(X, False), repeat)
        for a, b in zip(ours[2], plain[2]):
            np.testing.assert_allclose(a, b, rtol=0, atol=1e-10)
        row("fit, %d rows (window block %.0f MiB)" % (n, n * 72 * 8 / MIB), "plain pipeline road", plain, ours)


# ------------------------------------------------------------------ gap filling


def gap_rows():
    from varnex_ts_libs.bristel.hostrabel import BristelInterpolator

    rng = np.random.default_rng(0)
    table = rng.normal(size=(100_000, 10))
    table[rng.random(table.shape) < 0.1] = np.nan

    def polars(kind):
        import polars as pl

        frame = pl.DataFrame(table, nan_to_null=True)
        if kind == "prev":
            return frame.select(pl.all().forward_fill().fill_null(0.0)).to_numpy()
        return frame.select(pl.all().interpolate().forward_fill().backward_fill()).to_numpy()

    pandas_peers = {"prev": ("pandas ffill", lambda: pd.DataFrame(table).ffill().fillna(0.0).to_numpy()),
                    "linear": ("pandas interpolate",
                               lambda: pd.DataFrame(table).interpolate(limit_direction="both").to_numpy())}
    header("2. gap filling, 100,000 x 10, 10 % gaps (BristelInterpolator)")
    for kind in ("prev", "linear"):
        ours = measure_forked(lambda: BristelInterpolator(kind).transform(table), 9)
        name, pandas_peer = pandas_peers[kind]
        for peer_name, fn in ((name, pandas_peer), ("polars " + ("forward_fill" if kind == "prev" else "interpolate"),
                                                    lambda: polars(kind))):
            peer = measure_forked(fn, 9)
            np.testing.assert_allclose(ours[2], peer[2], rtol=0, atol=1e-12)
            row('"%s"' % kind, peer_name, peer, ours)
    series_fillna_rows()


def series_fillna_rows():
    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.bristel.hostrabel import BristelInterpolator
    from varnex_ts_libs.deps.tivra.functions import interpolators

    rng = np.random.default_rng(0)
    table = rng.normal(size=(1_000_000, 10))
    table[rng.random(table.shape) < 0.1] = np.nan
    series = [tivra.time_series(np.ascontiguousarray(table[:, j])) for j in range(table.shape[1])]
    makers = {"prev": lambda: interpolators.prev(default_value=0.0), "linear": interpolators.linear}
    cache = {}

    def polars(kind):
        import polars as pl

        if "frame" not in cache:
            cache["frame"] = pl.DataFrame(table, nan_to_null=True)
        frame = cache["frame"]
        if kind == "prev":
            return frame.select(pl.all().forward_fill().fill_null(0.0)).to_numpy()
        return frame.select(pl.all().interpolate().forward_fill().backward_fill()).to_numpy()

    def ours(kind):
        interpolator = makers[kind]()
        return [values_of(s.fillna(interpolator)) for s in series]

    header("2b. series fillna, 10 series of 1,000,000 values, 10 % gaps")
    for kind in ("prev", "linear"):
        mine = measure_forked(lambda: ours(kind), 7)
        got = np.column_stack(mine[2])
        for name, fn in (("polars", lambda: polars(kind)),
                         ("table road", lambda: BristelInterpolator(kind).transform(table))):
            peer = measure_forked(fn, 7)
            np.testing.assert_allclose(got, peer[2], rtol=0, atol=1e-12)
            row('series fillna "%s"' % kind, name, peer, mine)


# ------------------------------------------------------------------ keyed frames


def keyed_rows():
    import varnex_ts_libs.deps.tivra as tivra

    keys, rows = 1_000, 10_000
    rng = np.random.default_rng(1)
    header("3. observations frame -> keyed engine series, 1,000 keys x 10,000 rows")
    for order in ("interleaved", "sorted"):
        if order == "interleaved":  # time order: every tick holds one row of each key
            key, tick = np.tile(np.arange(keys), rows), np.repeat(np.arange(rows), keys)
        else:
            key, tick = np.repeat(np.arange(keys), rows), np.tile(np.arange(rows), keys)
        frame = pd.DataFrame({"key": key, "t": tick, "v": rng.random(keys * rows)})

        def ours():
            mts = tivra.lendrova(frame, "key", ts_column="t")
            return len(mts.keys)

        cache = {}

        def polars():
            import polars as pl

            if "frame" not in cache:
                cache["frame"] = pl.from_pandas(frame)
            return len(cache["frame"].partition_by("key", as_dict=True))

        def pandas():
            return len({k: (g["t"].to_numpy(), g["v"].to_numpy()) for k, g in frame.groupby("key")})

        mine = measure_forked(ours, 5)
        for name, fn in (("polars partition_by", polars), ("pandas groupby", pandas)):
            peer = measure_forked(fn, 5)
            assert mine[2] == peer[2] == keys
            row("keys %s" % order, name, peer, mine)


# ------------------------------------------------------------------ engine map and series copies


def map_rows():
    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs import _engine
    from varnex_ts_libs.deps.tivra.functions import expressions as e

    x = np.random.default_rng(0).random(10_000_000) * 10
    threads = _engine.thread_count()
    conv = tivra._get_context().lenvatri.converters
    frozen = x.copy()
    frozen.flags.writeable = False
    series = conv.from_numpy_to_ts(frozen)
    expr = e.add(e.mul(e.id(), e.id()), e.sin(e.id()))

    def ours():  # the values, a view of the engine's buffer (the counted ticks are not written)
        return values_of(series.map(expr))

    def numexpr_peer():
        import numexpr

        numexpr.set_num_threads(threads)
        return numexpr.evaluate("x * x + sin(x)", local_dict={"x": x})

    header("4. engine map of x*x + sin(x) and series from numpy, 10M doubles (%d threads)" % threads)
    mine = measure_forked(ours, 7)
    for name, fn in (("numexpr, %d threads" % threads, numexpr_peer), ("numpy", lambda: x * x + np.sin(x))):
        peer = measure_forked(fn, 7)
        np.testing.assert_allclose(mine[2], peer[2], rtol=1e-14, atol=0)
        row("map x*x + sin(x)", name, peer, mine)

    def copy():  # neither contender keeps its result from one run to the next
        np.copy(x)

    def made():
        conv.from_numpy_to_ts(x)

    copy, made = measure_forked(copy, 7), measure_forked(made, 7)
    row("series from a writable array", "numpy.copy", copy, made)


SECTIONS = {"fit": fit_rows, "gaps": gap_rows, "keyed": keyed_rows, "map": map_rows}

if __name__ == "__main__":
    for name in sys.argv[1:] or list(SECTIONS):
        SECTIONS[name]()
