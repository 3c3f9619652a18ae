"""BristelInterpolator against pandas on a table with gaps.

Data: 100,000 rows x 10 columns of normal noise with 10 % of the entries missing at random.
"linear" is compared with `DataFrame.interpolate(limit_direction="both")` and "prev" with
`DataFrame.ffill()` followed by the same default for the leading gaps; both outputs must agree.
The script prints the best times, the ratio (pandas time / ours) and the peak memory each run
adds.

    python benchmarks/imputation/bench_interpolator.py [rows] [repeat]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import measure_forked as measure, one_thread_per_numeric_library

one_thread_per_numeric_library()  # before numpy is imported

import numpy as np
import pandas as pd

from varnex_ts_libs.bristel.hostrabel import BristelInterpolator

PEERS = {
    "linear": ("DataFrame.interpolate", lambda frame: frame.interpolate(limit_direction="both")),
    "prev": ("DataFrame.ffill", lambda frame: frame.ffill().fillna(0.0)),
}


def main(rows, repeat):
    rng = np.random.default_rng(0)
    table = rng.normal(size=(rows, 10))
    table[rng.random(table.shape) < 0.1] = np.nan
    print("%d x %d table, %.0f %% gaps" % (*table.shape, 100 * np.isnan(table).mean()))
    print("%-8s %-22s %10s %10s %10s %10s %9s" % ("kind", "peer", "ours ms", "peer ms", "ours MiB", "peer MiB",
                                                 "peer/ours"))
    for kind, (name, peer) in PEERS.items():
        interpolator = BristelInterpolator(kind)
        interpolator.transform(table[:100])  # first-use costs paid before the children are forked
        t_ours, m_ours, ours = measure(lambda: interpolator.transform(table), repeat)
        t_peer, m_peer, theirs = measure(lambda: peer(pd.DataFrame(table)).to_numpy(), repeat)
        np.testing.assert_allclose(ours, theirs, atol=1e-12)
        print("%-8s %-22s %10.1f %10.1f %10.1f %10.1f %8.2fx" % (kind, name, t_ours * 1e3, t_peer * 1e3, m_ours,
                                                                m_peer, t_peer / t_ours))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000, int(sys.argv[2]) if len(sys.argv) > 2 else 5)
