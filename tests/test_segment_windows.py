"""The per-segment origin-window kernel against a numpy description, and its input checks."""

import numpy as np
import pytest

from varnex_ts_libs import _kernels


def _numpy_windows(seg, row, shifts, ahead):
    n, r, m = seg.shape
    blocks = [seg[:, row - s, :] if 0 <= row - s < r else np.full((n, m), np.nan) for s in shifts]
    nxt = seg[:, row + 1, :][:, ahead] if row + 1 < r else np.full((n, len(ahead)), np.nan)
    return np.concatenate(blocks + [nxt], axis=1)


@pytest.mark.parametrize("row,shifts,ahead", [(3, [3, 2, 1, 0], [1]), (4, [5, 1, 0, -1], [0, 2]), (0, [0], []),
                                              (2, [], [2, 2])])
def test_matches_numpy(row, shifts, ahead):
    seg = np.random.default_rng(1).normal(size=(6, 5, 3))
    got = _kernels.segment_windows(seg, row, shifts, ahead)
    np.testing.assert_array_equal(got, _numpy_windows(seg, row, shifts, ahead))


@pytest.mark.parametrize(
    "seg,row,ahead,error",
    [(np.zeros((2, 3)), 0, [], ValueError), (np.zeros((2, 3, 2)), 3, [], IndexError),
     (np.zeros((2, 3, 2)), -1, [], IndexError), (np.zeros((2, 3, 2)), 0, [2], IndexError),
     (np.zeros((2, 3, 2)), 0, [-1], IndexError), (np.zeros((0, 0, 2)), 0, [], IndexError)],
)
def test_bad_input_raises(seg, row, ahead, error):
    with pytest.raises(error):
        _kernels.segment_windows(seg, row, [0], ahead)
