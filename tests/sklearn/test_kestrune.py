"""Lag and lead window transformers, checked against a pandas shift oracle."""

import numpy as np
import pandas as pd
import pytest

from varnex_ts_libs import _kernels
from varnex_ts_libs.sklearn.jurmexa import WindowTransformerMTS
from varnex_ts_libs.sklearn.kestrune import (
    SmallDataWindowExogenousTransformer,
    SmallDataWindowTargetTransformer,
    SmallDataWindowTransformer,
)


def shift_oracle(X, shifts):
    """Shifted copies side by side, computed by pandas alone."""
    frame = X if isinstance(X, pd.DataFrame) else pd.DataFrame(X)
    return pd.concat([frame.shift(s) for s in shifts], axis=1).values


def lag_oracle(X, window):
    return shift_oracle(X, list(range(window - 1, 0, -1)) + [0])


def assert_same(actual, expected):
    assert actual.dtype == expected.dtype
    pd.testing.assert_frame_equal(pd.DataFrame(actual), pd.DataFrame(expected))


def _table(kind, n, m):
    rng = np.random.default_rng(n * 10 + m)
    values = rng.integers(-50, 50, size=(n, m))
    if kind == "frame-mixed":
        frame = pd.DataFrame(values.astype(float))
        if m > 1:
            frame[0] = frame[0].astype(np.int32)
        return frame
    if kind == "frame":
        return pd.DataFrame(values.astype(np.float64), index=np.arange(n)[::-1] * 3)
    if kind == "1d":
        return values[:, 0].astype(np.float64)
    return values.astype(kind)


KINDS = ["float64", "float32", "int64", "int8", "uint16", "bool", "object", "frame", "frame-mixed", "1d"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n,m", [(0, 2), (1, 1), (4, 3), (9, 2)])
@pytest.mark.parametrize("window", [1, 2, 3, 12])
def test_lag_window_matches_pandas(kind, n, m, window):
    X = _table(kind, n, m)
    assert_same(SmallDataWindowTransformer(lookback_window=window).transform(X), lag_oracle(X, window))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("horizon", [1, 3])
def test_lead_targets_match_pandas(kind, horizon):
    X = _table(kind, 6, 2)
    expected = shift_oracle(X, [-i for i in range(1, horizon + 1)])
    assert_same(SmallDataWindowTargetTransformer(prediction_horizon=horizon).transform(X=X), expected)


def test_worked_example():
    X = np.array([[0, 10], [1, 11], [2, 12], [3, 13]], dtype=float)
    nan = np.nan
    lag = SmallDataWindowTransformer(lookback_window=3).transform(X)
    np.testing.assert_array_equal(lag, [
        [nan, nan, nan, nan, 0, 10], [nan, nan, 0, 10, 1, 11], [0, 10, 1, 11, 2, 12], [1, 11, 2, 12, 3, 13]])
    exo = SmallDataWindowExogenousTransformer(lookback_window=3, lookahead_columns=[1])
    np.testing.assert_array_equal(exo.fit(X).transform(X), np.hstack((lag, [[11], [12], [13], [nan]])))
    lead = SmallDataWindowTargetTransformer(prediction_horizon=2).transform(X)
    np.testing.assert_array_equal(lead, [[1, 11, 2, 12], [2, 12, 3, 13], [3, 13, nan, nan], [nan] * 4])


def test_lookahead_columns_order_and_empty():
    X = np.arange(12.0).reshape(4, 3)
    exo = SmallDataWindowExogenousTransformer(lookback_window=2, lookahead_columns=[2, 0])
    out = exo.transform(X)
    np.testing.assert_array_equal(out[:, -2:], shift_oracle(X[:, [2, 0]], [-1]))
    assert exo.lookahead_window == 1 and "lookahead_window" not in exo.get_params()
    plain = SmallDataWindowExogenousTransformer(lookback_window=2, lookahead_columns=[]).transform(X)
    np.testing.assert_array_equal(plain, lag_oracle(X, 2))
    with pytest.raises(ValueError):
        SmallDataWindowExogenousTransformer(lookback_window=2).transform(X)
    with pytest.raises(IndexError):
        SmallDataWindowExogenousTransformer(lookback_window=2, lookahead_columns=[3]).transform(X)


def test_fit_resolves_window_once():
    est = SmallDataWindowTransformer()
    est.fit(np.zeros((3, 5)))
    assert est.get_params()["lookback_window"] == 30
    est.fit(np.zeros((3, 6)))
    assert est.lookback_window == 30
    assert SmallDataWindowTransformer().fit(np.zeros((3, 6))).lookback_window == 20
    assert SmallDataWindowTransformer(lookback_window=4).fit(np.zeros((3, 6))).lookback_window == 4
    exo = SmallDataWindowExogenousTransformer(lookahead_columns=[0]).fit(np.zeros((3, 6)))
    assert exo.lookback_window is None and exo.window_transformer.lookback_window == 20


def test_exogenous_window_set_by_set_params_is_used():
    """Model selection clones a pipeline and sets each candidate's window with set_params: the
    exogenous transformer must cut windows of that length, not those of construction."""
    from sklearn.base import clone
    from sklearn.pipeline import make_pipeline

    X = np.arange(12.0).reshape(6, 2)
    exo = SmallDataWindowExogenousTransformer(lookback_window=2, lookahead_columns=[1])
    pipeline = clone(make_pipeline(exo)).set_params(smalldatawindowexogenoustransformer__lookback_window=3)
    step = pipeline.steps[0][1].fit(X)
    assert step.window_transformer.lookback_window == 3
    np.testing.assert_array_equal(step.transform(X)[:, :6], lag_oracle(X, 3))
    unset = SmallDataWindowExogenousTransformer(lookahead_columns=[0]).set_params(lookback_window=None)
    assert unset.fit(np.zeros((3, 6))).window_transformer.lookback_window == 20
    exo.set_params(lookahead_columns=[0])  # other parameters leave the inner transformer alone
    assert exo.window_transformer.lookback_window == 2


TRAIN = np.arange(20.0).reshape(10, 2)  # rows x0 ... x9


@pytest.mark.parametrize(
    "new,history",
    [
        (np.array([[100.0, 101.0]]), TRAIN[7:]),
        (np.array([[100.0, 101.0], [102.0, 103.0]]), TRAIN[7:]),
        (TRAIN, None),                           # the training table itself: plain windows
        (TRAIN + 1, TRAIN[7:]),                  # same length, other values: the tail goes in front
        (TRAIN[5:], None),                       # ends like the training data: plain windows
    ],
)
def test_training_tail_goes_in_front(new, history):
    est = SmallDataWindowTransformer(lookback_window=3, cache_last_window_trainset=True).fit(TRAIN)
    assert np.shares_memory(est.X_train_last_window_, TRAIN)
    np.testing.assert_array_equal(est.X_train_last_window_, TRAIN[7:])
    out = est.transform(new)
    stacked = new if history is None else np.vstack((history, new))
    expected = lag_oracle(stacked, 3)[len(stacked) - len(new):]
    assert out.shape == (len(new), 6)
    np.testing.assert_array_equal(out, expected)


def test_input_of_no_rows_gives_the_windows_of_the_kept_tail():
    est = SmallDataWindowTransformer(lookback_window=3, cache_last_window_trainset=True).fit(TRAIN)
    out = est.transform(TRAIN[:0])
    np.testing.assert_array_equal(out, lag_oracle(TRAIN[7:], 3))
    assert out.shape == (3, 6)


def test_tail_with_nan_never_equals_the_kept_tail():
    # The comparison is exact: a NaN in the last rows makes it fail, so the kept tail is put in
    # front of the training table itself, the row count stays and the first windows reach into it.
    train = TRAIN.copy()
    train[-1, 0] = np.nan
    est = SmallDataWindowTransformer(lookback_window=3, cache_last_window_trainset=True).fit(train)
    out = est.transform(train)
    stacked = np.vstack((train[-3:], train))
    assert out.shape == (len(train), 6)
    np.testing.assert_array_equal(out, lag_oracle(stacked, 3)[3:])
    np.testing.assert_array_equal(out[0, :4], train[-2:].ravel())


def test_short_training_table_is_whole_tail():
    est = SmallDataWindowTransformer(lookback_window=4, cache_last_window_trainset=True).fit(TRAIN[:2])
    assert est.X_train_last_window_ is TRAIN[:2] or np.array_equal(est.X_train_last_window_, TRAIN[:2])
    out = est.transform(TRAIN[2:3])
    np.testing.assert_array_equal(out, lag_oracle(TRAIN[:3], 4)[-1:])
    assert np.isnan(out[0, :2]).all() and not np.isnan(out[0, 2:]).any()


@pytest.mark.parametrize(
    "make,error",
    [
        (lambda: SmallDataWindowTransformer().transform(np.zeros((3, 2))), ValueError),
        (lambda: SmallDataWindowTransformer(2.5).transform(np.zeros((3, 2))), TypeError),
        (lambda: SmallDataWindowTransformer(2, True).transform(np.zeros((3, 2))), ValueError),
        (lambda: SmallDataWindowTransformer(2).transform(np.zeros((3, 2, 2))), ValueError),
        (lambda: SmallDataWindowTargetTransformer(0).transform(np.zeros((3, 2))), ValueError),
        (lambda: SmallDataWindowTransformer(0).transform(np.zeros((3, 2))), ValueError),
        (lambda: SmallDataWindowTransformer(-3).transform(np.zeros((3, 2))), ValueError),
        (lambda: _kernels.shift_stack(np.zeros(3), [0]), ValueError),
        (lambda: SmallDataWindowTransformer(2).transform(None), TypeError),
        (lambda: SmallDataWindowTransformer(2).transform([[1.0, 2.0], [3.0]]), ValueError),
        (lambda: SmallDataWindowTransformer(2).transform(np.array([[1.0, 2.0], [3.0]], dtype=object)), ValueError),
        (lambda: SmallDataWindowTransformer(2).transform(7.0), ValueError),
        (lambda: SmallDataWindowTargetTransformer(2).transform(None), TypeError),
        (lambda: SmallDataWindowTargetTransformer(1).transform([["a", "b"], ["c"]]), ValueError),
    ],
    ids=["no-window", "float-window", "tail-not-kept", "three-dims", "zero-horizon", "zero-window",
         "negative-window", "kernel-1d", "none",
         "ragged", "ragged-objects", "scalar", "target-none", "target-ragged-text"],
)
def test_errors(make, error):
    with pytest.raises(error):
        make()


def test_kernel_extreme_shifts_give_nan():
    out = _kernels.shift_stack(np.ones((3, 1)), [2**63 - 1, -(2**63), 0])
    assert np.isnan(out[:, :2]).all() and (out[:, 2] == 1).all()


@pytest.mark.parametrize("make,setting", [
    (lambda X: SmallDataWindowTargetTransformer(prediction_horizon=2 ** 62).transform(X), "prediction_horizon"),
    (lambda X: SmallDataWindowTargetTransformer(prediction_horizon=2 ** 36).transform(X[:1]), "prediction_horizon"),
    (lambda X: SmallDataWindowTransformer(lookback_window=2 ** 40).transform(X), "lookback_window"),
    (lambda X: WindowTransformerMTS(lookback_window=2 ** 40).transform(X), "lookback_window"),
], ids=["target-2**62", "target-one-row", "lag-2**40", "mts-lag-2**40"])
def test_windows_beyond_memory_are_refused_before_any_work(address_space_cap, make, setting):
    with pytest.raises(ValueError, match=setting + "=.*more than the"):
        make(np.ones((60, 2)))
