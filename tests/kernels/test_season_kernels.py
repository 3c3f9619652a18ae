"""The season-detection kernels agree with numpy/scipy on the same input and refuse bad input."""

import importlib.util
import pathlib

import numpy as np
import pytest
from scipy import ndimage, stats

from varnex_ts_libs import _kernels


_spec = importlib.util.spec_from_file_location("season_reference",
                                               pathlib.Path(__file__).with_name("season_reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)


@pytest.mark.parametrize("n,half", [(50, 1), (400, 7), (1000, 60), (9, 4), (9, 5)])
def test_running_median_matches_scipy_over_the_interior(n, half):
    data = np.random.default_rng(n + half).integers(0, 20, n).astype(float)  # many ties
    out = _kernels.running_median(data, half)
    reference = ndimage.median_filter(data, size=2 * half + 1, mode="nearest")
    interior = slice(half, n - half)
    np.testing.assert_array_equal(out[interior], reference[interior])
    np.testing.assert_array_equal(out[:half], data[:half])
    np.testing.assert_array_equal(out[n - half:], data[n - half:])


def test_running_median_gives_nan_exactly_where_a_window_holds_nan():
    data = np.arange(30.0)
    data[[3, 20]] = np.nan
    out = _kernels.running_median(data, 2)
    reference = np.array([np.median(data[i - 2:i + 3]) for i in range(2, 28)])
    np.testing.assert_array_equal(out[2:28], reference)


@pytest.mark.parametrize("m", [2, 3, 4, 11, 200, 1023])
@pytest.mark.parametrize("ties", [False, True])
def test_theil_sen_slope_matches_scipy(m, ties):
    y = np.random.default_rng(m).normal(size=m).cumsum()
    if ties:
        y = np.round(y)
    assert _kernels.theil_sen_slope(y) == stats.theilslopes(y)[0]


def test_gcv_scores_match_a_value_by_value_loop():
    data = np.random.default_rng(3).normal(size=157) + np.tile(np.arange(12.0), 14)[:157]
    periods = np.array([1, 2, 5, 12, 13, 40, 80, 157, 200])
    scores = _kernels.gcv_scores(data, periods)
    reference = np.array([ref.gcv(data, p) for p in periods])
    np.testing.assert_allclose(scores, reference, rtol=1e-12, equal_nan=True)
    assert np.isnan(scores[-1]) and np.isnan(scores[-2])  # one or no value in some phases


@pytest.mark.parametrize("call", [
    lambda: _kernels.running_median(np.ones((3, 3)), 1),
    lambda: _kernels.running_median(np.ones(5), -1),
    lambda: _kernels.theil_sen_slope(np.ones((2, 2))),
    lambda: _kernels.theil_sen_slope(np.ones(20000)),
    lambda: _kernels.gcv_scores(np.ones(5), np.array([2, 0])),
    lambda: _kernels.gcv_scores(np.ones(5), np.array([[2]])),
    lambda: _kernels.gcv_scores(np.ones((5, 1)), np.array([2])),
    lambda: _kernels.gcv_scores(np.ones(5), np.array([2.5])),
    lambda: _kernels.gcv_scores(np.ones(5), [2, 0.999]),
    lambda: _kernels.gcv_scores(np.ones(5), np.array([np.nan])),
], ids=["median-2d", "median-negative", "theil-2d", "theil-too-many-pairs", "gcv-zero-period",
        "gcv-2d-periods", "gcv-2d-data", "gcv-fractional-period", "gcv-fraction-below-one", "gcv-nan-period"])
def test_refused(call):
    with pytest.raises(ValueError):
        call()


def test_short_and_empty_input_do_not_fail():
    assert np.isnan(_kernels.theil_sen_slope(np.array([1.0])))
    assert _kernels.running_median(np.array([]), 3).shape == (0,)
    assert np.isnan(_kernels.gcv_scores(np.array([]), np.array([2]))[0])
    # A period far longer than the data scores NaN at once, without storage of its length.
    scores = _kernels.gcv_scores(np.arange(6.0), np.array([2.0, 2 ** 62, 1e300]))
    assert scores[0] == pytest.approx(ref.gcv(np.arange(6.0), 2)) and np.isnan(scores[1:]).all()
