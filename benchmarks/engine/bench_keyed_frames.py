"""The frames of a keyed collection of many small keys against pandas.

Keys of one to five observations on ticks drawn from ten ticks a key, at several key counts.
1. Side by side (most rows belong to one key, so the frame grows as keys times rows): ours
   ``to_df("instants")``; peer pandas' ``pivot`` of the same observations stacked in one frame,
   with the occurrence of each tick of a key as the second row label.
2. Stacked, at 16 times the key counts: ours ``to_df()``; peer pandas sorting the stacked rows by
   tick (stable) and adding the key texts.
Both give the same values. Prints each time, the ratio ours / pandas, the peak resident-memory
growth of each (a forked process, the engine's storage included) and the exponent of our time in
the key count between the sizes.

    python benchmarks/engine/bench_keyed_frames.py [--keys 1000,2000,4000]
"""

import argparse
import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
import pandas as pd

from _common import measure_forked


def observations(keys, seed=0):
    rng = np.random.default_rng(seed)
    counts = rng.integers(1, 6, size=keys)
    ticks = [np.sort(rng.choice(10 * keys, n, replace=False)) for n in counts]
    values = [rng.normal(size=n) for n in counts]
    return ticks, values


def pandas_wide(ticks, values):
    long = pd.DataFrame({"key": np.repeat(np.arange(len(ticks)), [len(t) for t in ticks]),
                         "tick": np.concatenate(ticks), "value": np.concatenate(values)})
    long["occurrence"] = long.groupby(["key", "tick"]).cumcount()
    return long.pivot(index=["tick", "occurrence"], columns="key", values="value").sort_index()


def pandas_stacked(ticks, values):
    keys = np.empty(len(ticks), dtype=object)
    keys[:] = [str(k) for k in range(len(ticks))]
    long = pd.DataFrame({"time_tick": np.concatenate(ticks), "value": np.concatenate(values),
                         "key": np.repeat(keys, [len(t) for t in ticks])})
    return long.sort_values(by=["time_tick"], kind="stable", ignore_index=True)


def slope_text(previous, keys, seconds):
    if previous is None:
        return ""
    return f"; exponent of our time {math.log(seconds / previous[1]) / math.log(keys / previous[0]):.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", default="1000,2000,4000")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()

    import varnex_ts_libs.deps.tivra as tivra

    sizes = [int(k) for k in args.keys.split(",")]
    print("side by side:")
    previous = None
    for keys in sizes:
        ticks, values = observations(keys)
        collection = tivra.lendrova({k: tivra.observations(ticks[k], values[k]) for k in range(keys)}).materialize()
        t_ours, m_ours, ours = measure_forked(lambda: collection.to_df("instants").iloc[:, 1:].to_numpy(),
                                              args.repeat)
        t_pd, m_pd, peer = measure_forked(lambda: pandas_wide(ticks, values).to_numpy(), args.repeat)
        np.testing.assert_array_equal(ours, peer)
        slope = slope_text(previous, keys, t_ours)
        print(f"{keys:6d} keys ({ours.shape[0]} rows): ours {t_ours:7.3f} s, pandas pivot {t_pd:7.3f} s, "
              f"ratio ours/pandas {t_ours / t_pd:6.1f}; peak memory growth ours {m_ours:7.1f} MiB, "
              f"pandas {m_pd:7.1f} MiB{slope}", flush=True)
        previous = (keys, t_ours)
    print("stacked:")
    previous = None
    for keys in [16 * k for k in sizes]:
        ticks, values = observations(keys)
        collection = tivra.lendrova({k: tivra.observations(ticks[k], values[k]) for k in range(keys)}).materialize()
        t_ours, m_ours, ours = measure_forked(collection.to_df, args.repeat)
        t_pd, m_pd, peer = measure_forked(lambda: pandas_stacked(ticks, values), args.repeat)
        pd.testing.assert_frame_equal(ours, peer)
        print(f"{keys:6d} keys ({len(ours)} rows): ours {t_ours:7.3f} s, pandas sort {t_pd:7.3f} s, "
              f"ratio ours/pandas {t_ours / t_pd:6.1f}; peak memory growth ours {m_ours:7.1f} MiB, "
              f"pandas {m_pd:7.1f} MiB{slope_text(previous, keys, t_ours)}", flush=True)
        previous = (keys, t_ours)


if __name__ == "__main__":
    main()
