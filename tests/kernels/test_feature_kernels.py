"""The feature kernels refuse bad input from Python with ValueError instead of failing inside, and the
periodogram gives the direct Lomb-Scargle sums, finite for finite input."""

import numpy as np
import pytest
from scipy.signal import lombscargle

from varnex_ts_libs import _kernels

GOOD = np.arange(24, dtype=float).reshape(2, 4, 3)


@pytest.mark.parametrize("call", [
    lambda: _kernels.window_statistics(np.ones((4, 3)), ["mean"]),
    lambda: _kernels.window_statistics(GOOD, ["Mean"]),
    lambda: _kernels.window_statistics(np.where(GOOD > 20, np.nan, GOOD), ["median"]),
    lambda: _kernels.window_statistics(np.full((2, 4, 3), np.inf), ["quantile_25"]),
    lambda: _kernels.window_statistics(np.ones((2, 0, 3)), ["mean"]),
    lambda: _kernels.haar_window_features(np.ones((2, 0, 3))),
    lambda: _kernels.haar_window_features(np.ones((4, 3))),
    lambda: _kernels.haar_features(np.array([])),
    lambda: _kernels.haar_features(np.ones((2, 2))),
    lambda: _kernels.fast_periodogram(np.ones((2, 2)), np.ones((2, 2)), 6.0, 100.0, 4),
    lambda: _kernels.fast_periodogram(np.arange(5.0), np.ones(4), 6.0, 100.0, 4),
    lambda: _kernels.fast_periodogram(np.arange(5.0), np.ones(5), 6.0, 100.0, 0),
    lambda: _kernels.fast_periodogram(np.arange(5.0), np.ones(5), np.inf, 100.0, 4),
    lambda: _kernels.fast_periodogram(np.arange(5.0), np.ones(5), 1e300, 1e300, 4),
    lambda: _kernels.fast_periodogram(np.array([0.0, np.inf, 1.0]), np.ones(3), 6.0, 100.0, 4),
    lambda: _kernels.sliding_window_statistics(np.ones(8), 3, ["mean"]),
    lambda: _kernels.sliding_window_statistics(np.ones((8, 2)), 0, ["mean"]),
    lambda: _kernels.sliding_window_statistics(np.ones((8, 2)), 3, ["Mean"]),
    lambda: _kernels.sliding_window_statistics(np.where(np.arange(16.0).reshape(8, 2) == 9, np.nan, 1.0), 3,
                                               ["median"]),
    lambda: _kernels.haar_sliding_energies(np.ones(8), 4),
    lambda: _kernels.haar_sliding_energies(np.ones((8, 2)), 0),
    lambda: _kernels.haar_sliding_energies(np.full((8, 2), np.inf), 4),
    lambda: _kernels.haar_window_energies(np.ones((2, 0, 3))),
], ids=["stats-2d", "stats-name", "stats-nan", "stats-inf", "stats-empty-window", "haar-empty-window",
        "haar-2d-batch", "haar-empty", "haar-2d", "ls-2d", "ls-lengths", "ls-order", "ls-inf-ofac",
        "ls-huge-grid", "ls-inf-time", "sliding-1d", "sliding-length", "sliding-name", "sliding-nan",
        "energies-1d", "energies-length", "energies-inf", "energies-empty-window"])
def test_refused(call):
    with pytest.raises(ValueError):
        call()


def test_empty_batches_and_lists():
    assert _kernels.window_statistics(np.ones((0, 4, 2)), ["mean"]).shape == (0, 2)
    assert _kernels.window_statistics(GOOD, []).shape == (2, 0)
    assert _kernels.haar_window_features(np.ones((0, 8, 2))).shape == (0, 2 * 48)

    assert _kernels.sliding_window_statistics(np.ones((3, 2)), 4, ["mean"]).shape == (0, 2)
    assert _kernels.haar_sliding_energies(np.ones((3, 2)), 4).shape == (0, 2 * 3)


@pytest.mark.parametrize("call, shape", [
    (lambda: _kernels.haar_sliding_energies(np.ones((10, 2)), 2 ** 40), (0, 2 * 41)),
    (lambda: _kernels.haar_window_energies(np.ones((0, 2 ** 40, 1))), (0, 41)),
    (lambda: _kernels.haar_window_features(np.ones((0, 2 ** 40, 1))), (0, 12 * 41)),
    (lambda: _kernels.haar_window_features(np.ones((3, 2 ** 40, 0))), (3, 0)),
])
def test_no_window_takes_no_scratch_of_the_window_length(call, shape):
    # A scratch column of the window length was allocated before the windows were counted: 2^40
    # values failed with MemoryError, and 2^31 over ten rows took gigabytes.
    assert call().shape == shape


# --- Lomb-Scargle: series without a frequency grid, and time scales that have one -------------------

@pytest.mark.parametrize("t", [
    [],
    [3.0],
    [2.0, 2.0],
    [5.0, 5.0, 5.0, 5.0],
    [-1e308, 0.0, 1e308],
    [0.0, 1e308, 5e307],
    [0.0, 4e-320, 1e-320],
], ids=["no-point", "one-point", "two-equal-points", "zero-span", "overflowing-span",
        "span-times-ofac-overflows", "subnormal-span"])
def test_periodogram_refuses_series_without_a_frequency_grid(t):
    t = np.array(t, dtype=float)
    with pytest.raises(ValueError):
        _kernels.fast_periodogram(t, np.arange(len(t)) % 2.0, 6.0, 4.0, 4)


@pytest.mark.parametrize("span", [1.0, 1e300, 1e-300])
def test_two_points_form_a_frequency_grid(span):
    freqs, powers, nout, jmax, prob, _ = _kernels.fast_periodogram(np.array([0.0, span]), np.array([0.0, 1.0]),
                                                                   6.0, 4.0, 4)
    assert nout == 24 and freqs[0] == pytest.approx(1.0 / (6.0 * span))
    if np.isinf(powers[jmax]):
        assert prob == 0.0


@pytest.mark.parametrize("scale", [1e300, 1e-300, 1e-3])
def test_periodogram_powers_do_not_depend_on_the_time_unit(scale):
    rng = np.random.default_rng(3)
    t = np.sort(rng.uniform(0.0, 1.0, 40))
    y = np.sin(2 * np.pi * 5 * t) + 0.1 * rng.normal(size=40)
    freqs, powers = _kernels.fast_periodogram(t, y, 6.0, 4.0, 4)[:2]
    scaled_freqs, scaled_powers = _kernels.fast_periodogram(t * scale, y, 6.0, 4.0, 4)[:2]
    assert np.isfinite(scaled_powers).all()
    np.testing.assert_allclose(scaled_powers, powers, rtol=1e-9, atol=1e-9 * powers.max())
    np.testing.assert_allclose(scaled_freqs * scale, freqs, rtol=1e-12)


def test_periodogram_thread_limits_give_the_same_numbers(monkeypatch):
    rng = np.random.default_rng(4)
    t = np.sort(rng.uniform(0.0, 50.0, 3000))
    y = np.sin(t) + rng.normal(size=3000)
    many = _kernels.fast_periodogram(t, y, 6.0, 20.0, 4)
    one = _kernels.fast_periodogram(t, y, 6.0, 20.0, 4, max_threads=1)
    monkeypatch.setenv("VARNEX_NUM_THREADS", "1")
    limited = _kernels.fast_periodogram(t, y, 6.0, 20.0, 4)
    np.testing.assert_array_equal(many[1], one[1])
    np.testing.assert_array_equal(many[1], limited[1])


# --- Lomb-Scargle: the direct sums, finite where samples are in phase ------------------------------

def _direct_lomb(t, y, freqs):
    """Normalised Lomb-Scargle power by the direct O(N F) sums; a term whose sum of squares vanishes
    (all samples in phase at twice the frequency) adds nothing, and equal values have no power. The
    power does not depend on the scale of the values: they are scaled to at most 1 first."""
    t = np.asarray(t, dtype=float) - np.min(t)
    y = np.asarray(y, dtype=float) / np.max(np.abs(y))
    if np.ptp(y) == 0:
        return np.zeros(len(freqs))
    d = y - y.mean()
    var = d @ d / (len(y) - 1)
    out = []
    for f in freqs:
        phase = 2 * np.pi * (f * t)
        offset = np.arctan2(np.sin(2 * phase).sum(), np.cos(2 * phase).sum()) / 2
        c, s = np.cos(phase - offset), np.sin(phase - offset)
        terms = [(d @ u) ** 2 / (u @ u) for u in (c, s) if u @ u > 1e-12 * len(t)]
        out.append(sum(terms) / (2 * var))
    return np.array(out)


@pytest.mark.parametrize("t, y", [
    ([1.0, 2.0], [1.0, 3.0]),
    ([0.0, 1.0, 2.0], [1.0, 3.0, 2.0]),
    ([0.0, 1e-300, 2e-300], [1.0, 3.0, 2.0]),
    ([0.0, 1e300, 2e300], [1.0, 3.0, 2.0]),
    ([0.0, 1.0, 2.0], [1e300, 3e300, 2e300]),
    ([0.0, 1.0, 2.0], [1e-300, 3e-300, 2e-300]),
    ([0.0, 1.0, 2.5], [0.1, 0.1, 0.1]),
], ids=["two-samples", "three-samples", "tiny-span", "huge-span", "huge-values", "tiny-values",
        "equal-values"])
def test_periodogram_is_finite_where_samples_are_in_phase(t, y):
    t, y = np.array(t), np.array(y)
    freqs, powers, nout, jmax, prob, _ = _kernels.fast_periodogram(t, y, 4.0, 1.0, 4)
    assert np.isfinite(powers).all() and np.isfinite(prob)
    np.testing.assert_allclose(powers, _direct_lomb(t, y, freqs), rtol=1e-9, atol=1e-12)
    assert jmax == np.argmax(powers)


@pytest.mark.parametrize("macc, tol", [(4, 1e-4), (10, 1e-11)])
def test_periodogram_matches_the_direct_sums_and_scipy(macc, tol):
    rng = np.random.default_rng(5)
    t = np.sort(rng.uniform(0.0, 30.0, 40))
    y = np.sin(2 * np.pi * t / 4) + 0.5 * rng.normal(size=40)
    freqs, powers = _kernels.fast_periodogram(t, y, 4.0, 2.0, macc)[:2]
    direct = _direct_lomb(t, y, freqs)
    d = y - y.mean()
    np.testing.assert_allclose(lombscargle(t, d, 2 * np.pi * freqs) / (d @ d / (len(y) - 1)), direct, rtol=1e-10)
    np.testing.assert_allclose(powers, direct, atol=tol * direct.max())
