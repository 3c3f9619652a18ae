"""Engine conversions against plain numpy / pandas work on the same data.

1. numpy array -> engine series -> numpy, 10 million points, against one numpy.copy.
2. observations-format frame (1,000 keys x 10,000 rows each) -> MultiTimeSeries, against a pandas
   groupby that splits the same frame into per-key arrays (speed-up = pandas time / ours).
3. A frame of 4 million rows whose ticks are in order -> series: peak resident-memory growth (a
   forked process) beside pandas copying the frame (the one copy the series makes).
4. The statistics of a series of 4 million values (`describe`: distinct values, the most frequent
   one and its count), all distinct and of 1,001 distinct values: peak resident-memory growth (a
   forked process) beside pandas' value_counts with its largest count.
5. An engine-made series of 100,000 observations whose values are lists of three numbers (a map
   of a series) -> numpy: microseconds per observation, beside numpy building the same array from
   Python lists.
The peak resident memory of the process is printed at the end.

    python benchmarks/engine/bench_engine_roundtrip.py
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
import pandas as pd

from _common import best_of, forked_peak_mib, peak_memory_text


def main():
    import varnex_ts_libs.deps.tivra as tivra

    conv = tivra._get_context().lenvatri.converters

    x = np.random.default_rng(0).random(10_000_000)

    def roundtrip():
        ticks, values = conv.from_numpy_to_ts(x).materialize().to_numpy()
        assert values.shape == x.shape and ticks[-1] == len(x) - 1

    t_copy = best_of(lambda: np.copy(x), 5)
    t_round = best_of(roundtrip, 5)
    print(f"numpy -> engine series -> numpy, 10M points: {t_round * 1e3:8.1f} ms")
    print(f"numpy.copy, 10M points:                      {t_copy * 1e3:8.1f} ms")
    print(f"ratio engine round trip / numpy.copy:        {t_round / t_copy:8.2f}")

    keys, rows = 1_000, 10_000
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({
        "key": np.repeat(np.arange(keys), rows),
        "t": np.tile(np.arange(rows), keys),
        "v": rng.random(keys * rows),
    })

    def to_mts():
        mts = tivra.lendrova(frame, "key", ts_column="t")
        assert len(mts.keys) == keys

    def pandas_groups():
        groups = {k: (g["t"].to_numpy(), g["v"].to_numpy()) for k, g in frame.groupby("key")}
        assert len(groups) == keys

    t_pandas = best_of(pandas_groups, 3)
    t_mts = best_of(to_mts, 3)
    print(f"frame 1,000 keys x 10,000 rows -> MultiTimeSeries: {t_mts * 1e3:8.1f} ms")
    print(f"pandas groupby into per-key arrays:                {t_pandas * 1e3:8.1f} ms")
    print(f"ratio MultiTimeSeries / pandas groupby:            {t_mts / t_pandas:8.2f}")
    print(f"speed-up over pandas groupby:                      {t_pandas / t_mts:8.2f}x")

    ordered = pd.DataFrame({"t": np.arange(4_000_000), "v": rng.random(4_000_000)})
    engine = forked_peak_mib(lambda: tivra.time_series(ordered, "t", "v"))
    peer = forked_peak_mib(lambda: ordered.copy())
    print(f"frame of 4M rows, ticks in order -> series: peak memory growth engine {engine:.0f} MiB, pandas copy "
          f"{peer:.0f} MiB (frame {ordered.memory_usage(index=False).sum() / 2 ** 20:.0f} MiB)")

    for label, values in (("all distinct", rng.random(4_000_000)),
                          ("1,001 distinct", np.round(rng.random(4_000_000), 3))):
        series = tivra.time_series(values)
        series.materialize()
        stats = series.describe()
        counts = pd.Series(values).value_counts(sort=False)
        assert (stats.unique, stats.frequency) == (len(counts), counts.max())
        engine = forked_peak_mib(series.describe)
        peer = forked_peak_mib(lambda: pd.Series(values).value_counts(sort=False).agg(["size", "idxmax", "max"]))
        print(f"describe, 4M values {label}: peak memory growth engine {engine:.0f} MiB, pandas value_counts "
              f"{peer:.0f} MiB (input {values.nbytes / 2 ** 20:.0f} MiB)")

    n_lists = 100_000
    bound = tivra.time_series(np.arange(n_lists, dtype=float)).map(lambda v: [v, 2 * v, -v]).materialize()
    lists = [[v, 2 * v, -v] for v in np.arange(n_lists, dtype=float).tolist()]
    t_lists = best_of(bound.to_numpy, 3)
    t_numpy = best_of(lambda: np.array(lists), 3)
    np.testing.assert_array_equal(bound.to_numpy()[1], np.array(lists))
    print(f"engine series of 100,000 lists of 3 -> numpy: {t_lists / n_lists * 1e6:.2f} us per observation; "
          f"numpy from Python lists {t_numpy / n_lists * 1e6:.2f} us per observation")
    print(peak_memory_text())


if __name__ == "__main__":
    main()
