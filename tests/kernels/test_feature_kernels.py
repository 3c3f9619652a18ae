"""The feature kernels refuse bad input from Python with ValueError instead of failing inside."""

import numpy as np
import pytest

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
], ids=["stats-2d", "stats-name", "stats-nan", "stats-inf", "stats-empty-window", "haar-empty-window",
        "haar-2d-batch", "haar-empty", "haar-2d", "ls-2d", "ls-lengths", "ls-order", "ls-inf-ofac",
        "ls-huge-grid", "ls-inf-time"])
def test_refused(call):
    with pytest.raises(ValueError):
        call()


def test_empty_batches_and_lists():
    assert _kernels.window_statistics(np.ones((0, 4, 2)), ["mean"]).shape == (0, 2)
    assert _kernels.window_statistics(GOOD, []).shape == (2, 0)
    assert _kernels.haar_window_features(np.ones((0, 8, 2))).shape == (0, 2 * 48)
