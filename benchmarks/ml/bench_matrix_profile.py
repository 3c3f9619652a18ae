"""STOMP (``nebrusk.stomp``) against numpy brute-force distance profiles (z-normalised subsequences,
blocked matrix products; ``tests/deps/tivra/ml/matrix_profile_reference.py``).

Series: a 20,000-point Gaussian random walk (seed 0), m = 100. numpy and its BLAS run on one thread;
the engine runs on every CPU of the process and then on one (``VARNEX_NUM_THREADS``). Prints the
times (best of ``--repeat``; numpy once), the ratios, the peak resident-memory growth of each
contender (a forked process) and checks that the profiles agree to 1e-8 and the indices are equal.
Last, the resident memory that a process still holds after STAMP over ``--stamp-n`` points (sampling
0.0005, m = 64) once the profile is gone, against the memory it held before the call.

Then discords and motifs read from profiles of 50,000 and 400,000 entries (``--read-n``; rounded to
one decimal, so that ties abound, with NaN and infinite entries) of a random walk (m = 100): the
engine's discords (``nebrusk.discords``, k = ``--k``, the default exclusion zone) against the road
that sorts the whole profile (a stable numpy argsort of the finite entries, then the same walk past
the exclusion zones), which must give the same positions; the times, their ratio, the peak
resident-memory growth of each, and the time exponent of each from the smallest to the largest
profile. Last, the engine's motifs (``--k`` motifs, radius 2) and their time exponent.

    python benchmarks/ml/bench_matrix_profile.py [--n N] [--m N] [--repeat N] [--stamp-n N]
        [--read-n N ...] [--k N] [--part {all,stomp,read}]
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
    parser.add_argument("--read-n", type=int, nargs="+", default=[50000, 400000])
    parser.add_argument("--k", type=int, default=3)
    parser.add_argument("--part", choices=("all", "stomp", "read"), default="all")
    args = parser.parse_args()
    if args.part in ("all", "stomp"):
        profiles(args)
    if args.part in ("all", "read"):
        read_from_profiles(args)


def profiles(args):
    """STOMP against the numpy brute force, then the memory STAMP leaves behind."""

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
          f"(numpy/engine {t_np / t_all:.1f}x), {t_one:.3f} s on one thread ({t_np / t_one:.1f}x); "
          f"max |difference| {max(np.abs(np.asarray(p_all) - p_np).max(), np.abs(np.asarray(p_one) - p_np).max()):.1e}")
    print(f"peak memory growth: numpy {mem_np:.0f} MiB, engine {mem_all:.0f} MiB ({cpus} threads), "
          f"{mem_one:.0f} MiB (one thread)")
    os.environ["VARNEX_NUM_THREADS"] = str(cpus)
    kept = measure_forked(lambda: retained_after_stamp(tivra, nebrusk, args.stamp_n), 1)[2]
    print(f"STAMP n={args.stamp_n}: resident memory kept after the call {kept:.1f} MiB on {cpus} threads "
          f"(the series {args.stamp_n * 8 / 2 ** 20:.1f} MiB)")


def full_sort_discords(profile, zone, k):
    """Discords by the road that sorts the whole profile: the finite positions by decreasing value
    (a stable sort, ties by position), each taken unless within ``zone`` positions of one taken."""
    finite = np.flatnonzero(np.isfinite(profile))
    order = finite[np.argsort(-profile[finite], kind="stable")]
    reach = int(min(zone, len(profile)))
    near = np.zeros(len(profile), dtype=bool)
    out = []
    for i in order:
        if len(out) >= k:
            break
        if near[i]:
            continue
        out.append(int(i))
        near[max(0, i - reach):i + reach + 1] = True
    return out


def tied_profile(n, seed):
    """A profile-like array of n entries: uniform values rounded to one decimal, one in 50 NaN and
    one in 50 infinite."""
    rng = np.random.default_rng(seed)
    p = np.round(rng.random(n) * 5, 1)
    p[rng.random(n) < 0.02] = np.nan
    p[rng.random(n) < 0.02] = np.inf
    return p


def read_from_profiles(args):
    """Discords against the full-sort road, and the motifs' time, on profiles of --read-n sizes."""
    import math

    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.ml import nebrusk

    m = 100
    zone = (m + 3) // 4
    rows = []
    for n in args.read_n:
        p = tied_profile(n, n)
        x = np.random.default_rng(n + 1).normal(size=n + m - 1).cumsum()
        ts = tivra.observations(np.arange(n + m - 1), x).to_time_series()
        ts.materialize()
        mp = p.tolist()
        index = np.random.default_rng(n + 2).integers(0, n, size=n).tolist()
        t_new, mem_new, found = measure_forked(lambda: [o.time_tick for o in nebrusk.discords(ts, mp, -1, args.k)],
                                               args.repeat)
        t_old, mem_old, want = measure_forked(lambda: full_sort_discords(p, zone, args.k), args.repeat)
        assert found == want, (found, want)
        t_motifs = measure_forked(lambda: nebrusk.motifs(ts, (mp, index), args.k, 2.0), args.repeat,
                                  send_result=False)[0]
        rows.append((n, t_new, t_old, t_motifs))
        print(f"discords n={n} k={args.k}: engine {t_new * 1e3:.2f} ms, full-sort road (numpy) {t_old * 1e3:.2f} ms "
              f"(full-sort/engine {t_old / t_new:.1f}x), same positions {found}; peak memory growth: engine {mem_new:.1f} MiB, "
              f"full-sort road {mem_old:.1f} MiB; motifs (k={args.k}) {t_motifs * 1e3:.1f} ms")
    if len(rows) > 1:
        (n0, a0, b0, c0), (n1, a1, b1, c1) = rows[0], rows[-1]
        scale = math.log(n1 / n0)
        print(f"time exponent {n0} -> {n1}: engine discords {math.log(a1 / a0) / scale:.2f}, full-sort road "
              f"{math.log(b1 / b0) / scale:.2f}, engine motifs {math.log(c1 / c0) / scale:.2f}")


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
