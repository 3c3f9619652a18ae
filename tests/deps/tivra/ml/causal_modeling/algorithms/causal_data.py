"""Simulated data with a known causal graph for the causal estimators' recovery tests."""

import numpy as np

# Lag graph of the VAR(1) process: row = effect, column = cause.
VAR_COEFFICIENTS = np.array([
    [0.5, 0.0, 0.0, 0.0, 0.0],
    [0.6, 0.4, 0.0, 0.0, 0.0],
    [0.0, 0.6, 0.3, 0.0, 0.0],
    [0.0, 0.0, 0.0, 0.5, 0.0],
    [0.0, 0.0, 0.0, 0.6, 0.2],
])


def var1(T=1000, seed=0, coefficients=VAR_COEFFICIENTS):
    """T x N sample of x(t) = C x(t-1) + e(t), standard normal noise, after a burn-in."""
    rng = np.random.default_rng(seed)
    n = coefficients.shape[0]
    x = np.zeros((T + 100, n))
    e = rng.normal(size=x.shape)
    for t in range(1, len(x)):
        x[t] = coefficients @ x[t - 1] + e[t]
    return x[100:]


# Excitation of the Hawkes process: entry (i, j) is the mean number of type-i children of a
# type-j event (row = effect, column = cause).
HAWKES_EXCITATION = np.array([
    [0.0, 0.0, 0.0, 0.0],
    [0.6, 0.0, 0.0, 0.0],
    [0.0, 0.6, 0.0, 0.0],
    [0.0, 0.0, 0.0, 0.0],
])
HAWKES_BASE = np.array([0.5, 0.1, 0.1, 0.5])


def hawkes_branching(horizon=1500.0, decay=2.0, seed=0, base=HAWKES_BASE, excitation=HAWKES_EXCITATION):
    """Event times and integer types of a multivariate Hawkes process with the exponential kernel,
    simulated by its cluster (branching) representation, sorted by time."""
    rng = np.random.default_rng(seed)
    times, types = [], []
    queue = []
    for k, rate in enumerate(base):
        for t in rng.uniform(0.0, horizon, rng.poisson(rate * horizon)):
            queue.append((t, k))
    while queue:
        t, k = queue.pop()
        times.append(t)
        types.append(k)
        for child, mean in enumerate(excitation[:, k]):
            for _ in range(rng.poisson(mean)):
                tc = t + rng.exponential(1.0 / decay)
                if tc < horizon:
                    queue.append((tc, child))
    order = np.argsort(times, kind="stable")
    return np.asarray(times)[order], np.asarray(types)[order]
