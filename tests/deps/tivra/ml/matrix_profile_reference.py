"""Matrix profiles by brute force in numpy (z-normalised subsequences, blocked matrix products), the
reference of the matrix-profile tests and benchmark."""

import numpy as np


def matrix_profile(x, m, block=2048):
    """(profile, index) of every subsequence of length m: the least z-normalised Euclidean distance
    (population deviation) to a subsequence more than ceil(m / 4) positions away."""
    x = np.asarray(x, dtype=float)
    w = np.lib.stride_tricks.sliding_window_view(x, m)
    w = w - w[:, :1]  # each window centred on its first value: exact differences, so an offset cancels
    mu, sd = w.mean(axis=1, keepdims=True), w.std(axis=1, keepdims=True)
    constant = sd[:, 0] == 0
    z = np.where(constant[:, None], 0.0, (w - mu) / np.where(sd > 0, sd, 1.0))
    n = len(z)
    excl = -(-m // 4)
    profile, index = np.full(n, np.inf), np.full(n, -1)
    positions = np.arange(n)
    for start in range(0, n, block):
        stop = min(n, start + block)
        d2 = 2 * m * (1 - np.minimum(z[start:stop] @ z.T / m, 1.0))
        pair = constant[start:stop, None] | constant[None, :]
        d2 = np.where(pair, np.where(constant[start:stop, None] & constant[None, :], 0.0, float(m)), d2)
        d2[np.abs(positions[start:stop, None] - positions[None, :]) <= excl] = np.inf
        j = d2.argmin(axis=1)
        profile[start:stop] = np.sqrt(np.maximum(d2[np.arange(stop - start), j], 0.0))
        index[start:stop] = j
    return profile, index


def corrected_arc_curve(index, m):
    """FLUSS: min(AC / IAC, 1) with IAC(i) = 2i(n - i)/n, set to 1 within 5m of both ends."""
    index = np.asarray(index)
    n = len(index)
    marks = np.zeros(n + 1)
    ok = index >= 0
    positions = np.arange(n)[ok]
    np.add.at(marks, np.minimum(positions, index[ok]), 1)
    np.add.at(marks, np.maximum(positions, index[ok]), -1)
    arcs = np.cumsum(marks[:n])
    i = np.arange(n)
    iac = 2 * i * (n - i) / n
    with np.errstate(divide="ignore", invalid="ignore"):
        cac = np.where(iac > 0, np.minimum(arcs / np.where(iac > 0, iac, 1), 1.0), 1.0)
    if m >= 0:
        edge = min(5 * m, n)
        cac[:edge] = 1.0
        cac[n - edge:] = 1.0
    return cac
