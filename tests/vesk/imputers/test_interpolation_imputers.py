"""Interpolation imputers against pandas' own interpolation."""

import pickle

import numpy as np
import pandas as pd
import pytest
from scipy.interpolate import barycentric_interpolate
from sklearn.base import clone
from threadpoolctl import threadpool_limits

from varnex_ts_libs.vesk.imputers.interpolators import (
    AkimaImputer, BaryCentricImputer, CubicImputer, InterpolateImputer, LinearImputer, PolynomialImputer,
    QuadraticImputer, SplineImputer)


@pytest.fixture
def table():
    t = np.arange(20, dtype=float)
    X = np.c_[np.sin(t / 3.0), t ** 1.5 / 10.0, np.cos(t / 4.0) * t]
    X[[0, 4, 5, 11], 0] = np.nan
    X[[7, 8, 9, 19], 1] = np.nan
    X[[2, 15], 2] = np.nan
    return X


def pandas_fill(X, method, **options):
    return pd.DataFrame(X).interpolate(method=method, **options).ffill().bfill().fillna(0.0).values


@pytest.mark.parametrize("imputer,method,options", [
    (LinearImputer(), "linear", {}),
    (CubicImputer(), "cubic", {}),
    (QuadraticImputer(), "quadratic", {}),
    (AkimaImputer(), "akima", {}),
    (BaryCentricImputer(), "barycentric", {}),
    (PolynomialImputer(order=2), "polynomial", {"order": 2}),
    (SplineImputer(order=3), "spline", {"order": 3}),
])
def test_equals_pandas_interpolate(table, imputer, method, options):
    # scipy's barycentric interpolator orders its nodes at random: equal up to rounding
    np.testing.assert_allclose(imputer.fit_transform(table), pandas_fill(table, method, **options), rtol=1e-9)


def test_none_and_gap_free_tables_pass_unchanged():
    assert LinearImputer().transform(None) is None
    ints = np.arange(6).reshape(3, 2)
    out = LinearImputer().transform(ints)   # three rows, never fitted: no context needed
    assert out.dtype == ints.dtype and np.array_equal(out, ints)


@pytest.mark.parametrize("as_frame", [False, True])
def test_marker_cells_are_gaps_and_the_callers_table_is_kept(as_frame):
    X = np.array([[1.0, 10.0], [-1.0, 20.0], [3.0, -1.0], [4.0, 40.0], [5.0, 50.0], [6.0, 60.0]])
    given = pd.DataFrame(X.copy()) if as_frame else X.copy()
    out = LinearImputer(missing_values=-1).fit(given).transform(given)
    np.testing.assert_array_equal(out, [[1, 10], [2, 20], [3, 30], [4, 40], [5, 50], [6, 60]])
    np.testing.assert_array_equal(np.asarray(given), X)


@pytest.mark.parametrize("imputer,first,empty", [
    (InterpolateImputer(), np.nan, np.nan),          # no final fill by default on the base class
    (LinearImputer(), 2.0, 0.0),
    (LinearImputer(enable_fillna=False), np.nan, np.nan),
])
def test_leading_gaps_and_empty_columns(imputer, first, empty):
    X = np.array([[np.nan, np.nan], [2.0, np.nan], [3.0, np.nan], [4.0, np.nan], [5.0, np.nan]])
    out = imputer.transform(X)
    np.testing.assert_array_equal(out[:, 0], [first, 2, 3, 4, 5])
    np.testing.assert_array_equal(out[:, 1], [empty] * 5)


def test_short_tables_use_the_tail_of_the_last_long_fit():
    long = np.arange(20, dtype=float).reshape(10, 2)
    imputer = LinearImputer().fit(long)
    imputer.fit(long[:4])                  # too short to replace the stored tail
    np.testing.assert_array_equal(imputer.X_last_, long[5:])
    short = np.array([[np.nan, 21.0], [22.0, np.nan], [24.0, 25.0], [26.0, 27.0]])
    expected = pandas_fill(np.vstack([long[5:], short]), "linear")[5:]
    np.testing.assert_array_equal(imputer.transform(short), expected)
    five = np.array([[1.0], [np.nan], [3.0], [4.0], [5.0]])
    np.testing.assert_array_equal(LinearImputer().transform(five), [[1], [2], [3], [4], [5]])


def test_short_tables_without_a_stored_tail_are_interpolated_alone():
    short = np.array([[1.0, np.nan], [np.nan, 4.0], [3.0, 6.0], [np.nan, 8.0]])
    for imputer in (LinearImputer(), LinearImputer().fit(short), PolynomialImputer(order=1).fit(short[:3])):
        np.testing.assert_array_equal(imputer.transform(short), pandas_fill(short, "linear"))
    from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer

    np.testing.assert_array_equal(PreMLImputer().fit(short).transform(short), pandas_fill(short, "linear"))
    # A stored tail of another width is no tail of this table, also after the best-interpolator
    # imputer has filled a long table of that width.
    other = np.arange(30, dtype=float).reshape(10, 3)
    np.testing.assert_array_equal(LinearImputer().fit(other).transform(short), pandas_fill(short, "linear"))
    best = PreMLImputer().fit(short)
    best.transform(np.where(other % 7 == 0, np.nan, other))
    np.testing.assert_array_equal(best.transform(short), pandas_fill(short, "linear"))


@pytest.mark.parametrize("as_frame", [False, True])
def test_the_best_interpolator_refuses_complex_tables(as_frame):
    # Their imaginary parts were dropped with only a warning.
    X = np.array([[1 + 2j], [np.nan], [3 + 4j], [4 + 1j], [5 + 0j], [6 + 1j]])
    from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer

    with pytest.raises(ValueError, match="Complex data not supported"):
        PreMLImputer().fit(X).transform(pd.DataFrame(X) if as_frame else X)


@pytest.mark.parametrize("index", [
    np.random.default_rng(2).permutation(20) * 7,                     # shuffled
    np.repeat(np.arange(10), 2),                                      # repeated
    [f"r{i}" for i in range(20)],                                     # text
    pd.DatetimeIndex(np.cumsum(np.arange(1, 21)) * 10**9),            # uneven times
], ids=["shuffled", "repeated", "text", "uneven times"])
@pytest.mark.parametrize("make", [
    CubicImputer, AkimaImputer, QuadraticImputer, BaryCentricImputer, lambda: SplineImputer(order=3),
    lambda: PolynomialImputer(order=2),
], ids=["cubic", "akima", "quadratic", "barycentric", "spline", "polynomial"])
def test_a_frame_is_interpolated_along_its_rows_whatever_its_index(table, index, make):
    """The rows are the time points in their order: a frame fills as its values do."""
    frame = pd.DataFrame(table, index=index)
    np.testing.assert_array_equal(make().fit(frame).transform(frame), make().fit(table).transform(table))


def test_order_is_read_at_transform(table):
    imputer = SplineImputer(order=3)
    imputer.set_params(order=2)
    assert imputer.kwargs == {"order": 3}     # stored as built; the attribute rules
    np.testing.assert_array_equal(imputer.fit_transform(table), pandas_fill(table, "spline", order=2))
    assert clone(imputer).kwargs == {"order": 2}
    loose = InterpolateImputer(method="polynomial", order=2)
    assert loose.kwargs == {"order": 2} and clone(loose).kwargs == {}


@pytest.mark.parametrize("make, order", [
    (lambda order: PolynomialImputer(order=order), 10 ** 6),
    (lambda order: InterpolateImputer(enable_fillna=True, method="polynomial", order=order), 2 ** 64),
])
def test_a_polynomial_order_beyond_memory_is_refused_before_scipy_builds_its_knots(
        table, monkeypatch, make, order):
    # The knot vector of order k takes about 48 k bytes: 10**9 was built until the process was killed.
    monkeypatch.setattr("varnex_ts_libs.utils.capacity.usable_memory_bytes", lambda: 2 ** 20)
    with pytest.raises(ValueError, match="order={}".format(order)):
        make(order).fit(table).transform(table)
    np.testing.assert_array_equal(make(2).fit(table).transform(table), pandas_fill(table, "polynomial", order=2))
    gapless = np.nan_to_num(table)
    np.testing.assert_array_equal(make(order).fit(gapless).transform(gapless), gapless)


def test_object_tables_are_converted():
    X = np.array([[1, None], [None, 4], [3, 6], [4, 8], [5, 10]], dtype=object)
    np.testing.assert_array_equal(LinearImputer().transform(X), [[1, 4], [2, 4], [3, 6], [4, 8], [5, 10]])


@pytest.mark.parametrize("make", [LinearImputer, CubicImputer])
def test_object_columns_beside_numeric_ones_are_interpolated_as_numbers(make):
    frame = pd.DataFrame({"a": pd.Series([1, None, 3, 4, 5, 6], dtype=object), "b": [1.0, 2.0, np.nan, 4, 5, 6]})
    frame.columns = ["x", "x"]  # labels play no part
    numbers = frame.to_numpy(dtype=float)
    np.testing.assert_allclose(make().fit(frame).transform(frame), make().fit(numbers).transform(numbers))


@pytest.fixture
def humidity():
    """Three hundred readings between 23 and 60, gaps near both ends and inside."""
    rng = np.random.default_rng(7)
    t = np.arange(300)
    x = np.clip(41.5 + 12 * np.sin(2 * np.pi * t / 48) + rng.normal(0, 2, t.size), 23, 60).round(1)
    x[[3, 4, 50, 51, 52, 120, 200, 201, 290, 295]] = np.nan
    return x.reshape(-1, 1)


def test_barycentric_is_repeatable_and_is_scipys_polynomial(humidity):
    # A polynomial through 290 points swings far outside the data between them: the values are
    # the polynomial's; what must hold is that every call gives the same ones.
    imputer = BaryCentricImputer()
    first = imputer.fit_transform(humidity)
    np.testing.assert_array_equal(imputer.transform(humidity), first)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(imputer)).transform(humidity), first)
    np.testing.assert_array_equal(InterpolateImputer(method="barycentric").transform(humidity), first)
    t = np.arange(humidity.shape[0])
    gaps = np.isnan(humidity[:, 0])
    expected = humidity[:, 0].copy()
    with threadpool_limits(limits=1, user_api="blas"):  # the imputer's one BLAS thread
        expected[gaps] = barycentric_interpolate(t[~gaps], expected[~gaps], t[gaps], rng=0)
        by_pandas = pd.DataFrame(humidity).interpolate(method="barycentric", rng=0).values
        by_pandas_own = pd.DataFrame(humidity).interpolate(method="barycentric", rng=5).values
    np.testing.assert_array_equal(first[:, 0], expected)
    np.testing.assert_array_equal(first, by_pandas)
    # a generator of the caller's own is used as given
    own = InterpolateImputer(method="barycentric", rng=5).transform(humidity)
    np.testing.assert_array_equal(own, by_pandas_own)


def test_barycentric_values_do_not_depend_on_the_blas_threads(humidity):
    # The evaluation's matrix product of 60 gaps by 240 nodes was split among the BLAS threads:
    # two, four or eight threads moved filled values by some 1500 from one thread's.
    table = humidity.copy()
    table[np.random.default_rng(3).choice(table.shape[0], 60, replace=False)] = np.nan
    filled = {}
    for threads in [1, 2, 4, 8]:
        with threadpool_limits(limits=threads, user_api="blas"):
            filled[threads] = BaryCentricImputer().fit_transform(table.copy())
    for threads in [2, 4, 8]:
        np.testing.assert_array_equal(filled[threads], filled[1])
