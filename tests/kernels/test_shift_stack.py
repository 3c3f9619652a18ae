"""The shifted-copy kernels: the stacked table equals the shifted copies, and the column means of the
mean-imputing stack are those that a column-mean imputer fitted on the stacked table finds."""

import numpy as np
import pytest
from sklearn.impute import SimpleImputer

from varnex_ts_libs import _kernels


def _table(rows, cols, gaps):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(rows, cols)).cumsum(axis=0) * 10.0 + 100.0
    if gaps:
        x[rng.random(x.shape) < 0.1] = np.nan
    return x


@pytest.mark.parametrize("rows, cols, shifts", [
    (200, 1, [-1]),  # one stacked column: the imputer's mean sums it pairwise
    (200, 1, [3]),
    (7, 1, [-1]),
    (200, 2, [-1]),
    (200, 1, [2, 1, 0]),
    (200, 3, [1, 0]),
], ids=["one-column-ahead", "one-column-back", "one-column-short", "two-columns", "three-lags", "wide"])
@pytest.mark.parametrize("gaps", [False, True], ids=["complete", "gaps"])
def test_mean_impute_finds_the_imputers_means(rows, cols, shifts, gaps):
    x = _table(rows, cols, gaps)
    stacked = _kernels.shift_stack(x, shifts)
    table, means, imputed = _kernels.shift_stack_mean_impute(x, shifts)
    imputer = SimpleImputer().fit(stacked)
    assert imputed
    np.testing.assert_array_equal(means, imputer.statistics_)
    np.testing.assert_array_equal(table, imputer.transform(stacked))
