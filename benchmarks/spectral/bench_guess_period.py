"""Season-length guess: `felvosk.guess_period` against a direct numpy transcription.

The transcription (`tests/kernels/season_reference.py`, the reference of the season kernels'
tests) computes every step value by value, as the algorithm reads: a running median with one
`np.median` per position, Theil-Sen slopes with `scipy.stats.theilslopes`, the merge of equal
periods with `np.delete` in a loop, the peak picking loop and the phase sums of every candidate
period in a Python loop. Both run on the same noisy seasonal series (period 24 on a trend); the
script prints the best-of-N times, their ratio (numpy time / ours), both results and the peak resident-memory
growth of each (run in a forked process, native allocations included).

    python benchmarks/spectral/bench_guess_period.py
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np

from _common import load_module, measure_forked as measure
from varnex_ts_libs.vesk.estimators.time_series.models import felvosk

transcription = load_module("tests/kernels/season_reference.py")


def main():
    print(f"{'points':>8} {'numpy s':>9} {'ours s':>8} {'numpy/ours':>10} {'numpy':>6} {'ours':>5} "
          f"{'numpy MiB':>10} {'ours MiB':>9}")
    for n in (10_000, 100_000):
        t = np.arange(n)
        data = 0.001 * t + np.sin(2 * np.pi * t / 24) + np.random.default_rng(n).normal(0, 0.5, n)
        ref_s, ref_peak, ref = measure(lambda: transcription.guess_period(data), 1)
        our_s, our_peak, ours = measure(lambda: felvosk.guess_period(data), 3)
        print(f"{n:>8} {ref_s:>9.3f} {our_s:>8.4f} {ref_s / our_s:>10.1f} {ref:>6} {ours:>5} "
              f"{ref_peak:>10.1f} {our_peak:>9.1f}")
        assert ref == ours


if __name__ == "__main__":
    main()
