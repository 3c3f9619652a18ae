"""Sparse Hawkes fit: ``RivoskeNh`` (native hot loops) against a direct numpy transcription.

Data: a 4-type Hawkes sequence simulated by Ogata's thinning with a fixed seed. Runs: power
kernel, 20 iterations, N = 3,000 with Nh = 300 and N = 2,000 with Nh = N. Prints both times (ours:
best of 3), the ratio and the peak memory (growth of the peak resident set of a forked process
running one iteration), and checks that mu, beta and A agree to 1e-8 relative.
"""

import contextlib
import importlib.util
import io
import os
import pathlib
import resource
import time

import numpy as np

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.rastemol import RivoskeNh

_REF_PATH = (pathlib.Path(__file__).resolve().parent.parent / "tests" / "deps" / "tivra" / "ml" / "causal_modeling"
             / "algorithms" / "hawkes_reference.py")
_spec = importlib.util.spec_from_file_location("hawkes_reference", _REF_PATH)
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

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
    with contextlib.redirect_stdout(io.StringIO()):
        result = RivoskeNh(ts, types, nh, itr_max=iterations, err_threshold=1e-300, reporting_interval=10 ** 6)
    learned = result["learned_params"]
    return learned["mu"], learned["beta"], learned["A"]


def transcription(ts, types, nh, iterations):
    return ref.fit(ts, types, nh, itr_max=iterations)[:3]


def timed(fn, *args, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, out


def peak_mib(fn, *args):
    """Growth of the peak resident set while a forked child runs ``fn(*args)``."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        with open("/proc/self/statm") as statm:
            before = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024
        fn(*args)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        os.write(write_end, str(max(after - before, 0.0) / 1024).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        value = float(pipe.read())
    os.waitpid(pid, 0)
    return value


def main():
    print(f"{'N':>6} {'Nh':>6} {'ours [s]':>9} {'numpy [s]':>10} {'ratio':>7} {'peak ours':>10} {'peak numpy':>11}")
    for n_events, nh in CASES:
        ts, types = simulate(n_events + 1)
        t_ours, got = timed(ours, ts, types, nh, ITERATIONS, repeat=3)
        t_ref, want = timed(transcription, ts, types, nh, ITERATIONS)
        for name, a, b in zip(("mu", "beta", "A"), got, want):
            assert np.allclose(a, b, rtol=1e-8, atol=1e-12), f"{name} differs from the transcription"
        p_ours = peak_mib(ours, ts, types, nh, 1)
        p_ref = peak_mib(transcription, ts, types, nh, 1)
        print(f"{n_events:>6} {nh:>6} {t_ours:9.2f} {t_ref:10.2f} {t_ref / t_ours:6.1f}x {p_ours:7.1f} MiB "
              f"{p_ref:7.1f} MiB   (mu, beta, A equal to 1e-8)")


if __name__ == "__main__":
    main()
