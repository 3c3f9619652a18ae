"""STOMP (``nebrusk.stomp``) against numpy brute-force distance profiles (z-normalised subsequences,
blocked matrix products; ``tests/deps/tivra/ml/matrix_profile_reference.py``).

Series: a 20,000-point Gaussian random walk (seed 0), m = 100. numpy and its BLAS run on one thread;
the engine runs on every CPU of the process and then on one (``VARNEX_NUM_THREADS``). Prints the
times (best of ``--repeat``; numpy once), the ratios, the peak resident-memory growth of each
contender (a forked process) and checks that the profiles agree to 1e-8 and the indices are equal.
Last, the resident memory that a process still holds after STAMP over ``--stamp-n`` points (sampling
0.0005, m = 64) once the profile is gone, against the memory it held before the call.

    python benchmarks/ml/bench_matrix_profile.py [--n N] [--m N] [--repeat N] [--stamp-n N]
"""

import argparse
import os
import pathlib
import sys

for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):  # numpy on one thread; the engine reads VARNEX_NUM_THREADS
    os.environ[_var] = "1"
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np  # noqa: E402

from _common import load_module, measure_forked  # noqa: E402

ref = load_module("tests/deps/tivra/ml/matrix_profile_reference.py")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=20000)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--stamp-n", type=int, default=2 ** 19)
    args = parser.parse_args()

    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.ml import nebrusk

    x = np.random.default_rng(0).normal(size=args.n).cumsum()
    ts = tivra.observations(np.arange(args.n), x).to_time_series()
    cpus = len(os.sched_getaffinity(0))

    def ours(threads):
        os.environ["VARNEX_NUM_THREADS"] = str(threads)
        return measure_forked(lambda: nebrusk.stomp(ts, args.m), args.repeat)

    t_np, mem_np, (p_np, i_np) = measure_forked(lambda: ref.matrix_profile(x, args.m), 1)
    t_all, mem_all, (p_all, i_all) = ours(cpus)
    t_one, mem_one, (p_one, i_one) = ours(1)
    for p, i in ((p_all, i_all), (p_one, i_one)):
        np.testing.assert_allclose(p, p_np, atol=1e-8, rtol=0)
        np.testing.assert_array_equal(i, i_np)
    print(f"STOMP n={args.n} m={args.m}: numpy brute force {t_np:.3f} s; engine {t_all:.3f} s on {cpus} threads "
          f"({t_np / t_all:.1f}x), {t_one:.3f} s on one thread ({t_np / t_one:.1f}x); "
          f"max |difference| {max(np.abs(np.asarray(p_all) - p_np).max(), np.abs(np.asarray(p_one) - p_np).max()):.1e}")
    print(f"peak memory growth: numpy {mem_np:.0f} MiB, engine {mem_all:.0f} MiB ({cpus} threads), "
          f"{mem_one:.0f} MiB (one thread)")
    os.environ["VARNEX_NUM_THREADS"] = str(cpus)
    kept = measure_forked(lambda: retained_after_stamp(tivra, nebrusk, args.stamp_n), 1)[2]
    print(f"STAMP n={args.stamp_n}: resident memory kept after the call {kept:.1f} MiB on {cpus} threads "
          f"(the series {args.stamp_n * 8 / 2 ** 20:.1f} MiB)")


def resident_mib():
    """The process's resident memory now, in MiB."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS")) / 1024


def retained_after_stamp(tivra, nebrusk, n):
    """Resident memory growth in MiB that outlives a STAMP run over n points (the heap trimmed)."""
    import ctypes
    import gc

    ts = tivra.observations(np.arange(n), np.random.default_rng(1).random(n)).to_time_series()
    ts.materialize()
    trim = ctypes.CDLL("libc.so.6").malloc_trim
    gc.collect()
    trim(0)
    before = resident_mib()
    profile = nebrusk.stamp(ts, 64, 0.0005)
    del profile
    gc.collect()
    trim(0)
    return resident_mib() - before


if __name__ == "__main__":
    main()
