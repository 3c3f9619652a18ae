import numpy as np
import pandas as pd
import pytest
from pybnesian import LinearCorrelation
from scipy import stats

from varnex_ts_libs import _kernels
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.Sivorne import Sivorne


def lagged_design(data, x, y, z, tau_max):
    """The lagged design stacked row by row, as the PyBNesian road of the test builds it."""
    T = data.shape[0]
    rows = np.vstack((data[0:T - tau_max, x], data[tau_max:, y]))
    for i in range(1, tau_max + 1):
        rows = np.vstack((rows, data[tau_max - i:T - i, y]))
    for c in z:
        for i in range(1, tau_max + 1):
            rows = np.vstack((rows, data[tau_max - i:T - i, c]))
    return np.transpose(rows)


def reference_pvalue(test, data, x, y, z, tau_max):
    """One test on the PyBNesian road: design, one shuffle, data frame, LinearCorrelation."""
    array_tested = lagged_design(data, x, y, list(z), tau_max)
    names = [str(c) for c in np.arange(2, array_tested.shape[1])]
    np.random.shuffle(array_tested)
    return test.call_pnb_linear_correlation(array_tested, "0", "1", names)


@pytest.fixture
def series():
    rng = np.random.default_rng(3)
    data = rng.normal(size=(400, 4))
    data[1:, 1] += 0.3 * data[:-1, 0]
    data[2:, 2] += 0.2 * data[:-2, 3]
    return data


@pytest.mark.parametrize("x, y, z, tau_max", [
    (0, 1, [], 1), (0, 1, [2], 1), (3, 2, [0, 1], 2), (2, 0, (1, 3), 3), (-1, 2, [], 2),
])
def test_kernel_matches_pybnesian_and_advances_the_generator_alike(series, x, y, z, tau_max):
    test = Sivorne()
    test.set_data(series)
    np.random.seed(11)
    ours = test.run_test(x, y, z, tau_max)
    after_ours = np.random.get_state()[1].copy()
    np.random.seed(11)
    theirs = reference_pvalue(test, series, x % 4, y, list(z), tau_max)
    assert ours == pytest.approx(theirs, rel=1e-11, abs=1e-13)
    np.testing.assert_array_equal(np.random.get_state()[1], after_ours)


@pytest.mark.parametrize("x, y", [(0, 1), (3, 2), (1, 0)])
def test_single_conditioning_lag_matches_a_direct_partial_correlation(series, x, y):
    """x(t-1) against y(t) given y(t-1): residual correlation of the two least-squares fits, t test on
    n - 3 degrees of freedom (scipy)."""
    n = series.shape[0] - 1
    Z = np.column_stack([np.ones(n), series[:-1, y]])
    rx = series[:-1, x] - Z @ np.linalg.lstsq(Z, series[:-1, x], rcond=None)[0]
    ry = series[1:, y] - Z @ np.linalg.lstsq(Z, series[1:, y], rcond=None)[0]
    r = stats.pearsonr(rx, ry)[0]
    want = 2 * stats.t.sf(abs(r) * np.sqrt((n - 3) / (1 - r * r)), n - 3)
    test = Sivorne()
    test.set_data(series)
    assert test.run_test(x, y, [], 1) == pytest.approx(want, rel=1e-9)


def test_lagged_design_columns_and_data_untouched(series):
    """The design holds x at t - tau only and y, z at every lag; the stored table is not written."""
    before = series.copy()
    test = Sivorne()
    test.set_data(series)
    test.run_test(0, 1, [2], 2)
    np.testing.assert_array_equal(series, before)
    design = lagged_design(series, 0, 1, [2], 2)
    assert design.shape == (398, 6)
    np.testing.assert_array_equal(design[0], [series[0, 0], series[2, 1], series[1, 1], series[0, 1],
                                              series[1, 2], series[0, 2]])


def test_unconditioned_reference_road(series):
    frame = pd.DataFrame(series[:, :2], columns=["0", "1"])
    expected = LinearCorrelation(frame).pvalue("0", "1")
    assert Sivorne().call_pnb_linear_correlation(series[:, :2].copy(), "0", "1", []) == expected


@pytest.mark.parametrize("args, message", [
    ((4, 1, [], 1), "x should be an integer index less than total number of vars"),
    ((0, 4, [], 1), "y should be an integer index less than total number of vars"),
    ((0, 1, np.array([2]), 1), "z should be a list of integers"),
    ((0, 1, range(2), 1), "z should be a list of integers"),
    ((0, 1, [], 0), "tau_max should be at least 1"),
])
def test_run_test_assertions(series, args, message):
    test = Sivorne()
    test.set_data(series)
    with pytest.raises(AssertionError, match=message):
        test.run_test(*args)


@pytest.mark.parametrize("args, error", [
    ((0.5, 1, [], 1), IndexError), ((0, 1.0, [], 1), IndexError), ((0, 1, [2.7], 1), IndexError),
    ((0, 1, [], 1.5), TypeError),
])
def test_indices_and_lags_that_are_not_integers_are_refused(series, args, error):
    # They were truncated: x = 0.5 tested series 0, tau_max = 1.5 the lag 1.
    test = Sivorne()
    test.set_data(series)
    with pytest.raises(error, match="integer"):
        test.run_test(*args)


@pytest.mark.parametrize("tau_max", [400, 401])
def test_tau_max_beyond_the_series_is_a_value_error(series, tau_max):
    test = Sivorne()
    test.set_data(series)
    with pytest.raises(ValueError, match="tau_max"):
        test.run_test(0, 1, [], tau_max)


@pytest.mark.parametrize("bad, message", [
    (np.zeros(5), "Sivorne class needs a 2-D array"),
    (np.zeros((2, 2, 2)), "Sivorne class needs a 2-D array"),
    ([[1.0, 2.0]], "Sivorne class can be initialized only with a numpy ndarray"),
])
def test_set_data_checks_keep_the_previous_table(series, bad, message):
    test = Sivorne()
    test.set_data(series)
    with pytest.raises(AssertionError, match=message):
        test.set_data(bad)
    assert test.data is series and (test.T, test.N) == (400, 4)
    with pytest.raises(AssertionError, match="Expects a numpy ndarray"):
        test.call_pnb_linear_correlation([[1.0]], "0", "1", [])


@pytest.mark.parametrize("x, y, z, tau_max", [(0, 1, [], 1), (0, 1, [2], 1), (3, 2, [0, 1], 2), (2, 0, [1], 3)])
def test_missing_values_leave_out_their_design_rows(series, x, y, z, tau_max):
    # One NaN anywhere in a series made every test of that series NaN ("no edge" for Sarquin), where
    # the data-frame test leaves out the rows that are not complete.
    data = series.copy()
    data[[5, 40, 41, 200], [x, y, z[0] if z else y, x]] = np.nan
    test = Sivorne()
    test.set_data(data)
    design = lagged_design(data, x, y, z, tau_max)
    complete = design[~np.isnan(design).any(axis=1)]
    assert len(complete) < len(design)
    names = [str(c) for c in range(2, design.shape[1])]
    want = test.call_pnb_linear_correlation(complete, "0", "1", names)
    assert test.run_test(x, y, z, tau_max) == pytest.approx(want, rel=1e-9)
    if len(names) == 1:
        # The one-name form of the data-frame test drops the incomplete rows itself.
        assert test.call_pnb_linear_correlation(design, "0", "1", names) == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize("kind", ["complex", "text", "dates"])
def test_values_that_are_no_real_numbers_are_refused(series, kind):
    # A cast to float64 dropped the imaginary parts of complex values and parsed text as numbers,
    # and the test answered a p-value for data it never saw.
    bad = {"complex": series + 1j * series[::-1], "text": series.astype(str),
           "dates": np.arange(series.size).reshape(series.shape).astype("datetime64[s]")}[kind]
    test = Sivorne()
    test.set_data(bad)
    with pytest.raises(TypeError, match="real numbers"):
        test.run_test(0, 1, [2], 1)


@pytest.mark.parametrize("convert", [lambda a: a.astype(np.float32), lambda a: a.astype(object),
                                     lambda a: np.asfortranarray(a), lambda a: (a > 0).astype(np.int64)])
def test_other_real_element_types_give_the_float64_answer(series, convert):
    data = convert(series)
    want, got = Sivorne(), Sivorne()
    want.set_data(np.asarray(data, dtype=np.float64))
    got.set_data(data)
    np.random.seed(1)
    expected = want.run_test(0, 1, [2], 2)
    np.random.seed(1)
    assert got.run_test(0, 1, [2], 2) == pytest.approx(expected, rel=1e-12)


def test_constant_series_gives_nan(series):
    data = series.copy()
    data[:, 2] = 1.0
    test = Sivorne()
    test.set_data(data)
    assert np.isnan(test.run_test(2, 1, [], 1))


@pytest.mark.parametrize("scales", [[1e300] * 4, [1e-300] * 4, [1e170, 1e-170, 1.0, 1e300]])
@pytest.mark.parametrize("x, y, z, tau_max", [(0, 1, [], 1), (0, 1, [2], 1), (3, 2, [0, 1], 2)])
def test_pvalues_do_not_depend_on_the_scale_of_the_series(series, scales, x, y, z, tau_max):
    # Partial correlations are free of each series' scale; the sums of squares of values near
    # 1e170 overflowed and those of values near 1e-170 underflowed, and every p-value was NaN.
    order = np.random.default_rng(5).permutation(series.shape[0] - tau_max)
    want = _kernels.lagged_partial_correlation_pvalue(series, x, y, z, tau_max, order)
    got = _kernels.lagged_partial_correlation_pvalue(series * np.array(scales), x, y, z, tau_max, order)
    assert 0 < want < 1 and got == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize("change", ["repeat", "outside", "short", "fractional", "nan"])
def test_kernel_row_order_must_be_a_permutation(series, change):
    order = np.arange(series.shape[0] - 1, dtype=np.int64)
    if change == "repeat":
        order[1] = order[0]
    elif change == "outside":
        order[0] = series.shape[0]
    elif change == "short":
        order = order[:-1]
    elif change == "fractional":
        order = order + 0.25  # truncated, these would be the rows 0..T-2 in order
    else:
        order = order.astype(np.float64)
        order[3] = np.nan
    with pytest.raises(ValueError, match="order"):
        _kernels.lagged_partial_correlation_pvalue(series, 0, 1, [], 1, order)


@pytest.mark.parametrize("T, z, tau_max", [(3, [0] * 10 ** 6, 1), (40, [0, 1, 2, 3] * 3, 3), (30, [], 28)])
def test_as_many_conditioning_columns_as_rows_give_nan_without_building_them(T, z, tau_max):
    # No degrees of freedom are left; the design and its covariance (10^6 columns squared in the
    # first case) used to be built before that was found.
    data = np.random.default_rng(0).random((T, 4))
    order = np.arange(T - tau_max)
    assert np.isnan(_kernels.lagged_partial_correlation_pvalue(data, 0, 1, z, tau_max, order))



def residual_pvalue(design):
    """Partial-correlation p-value of columns 0 and 1 given the others: correlation of the residuals of
    two least-squares fits (numpy), t test on n - 3 degrees of freedom for one column, n - k - 4 for
    k >= 2 (scipy)."""
    n, k = design.shape[0], design.shape[1] - 2
    dof = n - 3 if k == 1 else n - k - 4
    Z = np.column_stack([np.ones(n), design[:, 2:]])
    rx, ry = (design[:, c] - Z @ np.linalg.lstsq(Z, design[:, c], rcond=None)[0] for c in (0, 1))
    r = stats.pearsonr(rx, ry)[0]
    return 2 * stats.t.sf(abs(r) * np.sqrt(dof / (1 - r * r)), dof)


@pytest.mark.parametrize("offset, spread", [(1e8, 1e-6), (1.0, np.finfo(float).eps), (-3e12, 1e-3)])
@pytest.mark.parametrize("z", [[2], [3, 2]])
def test_a_small_spread_on_a_large_offset_still_conditions(series, offset, spread, z):
    # A conditioning series of small spread on a large offset is no constant: its p-value is that of
    # the same series without the offset (subtracted exactly) and at unit spread. The decomposition of
    # the covariances used to drop such a column as a combination of the others (1e8 + 1e-6 noise:
    # 0.3693, the p-value without it, for 0.2470), and the rounding of its mean cost digits.
    data = series.copy()
    data[:, 2] = offset + np.round(series[:, 0] * 8) * spread  # the driver of y, rounded
    test = Sivorne()
    test.set_data(data)
    ours = test.run_test(0, 1, z, 1)
    design = lagged_design(data, 0, 1, z, 1)
    design[:, -1] = (design[:, -1] - offset) / spread
    want = residual_pvalue(design)
    assert ours == pytest.approx(want, rel=1e-9)
    assert abs(want - residual_pvalue(design[:, :-1])) > 1e-3


@pytest.mark.parametrize("eps", [1e-6, 1e-8])
@pytest.mark.parametrize("case", ["x near a conditioning lag", "two conditioning series near one another"])
def test_nearly_collinear_columns_give_the_least_squares_pvalue(case, eps):
    # The decomposition of the covariances squared the condition of the columns: here x(t-1) that
    # differs from y(t-1) by 1e-8 of its spread gave NaN for 0.171, and two conditioning series as
    # close 0.172 for 0.182 (numpy's least squares agree with the exact values to 1e-7).
    rng = np.random.default_rng(5)
    T = 300
    y = np.cumsum(rng.normal(size=T)) * 0.3 + rng.normal(size=T)
    other = rng.normal(size=T)
    if case == "x near a conditioning lag":
        data, z = np.column_stack([y + eps * rng.normal(size=T), y, other]), [2]
    else:
        data, z = np.column_stack([rng.normal(size=T), y, other, other + eps * rng.normal(size=T)]), [2, 3]
    test = Sivorne()
    test.set_data(data)
    want = residual_pvalue(lagged_design(data, 0, 1, z, 1))
    assert test.run_test(0, 1, z, 1) == pytest.approx(want, rel=1e-5)
