"""Per-series windows and row standardisers."""

import io
import contextlib
import threading

import numpy as np
import pandas as pd
import pytest
from numpy.random import default_rng
from sklearn import config_context
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import StandardScaler

from varnex_ts_libs.sklearn.jurmexa import (
    StandardRowMeanCenter,
    StandardRowMeanCenterMTS,
    WindowStandardRowMeanCenterMTS,
    WindowStandardRowMeanCenterUTS,
    WindowTransformerMTS,
)
from varnex_ts_libs.utils.messages.messages import Messages


def msg(message_id):
    return Messages.get_message(message_id=message_id)


def window_oracle(X, y, window):
    """Per-series lag blocks and next targets by pandas shifts, complete rows only."""
    frame = pd.DataFrame(X)
    blocks = [pd.concat([frame[i].shift(s) for s in range(window - 1, -1, -1)], axis=1) for i in frame]
    table = pd.concat(blocks + [pd.DataFrame(y).shift(-1)], axis=1).dropna()
    values = table.to_numpy(dtype=float)
    return values[:, :-X.shape[1]], values[:, -X.shape[1]:]


def time_coded(n, m):
    """X[t, i] = 100 i + t: every cell tells its series and time point."""
    return (np.arange(n)[:, None] + 100.0 * np.arange(m)[None, :])


# --- WindowTransformerMTS -------------------------------------------------

def test_window_transformer_example():
    X = np.array([[1, 10], [2, 20], [3, 30], [4, 40], [5, 50]])
    Xt, yt = WindowTransformerMTS(lookback_window=3).fit_transform(X, X)
    np.testing.assert_array_equal(Xt, [[1, 2, 3, 10, 20, 30], [2, 3, 4, 20, 30, 40]])
    np.testing.assert_array_equal(yt, [[4, 40], [5, 50]])
    assert Xt.dtype == yt.dtype == np.float64
    Xt, yt = WindowTransformerMTS(lookback_window=3).transform(X)
    assert yt is None
    np.testing.assert_array_equal(Xt[:, :3], [[2, 2.5, 1], [2, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5]])
    np.testing.assert_array_equal(Xt[:, 3:], 10 * Xt[:, :3])


@pytest.mark.parametrize("n,m,window", [(30, 3, 5), (12, 1, 1), (7, 2, 6), (5, 2, 9)])
def test_window_transformer_matches_pandas(n, m, window):
    rng = default_rng(n + m + window)
    X, y = rng.normal(size=(n, m)), rng.normal(size=(n, m + 1))
    Xt, yt = WindowTransformerMTS(lookback_window=window).transform(X, y)
    Xo, yo = window_oracle(X, y[:, :m], window)
    assert Xt.shape == (max(n - window, 0), m * window)
    np.testing.assert_array_equal(Xt, Xo)
    np.testing.assert_array_equal(yt, yo)
    if window == 1:
        np.testing.assert_array_equal(WindowTransformerMTS(1).transform(X)[0], X)


def test_window_transformer_nan_keeps_series_aligned():
    X = time_coded(20, 3)
    X[4, 0] = np.nan    # series 0 loses time points 4 .. 7
    X[12, 2] = np.nan   # series 2 loses time points 12 .. 15
    y = X.copy()
    y[17, 1] = np.nan   # series 1 has no target for time point 16
    Xt, yt = WindowTransformerMTS(lookback_window=4).transform(X, y)
    times = Xt.reshape(len(Xt), 3, 4) - 100.0 * np.arange(3)[None, :, None]
    now = times[:, :, -1]
    assert (now == now[:, :1]).all(), "every series must describe the same time point"
    kept = now[:, 0].astype(int)
    # Also gone: 3 and 11, whose series-0 / series-2 targets are the missing values.
    expected = [t for t in range(3, 19) if not (3 <= t <= 7 or 11 <= t <= 15 or t == 16)]
    np.testing.assert_array_equal(kept, expected)
    np.testing.assert_array_equal(times, np.broadcast_to(kept[:, None, None] + np.arange(-3, 1), times.shape))
    np.testing.assert_array_equal(yt - 100.0 * np.arange(3), np.repeat(kept[:, None] + 1, 3, axis=1))


def test_window_transformer_without_targets_imputes_and_keeps_width():
    X = time_coded(3, 2)
    Xt, _ = WindowTransformerMTS(lookback_window=5).transform(X)
    assert Xt.shape == (3, 10) and not np.isnan(Xt).any()
    # Lags reaching before the series take the mean of its observed values.
    np.testing.assert_array_equal(Xt[:, :2], 1.0)
    np.testing.assert_array_equal(Xt[:, 4], X[:, 0])
    np.testing.assert_array_equal(Xt[:, 5:7], 101.0)


@pytest.mark.parametrize(
    "kwargs,X,y,error,text",
    [
        ({}, np.ones((5, 2)), None, ValueError, "VARNEXTSLIBS0008E"),
        ({"lookback_window": 2, "prediction_horizon": 2}, np.ones((5, 2)), np.ones((5, 2)), ValueError, None),
        ({"lookback_window": 2}, np.ones((5, 2)), np.ones((4, 2)), ValueError, None),
        ({"lookback_window": 2}, np.ones((5, 2)), np.ones((5, 1)), IndexError, None),
        ({"lookback_window": 2}, np.ones(5), None, IndexError, None),
        ({"lookback_window": 2.0}, np.ones((5, 2)), None, TypeError, None),
        ({"lookback_window": 0}, np.ones((5, 2)), None, ValueError, None),
        ({"lookback_window": -2}, np.ones((5, 2)), np.ones((5, 2)), ValueError, None),
    ],
)
def test_window_transformer_errors(kwargs, X, y, error, text):
    est = WindowTransformerMTS(**kwargs)
    assert est.fit(X) is est
    with pytest.raises(error) as info:
        est.transform(X, y)
    if text:
        assert str(info.value) == msg(text)


def test_window_transformer_no_columns_and_feature_blocks():
    assert WindowTransformerMTS().transform(np.ones((4, 0))) == (None, None)
    est = WindowTransformerMTS(lookback_window=3, prediction_horizon=2)
    x = np.arange(5)
    np.testing.assert_array_equal(est.transform_feature_(X=x), est.transform_feature_(X=x[:, None]))
    np.testing.assert_array_equal(est.transform_target_(X=x), [[1, 2], [2, 3], [3, 4], [4, np.nan], [np.nan] * 2])
    with pytest.raises(ValueError, match="VARNEXTSLIBS0008E|lookback"):
        WindowTransformerMTS().transform_feature_(X=x)


def test_window_transformer_builds_blocks_through_its_block_methods():
    calls = []

    class Recording(WindowTransformerMTS):
        def transform_feature_(self, X):
            calls.append(("feature", X.tolist()))
            return super().transform_feature_(X=X)

        def transform_target_(self, X):
            calls.append(("target", X.tolist()))
            return super().transform_target_(X=X)

    X = time_coded(5, 2)
    Xt, yt = Recording(lookback_window=2).transform(X, X + 0.5)
    assert sorted(calls) == sorted([("feature", X[:, 0].tolist()), ("feature", X[:, 1].tolist()),
                                    ("target", (X[:, 0] + 0.5).tolist()), ("target", (X[:, 1] + 0.5).tolist())])
    np.testing.assert_array_equal(Xt, WindowTransformerMTS(lookback_window=2).transform(X, X + 0.5)[0])


# --- StandardRowMeanCenter --------------------------------------------------

X_EXAMPLE = np.array([[1.0, 2.0, 3.0], [5.0, 5.0, 5.0]])


def test_row_standardiser_example():
    est = StandardRowMeanCenter(add_noise=False)
    X_tr, y_tr = est.fit_transform(X_EXAMPLE, np.array([[4.0], [6.0]]))
    np.testing.assert_array_equal(est.X_mu, [[2.0], [5.0]])
    np.testing.assert_allclose(est.X_std, [[0.816496580927726], [1.0]], rtol=1e-15)
    np.testing.assert_array_equal(est.zero_std_idx, [1])
    np.testing.assert_allclose(X_tr, [[-1.224744871391589, 0, 1.224744871391589], [0, 0, 0]], rtol=1e-15)
    np.testing.assert_allclose(y_tr, [[2.449489742783178], [1.0]], rtol=1e-15)
    for y in (y_tr, y_tr.ravel()):
        np.testing.assert_allclose(est.inverse_transform(y), [[4.0], [6.0]], rtol=1e-15)


def test_row_standardiser_matches_standard_scaler_on_rows():
    X = default_rng(0).normal(size=(40, 7))
    X[3] = 2.5
    scaler = StandardScaler().fit(X.T)
    X_tr, _ = StandardRowMeanCenter(add_noise=False).fit_transform(X)
    np.testing.assert_allclose(X_tr, scaler.transform(X.T).T, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("scale", [1e160, 1e300, 2.0 ** 1000, 1e-160, 1e-200, 1e-310])
def test_rows_of_huge_or_tiny_values_are_scaled_as_rows_of_ordinary_ones(scale):
    # The squared deviations of the huge rows overflowed: a spread of inf scaled every value and target
    # to 0, and the predictions came back NaN. Those of the tiny rows vanished: a spread of 0 made the
    # rows constant, replaced by noise. (Values near 1e-310 keep some 44 bits.)
    X = default_rng(0).normal(size=(5, 6)) + np.arange(5)[:, None]
    y = default_rng(1).normal(size=(5, 1))
    plain = StandardRowMeanCenter(add_noise=False)
    X_plain, y_plain = plain.fit_transform(X, y)
    est = StandardRowMeanCenter(add_noise=False)
    X_tr, y_tr = est.fit_transform(X * scale, y * scale)
    assert len(est.zero_std_idx) == 0
    np.testing.assert_allclose(X_tr, X_plain, rtol=1e-9)
    np.testing.assert_allclose(y_tr, y_plain, rtol=1e-9)
    np.testing.assert_allclose(est.X_std / scale, plain.X_std, rtol=1e-9)
    np.testing.assert_allclose(est.inverse_transform(y_tr) / scale, y, rtol=1e-9)


@pytest.mark.parametrize("value, width", [(0.1, 3), (0.7, 6), (0.3, 10)])
def test_row_of_equal_values_is_constant_despite_rounding(value, width):
    # The rounded mean of these rows leaves a spread of ~1e-16: dividing by it turned the window
    # into -1 throughout and scaled its target by ~1e16.
    X = np.vstack([np.full(width, value), np.arange(width, dtype=float)])
    y = np.array([[value + 0.5], [width + 1.0]])
    est = StandardRowMeanCenter(add_noise=False)
    X_tr, y_tr = est.fit_transform(X, y)
    np.testing.assert_array_equal(est.zero_std_idx, [0])
    assert est.X_std[0, 0] == 1.0
    np.testing.assert_allclose(X_tr, StandardScaler().fit_transform(X.T).T, atol=1e-15)
    np.testing.assert_allclose(y_tr[0], [0.5], rtol=1e-12)
    np.testing.assert_allclose(est.inverse_transform(y_tr), y, rtol=1e-15)
    noisy = StandardRowMeanCenter(random_state=1).fit_transform(X)[0][0]
    assert (noisy != 0).all() and np.abs(noisy).max() < 1e-4


def test_row_standardiser_noise_stream():
    a, b = StandardRowMeanCenter(random_state=7), StandardRowMeanCenter(random_state=7)
    first = a.fit_transform(X_EXAMPLE)[0]
    np.testing.assert_array_equal(first[0], StandardRowMeanCenter(add_noise=False).fit_transform(X_EXAMPLE)[0][0])
    noise = first[1]
    assert (noise != 0).all() and np.abs(noise).max() < 1e-4
    second = a.transform(X_EXAMPLE)[0][1]
    assert not np.array_equal(noise, second)
    # A transform without constant rows draws nothing.
    b.fit(np.array([[1.0, 2.0, 4.0]])).transform(np.array([[1.0, 2.0, 4.0]]))
    np.testing.assert_array_equal(b.fit(X_EXAMPLE).transform(X_EXAMPLE)[0][1], noise)
    expected = default_rng(7).normal(0, 1e-05, size=(1, 3))[0]
    np.testing.assert_array_equal(noise, expected)


# --- StandardRowMeanCenterMTS -----------------------------------------------

def test_per_series_standardiser_blocks_and_round_trip():
    rng = default_rng(3)
    X, y = rng.normal(size=(6, 25)), rng.normal(size=(6, 3))
    X[2, :10] = 1.0  # constant only in block 0
    est = StandardRowMeanCenterMTS(lookback_window=10, random_state=5)
    X_ret, y_ret = est.fit_transform(X, y)
    assert X_ret.shape == (6, 20) and y_ret.shape == (6, 2) and len(est.transformers) == 2
    for i in range(2):
        block = X[:, 10 * i:10 * i + 10]
        mu, sd = block.mean(axis=1), block.std(axis=1)
        sd[sd == 0] = 1
        np.testing.assert_allclose(y_ret[:, i], (y[:, i] - mu) / sd)
        if i == 1:
            np.testing.assert_allclose(X_ret[:, 10:], (block - mu[:, None]) / sd[:, None])
    assert y_ret[2, 0] == y[2, 0] - 1.0
    np.testing.assert_allclose(est.inverse_transform(y_ret), y[:, :2])
    assert est.inverse_transform(y_ret[:, 0]).shape == (6, 1)
    assert est.inverse_transform(np.empty((6, 0))) is None
    twin = StandardRowMeanCenterMTS(lookback_window=10, random_state=5)
    np.testing.assert_array_equal(twin.fit_transform(X, y)[0], X_ret)
    est.fit(X)
    assert len(est.transformers) == 4
    assert StandardRowMeanCenterMTS(lookback_window=30).fit_transform(X) == (None, None)


def test_per_series_standardiser_errors():
    with pytest.raises(ValueError) as info:
        StandardRowMeanCenterMTS()
    assert str(info.value) == msg("VARNEXTSLIBS0008E")
    est = StandardRowMeanCenterMTS(lookback_window=2)
    with pytest.raises(ValueError, match=msg("VARNEXTSLIBS0009E")):
        est.inverse_transform(np.ones((3, 1)))
    est.fit_transform(np.ones((3, 4)))
    with pytest.raises(ValueError, match=msg("VARNEXTSLIBS0010E")):
        est.inverse_transform(None)
    with pytest.raises(ZeroDivisionError):
        StandardRowMeanCenterMTS(lookback_window=0).fit(np.ones((3, 4)))


# --- Windowed row standardisers ---------------------------------------------

def test_windowed_standardiser_one_series():
    x = np.sin(np.arange(100) / 5.0) * 10 + np.arange(100)
    est = WindowStandardRowMeanCenterUTS(lookback_window=10)
    Xt, yt = est.fit_transform(x, x)
    assert Xt.shape == (90, 10) and yt.shape == (90, 1)
    window = x[:10]
    np.testing.assert_allclose(Xt[0], (window - window.mean()) / window.std())
    np.testing.assert_allclose(yt[0, 0], (x[10] - window.mean()) / window.std())
    np.testing.assert_allclose(est.inverse_transform(yt), x[10:, None])
    single = WindowStandardRowMeanCenterUTS(lookback_window=10).fit_transform(x[:, None], pd.Series(x))
    np.testing.assert_array_equal(single[0], Xt)
    Xt, _ = WindowStandardRowMeanCenterUTS(lookback_window=10).transform(x)
    assert Xt.shape == (100, 10) and not np.isnan(Xt).any()
    # Window of one value: every row constant, target becomes y(t + 1) - x(t).
    _, yt = WindowStandardRowMeanCenterUTS(lookback_window=1).transform(x, 2 * x)
    np.testing.assert_allclose(yt[:, 0], 2 * x[1:] - x[:-1])


def test_windowed_standardiser_many_series_round_trip_and_seeds():
    rng = default_rng(11)
    X = rng.normal(size=(40, 3)).cumsum(axis=0)
    X[5:12, 1] = 4.0  # constant windows in series 1
    est = WindowStandardRowMeanCenterMTS(lookback_window=4, random_state=9)
    X_tr, y_tr = est.fit_transform(X, X)
    assert X_tr.shape == (36, 12) and y_tr.shape == (36, 3)
    np.testing.assert_allclose(est.inverse_transform(y_tr), X[4:])
    seed = default_rng(9).integers(1e6)
    uts = WindowStandardRowMeanCenterUTS(lookback_window=4, random_state=seed)
    np.testing.assert_array_equal(uts.fit_transform(X[:, 0], X[:, 0])[0], X_tr[:, :4])
    first_seeds = [t.random_state for t in est.row_transformers]
    est.fit(X)
    assert [t.random_state for t in est.row_transformers] != first_seeds


def test_windowed_standardiser_many_series_nan_keeps_series_aligned():
    X = time_coded(30, 2) + 1.0
    X[6, 0] = np.nan
    X[20, 1] = np.nan
    est = WindowStandardRowMeanCenterMTS(lookback_window=3)
    X_tr, y_tr = est.fit_transform(X, X)
    kept = [t for t in range(2, 29) if not (5 <= t <= 8 or 19 <= t <= 22)]
    assert X_tr.shape == (len(kept), 6)
    np.testing.assert_allclose(est.inverse_transform(y_tr), X[np.array(kept) + 1])


def test_windowed_standardiser_many_series_requires_fit():
    est = WindowStandardRowMeanCenterMTS()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        with pytest.raises(NotFittedError):
            est.transform(np.ones((20, 2)))
        with pytest.raises(NotFittedError):
            est.inverse_transform(np.ones((5, 2)))
        est.fit(np.ones((20, 2)))
        with pytest.raises(ValueError, match=msg("VARNEXTSLIBS0010E")):
            est.inverse_transform(None)
    assert out.getvalue() == ""
    with pytest.raises(IndexError):
        est.transform(np.ones((20, 3)))
    with pytest.raises(IndexError):
        WindowStandardRowMeanCenterMTS().fit(np.ones(20))


@pytest.mark.parametrize("window", [0, -3])
@pytest.mark.parametrize("make", [WindowStandardRowMeanCenterUTS, WindowStandardRowMeanCenterMTS])
def test_windowed_standardisers_refuse_windows_shorter_than_one_row(make, window):
    # Such a window was cut as one of a single row, and the rows standardised on it.
    X = np.arange(40.0).reshape(20, 2)
    with pytest.raises(ValueError, match="lookback_window must be at least 1"):
        make(lookback_window=window).fit_transform(X, X)


# --- Standardisers shared by threads ------------------------------------------

class _DrawAfter:
    """Noise generator of a standardiser that, at its first draw, lets another thread run
    `other` to its end first: a deterministic interleaving of two calls on one standardiser."""

    def __init__(self, rng, other):
        self.rng, self.other = rng, other

    def normal(self, *args, **kwargs):
        other, self.other = self.other, None
        if other is not None:
            worker = threading.Thread(target=other)
            worker.start()
            worker.join()
        return self.rng.normal(*args, **kwargs)


def _with_constant_stretch(n, seed):
    x = default_rng(seed).normal(size=n).cumsum()
    x[8:14] = x[8]
    return x


_SERIES_A = np.column_stack([_with_constant_stretch(40, 1), _with_constant_stretch(40, 2)])
_SERIES_B = np.column_stack([_with_constant_stretch(40, 3), _with_constant_stretch(40, 4)]) * 50.0 + 7.0
_ROWS_A = np.lib.stride_tricks.sliding_window_view(_SERIES_A[:, 0], 4)
_ROWS_B = np.lib.stride_tricks.sliding_window_view(_SERIES_B[:30, 0], 4)


@pytest.mark.parametrize("make, call, hooked, other", [
    (StandardRowMeanCenter, lambda est, X: est.fit_transform(X=X, y=X[:, :1]),
     lambda est: est, lambda est: est.fit_transform(X=_ROWS_B, y=_ROWS_B[:, :1])),
    (lambda: WindowStandardRowMeanCenterUTS(lookback_window=4), lambda est, X: est.transform(X[:, 0], X[:, 0]),
     lambda est: est.row_transformer, lambda est: est.transform(_SERIES_B[:30, 0], _SERIES_B[:30, 0])),
    (lambda: WindowStandardRowMeanCenterMTS(lookback_window=4).fit(_SERIES_A), lambda est, X: est.transform(X, X),
     lambda est: est.row_transformers[0].row_transformer, lambda est: est.transform(_SERIES_B[:30], _SERIES_B[:30])),
], ids=["rows", "one-series", "many-series"])
def test_a_transform_scales_with_its_own_row_statistics(make, call, hooked, other):
    # Another thread's transform between this call's statistics and their use replaced them:
    # the rows and targets were scaled with the other data's statistics (or failed to broadcast).
    X = _ROWS_A if make is StandardRowMeanCenter else _SERIES_A
    expected_X, expected_y = call(make(), X)
    est = make()
    standardiser = hooked(est)
    standardiser.rng = _DrawAfter(standardiser.rng, lambda: other(est))
    got_X, got_y = call(est, X)
    assert standardiser.rng.other is None  # the other call ran in between
    np.testing.assert_array_equal(got_y, expected_y)
    constant = np.isclose(np.abs(expected_X), 0, atol=1e-3).all(axis=1)
    assert constant.any() and not constant.all()
    np.testing.assert_array_equal(got_X[~constant], expected_X[~constant])
    assert np.abs(got_X[constant]).max() < 1e-3


@pytest.mark.parametrize("make, width", [
    (lambda: WindowStandardRowMeanCenterMTS(lookback_window=3), 1),
    (lambda: StandardRowMeanCenterMTS(lookback_window=3), 3),
])
def test_many_series_are_joined_in_one_copy(monkeypatch, make, width):
    """Every output of a transform or inverse of many series is joined once (joined series by
    series, n series cost n² copies), and the joined blocks are the per-series ones in order."""
    n_series = 40
    X = default_rng(0).normal(size=(12, width * n_series))
    y = default_rng(1).normal(size=(12, n_series))
    calls = []
    real = np.hstack
    monkeypatch.setattr(np, "hstack", lambda parts, *a, **k: calls.append(len(parts)) or real(parts, *a, **k))
    model = make()
    Xt, yt = model.fit_transform(X, y)
    inverse = model.inverse_transform(yt)
    assert calls == [n_series] * 3
    transformers = getattr(model, "row_transformers", None) or model.transformers
    assert np.array_equal(inverse[:, -1], transformers[-1].inverse_transform(yt[:, -1])[:, 0])
    assert Xt.shape[1] == n_series * 3 and yt.shape[1] == n_series


@pytest.mark.parametrize("rows", [12, 2], ids=["long", "shorter-than-the-window"])
def test_same_windows_when_transformers_return_frames(rows, frame_output):
    # The gaps were filled by an imputer that followed scikit-learn's output setting: its frame
    # was then indexed as an array (a polars frame refused the selection of the lag columns
    # without values).
    X = np.column_stack([np.arange(12.0), np.sin(np.arange(12.0))])[:rows]
    X[rows // 2, 0] = np.nan

    def make():
        return WindowTransformerMTS(lookback_window=3)

    got = make().fit_transform(X)
    with config_context(transform_output="default"):
        expected = make().fit_transform(X)
    for g, e in zip(got, expected):
        if e is None:
            assert g is None
            continue
        assert isinstance(g, np.ndarray)
        np.testing.assert_allclose(g, e, rtol=1e-12, equal_nan=True)


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.int64])
def test_row_statistics_keep_the_float_type_that_numpy_gives_the_rows(dtype):
    # The rows were divided by a float64 unit: float32 windows gave float64 statistics and scaled
    # windows, unlike numpy's mean and std of the same rows.
    X = (default_rng(2).normal(size=(6, 5)) * 4 + 3).astype(dtype)
    y = X[:, :1].copy()
    est = StandardRowMeanCenter(add_noise=False)
    X_tr, y_tr = est.fit_transform(X, y)
    mean, std = np.mean(X, axis=1).reshape(-1, 1), np.std(X, axis=1).reshape(-1, 1)
    assert est.X_mu.dtype == est.X_std.dtype == mean.dtype == X_tr.dtype == y_tr.dtype
    np.testing.assert_array_equal(est.X_mu, mean)
    np.testing.assert_array_equal(est.X_std, std)
    np.testing.assert_array_equal(X_tr, (X - mean) / std)
