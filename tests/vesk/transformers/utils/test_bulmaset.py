"""One-dimensional input checks and the NaN/zero removals."""

import numpy as np
import pandas as pd
import pytest

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.transformers.utils.bulmaset import (
    check_single_dimensional_array,
    remove_nan_single_dimensional_array,
    remove_zero_single_dimensional_array,
)


@pytest.mark.parametrize("x", [np.array([1.0, 2.5]), np.array([3, 4, 5]), np.array([]), np.array(2.0)],
                         ids=["float", "int", "empty", "zero-dim"])
def test_arrays_pass_unchanged(x):
    assert check_single_dimensional_array(x) is x


def test_series_becomes_its_values():
    out = check_single_dimensional_array(pd.Series([1.0, 2.0, 3.0, 4.0, 5.0]))
    assert isinstance(out, np.ndarray) and out.ndim == 1
    np.testing.assert_array_equal(out, [1, 2, 3, 4, 5])


@pytest.mark.parametrize("x,message_id", [
    ([1.0, 2.0], "VARNEXTSLIBS0019E"),
    (3.0, "VARNEXTSLIBS0019E"),
    (None, "VARNEXTSLIBS0019E"),
    (np.zeros((5, 1)), "VARNEXTSLIBS0020E"),
    (pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0]}), "VARNEXTSLIBS0020E"),
], ids=["list", "number", "none", "column-array", "one-column-frame"])
def test_refused_inputs(x, message_id):
    with pytest.raises(ValueError) as info:
        check_single_dimensional_array(x)
    assert info.value.args == (Messages.get_message(message_id=message_id),)
    assert info.value.args[0]


@pytest.mark.parametrize("x,want", [
    (np.array([1.0, np.nan, 3.0]), [1.0, 3.0]),
    (np.array([np.nan, np.nan]), []),
    (np.array([1, 2, 3]), [1, 2, 3]),
    (np.array([]), []),
])
def test_remove_nan(x, want):
    np.testing.assert_array_equal(remove_nan_single_dimensional_array(x), want)


def test_remove_zero_keeps_nan_and_drops_negative_zero():
    out = remove_zero_single_dimensional_array(np.array([0.0, 1.5, -0.0, np.nan, 2.0]))
    np.testing.assert_array_equal(out, [1.5, np.nan, 2.0])
    assert remove_zero_single_dimensional_array(np.array([])).size == 0
