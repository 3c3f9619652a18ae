"""Keyed operations of the engine against pandas on the same data.

1,000 keys x 3,000 irregular observations per side by default, so that a run stays under a minute
(``--rows 10000`` gives the 10-million-observation figures):
1. per-key left join with the previous-value interpolator vs ``pandas.merge_asof(by=key)``;
2. resampling onto every 2nd tick with linear interpolation vs ``groupby`` + ``reindex`` +
   ``interpolate(method="index")`` (what ``resample`` + ``interpolate`` does per key);
3. per-key average vs ``groupby().mean()``.
Each engine figure is also given with the engine held to one thread. Values are checked equal. The
peak memory of each operation is the growth of the peak resident set of a forked process running it
once (the engine's native storage included).
Last, the peak resident-memory growth (a forked process) of the observations frame of a collection of
``--frame-keys`` keys of 20 observations each, beside pandas sorting the same rows by tick.

    python benchmarks/engine/bench_keyed_operations.py [--keys N] [--rows N] [--repeat N] [--frame-keys N]
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
import pandas as pd

from _common import MIB, forked_peak_mib, timed


def irregular(rng, keys, rows, span):
    ticks = np.sort(rng.integers(0, span, size=(keys, rows)), axis=1)
    ticks = ticks + np.arange(rows)  # strictly increasing per key
    return ticks, rng.normal(size=(keys, rows))


def keyed(tivra, ticks, values):
    return tivra.lendrova({k: tivra.observations(ticks[k], values[k]) for k in range(len(ticks))}).materialize()


def frame(ticks, values):
    keys, rows = ticks.shape
    return pd.DataFrame({"key": np.repeat(np.arange(keys), rows), "tick": ticks.ravel(), "v": values.ravel()})


def report(name, engine_fn, pandas_fn, check, repeat):
    from varnex_ts_libs import _engine

    threads = _engine.thread_count()
    t_pd, r_pd = timed(pandas_fn, repeat)
    t_en, r_en = timed(engine_fn, repeat)
    _engine.set_thread_count(1)
    t_one, _ = timed(engine_fn, repeat)
    _engine.set_thread_count(threads)
    check(r_en, r_pd)
    m_pd, m_en = forked_peak_mib(pandas_fn), forked_peak_mib(engine_fn)
    print(f"{name}: engine {t_en:7.3f} s ({threads} threads; {t_one:7.3f} s on one), pandas {t_pd:7.3f} s; "
          f"ratio pandas/engine {t_pd / t_en:6.2f} ({t_pd / t_one:6.2f} on one thread); "
          f"peak memory growth engine {m_en:7.1f} MiB, pandas {m_pd:7.1f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--frame-keys", type=int, default=100_000)
    args = parser.parse_args()

    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.functions import interpolators, reducers

    rng = np.random.default_rng(0)
    lt, lv = irregular(rng, args.keys, args.rows, 3 * args.rows)
    rt, rv = irregular(rng, args.keys, args.rows, 3 * args.rows)
    left, right = keyed(tivra, lt, lv), keyed(tivra, rt, rv)
    lf, rf = frame(lt, lv), frame(rt, rv)

    def engine_join():
        return left.left_join(right, interp_func=interpolators.prev(float("nan")))

    def pandas_join():
        return pd.merge_asof(lf.sort_values("tick"), rf.sort_values("tick"), on="tick", by="key",
                             suffixes=("_l", "_r"))

    def check_join(en, pdf):
        pdf = pdf.sort_values(["key", "tick"], kind="stable")
        got = np.concatenate([np.asarray(en[k]._j_observations.getValueBuffer()).reshape(-1, 2) for k in range(args.keys)])
        np.testing.assert_array_equal(got, pdf[["v_l", "v_r"]].to_numpy())

    report("left join, previous value", engine_join, pandas_join, check_join, args.repeat)

    def engine_resample():
        return left.resample(2, interpolators.linear())

    def pandas_resample():
        out = {}
        for k, g in lf.groupby("key", sort=False):
            s = pd.Series(g["v"].to_numpy(), index=g["tick"].to_numpy())
            grid = np.arange(s.index[0], s.index[-1] + 1, 2)
            out[k] = s.reindex(s.index.union(grid)).interpolate(method="index").reindex(grid).to_numpy()
        return out

    def check_resample(en, out):
        for k in range(0, args.keys, max(1, args.keys // 20)):
            np.testing.assert_allclose(en[k].to_numpy()[1], out[k], rtol=1e-12, atol=1e-12)

    report("resample, linear", engine_resample, pandas_resample, check_resample, args.repeat)

    def check_mean(en, mean):
        np.testing.assert_allclose([en[k] for k in range(args.keys)], mean.to_numpy(), rtol=1e-9, atol=1e-12)

    report("per-key average", lambda: left.reduce(reducers.average()), lambda: lf.groupby("key")["v"].mean(),
           check_mean, args.repeat)

    frame_memory(tivra, args.frame_keys)


def frame_memory(tivra, keys, rows=20):
    """Peak memory growth of the observations frame of `keys` series of `rows` observations."""
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"key": np.repeat(np.arange(keys), rows).astype(str), "tick": np.tile(np.arange(rows), keys),
                       "v": rng.random(keys * rows)})
    collection = tivra.lendrova(df, key_column="key", ts_column="tick", value_column="v").materialize()
    engine = forked_peak_mib(collection.to_df)
    peer = forked_peak_mib(lambda: df.sort_values(by=["tick"], kind="stable").reset_index(drop=True))
    print(f"observations frame of {keys} keys x {rows}: peak memory growth engine {engine:.0f} MiB, pandas sorting "
          f"the frame {peer:.0f} MiB (input {keys * rows * 16 / MIB:.0f} MiB of ticks and values)")


if __name__ == "__main__":
    main()
