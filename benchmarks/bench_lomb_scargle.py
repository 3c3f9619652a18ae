"""Fast Lomb-Scargle periodogram: the native kernel against a direct numpy transcription.

The numpy transcription spreads every sample onto two complex grids of length ndim in a
Python loop and transforms both whole grids with numpy's FFT; the native kernel makes the
same shares and computes only the output bins from the grids' nonzero elements (see
`fast_periodogram`). Both run on the same irregular samples, with ofac 6 and hifac 100 up to
1,000 samples and with ofac 6 and hifac 1 at 100,000 samples (300,000 frequencies); the
script prints the best-of-N times, the ratio, the kernel's time with the process held to
one core (its thread pool follows the affinity mask, so it then runs one thread; numpy's FFT
uses one) and the ratio of that time, the largest power difference relative to the peak and
the size of the work arrays.

    python benchmarks/bench_lomb_scargle.py
"""

import os

import numpy as np

from varnex_ts_libs import _kernels
from varnex_ts_libs.vesk.transformers.feature_engineering.timeseries import brezalin

from _timing import best_of


def spread(y, yy, n, x, m):
    nfac = [0, 1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880]
    ix = int(x)
    if x == float(ix):
        yy[ix] = yy[ix] + y
        return
    ilo = min(max(int(x - 0.5 * float(m) + 1.0), 0), n - m)
    ihi = ilo + m - 1
    nden = nfac[m]
    fac = x - ilo
    for j in range(ilo + 1, ihi + 1):
        fac = fac * (x - j)
    yy[ihi] = yy[ihi] + y * fac / (nden * (x - ihi))
    for j in range(ihi - 1, ilo - 1, -1):
        nden = (nden / (j + 1 - ilo)) * (j - ihi)
        yy[j] = yy[j] + y * fac / (nden * (x - j))


def numpy_periodogram(x, y, ofac, hifac, macc=4):
    n = len(x)
    nout = int(0.5 * ofac * hifac * n)
    nfreqt = int(ofac * hifac * n * macc)
    nfreq = 64
    while nfreq < nfreqt:
        nfreq = 2 * nfreq
    ndim = int(2 * nfreq)
    ave = y.mean()
    var = ((y - y.mean()) ** 2).sum() / (len(y) - 1)
    xmin = x.min()
    xdif = x.max() - xmin
    wk1 = np.zeros(ndim, dtype="complex")
    wk2 = np.zeros(ndim, dtype="complex")
    fac = ndim / (xdif * ofac)
    ck = ((x - xmin) * fac) % ndim
    ckk = (2.0 * ck) % ndim
    for j in range(n):
        spread(y[j] - ave, wk1, ndim, ck[j], macc)
        spread(1.0, wk2, ndim, ckk[j], macc)
    wk1 = (np.fft.ifft(wk1) * len(wk1))[1:nout + 1]
    wk2 = (np.fft.ifft(wk2) * len(wk2))[1:nout + 1]
    hypo2 = 2.0 * abs(wk2)
    hc2wt = wk2.real / hypo2
    hs2wt = wk2.imag / hypo2
    cwt = np.sqrt(0.5 + hc2wt)
    swt = np.sign(hs2wt) * np.sqrt(0.5 - hc2wt)
    den = 0.5 * n + hc2wt * wk2.real + hs2wt * wk2.imag
    cterm = (cwt * wk1.real + swt * wk1.imag) ** 2 / den
    sterm = (cwt * wk1.imag - swt * wk1.real) ** 2 / (n - den)
    freqs = (1.0 / (xdif * ofac)) * (np.arange(nout, dtype="float") + 1.0)
    powers = (cterm + sterm) / (2.0 * var)
    return freqs, powers, 2 * ndim * 16




def main():
    rng = np.random.default_rng(1)
    print(f"{'samples':>8s} {'hifac':>6s} {'numpy s':>9s} {'native s':>9s} {'ratio':>7s} {'1-core s':>9s} "
          f"{'1-core':>7s} {'max diff/peak':>14s} {'grid MiB':>9s} {'work MiB':>9s}")
    cpus = os.sched_getaffinity(0)
    for n, hifac in ((16, 100.0), (64, 100.0), (256, 100.0), (1000, 100.0), (100_000, 1.0)):
        t = np.sort(rng.uniform(0.0, 50.0 * max(1.0, n / 1000), n))
        y = np.sin(2 * np.pi * t / 7.0) + 0.3 * rng.normal(size=n)
        repeat = 5 if n <= 256 else 2
        t_numpy = best_of(lambda: numpy_periodogram(t, y, 6.0, hifac), 1 if n > 1000 else repeat)
        t_native = best_of(lambda: brezalin.__fasper__(t, y, 6.0, hifac), repeat)
        os.sched_setaffinity(0, {min(cpus)})
        try:
            t_one = best_of(lambda: brezalin.__fasper__(t, y, 6.0, hifac), repeat + 1)
        finally:
            os.sched_setaffinity(0, cpus)
        freqs, powers, grid_bytes = numpy_periodogram(t, y, 6.0, hifac)
        ours = _kernels.fast_periodogram(t, y, 6.0, hifac, 4)
        assert np.array_equal(ours[0], freqs)
        assert ours[3] == np.argmax(powers)
        diff = np.max(np.abs(ours[1] - powers)) / powers.max()
        print(f"{n:8d} {hifac:6.0f} {t_numpy:9.4f} {t_native:9.4f} {t_numpy / t_native:7.1f} {t_one:9.4f} "
              f"{t_numpy / t_one:7.1f} {diff:14.2e} {grid_bytes / 2**20:9.1f} {ours[5] / 2**20:9.1f}")


if __name__ == "__main__":
    main()
