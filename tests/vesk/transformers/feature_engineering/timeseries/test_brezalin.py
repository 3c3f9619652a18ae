"""Two-argument window features: simple features, the fast periodogram against a numpy
transcription and SciPy, the harmonic fit against SciPy's curve_fit, structure functions."""

import importlib.util
import pathlib
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.optimize import curve_fit
from scipy.signal import lombscargle

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.transformers.feature_engineering.timeseries import brezalin as bz


def _msg(message_id):
    return Messages.get_message(message_id=message_id)


# --- numpy transcription of the periodogram ---------------------------------------------------

_spec = importlib.util.spec_from_file_location("lomb_scargle_reference",
                                               pathlib.Path(__file__).with_name("lomb_scargle_reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)


def _irregular(n, seed, period=7.0):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0.0, 60.0, n))
    y = np.sin(2 * np.pi * t / period) + 0.5 * np.cos(4 * np.pi * t / period) + 0.3 * rng.normal(size=n)
    return t, y


def test_module_front():
    assert bz.__doc__ == ":synopsis: Functions for feature extraction."
    for name in ("period_ls", "period_prob", "psi_cs", "psi_eta"):
        assert getattr(bz, name).__defaults__ == (6.0,), name
    assert bz.__fasper__.__defaults__ == (4,)


# --- simple features -----------------------------------------------------------------------------

@pytest.mark.parametrize("func,x,y,want", [
    (bz.covariance, [1, 2, 3], [1, 2, 3], 1.0),
    (bz.covariance, [1, 2, 3, 4], [2, 4, 6, 8], 10 / 3),
    (bz.correlation, [1, 2, 3], [2, 4, 6], 1.0),
    (bz.correlation, [1, 2, 3], [6, 4, 2], -1.0),
    (bz.max_slope, [0, 2, 1, 5], [0, 1, 2, 3], 4.0),
    (bz.max_slope, [5, 1], [0, 1], 4.0),
    (bz.linear_trend, [1, 3, 5], [0, 1, 2], 2.0),
    (bz.linear_trend, [0, 1, 2], [1, 3, 5], 0.5),
    (bz.eta_e, [1, 2, 3, 4], [0, 1, 2, 3], 0.45),
])
def test_simple_features(func, x, y, want):
    got = func(np.array(x, dtype=float), np.array(y, dtype=float))
    assert isinstance(got, np.floating)
    assert got == pytest.approx(want, rel=1e-12)


def test_two_series_features_match_numpy():
    rng = np.random.default_rng(4)
    x = rng.normal(size=25)
    y = 0.5 * x + rng.normal(size=25)
    assert bz.covariance(x, y) == np.cov(x, y)[0, 1]
    assert bz.covariance(y, x) == pytest.approx(bz.covariance(x, y), rel=1e-15)
    assert bz.correlation(pd.Series(x), pd.Series(y)) == np.corrcoef(x, y)[0, 1]
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert np.isnan(bz.correlation(x, np.full(25, 2.0)))
        assert np.isnan(bz.covariance(x[:1], y[:1])) and np.isnan(bz.correlation(x[:1], y[:1]))
    with pytest.raises(ValueError):
        bz.covariance(x, y[:-1])


def test_eta_e_is_scale_and_shift_invariant():
    t, y = _irregular(30, 3)
    base = bz.eta_e(y, t)
    assert bz.eta_e(3.0 * y - 2.0, 5.0 * t + 11.0) == pytest.approx(base, rel=1e-9)


_RNG = np.random.default_rng(12)
_STEPS = _RNG.integers(1, 3, 40)


@pytest.mark.parametrize("func", [bz.max_slope, bz.eta_e, bz.psi_eta])
@pytest.mark.parametrize("x,t", [
    (_RNG.integers(-100, 100, 40).astype(np.int8), np.cumsum(_STEPS).astype(float)),
    (_RNG.integers(0, 250, 40).astype(np.uint8), np.cumsum(_STEPS).astype(float)),
    (_RNG.integers(-2 * 10 ** 9, 2 * 10 ** 9, 40).astype(np.int32), np.cumsum(_STEPS).astype(float)),
    (_RNG.integers(0, 2 ** 62, 40).astype(np.uint64), np.cumsum(_STEPS).astype(float)),
    (_RNG.normal(size=40), (np.cumsum(_STEPS) * 200).astype(np.int16)),
    (_RNG.normal(size=40), 1_600_000_000_000_000_000 + np.cumsum(_STEPS) * 10 ** 9),  # nanoseconds
    (_RNG.normal(size=40), (1_600_000_000_000_000_000 + np.cumsum(_STEPS) * 10 ** 9).astype(np.uint64)[::-1]),
    (_RNG.integers(-2 ** 62, 2 ** 62, 40) * 2 - np.arange(40) % 2, np.cumsum(_STEPS).astype(float)),
    (_RNG.normal(size=40), np.array([-2 ** 63 + 1, 0, 2 ** 63 - 1] * 13 + [0], dtype=np.int64)),
], ids=["int8-values", "uint8-values", "int32-values", "uint64-values", "int16-times", "nanosecond-times",
        "falling-uint64-times", "int64-values-beyond-2**63-apart", "int64-times-across-the-range"])
def test_integer_values_and_times_give_the_features_of_their_numbers(func, x, t):
    # Differences and their squares were taken in the integers' own type, which wraps around.
    want = func(x.astype(float), t.astype(float))  # the times are exact as floats
    assert func(x, t) == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize("func", [bz.covariance, bz.max_slope, bz.period_ls, bz.psi_eta,
                                  bz.freq2_harmonics_rel_phase_3, bz.structure_function_index_32])
def test_inputs_are_checked_values_first(func):
    good = np.arange(10.0)
    with pytest.raises(ValueError) as info:
        func([1.0, 2.0], np.ones((2, 2)))
    assert info.value.args == (_msg("VARNEXTSLIBS0019E"),)
    with pytest.raises(ValueError) as info:
        func(good, np.ones((10, 1)))
    assert info.value.args == (_msg("VARNEXTSLIBS0020E"),)


# --- periodogram ----------------------------------------------------------------------------------

@pytest.mark.parametrize("n,ofac,hifac,macc", [
    (3, 4.0, 0.25, 4), (16, 4.0, 0.25, 4), (17, 4.0, 0.25, 4), (10, 6.0, 100.0, 4),
    (40, 6.0, 100.0, 1), (40, 6.0, 100.0, 10), (64, 6.0, 100.0, 4), (50, 1.5, 3.0, 4), (300, 6.0, 100.0, 4),
])
def test_periodogram_matches_numpy_transcription(n, ofac, hifac, macc):
    t, y = _irregular(n, n)
    freqs, powers, nout, jmax, prob = bz.__fasper__(t, y, ofac, hifac, macc)
    want = ref.fasper(t, y, ofac, hifac, macc)
    assert nout == want[2] and isinstance(nout, int)
    np.testing.assert_array_equal(freqs, want[0])
    np.testing.assert_allclose(powers, want[1], rtol=1e-9, atol=1e-11 * want[1].max())
    assert jmax == want[3]
    assert prob == pytest.approx(want[4], rel=1e-8, abs=1e-300)


def test_periodogram_of_large_integer_time_stamps_matches_numpy_transcription():
    # Nanoseconds since 1970 lose their last digits as doubles; the distances from the earliest
    # stamp, on which the grid and the frequencies rest, are exact in integers.
    t, y = _irregular(40, 5)
    stamps = np.int64(1_600_000_000_000_000_000) + (t * 1e7).astype(np.int64)
    freqs, powers, nout, jmax, prob = bz.__fasper__(stamps, y, 6.0, 4.0)
    want = ref.fasper(stamps, y, 6.0, 4.0)
    np.testing.assert_allclose(freqs, want[0], rtol=1e-15)
    np.testing.assert_allclose(powers, want[1], rtol=1e-9, atol=1e-11 * want[1].max())
    assert jmax == want[3] and prob == pytest.approx(want[4], rel=1e-8)
    assert bz.period_ls(y, stamps) == pytest.approx(1.0 / want[0][want[3]], rel=1e-14)
    # Stamps of a narrow integer type whose span that type cannot hold.
    narrow = np.array([-100, -50, 0, 30, 100], dtype=np.int8)
    values = np.array([1.0, 0.0, 2.0, 1.0, 3.0])
    got, want = bz.__fasper__(narrow, values, 6.0, 4.0), bz.__fasper__(narrow.astype(float), values, 6.0, 4.0)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize("period", [3.0, 7.0, 13.0])
def test_periodogram_peak_agrees_with_scipy(period):
    t, y = _irregular(200, 11, period=period)
    freqs, powers, nout, jmax, prob = bz.__fasper__(t, y, 6.0, 2.0)
    direct = lombscargle(t, y - y.mean(), 2 * np.pi * freqs)
    assert abs(int(jmax) - int(np.argmax(direct))) <= 1
    assert freqs[jmax] == pytest.approx(1.0 / period, rel=0.02)
    assert prob < 1e-6


def test_periodogram_sizes_and_order():
    t, y = _irregular(10, 1)
    freqs, powers, nout, jmax, prob = bz.__fasper__(t, y, 6.0, 100.0)
    assert nout == 3000 and freqs.shape == powers.shape == (3000,)
    assert freqs[0] == pytest.approx(1.0 / (6.0 * (t.max() - t.min())))
    # The frequencies depend on the time stamps only; shuffled samples give the same powers.
    assert np.array_equal(bz.__fasper__(t, -3 * y, 6.0, 100.0)[0], freqs)
    order = np.random.default_rng(0).permutation(10)
    np.testing.assert_allclose(bz.__fasper__(t[order], y[order], 6.0, 100.0)[1], powers, rtol=1e-9)


def test_periodogram_errors():
    t, y = _irregular(12, 2)
    with pytest.raises(ValueError) as info:
        bz.__fasper__(t, y[:-1], 6.0, 100.0)
    assert info.value.args == (_msg("VARNEXTSLIBS0024E"),)
    with pytest.raises(ValueError) as info:
        bz.__fasper__(t, y, 6.0, 1.0, 11)
    assert info.value.args == (_msg("VARNEXTSLIBS0025E"),)
    bz.__fasper__(t, y, 6.0, 1.0, 10)
    for bad in [(np.array([]), np.array([])), (np.ones(5), np.arange(5.0)),
                (np.array([0.0, np.nan, 2.0]), np.ones(3)), (np.array([4.0]), np.array([1.0]))]:
        with pytest.raises(ValueError):
            bz.__fasper__(bad[0], bad[1], 6.0, 100.0)
    with pytest.raises(ValueError):
        bz.__fasper__(t, y, 0.1, 0.1)  # no frequency at all
    with np.errstate(all="ignore"):
        freqs, powers, nout, jmax, prob = bz.__fasper__(t, np.full(12, np.nan), 6.0, 1.0)
    assert jmax == 0 and np.isnan(prob)


@pytest.mark.parametrize("ofac", [1e9, 1e12])
def test_oversampling_beyond_memory_is_refused_before_the_kernel(address_space_cap, ofac):
    # 0.5 * ofac * 100 * 12 output bins: the kernel failed to allocate them (std::bad_alloc), or
    # below the machine's memory took it all.
    t, y = _irregular(12, 2)
    with pytest.raises(ValueError, match=re.escape("ofac=%g, hifac=100 on 12 values asks for" % ofac)):
        bz.__fasper__(t, y, ofac, 100.0)
    with pytest.raises(ValueError, match=re.escape("ofac=%g" % ofac)):
        bz.period_ls(y, t, ofac=ofac)


@pytest.mark.parametrize("x,m,first,gains", [
    (5.5, 4, 4, [-0.0625, 0.5625, 0.5625, -0.0625]),
    (0.5, 4, 0, [0.3125, 0.9375, -0.3125, 0.0625]),
    (14.5, 4, 12, [0.0625, -0.3125, 0.9375, 0.3125]),
    (3.0, 7, 3, [1.0]),
    (2.5, 1, 3, [1.0]),
    (3.25, 2, 3, [0.75, 0.25]),
])
def test_spread(x, m, first, gains):
    yy = np.zeros(16, dtype="complex") + 0.5j
    assert bz.__spread__(1.0, yy, 16, x, m) is None
    want = np.zeros(16)
    want[first:first + len(gains)] = gains
    np.testing.assert_allclose(yy.real, want, atol=1e-15)
    assert np.all(yy.imag == 0.5)
    with pytest.raises(ValueError) as info:
        bz.__spread__(1.0, yy, 16, 3.0, 11)
    assert info.value.args == (_msg("VARNEXTSLIBS0025E"),)


# --- period and folded-curve features ----------------------------------------------------------

def test_period_features_follow_the_peak():
    t, y = _irregular(80, 5)
    fx, fy, nout, jmax, prob = bz.__fasper__(t, y, 6.0, 100.0)
    assert bz.period_ls(y, t) == 1.0 / fx[jmax] == bz.period_ls(pd.Series(y), t, ofac=6.0)
    assert bz.period_prob(y, t) == prob
    span = t.max() - t.min()
    k = span * 6.0 / bz.period_ls(y, t)
    assert k == pytest.approx(round(k), abs=1e-6)
    # Affine changes of the magnitudes change nothing.
    assert bz.period_ls(2.5 * y + 4.0, t) == pytest.approx(bz.period_ls(y, t))
    assert bz.psi_eta(2.5 * y + 4.0, t) == pytest.approx(bz.psi_eta(y, t), rel=1e-9)
    assert bz.psi_cs(-2.5 * y + 4.0, t) == pytest.approx(bz.psi_cs(y, t), rel=1e-9)


@pytest.mark.parametrize("x,t", [([1.0, 3.0], [0.0, 1.0]), ([5.0, -2.0], [3.0, 10.5]), ([0.0, 1.0], [-4.0, 7.0])])
def test_two_observations(x, t):
    # Two samples form a frequency grid; where they are in phase at twice a frequency a term of the
    # power is 0 / 0 and adds nothing, so every power is finite. Both folded features are the same
    # whatever the period.
    x, t = np.array(x), np.array(t)
    freqs, powers, nout, jmax, prob = bz.__fasper__(t, x, 6.0, 100.0)
    want = ref.fasper(t, x, 6.0, 100.0)
    assert nout == want[2] == 600 and jmax == want[3]
    np.testing.assert_array_equal(freqs, want[0])
    assert np.isfinite(powers).all() and np.isfinite(prob)
    np.testing.assert_allclose(powers, want[1], rtol=1e-9, atol=1e-12)
    with np.errstate(all="ignore"):
        assert bz.psi_eta(x, t) == pytest.approx(4.0)
        assert bz.psi_cs(x, t) == pytest.approx(0.5)
        assert bz.period_ls(x, t) == 1.0 / freqs[jmax]
        assert bz.period_prob(x, t) == prob


# --- harmonic fit ----------------------------------------------------------------------------------

def _curve_fit_harmonics(x, y):
    """The harmonic fit with SciPy's iterative curve_fit, as a reference."""
    def model(x, a, b, c, freq):
        return a * np.sin(2 * np.pi * freq * x) + b * np.cos(2 * np.pi * freq * x) + c

    def yfunc(freq):
        def func(x, a, b, c):
            return a * np.sin(2 * np.pi * freq * x) + b * np.cos(2 * np.pi * freq * x) + c
        return func

    t = y - np.min(y)
    r = x
    a1, ph, scaled = [], [], []
    for _ in range(3):
        wk1, wk2, nout, jmax, prob = bz.__fasper__(t, r, 6.0, 100.0)
        f0 = wk1[jmax]
        popts = [curve_fit(yfunc(h * f0), t, r)[0] for h in range(1, 5)]
        a1.append([np.sqrt(p[0] ** 2 + p[1] ** 2) for p in popts])
        ph.append([np.arctan(p[1] / p[0]) for p in popts])
        for h, p in zip(range(1, 5), popts):
            r = np.array(r) - model(t, p[0], p[1], p[2], h * f0)
    for p in ph:
        scaled.append(np.array(p) - p[0])
    return a1, ph, scaled


@pytest.mark.parametrize("spacing", ["irregular", "even"])
def test_harmonic_fit_agrees_with_curve_fit(spacing):
    t, y = _irregular(60, 8, period=9.0)
    if spacing == "even":
        # Whole time stamps: some harmonics are sines that vanish at every stamp, so the
        # least-squares coefficients are not unique.
        t = np.arange(11.0)
        y = np.sin(2 * np.pi * t / 4) + 0.3 * np.random.default_rng(1).normal(size=11)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a1, ph, scaled = bz.__cal_freq_harmonics_amplitude__(y, t)
        ra1, rph, rscaled = _curve_fit_harmonics(y, t)
    np.testing.assert_allclose(a1, ra1, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(ph, rph, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(scaled, rscaled, rtol=1e-6, atol=1e-9)
    assert all(s[0] == 0.0 for s in scaled)
    assert np.all(np.array(a1) >= 0) and np.all(np.abs(ph) <= np.pi / 2)
    if spacing == "irregular":
        shifted = bz.__cal_freq_harmonics_amplitude__(y, t + 1000.0)
        np.testing.assert_allclose(shifted[0], a1, rtol=1e-6)


def test_harmonic_features_pick_their_entry():
    t, y = _irregular(30, 4, period=5.0)
    a1, ph, scaled = bz.__cal_freq_harmonics_amplitude__(y, t)
    for k in range(1, 4):
        for j in range(4):
            assert getattr(bz, f"freq{k}_harmonics_amplitude_{j}")(y, t) == a1[k - 1][j]
            assert getattr(bz, f"freq{k}_harmonics_rel_phase_{j}")(y, t) == scaled[k - 1][j]


def test_harmonic_fit_errors():
    t, y = _irregular(10, 1)
    with pytest.raises(ValueError) as info:
        bz.freq1_harmonics_amplitude_0(y, t[:-1])
    assert info.value.args == (_msg("VARNEXTSLIBS0024E"),)
    with pytest.raises(TypeError), np.errstate(all="ignore"):  # fewer points than coefficients: the fit's error
        bz.__cal_freq_harmonics_amplitude__(np.array([1.0, 2.0]), np.array([0.0, 1.0]))


# --- structure functions -----------------------------------------------------------------------

def test_structure_functions_of_a_line_and_invariances():
    t = np.sort(np.random.default_rng(2).uniform(0, 10, 25))
    m = bz.__structure_function__(3.0 * t + 1.0, t)
    np.testing.assert_allclose(m, (2.0, 3.0, 1.5), rtol=1e-9)
    x, t2 = _irregular(40, 6)
    base = bz.__structure_function__(x, t2)
    np.testing.assert_allclose(bz.__structure_function__(4.0 * x - 1.0, 0.5 * t2 + 3.0), base, rtol=1e-7)
    order = np.random.default_rng(1).permutation(40)
    np.testing.assert_allclose(bz.__structure_function__(x[order], t2[order]), base, rtol=1e-9)
    assert (bz.structure_function_index_21(x, t2), bz.structure_function_index_31(x, t2),
            bz.structure_function_index_32(x, t2)) == base
