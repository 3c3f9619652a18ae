"""Grid alignment: 100,000 events onto 2 million grid points (nearest rule, runs of padding cut at 10).

Ours: ``timeStampedToTimeEquidistant.transform`` with the built-in rules (native path). Peers:
the same adapter forced onto its Python road (the plain transcription, one grid entry per point),
which must give identical arrays, and pandas' ``merge_asof(direction="nearest")``, which only
assigns every event to its nearest grid point; the grid points of our kept events are checked
against it. Prints best-of-5 times (one run of the Python road), ratios (peer time / ours) and the peak
resident-memory growth of each contender (run in a forked process, native allocations included).

    python benchmarks/causal/bench_alignment.py
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
import pandas as pd

from _common import measure_forked as measure, quiet
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sentrava import timeStampedToTimeEquidistant as TS

N_EVENTS, N_GRID, RUN = 100_000, 2_000_000, 10


def main():
    rng = np.random.default_rng(0)
    ts = np.sort(rng.uniform(0.0, N_GRID - 1, N_EVENTS))
    ts[0], ts[-1] = 0.0, N_GRID - 1.0
    events = rng.integers(1, 50, (N_EVENTS, 3)).astype(np.float64)
    rule = TS._min_distance_bucket_assignment_function
    native = TS(1.0, np.zeros(3), bucket_assignment_func=rule)
    python = TS(1.0, np.zeros(3), bucket_assignment_func=lambda grid, t: rule(grid, t))

    t_ours, m_ours, got = measure(quiet(lambda: native.transform(events, ts, drop_n_consecutive_paddings=RUN)),
                                  repeat=5)
    t_py, m_py, want = measure(quiet(lambda: python.transform(events, ts, drop_n_consecutive_paddings=RUN)), repeat=1)
    assert all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(got, want)), "roads differ"

    grid = pd.DataFrame({"grid_time": np.arange(N_GRID, dtype=np.float64)})
    frame = pd.DataFrame({"t": ts, "position": np.arange(N_EVENTS)})
    t_pd, m_pd, merged = measure(lambda: pd.merge_asof(frame, grid, left_on="t", right_on="grid_time",
                                                       direction="nearest"), repeat=5)
    kept = got[2] >= 0
    assert np.array_equal(merged["grid_time"].to_numpy()[got[2][kept]], got[1][kept]), "grid points differ"

    print(f"{len(got[2])} frames from {N_EVENTS} events on {N_GRID} grid points")
    print(f"  ours (native path)            {t_ours:8.3f} s   peak {m_ours:7.1f} MiB")
    print(f"  Python road (transcription)   {t_py:8.3f} s   peak {m_py:7.1f} MiB   ratio road/ours {t_py / t_ours:6.1f}x"
          "  (identical arrays)")
    print(f"  pandas merge_asof (nearest)   {t_pd:8.3f} s   peak {m_pd:7.1f} MiB   ratio pandas/ours {t_pd / t_ours:6.1f}x"
          "  (same grid points)")


if __name__ == "__main__":
    main()
