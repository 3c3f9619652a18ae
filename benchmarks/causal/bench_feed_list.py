"""One-hot feed lists of the sequence model: 10,000 windows x 20 steps x 7 fields of symbol ids.

Ours: ``trolvanek.create_input_feed_list`` (one float64 one-hot array per field, ids range-checked).
Peer: scikit-learn's ``OneHotEncoder`` with the same fixed categories per field, dense float64
output, reshaped into the same per-field arrays; the arrays are checked to be equal. Prints the
best-of-5 times, the ratio (scikit-learn time / ours) and the peak resident-memory growth of each
(run in a forked process, native allocations included).

    python benchmarks/causal/bench_feed_list.py
"""

import os
import pathlib
import sys

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np  # noqa: E402
from sklearn.preprocessing import OneHotEncoder  # noqa: E402

import varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline  # noqa: E402,F401
from _common import measure_forked as measure, quiet  # noqa: E402
from trolvanek import trolvanek  # noqa: E402

N_WINDOWS, N_STEPS = 10_000, 20
CARDS = [5, 12, 8, 30, 20, 6, 9]


def sklearn_feeds(X):
    enc = OneHotEncoder(categories=[list(range(c)) for c in CARDS], sparse_output=False, dtype=np.float64)
    flat = enc.fit_transform(X.reshape(-1, len(CARDS)))
    bounds = np.cumsum(CARDS)[:-1]
    return [part.reshape(N_WINDOWS, N_STEPS, -1) for part in np.split(flat, bounds, axis=1)]


def main():
    rng = np.random.default_rng(0)
    X = np.stack([rng.integers(0, c, (N_WINDOWS, N_STEPS)) for c in CARDS], axis=-1)
    descr = [["discrete", c] for c in CARDS]
    t_ours, m_ours, ours = measure(quiet(lambda: trolvanek.create_input_feed_list(descr, X)), repeat=5)
    t_sk, m_sk, theirs = measure(quiet(lambda: sklearn_feeds(X)), repeat=5)
    assert all(np.array_equal(a, b) for a, b in zip(ours, theirs)), "feeds differ"
    print(f"{N_WINDOWS} windows x {N_STEPS} steps x {len(CARDS)} fields ({sum(CARDS)} one-hot columns)")
    print(f"  ours (create_input_feed_list)   {t_ours:8.3f} s   peak {m_ours:7.1f} MiB")
    print(f"  scikit-learn OneHotEncoder      {t_sk:8.3f} s   peak {m_sk:7.1f} MiB   ratio scikit-learn/ours {t_sk / t_ours:5.1f}x"
          "  (identical arrays)")


if __name__ == "__main__":
    main()
