"""Refused input of the tensor-window and flatten transformers."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import (
    DifferenceFlatten, DifferenceFlattenX, DifferenceNormalizedFlatten, Flatten, LocalizedFlatten,
    LocalizedFlattenX, NormalizedFlatten, NormalizedFlattenX, TimeTensorTransformer)


def msg(message_id, *args):
    return Messages.get_message(*[str(a) for a in args], message_id=message_id)


X = np.arange(40, dtype=float).reshape(10, 4)


def _with(attr, value, **kwargs):
    t = TimeTensorTransformer([0, 1], [2], **kwargs)
    setattr(t, attr, value)
    return t


# (transformer, table, exception type, exact text or None)
FIT_ERRORS = {
    "no-feature-columns": (lambda: TimeTensorTransformer([0], [2]).set_params(feature_col_index=None),
                           X, Exception, msg("VARNEXTSLIBS0027E")),
    "no-target-columns": (lambda: TimeTensorTransformer([0], None), X, Exception, msg("VARNEXTSLIBS0028E")),
    "table-too-short": (lambda: TimeTensorTransformer([0], [1], lookback_win=[4, 6], pred_win=3,
                                                      skip_observation=2).set_params(feature_col_index=[0, 1]),
                        X, Exception, msg("VARNEXTSLIBS0029E", [4, 6], 3, 10)),
    # A NaN skip or horizon makes the row count compare false: the window (2^62 rows here) was let
    # through to the cut, which then listed its rows for ever.
    "nan-skip": (lambda: Flatten([], [1], lookback_win=2**62, skip_observation=float("nan")), X, Exception,
                 msg("VARNEXTSLIBS0029E", 2**62, 1, 10)),
    "nan-horizon": (lambda: TimeTensorTransformer([0], [1], lookback_win=2, pred_win=float("nan")), X, Exception,
                    msg("VARNEXTSLIBS0029E", 2, float("nan"), 10)),
    "lookback-list-length": (lambda: Flatten([0, 1, 2], [3], lookback_win=[2, 3]), X, Exception,
                             "1 or more feature columns should have mapping lookback window"),
    "negative-skip": (lambda: TimeTensorTransformer([0], [1], skip_observation=-1), X, Exception,
                      "skip observation should be greater than 0"),
    "lookback-at-minimum": (lambda: _with("lookback_win_min", 3, lookback_win=3), X, Exception,
                            msg("VARNEXTSLIBS0030E", 3)),
    "horizon-at-minimum": (lambda: _with("pred_win_min", 0, lookback_win=4, pred_win=0), X, Exception,
                           msg("VARNEXTSLIBS0031E", 0)),
    "nan": (lambda: TimeTensorTransformer([0], [1]), np.where(X == 5, np.nan, X), ValueError, None),
    "inf": (lambda: Flatten([0], [1]), np.where(X == 5, np.inf, X), ValueError, None),
    "nan-in-object-table": (lambda: Flatten([0], [1]), np.where(X == 5, np.nan, X).astype(object), ValueError, None),
    "none-in-object-table": (lambda: Flatten([0], [1]), np.where(X == 5, None, X).astype(object), ValueError, None),
    # A per-feature window length must not be negative (0 takes the whole window).
    "lookback-entry-negative": (lambda: Flatten([0, 1], [2], lookback_win=[-2, 3]), X, Exception,
                                msg("VARNEXTSLIBS0033E", [-2, 3])),
    # A window of one row has no difference to standardise the targets by: a lookback of 1 is refused.
    "difference-normalized-lookback-1": (lambda: DifferenceNormalizedFlatten([0, 1], [0, 1], lookback_win=[1, 1]),
                                         X, Exception, msg("VARNEXTSLIBS0030E", 1)),
    "augmented-no-features": (lambda: DifferenceFlattenX([0, 1], [0]).set_params(feature_col_index=None), X, Exception,
                              "`feature_col_index` is set to `None`. Set the value for `feature_col_index`"),
    "augmented-no-column-lists": (lambda: LocalizedFlattenX([0], [0]).set_params(feature_col_index=None,
                                                                               target_col_index=None),
                                  X, Exception,
                                  "`feature_col_index` is set to `None`. Set the value for `feature_col_index`"),
    "augmented-no-targets": (lambda: NormalizedFlattenX([0, 1], None), X, Exception,
                             "`target_col_index` is set to `None`. Set the value for `target_col_index`"),
    "augmented-target-not-feature": (lambda: LocalizedFlattenX([0, 1], [1, 2]), X, Exception,
                                     "1 or more `target_col_index` are not present in `feature_col_index`"),
    "augmented-lookback-list-length": (lambda: NormalizedFlattenX([0, 1, 2], [0], lookback_win=[2, 3]), X,
                                       Exception, "1 or more feature columns should have mapping lookback window"),
    "augmented-too-few-features": (lambda: DifferenceFlattenX([0, 1], [1, 0]), X, Exception,
                                   "feature columns should be larger"),
    "normalized-x-too-few-features": (lambda: NormalizedFlattenX([0, 1], [1, 0]), X, Exception,
                                      "feature columns should be larger"),
}


@pytest.mark.parametrize("case", FIT_ERRORS.values(), ids=FIT_ERRORS.keys())
def test_fit_refuses(case):
    make, table, error, text = case
    transformer = make()
    with pytest.raises(error) as info:
        transformer.fit(table)
    if text is not None:
        assert info.value.args == (text,)


def test_constructor_requires_identical_columns():
    text = msg("VARNEXTSLIBS0035E")
    for cls in (NormalizedFlatten, DifferenceFlatten, DifferenceNormalizedFlatten, LocalizedFlatten):
        for feat, targ in (([0, 1], [1, 0]), ([0, 1], [0]), ([0, 1], [0, 2]), ([0, 0, 1], [0, 1, 1])):
            with pytest.raises(Exception) as info:
                cls(feat, targ)
            assert info.value.args == (text,)
        cls([2, 2], [2, 2])
    with pytest.raises(TypeError):
        NormalizedFlattenX([0, 1], [0], look_ahead_fcol_index=[2])


TRANSFORM_ERRORS = {
    "not-fitted": (lambda: TimeTensorTransformer([0], [1]), X, NotFittedError, None),
    "augmented-not-fitted": (lambda: DifferenceFlattenX([0, 1], [0]), X, NotFittedError, None),
    "other-width": (lambda: Flatten([0], [1]).fit(X), X[:, :3], ValueError, msg("VARNEXTSLIBS0032E")),
    "lookback-0": (lambda: TimeTensorTransformer([0], [1], lookback_win=0).fit(X), X, Exception,
                   msg("VARNEXTSLIBS0033E", 0)),
    "nan": (lambda: Flatten([0], [1]).fit(X), np.where(X == 5, np.nan, X), ValueError, None),
    "nan-skip-set-after-fit": (lambda: Flatten([0], [1], lookback_win=2).fit(X).set_params(
        skip_observation=float("nan")), X, Exception, msg("VARNEXTSLIBS0029E", 2, 1, 10)),
    "column-outside": (lambda: Flatten([0, 7], [1]).fit(X), X, IndexError, None),
    "target-outside": (lambda: LocalizedFlatten([0, -5], [0, -5]).fit(X), X, IndexError, None),
    "negative-horizon": (lambda: TimeTensorTransformer([0], [1], lookback_win=2, pred_win=-3).fit(X), X,
                         IndexError, None),
    "lookback-entry-set-after-fit": (lambda: Flatten([0, 1], [2], lookback_win=[2, 3]).fit(X).set_params(
        lookback_win=[-1, 3]), X, Exception, msg("VARNEXTSLIBS0033E", [-1, 3])),
    # A lag below 1 points at window position L or beyond (lag 0 would be the forecast row itself):
    # fitting passes, the selection fails with an index error.
    "lag-0": (lambda: Flatten([0, 1], [2], lookback_win=[[0, 2], 3]).fit(X), X, IndexError,
              "index 3 is out of bounds for axis 0 with size 3"),
    "lag-negative": (lambda: Flatten([0], [2], lookback_win=[[4, -1]]).fit(X), X, IndexError,
                     "index 6 is out of bounds for axis 0 with size 5"),
    "feature-lag-0-inside-augmented": (lambda: LocalizedFlattenX([0, 1], [0], lookback_win=[3, [0, 1]]).fit(X), X,
                                       IndexError, "index 2 is out of bounds for axis 0 with size 2"),
    "lags-only-below-window": (lambda: Flatten([0], [2], lookback_win=[[-3]]).fit(X), X, IndexError, None),
}


@pytest.mark.parametrize("case", TRANSFORM_ERRORS.values(), ids=TRANSFORM_ERRORS.keys())
def test_transform_refuses(case):
    make, table, error, text = case
    with pytest.raises(error) as info:
        make().transform(table)
    if text is not None:
        assert info.value.args == (text,)


# A negative horizon or skip passes the row-count check with a window far longer than the table;
# the cut must refuse it before it lists the window's entries (2 * 10^12 of them here).
LONG_WINDOW_CASES = {
    "negative-horizon": "TimeTensorTransformer([0, 1], [0], lookback_win=10**12, pred_win=-10**12).fit(X)",
    "flatten-negative-horizon": "Flatten([0, 1], [0], lookback_win=[10**12, 2], pred_win=1 - 10**12).fit(X)",
    "localized-negative-horizon": "LocalizedFlatten([0], [0], lookback_win=10**12, pred_win=-10**12).fit(X)",
    "skip-set-after-fit": ("TimeTensorTransformer([0, 1], [0], lookback_win=2).fit(X).set_params("
                           "lookback_win=10**12, skip_observation=-10**12)"),
}


@pytest.mark.parametrize("make", LONG_WINDOW_CASES.values(), ids=LONG_WINDOW_CASES.keys())
def test_window_longer_than_table_refused_before_listing(make):
    code = textwrap.dedent("""
        import resource
        import numpy as np
        from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import (
            Flatten, LocalizedFlatten, TimeTensorTransformer)
        X = np.arange(40, dtype=float).reshape(20, 2)
        transformer = %s
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), used + (1 << 30)))
        try:
            transformer.transform(X)
        except IndexError as error:
            print("refused:", error)
        """) % make
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr[-2000:]
    assert "refused: window rows" in run.stdout and "outside a table of 20 rows" in run.stdout


def test_inverse_before_transform():
    with pytest.raises(AttributeError):
        DifferenceFlatten([0], [0], lookback_win=2).fit(X).inverse_transform([1.0])
    with pytest.raises(NotFittedError):
        LocalizedFlattenX([0, 1], [0]).inverse_transform([1.0])
    np.testing.assert_array_equal(LocalizedFlattenX([0, 1], [0], pred_win=3).fit(X).inverse_transform(
        np.arange(12)), np.arange(12).reshape(4, 3))
