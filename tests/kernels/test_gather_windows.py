"""The native window gather on array layouts and element types, and its refusals."""

import numpy as np
import pytest

from varnex_ts_libs import _kernels


def _reference(x, first_end, n_windows, cols, offsets):
    rows = first_end + np.arange(n_windows)[:, None] + np.asarray(offsets)[None, :]
    return x[rows, np.asarray(cols)[None, :]]


BASE = np.arange(60, dtype=np.float64).reshape(12, 5)
LAYOUTS = {
    "c-order": BASE,
    "f-order": np.asfortranarray(BASE),
    "reversed-rows": BASE[::-1],
    "column-slice": BASE[:, 1:4],
    "every-other-row": BASE[::2],
    "int8": BASE.astype(np.int8),
    "int16": BASE.astype(np.int16),
    "float32": BASE.astype(np.float32),
    "complex128": BASE + 1j * BASE,
    "bool": BASE % 3 == 0,
}


@pytest.mark.parametrize("x", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_gather_matches_fancy_indexing(x):
    cols = [0, 2, 1, 2, 0]
    offsets = [-3, -3, -1, 0, 1]
    n_windows = x.shape[0] - 4
    got = _kernels.gather_windows(x, 3, n_windows, cols, offsets)
    assert got.dtype == x.dtype and got.shape == (n_windows, 5)
    np.testing.assert_array_equal(got, _reference(x, 3, n_windows, cols, offsets))


@pytest.mark.parametrize("args,error", [
    ((BASE[0], 0, 1, [0], [0]), ValueError),                      # not two-dimensional
    ((BASE, 0, -1, [0], [0]), ValueError),                        # negative window count
    ((BASE, 0, 1, [0, 1], [0]), ValueError),                      # spec lengths differ
    ((BASE, 0, 1, [5], [0]), IndexError),                         # column outside
    ((BASE, 2, 1, [0], [-3]), IndexError),                        # before the first row
    ((BASE, 10, 2, [0], [1]), IndexError),                        # past the last row
    ((BASE, 2 ** 62, 1, [0], [2 ** 62]), IndexError),             # absurd positions
    ((BASE, 0, 2 ** 40, [0], [0]), IndexError),                   # absurd window count
    ((BASE.astype(object), 0, 1, [0], [0]), TypeError),           # not numbers
    ((np.frombuffer(np.zeros(61 * 8, np.uint8), np.float64, 60, 1).reshape(12, 5), 0, 1, [0], [0]),
     ValueError),                                                 # data not aligned
])
def test_gather_refuses_cells_outside_the_table(args, error):
    with pytest.raises(error):
        _kernels.gather_windows(*args)
