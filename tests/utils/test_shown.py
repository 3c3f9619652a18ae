"""Refusals show the refused value as the number it is, not as the repr of a numpy scalar."""

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.utils._shown import shown
from varnex_ts_libs.vesk.estimators.regression.drisvane import check_leader_count
from varnex_ts_libs.vesk.joint_optimizers.auto.fulnask import _check_space


def _typed(numpy_type):
    """`numpy_type` with the repr that numpy 2 gives its scalars (``np.int64(5)``), whichever numpy
    is installed."""
    name = numpy_type.__name__
    return type(name, (numpy_type,), {"__repr__": lambda self: "np.%s(%r)" % (name, self.item())})


I64, U8, F64, S = (_typed(t) for t in (np.int64, np.uint8, np.float64, np.str_))

@pytest.mark.parametrize("value,text", [
    (F64(3.0), "3.0"),
    (I64(5), "5"),
    (U8(7), "7"),
    (np.bool_(True), "True"),
    (S("hw"), "'hw'"),
    (("log", F64(-1.0), 2), "('log', -1.0, 2)"),
    ([I64(1), [U8(2), "a"]], "[1, [2, 'a']]"),
    (None, "None"),
    (np.array([1, 2]), "array([1, 2])"),
])
def test_shown_gives_numpy_scalars_as_python_values(value, text):
    assert shown(value) == text


@pytest.mark.parametrize("call,error,text", [
    (lambda: check_leader_count(I64(0)), ValueError, "n_leaders_for_ensemble must be at least 1, got 0"),
    (lambda: check_leader_count(F64(2.5)), TypeError, "must be a whole number, got 2.5"),
    (lambda: _check_space("Ridge", {"alpha": ("log", F64(-1.0), F64(1.0))}), ValueError,
     "a log range needs positive ends, got ('log', -1.0, 1.0)"),
    (lambda: tivra.observation(F64(1.5), 1.0), TypeError, "a time tick must be an integer, got 1.5"),
    (lambda: BristelForecaster(target_column_indices=[I64(5)]).fit(np.ones((12, 2))), ValueError,
     "target column index 5 is not a column of X"),
    (lambda: BristelForecaster(target_column_indices=[I64(1), I64(1)]).fit(np.ones((12, 2))), ValueError,
     "lists a column more than once: [1, 1]"),
])
def test_refusals_show_numpy_values_as_plain_numbers(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert text in str(caught.value)
    assert "np." not in str(caught.value)
