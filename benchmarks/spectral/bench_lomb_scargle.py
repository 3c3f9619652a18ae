"""Fast Lomb-Scargle periodogram: the native kernel against a direct numpy transcription.

The numpy transcription (the reference of the periodogram tests,
`tests/vesk/transformers/feature_engineering/timeseries/lomb_scargle_reference.py`) spreads every
sample onto two complex grids of length ndim in a Python loop and transforms both whole grids with
numpy's FFT; the native kernel makes the same shares and computes only the output bins from the
grids' nonzero elements (see `fast_periodogram`). Both run on the same irregular samples, with
ofac 6 and hifac 100 up to 1,000 samples and with ofac 6 and hifac 1 at 100,000 samples (300,000
frequencies); the script prints the best-of-N times, the ratio, the kernel's time with the process
held to one core (its thread pool follows the affinity mask, so it then runs one thread; numpy's
FFT uses one) and the ratio of that time, the largest power difference relative to the peak, the
size of the grids and of the work arrays, and the process's peak memory.

    python benchmarks/spectral/bench_lomb_scargle.py
"""

import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np

from _common import MIB, best_of, load_module, peak_memory_text
from varnex_ts_libs import _kernels
from varnex_ts_libs.vesk.transformers.feature_engineering.timeseries import brezalin

ref = load_module("tests/vesk/transformers/feature_engineering/timeseries/lomb_scargle_reference.py")


def main():
    rng = np.random.default_rng(1)
    print(f"{'samples':>8s} {'hifac':>6s} {'numpy s':>9s} {'native s':>9s} {'numpy/native':>12s} {'1-core s':>9s} "
          f"{'numpy/1-core':>12s} {'max diff/peak':>14s} {'grid MiB':>9s} {'work MiB':>9s}")
    cpus = os.sched_getaffinity(0)
    for n, hifac in ((16, 100.0), (64, 100.0), (256, 100.0), (1000, 100.0), (100_000, 1.0)):
        t = np.sort(rng.uniform(0.0, 50.0 * max(1.0, n / 1000), n))
        y = np.sin(2 * np.pi * t / 7.0) + 0.3 * rng.normal(size=n)
        repeat = 5 if n <= 256 else 2
        t_numpy = best_of(lambda: ref.fasper(t, y, 6.0, hifac), 1 if n > 1000 else repeat)
        t_native = best_of(lambda: brezalin.__fasper__(t, y, 6.0, hifac), repeat)
        os.sched_setaffinity(0, {min(cpus)})
        try:
            t_one = best_of(lambda: brezalin.__fasper__(t, y, 6.0, hifac), repeat + 1)
        finally:
            os.sched_setaffinity(0, cpus)
        freqs, powers, _, jmax, _ = ref.fasper(t, y, 6.0, hifac)
        grid_bytes = 2 * ref.grid_length(n, 6.0, hifac) * 16  # two complex grids
        ours = _kernels.fast_periodogram(t, y, 6.0, hifac, 4)
        assert np.array_equal(ours[0], freqs)
        assert ours[3] == jmax
        diff = np.max(np.abs(ours[1] - powers)) / powers.max()
        print(f"{n:8d} {hifac:6.0f} {t_numpy:9.4f} {t_native:9.4f} {t_numpy / t_native:12.1f} {t_one:9.4f} "
              f"{t_numpy / t_one:12.1f} {diff:14.2e} {grid_bytes / MIB:9.1f} {ours[5] / MIB:9.1f}")
    print(peak_memory_text())


if __name__ == "__main__":
    main()
