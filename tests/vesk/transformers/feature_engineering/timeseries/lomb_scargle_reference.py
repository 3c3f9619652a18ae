"""A direct numpy transcription of the fast Lomb-Scargle periodogram, the reference of the periodogram
tests and the peer of its benchmark: every sample is spread onto two complex grids of length
`grid_length(...)` in a Python loop (`spread`) and both whole grids are transformed with numpy's FFT."""

import numpy as np

_NDEN = [0, 1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880]  # (m - 1)! for m points


def spread(y, yy, n, x, m):
    """Add `y` to the grid `yy` of length `n` at the fractional position `x`, shared among `m`
    neighbouring points by Lagrange interpolation (all of it at `x` when `x` is a whole number)."""
    ix = int(x)
    if x == float(ix):
        yy[ix] = yy[ix] + y
        return
    ilo = min(max(int(x - 0.5 * float(m) + 1.0), 0), n - m)
    ihi = ilo + m - 1
    nden = _NDEN[m]
    fac = x - ilo
    for j in range(ilo + 1, ihi + 1):
        fac = fac * (x - j)
    yy[ihi] = yy[ihi] + y * fac / (nden * (x - ihi))
    for j in range(ihi - 1, ilo - 1, -1):
        nden = (nden / (j + 1 - ilo)) * (j - ihi)
        yy[j] = yy[j] + y * fac / (nden * (x - j))


def grid_length(n, ofac, hifac, macc=4):
    """The length of each complex grid for `n` samples: twice the first power of two (at least 64)
    that reaches ofac * hifac * n * macc."""
    nfreqt = int(ofac * hifac * n * macc)
    nfreq = 64
    while nfreq < nfreqt:
        nfreq = 2 * nfreq
    return int(2 * nfreq)


def fasper(x, y, ofac, hifac, macc=4):
    """(frequencies, powers, number of frequencies, index of the largest power, its false-alarm
    probability) of the samples `y` at the times `x`."""
    n = len(x)
    nout = int(0.5 * ofac * hifac * n)
    ndim = grid_length(n, ofac, hifac, macc)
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
    # A vanishing weight sum leaves the offset free (0 is taken); a term whose sum of squares
    # vanishes (samples in phase at twice the frequency) adds nothing; equal values have no power.
    safe = np.where(hypo2 == 0.0, 1.0, hypo2)
    hc2wt = np.where(hypo2 == 0.0, 0.5, wk2.real / safe)
    hs2wt = np.where(hypo2 == 0.0, 0.0, wk2.imag / safe)
    cwt = np.sqrt(0.5 + hc2wt)
    swt = np.sign(hs2wt) * np.sqrt(0.5 - hc2wt)
    den = 0.5 * n + hc2wt * wk2.real + hs2wt * wk2.imag
    cterm = np.where(den > 0, (cwt * wk1.real + swt * wk1.imag) ** 2 / np.where(den > 0, den, 1.0), 0.0)
    sterm = np.where(n - den > 0, (cwt * wk1.imag - swt * wk1.real) ** 2 / np.where(n - den > 0, n - den, 1.0), 0.0)
    freqs = (1.0 / (xdif * ofac)) * (np.arange(nout, dtype="float") + 1.0)
    powers = np.zeros(nout) if np.ptp(y) == 0 else (cterm + sterm) / (2.0 * var)
    pmax = powers.max()
    jmax = powers.argmax()
    expy = np.exp(-pmax)
    effm = 2.0 * nout / ofac
    prob = effm * expy
    if prob > 0.01:
        prob = 1.0 - (1.0 - expy) ** effm
    return freqs, powers, nout, jmax, prob
