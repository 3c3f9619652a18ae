"""Haar wavelet band statistics: the band table, and the whole window against PyWavelets."""

import contextlib
import warnings

import numpy as np
import pytest
import pywt

from varnex_ts_libs.vesk.transformers.utils.cotrenva import calculate_cotrenva_for_band, get_Haar_Wavelet

NAN = float("nan")


@contextlib.contextmanager
def _quiet():
    """NaN bands make numpy warn about empty slices; the values are what is tested."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@pytest.mark.parametrize("band,want", [
    ([1.0, -1.0, 0.0, 2.0], [np.log(4), 2, 2, -0.85, -0.25, 1.25, 1.85, 0.5, 0.5, np.sqrt(1.25), 1.25, 1.0]),
    ([1.0, NAN, 3.0], [np.log(3), 2, 1, 1.1, 1.5, 2.5, 2.9, 2.0, 2.0, 1.0, 1.0, 2.0]),
    ([2.0, 2.0, 2.0, 2.0], [0, 0, 0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 0.0, 0.0, 2.0]),
    ([1.0, 0.0, 1.0], [None, 2, None, None, None, None, None, None, None, None, None, None]),
    ([-1.0, 0.0, -1.0], [None, 0, None, None, None, None, None, None, None, None, None, None]),
    ([NAN, NAN, NAN], [np.log(3), 0, 0] + [NAN] * 9),
    ([-4.0], [0, 0, 0, -4.0, -4.0, -4.0, -4.0, -4.0, -4.0, 0.0, 0.0, 4.0]),
], ids=["mixed", "nan", "constant", "zero-non-positive", "no-crossing", "all-nan", "single"])
def test_band_statistics(band, want):
    with _quiet():
        got = calculate_cotrenva_for_band(np.array(band))
    assert len(got) == 12
    for g, w in zip(got, want):
        if w is not None:
            np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-12)


def test_band_of_a_plain_list_fails_at_the_power():
    with pytest.raises(TypeError):
        calculate_cotrenva_for_band([1.0, 2.0, 3.0])


def _reference(x):
    features = []
    for band in pywt.wavedec(x, "haar"):
        features += calculate_cotrenva_for_band(band)
    return features


@pytest.mark.parametrize("n", [1, 2, 3, 8, 20, 37, 64, 129])
def test_window_matches_wavedec_bands(n):
    rng = np.random.default_rng(n)
    x = np.round(rng.normal(size=n), 1)  # repeated values exercise the entropy counts
    got = get_Haar_Wavelet(x)
    want = _reference(x)
    assert len(got) == len(want) == 12 * (int(np.log2(n)) + 1)
    np.testing.assert_allclose(np.array(got, dtype=float), np.array(want, dtype=float), rtol=1e-12, atol=1e-12)
    assert all(isinstance(got[12 * b + k], int) for b in range(len(got) // 12) for k in (1, 2))


def test_window_inputs_list_int_and_nan():
    np.testing.assert_allclose(get_Haar_Wavelet([1, 2, 3, 4, 5]), _reference(np.array([1.0, 2, 3, 4, 5])))
    for x in (np.array([1.0, NAN, 3.0, 0.5, -2.0]), np.array([np.inf, 2.0, 1.0, -0.0, np.inf, 0.0, 1.0, 3.0])):
        with _quiet():
            got = np.array(get_Haar_Wavelet(x), dtype=float)
            want = np.array(_reference(x), dtype=float)
        np.testing.assert_allclose(got, want, rtol=1e-12, equal_nan=True)
    with pytest.raises(TypeError):
        get_Haar_Wavelet(np.ones((2, 4)))
