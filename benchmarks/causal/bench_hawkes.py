"""Sparse Hawkes fit: ``RivoskeNh`` (native hot loops) against a direct numpy transcription.

Data: a 4-type Hawkes sequence simulated by Ogata's thinning with a fixed seed. Runs: power
kernel, 20 iterations, N = 3,000 with Nh = 300 and N = 2,000 with Nh = N. Prints both times (ours:
best of 3), the ratio numpy time / ours and the peak memory (growth of the peak resident set of a forked process
running one iteration), and checks that mu, beta and A agree to 1e-8 relative.

    python benchmarks/causal/bench_hawkes.py
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np

from _common import forked_peak_mib, load_module, quiet, timed
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.rastemol import RivoskeNh

ref = load_module("tests/deps/tivra/ml/causal_modeling/algorithms/hawkes_reference.py")

ITERATIONS = 20
CASES = [(3000, 300), (2000, 2000)]


def simulate(n_events, seed=42, n_types=4):
    """A multivariate Hawkes sequence (exponential kernel) by Ogata's thinning, fixed seed."""
    rng = np.random.default_rng(seed)
    mu = np.full(n_types, 0.2)
    A = 0.25 * (rng.random((n_types, n_types)) < 0.4)
    beta = 1.5
    t = 0.0
    times, types = [], []
    excitation = np.zeros(n_types)
    while len(times) < n_events:
        bound = mu.sum() + excitation.sum() * beta
        wait = rng.exponential(1.0 / bound)
        t += wait
        excitation *= np.exp(-beta * wait)
        lam = mu + beta * excitation
        u = rng.random() * bound
        if u < lam.sum():
            k = int(np.searchsorted(np.cumsum(lam), u, side="right"))
            times.append(t)
            types.append(k)
            excitation += A[:, k]
    return np.asarray(times), np.asarray(types)


def ours(ts, types, nh, iterations):
    result = quiet(lambda: RivoskeNh(ts, types, nh, itr_max=iterations, err_threshold=1e-300,
                                     reporting_interval=10 ** 6))()
    learned = result["learned_params"]
    return learned["mu"], learned["beta"], learned["A"]


def transcription(ts, types, nh, iterations):
    return ref.fit(ts, types, nh, itr_max=iterations)[:3]


def main():
    print(f"{'N':>6} {'Nh':>6} {'ours [s]':>9} {'numpy [s]':>10} {'numpy/ours':>10} {'peak ours':>10} {'peak numpy':>11}")
    for n_events, nh in CASES:
        ts, types = simulate(n_events + 1)
        t_ours, got = timed(lambda: ours(ts, types, nh, ITERATIONS), repeat=3)
        t_ref, want = timed(lambda: transcription(ts, types, nh, ITERATIONS))
        for name, a, b in zip(("mu", "beta", "A"), got, want):
            assert np.allclose(a, b, rtol=1e-8, atol=1e-12), f"{name} differs from the transcription"
        p_ours = forked_peak_mib(lambda: ours(ts, types, nh, 1))
        p_ref = forked_peak_mib(lambda: transcription(ts, types, nh, 1))
        print(f"{n_events:>6} {nh:>6} {t_ours:9.2f} {t_ref:10.2f} {t_ref / t_ours:9.1f}x {p_ours:7.1f} MiB "
              f"{p_ref:7.1f} MiB   (mu, beta, A equal to 1e-8)")


if __name__ == "__main__":
    main()
